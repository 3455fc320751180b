#!/usr/bin/env python3
"""Runs one fixed scenario of LVM2 command lines and writes what each printed.

With --record the commands run against the real LVM2 tools on two loop
devices over sparse files; the result is saved once as the golden file of
the LVM stand-in's tests. The same scenario is replayed against the stand-in
by tests/pkg/backends/localstorage/lvm_standin_golden_test.py.

Each record: the command line with the devices and names replaced by
@PV1@, @PV2@, @VG@, @VG2@, the standard output, standard error and exit code
(also with those names replaced).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TAG1 = "QUARN.eyJOYW1lIjoidjEifQ=="
TAG2 = "QUARN.c2Vjb25k+/x"

SCENARIO = [
    ["pvcreate", "-y", "--metadatasize", "16m", "@PV1@", "@PV2@"],
    ["pvscan", "-u"],
    ["pvscan", "--cache", "@PV1@", "@PV2@"],
    ["vgcreate", "-y", "@VG@", "@PV1@", "--addtag", TAG1],
    ["vgcreate", "-y", "@VG2@", "@PV2@"],
    ["pvscan", "-u"],
    ["pvscan"],
    ["vgs", "@VG@", "--o", "vg_size", "--noheading", "--units", "m"],
    ["vgs", "@VG@", "--o", "vg_free", "--noheading", "--units", "m"],
    ["vgs", "@VG@", "-o", "vg_size,vg_free", "--noheading", "--units", "m"],
    ["vgs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"],
    ["vgchange", "@VG@", "--addtag", TAG2],
    ["vgs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"],
    ["vgchange", "@VG@", "--deltag", TAG2],
    ["vgscan"],
    ["vgscan", "--cache"],
    ["lvscan"],
    ["lvs", "-o", "lv_name,lv_tags", "--noheading"],
    ["lvs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"],
    ["vgs", "nosuchvg", "--o", "vg_size", "--noheading", "--units", "m"],
    ["vgs", "nosuchvg", "-o", "vg_size,vg_free", "--noheading", "--units", "m"],
    ["vgcreate", "-y", "@VG@", "@PV1@"],
    ["pvcreate", "-y", "--metadatasize", "16m", "/dev/quarn-no-such-disk"],
    ["lvs", "/dev/@VG@/lv1", "-o", "lv_name", "--noheading"],
    ["lvs", "-o", "lv_tags", "--noheading", "/dev/@VG@/lv1"],
    ["lvs", "-o", "lv_tags", "--noheading", "/dev/nosuchvg/lv1"],
    ["lvchange", "/dev/@VG@/lv1", "--addtag", TAG1],
    ["lvchange", "/dev/@VG@/lv1", "--deltag", TAG1],
    ["lvremove", "--force", "/dev/@VG@/lv1"],
    ["lvextend", "-L", "200m", "/dev/@VG@/lv1"],
    ["lvs", "-o", "lv_kernel_major,lv_kernel_minor", "--noheading", "/dev/mapper/@VG@-lv1"],
    ["lvcreate", "-L", "10m", "nosuchvg", "-n", "lv1", "--wipesignatures", "n"],
    ["vgchange", "nosuchvg", "--addtag", TAG1],
    ["vgremove", "nosuchvg"],
    ["vgextend", "@VG@", "@PV1@ @PV2@"],
    ["vgremove", "@VG2@"],
    ["vgextend", "@VG@", "@PV2@"],
    ["pvscan", "-u"],
    ["vgs", "@VG@", "-o", "vg_size,vg_free", "--noheading", "--units", "m"],
    ["vgreduce", "@VG@", "@PV2@"],
    ["pvremove", "@PV1@"],
    ["vgremove", "@VG@"],
    ["pvremove", "@PV1@", "@PV2@"],
    ["pvremove", "@PV1@"],
    ["pvscan", "-u"],
]


def substitute(words, names):
    out = []
    for w in words:
        for k, v in names.items():
            w = w.replace(k, v)
        out.append(w)
    return out


def unsubstitute(text, names):
    # Longest values first so that a VG name that is a prefix of another
    # does not eat part of it.
    for k, v in sorted(names.items(), key=lambda kv: -len(kv[1])):
        text = text.replace(v, k)
    return text


def run_scenario(names, env=None):
    records = []
    for words in SCENARIO:
        p = subprocess.run(substitute(words, names), capture_output=True, text=True, env=env,
                           close_fds=True, stdin=subprocess.DEVNULL)
        records.append({"args": words,
                        "stdout": unsubstitute(p.stdout, names),
                        "stderr": unsubstitute(p.stderr, names),
                        "exit": p.returncode})
    return records


def loop_attach(path):
    return subprocess.run(["losetup", "-f", "--show", path], check=True, capture_output=True,
                          text=True).stdout.strip()


UUID_RE = re.compile(r"[A-Za-z0-9]{6}(-[A-Za-z0-9]{4}){5}-[A-Za-z0-9]{6}")
PID_RE = re.compile(r"pvscan\[[0-9]+\]")


def normalise(text):
    return PID_RE.sub("pvscan[@PID@]", UUID_RE.sub("@UUID@", text))


def check(golden_path):
    """Replays the scenario against the LVM tools first on PATH (the stand-in
    unless QUARN_REAL_LVM=1) and compares with the golden records."""
    with open(golden_path) as f:
        golden = json.load(f)["records"]
    tmp = tempfile.mkdtemp(prefix="quarn-lvm-check-")
    env = dict(os.environ)
    loops = []
    # Names of the golden ones' lengths (qgold + 4 digits), so that columns line up.
    vgs = ("qgold%04dvg" % (os.getpid() % 10000), "qgold%04dvgb" % (os.getpid() % 10000))
    try:
        if os.environ.get("QUARN_REAL_LVM") != "1":
            bindir = os.path.join(tmp, "bin")
            os.mkdir(bindir)
            standin = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lvm_standin.py")
            for c in COMMANDS:
                os.symlink(standin, os.path.join(bindir, c))
            env["PATH"] = bindir + ":" + env.get("PATH", "")
            env["QUARN_LVM_STATE"] = os.path.join(tmp, "state")
        for i in (1, 2):
            img = os.path.join(tmp, "d%d.img" % i)
            with open(img, "wb") as f:
                f.truncate(200 * 1024 * 1024)
            loops.append(loop_attach(img))
        # Pad the VG names to the golden ones' lengths so that column widths match.
        names = {"@PV1@": loops[0], "@PV2@": loops[1], "@VG@": vgs[0], "@VG2@": vgs[1]}
        got = run_scenario(names, env)
        # Column widths follow the device names' lengths: compare blanks exactly
        # only when the loop devices have the golden ones' names' length.
        exact = all(len(l) == len("/dev/loop0") for l in loops)
        bad = 0
        for g, r in zip(golden, got):
            if "/dev/mapper/control: open failed" in g["stderr"]:
                continue  # recorded where LVs cannot be made; the other tests cover lvcreate
            for k in ("stdout", "stderr", "exit"):
                a = normalise(g[k]) if k != "exit" else g[k]
                b = normalise(r[k]) if k != "exit" else r[k]
                if k != "exit" and not exact:
                    a = re.sub(r" +", " ", a)
                    b = re.sub(r" +", " ", b)
                if a != b:
                    bad += 1
                    print("MISMATCH %s in %s\n golden: %r\n got:    %r" % (k, " ".join(g["args"]), a, b))
        print("%d records, %d mismatches" % (len(golden), bad))
        return 1 if bad else 0
    finally:
        for vg in vgs:
            subprocess.run(["vgremove", "-f", vg], capture_output=True, env=env)
        for l in loops:
            subprocess.run(["pvremove", "-ff", "-y", l], capture_output=True, env=env)
            subprocess.run(["losetup", "-d", l], capture_output=True)
        if "QUARN_LVM_STATE" in env:
            subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "lvm_standin.py"),
                            "--cleanup"], env=env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


COMMANDS = ("pvcreate", "pvscan", "pvremove", "vgcreate", "vgextend", "vgreduce", "vgremove",
            "vgs", "vgchange", "vgscan", "lvcreate", "lvremove", "lvextend", "lvs", "lvchange",
            "lvscan")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        return check(sys.argv[2])
    if len(sys.argv) != 3 or sys.argv[1] != "--record":
        print("usage: record_golden.py --record OUT.json | --check GOLDEN.json", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="quarn-lvm-golden-")
    loops = []
    try:
        for i in (1, 2):
            img = os.path.join(tmp, "d%d.img" % i)
            with open(img, "wb") as f:
                f.truncate(200 * 1024 * 1024)
            loops.append(loop_attach(img))
        num = os.getpid() % 10000
        names = {"@PV1@": loops[0], "@PV2@": loops[1],
                 "@VG@": "qgold%04dvg" % num, "@VG2@": "qgold%04dvgb" % num}
        records = run_scenario(names)
        with open(sys.argv[2], "w") as f:
            json.dump({"lvm": subprocess.run(["lvm", "version"], capture_output=True,
                                             text=True).stdout.splitlines()[0].strip(),
                       "records": records}, f, indent=1)
            f.write("\n")
    finally:
        # Leave nothing behind, also when a step above failed.
        for vg in ("qgold%04dvg" % (os.getpid() % 10000), "qgold%04dvgb" % (os.getpid() % 10000)):
            subprocess.run(["vgremove", "-f", vg], capture_output=True)
        for l in loops:
            subprocess.run(["pvremove", "-ff", "-y", l], capture_output=True)
            subprocess.run(["losetup", "-d", l], capture_output=True)
        for n in os.listdir(tmp):
            os.unlink(os.path.join(tmp, n))
        os.rmdir(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
