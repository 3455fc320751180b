#!/usr/bin/env python3
"""Tests of the real-LVM2 lane's host and guest sides that need no guest: the
kernel unpacking, the CTest test lookup, the in-guest test runner, and the
exit-status contract of a run (the script's status, 125 when the lane fails),
with a stand-in QEMU."""
import io
import json
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class TempDir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quarn-lane-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path


class ExtractVmlinuxTest(TempDir):
    def test_payload_after_a_false_magic_and_before_trailing_bytes(self):
        elf = b"\x7fELF" + os.urandom(5000)
        image = b"MZ-setup" + b"\xfd7zXZ\x00 not a stream" + lzma.compress(elf, format=lzma.FORMAT_XZ) + b"tail"
        src = os.path.join(self.tmp, "vmlinuz")
        with open(src, "wb") as f:
            f.write(image)
        out = os.path.join(self.tmp, "vmlinux")
        self.assertTrue(lane.extract_vmlinux(src, out))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), elf)

    def test_no_xz_elf_payload(self):
        src = os.path.join(self.tmp, "vmlinuz")
        with open(src, "wb") as f:
            f.write(b"MZ" + lzma.compress(b"not an elf", format=lzma.FORMAT_XZ))
        self.assertFalse(lane.extract_vmlinux(src, os.path.join(self.tmp, "vmlinux")))


