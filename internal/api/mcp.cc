// The MCP endpoint at /api/mcp: JSON-RPC 2.0, one message per POST, stateless, tools only. Each
// tool call runs as in-process requests through the route table with the caller's own bearer
// token, so the routes' roles, the read-only rule, validation and audit apply unchanged.

#include "internal/api/mcp.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/drivers/drivers.h"

namespace brevane::api {

namespace {

// The order matters: initialize offers the first entry to a client that asks for a version not
// listed here.
constexpr std::array<std::string_view, 4> kMcpVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                          "2024-11-05"};
// 16 MiB for each in-process answer; McpRecorder refuses the write that would go beyond it.
constexpr size_t kMcpAnswerMax = 16 << 20;

Json McpRPCError(int code, std::string msg) { return Json{{"code", code}, {"message", std::move(msg)}}; }

// The answer with the id as its JSON text, exactly as the request wrote it.
void McpWriteRPC(ResponseWriter& w, std::string_view id, const Json* result, const Json* error) {
  // The envelope is put together as text so that the id keeps its spelling; id must therefore
  // already be valid JSON. The replace handler swaps invalid UTF-8 for U+FFFD, where a plain dump
  // would throw.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  if (result != nullptr) out += ",\"result\":" + result->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (error != nullptr) out += ",\"error\":" + error->dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "}\n";
  // Errors go out with HTTP 200 too: at this level the failure is told in the JSON-RPC body.
  WriteJSONText(w, 200, out);
}

bool McpKnownVersion(std::string_view v) {
  return std::find(kMcpVersions.begin(), kMcpVersions.end(), v) != kMcpVersions.end();
}

// The host part, with its port, of an absolute URL ("https://a.example:8443/x" → "a.example:8443");
// empty when the text has no authority (the origin "null", for one).
std::string McpHostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  for (char c : url.substr(0, scheme))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// The answer of one in-process request, held in memory up to its cap.
class McpRecorder final : public ResponseWriter {
 public:
  httpx::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins, and later calls change nothing. Zero means that none has been set
    // yet.
    if (code == 0) code = status;
  }
  using ResponseWriter::Write;
  base::Status Write(std::span<const std::byte> data) override {
    if (code == 0) code = 200;
    // A write that would cross the cap stores nothing and sets too_large, which McpAPICall turns
    // into a 500 so that no cut-off JSON is passed on.
    if (body.size() + data.size() > kMcpAnswerMax) {
      too_large = true;
      return base::Fail(base::Error(base::ErrorKind::kIo, "answer too large"));
    }
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Ok();
  }
  int code = 0;
  std::string body;
  bool too_large = false;

 private:
  httpx::HeaderMap header_;
};

// The word must stand at the end of the name and begin it or follow an underscore: "db_password"
// matches, "password_hint" does not.
const RE2& McpSecretKeys() {
  // Only names that name nothing but secrets: "key" and "config" also name a setting in the storage
  // types' tables, so the settings of a storage are judged by its type's table instead (McpRedact).
  static const RE2 re(
      "(?i)(^|_)(password|passphrase|secret|token|private_key|preshared_key|api_key|access_key|secret_key|"
      "key_hash|token_hash|webhook_url|authorization|cookie|headers|pre_command|post_command|master_key)$");
  return re;
}

struct McpScrubRule {
  RE2 re;
  std::string with;
};
const std::array<McpScrubRule, 5>& McpScrubs() {
  static const std::array<McpScrubRule, 5> rules{{
      {R"((?i)\b([a-z][a-z0-9+.-]*://[^\s/:@]+):[^\s/@]+@)", R"(\1:[redacted]@)"},
      {R"((?i)\b(bearer|basic)\s+[a-z0-9._~+/=_-]{8,})", R"(\1 [redacted])"},
      {R"(\bvq_[A-Za-z0-9_-]{16,})", "vq_[redacted]"},
      {R"(AGE-SECRET-KEY-1[A-Z0-9]+)", "AGE-SECRET-KEY-[redacted]"},
      {R"((?i)(--password|--passphrase|\bPGPASSWORD|\bMYSQL_PWD|\bBREVANE_PASSPHRASE|\bBREVANE_MASTER_KEY|)"
       R"(\bBREVANE_MCP_TOKEN)(=|:\s*)\S+)",
       R"(\1\2[redacted])"},
  }};
  return rules;
}

