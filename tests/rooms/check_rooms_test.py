#!/usr/bin/env python3
"""The rooms check on small trees made for each case (ctest -R rooms)."""

import tempfile
import unittest
from pathlib import Path

import check_rooms

ROOMS = """
low        | low_lib       |
mid        | mid_lib       | low
mid/inner  |               | mid
high       | high_lib prog | mid
tests      |               | *
"""


def make_tree(top, files, rooms=ROOMS):
    (top / "rooms.txt").write_text(rooms)
    for name, text in files.items():
        path = top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def write_target_sources(top, build, targets):
    """The configure's listing of `targets`: (name, [source relative to the top or absolute])."""
    build.mkdir()
    (build / "CMakeCache.txt").write_text("")
    lines = [f"{name}\tSTATIC_LIBRARY\t{top / source}\n"
             for name, sources in targets for source in sources]
    (build / "target-sources.txt").write_text("".join(lines))


class IncludesTest(unittest.TestCase):
    def errors(self, files, rooms=ROOMS):
        with tempfile.TemporaryDirectory() as folder:
            make_tree(Path(folder), files, rooms)
            return check_rooms.check(folder)

    def test_includes_that_go_down_hold_and_those_that_go_back_do_not(self):
        cases = [
            # (including file, included file, holds)
            ("mid/b.h", "low/a.h", True),
            ("high/c.cpp", "low/a.h", True),  # what mid may include, high may too
            ("mid/inner/d.h", "low/a.h", True),
            ("mid/b.cpp", "mid/b.h", True),
            ("mid/inner/d.h", "mid/b.h", True),
            ("mid/b.h", "mid/inner/d.h", False),  # a folder with a row is a room of its own
            ("low/a.cpp", "mid/b.h", False),
            ("mid/b.h", "high/c.h", False),
            ("tests/t.cpp", "high/c.h", True),
            ("high/c.h", "tests/t.h", False),
        ]
        for includer, included, holds in cases:
            with self.subTest(includer=includer, included=included):
                errors = self.errors({included: "", includer: f'#include "{included}"\n'})
                if holds:
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(f"{includer}:1: includes {included}", errors[0])
                    self.assertIn("may not include", errors[0])

    def test_relative_generated_and_unknown_includes(self):
        # Next to the including file; made by the build under a room's path; neither.
        self.assertEqual(self.errors({"mid/b.h": "", "mid/b.cpp": '#include "b.h"\n'}), [])
        self.assertEqual(self.errors({"mid/b.cpp": '#include "low/generated.h"\n'}), [])
        self.assertEqual(self.errors({"mid/b.cpp": '#include "b.moc"\n#include "moc_b.cpp"\n'}),
                         [])
        errors = self.errors({"mid/b.cpp": '  #  include "nowhere.h"\n'})
        self.assertEqual(errors, ["mid/b.cpp:1: includes nowhere.h, which is in no room"])
        self.assertEqual(self.errors({"tests/t.cpp": '#include "support.h"\n'}), [])
        self.assertEqual(self.errors({"mid/b.cpp": "#include <vector>\n"}), [])

    def test_every_source_file_is_in_a_room_and_build_folders_are_left_out(self):
        errors = self.errors({"other/x.cpp": "", "other/notes.txt": "",
                              "build/CMakeCache.txt": "", "build/high/moc.cpp": ""})
        self.assertEqual(errors, ["other/x.cpp: in no room of rooms.txt"])

    def test_a_table_that_is_not_layered_is_refused(self):
        cases = [
            ("a | | b\nb | | a\n", "cycle"),
            ("a | | a\n", "cycle"),
            ("a | | nowhere\n", "names nowhere, which is no room"),
            ("a | |\na | |\n", "listed twice"),
            ("a | b\n", "expected 'room | targets | may include'"),
        ]
        for rooms, complaint in cases:
            with self.subTest(rooms=rooms):
                errors = self.errors({}, rooms)
                self.assertTrue(any(complaint in e for e in errors), errors)


class TargetsTest(unittest.TestCase):
    def errors(self, targets):
        with tempfile.TemporaryDirectory() as folder:
            top = Path(folder)
            make_tree(top, {"low/a.cpp": "", "mid/b.cpp": "", "high/c.cpp": ""})
            write_target_sources(top, top / "build", targets)
            return check_rooms.check(top, top / "build")

    def test_each_library_and_program_has_its_sources_in_the_room_that_lists_it(self):
        # Sources made by the build, from outside the tree, or of the tests count for nothing.
        self.assertEqual(self.errors([
            ("low_lib", ["low/a.cpp", "build/low/moc_a.cpp"]),
            ("prog", ["high/c.cpp", "/usr/src/x.cc"]),
            ("a_test", ["tests/t.cpp", "mid/b.cpp"]),
            ("outside", ["/usr/src/googletest/g.cc"]),
        ]), ["target a_test: sources in several rooms (mid, tests)"])
        self.assertEqual(self.errors([("a_test", ["tests/t.cpp", "tests/u.cpp"])]), [])
        self.assertEqual(self.errors([("mixed", ["low/a.cpp", "mid/b.cpp"])]),
                         ["target mixed: sources in several rooms (low, mid)"])
        self.assertEqual(self.errors([("mid_lib", ["high/c.cpp"])]),
                         ["target mid_lib: sources in room high, but rooms.txt lists it "
                          "for mid"])
        self.assertEqual(self.errors([("stray", ["mid/b.cpp"])]),
                         ["target stray: sources in room mid, but rooms.txt lists it nowhere"])

    def test_a_build_folder_without_the_listing_is_reported(self):
        with tempfile.TemporaryDirectory() as folder:
            top = Path(folder)
            make_tree(top, {})
            errors = check_rooms.check(top, top / "build")
        self.assertEqual(len(errors), 1)
        self.assertIn("no target-sources.txt; configure it again", errors[0])


if __name__ == "__main__":
    unittest.main()
