#pragma once
// The web layer's own state and handlers, shared by the files of this package only.
// Thread-safety: Web's handlers run on many request threads at once; its state is fixed when
// Handler runs, except the members noted as guarded (setup token, logo cache, indexing switch).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/shared_build.h"
#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace brevane::notify {
struct Digest;
}
namespace brevane::engine {
struct LogStatus;
}
namespace brevane::oidc {
class Provider;
}

namespace brevane::api {

struct DashboardReads;  // dashboard.cc
struct McpTool;         // mcp.h
struct McpMemo;         // mcp.h

using Json = store::Json;
using httpx::Request;
using httpx::ResponseWriter;

// An error that carries its HTTP answer: the status and the message (its text).
base::Error HttpError(int code, std::string msg);
// A 400 answer with the message.
base::Error Bad(std::string msg);
// A 400 answer "a WHAT with this name already exists" for the catalogue's UNIQUE violation;
// any other error unchanged.
base::Error UniqueOr(const base::Error& e, std::string_view what);
// The minutes a sign-in lockout still lasts, rounded up, as the refusal tells them.
int MinutesLeft(auth::Limiter::Duration left);
// One attempt reserved on a limiter under a key for each of the caller's addresses (ClientIPs), so
// that a caller named by two addresses is limited under both. Not thread-safe; one per request.
class Attempts {
 public:
  // The keys are prefix + address.
  Attempts(auth::Limiter& limiter, std::string_view prefix, const std::vector<std::string>& ips);
  // Reserves the attempt under every key (Limiter::Take). Zero: go ahead. More than zero: a key is
  // locked for that long, and no attempt stays reserved.
  auth::Limiter::Duration Take();
  // Gives the reserved attempt back under every key.
  void Release();
  // Forgets every key (after a success).
  void Reset();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  auth::Limiter& limiter_;
  std::vector<std::string> keys_;
};
// The status and message of the first error in the chain that carries a status; none otherwise.
struct HttpAnswer {
  int code;
  std::string msg;
};
std::optional<HttpAnswer> FindHttpError(const base::Error& e);

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "brevane_session";

// The caller of a routed request, stored by the route wrapper.
struct AuthInfo {
  store::User user;
  std::optional<store::Session> session;
  std::optional<store::APIToken> token;
};
const AuthInfo* AuthFrom(const Request& r);
// The caller of a request that passed the route wrapper's sign-in check, which always sets it.
const AuthInfo& Caller(const Request& r);
// A 503 answer when the server has no task runner.
base::Status NeedRunner(const Server& s);
void SetAuth(Request& r, AuthInfo info);

// One destination of readJSON: a key and where its value goes. Optional destinations stay unset
// when the key is absent or null.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, std::optional<std::string>*, std::optional<bool>*> dst;
};
inline constexpr int64_t kMaxJSONBody = 4 << 20;
// The body limit of the sign-in routes that anybody may call (status, set-up, sign-in, sign-out and
// the single sign-on steps): their bodies take a few hundred bytes, so a larger one is refused with
// 413 before it is read instead of being waited for.
inline constexpr int64_t kMaxSignInBody = 16 << 10;
// The body as JSON into the fields: Content-Type must be application/json (415), at most 4 MiB,
// only the first value read, keys matched without regard to letter case, unknown keys ignored.
base::Status ReadJSON(ResponseWriter& w, Request& r, std::initializer_list<Field> fields);
// The value as a JSON answer ("application/json; charset=utf-8", "no-store", closing newline).
void WriteJSON(ResponseWriter& w, int status, const Json& v);
// The same answer from JSON text already made (ending with its new line, as WriteJSON writes it).
void WriteJSONText(ResponseWriter& w, int status, std::string_view text);
// The named wildcard as an id above 0, else 400 "invalid id".
base::Result<int64_t> PathID(const Request& r, std::string_view name);
// The query parameter as an integer, else the default.
int64_t QueryInt(const Request& r, std::string_view key, int64_t def);
// A query parameter that must be a whole number of at least lo (and at most hi when hi > 0); an
// empty value keeps the default. Else 400 "invalid <key> \"<value>\" — <advice>".
base::Result<int64_t> StrictQueryNumber(const Request& r, std::string_view key, int64_t def, int64_t lo,
                                        int64_t hi, std::string_view advice);
