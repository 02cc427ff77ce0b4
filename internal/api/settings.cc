// The run-time settings (read, check, save, apply), the system page's facts and the audit log.

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/api/logo_check.h"
#include "internal/base/cpus.h"
#include "internal/base/filecopy.h"
#include "internal/base/timeutil.h"
#include "internal/engine/tools.h"
#include "internal/scheduler/scheduler.h"
#include "internal/sysinfo/sysinfo.h"

namespace brevane::api {

namespace {

// Settings pass through one pipeline here: a JSON body is type-checked, laid over the stored
// record, checked value by value, saved, and only then applied to the running server. The stored
// record is the shared state, so handlers read it afresh from the store instead of keeping a copy.
// The system page combines facts about the host with values from the configuration and that
// record, and it can create the staging folder while doing so. Tool lookups go through one
// registry, which is refreshed after a save or on request. The audit log is read in pages with an
// optional search text.
enum class Kind { kText, kInt, kBool, kMap };

// Every key of the settings record and the JSON type it takes.
constexpr std::pair<std::string_view, Kind> kSettingKeys[] = {
    {"timezone", Kind::kText},         {"max_concurrent", Kind::kInt},       {"staging_dir", Kind::kText},
    {"history_days", Kind::kInt},      {"base_url", Kind::kText},            {"tool_paths", Kind::kMap},
    {"session_hours", Kind::kInt},     {"rclone_flags", Kind::kText},        {"default_threads", Kind::kInt},
    {"require_2fa_admins", Kind::kBool}, {"update_url", Kind::kText},        {"update_auto_check", Kind::kBool},
    {"update_auto_install", Kind::kBool}, {"update_from_hour", Kind::kInt},  {"update_to_hour", Kind::kInt},
    {"agent_auto_update", Kind::kBool}, {"freshness_alerts", Kind::kBool},   {"stale_grace_minutes", Kind::kInt},
    {"binlog_lag_minutes", Kind::kInt}, {"metrics_access", Kind::kText},     {"digest_weekday", Kind::kInt},
    {"digest_hour", Kind::kInt},       {"allow_indexing", Kind::kBool},      {"instance_name", Kind::kText},
};

// Refuses a body whose known keys hold values of the wrong type (the catalogue's decoder would
// silently keep the old value, and the admin would believe the change was saved).
base::Status CheckTypes(const Json& body) {
  // Absent and null keys pass, because both mean "leave this setting alone". Keys outside the
  // table are not looked at, so a new setting needs a row there to be type-checked.
  for (const auto& [key, kind] : kSettingKeys) {
    auto it = body.find(std::string(key));
    if (it == body.end() || it->is_null()) continue;
    const Json& v = *it;
    bool ok = false;
    const char* want = "";
    switch (kind) {
      case Kind::kText: ok = v.is_string(), want = "string"; break;
      case Kind::kBool: ok = v.is_boolean(), want = "bool"; break;
      case Kind::kInt:
        // Floats are refused even when whole, so 3.0 fails where 3 passes. The comparison is made
        // in 64 bits: 2147483648, one above the 32-bit maximum, is still seen at its full value
        // and refused.
        ok = (v.is_number_integer() || v.is_number_unsigned()) && v.get<int64_t>() >= INT32_MIN &&
             v.get<int64_t>() <= INT32_MAX;
        want = "int";
        break;
      case Kind::kMap:
        ok = v.is_object();
        // Stops at the first value that is not a string. An empty object passes, which lets a body
        // remove every tool override.
        for (auto m = v.begin(); ok && m != v.end(); ++m) ok = m->is_string();
        want = "map";
        break;
    }
    if (!ok) return base::Fail(JSONTypeError(v, key, want));
  }
  return {};
}

// A release server address: https, or http to this machine only (a local mirror).
base::Status CheckReleaseURL(const std::string& url) {
  // Cuts the host out of what follows the scheme: first everything from the first slash, question
  // mark or hash goes, then the user part, then the port. The user part has to go before the
  // comparison with localhost, otherwise "localhost@other" would count as this machine although
  // the connection goes to "other". A bracketed IPv6 host loses its brackets, so "[::1]:8080"
  // gives "::1".
  auto host_of = [](std::string_view rest) {
    std::string_view h = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = h.rfind('@'); at != std::string_view::npos) h.remove_prefix(at + 1);
    if (h.starts_with('[')) return std::string(h.substr(1, h.find(']') - 1));
    return std::string(h.substr(0, h.find(':')));
  };
  if (url.starts_with("https://")) {
    if (host_of(std::string_view(url).substr(8)).empty()) return base::Fail(base::Error(base::ErrorKind::kInvalid, "the address has no host"));
    return {};
  }
  if (url.starts_with("http://")) {
    std::string h = host_of(std::string_view(url).substr(7));
    // Whole names are compared, not prefixes, so "localhost.example" does not pass as this
    // machine.
    if (h == "localhost" || h == "127.0.0.1" || h == "::1") return {};
    return base::Fail(base::Error(base::ErrorKind::kInvalid, "the address must use https (http only for this machine)"));
  }
  return base::Fail(base::Error(base::ErrorKind::kInvalid, "the address must begin with https://"));
}

// The token prefix lives in the key-value table and not in the settings record, so it is added for
// display and is not among the keys a save checks.
Json SettingsView(store::Store& st, const store::Settings& set) {
  Json out = set;
  out["metrics_token_prefix"] = st.GetKV("metrics_token_prefix").value;
  return out;
}


Json ToolList(engine::Tools& tools) {
  Json out = Json::array();
  for (const std::string& name : engine::Tools::Names()) out.push_back(tools.Get(name));
  return out;
}

// An empty result lets the caller leave the key out, so the page does not show an unreadable disk
// as one of zero bytes.
std::optional<Json> Disk(const std::string& path) {
  auto d = sysinfo::DiskUsage(path);
  if (!d) return std::nullopt;
  return Json{{"total", d->total}, {"free", d->free}};
}

}  // namespace

