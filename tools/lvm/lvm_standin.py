#!/usr/bin/python3
# Debian's interpreter by its path: the tests run this program for every LVM
# command, and a version manager's shim found first on PATH costs seconds a call.
"""LVM stand-in for machines whose kernel has no device-mapper.

One program answers the LVM2 command lines that the quarn LVM backend runs:
pvcreate, pvscan, pvremove, vgcreate, vgextend, vgreduce, vgremove, vgs,
vgchange, vgscan, lvcreate, lvremove, lvextend, lvs, lvchange and lvscan.
It is installed as links under those names in a directory that a test puts
first on PATH; the name it is called by picks the command.

Output follows LVM2 2.03: reports and messages on standard output, errors on
standard error, exit code 5 for a failed command and 3 for a command line
that cannot be parsed.

State lives in the directory named by QUARN_LVM_STATE (required):
  lvm.json    physical volumes, volume groups and logical volumes
  calls.log   one JSON list per call: [command, arg, ...]
  faults.json optional list of fault switches (see below)
  hidden.json optional list of VG names whose disks count as gone (as when
              a disk shows late at boot): no command shows or finds those
              groups, their LVs or their PVs, and their PV devices count as
              missing; the state keeps them for when the list lets them go
  counts.json calls seen per command, for the fault switches
  lv/         sparse backing files of the logical volumes

Physical volumes are real block devices (loop devices in tests). Each logical
volume is a loop device over a sparse file; /dev/mapper/<vg>-<lv> (hyphens of
the LV name doubled) is made with mknod with the loop device's numbers and
/dev/<vg>/<lv> links to it, so mkfs, mount and /proc/mounts see a real device.

Fault switches (faults.json, and the JSON list in the environment variable
QUARN_LVM_FAULTS), each {"cmd": name, "nth": N, "action": A,
"stderr": text, "exit": code, "match": text}: the Nth call (1 = first, 0 =
every call) of the command whose argument list joined by blanks contains
"match" (when given) does
  "fail"          print stderr, exit with the code (default 5), change nothing
  "hang"          sleep until killed
  "hold"          wait (without holding the state) until the file "release"
                  exists in the state directory, then do the work
  "succeed_fail"  do the work, print the normal output, then print stderr and
                  exit with the code (default 5)

Run with --cleanup to detach every loop device and remove every device node
that the state records, and with --fault CMD NTH ACTION [STDERR] to add a
fault switch.
"""
import errno
import fcntl
import json
import os
import random
import re
import stat
import string
import subprocess
import sys
import time

EXTENT = 4 * 1024 * 1024
MIB = 1024 * 1024
ORPHAN_NAME = "#orphans_lvm2"
TAG_RE = re.compile(r"^[A-Za-z0-9_+.\-/=!:#&]+$")
NAME_RE = re.compile(r"^[A-Za-z0-9+_.][A-Za-z0-9+_.\-]*$")

COMMANDS = ("pvcreate", "pvscan", "pvremove", "vgcreate", "vgextend", "vgreduce", "vgremove",
            "vgs", "vgchange", "vgscan", "lvcreate", "lvremove", "lvextend", "lvs", "lvchange",
            "lvscan")


class Exit(Exception):
    def __init__(self, code, err=""):
        super().__init__(err)
        self.code = code
        self.err = err


def fail(text, code=5):
    raise Exit(code, "".join("  %s\n" % l for l in text.split("\n")))


def parse_fail(cmd, text):
    raise Exit(3, "  %s\n  Error during parsing of command line.\n" % text)


OUT = []


def say(text):
    OUT.append("  %s\n" % text)


# ---------------------------------------------------------------- state

class State:
    def __init__(self, root):
        self.root = root
        self.path = os.path.join(root, "lvm.json")
        if os.path.exists(self.path):
            with open(self.path) as f:
                self.d = json.load(f)
        else:
            self.d = {"pvs": {}, "vgs": {}, "seq": 0}
        # The groups whose disks count as gone, set aside with their PVs for
        # this command and put back when it saves.
        self.gone = {"pvs": {}, "vgs": {}}
        for vg in load_json(os.path.join(root, "hidden.json"), []):
            if vg in self.d["vgs"]:
                self.gone["vgs"][vg] = self.d["vgs"].pop(vg)
        for dev in [d for d, pv in self.d["pvs"].items() if pv["vg"] in self.gone["vgs"]]:
            self.gone["pvs"][dev] = self.d["pvs"].pop(dev)
        GONE_DEVS.update(self.gone["pvs"])

    def save(self):
        d = dict(self.d)
        d["vgs"] = dict(self.d["vgs"], **self.gone["vgs"])
        d["pvs"] = dict(self.d["pvs"], **self.gone["pvs"])
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(d, f, indent=1, sort_keys=True)
        os.replace(tmp, self.path)

    @property
    def pvs(self):
        return self.d["pvs"]

    @property
    def vgs(self):
        return self.d["vgs"]

    def next_seq(self):
        self.d["seq"] += 1
        return self.d["seq"]


def new_uuid(n=None):
    chars = string.ascii_letters + string.digits
    parts = [6, 4, 4, 4, 4, 4, 6]
    return "-".join("".join(random.choice(chars) for _ in range(p)) for p in parts)