// The search and paging that the web UI asks a long list with, one page at a time. `paged` is
// false when the request names none of `q`, `limit` and `offset`: the list is then answered whole,
// as before. A limit outside 1 to kMaxListLimit or a negative or malformed offset is a 400.
inline constexpr int64_t kMaxListLimit = 500;
struct ListQuery {
  bool paged = false;
  std::string needle{};  // the trimmed search text in lower case; empty matches everything
  int64_t limit = 50;
  int64_t offset = 0;
};
base::Result<ListQuery> ParseListQuery(const Request& r);
// Whether the job's name or its server's name holds the needle (lower case), letter case ignored.
bool JobMatches(const store::Job& job, std::string_view needle);
// Whether a read-only API token may use the route.
bool ReadOnlyAllows(std::string_view pattern);
// The route patterns in table order, each with its minimum role word (empty: no authentication).
std::span<const std::pair<std::string_view, std::string_view>> RoutePatterns();

// The user-name rule of sign-up and user administration (store::ValidUsername).
bool ValidUsername(std::string_view name);
// Whether the text holds a code below 32 or 127 (line breaks, NUL, escape sequences).
bool HasControl(std::string_view s);
// The one rule for the name of every named record (servers, storages, jobs, drills, channels,
// tokens): no control character and at most kMaxNameChars characters, as 400 "the <what> ...".
inline constexpr size_t kMaxNameChars = 200;
base::Status CheckName(std::string_view name, std::string_view what);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// Standard padded base64.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
// The QR code of the text as a PNG (level M, 6 pixels a module); none when it cannot be made.
std::optional<std::string> QRCodePNG(std::string_view text);

// The server's tool registry, or a registry of this process when serve set none.
engine::Tools& ToolRegistry(Server& s);
// The body as one JSON object, with ReadJSON's checks (content type, size, syntax); a null body
// gives an empty object.
// The request's JSON body, its first value (415, 400 and the body limit as ReadJSON answers them).
base::Result<Json> ReadJSONValue(ResponseWriter& w, Request& r);
// One query parameter of a list route: the name its handler reads, and what it means in the
// reference's words.
struct QueryParam {
  std::string_view name;
  std::string_view doc;  // empty: the name says it
};
// The run list's parameters (GET /api/runs), the handler's own list: it reads each by its entry,
// and the reference names them from it.
std::span<const QueryParam> RunListQuery();
// The same checks of content type, size and emptiness; the body as sent, not parsed yet.
base::Result<std::string> ReadJSONText(ResponseWriter& w, Request& r);
// Body text as one JSON value (the first), with the refusals in the one style.
base::Result<Json> ParseJSONBody(std::string_view text);
base::Result<Json> ReadJSONObject(ResponseWriter& w, Request& r);
// The one style of a refused JSON body: 400 "invalid JSON: <what>", in our words, never the
// parser's own text. JSONTypeError names the key and what it must hold: want is one of "string",
// "bool", "int", "object", "list", "map" (an object of strings).
base::Error JSONError(std::string_view what);
base::Error JSONTypeError(const Json& v, std::string_view key, std::string_view want);
// A body that is not an object.
base::Error JSONNotObject(const Json& v);
// Renames each key found only in another letter case to its own spelling (an exact key wins), so
// that a body is read as ReadJSON reads it.
void CanonicalKeys(Json& obj, std::initializer_list<std::string_view> keys);
// A JSON object of text values (a settings map); another value type is a 400 naming the key.
base::Result<std::map<std::string, std::string>> StringMapFrom(const Json& v, std::string_view key);

