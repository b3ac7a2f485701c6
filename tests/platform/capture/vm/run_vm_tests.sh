#!/usr/bin/env bash
# Runs the capture VM tests in a throwaway VM with the vivid camera (slow: about a minute).
#   CORVANE_VM_TESTS=1 ctest -R capture_vm_tests     or     CORVANE_VM_TESTS=1 $0 BINARY
# Exit 77 (skipped) unless CORVANE_VM_TESTS=1 and the rig (CORVANE_VM_RIG) exists.
set -euo pipefail
binary=${1:?usage: run_vm_tests.sh TEST_BINARY}
rig=${CORVANE_VM_RIG:-/work/shared/vm/run-in-vm}
if [ "${CORVANE_VM_TESTS:-0}" != 1 ]; then
  echo "capture VM tests skipped (set CORVANE_VM_TESTS=1 to run them)"
  exit 77
fi
if [ ! -x "$rig" ]; then
  echo "capture VM tests skipped: no VM rig at $rig"
  exit 77
fi
# vivid's default webcam input; the loopback stays output-only since nobody writes to it.
exec "$rig" --ro-cwd --timeout 600 -- "$binary" --gtest_color=no
