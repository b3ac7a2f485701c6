#!/bin/sh
# Opt-in check of the v4l2loopback bridge against the real kernel module (slow: a VM):
#   /work/shared/vm/run-in-vm --ro-cwd --timeout 900 -- \
#       sh tests/e2e/loopback_in_vm.sh [DAEMON [PROBE [HOST]]]
# (ctest runs it as loopback_vm_tests when CORVANE_VM_TESTS=1.) Seven rounds:
#   1. the daemon bridges to the "Corvane" device as YUYV 1920x1080 and ffmpeg reads it;
#   2. after SIGTERM and after SIGKILL the device offers output again, and the restarted
#      daemon bridges again (v4l2loopback gives the output back only to a writer that
#      streamed);
#   3. a viewer that holds the device while the daemon is killed and restarted keeps reading;
#   4. with numbered frames fed as the host does (loopback_probe feed), one reader of ours
#      (loopback_probe read) holds the device across SIGTERM and restart, LOOP_ROUNDS times
#      (10): it lives on, the device keeps capturing, and host frames reach it after each
#      restart, none twice or out of order; then over 300 frames fed at LOOP_FEED_FPS (5)
#      every number comes once, whole, and in order;
#   5. with no webcam (vivid unloaded) and the daemon bridging, the host's automatic camera
#      choice is the Test Pattern Camera, not the daemon's own device (skipped without HOST);
#   6. headless Chromium (where installed) reads the device through its own V4L2 capture and
#      draws the idle picture, then the host's frames, each compared with what it must be;
#   7. with the module unloaded the daemon keeps looking, and a device made after it started
#      is bridged within a second or two.
set -u
daemon_binary=${1:-build/bin/ostrel-camera-extension}
probe=${2:-build/tests/loopback_probe}
host_binary=${3:-}
loop_rounds=${LOOP_ROUNDS:-10}
feed_fps=${LOOP_FEED_FPS:-5}
export XDG_RUNTIME_DIR=$(mktemp -d)
device=${VM_RIG_LOOPBACK:-/dev/video10}
loop_opts="devices=1 video_nr=${device#/dev/video} card_label=Corvane exclusive_caps=1"
fail=0
round=0