std::string NewSetupToken();
std::string NormalizeSetupToken(std::string_view text);

// Work a handler starts and does not wait for (a server's detection after a save). Each task runs
// on its own thread under a context of its own; the destructor cancels that context and waits for
// every task, so no task outlives the web layer.
class BackgroundTasks {
 public:
  BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();
  void Go(std::function<void(const base::ContextPtr&)> fn);
  void Wait();  // every task started so far has finished

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::ContextPtr ctx_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Credentials that passed authentication a moment ago, with their owner, so that a busy caller
// does not cost two catalogue reads on every request. An entry serves only while the catalogue's
// account version (Store::AccountsVersion) is the one it was read at, and for at most the time to
// live: any write to users, sessions or API tokens through this process (sign-out, a revoked
// token, a locked, deleted or demoted account, a new password) drops every entry at once, and a
// change made by another process on the same file shows within the time to live. Only good
// credentials are kept, under the SHA-256 of what was presented. Times are the web layer's clock;
// an entry that seems to come from the future (the clock was set back) is not used. Safe for
// concurrent use.
class CredentialCache {
 public:
  struct Entry {
    uint64_t version = 0;  // the account version read before the rows were
    TimePoint loaded;
    store::User user;
    std::optional<store::Session> session;
    std::optional<store::APIToken> token;
  };
  // At most this many entries; a full cache first forgets the stale ones, then everything.
  static constexpr size_t kMaxEntries = 4096;

  std::shared_ptr<const Entry> Find(const std::string& key, uint64_t version, TimePoint now,
                                    std::chrono::nanoseconds ttl);
  void Put(const std::string& key, std::shared_ptr<const Entry> e, std::chrono::nanoseconds ttl);
  size_t Size();

 private:
  std::mutex mu_;
  uint64_t version_ = 0;  // the version of every entry held
  std::unordered_map<std::string, std::shared_ptr<const Entry>> map_;
};

class StaticUI;
struct DrillInput;  // the body of a drill (drills.cc)
struct SSOState;    // the single sign-on flows, second factors and providers (sso.h)
struct SSOFlow;
struct SSOIdentity;
struct SSOPending;

// Texts with the blanks around them removed, empty ones and later exact repeats dropped.
std::vector<std::string> CleanList(const std::vector<std::string>& in);
// The Content-Disposition value of an attachment with that file name.
std::string ContentDisposition(std::string_view filename);
// A direct request from this machine: no forwarding header, a loopback peer address.
bool FromLocalhost(const Request& r);
// The dashboard's one warning about a running log archiver (the first rule that holds: failing,
// upload failing, more than 5 files waiting, lag past lag_minutes when that is above 0), if any.
std::optional<std::string> ArchiverWarning(const engine::LogStatus& st, int lag_minutes);

class Web {
 public:
  using HandlerFunc = base::Status (Web::*)(ResponseWriter&, Request&);

  explicit Web(Server& server);
  ~Web();

  Server& s;

