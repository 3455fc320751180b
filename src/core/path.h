// Path helpers with Go's path/filepath semantics.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace core::path {

// Lexical clean-up: one slash between elements, no "." elements, ".." resolved
// against the preceding element, no trailing slash; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
bool IsAbs(std::string_view p);
// Whether inner is outer or lies below it, element by element ("/a/bc" does
// not lie below "/a/b"); both are taken as written, so callers pass clean paths.
bool Within(std::string_view inner, std::string_view outer);

// Resolves every symbolic link of p (Go's filepath.EvalSymlinks).
Result<std::string> EvalSymlinks(std::string_view p);
// EvalSymlinks, falling back to p as written when it cannot be resolved.
std::string ResolveOrKeep(std::string_view p);

// Creates p and every missing parent with the given mode (Go's os.MkdirAll):
// an existing directory is fine, an existing non-directory is an error.
Error MkdirAll(std::string_view p, mode_t mode);

bool Exists(std::string_view p);

}  // namespace core::path
