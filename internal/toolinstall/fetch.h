#pragma once
// The package's own helpers for requests to the vendors' sites (not for other packages).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"

namespace brevane::toolinstall {

base::Status Say(base::Writer& out, std::string_view text);
// Without the blanks, tabs and line ends around it; in lower case.
std::string TrimText(std::string_view s);
std::string LowerText(std::string s);
// Whether the URL answers 200 to a HEAD request (at most 15 seconds).
bool Exists(const base::ContextPtr& ctx, const std::string& url);
// The lowest index whose URL exists, or -1; eight probes at a time, all awaited.
int FirstExisting(const base::ContextPtr& ctx, const std::vector<std::string>& urls);

}  // namespace brevane::toolinstall

namespace brevane::toolinstall {
// The refusal of a download that nothing published can check.
base::Error UncheckedRefused(std::string_view what);
}  // namespace brevane::toolinstall
