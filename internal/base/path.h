#pragma once
// Lexical path helpers for slash-separated paths.

#include <string>
#include <string_view>

namespace brevane::base {

// The shortest equivalent path by lexical processing alone: repeated slashes and "." parts are
// dropped, ".." removes the part before it (and is dropped at the root), no trailing slash;
// "." for an empty result. "/a//b/../c/" becomes "/a/c".
std::string CleanPath(std::string_view path);

}  // namespace brevane::base
