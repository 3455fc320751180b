#!/usr/bin/env python3
"""Real-LVM2 lane: a QEMU guest with device-mapper for the tests that need real LVM.

The kernels of our build machines have no device-mapper, so LVM2 cannot make
logical volumes there. This lane builds a small Debian 12 guest from Debian
packages only (the kernel package's own kernel and modules, a root made with
mmdebstrap, a busybox initramfs), caches it between runs on the same machine,
boots it under QEMU's software emulation (no /dev/kvm needed), runs a script
inside with the source tree and the build tree shared over 9p at their own
paths (host-built programs run there unchanged: same Debian release), streams
the script's output and returns its exit status.

  lane.py image                     build the guest unless the cache has it; print its folder
  lane.py run [opts] -- CMD ARG...  run one command in the guest, from the source tree
  lane.py test [opts] [TEST...]     run CTest tests in the guest against real LVM2
                                    (QUARN_REAL_LVM=1), in one boot; TEST is a CTest
                                    test's or a test binary's name, optionally
                                    NAME:GTEST_FILTER; without TESTs the list in
                                    tools/vm/tests.list

Exit status: the script's own (a script's 125 is passed on as 1), or 125 when
the lane itself failed (no image, QEMU failed, the guest never reported, the
time-out ran out); the guest's console log is printed then.

Environment: QUARN_VM_CACHE (cache folder, default ~/.cache/quarn-vm),
QUARN_VM_TIMEOUT (seconds for one boot, default 3600), QUARN_VM_CONSOLE=1 (print
the console log after every run), QUARN_BUILD_DIR.
The guest gets 2 virtual CPUs and 1 GiB of memory. Its packages come from the
mirrors that the machine's own apt sources name for Debian 12 (bookworm, its
updates and its security suites), in /etc/apt/sources.list and
/etc/apt/sources.list.d/ (one-line .list and deb822 .sources files).
"""
import argparse
import fcntl
import hashlib
import json
import lzma
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

LANE_FAILED = 125
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
GUEST = os.path.join(HERE, "guest")
SUITE = "bookworm"
APT_ETC = "/etc/apt"
CPUS = 2
MEMORY_MIB = 1024
SCRATCH_GIB = 16

# Bumped whenever the build steps below change what the image holds.
BUILD_VERSION = "1"
# Loaded by stage one, in modprobe's dependency order, to reach the root disk.
STAGE1_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
# Loaded by stage two from the Debian root.
STAGE2_MODULES = ["9pnet_virtio", "9p", "dm_mod", "dm_snapshot", "dm_mirror", "dm_zero", "dm_thin_pool",
                  "loop"]
GUEST_FILES = ["packages", "init-stage1", "init-stage2"]


class LaneError(Exception):
    pass


def say(text):
    print("lane: " + text, file=sys.stderr, flush=True)


def sh(args, **kw):
    """Runs a build step; its failure is the lane's failure, with its output."""
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise LaneError("%s failed (exit %d):\n%s%s" % (" ".join(args[:3]), p.returncode, p.stdout[-4000:],
                                                        p.stderr[-4000:]))
    return p.stdout


# ---------------------------------------------------------------- the image

