// The tool's dependent file and the paths in its data and log directories.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace utils {

// The dependent file "quarnctl_deps.json" beside the tool's executable.
struct quarnCtlDepInfo {
  std::string VMID;
  std::string DataDir;
  std::string LogDir;
  QUARN_RECORD(quarnCtlDepInfo, "utils.quarnCtlDepInfo", QUARN_FIELD(VMID, "vmid"), QUARN_FIELD(DataDir, "datadir"),
               QUARN_FIELD(LogDir, "logdir"));
};

inline constexpr const char* kDepFileName = "quarnctl_deps.json";

// Resolves the tool's own directory (the links of /proc/self/exe) and loads
// the dependent file from it. Errors come back unchanged.
core::Error PrepareCmd();
// Loads dir/quarnctl_deps.json into the process-wide record.
core::Error LoadDepInfo(const std::string& dir);

// The process-wide record, filled once before any action runs.
const quarnCtlDepInfo& DepInfo();
// For tests: sets or clears the process-wide record.
void SetDepInfoForTest(const quarnCtlDepInfo& info);

// Each call resolves the symbolic links of the configured directory anew
// (keeping it as written when that fails) and joins the name to it.
std::string GetLogpath();   // <logdir>/quarnctl.log
std::string GetSockPath();  // <datadir>/quarn.sock
std::string GetMountDir();  // <datadir>/mirot
std::string GetLockDir();   // <datadir>/volumelocks
std::string GetWorkDir();   // <datadir>
std::string GetVMID();

}  // namespace utils
