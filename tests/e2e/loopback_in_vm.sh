#!/bin/sh
# Opt-in check of the v4l2loopback bridge against the real kernel module (slow: a VM):
#   /work/shared/vm/run-in-vm --timeout 600 -- sh tests/e2e/loopback_in_vm.sh build
# Starts the daemon, expects it to bridge to the "Corvane" loopback device as YUYV
# 1920x1080, reads three frames back with ffmpeg, and stops the daemon cleanly.
set -u
build=${1:-build}
export XDG_RUNTIME_DIR=$(mktemp -d)
log=$XDG_RUNTIME_DIR/daemon.log
"$build/bin/ostrel-camera-extension" 2>"$log" &
daemon=$!
device=${VM_RIG_LOOPBACK:-/dev/video10}
for _ in $(seq 50); do
    grep -q "Bridging the camera" "$log" && break
    sleep 0.2
done
fail=0
grep -q "Bridging the camera to $device" "$log" || { echo "FAIL: no bridge"; fail=1; }
v4l2-ctl -d "$device" --get-fmt-video-out | grep -q "YUYV" || { echo "FAIL: not YUYV"; fail=1; }
v4l2-ctl -d "$device" --get-fmt-video-out | grep -q "1920/1080" || { echo "FAIL: not 1920x1080"; fail=1; }
out=$XDG_RUNTIME_DIR/frames.yuv
timeout 120 ffmpeg -loglevel error -f v4l2 -input_format yuyv422 -i "$device" -frames:v 3 -f rawvideo -y "$out" ||
    { echo "FAIL: ffmpeg could not read the device"; fail=1; }
[ "$(stat -c %s "$out" 2>/dev/null)" = "$((3 * 1920 * 1080 * 2))" ] || { echo "FAIL: wrong amount of video"; fail=1; }
kill "$daemon"
wait "$daemon" || { echo "FAIL: the daemon did not stop cleanly"; fail=1; }
[ $fail = 0 ] && echo "PASS: loopback bridge"
exit $fail
