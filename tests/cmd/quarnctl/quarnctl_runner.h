// Runs a copy of the built quarnctl as a process, next to its dependent file,
// in a temporary tree: <root>/bin (the tool), <root>/data (data directory,
// daemon socket, lock files and mount paths) and <root>/log.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qtest {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

class QuarnctlRunner {
 public:
  // Copies the tool from `binary` into a fresh tree under $TMPDIR (/tmp).
  explicit QuarnctlRunner(const std::string& binary);
  ~QuarnctlRunner();
  QuarnctlRunner(const QuarnctlRunner&) = delete;
  QuarnctlRunner& operator=(const QuarnctlRunner&) = delete;

  const std::string& root() const { return root_; }
  std::string data_dir() const { return root_ + "/data"; }
  std::string sock_path() const { return root_ + "/data/quarn.sock"; }
  std::string mount_dir() const { return root_ + "/data/mirot"; }
  std::string lock_dir() const { return root_ + "/data/volumelocks"; }
  std::string log_file() const { return root_ + "/log/quarnctl.log"; }

  // Runs the tool with the arguments (program name not included). `env`
  // entries are added to (or replace) the test's environment. A run that
  // takes longer than the guard is killed.
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                int guard_seconds = 300) const;

 private:
  std::string root_;
  std::string tool_;
};

// The path of the built quarnctl (or of its variant for tests).
std::string QuarnctlBinary(const std::string& name = "quarnctl");

}  // namespace qtest