// Copies the value into nlohmann::json, which keeps object keys sorted, so that equal data gives
// equal text whatever order the keys came in. Arrays keep their order.
nlohmann::json McpSorted(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json o = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = McpSorted(it.value());
      return o;
    }
    case Json::value_t::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v) a.push_back(McpSorted(e));
      return a;
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    // Signed, unsigned and floating numbers are copied each in its own type, so that large values
    // lose no digits.
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

std::string McpAccessPhrase(const AuthInfo& who) {
  int rank = store::RoleLevel(who.user.role);
  // From here on a token is known to exist and to allow writing, which the calls on who.token
  // below rely on.
  if (!who.token || who.token->ReadOnly())
    return who.token ? "with a read-only token: you can see what the account can see and change nothing"
                     : "as a viewer: you can look and change nothing";
  // The role is tested before Manage access, so a viewer's token is described as a viewer's
  // whatever else it carries.
  if (rank <= 1) return "as a viewer: you can look and change nothing";
  if (who.token->Manages())
    return "with Manage access: you can also start backups, verifications and restore drills, and set up and "
           "change "
           "jobs, restore drills, database servers and storages (ask the user first)";
  return "with full access: you can also start backups, verifications and restore drills (ask the user "
         "first)";
}

std::string McpInstructions(const Web& web, const AuthInfo& who) {
  std::vector<std::string> labels;
  // The names come from the driver list, so the text follows it without an edit here.
  for (const engine::Driver* d : drivers::All()) labels.push_back(d->Label());
  return fmt::format(
      "Brevane {} backs up databases ({}) on schedules to local and cloud storage, archives their logs "
      "(MySQL "
      "binlogs, PostgreSQL WAL, SQL Server log backups) for point-in-time recovery, and tests backups with "
      "restore "
      "drills.\n"
      "Start with get_overview, and get_monitoring for what needs attention. A backup is one run of a job: "
      "list_backups and get_backup show backups, get_log shows the end of a log (backups, restores, drill "
      "runs, "
      "log archiving). To investigate a failure, read its error, then its log.\n"
      "Signed in as {} (role {}) {}. Restores, deletions and Brevane's settings are not available over MCP: "
      "they "
      "are done in the web UI. Secrets (passwords, keys, passphrases) are never returned or taken: when a "
      "setup "
      "needs one, give the user the finish_url the tool returns, where they enter it.",
      web.s.version, fmt::join(labels, ", "), who.user.username, who.user.role, McpAccessPhrase(who));
}

