// Result records of the maintenance commands: a status word and the error
// text of a failure, printed as one line of compact JSON.
#pragma once

#include <string>

#include "core/json.h"

namespace cli {

struct statusResult {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(statusResult, "cli.statusResult", QUARN_FIELD(Status, "status"), QUARN_FIELD(ErrorMsg, "errorMsg"));
};

using RestoreResponse = statusResult;
using NodeRemoveResponse = statusResult;
using NodeRenameResponse = statusResult;
using PoolReduceResponse = statusResult;
using CleanUpResponse = statusResult;
using HealthCheckResponse = statusResult;

inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";

}  // namespace cli