  // ---- state ----
  std::string build;  // the UI build id
  // The job list and the metrics, shared by the requests that arrive while one is made for the
  // same content of the catalogue.
  SharedBuilds shared;
  // The gzip form of the metrics text served last (metrics_gzip_of, only watched: an older text
  // is not kept for it), for the scrapers that take it.
  std::mutex metrics_gzip_mu;
  std::weak_ptr<const std::string> metrics_gzip_of;
  SharedBuilds::Text metrics_gzip;
  // The start page's reads of the catalogue, kept for one content of it (its epoch); requests
  // that need them while they are being read for their epoch wait for that reading.
  std::mutex dashboard_mu;
  std::condition_variable dashboard_cv;
  uint64_t dashboard_epoch = 0;                           // guarded by dashboard_mu
  std::shared_ptr<const DashboardReads> dashboard_reads;  // guarded by dashboard_mu
  uint64_t dashboard_reading = 0;                         // the epoch being read; guarded by dashboard_mu
  // The MCP tools, made once: they depend on nothing that changes while serving.
  std::once_flag mcp_tools_once;
  std::shared_ptr<const std::vector<McpTool>> mcp_tools;
  // The last result of each memo tool, by name.
  std::mutex mcp_memo_mu;
  std::unordered_map<std::string, std::shared_ptr<const McpMemo>> mcp_memos;  // guarded by mcp_memo_mu
  std::mutex setup_mu;
  std::string setup_token;                     // normalised; empty when none is active
  std::string setup_token_path;                // empty when no file is wanted
  std::unique_ptr<auth::Limiter> setup_limit;  // made on first use
  auth::TOTPGuard totp;
  CredentialCache creds;
  std::chrono::nanoseconds creds_ttl = std::chrono::seconds(1);  // set before serving
  std::atomic<bool> allow_indexing{false};
  std::mutex wg_mu;  // held by every changing WireGuard handler over its whole sequence
  std::mutex logo_mu;
  std::optional<store::Logo> logo_cache;  // guarded by logo_mu
  bool logo_loaded = false;               // guarded by logo_mu
  std::unique_ptr<httpx::ServeMux> mux;   // the route table and the UI files
  httpx::ServeMux* api = nullptr;         // the route table without the outer chain
  std::map<std::string, std::string, std::less<>> route_roles;
  std::map<std::string, httpx::BodyLimit, std::less<>> route_body_limits;  // written only by Routes
  std::unique_ptr<StaticUI> ui;
  std::unique_ptr<SSOState> sso;  // guarded by its own mutex
  BackgroundTasks background;     // last member: its tasks end before the rest goes

  // ---- request helpers ----
  TimePoint Now() const;
  // The caller's addresses: the connection's peer, or what a trusted proxy's forwarding headers
  // name. Two when the proxy's X-Forwarded-For and X-Real-IP name different clients (one of them
  // is then the client's own word, and the server cannot tell which): sign-in limits count against
  // both. Only the header named by -client-ip-header is read when one is named.
  std::vector<std::string> ClientIPs(const Request& r) const;
  // ClientIPs joined by ", ", as the audit log and the session record keep it.
  std::string ClientIP(const Request& r) const;
  bool IsHTTPS(const Request& r) const;
  // An audit entry for the signed-in caller of the request (nobody when none).
  void Audit(const Request& r, const std::string& action, const std::string& target,
             const std::string& details);
  void AuditAs(const Request& r, std::optional<int64_t> user_id, const std::string& username,
               const std::string& action, const std::string& target, const std::string& details);
  void WriteErr(ResponseWriter& w, const base::Error& err);

  // ---- chain and routes ----
  httpx::Handler Build();
  void Routes(httpx::ServeMux& m);
  void Route(httpx::ServeMux& m, std::string_view pattern, std::string_view role, HandlerFunc fn,
             int64_t refuse_over = -1);
  // The body limit of the route that serves the request: the JSON reader's, which the handler
  // judges, or a smaller one that the server refuses; none outside the route table.
  httpx::BodyLimit RouteBodyLimit(const Request& r) const;
  void ServeRouted(ResponseWriter& w, Request& r, const std::string& pattern, const std::string& role,
                   HandlerFunc fn);
  base::Status NoHandler(ResponseWriter& w, Request& r);

  // ---- authentication ----
  base::Result<AuthInfo> Authenticate(Request& r);
  base::Result<store::Session> StartSession(ResponseWriter& w, Request& r, const store::User& u,
                                            bool remember);
  Json UserView(const store::User& u) const;
  bool UseTOTP(int64_t user_id, std::string_view secret, std::string_view code);

  // ---- sign-in and setup ----
  base::Status AuthStatus(ResponseWriter& w, Request& r);
  base::Status AuthLogin(ResponseWriter& w, Request& r);
  base::Status AuthLogout(ResponseWriter& w, Request& r);
  base::Status AuthSetup(ResponseWriter& w, Request& r);
  base::Status CheckSetupToken(std::string_view typed, const std::vector<std::string>& ips, const Request& r);