// A tool that fails still gives a normal result with isError set, so the model can read the
// reason. JSON-RPC errors are kept for calls that name no known tool.
Json McpToolResult(const std::string& text, const Json* structured, bool is_error) {
  Json out = Json::object();
  out["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  if (structured != nullptr) out["structuredContent"] = *structured;
  if (is_error) out["isError"] = true;
  return out;
}

// tools/call: a result, or a JSON-RPC error (second). A memo tool's result comes as JSON text in
// result_text instead (both others empty).
std::pair<Json, std::optional<Json>> McpCallTool(Web& web, Request& r, const AuthInfo& who,
                                                 const Json* params, std::string& result_text) {
  std::string name;
  const Json* args = nullptr;
  if (params != nullptr && params->is_object()) {
    auto it = params->find("name");
    if (it != params->end() && it->is_string()) name = it->get<std::string>();
    if (it != params->end() && !it->is_string() && !it->is_null()) name.clear();
    auto a = params->find("arguments");
    if (a != params->end()) args = &*a;
  }
  if (name.empty()) return {Json(), McpRPCError(-32602, "tools/call needs the name of a tool")};
  const std::vector<McpTool>& tools = McpTools(web);
  auto tool = std::find_if(tools.begin(), tools.end(), [&](const McpTool& t) { return t.name == name; });
  if (tool == tools.end()) return {Json(), McpRPCError(-32602, "unknown tool: " + name)};
  // Checked here as well as in McpVisible: leaving a tool out of the list does not stop a client
  // from calling it by name.
  if (tool->manage && (!who.token || !who.token->Manages()))
    return {McpToolResult(
                name + " changes Brevane's configuration: it needs an API token with Manage access (API & "
                       "MCP → New token)",
                nullptr, true),
            std::nullopt};
  // Missing and null arguments both count as an empty object, so tools need not tell them apart.
  Json arguments = args == nullptr || args->is_null() ? Json::object() : *args;
  if (auto st = McpCheckArgs(arguments); !st)
    return {McpToolResult(st.error().Message(), nullptr, true), std::nullopt};
  McpCall call(web, r);
  std::string args_text;
  if (tool->memo) {
    // The same requests are made again, in the same order; when every answer is the same as for
    // the last result, so is the result, and it is not made again. Only what the caller may see
    // is compared, since these are the caller's own requests.
    args_text = arguments.dump();
    std::shared_ptr<const McpMemo> last;
    {
      // The lock covers only the copy of the pointer. The requests below run without it, and the
      // shared pointer keeps this memo alive if another call replaces it meanwhile.
      std::lock_guard lk(web.mcp_memo_mu);
      if (auto it = web.mcp_memos.find(name); it != web.mcp_memos.end()) last = it->second;
    }
    // The memo is stored under the tool's name alone, so a call with other arguments does not
    // match it and later takes its place.
    if (last != nullptr && last->args == args_text) {
      std::vector<McpExchange> got;
      bool same = true;
      for (const McpExchange& e : last->exchanges) {
        McpAnswer a = McpAPICall(web, r, e.method, e.target, std::nullopt);
        same = a.code == e.code && a.body == e.body;
        // The answer is kept even when it differs, and the loop then ends. The tool can take what
        // was just fetched, including the changed answer, without asking again.
        got.push_back({e.method, e.target, a.code, std::move(a.body)});
        if (!same) break;
      }
      if (same) {
        result_text = last->result;
        return {Json(), std::nullopt};
      }
      // McpCall::Do hands these answers out in order, so the tool's run makes only the requests
      // that are still missing.
      call.Prefetched(std::move(got));
    }
  }
  auto res = tool->run(call, arguments);
  // Error texts can quote a command line or an address, so they are scrubbed like the results. A
  // failed run is not remembered.
  if (!res) return {McpToolResult(McpScrub(res.error().Message()), nullptr, true), std::nullopt};
  // Redaction comes before both forms are built, so the text and the structured content hide the
  // same values.
  Json red = McpRedact("", *res);
  // MCP defines structured content as an object, so an array or a plain value is sent as text
  // only.
  Json result = McpToolResult(McpJSON(red), red.is_object() ? &red : nullptr, false);
  // A run that made any request other than a plain GET is not remembered, since repeating its
  // answer would skip the change it was asked to make.
  if (!tool->memo || !call.OnlyGets()) return {std::move(result), std::nullopt};
  auto memo = std::make_shared<McpMemo>();
  memo->args = std::move(args_text);
  memo->exchanges = call.Seen();
  memo->result = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  result_text = memo->result;
  std::lock_guard lk(web.mcp_memo_mu);
  web.mcp_memos[name] = std::move(memo);
  return {Json(), std::nullopt};
}

}  // namespace

// Decides what tools/list shows. The tool must pass each test in turn: its route has a known role,
// the caller's role reaches it, Manage access is there if needed, and a read-only token may use
// the route. An unknown route hides the tool.
bool McpVisible(const Web& web, const AuthInfo& caller, const McpTool& tool) {
  auto it = web.route_roles.find(tool.route);
  if (it == web.route_roles.end()) return false;
  if (store::RoleLevel(caller.user.role) < store::RoleLevel(it->second)) return false;
  if (tool.manage && (!caller.token || !caller.token->Manages())) return false;
  if (!caller.token || !caller.token->ReadOnly()) return true;
  return ReadOnlyAllows(tool.route);
}

const std::vector<McpTool>& McpTools(Web& web) {
  // Made once per web API: building every schema for each call cost more than the call's own work.
  std::call_once(web.mcp_tools_once, [&] {
    std::vector<McpTool> out = McpBaseTools(web);
    // Setup tools follow the base tools, and this is also their order in the answer to tools/list.
    for (auto& t : McpSetupTools(web)) out.push_back(std::move(t));
    web.mcp_tools = std::make_shared<const std::vector<McpTool>>(std::move(out));
  });
  return *web.mcp_tools;
}

std::vector<std::string> McpProtocolVersions() { return {kMcpVersions.begin(), kMcpVersions.end()}; }