// The fallback is built on the first call that needs it and then lives as long as the process, so
// the returned reference stays valid and a refresh made through it is seen by later calls.
engine::Tools& ToolRegistry(Server& s) {
  static engine::Tools fallback;
  return s.tools != nullptr ? *s.tools : fallback;
}

// The saved setting wins over the configuration. Slashes are stripped before the emptiness test,
// so a setting of "/" counts as unset and the configured address is used. The result never ends in
// a slash but may be empty.
std::string Web::BaseURL() {
  std::string b = TrimSpace(s.store->GetSettings().base_url);
  while (b.ends_with('/')) b.pop_back();
  if (!b.empty()) return b;
  b = s.cfg.base_url;
  while (b.ends_with('/')) b.pop_back();
  return b;
}

base::Status Web::SettingsGet(ResponseWriter& w, Request&) {
  WriteJSON(w, 200, SettingsView(*s.store, s.store->GetSettings()));
  return {};
}

// All checks come before the save, so a refused body leaves the stored settings as they were. The
// one lasting effect a refused request can have is a staging folder that was already created.
base::Status Web::SettingsPut(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  // Has to run before the type check and the tool_paths lookup, since both find keys by their
  // exact spelling.
  for (const auto& [key, kind] : kSettingKeys) CanonicalKeys(body, {key});
  BRV_TRY(CheckTypes(body));
  // Starting from the stored record is what makes a partial body work: a key that is not sent
  // keeps its value. The range checks below therefore cover stored values as well as new ones.
  store::Settings set = s.store->GetSettings();
  const std::string old_zone = set.timezone;
  // A body without tool_paths (the settings form, scripts that send a few keys) keeps the stored
  // overrides; a body with it replaces the whole map.
  auto tp = body.find("tool_paths");
  // An explicit null keeps the overrides just like a missing key, while an empty object clears
  // them all.
  if (tp != body.end() && !tp->is_null()) set.tool_paths.clear();
  from_json(body, set);

  if (!set.timezone.empty() && !base::LoadZone(set.timezone))
    return base::Fail(Bad("invalid timezone: " + set.timezone));
  if (set.max_concurrent < 1 || set.max_concurrent > 32)
    return base::Fail(Bad("max concurrent jobs must be between 1 and 32"));
  if (set.session_hours < 1 || set.session_hours > 720) return base::Fail(Bad("session timeout must be 1-720 hours"));
  if (set.history_days < 0)
    return base::Fail(Bad("history days cannot be negative (0 keeps the history for ever)"));
  if (set.default_threads < 0) return base::Fail(Bad("default threads cannot be negative"));
  if (!set.metrics_access.empty() && set.metrics_access != "token" && set.metrics_access != "localhost")
    return base::Fail(Bad("metrics access must be off, token or localhost"));
  if (set.stale_grace_minutes < 0 || set.stale_grace_minutes > 10080)
    return base::Fail(Bad("the grace period must be 0-10080 minutes"));
  if (set.binlog_lag_minutes < 0 || set.binlog_lag_minutes > 10080)
    return base::Fail(Bad("the binlog lag threshold must be 0-10080 minutes"));
  if (set.digest_weekday < 0 || set.digest_weekday > 6 || set.digest_hour < 0 || set.digest_hour > 23)
    return base::Fail(Bad("invalid day or hour for the weekly digest"));
  // Each hour is checked alone and the two are not compared, so a window across midnight such as
  // 22 to 4 is accepted.
  if (set.update_from_hour < 0 || set.update_from_hour > 23 || set.update_to_hour < 0 || set.update_to_hour > 23)
    return base::Fail(Bad("the hours of automatic updates must be 0-23"));
  set.instance_name = TrimSpace(set.instance_name);
  BRV_TRY(CheckInstanceName(set.instance_name));
  set.base_url = TrimSpace(set.base_url);
  while (set.base_url.ends_with('/')) set.base_url.pop_back();
  set.update_url = TrimSpace(set.update_url);
  if (!set.update_url.empty()) {
    if (auto st = CheckReleaseURL(set.update_url); !st) return base::Fail(Bad("release server: " + st.error().Message()));
  }
  set.staging_dir = TrimSpace(set.staging_dir);
  if (!set.staging_dir.empty()) {
    // A relative folder would depend on the directory the server happens to start in.
    if (!set.staging_dir.starts_with('/'))
      return base::Fail(Bad("the staging directory must be an absolute path, e.g. /var/tmp/brevane"));
    if (HasControl(set.staging_dir))
      return base::Fail(Bad("the staging directory contains a line break or another control character"));
    // Only folders made here get the private mode: an existing folder (the system's temporary
    // folder, a shared 1777 one) keeps its own.
    if (auto made = base::MkdirAll(set.staging_dir, 0750); !made)
      return base::Fail(Bad("could not create the staging directory: " + made.error().Message()));
    std::error_code ec;
    if (!std::filesystem::is_directory(set.staging_dir, ec))
      return base::Fail(Bad("the staging directory is not a folder: " + set.staging_dir));
  }
  // The map is rebuilt so that a blank path removes its override: of {"a": " ", "b": " /opt/b "}
  // only b remains, trimmed.
  store::StringMap paths;
  for (const auto& [tool, path] : set.tool_paths) {
    std::string p = TrimSpace(path);
    if (p.empty()) continue;
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st))
      return base::Fail(Bad(fmt::format("tool path for {} does not exist: {}", tool, p)));
    paths[tool] = p;
  }
  set.tool_paths = std::move(paths);

  BRV_TRY(s.store->SaveSettings(set));
  // Follows the save, so a failed save does not change the live flag.
  allow_indexing.store(set.allow_indexing);
  if (s.tools != nullptr) s.tools->Refresh();
  // The old zone was copied before the body was applied; without that copy there would be nothing
  // left to compare with.
  if (set.timezone != old_zone && s.sched != nullptr) s.sched->Reload();
  Audit(r, "settings_update", "settings", "");
  WriteJSON(w, 200, SettingsView(*s.store, s.store->GetSettings()));
  return {};
}

