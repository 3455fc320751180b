#!/usr/bin/env python3
"""Runs fixed scenarios of LVM2 command lines and writes what each printed.

With --record the commands run against the real LVM2 tools on two loop
devices over sparse files; the result is saved as a golden file of the LVM
stand-in's tests. Scenario "pv_vg" holds the physical-volume and volume-group
commands, which any machine with LVM2 can record; scenario "lv" the
logical-volume commands, which need device-mapper. Both are recorded in the
real-LVM2 lane, from the repository root:

  python3 tools/vm/lane.py run -- bash -c '
      python3 tools/lvm/record_golden.py --record build/pv_vg.json &&
      python3 tools/lvm/record_golden.py --record build/lv.json --scenario lv'

and then copied over tests/pkg/backends/localstorage/golden/lvm2_2.03_*.json.
With --check the records of a golden file are replayed against the LVM tools
first on PATH (the stand-in, unless QUARN_REAL_LVM=1) and compared.

Each record: the command line with the devices and names replaced by
@PV1@, @PV2@, @VG@, @VG2@ and @MNT@ (a mount directory), the standard output,
standard error and exit code (also with those names replaced), and optionally
"mask": the name of a rule that blanks values which differ between any two
machines (kernel device numbers) before comparing, and "compare": false for a
set-up step (mkfs, mount) whose output is not compared.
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

PV_VG_SCENARIO = [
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


ALL = ["--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"]
DM1 = "/dev/mapper/@VG@-lv1"
LV1 = "/dev/@VG@/lv1"

# The logical-volume command lines of the backend, on two PVs of one VG, with
# the rounding, refusal and failure forms; needs device-mapper.
LV_SCENARIO = [
    ["pvcreate", "-y", "--metadatasize", "16m", "@PV1@", "@PV2@"],
    ["vgcreate", "-y", "@VG@", "@PV1@", "@PV2@", "--addtag", TAG1],
    ["lvscan"],
    ["lvcreate", "-L", "64m", "@VG@", "-n", "lv1", "--addtag", TAG1, "--wipesignatures", "n"],
    ["lvcreate", "-L", "10m", "@VG@", "-n", "lv-a", "--wipesignatures", "n"],
    ["lvcreate", "-L", "20m", "@VG@", "-n", "lv2", "--wipesignatures", "n", "-i", "2"],
    ["lvcreate", "-L", "8m", "@VG@", "-n", "lv3", "--addtag", "T", "--wipesignatures", "n", "-i", "2"],
    ["lvcreate", "-L", "10gb", "@VG@", "-n", "big", "--wipesignatures", "n"],
    ["lvcreate", "-L", "8m", "@VG@", "-n", "lv1", "--wipesignatures", "n"],
    ["lvcreate", "-L", "8m", "nosuchvg", "-n", "lv1", "--wipesignatures", "n"],
    ["lvcreate", "-L", "8m", "@VG@", "-n", "bad@name", "--wipesignatures", "n"],
    ["lvcreate", "-L", "8m", "@VG@", "-n", "lv4", "--addtag", "bad tag", "--wipesignatures", "n"],
    ["lvcreate", "-L", "8m", "@VG@", "-n", "lv4", "--wipesignatures", "n", "-i", "3"],
    ["lvscan"],
    ["lvs", "-o", "lv_name,lv_tags", "--noheading"],
    ["lvs"] + ALL,
    ["vgs"] + ALL,
    ["lvs", LV1, "-o", "lv_name", "--noheading"],
    ["lvs", "/dev/@VG@/nolv", "-o", "lv_name", "--noheading"],
    ["lvs", "-o", "lv_tags", "--noheading", LV1],
    ["lvs", "-o", "lv_tags", "--noheading", "/dev/@VG@/lv-a"],
    {"args": ["lvs", "-o", "lv_kernel_major,lv_kernel_minor", "--noheading", "/dev/mapper/@VG@-lv--a"],
     "mask": "devnum"},
    ["lvchange", LV1, "--addtag", "t2"],
    ["lvchange", LV1, "--addtag", "t2"],
    ["lvs", "-o", "lv_tags", "--noheading", LV1],
    ["lvchange", LV1, "--deltag", TAG1, "--deltag", "t2"],
    ["lvchange", LV1, "--deltag", "t2"],
    ["lvchange", "/dev/@VG@/nolv", "--addtag", "t1"],
    ["lvchange", "/dev/nosuchvg/lv1", "--addtag", "t1"],
    ["lvchange", LV1, "--addtag", "bad,tag"],
    ["lvextend", "-L", "128m", LV1],
    ["lvextend", "-L", "128m", LV1],
    ["lvextend", "-L", "64m", LV1],
    ["lvextend", "-L", "130m", LV1],
    ["lvextend", "-L", "100g", LV1],
    ["lvextend", "-L", "200m", "/dev/@VG@/nolv"],
    ["lvextend", "-L", "200m", "/dev/nosuchvg/lv1"],
    ["lvs", "-o", "lv_name,lv_size", "--noheading", "--units", "m"],
    ["vgs", "@VG@", "-o", "vg_size,vg_free", "--noheading", "--units", "m"],
    {"args": ["mkfs.ext4", "-q", "-F", DM1], "compare": False},
    {"args": ["mount", DM1, "@MNT@"], "compare": False},
    ["lvs"] + ALL,
    ["lvremove", "--force", LV1],
    {"args": ["umount", "@MNT@"], "compare": False},
    ["lvscan"],
    ["pvscan"],
    ["vgremove", "@VG@"],
    ["vgreduce", "@VG@", "@PV2@"],
    ["lvremove", "--force", "/dev/@VG@/lv2"],
    ["lvremove", "--force", "/dev/@VG@/lv3"],
    ["vgreduce", "@VG@", "@PV2@", "@PV2@"],
    ["vgreduce", "@VG@", "@PV2@"],
    ["lvremove", "--force", "/dev/@VG@/lv-a"],
    ["lvremove", "--force", "/dev/@VG@/lv-a"],
    ["lvremove", "--force", "/dev/nosuchvg/lv1"],
    ["lvremove", "--force", LV1],
    ["lvscan"],
    ["lvs"] + ALL,
    ["vgremove", "@VG@"],
    ["pvremove", "@PV1@", "@PV2@"],
]

SCENARIOS = {"pv_vg": PV_VG_SCENARIO, "lv": LV_SCENARIO}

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


def step(entry):
    """A scenario entry as a record template: {"args": [...], optional "mask", "compare"}."""
    return dict(entry) if isinstance(entry, dict) else {"args": entry}


def run_steps(steps, names, env=None):
    records = []
    for st in steps:
        p = subprocess.run(substitute(st["args"], names), capture_output=True, text=True, env=env,
                           close_fds=True, stdin=subprocess.DEVNULL)
        rec = {"args": st["args"],
               "stdout": unsubstitute(p.stdout, names),
               "stderr": unsubstitute(p.stderr, names),
               "exit": p.returncode}
        for k in ("mask", "compare"):
            if k in st:
                rec[k] = st[k]
        records.append(rec)
    return records


def loop_attach(path):
    return subprocess.run(["losetup", "-f", "--show", path], check=True, capture_output=True,
                          text=True).stdout.strip()


UUID_RE = re.compile(r"[A-Za-z0-9]{6}(-[A-Za-z0-9]{4}){5}-[A-Za-z0-9]{6}")
PID_RE = re.compile(r"pvscan\[[0-9]+\]")
TIME_RE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}")
HOST_RE = re.compile(r"(LVM2_LV_HOST=)[^;\n]*")
# Device numbers of a logical volume: device-mapper's on real LVM2, a loop
# device's under the stand-in.
DEVNUM_RE = re.compile(r"(LVM2_LV_KERNEL_(?:MAJOR|MINOR)=)[0-9]+")
MASKS = {"devnum": lambda text: re.sub(r" *[0-9]+", " @N@", text)}


def normalise(text, mask=None):
    text = PID_RE.sub("pvscan[@PID@]", UUID_RE.sub("@UUID@", text))
    text = TIME_RE.sub("@TIME@", text)
    text = HOST_RE.sub(r"\1@HOST@", text)
    text = DEVNUM_RE.sub(r"\1@N@", text)
    if mask:
        text = MASKS[mask](text)
    return text


class Devices:
    """Two loop devices over 200 MiB sparse files, two VG names of a fixed
    length (qgold + 4 digits, so that columns line up with the golden ones'),
    and a mount directory; everything is removed again on exit."""

    def __init__(self, env=None):
        self.env = env
        self.tmp = tempfile.mkdtemp(prefix="quarn-lvm-golden-")
        self.loops = []
        num = os.getpid() % 10000
        self.vgs = ("qgold%04dvg" % num, "qgold%04dvgb" % num)

    def __enter__(self):
        try:
            for i in (1, 2):
                img = os.path.join(self.tmp, "d%d.img" % i)
                with open(img, "wb") as f:
                    f.truncate(200 * 1024 * 1024)
                self.loops.append(loop_attach(img))
            mnt = os.path.join(self.tmp, "mnt")
            os.mkdir(mnt)
        except BaseException:
            self.__exit__()
            raise
        return {"@PV1@": self.loops[0], "@PV2@": self.loops[1], "@VG@": self.vgs[0], "@VG2@": self.vgs[1],
                "@MNT@": mnt}

    def __exit__(self, *exc):
        # Leave nothing behind, also when a step failed.
        subprocess.run(["umount", os.path.join(self.tmp, "mnt")], capture_output=True)
        for vg in self.vgs:
            subprocess.run(["vgremove", "-f", vg], capture_output=True, env=self.env, stdin=subprocess.DEVNULL)
        for l in self.loops:
            subprocess.run(["pvremove", "-ff", "-y", l], capture_output=True, env=self.env,
                           stdin=subprocess.DEVNULL)
            subprocess.run(["losetup", "-d", l], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False


COMMANDS = ("pvcreate", "pvscan", "pvremove", "vgcreate", "vgextend", "vgreduce", "vgremove",
            "vgs", "vgchange", "vgscan", "lvcreate", "lvremove", "lvextend", "lvs", "lvchange",
            "lvscan")


def compare(golden, got, exact):
    """Mismatches between golden and replayed records, printed; gives their count."""
    bad = 0
    for g, r in zip(golden, got):
        if not g.get("compare", True):
            continue
        for k in ("stdout", "stderr", "exit"):
            a = normalise(g[k], g.get("mask")) if k != "exit" else g[k]
            b = normalise(r[k], g.get("mask")) if k != "exit" else r[k]
            if k != "exit" and not exact:
                a = re.sub(r" +", " ", a)
                b = re.sub(r" +", " ", b)
            if a != b:
                bad += 1
                print("MISMATCH %s in %s\n golden: %r\n got:    %r" % (k, " ".join(g["args"]), a, b))
    if len(golden) != len(got):
        bad += 1
        print("MISMATCH: %d golden records, %d replayed" % (len(golden), len(got)))
    return bad


def check(golden_path):
    """Replays the golden records against the LVM tools first on PATH (the
    stand-in unless QUARN_REAL_LVM=1) and compares."""
    with open(golden_path) as f:
        golden = json.load(f)["records"]
    env = dict(os.environ)
    standin = os.environ.get("QUARN_REAL_LVM") != "1"
    state = tempfile.mkdtemp(prefix="quarn-lvm-check-")
    try:
        if standin:
            bindir = os.path.join(state, "bin")
            os.mkdir(bindir)
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lvm_standin.py")
            for c in COMMANDS:
                os.symlink(script, os.path.join(bindir, c))
            env["PATH"] = bindir + ":" + env.get("PATH", "")
            env["QUARN_LVM_STATE"] = os.path.join(state, "state")
        with Devices(env) as names:
            try:
                got = run_steps(golden, names, env)
            finally:
                if standin:
                    subprocess.run(["umount", names["@MNT@"]], capture_output=True)
                    subprocess.run([script, "--cleanup"], env=env, capture_output=True)
            # Column widths follow the device names' lengths: compare blanks exactly
            # only when the loop devices have the golden ones' names' length.
            exact = all(len(names[k]) == len("/dev/loop0") for k in ("@PV1@", "@PV2@"))
        bad = compare(golden, got, exact)
        print("%d records, %d mismatches" % (len(golden), bad))
        return 1 if bad else 0
    finally:
        shutil.rmtree(state, ignore_errors=True)


def record(scenario, out):
    with Devices() as names:
        records = run_steps([step(e) for e in SCENARIOS[scenario]], names)
    with open(out, "w") as f:
        json.dump({"lvm": subprocess.run(["lvm", "version"], capture_output=True,
                                         text=True).stdout.splitlines()[0].strip(),
                   "scenario": scenario,
                   "records": records}, f, indent=1)
        f.write("\n")
    return 0


USAGE = "usage: record_golden.py --record OUT.json [--scenario pv_vg|lv] | --check GOLDEN.json"


def main():
    args = sys.argv[1:]
    if args in (["-h"], ["--help"]):
        print(__doc__ + "\n" + USAGE)
        return 0
    if len(args) == 2 and args[0] == "--check":
        return check(args[1])
    if len(args) in (2, 4) and args[0] == "--record":
        scenario = "pv_vg"
        if len(args) == 4:
            if args[2] != "--scenario" or args[3] not in SCENARIOS:
                print(USAGE, file=sys.stderr)
                return 2
            scenario = args[3]
        return record(scenario, args[1])
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