  // ---- single sign-on (sso.cc, sso_settings.cc) ----
  base::Result<std::shared_ptr<oidc::Provider>> SSOProvider(const base::ContextPtr& ctx,
                                                            const std::string& issuer, bool force);
  std::string SSORedirectURL(const Request& r);
  std::string SSOBegin(ResponseWriter& w, const Request& r, SSOFlow flow);
  std::optional<SSOFlow> SSOTake(const Request& r);
  base::Result<SSOIdentity> SSOIdentify(const Request& r, const SSOFlow& flow, const std::string& code);
  struct SSOResolved {
    store::User user;
    std::string note;
  };
  base::Result<SSOResolved> SSOUser(const Request& r, const SSOIdentity& id, bool dry,
                                    const store::SSOConfig& cfg);
  // Which optional parts this build serves: {"agents", "wireguard", "update", "mcp"}, each true
  // once its endpoints have handlers, so the UI asks only for what exists.
  Json Features() const;
  base::Result<store::User> SSOLink(const Request& r, const SSOIdentity& id, const SSOFlow& flow);
  std::string SSOUsername(const SSOIdentity& id);
  void SSOPend(ResponseWriter& w, const Request& r, int64_t user_id, bool remember,
               const std::string& issuer);
  std::optional<std::pair<std::string, SSOPending>> SSOPendingFrom(const Request& r);
  void SSOStatus(const Request& r, Json& out);
  base::Status SSOPage(ResponseWriter& w, int status, const std::string& title, const std::string& body_html,
                       const std::string& href, const std::string& link_text);
  base::Status SSOTestPage(ResponseWriter& w, const Request& r, const SSOFlow& flow,
                           const base::Result<SSOIdentity>& id);
  base::Result<store::SSOConfig> SSOConfigFrom(ResponseWriter& w, Request& r);
  Json SSOSettingsView(const store::SSOConfig& c, const Request& r);
  base::Status SSOStart(ResponseWriter& w, Request& r);
  base::Status SSOCallback(ResponseWriter& w, Request& r);
  base::Status SSOTOTP(ResponseWriter& w, Request& r);
  base::Status SSOSettingsGet(ResponseWriter& w, Request& r);
  base::Status SSOSettingsPut(ResponseWriter& w, Request& r);
  base::Status SSOTest(ResponseWriter& w, Request& r);

  // ---- profile, tokens, users ----
  base::Status RecheckPassword(const store::User& u, std::string_view password, const std::string& message);
  base::Status ConfirmIdentity(const Request& r, const store::User& u, std::string_view password,
                               const std::string& message);
  base::Status Me(ResponseWriter& w, Request& r);
  base::Status MePassword(ResponseWriter& w, Request& r);
  base::Status MeTOTPSetup(ResponseWriter& w, Request& r);
  base::Status MeTOTPEnable(ResponseWriter& w, Request& r);
  base::Status MeTOTPDisable(ResponseWriter& w, Request& r);
  base::Status MeTokens(ResponseWriter& w, Request& r);
  base::Status MeTokenCreate(ResponseWriter& w, Request& r);
  base::Status MeTokenDelete(ResponseWriter& w, Request& r);
  base::Status MeLogoutOthers(ResponseWriter& w, Request& r);
  base::Status UsersList(ResponseWriter& w, Request& r);
  base::Status UserCreate(ResponseWriter& w, Request& r);
  base::Status UserUpdate(ResponseWriter& w, Request& r);
  base::Status UserDelete(ResponseWriter& w, Request& r);
  base::Status UserReset2FA(ResponseWriter& w, Request& r);

