#!/bin/sh
# The "Corvane" video device of the Debian package across a reboot, against the real
# v4l2loopback module, in a throwaway VM:
#   /work/shared/vm/run-in-vm -- sh tests/package/boot_device_in_vm.sh build/corvane_*.deb
# Installs the package in the guest, then runs its boot unit's steps (the guest has no
# systemd): the module unloaded as a reboot would, the boot step makes the device again with
# its label; run again it changes nothing; another program's loopback devices are left as
# they are; the unit's stop (the package going) takes away only ours.
set -eu
deb=$1
fail() { echo "boot_device_in_vm: $*" >&2; exit 1; }
labels() { cat /sys/class/video4linux/*/name 2>/dev/null | sort | tr '\n' ';'; }
node_of() {
  for n in /sys/class/video4linux/*/name; do
    [ "$(cat "$n")" = "$1" ] && { d=${n%/name}; echo "/dev/${d##*/}"; return 0; }
  done
  return 1
}

dpkg -i "$deb" >/dev/null
unit=/lib/systemd/system/corvane-loopback.service
[ -L /etc/systemd/system/multi-user.target.wants/corvane-loopback.service ] ||
  fail "the boot unit is not enabled"
start=$(sed -n 's/^ExecStart=//p' "$unit")
stop=$(sed -n 's/^ExecStop=//p' "$unit")
echo "boot unit: ExecStart=$start ExecStop=$stop"
echo "devices at start: $(labels)"

echo "1. reboot: the module is unloaded, then the boot step runs"
rmmod v4l2loopback
node_of Corvane >/dev/null && fail "Corvane is still there after unloading"
$start || fail "the boot step failed with $?"
node=$(node_of Corvane) || fail "no device labelled Corvane after the boot step"
echo "   back: $node labelled $(cat /sys/class/video4linux/${node#/dev/}/name); devices: $(labels)"
v4l2-ctl -d "$node" --info | grep -E 'Driver name|Card type'

echo "2. the boot step again changes nothing"
$start || fail "the second boot step failed with $?"
[ "$(node_of Corvane)" = "$node" ] || fail "the device moved"
[ "$(labels)" = "Corvane;vivid-000-vid-cap;" ] || fail "devices changed: $(labels)"

echo "3. another program's loopback device is loaded first: left as it is"
rmmod v4l2loopback
modprobe v4l2loopback devices=1 video_nr=20 card_label="Other Camera"
status=0; $start || status=$?
echo "   boot step status $status (4: cannot add beside it); devices: $(labels)"
[ "$status" = 4 ] || fail "expected status 4, got $status"
[ "$(node_of 'Other Camera')" = /dev/video20 ] || fail "the other device was touched"
$stop || fail "the stop step failed with $?"
[ "$(node_of 'Other Camera')" = /dev/video20 ] || fail "the stop step touched the other device"

echo "4. the unit's stop takes away only ours"
rmmod v4l2loopback
$start
node_of Corvane >/dev/null || fail "no Corvane device"
$stop
node_of Corvane >/dev/null && fail "Corvane is still there after the stop step"
[ -d /sys/module/v4l2loopback ] && fail "the module stayed loaded with no device of anyone's"
echo "   devices after the stop: $(labels)"

dpkg -P corvane >/dev/null
[ -e "$unit" ] && fail "the boot unit is still there after the purge"
echo "boot_device_in_vm: passed"
