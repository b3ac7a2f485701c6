#!/bin/sh
# Opt-in check of the v4l2loopback bridge against the real kernel module (slow: a VM):
#   /work/shared/vm/run-in-vm --ro-cwd --timeout 900 -- sh tests/e2e/loopback_in_vm.sh [DAEMON [PROBE]]
# (ctest runs it as loopback_vm_tests when CORVANE_VM_TESTS=1.) Five rounds:
#   1. the daemon bridges to the "Corvane" device as YUYV 1920x1080 and ffmpeg reads it;
#   2. after SIGTERM and after SIGKILL the device offers output again, and the restarted
#      daemon bridges again (v4l2loopback gives the output back only to a writer that
#      streamed);
#   3. a viewer that holds the device while the daemon is killed and restarted keeps reading;
#   4. with numbered frames fed as the host does (loopback_probe feed), one reader of ours
#      (loopback_probe read) holds the device across SIGTERM and restart, LOOP_ROUNDS times
#      (10): it lives on, the device keeps capturing, and host frames reach it after each
#      restart; then over 300 frames every number comes once, whole, and in order;
#   5. with the module unloaded the daemon keeps looking, and a device made after it started
#      is bridged within a second or two.
set -u
daemon_binary=${1:-build/bin/ostrel-camera-extension}
probe=${2:-build/tests/loopback_probe}
loop_rounds=${LOOP_ROUNDS:-10}
feed_fps=${LOOP_FEED_FPS:-10}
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
    "$daemon_binary" 2>"$log" &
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

# 4. One reader across clean stops and restarts, with the host's frames numbered.
reads=$XDG_RUNTIME_DIR/reader.out
: >"$reads"
start_reader() {
    "$probe" read "$device" >>"$reads" 2>&1 &
    reader=$!
}
frames_read() { grep -c '^frame' "$reads"; }
# Until the reader printed $1 frame lines in all (true), or died or 60 s passed (false).
wait_for_frames() {
    for _ in $(seq 600); do
        [ "$(frames_read)" -ge "$1" ] && return 0
        kill -0 "$reader" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
"$probe" feed "$feed_fps" >"$XDG_RUNTIME_DIR/feeder.out" 2>"$XDG_RUNTIME_DIR/feeder.err" &
feeder=$!
start_reader
wait_for_frames 10 || give_up "the reader got no host frames: $(tail -3 "$reads")"
died=0
no_capture=0
no_frames=0
for r in $(seq "$loop_rounds"); do
    kill -s TERM "$daemon"
    wait "$daemon" || failed "round $r: the daemon did not stop cleanly"
    device_caps | grep -q "Video Capture" || no_capture=$((no_capture + 1))
    start_daemon
    wait_for_bridge || give_up "round $r: no bridge after SIGTERM"
    want=$(($(frames_read) + 5))
    if ! wait_for_frames $want; then
        if kill -0 "$reader" 2>/dev/null; then
            no_frames=$((no_frames + 1))
            echo "round $r: no host frames within 60 s of the restart"
        else
            died=$((died + 1))
            echo "round $r: the reader died: $(grep '^error' "$reads" | tail -1)"
            start_reader
            wait_for_frames $want || echo "round $r: a new reader got no frames either"
        fi
    fi
done
echo "SIGTERM rounds: $loop_rounds; the reader died in $died, no capture after the stop in $no_capture, no host frames after the restart in $no_frames"
[ $died = 0 ] || failed "the reader died in $died of $loop_rounds clean stops"
[ $no_capture = 0 ] || failed "the device lost its capture capability in $no_capture of $loop_rounds clean stops"
[ $no_frames = 0 ] || failed "no host frames after $no_frames of $loop_rounds restarts"

window_from=$(wc -l <"$reads")
wait_for_frames $(($(frames_read) + 300)) || failed "300 more frames did not arrive: $(tail -1 "$reads")"
kill -s TERM "$reader" "$feeder"
wait "$reader"
wait "$feeder"
# Every frame number once and in order: over the whole read (restarts included) no number
# comes twice or goes back; over the last 300 frames none is missing either.
summary() {
    awk '/^frame/ { n = $2 + 0; frames++
                    if (n in seen) dup++; else if (have && n < last) back++
                    else if (have && n > last + 1) missing += n - last - 1
                    seen[n] = 1; last = n; have = 1 }
         /^torn/ { torn++ } /^other/ { other++ }
         END { printf "%d frames, %d twice, %d out of order, %d torn, %d missing, %d not fed\n",
                      frames, dup, back, torn, missing, other }'
}
echo "whole read: $(summary <"$reads")"
echo "last 300: $(tail -n +$((window_from + 1)) "$reads" | grep '^frame' | head -300 | summary)"
echo "feeder: $(tail -1 "$XDG_RUNTIME_DIR/feeder.out")"
summary <"$reads" | grep -q " 0 twice, 0 out of order, 0 torn," ||
    failed "frames came twice, out of order or torn"
tail -n +$((window_from + 1)) "$reads" | grep '^frame' | head -300 | summary |
    grep -q "^300 frames, 0 twice, 0 out of order, 0 torn, 0 missing" ||
    failed "the last 300 frames were not each once and in order"

# 5. A device made after the daemon started.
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
