#!/usr/bin/env python3
"""Runs the lane's tests inside the guest, one after the other, against real
LVM2 (QUARN_REAL_LVM=1).

Reads a JSON list of {name, command, cwd, timeout, env} (made by lane.py from
CTest's test list), streams each test's output under a header line, ends with a
summary and the line "lane: N passed, N failed", and exits 0 only when every
test passed.
"""
import json
import os
import shutil
import subprocess
import sys
import time


def main():
    with open(sys.argv[1]) as f:
        tests = json.load(f)
    results = []
    for i, t in enumerate(tests, 1):
        print("=== [%d/%d] %s" % (i, len(tests), t["name"]), flush=True)
        env = dict(os.environ)
        env.update(t.get("env", {}))
        env["QUARN_REAL_LVM"] = "1"
        env.setdefault("GTEST_COLOR", "no")
        command = list(t["command"])
        if not os.path.exists(command[0]):
            # An interpreter the host found elsewhere (python3 of a virtual environment).
            command[0] = shutil.which(os.path.basename(command[0]), path=env.get("PATH")) or command[0]
        t0 = time.time()
        try:
            rc = subprocess.run(command, cwd=t["cwd"], env=env, stdin=subprocess.DEVNULL,
                                timeout=t["timeout"]).returncode
            why = "exit status %d" % rc if rc else ""
        except subprocess.TimeoutExpired:
            rc, why = -1, "timed out after %d s" % t["timeout"]
        except OSError as e:
            rc, why = -1, str(e)
        took = time.time() - t0
        results.append((t["name"], rc == 0, took, why))
        print("--- %s %s (%.1f s)%s" % ("PASS" if rc == 0 else "FAIL", t["name"], took,
                                       "" if rc == 0 else ": " + why), flush=True)
    print("=== summary", flush=True)
    for name, ok, took, why in results:
        print("  %-50s %s %7.1f s%s" % (name, "PASS" if ok else "FAIL", took, "" if ok else "  " + why))
    passed = sum(1 for r in results if r[1])
    print("lane: %d passed, %d failed" % (passed, len(results) - passed), flush=True)
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