// Runs before the tool sees its arguments. The strings of nested objects and arrays are checked as
// well; the function is held in a std::function because a plain lambda cannot call itself by name.
base::Status McpCheckArgs(const Json& args) {
  if (!args.is_object())
    return base::Fail(base::Error(base::ErrorKind::kInvalid, "the arguments must be a JSON object"));
  std::function<bool(const Json&)> bad = [&](const Json& v) {
    if (v.is_string()) return HasControl(v.get_ref<const std::string&>());
    if (v.is_object() || v.is_array()) {
      for (const auto& e : v)
        if (bad(e)) return true;
    }
    return false;
  };
  if (bad(args))
    return base::Fail(base::Error(base::ErrorKind::kInvalid,
                                  "an argument contains a line break or another control character"));
  return {};
}

// Puts the id in place of the first "%d": "/x/%d/y" with 7 gives "/x/7/y". Zero is refused, and
// that is also what McpArgs::Int returns for a missing id.
base::Result<std::string> McpIDPath(std::string_view format, int64_t id) {
  if (id <= 0) return base::Fail(base::Error(base::ErrorKind::kInvalid, "the id must be a positive number"));
  std::string out(format);
  size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(id));
  return out;
}

namespace {

// Only the text is folded, so lower_word must be given in lower case. It compares in place,
// without building a lowered copy.
bool McpHasFolded(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower_word.size() &&
           std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(lower_word[k]))
      ++k;
    if (k == lower_word.size()) return true;
  }
  return false;
}

// Whether the text holds what a scrub pattern needs to match at all: most texts of an answer
// (names, times, states) hold none of it and skip the regular expressions.
bool McpMayHoldSecret(std::string_view t) {
  if (t.find("://") != std::string_view::npos && t.find('@') != std::string_view::npos) return true;
  if (McpHasFolded(t, "bearer") || McpHasFolded(t, "basic")) return true;
  if (t.find("vq_") != std::string_view::npos || t.find("AGE-SECRET-KEY-1") != std::string_view::npos)
    return true;
  // The rule for options and variables needs "=" or ":" after the name, so a text with neither
  // cannot match it.
  if (t.find('=') == std::string_view::npos && t.find(':') == std::string_view::npos) return false;
  // "password" also covers PGPASSWORD and --password, and "brevane_" covers the variables with
  // that prefix.
  return McpHasFolded(t, "password") || McpHasFolded(t, "passphrase") || McpHasFolded(t, "mysql_pwd") ||
         McpHasFolded(t, "brevane_");
}

}  // namespace

std::string McpScrub(std::string text) {
  if (!McpMayHoldSecret(text)) return text;
  for (const McpScrubRule& rule : McpScrubs()) RE2::GlobalReplace(&text, rule.re, rule.with);
  return text;
}

Json McpRedact(std::string_view name, const Json& v) {
  // The name is empty for the top value and for array elements, and these are judged by their
  // content alone.
  const bool secret = !name.empty() && RE2::PartialMatch(name, McpSecretKeys());
  if (v.is_null()) return v;
  if (v.is_object()) {
    // A value under a secret name is replaced whole, without a look inside. Empty objects, arrays
    // and strings, like null, stay as they are, so the reader can see that nothing is set.
    if (secret && !v.empty()) return "[redacted]";
    const storage::TypeDef* type = McpSettingsType(v);
    Json out = Json::object();
    // When the object is recognised as a storage, its "config" or "settings" is judged by the
    // type's table, and the other members by their names.
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = type != nullptr && (it.key() == "config" || it.key() == "settings") && it->is_object()
                          ? McpRedactSettings(*type, it.value())
                          : McpRedact(it.key(), it.value());
    return out;
  }
  if (v.is_array()) {
    if (secret && !v.empty()) return "[redacted]";
    Json out = Json::array();
    for (const auto& e : v) out.push_back(McpRedact("", e));
    return out;
  }
  if (v.is_string()) {
    if (secret && !v.get_ref<const std::string&>().empty()) return "[redacted]";
    return McpScrub(v.get<std::string>());
  }
  return v;
}