  // ---- servers, storages, OAuth, channels, settings, system, audit ----
  base::Status ServersList(ResponseWriter& w, Request& r);
  base::Status ServerGet(ResponseWriter& w, Request& r);
  base::Status ServerCreate(ResponseWriter& w, Request& r);
  base::Status ServerTestUnsaved(ResponseWriter& w, Request& r);
  base::Status ServerUpdate(ResponseWriter& w, Request& r);
  base::Status ServerDelete(ResponseWriter& w, Request& r);
  base::Status ServerInfo(ResponseWriter& w, Request& r);
  base::Status EnginesList(ResponseWriter& w, Request& r);
  base::Status StorageTypes(ResponseWriter& w, Request& r);
  base::Status StoragesList(ResponseWriter& w, Request& r);
  base::Status StorageGet(ResponseWriter& w, Request& r);
  base::Status StorageCreate(ResponseWriter& w, Request& r);
  base::Status StorageTestUnsaved(ResponseWriter& w, Request& r);
  base::Status StorageUpdate(ResponseWriter& w, Request& r);
  base::Status StorageDelete(ResponseWriter& w, Request& r);
  base::Status StorageTest(ResponseWriter& w, Request& r);
  base::Status StorageBrowse(ResponseWriter& w, Request& r);
  base::Status StorageUsage(ResponseWriter& w, Request& r);
  base::Status StorageImport(ResponseWriter& w, Request& r);
  base::Status OAuthStart(ResponseWriter& w, Request& r);
  base::Status OAuthExchange(ResponseWriter& w, Request& r);
  base::Status OAuthResult(ResponseWriter& w, Request& r);
  base::Status OAuthCallback(ResponseWriter& w, Request& r);
  base::Status NotifyTypes(ResponseWriter& w, Request& r);
  base::Status ChannelsList(ResponseWriter& w, Request& r);
  base::Status ChannelSave(ResponseWriter& w, Request& r);
  base::Status ChannelDelete(ResponseWriter& w, Request& r);
  base::Status ChannelTest(ResponseWriter& w, Request& r);
  base::Status ChannelTestUnsaved(ResponseWriter& w, Request& r);
  base::Status ChannelChats(ResponseWriter& w, Request& r);
  base::Status SettingsGet(ResponseWriter& w, Request& r);
  base::Status SettingsPut(ResponseWriter& w, Request& r);
  base::Status System(ResponseWriter& w, Request& r);
  base::Status ToolsRefresh(ResponseWriter& w, Request& r);
  base::Status ToolInstallStatus(ResponseWriter& w, Request& r);
  base::Status ToolInstallStart(ResponseWriter& w, Request& r);
  base::Status ToolInstallCancel(ResponseWriter& w, Request& r);
  base::Status AuditList(ResponseWriter& w, Request& r);
  // The public base URL: the base_url setting without trailing slashes, else the configured one.
  std::string BaseURL();

  // ---- restore drills (drills.cc) ----
  base::Status ApplyDrill(const DrillInput& in, store::Drill& d);
  Json DrillView(const store::Drill& d);
  base::Status DrillsList(ResponseWriter& w, Request& r);
  base::Status DrillCreate(ResponseWriter& w, Request& r);
  base::Status DrillGet(ResponseWriter& w, Request& r);
  base::Status DrillUpdate(ResponseWriter& w, Request& r);
  base::Status DrillDelete(ResponseWriter& w, Request& r);
  base::Status DrillRunNow(ResponseWriter& w, Request& r);
  base::Status DrillRunsList(ResponseWriter& w, Request& r);
  base::Status DrillRunGet(ResponseWriter& w, Request& r);
  base::Status DrillRunLog(ResponseWriter& w, Request& r);
  base::Status DrillRunCancel(ResponseWriter& w, Request& r);

  // ---- branding and robots ----
  std::optional<store::Logo> Logo();
  void SetLogo(std::optional<store::Logo> logo);
  std::string BrandIndex(std::string page);
  Json BrandView();
  base::Status LogoGet(ResponseWriter& w, Request& r);
  base::Status LogoPut(ResponseWriter& w, Request& r);
  base::Status LogoDelete(ResponseWriter& w, Request& r);
  bool NoIndex() const { return !allow_indexing.load(); }
  std::string RenderIndex(std::string page);
  void RobotsTxt(ResponseWriter& w, Request& r);