def cache_root():
    root = os.environ.get("QUARN_VM_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "quarn-vm")
    os.makedirs(root, exist_ok=True)
    return root


def recipe_key():
    h = hashlib.sha256()
    h.update(("%s|%s|%s|%s|%s" % (BUILD_VERSION, SUITE, mirror(), STAGE1_MODULES, STAGE2_MODULES)).encode())
    for name in GUEST_FILES:
        with open(os.path.join(GUEST, name), "rb") as f:
            h.update(name.encode() + b"\0" + f.read())
    return h.hexdigest()[:16]


def mirror():
    """The mirror of the guest's suite itself; it stands for all of the guest's
    sources in the recipe key, so a machine moved to another mirror builds a
    new image while images built before keep serving."""
    return guest_sources()[0].split()[1]


def apt_source_files(etc=None):
    """The files apt reads its sources from, in apt's order: sources.list, then
    the .list and .sources files of sources.list.d by name (apt ignores any
    other name there)."""
    etc = etc or APT_ETC
    files = []
    main = os.path.join(etc, "sources.list")
    if os.path.isfile(main):
        files.append(main)
    parts = os.path.join(etc, "sources.list.d")
    if os.path.isdir(parts):
        for name in sorted(os.listdir(parts)):
            path = os.path.join(parts, name)
            if name.endswith((".list", ".sources")) and os.path.isfile(path):
                files.append(path)
    return files


def one_line_entries(text):
    """The entries of a one-line sources file as (types, uris, suites, components):
    "deb [option=value ...] URI SUITE [COMPONENT...]", with # comments."""
    for line in text.splitlines():
        if "#" in line:
            line = line[:line.index("#")]
        words = line.split()
        if len(words) < 3:
            continue
        kind, rest = words[0], words[1:]
        if rest[0].startswith("["):
            # options: up to the word that closes the bracket
            while rest and "]" not in rest[0]:
                rest = rest[1:]
            rest = rest[1:]
        if len(rest) < 2:
            continue
        yield [kind], [rest[0]], [rest[1]], rest[2:]


def deb822_entries(text):
    """The entries of a deb822 .sources file as (types, uris, suites, components):
    paragraphs of "Field: value" lines (field names in any case, values that
    go on in indented lines), # comment lines, "Enabled: no" left out."""
    paragraphs, fields, last = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                paragraphs.append(fields)
            fields, last = {}, None
        elif line[0] in " \t" and last:
            fields[last] += " " + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            last = name.strip().lower()
            fields[last] = value.strip()
    for f in paragraphs:
        if f.get("enabled", "yes").lower() == "no":
            continue
        yield (f.get("types", "").split(), f.get("uris", "").split(), f.get("suites", "").split(),
               f.get("components", "").split())


def guest_sources(etc=None):
    """The guest's mmdebstrap sources: "deb URI SUITE main" for every binary
    entry of the machine's apt sources that serves main for the guest's suite,
    its updates or its security suite; the suite's own first. No entry for the
    suite itself is the lane's failure: the guest would have no packages."""
    wanted = [SUITE, SUITE + "-updates", SUITE + "-security"]
    found = {suite: [] for suite in wanted}
    files = apt_source_files(etc)
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        parse = deb822_entries if path.endswith(".sources") else one_line_entries
        for types, uris, suites, components in parse(text):
            if "deb" not in types or "main" not in components:
                continue
            for suite in suites:
                for uri in uris:
                    line = "deb %s %s main" % (uri.rstrip("/"), suite)
                    if suite in found and line not in found[suite]:
                        found[suite].append(line)
    if not found[SUITE]:
        raise LaneError("the machine's apt sources (%s) name no mirror of %s main"
                        % (", ".join(files) or "none", SUITE))
    return [line for suite in wanted for line in found[suite]]


def guest_packages():
    with open(os.path.join(GUEST, "packages")) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def kernel_package():
    """The kernel image package that Debian's linux-image-amd64 depends on."""
    for attempt in (1, 2):
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            word = line.strip().split()
            if len(word) == 2 and word[0] == "Depends:" and word[1].startswith("linux-image-"):
                return word[1]
        if attempt == 1:
            sh(["apt-get", "update", "-q"])
    raise LaneError("apt knows no linux-image-amd64: cannot pick the guest kernel")


def extract_vmlinux(vmlinuz, out):
    """Unpacks the XZ payload of a bzImage into the plain ELF kernel, which QEMU
    boots through its PVH entry, faster than the bzImage's own decompressor.
    Gives False when the kernel is packed some other way."""
    with open(vmlinuz, "rb") as f:
        data = f.read()
    at = data.find(b"\xfd7zXZ\x00")
    while at >= 0:
        try:
            elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
        except lzma.LZMAError:
            elf = b""
        if elf.startswith(b"\x7fELF"):
            with open(out, "wb") as f:
                f.write(elf)
            return True
        at = data.find(b"\xfd7zXZ\x00", at + 1)
    return False


def module_closure(tree, version, names):
    """Module files (relative to lib/modules/<version>) that names need, in load order."""
    out = []
    prefix = os.path.join(tree, "lib", "modules", version) + "/"
    for name in names:
        text = sh(["modprobe", "-d", tree, "-S", version, "--show-depends", name])
        for line in text.splitlines():
            word = line.split()
            if len(word) >= 2 and word[0] == "insmod":
                rel = word[1][len(prefix):] if word[1].startswith(prefix) else None
                if rel is None:
                    raise LaneError("unexpected module path " + word[1])
                if rel not in out:
                    out.append(rel)
    return out


def build_image(dest):
    """Builds kernel, initramfs and root disk into the new folder dest."""
    work = dest + ".work"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    t0 = time.time()
    try:
        pkg = kernel_package()
        say("guest kernel " + pkg)
        sh(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", pkg], cwd=work)
        debs = [n for n in os.listdir(work) if n.endswith(".deb")]
        if len(debs) != 1:
            raise LaneError("apt-get download gave %r" % debs)
        ktree = os.path.join(work, "kernel")
        sh(["dpkg-deb", "-x", os.path.join(work, debs[0]), ktree])
        version = os.listdir(os.path.join(ktree, "lib", "modules"))[0]
        sh(["depmod", "-b", ktree, version])
        stage1 = module_closure(ktree, version, STAGE1_MODULES)
        every = module_closure(ktree, version, STAGE1_MODULES + STAGE2_MODULES)
        kdir = os.path.join(ktree, "lib", "modules", version)

        sources = guest_sources()
        say("guest root with mmdebstrap (%s)" % "; ".join(sources))
        root = os.path.join(work, "root")
        excludes = ["--dpkgopt=path-exclude=/usr/share/%s/*" % d for d in ("doc", "man", "info", "locale")]
        sh(["mmdebstrap", "--quiet", "--mode=root", "--variant=minbase", "--include=" + ",".join(guest_packages())]
           + excludes + [SUITE, root] + sources)
        mdir = os.path.join(root, "lib", "modules", version)
        for rel in every:
            os.makedirs(os.path.dirname(os.path.join(mdir, rel)), exist_ok=True)
            shutil.copy2(os.path.join(kdir, rel), os.path.join(mdir, rel))
        for meta in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            if os.path.exists(os.path.join(kdir, meta)):
                shutil.copy2(os.path.join(kdir, meta), os.path.join(mdir, meta))
        sh(["depmod", "-b", root, version])
        shutil.copy2(os.path.join(GUEST, "init-stage2"), os.path.join(root, "sbin", "quarn-lane-init"))
        os.chmod(os.path.join(root, "sbin", "quarn-lane-init"), 0o755)
        with open(os.path.join(root, "etc", "hostname"), "w") as f:
            f.write("quarnlane\n")
        for d in ("var/cache/apt/archives", "var/lib/apt/lists"):
            shutil.rmtree(os.path.join(root, d), ignore_errors=True)
            os.makedirs(os.path.join(root, d), exist_ok=True)

        say("root disk")
        used = int(sh(["du", "-s", "-B1", "-x", root]).split()[0])
        size_mib = used * 13 // 10 // (1 << 20) + 128
        sh(["mkfs.ext4", "-q", "-F", "-L", "quarnroot", "-d", root, os.path.join(work, "root.img"),
            "%dM" % size_mib])

        say("initramfs")
        initrd = os.path.join(work, "initrd")
        os.makedirs(os.path.join(initrd, "bin"))
        os.makedirs(os.path.join(initrd, "modules"))
        shutil.copy2("/bin/busybox", os.path.join(initrd, "bin", "busybox"))
        shutil.copy2(os.path.join(GUEST, "init-stage1"), os.path.join(initrd, "init"))
        os.chmod(os.path.join(initrd, "init"), 0o755)
        with open(os.path.join(initrd, "modules.list"), "w") as f:
            for rel in stage1:
                shutil.copy2(os.path.join(kdir, rel), os.path.join(initrd, "modules", os.path.basename(rel)))
                f.write(os.path.basename(rel) + "\n")
        names = sh(["find", ".", "-mindepth", "1"], cwd=initrd)
        with open(os.path.join(work, "initrd.cpio"), "wb") as f:
            p = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=initrd, input=names.encode(),
                               stdout=f, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise LaneError("cpio failed: " + p.stderr.decode(errors="replace"))

        vmlinuz = os.path.join(ktree, "boot", "vmlinuz-" + version)
        if not extract_vmlinux(vmlinuz, os.path.join(work, "kernel.elf")):
            shutil.copy2(vmlinuz, os.path.join(work, "kernel.elf"))

        os.makedirs(dest)
        for name in ("kernel.elf", "initrd.cpio", "root.img"):
            os.replace(os.path.join(work, name), os.path.join(dest, name))
        with open(os.path.join(dest, "kernel-version"), "w") as f:
            f.write(version + "\n")
        with open(os.path.join(dest, "ok"), "w") as f:
            f.write("built in %.0f s\n" % (time.time() - t0))
        say("guest built in %.0f s" % (time.time() - t0))
    except BaseException:
        shutil.rmtree(dest, ignore_errors=True)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ensure_image():
    """The folder of the current recipe's image, built first if the cache lacks
    it, and its "in-use" file, held shared so that no other run drops the image
    while the caller uses it (close the file when done)."""
    root = cache_root()
    dest = os.path.join(root, "guest-" + recipe_key())
    with open(os.path.join(root, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(dest, "ok")):
            shutil.rmtree(dest, ignore_errors=True)
            say("building the guest into " + dest)
            build_image(dest)
            drop_old_images(root, dest)
        in_use = open(os.path.join(dest, "in-use"), "a")
        fcntl.flock(in_use, fcntl.LOCK_SH)
    return dest, in_use


def drop_old_images(root, keep):
    """Removes the images of earlier recipes that no run is using."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if not name.startswith("guest-") or path == keep or not os.path.isdir(path):
            continue
        try:
            with open(os.path.join(path, "in-use"), "a") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass


# ---------------------------------------------------------------- a run

def run_in_guest(script, shares, timeout, files=None):
    """Boots the guest, runs the bash script text inside and gives its exit status.
    shares: list of (host path, writable). files: name -> text, put beside the script."""
    try:
        image, in_use = ensure_image()
    except LaneError as e:
        say("building the guest failed: %s" % e)
        return LANE_FAILED
    run = tempfile.mkdtemp(prefix="quarn-lane-")
    share = os.path.join(run, "share")
    os.makedirs(share)
    console = os.path.join(run, "console.log")
    proc = None
    try:
        with open(os.path.join(share, "script"), "w") as f:
            f.write(script)
        for name, text in (files or {}).items():
            with open(os.path.join(share, name), "w") as f:
                f.write(text)
        args = ["qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot", "-machine", "pc",
                "-accel", "tcg,thread=multi", "-cpu", "max", "-m", str(MEMORY_MIB), "-smp", str(CPUS),
                "-kernel", os.path.join(image, "kernel.elf"), "-initrd", os.path.join(image, "initrd.cpio"),
                "-append", "console=ttyS0 panic=-1 loglevel=4 mitigations=off",
                "-serial", "file:" + console, "-chardev", "stdio,id=out,signal=off", "-serial", "chardev:out",
                "-drive", "file=%s,format=raw,if=virtio,snapshot=on" % os.path.join(image, "root.img"),
                "-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % scratch_disk(run),
                "-virtfs", "local,path=%s,mount_tag=lane,security_model=none" % share]
        mounts = []
        for i, (path, writable) in enumerate(shares):
            path = os.path.realpath(path)
            if any(c.isspace() or c == "," for c in path):
                say("cannot share a path with blanks or commas: %r" % path)
                return LANE_FAILED
            tag = "share%d" % i
            args += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none%s"
                     % (path, tag, "" if writable else ",readonly=on")]
            mounts.append("%s %s %s\n" % (tag, "rw" if writable else "ro", path))
        with open(os.path.join(share, "mounts"), "w") as f:
            f.write("".join(mounts))
        sys.stdout.flush()
        t0 = time.time()
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            return lane_failed("cannot start QEMU: %s" % e, console)
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return lane_failed("the guest ran out of its %d s" % timeout, console)
        status = os.path.join(share, "status")
        if not os.path.exists(status):
            return lane_failed("the guest ended without a script status (QEMU exit %d)%s"
                               % (proc.returncode, ":\n" + err.decode(errors="replace") if err else ""), console)
        with open(status) as f:
            rc = int(f.read().strip() or "1")
        say("guest run took %.1f s, script exit status %d" % (time.time() - t0, rc))
        if os.environ.get("QUARN_VM_CONSOLE") == "1":
            with open(console, errors="replace") as f:
                sys.stderr.write("---- guest console log\n" + f.read() + "---- end of guest console log\n")
        return 1 if rc == LANE_FAILED else rc
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        in_use.close()
        shutil.rmtree(run, ignore_errors=True)


def scratch_disk(run):
    path = os.path.join(run, "scratch.img")
    with open(path, "wb") as f:
        f.truncate(SCRATCH_GIB << 30)
    return path


def lane_failed(why, console):
    say("FAILED: " + why)
    try:
        with open(console, errors="replace") as f:
            log = f.read()
    except OSError:
        log = "(no console log)\n"
    sys.stderr.write("---- guest console log\n" + log + "---- end of guest console log\n")
    sys.stderr.flush()
    return LANE_FAILED


# ---------------------------------------------------------------- commands

def default_build():
    return os.path.abspath(os.environ.get("QUARN_BUILD_DIR") or os.path.join(SOURCE, "build"))


def default_timeout():
    return int(os.environ.get("QUARN_VM_TIMEOUT", "3600"))


def shares_for(build):
    shares = [(SOURCE, False)]
    real_build = os.path.realpath(build)
    if real_build != os.path.realpath(SOURCE):
        shares.append((real_build, True))
    return shares


def resolve_tests(build, entries):
    """CTest tests named by entries (NAME or NAME:GTEST_FILTER), as runnable records."""
    p = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True)
    if p.returncode != 0:
        raise LaneError("ctest --show-only failed in %s: %s" % (build, p.stderr))
    every = json.loads(p.stdout).get("tests", [])
    known = {t["name"]: t for t in every}
    # A test binary's own name finds the CTest test that runs it.
    for t in every:
        if t.get("command"):
            known.setdefault(os.path.basename(t["command"][0]), t)
    out = []
    for entry in entries:
        name, _, flt = entry.partition(":")
        if name not in known:
            raise LaneError("no CTest test or test binary named %r in %s" % (name, build))
        t = known[name]
        props = {pr["name"]: pr["value"] for pr in t.get("properties", [])}
        cmd = list(t["command"])
        if flt:
            cmd.append("--gtest_filter=" + flt)
        env = {}
        for kv in props.get("ENVIRONMENT", []):
            k, _, v = kv.partition("=")
            env[k] = v
        out.append({"name": entry, "command": cmd, "cwd": props.get("WORKING_DIRECTORY", build),
                    "timeout": int(float(props.get("TIMEOUT", 1500))), "env": env})
    return out


def warn_if_host_only(build):
    """Programs built for the host's own processor may not run on the guest's."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            if "-march=native" in f.read():
                say("warning: the build uses -march=native; its programs may die with SIGILL in the guest")
    except OSError:
        pass


def listed_tests():
    with open(os.path.join(HERE, "tests.list")) as f:
        return [l.split("#")[0].strip() for l in f if l.split("#")[0].strip()]


def main():
    ap = argparse.ArgumentParser(description="Runs scripts and tests in a QEMU guest with real LVM2.")
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("image", help="build the guest unless the cache has it; print its folder")
    for name in ("run", "test"):
        p = sub.add_parser(name)
        p.add_argument("--build", default=default_build(), help="build tree to share (default: %(default)s)")
        p.add_argument("--timeout", type=int, default=default_timeout(), help="seconds for the whole boot")
        p.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()

    if a.what == "image":
        try:
            image, in_use = ensure_image()
            in_use.close()
            print(image)
        except LaneError as e:
            say("building the guest failed: %s" % e)
            return LANE_FAILED
        return 0

    build = os.path.abspath(a.build)
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    if a.what == "run":
        if not rest:
            ap.error("run needs a command")
        script = "cd %s\nexport QUARN_REAL_LVM=1\nexec %s\n" % (shlex.quote(SOURCE), shlex.join(rest))
        return run_in_guest(script, shares_for(build), a.timeout)

    warn_if_host_only(build)
    try:
        tests = resolve_tests(build, rest or listed_tests())
    except LaneError as e:
        say(str(e))
        return LANE_FAILED
    say("%d test(s) in one boot: %s" % (len(tests), " ".join(t["name"] for t in tests)))
    script = "exec python3 %s /run/quarn-lane/tests.json\n" % shlex.quote(os.path.join(HERE, "guest_tests.py"))
    return run_in_guest(script, shares_for(build), a.timeout, files={"tests.json": json.dumps(tests)})


if __name__ == "__main__":
    sys.exit(main())