def device_size(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return os.lseek(fd, 0, os.SEEK_END)
    finally:
        os.close(fd)


def is_block(path):
    try:
        return stat.S_ISBLK(os.stat(path).st_mode)
    except OSError:
        return False


# The PV devices of the groups whose disks count as gone (hidden.json).
GONE_DEVS = set()


def present(dev):
    """Whether dev is a block device that the commands may see."""
    return dev not in GONE_DEVS and os.path.exists(dev) and is_block(dev)


def mib_text(mib):
    return "%.2fm" % mib


def display_size(nbytes):
    if nbytes == 0:
        return "0   "
    units = ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    v = nbytes / 1024.0
    i = 0
    while v >= 1024 and i < len(units) - 1:
        v /= 1024.0
        i += 1
    return "%.2f %s" % (v, units[i])


def parse_size_mib(text, flag="--size"):
    m = re.match(r"^\+?([0-9]+(?:\.[0-9]+)?)([bBsSkKmMgGtTpPeE]?)[bB]?$", text)
    if not m:
        raise Exit(3, "  Can't parse size argument.\n  Invalid argument for %s: %s\n"
                      "  Error during parsing of command line.\n" % (flag, text))
    num = float(m.group(1))
    unit = (m.group(2) or "m").lower()
    factor = {"b": 1.0 / MIB, "s": 512.0 / MIB, "k": 1.0 / 1024, "m": 1, "g": 1024,
              "t": 1024 ** 2, "p": 1024 ** 3, "e": 1024 ** 4}[unit]
    return num * factor


def dm_name(vg, lv):
    return "%s-%s" % (vg.replace("-", "--"), lv.replace("-", "--"))


def pv_extents(pv):
    return pv.get("pe_count", 0)


# ---------------------------------------------------------------- LV devices

def lv_file(st, vg, lv):
    return os.path.join(st.root, "lv", vg, lv + ".img")


def run(args):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def lv_activate(st, vg, lvname, lv):
    path = lv_file(st, vg, lvname)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.truncate(lv["extents"] * EXTENT)
    p = run(["losetup", "-f", "--show", path])
    if p.returncode != 0:
        fail("Failed to activate new LV %s/%s: %s" % (vg, lvname, p.stderr.strip()))
    loop = p.stdout.strip()
    lv["loop"] = loop
    rdev = os.stat(loop).st_rdev
    lv["major"], lv["minor"] = os.major(rdev), os.minor(rdev)
    os.makedirs("/dev/mapper", exist_ok=True)
    node = "/dev/mapper/" + dm_name(vg, lvname)
    if os.path.lexists(node):
        os.unlink(node)
    os.mknod(node, 0o660 | stat.S_IFBLK, rdev)
    os.makedirs("/dev/" + vg, exist_ok=True)
    link = "/dev/%s/%s" % (vg, lvname)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink("../mapper/" + dm_name(vg, lvname), link)


def loop_backs(loop, path):
    """Whether the loop device still reads the file at path: a loop that was
    detached behind the stand-in's back may serve another test by now."""
    name = os.path.basename(loop)
    try:
        with open("/sys/block/%s/loop/backing_file" % name) as f:
            back = f.read().strip()
    except OSError:
        return False
    return os.path.realpath(back) == os.path.realpath(path)


def lv_in_use(lv):
    loop = lv.get("loop")
    if not loop:
        return False
    try:
        fd = os.open(loop, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC)
    except OSError as e:
        return e.errno == errno.EBUSY
    os.close(fd)
    return False


def lv_deactivate(st, vg, lvname, lv, keep_file=False):
    node = "/dev/mapper/" + dm_name(vg, lvname)
    link = "/dev/%s/%s" % (vg, lvname)
    for p in (link, node):
        if os.path.lexists(p):
            os.unlink(p)
    try:
        os.rmdir("/dev/" + vg)
    except OSError:
        pass
    if lv.get("loop"):
        if loop_backs(lv["loop"], lv_file(st, vg, lvname)):
            run(["losetup", "-d", lv["loop"]])
        lv["loop"] = ""
    if not keep_file:
        f = lv_file(st, vg, lvname)
        if os.path.exists(f):
            os.unlink(f)


# ---------------------------------------------------------------- argument helpers

def split_opts(args, with_value, flags=()):
    """Returns (options dict name -> list of values, positional list)."""
    opts = {}
    pos = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in with_value:
            if i + 1 >= len(args):
                raise Exit(3, "  Option %s requires an argument.\n  Error during parsing of command line.\n" % a)
            opts.setdefault(with_value[a], []).append(args[i + 1])
            i += 2
            continue
        if a in flags:
            opts.setdefault(flags[a], []).append("")
            i += 1
            continue
        if a.startswith("-") and len(a) > 1:
            raise Exit(3, "  %s: unrecognized option '%s'\n  Error during parsing of command line.\n"
                       % (CMD, a))
        pos.append(a)
        i += 1
    return opts, pos


def check_tags(tags):
    for t in tags:
        if not TAG_RE.match(t):
            parse_fail(CMD, "Invalid argument for --addtag: %s" % t)


def check_vg_name(name):
    if not NAME_RE.match(name) or name in (".", "..") or len(name) > 127:
        fail("Volume group name \"%s\" has invalid characters." % name)


def check_lv_name(name):
    if not NAME_RE.match(name) or name in (".", "..") or len(name) > 127:
        fail("Logical volume name \"%s\" is invalid.\nRun `%s --help' for more information." % (name, CMD), 3)


def vg_not_found(name):
    fail("Volume group \"%s\" not found\nCannot process volume group %s" % (name, name))


def resolve_lv(st, path):
    """Maps an LV argument (/dev/vg/lv, /dev/mapper/vg-lv, vg/lv) to (vg, lv)."""
    if path.startswith("/dev/mapper/"):
        name = path[len("/dev/mapper/"):]
        parts = re.split(r"(?<!-)-(?!-)", name, maxsplit=1)
        if len(parts) != 2:
            fail("\"%s\": Invalid path for Logical Volume." % path)
        return parts[0].replace("--", "-"), parts[1].replace("--", "-")
    p = path[len("/dev/"):] if path.startswith("/dev/") else path
    parts = p.split("/")
    if len(parts) != 2 or not parts[0] or not parts[1]:
        fail("\"%s\": Invalid path for Logical Volume." % path)
    return parts[0], parts[1]


def find_lv(st, path):
    vg, lv = resolve_lv(st, path)
    if vg not in st.vgs:
        vg_not_found(vg)
    if lv not in st.vgs[vg]["lvs"]:
        fail("Failed to find logical volume \"%s/%s\"" % (vg, lv))
    return vg, lv


def vg_extents(st, vgd):
    return sum(st.pvs[d]["pe_count"] for d in vgd["pvs"] if d in st.pvs)


def vg_free_extents(st, vgd):
    used = sum(l["extents"] for l in vgd["lvs"].values())
    return vg_extents(st, vgd) - used


def lv_segments(lv):
    """Segments of an LV: {"devs": [...], "starts": [...], "len": extents per device}; a
    striped segment has one device per stripe."""
    return lv.get("segs", [])


def extents_on(vgd, dev):
    """Extents that the VG's LVs take on one of its PVs."""
    n = 0
    for lv in vgd["lvs"].values():
        for seg in lv_segments(lv):
            n += seg["len"] * seg["devs"].count(dev)
    return n


def free_runs(st, vgd, dev):
    """Free extent runs of a PV as (start, length), lowest first."""
    used = sorted((seg["starts"][i], seg["len"]) for lv in vgd["lvs"].values() for seg in lv_segments(lv)
                  for i, d in enumerate(seg["devs"]) if d == dev)
    runs, at = [], 0
    for start, n in used + [(st.pvs[dev]["pe_count"], 0)]:
        if start > at:
            runs.append((at, start - at))
        at = max(at, start + n)
    return runs


# ---------------------------------------------------------------- PV commands

def make_pv(st, dev, mda_mib):
    if not present(dev):
        fail("No device found for %s." % dev)
    size = device_size(dev)
    pe_start = mda_mib + 2 if mda_mib else 1
    pe_count = max(0, (size - pe_start * MIB) // EXTENT)
    st.pvs[dev] = {"uuid": new_uuid(), "size": size, "vg": "", "mda_mib": mda_mib or 1,
                   "pe_start_mib": pe_start, "pe_count": pe_count, "seq": st.next_seq()}


def cmd_pvcreate(st, args):
    opts, pos = split_opts(args, {"--metadatasize": "mda"}, {"-y": "y", "--yes": "y", "-f": "f"})
    mda = 0
    if "mda" in opts:
        mda = int(parse_size_mib(opts["mda"][-1], "--metadatasize"))
        mda = mda + 1
    if not pos:
        fail("Please enter a physical volume path.", 3)
    for dev in pos:
        pv = st.pvs.get(dev)
        if pv and pv["vg"]:
            fail("Can't initialize physical volume \"%s\" of volume group \"%s\" without -ff\n"
                 "%s: physical volume not initialized." % (dev, pv["vg"], dev))
        if not present(dev):
            fail("No device found for %s." % dev)
    for dev in pos:
        make_pv(st, dev, mda)
        say("Physical volume \"%s\" successfully created." % dev)


def cmd_pvremove(st, args):
    opts, pos = split_opts(args, {}, {"-y": "y", "-f": "f", "-ff": "ff"})
    for dev in pos:
        pv = st.pvs.get(dev)
        if not pv:
            if dev in GONE_DEVS or not os.path.exists(dev):
                fail("No device found for %s." % dev)
            fail("No PV found on device %s." % dev)
        if pv["vg"]:
            fail("PV %s is used by VG %s so please use vgreduce first.\n"
                 "(If you are certain you need pvremove, then confirm by using --force twice.)\n"
                 "%s: physical volume label not removed." % (dev, pv["vg"], dev))
    for dev in pos:
        del st.pvs[dev]
        say("Labels on physical volume \"%s\" successfully wiped." % dev)


def ordered_pvs(st):
    """PVs in the order pvscan prints them: by VG, newest VG first, then orphans."""
    out = []
    vgs = sorted(st.vgs.items(), key=lambda kv: -kv[1]["seq"])
    for name, vgd in vgs:
        for dev in vgd["pvs"]:
            if dev in st.pvs:
                out.append((dev, st.pvs[dev]))
    for dev, pv in sorted(st.pvs.items(), key=lambda kv: kv[1].get("seq", 0)):
        if not pv["vg"]:
            out.append((dev, pv))
    return out


def cmd_pvscan(st, args):
    opts, pos = split_opts(args, {}, {"-u": "u", "--uuid": "u", "--cache": "cache"})
    if "cache" in opts:
        for dev in pos:
            pv = st.pvs.get(dev)
            if pv is None:
                continue
            if pv["vg"]:
                say("pvscan[%d] PV %s online." % (os.getpid(), dev))
            else:
                say("pvscan[%d] PV %s not used." % (os.getpid(), dev))
        return
    pvs = ordered_pvs(st)
    if not pvs:
        say("No matching physical volumes found")
        return
    maxlen = max(len(d) for d, _ in pvs)
    vgw = max([len(ORPHAN_NAME)] + [len(v) for v in st.vgs]) + 2
    total = used = free_n = 0
    total_b = used_b = free_b = 0
    for dev, pv in pvs:
        name = dev
        pv_len = maxlen + 2
        if "u" in opts:
            name = "%s with UUID %s" % (dev.ljust(maxlen), pv["uuid"])
            pv_len = maxlen + 2 + 50
        if pv["vg"]:
            vgd = st.vgs[pv["vg"]]
            size = pv["pe_count"] * EXTENT
            alloc = extents_on(vgd, dev)
            freeb = (pv["pe_count"] - alloc) * EXTENT
            say("PV %s VG %s lvm2 [%s / %s free]" % (name.ljust(pv_len), pv["vg"].ljust(vgw),
                                                    display_size(size), display_size(freeb)))
            used += 1
            used_b += size
            total_b += size
        else:
            size = pv["size"]
            say("PV %s %s lvm2 [%s]" % (name.ljust(pv_len), " " * (vgw + 3), display_size(size)))
            free_n += 1
            free_b += size
            total_b += size
        total += 1
    say("Total: %d [%s] / in use: %d [%s] / in no VG: %d [%s]" % (
        total, display_size(total_b), used, display_size(used_b), free_n, display_size(free_b)))


# ---------------------------------------------------------------- VG commands

def take_pvs_for_vg(st, vg, devs):
    for dev in devs:
        if not present(dev):
            fail("No device found for %s." % dev)
        pv = st.pvs.get(dev)
        if pv and pv["vg"] and pv["vg"] != vg:
            fail("Physical volume '%s' is already in volume group '%s'\n"
                 "Unable to add physical volume '%s' to volume group '%s'\n"
                 "%s: physical volume not initialized." % (dev, pv["vg"], dev, vg, dev))
        if pv and pv["vg"] == vg:
            fail("Physical volume '%s' is already in volume group '%s'" % (dev, vg))
    for dev in devs:
        if dev not in st.pvs:
            make_pv(st, dev, 0)
            say("Physical volume \"%s\" successfully created." % dev)
        st.pvs[dev]["vg"] = vg


def cmd_vgcreate(st, args):
    opts, pos = split_opts(args, {"--addtag": "tag", "-s": "s"}, {"-y": "y", "--yes": "y", "-f": "f"})
    check_tags(opts.get("tag", []))
    if not pos:
        fail("Please provide volume group name and physical volumes", 3)
    vg, devs = pos[0], pos[1:]
    check_vg_name(vg)
    if not devs:
        fail("Please enter physical volume name(s)", 3)
    if vg in st.vgs:
        fail("A volume group called %s already exists." % vg)
    take_pvs_for_vg(st, vg, devs)
    st.vgs[vg] = {"uuid": new_uuid(), "tags": sorted(set(opts.get("tag", []))), "pvs": list(devs),
                  "lvs": {}, "seq": st.next_seq(), "seqno": 1}
    say("Volume group \"%s\" successfully created" % vg)


def cmd_vgextend(st, args):
    opts, pos = split_opts(args, {}, {"-y": "y", "-f": "f"})
    if len(pos) < 2:
        fail("Please enter volume group name and physical volume(s)", 3)
    vg, devs = pos[0], pos[1:]
    if vg not in st.vgs:
        vg_not_found(vg)
    take_pvs_for_vg(st, vg, devs)
    st.vgs[vg]["pvs"].extend(devs)
    st.vgs[vg]["seqno"] += 1
    say("Volume group \"%s\" successfully extended" % vg)


def cmd_vgreduce(st, args):
    opts, pos = split_opts(args, {}, {"-f": "f"})
    if len(pos) < 2:
        fail("Please give volume group name and physical volume paths", 3)
    vg, devs = pos[0], pos[1:]
    if vg not in st.vgs:
        vg_not_found(vg)
    vgd = st.vgs[vg]
    # A device named twice is removed once.
    devs = list(dict.fromkeys(devs))
    for dev in devs:
        if dev not in vgd["pvs"]:
            if dev in GONE_DEVS or not os.path.exists(dev):
                fail("No device found for %s." % dev)
            fail("Failed to find physical volume \"%s\"." % dev)
        if extents_on(vgd, dev):
            fail("Physical volume \"%s\" still in use" % dev)
    if len(set(devs)) >= len(vgd["pvs"]):
        fail("Can't remove final physical volume \"%s\" from volume group \"%s\"" % (devs[-1], vg))
    for dev in devs:
        vgd["pvs"].remove(dev)
        st.pvs[dev]["vg"] = ""
        vgd["seqno"] += 1
        say("Removed \"%s\" from volume group \"%s\"" % (dev, vg))


def cmd_vgremove(st, args):
    opts, pos = split_opts(args, {}, {"-f": "f", "-y": "y", "--force": "f"})
    for vg in pos:
        if vg not in st.vgs:
            vg_not_found(vg)
        vgd = st.vgs[vg]
        if vgd["lvs"] and "f" not in opts:
            # The prompt goes to standard error; with no answer on standard input it is declined.
            raise Exit(5, "Do you really want to remove volume group \"%s\" containing %d logical "
                          "volumes? [y/n]: [n]\n  Volume group \"%s\" not removed\n" % (vg, len(vgd["lvs"]), vg))
        for lvname, lv in list(vgd["lvs"].items()):
            if lv_in_use(lv):
                fail("Logical volume %s/%s contains a filesystem in use." % (vg, lvname))
            lv_deactivate(st, vg, lvname, lv)
            del vgd["lvs"][lvname]
            say("Logical volume \"%s\" successfully removed." % lvname)
        for dev in vgd["pvs"]:
            if dev in st.pvs:
                st.pvs[dev]["vg"] = ""
        del st.vgs[vg]
        say("Volume group \"%s\" successfully removed" % vg)


def cmd_vgchange(st, args):
    opts, pos = split_opts(args, {"--addtag": "add", "--deltag": "del", "-a": "a",
                                  "--activate": "a"}, {"--refresh": "refresh"})
    check_tags(opts.get("add", []) + opts.get("del", []))
    names = pos or sorted(st.vgs)
    for vg in names:
        if vg not in st.vgs:
            vg_not_found(vg)
    for vg in names:
        vgd = st.vgs[vg]
        tags = set(vgd["tags"])
        tags -= set(opts.get("del", []))
        tags |= set(opts.get("add", []))
        vgd["tags"] = sorted(tags)
        vgd["seqno"] += 1
        if "add" in opts or "del" in opts:
            say("Volume group \"%s\" successfully changed" % vg)
        else:
            say("%d logical volume(s) in volume group \"%s\" now active" % (len(vgd["lvs"]), vg))


def cmd_vgscan(st, args):
    opts, pos = split_opts(args, {}, {"--cache": "cache", "--mknodes": "mknodes"})
    for name, vgd in sorted(st.vgs.items(), key=lambda kv: -kv[1]["seq"]):
        say("Found volume group \"%s\" using metadata type lvm2" % name)


# ---------------------------------------------------------------- reports

def vg_fields(st, name):
    vgd = st.vgs[name]
    ext = vg_extents(st, vgd)
    free = vg_free_extents(st, vgd)
    mda = max([st.pvs[d]["mda_mib"] for d in vgd["pvs"] if d in st.pvs] or [1])
    return [
        ("vg_fmt", "lvm2"), ("vg_uuid", vgd["uuid"]), ("vg_name", name), ("vg_attr", "wz--n-"),
        ("vg_permissions", "writeable"), ("vg_extendable", "extendable"), ("vg_exported", ""),
        ("vg_autoactivation", "enabled"), ("vg_partial", ""), ("vg_allocation_policy", "normal"),
        ("vg_clustered", ""), ("vg_shared", ""), ("vg_size", mib_text(ext * 4)),
        ("vg_free", mib_text(free * 4)), ("vg_sysid", ""), ("vg_systemid", ""), ("vg_lock_type", ""),
        ("vg_lock_args", ""), ("vg_extent_size", mib_text(4)), ("vg_extent_count", str(ext)),
        ("vg_free_count", str(free)), ("max_lv", "0"), ("max_pv", "0"), ("pv_count", str(len(vgd["pvs"]))),
        ("vg_missing_pv_count", "0"), ("lv_count", str(len(vgd["lvs"]))), ("snap_count", "0"),
        ("vg_seqno", str(vgd["seqno"])), ("vg_tags", ",".join(sorted(vgd["tags"]))), ("vg_profile", ""),
        ("vg_mda_count", str(len(vgd["pvs"]))), ("vg_mda_used_count", str(len(vgd["pvs"]))),
        ("vg_mda_free", mib_text(mda / 2.0)), ("vg_mda_size", mib_text(mda)), ("vg_mda_copies", "unmanaged"),
    ]


VG_HEADINGS = {"vg_size": "VSize", "vg_free": "VFree", "vg_name": "VG", "vg_tags": "VG Tags",
               "vg_uuid": "VG UUID"}
LV_HEADINGS = {"lv_name": "LV", "lv_tags": "LV Tags", "lv_kernel_major": "KMaj",
               "lv_kernel_minor": "KMin", "lv_size": "LSize", "vg_name": "VG", "lv_path": "Path",
               "lv_dm_path": "DMPath", "lv_uuid": "LV UUID"}
# Columns that LVM keeps wider than their heading.
MIN_WIDTH = {"lv_name": 4}
RIGHT = {"vg_size", "vg_free", "lv_size", "lv_kernel_major", "lv_kernel_minor", "vg_extent_count",
         "vg_free_count", "pv_count", "lv_count", "vg_seqno"}


def lv_fields(st, vg, name):
    lv = st.vgs[vg]["lvs"][name]
    active = bool(lv.get("loop"))
    is_open = lv_in_use(lv)
    return [
        ("lv_uuid", lv["uuid"]), ("lv_name", name), ("lv_full_name", "%s/%s" % (vg, name)),
        ("lv_path", "/dev/%s/%s" % (vg, name)), ("lv_dm_path", "/dev/mapper/" + dm_name(vg, name)),
        ("lv_parent", ""), ("lv_layout", "linear" if lv.get("stripes", 1) <= 1 else "striped"),
        ("lv_role", "public"), ("lv_initial_image_sync", ""), ("lv_image_synced", ""),
        ("lv_merging", ""), ("lv_converting", ""), ("lv_allocation_policy", "inherit"),
        ("lv_allocation_locked", ""), ("lv_fixed_minor", ""), ("lv_skip_activation", ""),
        ("lv_autoactivation", "enabled"), ("lv_when_full", ""), ("lv_active", "active" if active else ""),
        ("lv_active_locally", "active locally" if active else ""), ("lv_active_remotely", ""),
        ("lv_active_exclusively", "active exclusively" if active else ""), ("lv_major", "-1"),
        ("lv_minor", "-1"), ("lv_read_ahead", "auto"), ("lv_size", mib_text(lv["extents"] * 4)),
        ("lv_metadata_size", ""), ("seg_count", str(max(1, len(lv_segments(lv))))), ("origin", ""), ("origin_uuid", ""),
        ("origin_size", ""), ("lv_ancestors", ""), ("lv_full_ancestors", ""), ("lv_descendants", ""),
        ("lv_full_descendants", ""), ("raid_mismatch_count", ""), ("raid_sync_action", ""),
        ("raid_write_behind", ""), ("raid_min_recovery_rate", ""), ("raid_max_recovery_rate", ""),
        ("raidintegritymode", ""), ("raidintegrityblocksize", "-1"), ("integritymismatches", ""),
        ("move_pv", ""), ("move_pv_uuid", ""), ("convert_lv", ""), ("convert_lv_uuid", ""),
        ("mirror_log", ""), ("mirror_log_uuid", ""), ("data_lv", ""), ("data_lv_uuid", ""),
        ("metadata_lv", ""), ("metadata_lv_uuid", ""), ("pool_lv", ""), ("pool_lv_uuid", ""),
        ("lv_tags", ",".join(sorted(lv["tags"]))), ("lv_profile", ""), ("lv_lockargs", ""),
        ("lv_time", lv.get("time", "")), ("lv_time_removed", ""), ("lv_host", lv.get("host", "")),
        ("lv_modules", ""), ("lv_historical", ""), ("writecache_block_size", "-1"),
        ("lv_kernel_major", str(lv.get("major", -1)) if active else "-1"),
        ("lv_kernel_minor", str(lv.get("minor", -1)) if active else "-1"),
        ("lv_kernel_read_ahead", mib_text(read_ahead_kib(lv) / 1024.0) if active else "-1"),
        ("lv_permissions", "writeable"), ("lv_suspended", ""), ("lv_live_table", "live table present" if active else ""),
        ("lv_inactive_table", ""), ("lv_device_open", "open" if is_open else ""),
        ("data_percent", ""), ("snap_percent", ""), ("metadata_percent", ""), ("copy_percent", ""),
        ("sync_percent", ""), ("cache_total_blocks", ""), ("cache_used_blocks", ""),
        ("cache_dirty_blocks", ""), ("cache_read_hits", ""), ("cache_read_misses", ""),
        ("cache_write_hits", ""), ("cache_write_misses", ""), ("kernel_cache_settings", ""),
        ("kernel_cache_policy", ""), ("kernel_metadata_format", ""), ("lv_health_status", ""),
        ("kernel_discards", ""), ("lv_check_needed", "unknown"), ("lv_merge_failed", "unknown"),
        ("lv_snapshot_invalid", "unknown"), ("vdo_operating_mode", ""), ("vdo_compression_state", ""),
        ("vdo_index_state", ""), ("vdo_used_size", ""), ("vdo_saving_percent", ""),
        ("writecache_total_blocks", ""), ("writecache_free_blocks", ""),
        ("writecache_writeback_blocks", ""), ("writecache_error", ""),
        ("lv_attr", "-wi-%s%s----" % ("a" if active else "-", "o" if is_open else "-")),
    ] + vg_fields(st, vg)


def read_ahead_kib(lv):
    """The kernel's read-ahead of an active LV: 128 KiB, or two full stripes of
    64 KiB chunks when that is more."""
    return max(128, 2 * 64 * lv.get("stripes", 1))


def report(rows, fields, opts, headings):
    """rows: list of list of (field, value). Prints them like LVM's report."""
    nameprefix = "nameprefix" in opts
    sep = opts.get("separator", [None])[-1]
    unquoted = "unquoted" in opts
    picked = []
    for row in rows:
        d = dict(row)
        if fields == ["all"]:
            picked.append(list(row))
        else:
            picked.append([(f, d.get(f, "")) for f in fields])
    if not picked:
        return
    if nameprefix:
        for row in picked:
            parts = []
            for f, v in row:
                v = v if unquoted else "'%s'" % v
                parts.append("LVM2_%s=%s" % (f.upper(), v))
            OUT.append("  " + (sep if sep is not None else " ").join(parts) + "\n")
        return
    if sep is not None:
        for row in picked:
            OUT.append("  " + sep.join(v for _, v in row) + "\n")
        return
    cols = [f for f, _ in picked[0]]
    widths = [max([len(headings.get(c, c)), MIN_WIDTH.get(c, 0)] + [len(r[i][1]) for r in picked])
              for i, c in enumerate(cols)]
    for row in picked:
        cells = []
        for i, (f, v) in enumerate(row):
            cells.append(v.rjust(widths[i]) if f in RIGHT else v.ljust(widths[i]))
        OUT.append("  " + " ".join(cells) + "\n")


REPORT_OPTS = {"-o": "o", "--o": "o", "--options": "o", "--units": "units", "--separator": "separator",
               "-O": "sort", "--sort": "sort"}
REPORT_FLAGS = {"--noheadings": "noheadings", "--noheading": "noheadings", "--unquoted": "unquoted",
                "--nameprefix": "nameprefix", "--nosuffix": "nosuffix", "-a": "all"}


def split_fields(opts, default):
    fields = []
    for o in opts.get("o", []):
        fields.extend(x.strip() for x in o.split(","))
    return fields or default


def cmd_vgs(st, args):
    opts, pos = split_opts(args, REPORT_OPTS, REPORT_FLAGS)
    fields = split_fields(opts, ["vg_name", "pv_count", "lv_count", "snap_count", "vg_attr", "vg_size", "vg_free"])
    for f in fields:
        if f != "all" and f not in dict(vg_fields_template()):
            fail("Unrecognised field: %s" % f, 3)
    names = pos or sorted(st.vgs)
    for vg in names:
        if vg not in st.vgs:
            vg_not_found(vg)
    report([vg_fields(st, vg) for vg in sorted(set(names))], fields, opts, VG_HEADINGS)


def vg_fields_template():
    return [(k, "") for k in ("vg_fmt", "vg_uuid", "vg_name", "vg_attr", "vg_permissions", "vg_extendable",
                              "vg_exported", "vg_autoactivation", "vg_partial", "vg_allocation_policy",
                              "vg_clustered", "vg_shared", "vg_size", "vg_free", "vg_sysid", "vg_systemid",
                              "vg_lock_type", "vg_lock_args", "vg_extent_size", "vg_extent_count",
                              "vg_free_count", "max_lv", "max_pv", "pv_count", "vg_missing_pv_count",
                              "lv_count", "snap_count", "vg_seqno", "vg_tags", "vg_profile", "vg_mda_count",
                              "vg_mda_used_count", "vg_mda_free", "vg_mda_size", "vg_mda_copies")]


def cmd_lvs(st, args):
    opts, pos = split_opts(args, REPORT_OPTS, REPORT_FLAGS)
    fields = split_fields(opts, ["lv_name", "vg_name", "lv_attr", "lv_size"])
    targets = []
    if pos:
        for p in pos:
            if "/" in p:
                targets.append(find_lv(st, p))
            else:
                if p not in st.vgs:
                    vg_not_found(p)
                targets.extend((p, l) for l in sorted(st.vgs[p]["lvs"]))
    else:
        for vg in sorted(st.vgs):
            targets.extend((vg, l) for l in sorted(st.vgs[vg]["lvs"]))
    known = None
    rows = []
    for vg, lv in targets:
        row = lv_fields(st, vg, lv)
        known = known or dict(row)
        rows.append(row)
    for f in fields:
        if f != "all" and known is not None and f not in known:
            fail("Unrecognised field: %s" % f, 3)
    report(rows, fields, opts, LV_HEADINGS)


def cmd_lvscan(st, args):
    # In the order the LVs were made, as the VG's metadata lists them.
    for vg in sorted(st.vgs):
        for name in sorted(st.vgs[vg]["lvs"], key=lambda n: st.vgs[vg]["lvs"][n].get("seq", 0)):
            lv = st.vgs[vg]["lvs"][name]
            say("%-18s'/dev/%s/%s' [%s] inherit" % ("ACTIVE" if lv.get("loop") else "inactive", vg, name,
                                                   display_size(lv["extents"] * EXTENT)))


# ---------------------------------------------------------------- LV commands

def allocate(st, vgd, extents, stripes, lv=None):
    """Finds room for extents more extents: the next free extents after the LV's
    last segment first, then the lowest free runs of the PVs in the VG's order;
    a striped LV takes one run of equal length on each of the first PVs that have
    one. Returns (extents that grow the last segment, new segments), or None."""
    if stripes > 1:
        per = -(-extents // stripes)
        devs, starts = [], []
        for dev in vgd["pvs"]:
            run = next((r for r in free_runs(st, vgd, dev) if r[1] >= per), None)
            if run is not None:
                devs.append(dev)
                starts.append(run[0])
            if len(devs) == stripes:
                return 0, [{"devs": devs, "starts": starts, "len": per}]
        return None
    need, grow, segs = extents, 0, []
    last = lv_segments(lv)[-1] if lv and lv_segments(lv) else None
    if last and len(last["devs"]) == 1:
        end = last["starts"][0] + last["len"]
        run = next((r for r in free_runs(st, vgd, last["devs"][0]) if r[0] == end), None)
        if run:
            grow = min(need, run[1])
            need -= grow
    for dev in vgd["pvs"]:
        for start, n in free_runs(st, vgd, dev):
            if need == 0:
                break
            if grow and last and dev == last["devs"][0] and start == last["starts"][0] + last["len"]:
                start, n = start + grow, n - grow
                if n <= 0:
                    continue
            take = min(need, n)
            segs.append({"devs": [dev], "starts": [start], "len": take})
            need -= take
    return None if need else (grow, segs)


def cmd_lvcreate(st, args):
    opts, pos = split_opts(args, {"-L": "size", "--size": "size", "-n": "name", "--name": "name",
                                  "--addtag": "tag", "--wipesignatures": "wipe", "-W": "wipe",
                                  "-i": "stripes", "--stripes": "stripes", "-Z": "zero"},
                           {"-y": "y", "--yes": "y"})
    check_tags(opts.get("tag", []))
    if "size" not in opts:
        fail("Please specify either size or extents.", 3)
    mib = parse_size_mib(opts["size"][-1])
    if len(pos) != 1:
        fail("Please provide a volume group name", 3)
    vg = pos[0]
    name = opts.get("name", [""])[-1]
    stripes = int(opts.get("stripes", ["1"])[-1] or 1)
    check_lv_name(name)
    if vg not in st.vgs:
        vg_not_found(vg)
    vgd = st.vgs[vg]
    if name in vgd["lvs"]:
        fail("Logical Volume \"%s\" already exists in volume group \"%s\"" % (name, vg))
    extents = int(-(-mib // 4))
    if stripes > 1:
        say("Using default stripesize 64.00 KiB.")
    if extents * 4 != mib:
        say("Rounding up size to full physical extent %s" % display_size(extents * EXTENT))
    if stripes > 1 and extents % stripes:
        extents += stripes - extents % stripes
        say("Rounding size %s (%d extents) up to stripe boundary size %s (%d extents)." % (
            display_size(int(mib * MIB)), int(-(-mib // 4)), display_size(extents * EXTENT), extents))
    if stripes > len(vgd["pvs"]):
        fail("Number of stripes (%d) must not exceed number of physical volumes (%d)" % (stripes, len(vgd["pvs"])))
    free = vg_free_extents(st, vgd)
    alloc = allocate(st, vgd, extents, stripes)
    if alloc is None:
        fail("Volume group \"%s\" has insufficient free space (%d extents): %d required." % (vg, free, extents))
    lv = {"uuid": new_uuid(), "extents": extents, "tags": sorted(set(opts.get("tag", []))),
          "stripes": stripes, "segs": alloc[1], "loop": "", "seq": st.next_seq(),
          "time": time.strftime("%Y-%m-%d %H:%M:%S %z"), "host": os.uname().nodename}
    vgd["lvs"][name] = lv
    vgd["seqno"] += 1
    lv_activate(st, vg, name, lv)
    say("Logical volume \"%s\" created." % name)


def cmd_lvremove(st, args):
    opts, pos = split_opts(args, {}, {"--force": "f", "-f": "f", "-y": "y"})
    if not pos:
        fail("Please enter one or more logical volume paths.", 3)
    for p in pos:
        vg, name = find_lv(st, p)
        lv = st.vgs[vg]["lvs"][name]
        if lv_in_use(lv):
            fail("Logical volume %s/%s contains a filesystem in use." % (vg, name))
        lv_deactivate(st, vg, name, lv)
        del st.vgs[vg]["lvs"][name]
        st.vgs[vg]["seqno"] += 1
        say("Logical volume \"%s\" successfully removed." % name)


def cmd_lvextend(st, args):
    opts, pos = split_opts(args, {"-L": "size", "--size": "size"}, {"-r": "r", "--resizefs": "r"})
    if "size" not in opts:
        fail("Please specify either size or extents.", 3)
    text = opts["size"][-1]
    mib = parse_size_mib(text)
    if len(pos) != 1:
        fail("Please provide the logical volume path.", 3)
    vg, name = resolve_lv(st, pos[0])
    if vg not in st.vgs:
        vg_not_found(vg)
    vgd = st.vgs[vg]
    if name not in vgd["lvs"]:
        fail("Logical volume %s not found in volume group %s." % (name, vg))
    lv = vgd["lvs"][name]
    old = lv["extents"]
    new = int(-(-mib // 4))
    if new * 4 != mib:
        say("Rounding size to boundary between physical extents: %s." % display_size(new * EXTENT))
    if text.startswith("+"):
        new = old + new
    if new == old:
        fail("New size (%d extents) matches existing size (%d extents)." % (new, old))
    if new < old:
        fail("New size given (%d extents) not larger than existing size (%d extents)" % (new, old))
    more = allocate(st, vgd, new - old, 1, lv)
    if more is None:
        fail("Insufficient free space: %d extents needed, but only %d available" % (new - old, vg_free_extents(st, vgd)))
    if more[0]:
        lv["segs"][-1]["len"] += more[0]
    lv["segs"] = lv_segments(lv) + more[1]
    lv["extents"] = new
    vgd["seqno"] += 1
    with open(lv_file(st, vg, name), "r+b") as f:
        f.truncate(new * EXTENT)
    if lv.get("loop") and loop_backs(lv["loop"], lv_file(st, vg, name)):
        run(["losetup", "-c", lv["loop"]])
    say("Size of logical volume %s/%s changed from %s (%d extents) to %s (%d extents)." % (
        vg, name, display_size(old * EXTENT), old, display_size(new * EXTENT), new))
    say("Logical volume %s/%s successfully resized." % (vg, name))


def cmd_lvchange(st, args):
    opts, pos = split_opts(args, {"--addtag": "add", "--deltag": "del", "-a": "a", "--activate": "a"},
                           {"--refresh": "refresh"})
    check_tags(opts.get("add", []) + opts.get("del", []))
    if not pos:
        fail("Please give logical volume path(s)", 3)
    for p in pos:
        find_lv(st, p)
    for p in pos:
        vg, name = find_lv(st, p)
        lv = st.vgs[vg]["lvs"][name]
        tags = set(lv["tags"])
        tags -= set(opts.get("del", []))
        tags |= set(opts.get("add", []))
        lv["tags"] = sorted(tags)
        st.vgs[vg]["seqno"] += 1
        say("Logical volume %s/%s changed." % (vg, name))


def blkid_type(dev):
    p = run(["blkid", "-p", "-o", "value", "-s", "TYPE", dev])
    return p.stdout.strip() if p.returncode == 0 else ""


def cmd_lsblk(st, args):
    """lsblk -o NAME,FSTYPE -p -l --noheading, for machines without udev: the
    type comes from blkid, and LVs are named by their /dev/mapper path."""
    rows = []
    for dev in sorted(st.pvs):
        rows.append((dev, blkid_type(dev)))
    for vg in sorted(st.vgs):
        for name in sorted(st.vgs[vg]["lvs"]):
            lv = st.vgs[vg]["lvs"][name]
            if lv.get("loop"):
                rows.append(("/dev/mapper/" + dm_name(vg, name), blkid_type(lv["loop"])))
    w = max([len("NAME")] + [len(r[0]) for r in rows])
    for name, fs in rows:
        OUT.append(("%s %s" % (name.ljust(w), fs)).rstrip() + "\n")


HANDLERS = {
    "pvcreate": cmd_pvcreate, "pvscan": cmd_pvscan, "pvremove": cmd_pvremove,
    "vgcreate": cmd_vgcreate, "vgextend": cmd_vgextend, "vgreduce": cmd_vgreduce,
    "vgremove": cmd_vgremove, "vgs": cmd_vgs, "vgchange": cmd_vgchange, "vgscan": cmd_vgscan,
    "lvcreate": cmd_lvcreate, "lvremove": cmd_lvremove, "lvextend": cmd_lvextend, "lvs": cmd_lvs,
    "lvchange": cmd_lvchange, "lvscan": cmd_lvscan, "lsblk": cmd_lsblk,
}


# ---------------------------------------------------------------- faults and main

def load_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def pick_fault(root, cmd, args):
    counts = load_json(os.path.join(root, "counts.json"), {})
    faults = load_json(os.path.join(root, "faults.json"), [])
    env_faults = os.environ.get("QUARN_LVM_FAULTS", "")
    if env_faults:
        try:
            faults = faults + json.loads(env_faults)
        except ValueError:
            pass
    joined = " ".join(args)
    hit = None
    matching = [f for f in faults if f.get("cmd") == cmd and f.get("match", "") in joined]
    key = cmd
    counts[key] = counts.get(key, 0) + 1
    for f in matching:
        mk = "%s|%s" % (cmd, f.get("match", ""))
        if f.get("match"):
            counts[mk] = counts.get(mk, 0) + 1
            n = counts[mk]
        else:
            n = counts[key]
        if hit is None and (f.get("nth", 0) == 0 or f.get("nth") == n):
            hit = f
    write_json(os.path.join(root, "counts.json"), counts)
    return hit


def cleanup(root):
    hidden = os.path.join(root, "hidden.json")
    if os.path.exists(hidden):
        os.unlink(hidden)
    st = State(root)
    for vg, vgd in st.vgs.items():
        for name, lv in vgd["lvs"].items():
            lv_deactivate(st, vg, name, lv)
    st.d = {"pvs": {}, "vgs": {}, "seq": st.d.get("seq", 0)}
    st.save()


CMD = ""


def main():
    global CMD
    root = os.environ.get("QUARN_LVM_STATE", "")
    if not root:
        sys.stderr.write("  QUARN_LVM_STATE is not set\n")
        return 5
    os.makedirs(root, exist_ok=True)
    lockf = open(os.path.join(root, "lock"), "a")
    fcntl.flock(lockf, fcntl.LOCK_EX)
    if len(sys.argv) >= 2 and sys.argv[1] == "--cleanup":
        cleanup(root)
        return 0
    if len(sys.argv) >= 5 and sys.argv[1] == "--fault":
        faults = load_json(os.path.join(root, "faults.json"), [])
        f = {"cmd": sys.argv[2], "nth": int(sys.argv[3]), "action": sys.argv[4]}
        if len(sys.argv) >= 6:
            f["stderr"] = sys.argv[5]
        faults.append(f)
        write_json(os.path.join(root, "faults.json"), faults)
        return 0
    CMD = os.path.basename(sys.argv[0])
    if CMD == "lsblk" and sys.argv[1:] != ["-o", "NAME,FSTYPE", "-p", "-l", "--noheading"]:
        os.execv("/usr/bin/lsblk", ["lsblk"] + sys.argv[1:])
    if CMD.endswith(".py"):
        CMD = sys.argv[1] if len(sys.argv) > 1 else ""
        args = sys.argv[2:]
    else:
        args = sys.argv[1:]
    if CMD not in HANDLERS:
        sys.stderr.write("  No such command '%s'.  Try 'help'.\n" % CMD)
        return 3
    with open(os.path.join(root, "calls.log"), "a") as log:
        log.write(json.dumps([CMD] + args) + "\n")
    fault = pick_fault(root, CMD, args)
    if fault and fault["action"] == "hang":
        fcntl.flock(lockf, fcntl.LOCK_UN)
        while True:
            time.sleep(3600)
    if fault and fault["action"] == "hold":
        fcntl.flock(lockf, fcntl.LOCK_UN)
        while not os.path.exists(os.path.join(root, "release")):
            time.sleep(0.02)
        fcntl.flock(lockf, fcntl.LOCK_EX)
    if fault and fault["action"] == "fail":
        sys.stderr.write(fault.get("stderr", ""))
        return int(fault.get("exit", 5))
    st = State(root)
    code, err = 0, ""
    try:
        HANDLERS[CMD](st, args)
        st.save()
    except Exit as e:
        code, err = e.code, e.err
        if code != 0:
            # A failed command changes nothing but the devices it made.
            pass
    sys.stdout.write("".join(OUT))
    sys.stderr.write(err)
    if code == 0 and fault and fault["action"] == "succeed_fail":
        sys.stderr.write(fault.get("stderr", ""))
        return int(fault.get("exit", 5))
    return code


if __name__ == "__main__":
    sys.exit(main())
