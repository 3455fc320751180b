/*
 * Builds the whole error record as JSON text, then writes it in one call and flushes standard
 * output.
 */
#include "api/types/types.h"

#include <cstdio>

namespace types {

void PrintErrorResponse(const std::string& message) {
  ErrorResponse rec{message};
  std::string text = core::json::MarshalIndent(rec, "", "\t");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace types