class GuestSourcesTest(TempDir):
    """The guest's mirrors, read from a machine's apt sources laid out in a
    temporary /etc/apt."""

    def sources(self, files):
        etc = os.path.join(self.tmp, "etc-%d" % len(os.listdir(self.tmp)))
        os.makedirs(os.path.join(etc, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(etc, name), "w") as f:
                f.write(textwrap.dedent(text))
        return lane.guest_sources(etc)

    def test_machines(self):
        cases = [
            ("one-line sources.list", {"sources.list": """\
                # the archive
                deb http://mirror.example/debian/ bookworm main contrib
                deb-src http://mirror.example/debian bookworm main
                deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.example/debian bookworm-updates main
                deb [ trusted=yes ] http://security.example/debian-security bookworm-security main # security
                deb http://other.example/apt cloud-sdk-bookworm main
                deb http://mirror.example/debian bookworm-backports main
                """},
             ["deb http://mirror.example/debian bookworm main",
              "deb http://mirror.example/debian bookworm-updates main",
              "deb http://security.example/debian-security bookworm-security main"]),
            ("deb822 .sources", {"sources.list.d/debian.sources": """\
                Types: deb
                # a snapshot once
                URIs: http://mirror.example/debian
                Suites: bookworm bookworm-updates
                Components: main
                Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

                types: deb deb-src
                uris: http://security.example/debian-security
                suites:
                 bookworm-security
                components: main non-free-firmware

                Types: deb
                URIs: http://disabled.example/debian
                Suites: bookworm
                Components: main
                Enabled: no

                Types: deb
                URIs: https://nodes.example/node_20.x
                Suites: nodistro
                Components: main
                """},
             ["deb http://mirror.example/debian bookworm main",
              "deb http://mirror.example/debian bookworm-updates main",
              "deb http://security.example/debian-security bookworm-security main"]),
            ("both forms, apt's file order, other names left out", {
                "sources.list": "deb http://b.example/debian bookworm-security main\n",
                "sources.list.d/a.list": "deb http://a.example/debian bookworm main\n",
                "sources.list.d/b.sources": "Types: deb\nURIs: http://a.example/debian http://c.example/debian\n"
                                            "Suites: bookworm\nComponents: main\n",
                "sources.list.d/c.list.disabled": "deb http://disabled.example/debian bookworm main\n",
                "sources.list.d/d.list.save": "deb http://saved.example/debian bookworm main\n"},
             ["deb http://a.example/debian bookworm main",
              "deb http://c.example/debian bookworm main",
              "deb http://b.example/debian bookworm-security main"]),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertEqual(self.sources(files), want)

    def test_no_mirror_of_the_suite(self):
        cases = [
            ("no sources", {}),
            ("only updates and security", {"sources.list": "deb http://m.example/debian bookworm-updates main\n"
                                                            "deb http://m.example/sec bookworm-security main\n"}),
            ("the suite without main", {"sources.list": "deb http://m.example/debian bookworm contrib\n"}),
            ("the suite's sources only", {"sources.list": "deb-src http://m.example/debian bookworm main\n"}),
            ("another release", {"sources.list.d/x.sources": "Types: deb\nURIs: http://m.example/debian\n"
                                                                "Suites: trixie\nComponents: main\n"}),
        ]
        for name, files in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(lane.LaneError, "name no mirror of bookworm main"):
                    self.sources(files)


class ResolveTestsTest(TempDir):
    def setUp(self):
        super().setUp()
        self.write("CTestTestfile.cmake", textwrap.dedent("""\
            add_test(one "/bin/true" "--flag")
            set_tests_properties(one PROPERTIES TIMEOUT "77" ENVIRONMENT "A=1;B=x=y" WORKING_DIRECTORY "/tmp")
            add_test(two "/bin/echo")
            """))

    def test_names_filters_and_properties(self):
        got = lane.resolve_tests(self.tmp, ["one", "two:Suite.A*:Suite.B"])
        self.assertEqual(got[0], {"name": "one", "command": ["/bin/true", "--flag"], "cwd": "/tmp", "timeout": 77,
                                  "env": {"A": "1", "B": "x=y"}})
        self.assertEqual(got[1]["command"], ["/bin/echo", "--gtest_filter=Suite.A*:Suite.B"])
        self.assertEqual(got[1]["cwd"], self.tmp)

    def test_a_binary_name_finds_its_test(self):
        got = lane.resolve_tests(self.tmp, ["echo:X.*"])
        self.assertEqual(got[0]["command"], ["/bin/echo", "--gtest_filter=X.*"])

    def test_unknown_name(self):
        with self.assertRaisesRegex(lane.LaneError, "no CTest test or test binary named 'three'"):
            lane.resolve_tests(self.tmp, ["one", "three"])

    def test_the_listed_tests_exist(self):
        self.assertIn("localstorage_lvm_cmd_test", lane.listed_tests())
        self.assertFalse([t for t in lane.listed_tests() if t.startswith("#") or " " in t])


class GuestRunnerTest(TempDir):
    def run_tests(self, tests):
        path = self.write("tests.json", json.dumps(tests))
        env = dict(os.environ)
        env.pop("QUARN_REAL_LVM", None)
        return subprocess.run([sys.executable, os.path.join(HERE, "guest_tests.py"), path], capture_output=True,
                              text=True, env=env)

    def entry(self, name, cmd, timeout=60, env=None):
        return {"name": name, "command": cmd, "cwd": self.tmp, "timeout": timeout, "env": env or {}}

    def test_every_test_runs_and_the_summary_counts_them(self):
        p = self.run_tests([
            self.entry("real-lvm", ["/bin/sh", "-c", 'test "$QUARN_REAL_LVM" = 1 && test "$X" = y && test "$PWD" = "%s"'
                                   % self.tmp], env={"X": "y"}),
            self.entry("fails", ["/bin/sh", "-c", "exit 3"]),
            self.entry("hangs", ["/bin/sleep", "30"], timeout=1),
            self.entry("missing", ["/nonexistent/quarn-test"]),
            self.entry("interpreter elsewhere", ["/nonexistent/bin/sh", "-c", "true"]),
        ])
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn("--- PASS real-lvm", p.stdout)
        self.assertIn("--- FAIL fails", p.stdout)
        self.assertIn(": exit status 3", p.stdout)
        self.assertIn("timed out after 1 s", p.stdout)
        self.assertIn("--- FAIL missing", p.stdout)
        self.assertIn("--- PASS interpreter elsewhere", p.stdout)
        self.assertTrue(p.stdout.endswith("lane: 2 passed, 3 failed\n"), p.stdout)

    def test_all_passing(self):
        p = self.run_tests([self.entry("a", ["/bin/true"]), self.entry("b", ["/bin/true"])])
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertTrue(p.stdout.endswith("lane: 2 passed, 0 failed\n"), p.stdout)


# A stand-in QEMU: writes a console line, then acts as told by the script the
# lane put into the run share ("status N" writes N as the script's status,
# "hang" sleeps); always checks the shares the lane passes.
FAKE_QEMU = r'''#!/usr/bin/env python3
import os, sys, time
args = sys.argv[1:]
console = [a[5:] for a in args if a.startswith("file:")][0]
shares = {}
for i, a in enumerate(args):
    if a == "-virtfs":
        kv = dict(x.split("=", 1) for x in args[i + 1].split(",") if "=" in x)
        shares[kv["mount_tag"]] = kv["path"]
with open(console, "w") as f:
    f.write("fake console: booted\n")
run = shares["lane"]
mounts = open(os.path.join(run, "mounts")).read()
assert "share0 ro " in mounts, mounts
script = open(os.path.join(run, "script")).read()
print("fake guest output")
word = script.split()
if "hang" in word:
    time.sleep(60)
if "status" in word:
    with open(os.path.join(run, "status"), "w") as f:
        f.write(word[word.index("status") + 1] + "\n")
'''


class RunContractTest(TempDir):
    def setUp(self):
        super().setUp()
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "qemu-system-x86_64"), "w") as f:
            f.write(FAKE_QEMU)
        os.chmod(os.path.join(bindir, "qemu-system-x86_64"), 0o755)
        # the recipe key names the mirror of the machine's apt sources: this
        # machine's own are not needed to run a cached image
        etc = os.path.join(self.tmp, "etc-apt")
        os.makedirs(etc)
        with open(os.path.join(etc, "sources.list"), "w") as f:
            f.write("deb http://mirror.example/debian bookworm main\n")
        apt = mock.patch.object(lane, "APT_ETC", etc)
        apt.start()
        self.addCleanup(apt.stop)
        cache = os.path.join(self.tmp, "cache")
        image = os.path.join(cache, "guest-" + lane.recipe_key())
        os.makedirs(image)
        for name in ("kernel.elf", "initrd.cpio", "root.img", "ok"):
            open(os.path.join(image, name), "w").close()
        patch = mock.patch.dict(os.environ, {"PATH": bindir + ":" + os.environ["PATH"], "QUARN_VM_CACHE": cache})
        patch.start()
        self.addCleanup(patch.stop)

    def run_lane(self, script, timeout=30):
        with mock.patch("sys.stderr", new_callable=io.StringIO) as err:
            rc = lane.run_in_guest(script, [(self.tmp, False)], timeout)
            return rc, err.getvalue()

    def test_the_script_status_is_passed_on(self):
        for status, want in (("0", 0), ("7", 7), ("125", 1)):
            rc, err = self.run_lane("status %s\n" % status)
            self.assertEqual(rc, want, err)
            self.assertNotIn("fake console", err)

    def test_no_status_is_a_lane_failure_with_the_console_log(self):
        rc, err = self.run_lane("nothing\n")
        self.assertEqual(rc, lane.LANE_FAILED)
        self.assertIn("the guest ended without a script status", err)
        self.assertIn("fake console: booted", err)

    def test_time_out_is_a_lane_failure(self):
        rc, err = self.run_lane("hang\n", timeout=2)
        self.assertEqual(rc, lane.LANE_FAILED)
        self.assertIn("ran out of its 2 s", err)
        self.assertIn("fake console: booted", err)

    def test_missing_qemu_is_a_lane_failure(self):
        with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
            rc, err = self.run_lane("status 0\n")
        self.assertEqual(rc, lane.LANE_FAILED)
        self.assertIn("cannot start QEMU", err)


if __name__ == "__main__":
    unittest.main()