  // ---- jobs ----
  base::Zone SettingsZone();
  // The zone of the settings' timezone, as SettingsZone answers it for those settings.
  static base::Zone ZoneOf(const store::Settings& settings);
  // Puts the job's schedule in force (after a create, change, switch or delete).
  base::Status ReloadSchedules(int64_t job_id);
  base::Status ApplyJob(const Json& body, store::Job& job, bool admin);
  Json JobView(const store::Job& job);
  // JobView's compact text, byte for byte, appended to out.
  void AppendJobView(std::string& out, const store::Job& job);
  // The JSON text (with its line end) of the array of every job's view, in the job list's order, each the
  // same as JobView's: every job's newest run and newest drill run come from one statement each
  // instead of two per job.
  base::Result<std::string> JobViews();
  base::Status JobsList(ResponseWriter& w, Request& r);
  base::Status JobGet(ResponseWriter& w, Request& r);
  base::Status JobCreate(ResponseWriter& w, Request& r);
  base::Status JobUpdate(ResponseWriter& w, Request& r);
  base::Status JobDelete(ResponseWriter& w, Request& r);
  base::Status JobRun(ResponseWriter& w, Request& r);
  base::Status JobToggle(ResponseWriter& w, Request& r);
  base::Status CronPreview(ResponseWriter& w, Request& r);

  // ---- runs, restores, download ----
  base::Status SendLog(ResponseWriter& w, Request& r, const std::string& path);
  base::Status RunsList(ResponseWriter& w, Request& r);
  base::Status RunGet(ResponseWriter& w, Request& r);
  base::Status RunLog(ResponseWriter& w, Request& r);
  base::Status RunCancel(ResponseWriter& w, Request& r);
  base::Status RunVerify(ResponseWriter& w, Request& r);
  base::Status RunCopy(ResponseWriter& w, Request& r);
  base::Status RunDelete(ResponseWriter& w, Request& r);
  base::Status RunRestoreCheck(ResponseWriter& w, Request& r);
  base::Status RunRestore(ResponseWriter& w, Request& r);
  base::Status RestoresList(ResponseWriter& w, Request& r);
  base::Status RestoreGet(ResponseWriter& w, Request& r);
  base::Status RestoreLog(ResponseWriter& w, Request& r);
  base::Status RestoreCancel(ResponseWriter& w, Request& r);
  base::Status RunDownload(ResponseWriter& w, Request& r);

  // ---- log archives and point-in-time plans (binlog.cc) ----
  base::Status BinlogOverview(ResponseWriter& w, Request& r);
  base::Status JobBinlogs(ResponseWriter& w, Request& r);
  base::Status JobBinlogLog(ResponseWriter& w, Request& r);
  base::Status JobBinlogRotate(ResponseWriter& w, Request& r);
  base::Status JobBinlogRestart(ResponseWriter& w, Request& r);
  base::Status PitrPlan(ResponseWriter& w, Request& r);

  // ---- agents (agents.cc) ----
  // The address at which agents reach this server: the public base URL, else the request's own
  // scheme and host (the forwarding headers only from a trusted proxy).
  std::string ServerURL(const Request& r);
  std::string ReleaseURL();
  void SetupInfo(const Request& r, Json& out);
  Json AgentView(const store::Agent& a);
  Json AgentUpdatesInfo();
  // ---- self-update (updates.cc) ----
  base::Status UpdateStatus(ResponseWriter& w, Request& r);
  base::Status UpdateCheck(ResponseWriter& w, Request& r);
  base::Status UpdateInstall(ResponseWriter& w, Request& r);
  base::Status UpdateCancel(ResponseWriter& w, Request& r);
  base::Status UpdateRollback(ResponseWriter& w, Request& r);

