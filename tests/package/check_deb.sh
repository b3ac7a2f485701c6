#!/usr/bin/env bash
# The Debian package as a new user meets it, in a fresh Debian root (.ci/run):
#   ../shared/fresh/run-in-fresh-debian --in DIR -- tests/package/check_deb.sh
# where DIR holds corvane_*.deb (scripts/package). It installs the package with apt, checks
# that no development package came with it, runs the installed host on the synthetic camera
# and reads the virtual camera with the installed viewer, installs the camera extension for
# a user with a real systemd user manager (the package's units, nothing in the user's
# folder), validates the desktop entry, the metainfo and the package (lintian), then purges
# it and finds none of its files left. Ends only what it started, by PID.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
deb=$(ls /in/corvane_*.deb)
work=$(mktemp -d)
step() { printf '\n== %s\n' "$*"; }
fail() { echo "check_deb: $*" >&2; exit 1; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  return 0
}
trap cleanup EXIT

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Daemons started by the host's installer run in a session of their own: found by their
# program and the runtime folder this script made for them.
daemon_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/bin/ostrel-camera-extension ] || continue
    if grep -qz "^XDG_RUNTIME_DIR=$1\$" "$p/environ" 2>/dev/null; then echo "${p#/proc/}"; fi
  done
  return 0
}

step "install $(basename "$deb")"
# The folders of the package that exist before it (so may stay after it).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | while read -r path; do
  if [ -d "$path" ]; then echo "$path"; fi
done | sort >"$work/folders-before"
apt-get update -qq
dpkg-query -W -f '${Package}\n' | sort >"$work/before"
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-query -W -f '${Package}\n' | sort >"$work/after"
comm -13 "$work/before" "$work/after" >"$work/new"
dev=$(grep -E -e '-dev$' "$work/new" || true)
[ -z "$dev" ] || fail "development packages came with corvane: $(echo $dev)"
echo "corvane and $(($(wc -l <"$work/new") - 1)) packages it depends on, none of them -dev"
dpkg -L corvane | sort >"$work/files"
[ -L /etc/systemd/user/sockets.target.wants/ostrel-camera-extension.socket ] ||
  fail "the camera daemon's socket is not enabled for every user"
[ -L /etc/systemd/system/multi-user.target.wants/corvane-loopback.service ] ||
  fail "the boot unit of the video device is not enabled"

step "the installed host feeds the virtual camera, the installed viewer reads it"
run=$(mktemp -d) && chmod 700 "$run"
home=$(mktemp -d)
(
  export XDG_RUNTIME_DIR=$run HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
  exec /usr/bin/ostrel --headless --camera-backend=synthetic --virtual-camera=on >"$work/host.log" 2>&1
) &
pids+=($!)
host=$!
wait_for "grep -q 'virtual-camera=on frames-in=[1-9]' '$work/host.log'" 40 ||
  { cat "$work/host.log"; fail "the virtual camera did not come on"; }
XDG_RUNTIME_DIR=$run /usr/bin/corvane-view --count 30 --png "$work/frame.png" --stats
[ -s "$work/frame.png" ] || fail "corvane-view wrote no frame"
kill -TERM "$host"; wait "$host" || fail "the host did not end cleanly"
for p in $(daemon_pids "$run"); do kill -TERM "$p"; done

step "the camera extension installed with a systemd user manager uses the package's units"
apt-get install -y -qq --no-install-recommends systemd dbus >/dev/null
run=$(mktemp -d) && chmod 700 "$run"
home=$(mktemp -d)
unshare -m --propagation unchanged bash -c '
  set -euo pipefail
  mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system
  export XDG_RUNTIME_DIR=$1 HOME=$2
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid >"$XDG_RUNTIME_DIR/dbus.pid"
  /lib/systemd/systemd --user >"$XDG_RUNTIME_DIR/manager.log" 2>&1 & manager=$!
  trap "kill \$(cat $XDG_RUNTIME_DIR/dbus.pid) 2>/dev/null; kill $manager 2>/dev/null; wait $manager 2>/dev/null || true" EXIT
  for _ in $(seq 50); do
    [ "$(systemctl --user is-system-running 2>/dev/null)" = running ] && break; sleep 0.2
  done
  /usr/bin/ostrel --headless --camera-backend=synthetic --virtual-camera=on >"$XDG_RUNTIME_DIR/host.log" 2>&1 & host=$!
  for _ in $(seq 200); do
    grep -q "virtual-camera=on frames-in=[1-9]" "$XDG_RUNTIME_DIR/host.log" && break; sleep 0.2
  done
  grep -q "virtual-camera=on" "$XDG_RUNTIME_DIR/host.log" || { cat "$XDG_RUNTIME_DIR/host.log"; exit 1; }
  systemctl --user is-active -q ostrel-camera-extension.socket
  systemctl --user is-active -q ostrel-camera-extension.service
  systemctl --user show -p FragmentPath --value ostrel-camera-extension.service
  [ -z "$(ls -A "$XDG_DATA_HOME/systemd/user" 2>/dev/null)" ] ||
    { echo "units were written to $XDG_DATA_HOME/systemd/user"; exit 1; }
  /usr/bin/corvane-view --count 10 >/dev/null
  kill -TERM $host; wait $host
  systemctl --user stop ostrel-camera-extension.socket ostrel-camera-extension.service
' check "$run" "$home" || fail "the install through the user manager did not use the package's units"
echo "the socket and the daemon ran from /usr/lib/systemd/user; the user's folder holds no units"

step "validate the desktop entry, the metainfo and the package"
apt-get install -y -qq --no-install-recommends desktop-file-utils appstream lintian >/dev/null
desktop-file-validate /usr/share/applications/app.corvane.Ostrel.desktop
appstreamcli validate --no-net /usr/share/metainfo/app.corvane.Ostrel.metainfo.xml
lintian --fail-on error --display-level '>=warning' "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian found errors in $(basename "$deb")"

step "purge"
apt-get purge -y -qq corvane >/dev/null
left=()
while read -r path; do
  if [ "$path" = "/." ] || grep -qxF -- "$path" "$work/folders-before"; then
    continue
  fi
  # A folder also stays where a package installed since (the checks' tools) owns it.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
    continue
  fi
  if [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
for path in /etc/systemd/user/sockets.target.wants/ostrel-camera-extension.socket \
            /etc/systemd/system/multi-user.target.wants/corvane-loopback.service \
            /var/lib/systemd/deb-systemd-user-helper-enabled/ostrel-camera-extension.socket.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/corvane-loopback.service.dsh-also; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "no file of the package is left ($(wc -l <"$work/files") paths checked)"
