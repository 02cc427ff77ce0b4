#pragma once
// The MCP endpoint's tools: the tool record, the context of one tool call with its in-process
// requests through the route table, the argument checks, the redaction of what goes back to the
// assistant, and the trimmers of run, server and job answers. Shared by the mcp*.cc files only.
//
// Threads: everything runs on the MCP request's own thread; the tool catalogue is built anew for
// each use and the compiled patterns are immutable after their first use.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/internal.h"

namespace brevane::storage {
struct TypeDef;
}

namespace brevane::api {

class McpCall;

// One MCP tool.
struct McpTool {
  std::string name;
  std::string title;
  std::string description;
  std::string route;  // "METHOD /path" of the web API route it stands for; decides who sees it
  bool write = false;
  bool destructive = false;
  bool manage = false;
  // The result is made from the answers of the tool's GET requests alone (and its arguments):
  // a call whose requests get the same answers as the last call's gets that call's result.
  bool memo = false;
  Json schema;
  // The body: the arguments are a JSON object already checked by McpCheckArgs.
  std::function<base::Result<Json>(McpCall&, const Json& args)> run;
};

// One in-process GET of a tool call and its answer.
struct McpExchange {
  std::string method;
  std::string target;
  int code = 0;
  std::string body;
};

// The last result of a memo tool: its arguments, the requests it made with their answers, and
// the result as JSON text.
struct McpMemo {
  std::string args;
  std::vector<McpExchange> exchanges;
  std::string result;
};

// The context of one tool call: in-process requests to the web API's routes with the caller's
// credentials and connection details.
class McpCall {
 public:
  McpCall(Web& web, Request& r) : web_(web), r_(r) {}
  // GET of the path with the query parameters (sorted by name, percent-encoded).
  base::Result<Json> Get(std::string_view path, std::vector<std::pair<std::string, std::string>> query = {});
  // The request, its 2xx answer decoded; any other status fails with "<error> (METHOD path)".
  base::Result<Json> Do(std::string_view method, std::string_view path, const std::optional<Json>& body);
  Web& web() { return web_; }
  Request& request() { return r_; }
  // The public origin as the caller sees it (the base URL, or this server's own name in Host);
  // empty when neither is known. A link built from it goes to the user through the assistant.
  std::string Origin();
  // The origin, "/#" and the web UI page; without a trusted origin the page's path alone, to be
  // opened on the address the user reaches Brevane at.
  std::string WebURL(std::string_view page);
  // Sets the answer's finish_url to the page, with link_note saying how to make it a whole link
  // when no base URL is set.
  void Finish(Json& answer, std::string_view page);
  // The link to the page for a message, with that note when it is only a path.
  std::string LinkText(std::string_view page);
  // The requests made so far with their answers, in order; only GETs are kept.
  const std::vector<McpExchange>& Seen() const { return seen_; }
  // Whether every request so far was a GET.
  bool OnlyGets() const { return only_gets_; }
  // Answers the next requests from these answers, in order, while they are the same GETs; the
  // first request that differs, and every later one, goes to the routes.
  void Prefetched(std::vector<McpExchange> answers) { ahead_ = std::move(answers); }

 private:
  Web& web_;
  Request& r_;
  std::vector<McpExchange> seen_;
  std::vector<McpExchange> ahead_;
  size_t next_ = 0;
  bool only_gets_ = true;
};

// The status and bytes of one in-process request (16 MiB at most).
struct McpAnswer {
  int code = 0;
  std::string body;
};
McpAnswer McpAPICall(Web& web, Request& r, std::string_view method, std::string_view target,
                     const std::optional<Json>& body);

// An argument of a tool's fixed argument record.
enum class McpArgType { kInt, kString, kBool };
struct McpArgSpec {
  std::string_view name;
  McpArgType type;
};
// The arguments read strictly into the record: unknown members and values of the wrong JSON type
// fail with "invalid arguments: …"; absent or null members keep their zero value.
class McpArgs {
 public:
  static base::Result<McpArgs> Read(const Json& args, std::span<const McpArgSpec> spec);
  int64_t Int(std::string_view name) const;
  std::string Str(std::string_view name) const;
  bool Bool(std::string_view name) const;

 private:
  std::map<std::string, Json, std::less<>> values_;
};

// The catalogue: the read and action tools (mcp_tools.cc), then the setup tools (mcp_setup.cc).
std::vector<McpTool> McpBaseTools(Web& web);
std::vector<McpTool> McpSetupTools(Web& web);
// The public origin of the system for the request: the base URL without trailing slashes, or
// the scheme and Host when Host names this server (this machine, its loopback addresses, its host
// name or the listen address); empty otherwise.
std::string McpOrigin(Web& web, const Request& r);
// What a link or address without a host means, and how an admin makes it whole.
inline constexpr std::string_view kMcpNoBaseURL =
    "no base URL is set, so this is a path on the address the user opens Brevane at; an admin sets the "
    "public address in Settings \xe2\x86\x92 General \xe2\x86\x92 Base URL";
// The supported MCP protocol versions, newest first.
std::vector<std::string> McpProtocolVersions();
// Every tool, made on the first call and kept by the web API for the later ones.
const std::vector<McpTool>& McpTools(Web& web);
// The routes GET /api/docs.md documents, in its order.
std::vector<std::string> ApiDocRoutes();
// Whether tools/list shows the tool to the caller.
bool McpVisible(const Web& web, const AuthInfo& caller, const McpTool& tool);

// The JSON text of the named member of the message's top-level object as written (white space
// around it removed); empty when there is none. The message is one the parser accepted.
std::string McpRawMember(std::string_view message, std::string_view name);
// Nothing, or why the arguments are refused (not JSON, not an object, a control character).
base::Status McpCheckArgs(const Json& args);
// The path with its one "%d" replaced by the id; "the id must be a positive number" when id <= 0.
base::Result<std::string> McpIDPath(std::string_view format, int64_t id);
// The value with secret-named members and secrets inside texts removed.
Json McpRedact(std::string_view name, const Json& v);
// The storage type (or notification channel type) that the record's "type" names, when the record
// also has settings ("config" or "settings"); null otherwise.
const storage::TypeDef* McpSettingsType(const Json& record);
// The settings with every secret field of the type redacted, whatever its name; the others as
// McpRedact leaves them.
Json McpRedactSettings(const storage::TypeDef& type, const Json& settings);
// Secrets inside one text (URL passwords, bearer credentials, API tokens, age identities, command
// line secrets) replaced.
std::string McpScrub(std::string text);
// Compact JSON with object members in byte order of their names.
std::string McpJSON(const Json& v);
// The first max bytes of the text, never cutting a UTF-8 character, followed by "… (cut)" when it
// was longer.
std::string McpCut(std::string_view text, size_t max);

Json BriefRun(const Json& run);
Json BriefRuns(const Json& list);
Json BriefServer(const Json& server);
Json BriefJob(const Json& view);

}  // namespace brevane::api