  base::Status AgentsList(ResponseWriter& w, Request& r);
  base::Status AgentCreate(ResponseWriter& w, Request& r);
  base::Status AgentUpdatesPut(ResponseWriter& w, Request& r);
  base::Status AgentUpdate(ResponseWriter& w, Request& r);
  base::Status AgentRotate(ResponseWriter& w, Request& r);
  base::Status AgentUpdateStart(ResponseWriter& w, Request& r);
  base::Status AgentUpdateCancel(ResponseWriter& w, Request& r);
  base::Status AgentDelete(ResponseWriter& w, Request& r);
  // The agents' own endpoints (no sign-in: the manager checks the agent key).
  void AgentConnect(ResponseWriter& w, Request& r);
  void AgentStream(ResponseWriter& w, Request& r);
  void AgentRelease(ResponseWriter& w, Request& r);

  // ---- WireGuard (wireguard.cc) ----
  base::Result<store::WireGuard> WGDefaults(bool new_key);
  std::string WGEndpoint(const Request& r, const store::WireGuard& set);
  base::Status ApplyWG();
  base::Result<Json> WGSetup(const Request& r, const store::WGPeer& p, const std::string& peer_private,
                             const store::WireGuard& set);
  Json WGPeerView(const store::WGPeer& p, const Json& status);
  base::Status WireGuardGet(ResponseWriter& w, Request& r);
  base::Status WireGuardUpdate(ResponseWriter& w, Request& r);
  base::Status WGPeerCreate(ResponseWriter& w, Request& r);
  base::Status WGPeerUpdate(ResponseWriter& w, Request& r);
  base::Status WGPeerRotate(ResponseWriter& w, Request& r);
  base::Status WGPeerDelete(ResponseWriter& w, Request& r);

  // ---- dashboard and metrics ----
  Json TasksJSON();
  base::Status Dashboard(ResponseWriter& w, Request& r);
  base::Status Activity(ResponseWriter& w, Request& r);
  void MetricsEndpoint(ResponseWriter& w, Request& r);
  base::Status MetricsTokenCreate(ResponseWriter& w, Request& r);
  base::Result<notify::Digest> LastWeekDigest();
  base::Status DigestPreview(ResponseWriter& w, Request& r);
  base::Status ChannelDigest(ResponseWriter& w, Request& r);

  // ---- the MCP endpoint (mcp.cc): authenticates by itself, bearer API tokens only ----
  base::Status McpEndpoint(ResponseWriter& w, Request& r);
  // ---- the tool list and the API reference (mcp_docs.cc) ----
  // Every tool of the catalogue with its route's role, whether it writes, needs Manage access,
  // may remove data, and whether the account (none: false) has the role.
  Json McpToolInfos(const AuthInfo* who);
  base::Status McpToolsInfo(ResponseWriter& w, Request& r);
  base::Status ApiDocsMarkdown(ResponseWriter& w, Request& r);
  // The whole Markdown reference for the origin (empty: unknown, the paths stay relative).
  std::string ApiReference(const std::string& origin);
};

// The UI file server under "/".
class StaticUI {
 public:
  StaticUI(std::shared_ptr<const FileTree> fs, bool dev);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  base::Result<std::string> Index() const;

  const std::string& build() const { return build_; }
  // The index page callback (branding and robots); set once before serving.
  void SetPage(std::function<std::string(std::string)> fn) { page_fn_ = std::move(fn); }

 private:
  void ServeFile(ResponseWriter& w, Request& r, const std::string& path, bool immutable) const;
  void ServeIndex(ResponseWriter& w, Request& r) const;

  std::shared_ptr<const FileTree> fs_;
  bool dev_;
  std::string build_;
  std::map<std::string, std::string, std::less<>> etags_;
  std::function<std::string(std::string)> page_fn_;
};

bool IsBuild(std::string_view text);
// The entity tag of a file's bytes: the first 20 hex characters of its SHA-256 in double quotes.
std::string ETagOf(std::string_view bytes);

}  // namespace brevane::api
