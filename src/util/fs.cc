/*
 * Builds the command lines for the ext3/ext4 tools, runs them and turns their outcome into results
 * and log lines. The make, mount and resize calls go straight to Execute and hand its error back
 * after logging it. Umount consults IsMounted before it accepts a failure as success, and asks
 * ExecLsof only to log who keeps a busy path. The two type queries parse command output line by
 * line: GetFsOfDevice searches the lsblk listing, while ProbeFsOfDevice needs the exit code and
 * therefore runs blkid through the current Env.
 */
#include "util/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/monitor/log.h"
#include "util/env.h"
#include "util/exec.h"
#include "util/mount.h"

namespace util {

namespace {

std::string MountMode(const OptionMap& opts) {
  auto it = opts.find("mountmode");
  return it == opts.end() ? std::string() : it->second;
}

// The output that went with a result: Execute returns none on failure.
std::string OutputOf(const core::Result<std::string>& r) { return r.has_value() ? r.value() : std::string(); }

}  // namespace

core::Error MkExt4fs(const std::string& device, const OptionMap&) {
  auto r = Execute("mkfs", {"-F", "-t", "ext4", device}, 0);
  if (!r.ok()) monitor::Errorf("MkExt4fs Failed with error: [%s], output=[%s]", r.err(), OutputOf(r));
  return r.err();
}

core::Error MkExt3fs(const std::string& device, const OptionMap&) {
  auto r = Execute("mkfs", {"-F", "-t", "ext3", device}, 0);
  if (!r.ok()) monitor::Errorf("MkExt3fs Failed with error: [%s], output=[%s]", r.err(), OutputOf(r));
  return r.err();
}

core::Error MountExt4fs(const std::string& device, const std::string& path, const OptionMap& opts) {
  auto r = Execute("mount", {"-t", "ext4", "-o", MountMode(opts), device, path}, 0);
  if (!r.ok()) monitor::Errorf("MountExt4fs Failed with error: [%s], output=[%s]", r.err(), OutputOf(r));
  return r.err();
}

core::Error MountExt3fs(const std::string& device, const std::string& path, const OptionMap& opts) {
  auto r = Execute("mount", {"-t", "ext3", "-o", MountMode(opts), device, path}, 0);
  if (!r.ok()) monitor::Errorf("MountExt3fs Failed with error: [%s], output=[%s]", r.err(), OutputOf(r));
  return r.err();
}

core::Error Resize2fs(const std::string& device) {
  monitor::Debugf("resize2fs device %s", device);
  auto r = Execute("resize2fs", {device}, 0);
  if (!r.ok()) monitor::Errorf("resize2fs device Failed with error: [%s], output=[%s]", r.err(), OutputOf(r));
  return r.err();
}

core::Result<std::string> Umount(const std::string& path) {
  auto r = Execute("umount", {path}, 0);
  if (r.ok()) return std::string();
  std::string output = OutputOf(r);
  const core::Error& err = r.err();
  monitor::Warningf("Umount Failed with error: [%s], output=[%s]", err, output);

  // Execute puts the command's error output into the error text, which is why the cause can be
  // matched in err. The lsof run only feeds the log; its failure leaves the result of Umount
  // unchanged.
  if (err.contains("target is busy")) {
    auto who = ExecLsof(path);
    if (!who.ok()) {
      monitor::Errorf("ExecLsof Failed with error: [%s], output=[%s]", who.err(), OutputOf(who));
    } else {
      monitor::Warningf("Who is using the mountpoint: %#v", who.value());
    }
  }

  // When the mount table cannot be read, this error replaces the one from umount, which has been
  // logged above.
  auto mounted = IsMounted(path);
  if (!mounted.ok()) {
    return core::Result<std::string>(output, core::Errorf("Failed to check if %s mounted when umount", path));
  }
  // The wording alone does not decide: success needs one of these texts and a mount table without
  // the path. Otherwise the error of umount is returned.
  bool gone_text =
      err.contains("not mounted") || err.contains("mountpoint not found") || err.contains("no mount point specified");
  if (gone_text && !*mounted) return std::string();
  return core::Result<std::string>(output, err);
}

core::Result<std::string> GetFsOfDevice(const std::string& device) {
  auto r = Execute("lsblk", {"-o", "NAME,FSTYPE", "-p", "-l", "--noheading"}, 0);
  if (!r.ok()) return core::Errorf("exec lsblk err:%v, detail:%s", r.err(), OutputOf(r));
  // An empty listing still passes the loop once, with no fields, and ends in the empty result.
  std::string text = core::Trim(*r, "\n ");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // lsblk pads its columns, so fields are separated by runs of blanks.
    std::vector<std::string> fields = core::Fields(line);
    // A device without a file system gives one field and is passed over: "/dev/vdb ext4" can
    // match, "/dev/vda" alone cannot. The comparison is textual, so device must be the full path
    // that lsblk -p prints, not a link to it.
    if (fields.size() == 2 && fields[0] == device) return fields[1];
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::string();
}

core::Result<std::string> ProbeFsOfDevice(const std::string& device) {
  // blkid answers a path it cannot open exactly as an empty device (exit
  // status 2, no output): only a block device is asked.
  struct stat st;
  // stat follows symbolic links, so a link to a block device passes the check below.
  if (::stat(device.c_str(), &st) != 0) return core::Error::Sys("stat", device, errno);
  if (!S_ISBLK(st.st_mode)) {
    return core::Error::New(core::Sprintf("%s is not a block device", device), core::ErrorKind::kInvalid);
  }
  CommandResult run = CurrentEnv().Run({"blkid", {"-p", "-o", "export", device}, {}});
  if (run.run_error) {
    // 2: nothing found; 8: more than one signature (ambivalent)
    if (run.exit_code == 2) return std::string();
    return core::Errorf("exec blkid err:%v, detail:%s", run.run_error, core::Trim(run.err, "\n "));
  }
  std::string type, pttype;
  std::size_t start = 0;
  while (start < run.out.size()) {
    std::size_t nl = run.out.find('\n', start);
    std::string_view line =
        std::string_view(run.out).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Matching at position 0 keeps the keys apart: "PTTYPE=dos" does not begin with "TYPE=", so it
    // sets only pttype.
    if (line.rfind("TYPE=", 0) == 0) type = line.substr(5);
    if (line.rfind("PTTYPE=", 0) == 0) pttype = line.substr(7);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!type.empty()) return type;
  // blkid found a signature (exit status 0) that names no type
  return pttype.empty() ? std::string("unknown") : pttype;
}

}  // namespace util
