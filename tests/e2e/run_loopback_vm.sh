#!/usr/bin/env bash
# Runs the loopback check (loopback_in_vm.sh) in a throwaway VM with v4l2loopback (slow).
#   CORVANE_VM_TESTS=1 ctest -R loopback_vm_tests     or     CORVANE_VM_TESTS=1 $0 DAEMON PROBE HOST
# Exit 77 (skipped) unless CORVANE_VM_TESTS=1 and the rig (CORVANE_VM_RIG) exists.
set -euo pipefail
usage="usage: run_loopback_vm.sh DAEMON_BINARY PROBE_BINARY HOST_BINARY"
daemon=${1:?$usage}
probe=${2:?$usage}
host=${3:?$usage}
rig=${CORVANE_VM_RIG:-/work/shared/vm/run-in-vm}
if [ "${CORVANE_VM_TESTS:-0}" != 1 ]; then
  echo "loopback VM check skipped (set CORVANE_VM_TESTS=1 to run it)"
  exit 77
fi
if [ ! -x "$rig" ]; then
  echo "loopback VM check skipped: no VM rig at $rig"
  exit 77
fi
exec "$rig" --ro-cwd --timeout 1500 -- sh "$(dirname "$(realpath "$0")")/loopback_in_vm.sh" "$daemon" "$probe" "$host"
