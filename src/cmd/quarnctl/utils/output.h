// The JSON result printer of the tool's commands.
#pragma once

#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace utils {

// Writes text on standard output at once.
core::Error WriteStdout(const std::string& text);

// Prints the value as one line of compact JSON on standard output.
template <class T>
core::Error CliOutput(const T& v) {
  std::string text = core::json::Marshal(v);
  text += '\n';
  return WriteStdout(text);
}

}  // namespace utils