std::string McpJSON(const Json& v) {
  return McpSorted(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string McpCut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Steps back to the start of a character so that UTF-8 is not split. With bytes 61 d0 96 62 and
  // max = 2, the cut would fall on 96, so it moves to 1. The mark is added afterwards, so the
  // result can be longer than max.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… (cut)";
}

// Failures come back as an answer with a status and an "error" member, the form in which
// McpCall::Do looks for its message, so callers have one path to handle.
McpAnswer McpAPICall(Web& web, Request& r, std::string_view method, std::string_view target,
                     const std::optional<Json>& body) {
  std::string text;
  if (body) {
    try {
      text = body->dump();
    } catch (const std::exception&) {
      return {500, R"({"error":"cannot encode the request"})"};
    }
  }
  if (web.api == nullptr) return {500, R"({"error":"cannot build the request"})"};
  std::unique_ptr<Request> in;
  try {
    in = httpx::NewRequest(method, target, text);
  } catch (const std::exception&) {
    return {500, R"({"error":"cannot build the request"})"};
  }
  if (!in) return {500, R"({"error":"cannot build the request"})"};
  in->SetContext(r.Context());
  // Only these headers go along. Authorization lets the route judge the caller's own token; a
  // cookie on the outer request is not passed on.
  for (std::string_view h :
       {"Authorization", "User-Agent", "X-Real-IP", "X-Forwarded-For", "X-Forwarded-Proto"})
    for (auto& v : r.header.Values(h)) in->header.Add(h, v);
  if (body) in->header.Set("Content-Type", "application/json");
  // The route sees the address, host and TLS state of the outer request, as if the client had
  // called it directly.
  in->remote_addr = r.remote_addr;
  in->host = r.host;
  in->tls = r.tls;
  McpRecorder rec;
  web.api->ServeHTTP(rec, *in);
  if (rec.too_large) return {500, R"({"error":"the answer is too large"})"};
  // A handler that wrote nothing left the code at zero, which HTTP servers treat as 200.
  return {rec.code == 0 ? 200 : rec.code, std::move(rec.body)};
}

base::Result<Json> McpCall::Get(std::string_view path,
                                std::vector<std::pair<std::string, std::string>> query) {
  std::string target(path);
  if (!query.empty()) {
    // Do compares targets as text, so the same query must always be written the same way. The
    // stable sort keeps repeated keys in the order given.
    std::stable_sort(query.begin(), query.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    target += '?';
    for (size_t i = 0; i < query.size(); ++i) {
      if (i > 0) target += '&';
      target += httpx::QueryEscape(query[i].first) + "=" + httpx::QueryEscape(query[i].second);
    }
  }
  return Do("GET", target, std::nullopt);
}

base::Result<Json> McpCall::Do(std::string_view method, std::string_view path,
                               const std::optional<Json>& body) {
  const bool get = method == "GET" && !body;
  McpAnswer a;
  // Prefetched answers are used strictly in order, and only while method and target match the
  // tool's next request.
  if (get && next_ < ahead_.size() && ahead_[next_].method == method && ahead_[next_].target == path) {
    a.code = ahead_[next_].code;
    a.body = std::move(ahead_[next_].body);
    ++next_;
  } else {
    // The first request that differs drops the remaining prefetched answers, since the tool has
    // left the path they were fetched for.
    next_ = ahead_.size();
    a = McpAPICall(web_, r_, method, path, body);
  }
  // Prefetched answers are recorded too, so a new memo holds the full series of requests. Anything
  // but a GET without a body rules out a memo for this run.
  if (get)
    seen_.push_back({std::string(method), std::string(path), a.code, a.body});
  else
    only_gets_ = false;
  if (a.code >= 200 && a.code <= 299) {
    try {
      return base::ParseJSON<Json>(a.body);
    } catch (const std::exception& e) {
      return base::Fail(base::Error(base::ErrorKind::kInternal,
                                    fmt::format("unreadable answer from {} {}: {}", method, path, e.what())));
    }
  }
  std::string msg;
  try {
    Json j = base::ParseJSON<Json>(a.body);
    // Takes the route's own message when the body is JSON with a text "error". Otherwise, also
    // when it cannot be parsed, the standard text of the status is used.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) msg = j["error"].get<std::string>();
  } catch (const std::exception&) {
  }
  if (msg.empty()) msg = std::string(httpx::StatusText(a.code));
  // The query is left out of the message, so the reader sees just the method and path.
  std::string_view bare = path.substr(0, path.find('?'));
  return base::Fail(base::Error(base::ErrorKind::kInvalid, fmt::format("{} ({} {})", msg, method, bare)));
}

// Expects an object, which McpCheckArgs has made sure of before a tool runs. The first bad member
// ends the reading with a message that names it.
base::Result<McpArgs> McpArgs::Read(const Json& args, std::span<const McpArgSpec> spec) {
  McpArgs out;
  auto fail = [](std::string msg) {
    return base::Fail(base::Error(base::ErrorKind::kInvalid, "invalid arguments: " + msg));
  };
  for (auto it = args.begin(); it != args.end(); ++it) {
    const McpArgSpec* s = nullptr;
    for (const McpArgSpec& c : spec)
      if (c.name == it.key()) s = &c;
    if (s == nullptr) return fail(fmt::format("unknown field {}", base::Quote(it.key())));
    const Json& v = it.value();
    // A null counts as not given, so the getters return their default for it.
    if (v.is_null()) continue;
    switch (s->type) {
      case McpArgType::kInt:
        // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative when
        // read as int64_t, so it is refused here. 1.5 and 1.0 are both stored as floating numbers
        // and get the message below.
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
          break;
        if (v.is_number())
          return fail(fmt::format("{} must be a whole number within 64 bits, not {}", it.key(), v.dump()));
        return fail(fmt::format("{} must be an integer, not {}", it.key(), v.type_name()));
      case McpArgType::kString:
        if (v.is_string()) break;
        return fail(fmt::format("{} must be a string, not {}", it.key(), v.type_name()));
      case McpArgType::kBool:
        if (v.is_boolean()) break;
        return fail(fmt::format("{} must be a boolean, not {}", it.key(), v.type_name()));
    }
    out.values_[it.key()] = v;
  }
  return out;
}

int64_t McpArgs::Int(std::string_view name) const {
  // An absent argument reads as 0, the same as a given 0. The getters convert without a check of
  // their own and rely on Read having matched the type.
  auto it = values_.find(name);
  return it == values_.end() ? 0 : it->second.get<int64_t>();
}
std::string McpArgs::Str(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second.get<std::string>();
}
bool McpArgs::Bool(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.get<bool>();
}

base::Status Web::McpEndpoint(ResponseWriter& w, Request& r) {
  // 1. A browser page of another site must not drive the endpoint with a token it holds.
  std::string origin = r.header.Get("Origin");
  // Browsers send Origin with a cross-site POST; programs usually send none and pass. The origin
  // "null" has no host, so it is refused.
  if (!origin.empty()) {
    std::string host = McpHostOf(origin);
    bool same = false;
    if (!host.empty()) {
      std::vector<std::string> candidates = {r.host};
      // A client can write this header itself, so it counts only when the configuration says that
      // a proxy in front is trusted.
      if (s.cfg.trust_proxy) candidates.push_back(r.header.Get("X-Forwarded-Host"));
      if (std::string base = BaseURL(); !base.empty()) candidates.push_back(McpHostOf(base));
      for (const auto& c : candidates)
        if (!c.empty() && ToLower(c) == ToLower(host)) same = true;
    }
    if (!same) return base::Fail(HttpError(403, "cross-origin requests are not allowed"));
  }
  // 2, 3. A bearer API token only; a session cookie is never looked at.
  if (!r.header.Get("Authorization").starts_with("Bearer ")) {
    // HTTP requires a 401 to say how to authenticate; below, invalid_token tells the client that
    // its token was the problem.
    w.Header().Set("WWW-Authenticate", R"(Bearer realm="Brevane")");
    return base::Fail(
        HttpError(401, "an API token is required: Authorization: Bearer <token> (API & MCP → New token)"));
  }
  auto who = Authenticate(r);
  if (!who) {
    w.Header().Set("WWW-Authenticate", R"(Bearer realm="Brevane", error="invalid_token")");
    return base::Fail(who.error());
  }
  // 4. The protocol version the client says it speaks.
  if (std::string pv = r.header.Get("MCP-Protocol-Version"); !pv.empty() && !McpKnownVersion(pv))
    return base::Fail(HttpError(400, fmt::format("unsupported MCP protocol version {} (supported: {})",
                                                 base::Quote(pv), fmt::join(kMcpVersions, ", "))));
  // 5. One JSON value of at most 4 MiB.
  const std::string raw = BRV_TRY(ReadJSONText(w, r));
  Json msg = BRV_TRY(ParseJSONBody(raw));
  const std::string_view null_id = "null";
  // 6. Batches.
  if (msg.is_array()) {
    Json e = McpRPCError(-32600, "JSON-RPC batches are not supported: send one message per request");
    McpWriteRPC(w, null_id, nullptr, &e);
    return {};
  }
  // 7. One message: members of the wrong type make it undecodable.
  auto member = [&](const char* k) -> const Json* {
    auto it = msg.find(k);
    return it == msg.end() ? nullptr : &*it;
  };
  bool ok = msg.is_object();
  const Json *jv = nullptr, *id = nullptr, *method = nullptr, *params = nullptr;
  if (ok) {
    jv = member("jsonrpc");
    id = member("id");
    method = member("method");
    params = member("params");
    // A null "jsonrpc" or "method" passes this test: the first is refused just below, the second
    // leaves the method empty and is treated as a message without one.
    if ((jv != nullptr && !jv->is_string() && !jv->is_null()) ||
        (method != nullptr && !method->is_string() && !method->is_null()))
      ok = false;
  }
  if (!ok || jv == nullptr || !jv->is_string() || jv->get<std::string>() != "2.0") {
    Json e = McpRPCError(-32600, "not a JSON-RPC 2.0 message");
    McpWriteRPC(w, null_id, nullptr, &e);
    return {};
  }
  std::string m = method != nullptr && method->is_string() ? method->get<std::string>() : "";
  // 8. Notifications and a client's responses are taken and ignored.
  if (m.empty() || id == nullptr) {
    // 202 with no body, since nothing may be answered without an id. Nothing is run either, so a
    // tools/call without an id has no effect. An "id" of null is present and goes on to the next
    // check.
    w.WriteHeader(202);
    return {};
  }
  // 9. Ids.
  if (!id->is_string() && !id->is_number()) {
    Json e = McpRPCError(-32600, "the id must be a string or a number");
    McpWriteRPC(w, null_id, nullptr, &e);
    return {};
  }
  // 10. Dispatch; the answer carries the id as it was written.
  std::string id_text = McpRawMember(raw, "id");
  // Falls back to the parsed id, written out again, when its original text was not found.
  if (id_text.empty()) id_text = id->dump(-1, ' ', false, Json::error_handler_t::replace);
  Json result;
  std::optional<Json> error;
  if (m == "ping") {
    result = Json::object();
  } else if (m == "initialize") {
    std::string want;
    if (params != nullptr && params->is_object()) {
      auto it = params->find("protocolVersion");
      if (it != params->end() && it->is_string()) want = it->get<std::string>();
    }
    result = Json::object();
    // A known version is echoed and any other request gets the first of the list; it is then up to
    // the client whether to go on.
    result["protocolVersion"] = McpKnownVersion(want) ? want : std::string(kMcpVersions[0]);
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", "brevane"}, {"title", "Brevane"}, {"version", s.version}};
    result["instructions"] = McpInstructions(*this, *who);
  } else if (m == "tools/list") {
    Json list = Json::array();
    for (const McpTool& t : McpTools(*this)) {
      // The list depends on the caller's role and token, so two callers can see different tools.
      if (!McpVisible(*this, *who, t)) continue;
      Json e = Json::object();
      e["name"] = t.name;
      e["title"] = t.title;
      e["description"] = t.description;
      e["inputSchema"] = t.schema;
      e["annotations"] = Json{{"title", t.title},
                              {"readOnlyHint", !t.write},
                              {"destructiveHint", t.destructive},
                              {"idempotentHint", !t.write},
                              {"openWorldHint", false}};
      list.push_back(std::move(e));
    }
    result = Json{{"tools", std::move(list)}};
  } else if (m == "tools/call") {
    std::string text;
    auto [res, err] = McpCallTool(*this, r, *who, params, text);
    // A memo tool's result is already JSON text, and writing it directly saves parsing and dumping
    // it again. The two other values are empty then.
    if (!text.empty()) {
      // The same bytes as the envelope written by McpWriteRPC around the result.
      WriteJSONText(w, 200, "{\"jsonrpc\":\"2.0\",\"id\":" + id_text + ",\"result\":" + text + "}\n");
      return {};
    }
    result = std::move(res);
    error = std::move(err);
  } else {
    error = McpRPCError(-32601, "method not found: " + m);
  }
  if (error)
    McpWriteRPC(w, id_text, nullptr, &*error);
  else
    McpWriteRPC(w, id_text, &result, nullptr);
  return {};
}

}  // namespace brevane::api
