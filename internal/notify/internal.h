#pragma once
// Helpers shared by the package's sources.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brevane::notify {

// JSON as the notifier sends it: object members sorted by name (nlohmann::json keeps them in a
// std::map), invalid UTF-8 replaced, and <, > and & written as \u003c, \u003e and \u0026.
std::string Encode(const nlohmann::json& j);
std::string Encode(const nlohmann::ordered_json& j);
std::string Trim(std::string_view s);
size_t CodePoints(std::string_view s);

}  // namespace brevane::notify

#include <map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::notify {
struct Event;
// One e-mail address as typed: trimmed, a single addr-spec (local@domain) with no blank, line
// break, angle bracket, comma or quote, or an error naming what is wrong.
base::Result<std::string> ParseAddress(std::string_view text);
// The recipients of a "to" text: comma-separated, trimmed, empty items dropped, each parsed.
base::Result<std::vector<std::string>> ParseRecipients(std::string_view text);
// The whole MIME message of an event.
std::string EmailMessage(const Event& e, const std::string& from, const std::vector<std::string>& to,
                         std::string_view host);
base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& config,
                       const Event& e, std::string_view host);
}  // namespace brevane::notify
