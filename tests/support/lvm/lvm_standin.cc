/*
 * Each fixture object gets its own directory, and unless the real tools are asked for, a bin
 * folder in it whose links all lead to one script; with that folder first on PATH, code under test
 * runs the script under the usual command names. Fixture and script then talk through files in the
 * state directory: the call log is read back here, while faults and the release mark are written
 * here. The environment changes hold for the whole process. The destructor works from the top of
 * the storage stack down, from mounts to volumes to loop devices, and deletes the files last.
 */
#include "support/lvm/lvm_standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/loop_backing.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

namespace quarntest {

namespace {

// A command missing from this list gets no link, so PATH would lead on to the installed tool, if
// there is one.
const char* kCommands[] = {"pvcreate", "pvscan", "pvremove", "vgcreate", "vgextend", "vgreduce",
                           "vgremove", "vgs",    "vgchange", "vgscan",   "lvcreate", "lvremove",
                           "lvextend", "lvs",    "lvchange", "lvscan",   "lsblk"};

std::string StandinScript() { return testsupport::SourcePath("/tools/lvm/lvm_standin.py"); }

}  // namespace

// Failure shows in the status, not as an exception: 127 for a program that cannot be run, 128 plus
// the signal number for one that was killed.
std::pair<int, std::string> RunCapture(const std::vector<std::string>& argv) {
  testsupport::Finished run = testsupport::RunToEnd(argv);
  return {run.status, run.output};
}

bool LvmStandin::RealLvm() {
  const char* v = std::getenv("QUARN_REAL_LVM");
  return v != nullptr && std::string(v) == "1";
}

LvmStandin::LvmStandin() {
  dir_ = testsupport::MakeTempDir("quarn-lvm-test-");
  state_ = dir_ + "/state";
  std::filesystem::create_directories(state_);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!RealLvm()) {
    std::string bin = dir_ + "/bin";
    std::filesystem::create_directories(bin);
    for (const char* c : kCommands) std::filesystem::create_symlink(StandinScript(), bin + "/" + c);
    setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    setenv("QUARN_LVM_STATE", state_.c_str(), 1);
  }
}

// The order matters: a mount keeps its volume busy and a volume its loop device, and the script's
// cleanup must run while QUARN_LVM_STATE still names this state directory.
LvmStandin::~LvmStandin() {
  // Mounts a failed test left below the fixture's directory, innermost first.
  std::vector<std::string> mounted;
  {
    std::ifstream mounts("/proc/mounts");
    std::string dev, path, rest;
    while (mounts >> dev >> path && std::getline(mounts, rest)) {
      // The slash keeps out directories whose names merely begin like this one.
      if (path.rfind(dir_ + "/", 0) == 0) mounted.push_back(path);
    }
  }
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) RunCapture({"umount", "-l", *it});
  if (RealLvm()) {
    // VGs this process made on the real LVM2.
    auto [rc, out] = RunCapture({"vgs", "--noheadings", "-o", "vg_name"});
    std::istringstream names(out);
    std::string vg;
    while (names >> vg) {
      // The prefix ends in an underscore, so process 123 looks for "q123_" and leaves "q1234_a" to
      // its owner.
      if (vg.rfind(VgName(""), 0) == 0) RunCapture({"vgremove", "-f", vg});
    }
    for (const auto& l : loops_) RunCapture({"pvremove", "-ff", "-y", l});
  } else {
    RunCapture({StandinScript(), "--cleanup"});
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (testsupport::LoopBacks(loops_[i], PvImage(i))) RunCapture({"losetup", "-d", loops_[i]});
  }
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("QUARN_LVM_STATE");
  std::error_code ec;
  // The error code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

std::string LvmStandin::MakeLoopDevice(int size_mib) {
  // The image is numbered before the push, so loops_[i] belongs to PvImage(i), as the destructor
  // assumes. When losetup fails nothing is pushed, and the next call truncates and reuses the same
  // image.
  std::string img = PvImage(loops_.size());
  { std::ofstream f(img); }
  // Widened before multiplying: 2048 MiB is 2147483648 bytes, one more than a 32-bit int holds.
  std::filesystem::resize_file(img, static_cast<uintmax_t>(size_mib) * 1024 * 1024);
  auto [rc, out] = RunCapture({"losetup", "-f", "--show", img});
  if (rc != 0) throw std::runtime_error("losetup failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  loops_.push_back(out);
  return out;
}

std::string LvmStandin::VgName(const std::string& suffix) const {
  return "q" + std::to_string(getpid()) + "_" + suffix;
}

// A log that does not exist yet gives an empty list; a line that is not a JSON array of strings
// throws.
std::vector<std::vector<std::string>> LvmStandin::Calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(state_ + "/calls.log");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return out;
}

std::vector<std::vector<std::string>> LvmStandin::Calls(const std::string& command) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : Calls()) {
    if (!c.empty() && c[0] == command) out.push_back(c);
  }
  return out;
}

void LvmStandin::ClearCalls() { std::ofstream(state_ + "/calls.log", std::ios::trunc); }

void LvmStandin::AddFault(const std::string& command, int nth, const std::string& action,
                          const std::string& stderr_text, int exit_code, const std::string& match) {
  nlohmann::json faults = nlohmann::json::array();
  {
    std::ifstream f(state_ + "/faults.json");
    // Parsing without exceptions turns broken text into a discarded value, which the next check
    // replaces with an empty array.
    if (f) faults = nlohmann::json::parse(f, nullptr, false);
    if (!faults.is_array()) faults = nlohmann::json::array();
  }
  faults.push_back({{"cmd", command},
                    {"nth", nth},
                    {"action", action},
                    {"stderr", stderr_text},
                    {"exit", exit_code},
                    {"match", match}});
  std::ofstream(state_ + "/faults.json", std::ios::trunc) << faults.dump();
  // Counting starts now.
  std::filesystem::remove(state_ + "/counts.json");
}

void LvmStandin::ClearFaults() {
  std::filesystem::remove(state_ + "/faults.json");
  std::filesystem::remove(state_ + "/counts.json");
  std::filesystem::remove(state_ + "/release");
}

// The file is empty, so its existence is the whole signal, and it lasts until ClearFaults removes
// it.
void LvmStandin::Release() { std::ofstream(state_ + "/release", std::ios::trunc); }

int LvmStandin::Run(const std::vector<std::string>& argv) const { return RunCapture(argv).first; }

}  // namespace quarntest
