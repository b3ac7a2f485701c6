#!/bin/sh
# Opt-in check of the v4l2loopback bridge against the real kernel module (slow: a VM):
#   /work/shared/vm/run-in-vm --ro-cwd --timeout 600 -- sh tests/e2e/loopback_in_vm.sh [DAEMON]
# (ctest runs it as loopback_vm_tests when CORVANE_VM_TESTS=1.) Four rounds:
#   1. the daemon bridges to the "Corvane" device as YUYV 1920x1080 and ffmpeg reads it;
#   2. after SIGTERM and after SIGKILL the device offers output again, and the restarted
#      daemon bridges again (v4l2loopback gives the output back only to a writer that
#      streamed);
#   3. a viewer that holds the device while the daemon is killed and restarted keeps reading;
#   4. with the module unloaded the daemon keeps looking, and a device made after it started
#      is bridged within a second or two.
set -u
daemon_binary=${1:-build/bin/ostrel-camera-extension}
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

# 4. A device made after the daemon started.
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