failed() { echo "FAIL: $*"; fail=1; }
# A round whose device is lost leaves the later rounds nothing to check.
give_up() {
    echo "FAIL: $*"
    kill -s KILL "$daemon" 2>/dev/null
    cat "$log"
    exit 1
}
start_daemon() {
    round=$((round + 1))
    log=$XDG_RUNTIME_DIR/daemon$round.log
    "$daemon_binary" --host-executable "$probe" 2>"$log" &
    daemon=$!
}
# Polls the log for up to 20 s (the guest is emulated); true once the daemon bridged.
wait_for_bridge() {
    for _ in $(seq 200); do
        grep -q "Bridging the camera to $device" "$log" && return 0
        sleep 0.1
    done
    return 1
}
# Whether a process this script started still runs (an ended one not yet waited for counts
# as ended).
alive() { [ -e "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# Ends a process this script started: the signal (TERM), then KILL after the guard (20 s).
end() {  # end PID [SIGNAL [SECONDS]]
    kill -s "${2:-TERM}" "$1" 2>/dev/null
    for _ in $(seq $((${3:-20} * 10))); do
        alive "$1" || break
        sleep 0.1
    done
    if alive "$1"; then
        echo "pid $1 did not end within ${3:-20} s of SIG${2:-TERM}: killed"
        kill -s KILL "$1"
    fi
    wait "$1"
}
device_caps() { v4l2-ctl -d "$device" --info 2>/dev/null | sed -n '/Device Caps/,$p'; }
read_frames() {  # read_frames LABEL
    out=$XDG_RUNTIME_DIR/frames.yuv
    rm -f "$out"
    timeout 120 ffmpeg -loglevel error -f v4l2 -input_format yuyv422 -i "$device" -frames:v 3 \
        -f rawvideo -y "$out" || failed "$1: ffmpeg could not read the device"
    [ "$(stat -c %s "$out" 2>/dev/null)" = "$((3 * 1920 * 1080 * 2))" ] ||
        failed "$1: wrong amount of video"
}
bridged_round() {  # bridged_round LABEL: a fresh daemon bridges and can be read
    start_daemon
    wait_for_bridge || give_up "$1: no bridge"
    device_caps | grep -q "Video Capture" || failed "$1: the device shows no capture while bridged"
    read_frames "$1"
}

# 1. The first start.
bridged_round "first start"
v4l2-ctl -d "$device" --get-fmt-video-out | grep -q "YUYV" || failed "not YUYV"
v4l2-ctl -d "$device" --get-fmt-video-out | grep -q "1920/1080" || failed "not 1920x1080"

# 2. Restarts, with SIGTERM and with SIGKILL.
for signal in TERM KILL KILL TERM; do
    kill -s "$signal" "$daemon"
    wait "$daemon"
    status=$?
    [ "$signal" = TERM ] && [ $status != 0 ] && failed "the daemon did not stop cleanly ($status)"
    device_caps | grep -q "Video Output" || give_up "after SIG$signal the device shows no output"
    bridged_round "restart after SIG$signal"
done
echo "restarts done"

# A viewer that holds the device while the daemon is killed gets the restarted daemon's
# frames without opening it again.
viewer_out=$XDG_RUNTIME_DIR/viewer.yuv
timeout 200 ffmpeg -loglevel error -f v4l2 -input_format yuyv422 -i "$device" -frames:v 60 \
    -f rawvideo -y "$viewer_out" &
viewer=$!
sleep 4  # the viewer reads for a while
kill -s KILL "$daemon"
wait "$daemon"
device_caps | grep -q "Video Output" || give_up "with a viewer, after SIGKILL the device shows no output"
start_daemon
wait_for_bridge || give_up "with a viewer, no bridge after SIGKILL"
wait "$viewer" || failed "the viewer did not read its frames across the restart"
[ "$(stat -c %s "$viewer_out" 2>/dev/null)" = "$((60 * 1920 * 1080 * 2))" ] ||
    failed "the viewer got the wrong amount of video across the restart"
echo "viewer held the device across a SIGKILL"

# 4. One reader across clean stops and restarts, with the host's frames numbered: first at
# the host's 30 fps, so the reader (which copies each frame, as applications do) is often
# a frame behind when the daemon stops; then slowly enough for the emulated guest to pass
# every frame on, numbered from 1000000.
reads=$XDG_RUNTIME_DIR/reader.out
: >"$reads"
: >"$XDG_RUNTIME_DIR/feeder.out"
start_reader() {
    "$probe" read "$device" >>"$reads" 2>&1 &
    reader=$!
}
# ffmpeg as well, the reader that showed the fault first: slower than ours, so more often a
# frame behind. Its progress file says how many frames it decoded.
start_ffmpeg() {
    ffmpeg -nostdin -loglevel error -f v4l2 -input_format yuyv422 -i "$device" -f null - \
        -progress "$XDG_RUNTIME_DIR/ffmpeg.progress" >/dev/null 2>>"$XDG_RUNTIME_DIR/ffmpeg.err" &
    ffmpeg=$!
}
ffmpeg_frames() { grep '^frame=' "$XDG_RUNTIME_DIR/ffmpeg.progress" 2>/dev/null | tail -1 | cut -d= -f2; }
start_feeder() {  # start_feeder FPS FIRST
    "$probe" feed "$1" "$2" >>"$XDG_RUNTIME_DIR/feeder.out" 2>>"$XDG_RUNTIME_DIR/feeder.err" &
    feeder=$!
}
frames_read() { grep -c '^frame' "$reads"; }
# Until the reader printed $1 frame lines in all (true), or died or $2 s (60) passed (false).
wait_for_frames() {
    for _ in $(seq $((${2:-60} * 10))); do
        [ "$(frames_read)" -ge "$1" ] && return 0
        alive "$reader" || return 1
        sleep 0.1
    done
    return 1
}
# Every frame number once and in order: no number comes twice or goes back, and none is
# missing but for those the feeder could not hand to the camera system ("drop N").
summary() {
    awk -v drops="$XDG_RUNTIME_DIR/feeder.out" '
         BEGIN { while ((getline line < drops) > 0) if (line ~ /^drop /) dropped[substr(line, 6) + 0] = 1 }
         /^frame/ { n = $2 + 0; frames++; buffer[$4]++
                    if (n in seen) dup++; else if (have && n < last) back++
                    else if (have && int(n / 1000000) == int(last / 1000000))
                        for (m = last + 1; m < n; m++) { if (m in dropped) fdrop++; else missing++ }
                    seen[n] = 1; last = n; have = 1 }
         /^torn/ { torn++ } /^other/ { other++ }
         END { printf "%d frames, %d twice, %d out of order, %d torn, %d missing, %d not taken from the feeder, %d not fed; by driver buffer:",
                      frames, dup, back, torn, missing, fdrop, other
               for (b in buffer) printf " %s:%d", b, buffer[b]
               printf "\n" }'
}
# A feeder numbers from 0, 1000000 or 2000000 on; a new one is no gap.
start_feeder "${LOOP_FAST_FPS:-30}" 0
start_reader
start_ffmpeg
wait_for_frames 10 || give_up "the reader got no host frames: $(tail -3 "$reads")"
died=0
ffmpeg_died=0
ffmpeg_stalled=0
no_capture=0
no_frames=0
for r in $(seq "$loop_rounds"); do
    end "$daemon" TERM 120 || failed "round $r: the daemon did not stop cleanly"
    device_caps | grep -q "Video Capture" || no_capture=$((no_capture + 1))
    start_daemon
    wait_for_bridge || give_up "round $r: no bridge after SIGTERM"
    want=$(($(frames_read) + 5))
    if ! wait_for_frames $want; then
        if alive "$reader"; then
            no_frames=$((no_frames + 1))
            echo "round $r: no host frames within 60 s of the restart"
        else
            died=$((died + 1))
            echo "round $r: the reader died: $(grep '^error' "$reads" | tail -1)"
            start_reader
            wait_for_frames $want || echo "round $r: a new reader got no frames either"
        fi
    fi
    if alive "$ffmpeg"; then
        # It decodes on: its count grows within 60 s.
        before=$(ffmpeg_frames)
        for _ in $(seq 600); do
            [ "$(ffmpeg_frames)" != "$before" ] && break
            alive "$ffmpeg" || break
            sleep 0.1
        done
        if [ "$(ffmpeg_frames)" = "$before" ]; then
            ffmpeg_stalled=$((ffmpeg_stalled + 1))
            echo "round $r: ffmpeg decoded nothing after the restart"
        fi
    fi
    if ! alive "$ffmpeg"; then
        ffmpeg_died=$((ffmpeg_died + 1))
        echo "round $r: ffmpeg died: $(tail -1 "$XDG_RUNTIME_DIR/ffmpeg.err")"
        end "$ffmpeg"
        start_ffmpeg
    fi
done
echo "SIGTERM rounds: $loop_rounds; the reader died in $died, no capture after the stop in $no_capture, no host frames after the restart in $no_frames"
echo "SIGTERM rounds: ffmpeg died in $ffmpeg_died, decoded nothing after the restart in $ffmpeg_stalled (it decoded $(ffmpeg_frames) frames)"
echo "read across the restarts: $(summary <"$reads")"
[ $died = 0 ] || failed "the reader died in $died of $loop_rounds clean stops"
[ $no_capture = 0 ] || failed "the device lost its capture capability in $no_capture of $loop_rounds clean stops"
[ $no_frames = 0 ] || failed "no host frames after $no_frames of $loop_rounds restarts"
[ $ffmpeg_died = 0 ] || failed "ffmpeg died in $ffmpeg_died of $loop_rounds clean stops"
[ $ffmpeg_stalled = 0 ] || failed "ffmpeg decoded nothing after $ffmpeg_stalled of $loop_rounds restarts"
end "$ffmpeg" INT

end "$feeder"
echo "feeder at ${LOOP_FAST_FPS:-30} fps: $(tail -1 "$XDG_RUNTIME_DIR/feeder.out")"
start_feeder "$feed_fps" 1000000
window=$XDG_RUNTIME_DIR/window.out
from=$(wc -l <"$reads")
wait_for_frames $(($(frames_read) + 310)) $((620 / feed_fps + 60)) ||
    failed "300 more frames did not arrive: $(tail -1 "$reads")"
end "$reader"
end "$feeder"
echo "feeder at $feed_fps fps: $(tail -1 "$XDG_RUNTIME_DIR/feeder.out")"
# The slow feeder's frames, from its first on, up to its 300th.
tail -n +$((from + 1)) "$reads" | awk '/^frame/ && $2 >= 1000000 { on = 1 } on' |
    awk '/^frame/ { if (++n > 300) exit } { print }' >"$window"
echo "whole read: $(summary <"$reads")"
echo "300 frames at $feed_fps fps: $(summary <"$window")"
summary <"$reads" | grep -q " 0 twice, 0 out of order," || failed "frames came twice or out of order"
summary <"$window" | grep -q "^300 frames, 0 twice, 0 out of order, 0 torn, 0 missing" ||
    failed "the 300 frames were not each once, whole and in order"
# Buffers in turn: 0.12.7 hands readers the buffer of each position written, so frames that
# all come in one buffer mean the writer kept filling the one readers were given.
window_buffers=$(awk '/^frame/ && !($4 in seen) { seen[$4] = 1; k++ } END { print k + 0 }' "$window")
[ "$window_buffers" -gt 1 ] || failed "the 300 frames all came in one driver buffer"

# 5. No webcam while the daemon bridges: the daemon's device is no camera to choose.
if [ -n "$host_binary" ]; then
    rmmod vivid || failed "cannot unload vivid"
    device_caps | grep -q "Video Capture" || failed "the bridged device shows no capture"
    host_out=$XDG_RUNTIME_DIR/host.out
    "$host_binary" --headless --camera-backend=auto --virtual-camera=off >"$host_out" 2>&1 &
    host=$!
    for _ in $(seq 600); do
        grep -q "^camera=" "$host_out" && break
        sleep 0.1
    done
    end "$host" INT
    echo "with no webcam: $(grep -m1 "^camera=" "$host_out" | cut -d' ' -f1-4)"
    grep -m1 "^camera=" "$host_out" | grep -q "^camera=Test Pattern Camera" ||
        failed "with no webcam the host did not choose the Test Pattern Camera"
fi

# 6. A browser on the device: Chromium's own V4L2 capture, the page loopback_page.html.
chromium=$(command -v chromium || true)
if [ -n "$chromium" ]; then
    page=$(dirname "$(realpath "$0")")/loopback_page.html
    browser_home=$XDG_RUNTIME_DIR/browser
    browser_err=$XDG_RUNTIME_DIR/chromium.err
    mkdir -p "$browser_home"
    HOME=$browser_home "$chromium" --headless=new --no-sandbox --disable-gpu --no-first-run \
        --use-fake-ui-for-media-stream --enable-logging=stderr \
        --user-data-dir="$browser_home/profile" "file://$page" >/dev/null 2>"$browser_err" &
    browser=$!
    # Until Chromium's log has a line matching $1 (true), or it ended or $2 s passed.
    wait_for_page() {
        for _ in $(seq $(($2 * 10))); do
            grep -q "$1" "$browser_err" && return 0
            alive "$browser" || return 1
            sleep 0.1
        done
        return 1
    }
    if wait_for_page "CORVANE idle\|CORVANE error" 300; then
        start_feeder "$feed_fps" 2000000
        wait_for_page "CORVANE host\|CORVANE error" 300 || failed "Chromium drew no host frame"
        end "$feeder"
    else
        failed "Chromium's page reported nothing: $(tail -2 "$browser_err")"
    fi
    end "$browser"
    "$probe" idle-grid >"$XDG_RUNTIME_DIR/idle.json"
    python3 - "$browser_err" "$XDG_RUNTIME_DIR/idle.json" <<'EOF_PY' || failed "Chromium's pictures"
import json, sys
reports = {}
for line in open(sys.argv[1], errors="replace"):
    for what in ("idle", "host", "error"):
        at = line.find("CORVANE " + what + " {")
        if at >= 0:
            text = line[line.index("{", at):line.rindex("}") + 1]
            reports[what] = json.loads(text)
if "error" in reports:
    sys.exit("Chromium: %s" % reports["error"]["error"])
idle, host = reports.get("idle"), reports.get("host")
if not idle or not host:
    sys.exit("Chromium reported %s" % sorted(reports))
want_idle = json.load(open(sys.argv[2]))
def largest(grid, want):
    return max(abs(a - b) for g, w in zip(grid, want) for a, b in zip(g, w))
def fed(n):  # what loopback_probe paints for frame n, on the same grid
    code = (n & 0xFFFFFF) << 8 | ((n & 0xFFFFFF) * 151 + 0x5A) & 0xFF
    out = []
    for row in range(18):
        y = 30 + 60 * row
        for col in range(32):
            band = any(top <= y < top + 64 for top in (0, (1080 - 64) // 2, 1080 - 64))
            v = (255 if code >> (31 - col) & 1 else 0) if band else 128
            out.append([v, v, v])
    return out
ok = True
labels = idle["cameras"]
print("Chromium: cameras %s, %dx%d" % (labels, idle["width"], idle["height"]))
if not any(l.startswith("Corvane") for l in labels) or (idle["width"], idle["height"]) != (1920, 1080):
    ok = False
d = largest(idle["grid"], want_idle)
print("Chromium idle: frame %d, largest difference from the idle picture %d" % (idle["frame"], d))
ok = ok and idle["frame"] == -1 and d <= 12
numbers = host["numbers"]
fedn = [n for n in numbers if n >= 0]
d = largest(host["grid"], fed(host["gridFrame"])) if host["grid"] else 999
print("Chromium host: frames %s; largest difference from frame %d as fed %d" %
      (numbers, host["gridFrame"], d))
if host["grid"] and d > 16:
    bad = [(i // 32, i % 32, g, w) for i, (g, w) in enumerate(zip(host["grid"], fed(host["gridFrame"])))
           if max(abs(a - b) for a, b in zip(g, w)) > 16]
    print("  %d cells differ, the first (row, column, drawn, fed): %s" % (len(bad), bad[:6]))
ok = ok and -2 not in numbers and len(set(fedn)) >= 2 and fedn == sorted(fedn) and d <= 16
sys.exit(0 if ok else 1)
EOF_PY
else
    echo "Chromium: not installed, skipped"
fi

# 7. A device made after the daemon started.
kill "$daemon"
wait "$daemon"
rmmod v4l2loopback || failed "cannot unload v4l2loopback"
start_daemon
for _ in $(seq 100); do
    grep -q "No v4l2loopback device labelled Corvane yet" "$log" && break
    sleep 0.1
done
grep -q "No v4l2loopback device labelled Corvane yet" "$log" || failed "the daemon did not say it is looking"
sleep 1  # the daemon looks a few times and finds nothing
modprobe v4l2loopback $loop_opts || failed "cannot load v4l2loopback"
made=$(date +%s.%N)
if wait_for_bridge; then
    echo "bridged $(echo "$(date +%s.%N) - $made" | bc 2>/dev/null || echo '?') s after the device was made"
    read_frames "device made later"
else
    failed "a device made after the daemon started was not bridged"
    cat "$log"
fi

kill "$daemon"
wait "$daemon" || failed "the daemon did not stop cleanly"
device_caps | grep -q "Video Output" || failed "after the last stop the device shows no output"
grep -h "v4l2loopback\|Bridging" "$XDG_RUNTIME_DIR"/daemon*.log | sed 's/^[^:]*:[^:]*:[^ ]* //'
[ $fail = 0 ] && echo "PASS: loopback bridge"
exit $fail
