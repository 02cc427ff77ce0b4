// The tool installer's endpoints: what the configuration needs and what can be installed here,
// and the start and cancel of one installation job.

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/toolinstall/registry.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::api {

namespace {

// Answers HTTP requests for the state, start and cancel of a tool installation by passing them to
// the server's one tool_installer, which may be null; each handler tests that first and answers
// 503. Status and start rebuild the component list on each request from the stored servers, jobs
// and storages and the tool registry, so both judge the configuration as it is now. Start and
// cancel write their audit entries only once the installer has accepted the request.
base::Error NoInstaller() { return HttpError(503, "tool installation is not available"); }

// A failed read of any of the three lists ends the request through BRV_TRY, so needs are never
// worked out from part of the configuration.
base::Result<std::vector<toolinstall::Component>> ToolComponents(Server& s) {
  auto servers = BRV_TRY(s.store->ListServers());
  auto jobs = BRV_TRY(s.store->ListJobs());
  auto storages = BRV_TRY(s.store->ListStorages());
  auto have = toolinstall::HaveOf(ToolRegistry(s));
  return toolinstall::Components(*have, s.tool_installer->platform(),
                                 toolinstall::NeedOf(servers, jobs, storages));
}

// A list of text ids under key; absent or null is empty.
base::Result<std::vector<std::string>> IDList(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(std::string(key));
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(JSONTypeError(*it, key, "list"));
  for (const auto& v : *it) {
    // One element of another type refuses the whole list: ["a", 1] is an error and does not yield
    // "a".
    if (!v.is_string()) return base::Fail(JSONTypeError(v, key, "list"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json JobJSON(const std::optional<toolinstall::Job>& job) {
  if (!job) return nullptr;
  nlohmann::ordered_json j = *job;
  return j;
}

// The separator goes in only once out has text, so {"a", "b"} gives "a, b" and an empty list gives
// "".
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

base::Status Web::ToolInstallStatus(ResponseWriter& w, Request&) {
  if (s.tool_installer == nullptr) return base::Fail(NoInstaller());
  auto components = BRV_TRY(ToolComponents(s));
  auto [can, reason] = s.tool_installer->platform().CanInstall();
  Json comps = Json::array();
  for (const auto& c : components) {
    nlohmann::ordered_json j = c;
    comps.push_back(j);
  }
  auto rec = toolinstall::RecommendedIDs(components);
  nlohmann::ordered_json platform = s.tool_installer->platform();
  Json out = Json::object();
  out["platform"] = platform;
  out["can_install"] = can;
  out["reason"] = reason;
  out["components"] = comps;
  // With nothing to recommend the field is null, not an empty array.
  out["recommended"] = rec.empty() ? Json(nullptr) : Json(rec);
  out["job"] = JobJSON(s.tool_installer->Status());
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::ToolInstallStart(ResponseWriter& w, Request& r) {
  if (s.tool_installer == nullptr) return base::Fail(NoInstaller());
  Json body = BRV_TRY(ReadJSONObject(w, r));
  CanonicalKeys(body, {"components", "recommended", "allow_unverified"});
  auto ids = BRV_TRY(IDList(body, "components"));
  auto allow = BRV_TRY(IDList(body, "allow_unverified"));
  bool recommended = false;
  // Absent and null both leave the flag false; a value such as "true" in quotes is refused.
  if (auto it = body.find("recommended"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(JSONTypeError(*it, "recommended", "bool"));
    recommended = it->get<bool>();
  }
  auto components = BRV_TRY(ToolComponents(s));
  if (recommended) {
    // The recommended set replaces the ids given under components and is not merged with them.
    ids = toolinstall::RecommendedIDs(components);
    if (ids.empty()) return base::Fail(HttpError(400, "every tool the configuration needs is installed"));
  }
  const AuthInfo* who = AuthFrom(r);
  std::string by = who != nullptr ? who->user.username : "";
  toolinstall::RunOptions opts;
  opts.allow_unverified.insert(allow.begin(), allow.end());
  if (auto st = s.tool_installer->Start(components, ids, by, opts); !st) {
    // A job already running is a conflict (409); every other refusal by Start is answered as a bad
    // request (400).
    if (base::Is(st.error(), toolinstall::ErrInstallRunning()))
      return base::Fail(HttpError(409, st.error().Message()));
    return base::Fail(HttpError(400, st.error().Message()));
  }
  // By now ids holds what was really started, so a recommended request is audited with the ids it
  // resolved to.
  Audit(r, "tools_install", "system", JoinIDs(ids));
  // Downloads that nothing published can check are the admin's decision: kept on record.
  if (!allow.empty()) Audit(r, "tools_install_unverified", "system", JoinIDs(allow));
  WriteJSON(w, 200, Json{{"job", JobJSON(s.tool_installer->Status())}});
  return {};
}

base::Status Web::ToolInstallCancel(ResponseWriter& w, Request& r) {
  if (s.tool_installer == nullptr) return base::Fail(NoInstaller());
  // A false result means there was nothing to cancel, and then no audit entry is written.
  if (!s.tool_installer->Cancel()) return base::Fail(HttpError(409, "no installation is running"));
  Audit(r, "tools_install_cancel", "system", "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
