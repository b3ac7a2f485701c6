#!/usr/bin/env python3
"""Holds the tree to its rooms (rooms.txt at the top of the tree).

  check_rooms.py SOURCE_DIR [BUILD_DIR]

Every C and C++ file belongs to a room; each of its #include "..." lines may name only its
own room or one that its room may include. With BUILD_DIR (configured: CMake writes each
target's sources to its target-sources.txt), each compiled library and program must have
its sources in one room and be listed for that room. Prints what does not hold and exits 1;
exits 0 otherwise.
"""

import collections
import os
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
EVERYTHING = "*"


class Rooms:
    """The table: room -> (targets, rooms it names), and what each room may include."""

    def __init__(self, text, errors):
        self.targets = {}
        self.names = {}
        for number, line in enumerate(text.splitlines(), 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [f.strip() for f in line.split("|")]
            if len(fields) != 3 or not fields[0]:
                errors.append(f"rooms.txt:{number}: expected 'room | targets | may include'")
                continue
            room, targets, names = fields[0].rstrip("/"), fields[1].split(), fields[2].split()
            if room in self.targets:
                errors.append(f"rooms.txt:{number}: room {room} is listed twice")
            self.targets[room] = targets
            self.names[room] = names
        for room, names in self.names.items():
            for name in names:
                if name != EVERYTHING and name not in self.names:
                    errors.append(f"rooms.txt: room {room} names {name}, which is no room")
        self.allowed = {room: self._reachable(room) for room in self.names}
        for room in self.names:
            if room in self.allowed[room]:
                errors.append(f"rooms.txt: room {room} may include itself through "
                              "the rooms it names (a cycle)")

    def _reachable(self, room):
        seen, todo = set(), list(self.names[room])
        while todo:
            name = todo.pop()
            if name in seen or name not in self.names:
                continue
            seen.add(name)
            todo.extend(self.names[name])
        return seen

    def room_of(self, folder):
        """The room of a folder (a path relative to the top): its nearest folder in the table."""
        parts = Path(folder).parts
        for n in range(len(parts), 0, -1):
            candidate = "/".join(parts[:n])
            if candidate in self.names:
                return candidate
        return None

    def may_include(self, room, other):
        return room == other or EVERYTHING in self.names[room] or other in self.allowed[room]


def is_build_folder(path):
    return (path / "CMakeCache.txt").exists()


def source_files(top):
    for folder, subfolders, files in os.walk(top):
        here = Path(folder)
        subfolders[:] = sorted(d for d in subfolders
                               if not d.startswith(".") and not is_build_folder(here / d))
        for name in sorted(files):
            if Path(name).suffix in SOURCE_SUFFIXES:
                yield (here / name).relative_to(top)


def included_folder(top, file, name):
    """The folder (relative to the top) of an included file, or None when it is unknown."""
    if name.endswith(".moc") or Path(name).name.startswith("moc_"):
        return file.parent  # Qt's meta-object code of the including file, made by the build
    for candidate in (Path(name), file.parent / name):
        if (top / candidate).exists():
            return Path(os.path.normpath(candidate)).parent
    if "/" in name:
        return Path(name).parent  # made by the build, named from the top
    return None


def check_includes(top, rooms, errors):
    for file in source_files(top):
        room = rooms.room_of(file.parent)
        if room is None:
            errors.append(f"{file}: in no room of rooms.txt")
            continue
        text = (top / file).read_text(errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            folder = included_folder(top, file, match.group(1))
            other = rooms.room_of(folder) if folder is not None else None
            if other is None:
                if not rooms.may_include(room, EVERYTHING):
                    errors.append(f"{file}:{number}: includes {match.group(1)}, "
                                  "which is in no room")
            elif not rooms.may_include(room, other):
                errors.append(f"{file}:{number}: includes {match.group(1)} (room {other}), "
                              f"which room {room} may not include")


def target_sources(build):
    """target -> its sources (absolute paths), as the configure wrote them; None without."""
    listing = build / "target-sources.txt"
    if not listing.exists():
        return None
    sources = collections.defaultdict(list)
    for line in listing.read_text().splitlines():
        target, _, source = line.split("\t")
        sources[target].append(Path(source))
    return sources


def check_targets(top, build, rooms, errors):
    sources = target_sources(build)
    if sources is None:
        errors.append(f"{build}: no target-sources.txt; configure it again")
        return
    top, build = top.resolve(), build.resolve()
    listed = {t: room for room, names in rooms.targets.items() for t in names}
    for name, paths in sorted(sources.items()):
        found = {rooms.room_of(p.relative_to(top).parent) for p in paths
                 if p.is_relative_to(top) and not p.is_relative_to(build)}
        found.discard(None)
        if not found or all(EVERYTHING in rooms.names[r] for r in found):
            continue  # tests, benchmarks, made by the build, or from outside the tree
        if len(found) > 1:
            errors.append(f"target {name}: sources in several rooms ({', '.join(sorted(found))})")
        elif listed.get(name) != next(iter(found)):
            where = f"for {listed[name]}" if name in listed else "nowhere"
            errors.append(f"target {name}: sources in room {next(iter(found))}, "
                          f"but rooms.txt lists it {where}")


def check(top, build=None):
    top = Path(top)
    errors = []
    rooms = Rooms((top / "rooms.txt").read_text(), errors)
    if errors:
        return errors
    check_includes(top, rooms, errors)
    if build is not None:
        check_targets(top, Path(build), rooms, errors)
    return errors


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    errors = check(*argv[1:])
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
