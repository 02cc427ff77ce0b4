// The route table: every JSON API endpoint, its minimum role and its handler. Rows without a
// handler are served by the handlers of their own API resources; until those are in the table
// they pass the wrapper's checks and answer like a path without a route.

#include "internal/api/routes_table.h"

#include <nlohmann/json.hpp>

namespace brevane::api {

// Holds the one list of API endpoints and derives from it which optional parts of the product the
// UI may offer. Routes walks the rows to register them, RoutePatterns copies out their patterns
// and roles, and Features looks single rows up to see whether a handler is set. Since all of them
// read the same array, giving a row a handler both puts the endpoint into service and can switch
// on its feature flag. A row with a null handler is still registered, but Features counts it as
// not served.
Json Web::Features() const {
  // Compares the full pattern, method and placeholders included, and the first equal row decides.
  // For "GET /api/agents" the row names AgentsList, so the result is true. A pattern that is not
  // in the table gives false just like a row without a handler, so after a route is renamed the
  // flag goes off with no compile error; the strings below must follow the table.
  auto served = [](std::string_view pattern) {
    for (const RouteRow& row : RouteRows())
      if (row.pattern == pattern) return row.fn != nullptr;
    return false;
  };
  // Starts as an object, because a default Json value is null.
  Json out = Json::object();
  // One GET route stands for the whole group. The flag tells that the list endpoint has a handler,
  // not that an agent is connected or that the other agent routes are served. It depends on the
  // table alone, so it is the same for every user and does not change while the program runs.
  out["agents"] = served("GET /api/agents");
  out["wireguard"] = served("GET /api/wireguard");
  out["update"] = served("GET /api/update");
  // The UI's API & MCP page reads the tool list: the endpoint alone does not make the page.
  out["mcp"] = served("POST /api/mcp") && served("GET /api/mcp/tools");
  return out;
}

// Each row gives the pattern, the minimum role, the handler and, for the sign-in routes, a body
// limit; the other rows leave the limit at the default in RouteRow. An empty role makes the
// wrapper skip sign-in, role and read-only checks, so those handlers receive the request without a
// SetAuth. This holds for the sign-in routes, GET /api/branding/logo and POST /api/mcp. Any other
// role must be a name that store::RoleLevel can rank, since the wrapper compares levels and not
// names.
const std::array<RouteRow, kRouteCount>& RouteRows() {
  // kRouteCount has to change with the rows. One row too many does not compile, but one too few
  // does: the array then ends in a row of default values, which Routes would register as well. A
  // new row also takes part in the read-only rule by its method: a GET is open to read-only tokens
  // until it is added to kReadOnlyRefusedGets, and a write is closed to them until it is added to
  // kReadOnlyAllowedWrites. ChannelSave serves both a POST without an id and a PUT with one, so a
  // change to it affects creating and updating.
  static const std::array<RouteRow, kRouteCount> rows = {{
      {"GET /api/auth/status", "", &Web::AuthStatus, kMaxSignInBody},
      {"POST /api/auth/setup", "", &Web::AuthSetup, kMaxSignInBody},
      {"POST /api/auth/login", "", &Web::AuthLogin, kMaxSignInBody},
      {"POST /api/auth/logout", "", &Web::AuthLogout, kMaxSignInBody},
      {"GET /api/auth/sso/start", "", &Web::SSOStart, kMaxSignInBody},
      {"GET /api/auth/sso/callback", "", &Web::SSOCallback, kMaxSignInBody},
      {"POST /api/auth/sso/totp", "", &Web::SSOTOTP, kMaxSignInBody},
      {"GET /api/me", "viewer", &Web::Me},
      {"POST /api/me/password", "viewer", &Web::MePassword},
      {"POST /api/me/totp/setup", "viewer", &Web::MeTOTPSetup},
      {"POST /api/me/totp/enable", "viewer", &Web::MeTOTPEnable},
      {"POST /api/me/totp/disable", "viewer", &Web::MeTOTPDisable},
      {"GET /api/me/tokens", "viewer", &Web::MeTokens},
      {"POST /api/me/tokens", "viewer", &Web::MeTokenCreate},
      {"DELETE /api/me/tokens/{id}", "viewer", &Web::MeTokenDelete},
      {"POST /api/me/logout-others", "viewer", &Web::MeLogoutOthers},
      {"GET /api/users", "admin", &Web::UsersList},
      {"POST /api/users", "admin", &Web::UserCreate},
      {"PUT /api/users/{id}", "admin", &Web::UserUpdate},
      {"DELETE /api/users/{id}", "admin", &Web::UserDelete},
      {"POST /api/users/{id}/reset-2fa", "admin", &Web::UserReset2FA},
      {"GET /api/servers", "viewer", &Web::ServersList},
      {"POST /api/servers", "operator", &Web::ServerCreate},
      {"POST /api/servers/test", "operator", &Web::ServerTestUnsaved},
      {"GET /api/servers/{id}", "viewer", &Web::ServerGet},
      {"PUT /api/servers/{id}", "operator", &Web::ServerUpdate},
      {"DELETE /api/servers/{id}", "operator", &Web::ServerDelete},
      {"GET /api/servers/{id}/info", "viewer", &Web::ServerInfo},
      {"GET /api/engines", "viewer", &Web::EnginesList},
      {"GET /api/agents", "viewer", &Web::AgentsList},
      {"POST /api/agents", "admin", &Web::AgentCreate},
      {"PUT /api/agents/updates", "admin", &Web::AgentUpdatesPut},
      {"PUT /api/agents/{id}", "admin", &Web::AgentUpdate},
      {"POST /api/agents/{id}/rotate", "admin", &Web::AgentRotate},
      {"POST /api/agents/{id}/update", "admin", &Web::AgentUpdateStart},
      {"POST /api/agents/{id}/update/cancel", "admin", &Web::AgentUpdateCancel},
      {"DELETE /api/agents/{id}", "admin", &Web::AgentDelete},
      {"GET /api/wireguard", "viewer", &Web::WireGuardGet},
      {"PUT /api/wireguard", "admin", &Web::WireGuardUpdate},
      {"POST /api/wireguard/peers", "admin", &Web::WGPeerCreate},
      {"PUT /api/wireguard/peers/{id}", "admin", &Web::WGPeerUpdate},
      {"POST /api/wireguard/peers/{id}/rotate", "admin", &Web::WGPeerRotate},
      {"DELETE /api/wireguard/peers/{id}", "admin", &Web::WGPeerDelete},
      {"GET /api/storage-types", "viewer", &Web::StorageTypes},
      {"GET /api/storages", "viewer", &Web::StoragesList},
      {"POST /api/storages", "operator", &Web::StorageCreate},
      {"POST /api/storages/test", "operator", &Web::StorageTestUnsaved},
      {"GET /api/storages/{id}", "viewer", &Web::StorageGet},
      {"PUT /api/storages/{id}", "operator", &Web::StorageUpdate},
      {"DELETE /api/storages/{id}", "operator", &Web::StorageDelete},
      {"POST /api/storages/{id}/test", "operator", &Web::StorageTest},
      {"GET /api/storages/{id}/browse", "operator", &Web::StorageBrowse},
      {"GET /api/storages/{id}/usage", "viewer", &Web::StorageUsage},
      {"POST /api/storages/{id}/import", "operator", &Web::StorageImport},
      {"POST /api/oauth/start", "operator", &Web::OAuthStart},
      {"POST /api/oauth/exchange", "operator", &Web::OAuthExchange},
      {"GET /api/oauth/result", "operator", &Web::OAuthResult},
      {"GET /api/oauth/callback", "viewer", &Web::OAuthCallback},
      {"GET /api/jobs", "viewer", &Web::JobsList},
      {"POST /api/jobs", "operator", &Web::JobCreate},
      {"GET /api/jobs/{id}", "viewer", &Web::JobGet},
      {"PUT /api/jobs/{id}", "operator", &Web::JobUpdate},
      {"DELETE /api/jobs/{id}", "operator", &Web::JobDelete},
      {"POST /api/jobs/{id}/run", "operator", &Web::JobRun},
      {"POST /api/jobs/{id}/toggle", "operator", &Web::JobToggle},
      {"POST /api/cron/preview", "viewer", &Web::CronPreview},
      {"GET /api/runs", "viewer", &Web::RunsList},
      {"GET /api/runs/{id}", "viewer", &Web::RunGet},
      {"GET /api/runs/{id}/log", "viewer", &Web::RunLog},
      {"POST /api/runs/{id}/cancel", "operator", &Web::RunCancel},
      {"POST /api/runs/{id}/verify", "operator", &Web::RunVerify},
      {"POST /api/runs/{id}/delete", "operator", &Web::RunDelete},
      {"POST /api/runs/{id}/restore", "operator", &Web::RunRestore},
      {"POST /api/runs/{id}/restore-check", "operator", &Web::RunRestoreCheck},
      {"POST /api/runs/{id}/copy", "operator", &Web::RunCopy},
      {"GET /api/runs/{id}/download", "operator", &Web::RunDownload},
      {"GET /api/restores", "viewer", &Web::RestoresList},
      {"GET /api/restores/{id}", "viewer", &Web::RestoreGet},
      {"GET /api/restores/{id}/log", "viewer", &Web::RestoreLog},
      {"POST /api/restores/{id}/cancel", "operator", &Web::RestoreCancel},
      {"GET /api/binlog", "viewer", &Web::BinlogOverview},
      {"GET /api/jobs/{id}/binlogs", "viewer", &Web::JobBinlogs},
      {"GET /api/jobs/{id}/binlog/log", "viewer", &Web::JobBinlogLog},
      {"POST /api/jobs/{id}/binlog/rotate", "operator", &Web::JobBinlogRotate},
      {"POST /api/jobs/{id}/binlog/restart", "operator", &Web::JobBinlogRestart},
      {"POST /api/pitr/plan", "operator", &Web::PitrPlan},
      {"GET /api/drills", "viewer", &Web::DrillsList},
      {"POST /api/drills", "operator", &Web::DrillCreate},
      {"GET /api/drills/{id}", "viewer", &Web::DrillGet},
      {"PUT /api/drills/{id}", "operator", &Web::DrillUpdate},
      {"DELETE /api/drills/{id}", "operator", &Web::DrillDelete},
      {"POST /api/drills/{id}/run", "operator", &Web::DrillRunNow},
      {"GET /api/drill-runs", "viewer", &Web::DrillRunsList},
      {"GET /api/drill-runs/{id}", "viewer", &Web::DrillRunGet},
      {"GET /api/drill-runs/{id}/log", "viewer", &Web::DrillRunLog},
      {"POST /api/drill-runs/{id}/cancel", "operator", &Web::DrillRunCancel},
      {"GET /api/activity", "viewer", &Web::Activity},
      {"GET /api/dashboard", "viewer", &Web::Dashboard},
      {"GET /api/notify-types", "viewer", &Web::NotifyTypes},
      {"GET /api/notifications", "admin", &Web::ChannelsList},
      {"POST /api/notifications", "admin", &Web::ChannelSave},
      {"PUT /api/notifications/{id}", "admin", &Web::ChannelSave},
      {"DELETE /api/notifications/{id}", "admin", &Web::ChannelDelete},
      {"POST /api/notifications/{id}/test", "admin", &Web::ChannelTest},
      {"POST /api/notifications/test", "admin", &Web::ChannelTestUnsaved},
      {"POST /api/notifications/chats", "admin", &Web::ChannelChats},
      {"POST /api/notifications/digest", "admin", &Web::ChannelDigest},
      {"GET /api/digest/preview", "admin", &Web::DigestPreview},
      {"GET /api/settings", "admin", &Web::SettingsGet},
      {"PUT /api/settings", "admin", &Web::SettingsPut},
      {"POST /api/settings/metrics-token", "admin", &Web::MetricsTokenCreate},
      {"GET /api/settings/sso", "admin", &Web::SSOSettingsGet},
      {"PUT /api/settings/sso", "admin", &Web::SSOSettingsPut},
      {"POST /api/settings/sso/test", "admin", &Web::SSOTest},
      {"GET /api/branding/logo", "", &Web::LogoGet},
      {"PUT /api/branding/logo", "admin", &Web::LogoPut},
      {"DELETE /api/branding/logo", "admin", &Web::LogoDelete},
      {"GET /api/system", "viewer", &Web::System},
      {"GET /api/update", "admin", &Web::UpdateStatus},
      {"POST /api/update/check", "admin", &Web::UpdateCheck},
      {"POST /api/update/install", "admin", &Web::UpdateInstall},
      {"POST /api/update/cancel", "admin", &Web::UpdateCancel},
      {"POST /api/update/rollback", "admin", &Web::UpdateRollback},
      {"POST /api/system/tools/refresh", "admin", &Web::ToolsRefresh},
      {"GET /api/system/tools/install", "admin", &Web::ToolInstallStatus},
      {"POST /api/system/tools/install", "admin", &Web::ToolInstallStart},
      {"POST /api/system/tools/install/cancel", "admin", &Web::ToolInstallCancel},
      {"GET /api/audit", "admin", &Web::AuditList},
      {"POST /api/mcp", "", &Web::McpEndpoint},
      {"GET /api/mcp/tools", "viewer", &Web::McpToolsInfo},
      {"GET /api/docs.md", "viewer", &Web::ApiDocsMarkdown},
  }};
  // The array is built once, on the first call, and C++ makes that safe for concurrent callers.
  // Callers share this one constant array, so references to rows stay valid until the program
  // ends.
  return rows;
}

}  // namespace brevane::api
