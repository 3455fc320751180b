// The machine's own identity.
#pragma once

#include <string>

namespace util {

// The machine's host name; empty when it cannot be read.
std::string Hostname();

}  // namespace util
