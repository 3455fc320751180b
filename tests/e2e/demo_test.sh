#!/usr/bin/env bash
# Runs the README's demo (scripts/demo.sh) on an existing build, as it is, and
# checks its output and that it leaves nothing behind: no process, loop
# device, mount or temporary directory. Then once more, stopped by an
# interrupt in the middle of its volume setup, with the same checks.
# Usage: demo_test.sh BUILD_DIR
set -uo pipefail
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp --tmpdir quarn-demo-test.XXXXXX)
trap 'rm -f "$out"' EXIT
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

# The demo's temporary directory, as its output names it.
work_of() { sed -n 's/^datadir: \(.*\)\/data$/\1/p' "$out" | head -n 1; }

left_behind() {
  local work=$1
  [ -n "$work" ] || { fail "the demo's output names no directory"; return; }
  [ -e "$work" ] && fail "$work is left behind"
  grep -q " $work/" /proc/mounts && fail "mounts below $work are left behind"
  losetup -a | grep -q "$work/" && fail "loop devices over files in $work are left behind"
  ps -eo args | grep -v grep | grep -q -- "$work" && fail "processes of $work are left behind"
}

run_demo() {
  # The interrupt of a terminal: SIGINT to the demo's process group.
  python3 - "$src" "$build" "$out" "$@" <<'PY'
import os, signal, subprocess, sys, time
src, build, out = sys.argv[1:4]
stop_at = sys.argv[4] if len(sys.argv) > 4 else ""
env = dict(os.environ, QUARN_DEMO_NO_BUILD="1", QUARN_BUILD_DIR=build)
with open(out, "w") as f:
    p = subprocess.Popen(["bash", os.path.join(src, "scripts/demo.sh")], stdout=f, stderr=subprocess.STDOUT,
                         env=env, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    if stop_at:
        end = time.time() + 120
        while time.time() < end and p.poll() is None:
            if stop_at in open(out).read():
                time.sleep(0.3)
                os.killpg(p.pid, signal.SIGINT)
                break
            time.sleep(0.05)
    try:
        rc = p.wait(timeout=240)
    except subprocess.TimeoutExpired:
        print("the demo did not end within 240 s; killed it", file=sys.stderr)
        os.killpg(p.pid, signal.SIGKILL)
        rc = p.wait()
sys.exit(rc)
PY
}

echo "== the demo, whole"
run_demo
rc=$?
cat "$out"
[ "$rc" = 0 ] || fail "the demo ended with $rc"
grep -q '^{"status":"success","mountdir":\["' "$out" || fail "volume setup did not succeed"
[ "$(grep -c '^\[exit status 0\]' "$out")" = 7 ] || fail "not every command of the demo succeeded"
grep -q '"volumeName": "mirot-data-demo-instance-1-' "$out" || fail "volume inspect did not show the volume"
grep -q ' ext4 rw' "$out" || fail "the volumes were not shown mounted"
left_behind "$(work_of)"

echo
echo "== the demo, interrupted during its volume setup"
run_demo '$ quarnctl volume setup'
rc=$?
cat "$out"
[ "$rc" = 130 ] || fail "the interrupted demo ended with $rc, not 130"
left_behind "$(work_of)"

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
