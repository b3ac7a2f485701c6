# shellcheck shell=bash
# scripts/lib/cpu.sh: what scripts/host-cpu and scripts/desktop-cpu share. Sourced, not run.
# Every process a script starts goes through cpu_spawn, so cpu_end_all ends exactly those,
# by PID, newest first (cpu_end_from ends only those of one run); the work folder (private
# runtime and configuration folders, logs) is removed on exit.

cpu_pids=()
cpu_work=$(mktemp -d /tmp/corvane-cpu-XXXXXX)
chmod 700 "$cpu_work"

# cpu_end_from N: ends the processes started since cpu_pids held N of them.
cpu_end_from() {
  local i
  for ((i = ${#cpu_pids[@]} - 1; i >= $1; i--)); do
    kill -TERM "${cpu_pids[i]}" 2>/dev/null || true
    wait "${cpu_pids[i]}" 2>/dev/null || true
    unset "cpu_pids[i]"
  done
}
cpu_end_all() { cpu_end_from 0; }
cpu_cleanup() {
  cpu_end_all
  rm -rf "$cpu_work"
}
trap cpu_cleanup EXIT

# cpu_spawn LOG COMMAND...: starts COMMAND in the background with its output in LOG, and
# sets cpu_pid.
cpu_spawn() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  cpu_pid=$!
  cpu_pids+=("$cpu_pid")
}

# cpu_private_folders NAME: fresh XDG folders for one measured run, so each run has its own
# daemon socket, single-instance lock and preferences.
cpu_private_folders() {
  local base="$cpu_work/$1"
  export XDG_RUNTIME_DIR="$base/runtime" XDG_CONFIG_HOME="$base/config" \
    XDG_CACHE_HOME="$base/cache" XDG_DATA_HOME="$base/data" XDG_STATE_HOME="$base/state"
  (umask 077 && mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" \
    "$XDG_DATA_HOME" "$XDG_STATE_HOME")
}

# cpu_start_daemon BIN: the camera daemon (without the loopback device), once its socket is up.
cpu_start_daemon() {
  cpu_spawn "$XDG_RUNTIME_DIR/../daemon.log" "$1/ostrel-camera-extension" --no-loopback
  for _ in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/app.corvane.Ostrel/camera.sock" ] && return 0
    sleep 0.05
  done
  echo "The camera daemon did not open its socket:"
  cat "$XDG_RUNTIME_DIR/../daemon.log"
  return 1
}

# The host's options for every measured run: the synthetic 1280x720 camera at 30 fps, the
# virtual camera on and all four settings away from neutral.
# shellcheck disable=SC2034  # read by the scripts that source this file
cpu_host_options=(--camera-backend=synthetic --virtual-camera=on --brightness=0.3
  --contrast=0.4 --warmth=0.5 --tint=20)

# cpu_start_host BIN LOG OPTIONS...: ostrel with OPTIONS, once it feeds the virtual camera;
# sets cpu_host and cpu_host_log.
cpu_start_host() {
  local bin=$1
  cpu_host_log=$2
  shift 2
  cpu_spawn "$cpu_host_log" "$bin/ostrel" "$@"
  cpu_host=$cpu_pid
  for _ in $(seq 1 100); do
    grep -q "virtual-camera=on frames-in=[1-9]" "$cpu_host_log" 2>/dev/null && return 0
    kill -0 "$cpu_host" 2>/dev/null || { echo "The host stopped:"; cat "$cpu_host_log"; return 1; }
    # The desktop application prints its status line when asked (once it has said it runs:
    # before, SIGUSR1 would end it).
    grep -q "^ostrel: " "$cpu_host_log" 2>/dev/null && kill -USR1 "$cpu_host" 2>/dev/null
    sleep 0.1
  done
  echo "The virtual camera did not come on:"
  tail "$cpu_host_log"
  return 1
}

# cpu_start_viewer BIN: one viewer reading the virtual camera for longer than any run.
cpu_start_viewer() {
  cpu_spawn /dev/null "$1/corvane-view" --count $((30 * 600))
}

# cpu_ns PID: CPU time of every thread of a process, in nanoseconds.
cpu_ns() {
  local total=0 ns f
  for f in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$f" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo "$total"
}

# cpu_frames_out: the host's frames sent so far, from the status line it prints on SIGUSR1.
cpu_frames_out() {
  local before
  before=$(grep -c "frames-out=" "$cpu_host_log" || true)
  kill -USR1 "$cpu_host"
  for _ in $(seq 1 50); do
    [ "$(grep -c "frames-out=" "$cpu_host_log" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep -o "frames-out=[0-9]*" "$cpu_host_log" | tail -n 1 | cut -d= -f2
}

# cpu_measure SECONDS: the host's CPU over SECONDS; sets cpu_used (ns), cpu_wall (ns) and
# cpu_frames (frames sent meanwhile).
cpu_measure() {
  local frames0 cpu0 t0 frames1 cpu1 t1
  frames0=$(cpu_frames_out)
  cpu0=$(cpu_ns "$cpu_host")
  t0=$(date +%s%N)
  sleep "$1"
  frames1=$(cpu_frames_out)
  cpu1=$(cpu_ns "$cpu_host")
  t1=$(date +%s%N)
  cpu_used=$((cpu1 - cpu0)) cpu_wall=$((t1 - t0)) cpu_frames=$((frames1 - frames0))
}

# cpu_share / cpu_per_frame: the last measurement as % of one core and as ms CPU per frame.
cpu_share() { awk -v c="$cpu_used" -v w="$cpu_wall" 'BEGIN { printf "%.1f", 100 * c / w }'; }
cpu_per_frame() {
  awk -v c="$cpu_used" -v f="$cpu_frames" 'BEGIN { printf "%.2f", (f > 0 ? c / f / 1e6 : 0) }'
}