base::Status Web::System(ResponseWriter& w, Request&) {
  Json out = Json::object();
  out["version"] = s.version;
  out["runtime"] = std::string("g++ ") + __VERSION__;
  utsname u{};
  std::string os = "linux", arch = "unknown";
  // If the call fails, the defaults stand and the page shows "linux/unknown". Otherwise "Linux" on
  // "x86_64" becomes "linux/amd64".
  if (::uname(&u) == 0) {
    os = ToLower(u.sysname);
    arch = u.machine;
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  out["os"] = os + "/" + arch;
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut short.
  out["hostname"] = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  out["data_dir"] = s.cfg.data_dir;
  out["tools"] = ToolList(ToolRegistry(s));
  out["listen"] = s.cfg.listen;
  out["base_url"] = BaseURL();
  out["tls"] = s.cfg.tls_auto || (!s.cfg.tls_cert.empty() && !s.cfg.tls_key.empty());
  out["cpus"] = base::UsableCpus();
  out["uid"] = static_cast<int64_t>(::getuid());
  out["container"] = sysinfo::Container();
  if (auto d = Disk(s.cfg.data_dir)) out["data_disk"] = *d;
  std::string staging = TrimSpace(s.store->GetSettings().staging_dir);
  if (staging.empty()) staging = (std::filesystem::path(s.cfg.data_dir) / "staging").string();
  out["staging_dir"] = staging;
  std::error_code ec;
  // The folder is created so that its disk can be measured. A failure is ignored because it should
  // cost the page only the staging_disk key.
  if (!std::filesystem::exists(staging, ec)) (void)base::MkdirAll(staging, 0750);
  if (auto d = Disk(staging)) out["staging_disk"] = *d;
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::ToolsRefresh(ResponseWriter& w, Request&) {
  engine::Tools& tools = ToolRegistry(s);
  tools.Refresh();
  WriteJSON(w, 200, ToolList(tools));
  return {};
}

base::Status Web::AuditList(ResponseWriter& w, Request& r) {
  int64_t limit = QueryInt(r, "limit", 100), offset = QueryInt(r, "offset", 0);
  // Keeps the cast below from changing the number: 5000000000 would turn into 705032704. Other
  // limits, negative ones included, go to the store as they are.
  if (limit < INT32_MIN || limit > INT32_MAX) limit = 100;
  if (offset < 0) offset = 0;
  std::string q = TrimSpace(r.url.Query().Get("q"));
  auto page = BRV_TRY(s.store->ListAudit(static_cast<int>(limit), offset, q));
  Json items = Json::array();
  for (const auto& e : page.entries) items.push_back(e);
  WriteJSON(w, 200, Json{{"items", items}, {"total", page.total}});
  return {};
}

}  // namespace brevane::api
