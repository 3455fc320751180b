// Test fixture around the LVM stand-in (tools/lvm/lvm_standin.py): puts its
// command links first on PATH, points it at a fresh state directory, makes
// loop devices over sparse files for physical volumes, reads the command lines
// it received and sets fault switches. Everything it made is removed again by
// the destructor: logical volumes (loop devices, /dev/mapper nodes, /dev/<vg>
// links), the loop devices of the PVs and the temporary directory.
//
// With QUARN_REAL_LVM=1 the real LVM2 tools are used instead (on machines that
// have device-mapper); call logs and fault switches are then unavailable.
#pragma once

#include <string>
#include <vector>

namespace quarntest {

class LvmStandin {
 public:
  LvmStandin();
  ~LvmStandin();
  LvmStandin(const LvmStandin&) = delete;
  LvmStandin& operator=(const LvmStandin&) = delete;

  static bool RealLvm();

  // A loop device over a new sparse file of size_mib MiB.
  std::string MakeLoopDevice(int size_mib);
  // A VG name unique to this process, e.g. "q1234_a".
  std::string VgName(const std::string& suffix) const;

  // Command lines received since the last ClearCalls: {command, arg...}.
  std::vector<std::vector<std::string>> Calls() const;
  // Only those of one command.
  std::vector<std::vector<std::string>> Calls(const std::string& command) const;
  void ClearCalls();

  // The nth call (1 = first, 0 = every call) of the command, optionally only
  // calls whose joined arguments contain match, does action: "fail", "hang",
  // "hold" (waits until Release, then does the work) or "succeed_fail", with
  // stderr and exit code.
  void AddFault(const std::string& command, int nth, const std::string& action, const std::string& stderr_text,
                int exit_code = 5, const std::string& match = "");
  // Also takes back a Release.
  void ClearFaults();
  // Lets the calls that a "hold" fault keeps waiting (and later ones) go on.
  void Release();

  // Runs one LVM command line (with the stand-in first on PATH) and gives its
  // exit code; output is dropped. For test set-up.
  int Run(const std::vector<std::string>& argv) const;

  const std::string& dir() const { return dir_; }
  const std::string& state_dir() const { return state_; }

 private:
  // The backing file of the i-th loop device MakeLoopDevice made.
  std::string PvImage(std::size_t i) const { return dir_ + "/pv" + std::to_string(i) + ".img"; }
  std::string dir_;
  std::string state_;
  std::string old_path_;
  std::vector<std::string> loops_;
};

// Runs argv (no shell) and returns {exit code, stdout}.
std::pair<int, std::string> RunCapture(const std::vector<std::string>& argv);

}  // namespace quarntest
