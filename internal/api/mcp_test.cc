// The MCP endpoint over real HTTP: the transport's refusals, JSON-RPC framing, the tool catalogue
// by caller, tool calls refused by the routes' own checks, argument checks and redaction.

#include "internal/api/mcp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"
#include "internal/base/json_read.h"

namespace brevane::api::testing {
namespace {

class McpTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    admin_ = MakeUser("ada", "admin");
    viewer_ = MakeUser("vic", "viewer");
    full_ = MakeToken(admin_, "full");
  }

  Response Post(const std::string& body, std::vector<std::string> headers) {
    return Do("POST", "/api/mcp", body, headers);
  }
  // One JSON-RPC call with the token; the whole answer object.
  Json Call(const std::string& token, const std::string& method, const Json& params) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    Response r = Post(msg.dump(), {token});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }
  Json Tool(const std::string& token, const std::string& name, const Json& args) {
    return Call(token, "tools/call", {{"name", name}, {"arguments", args}})["result"];
  }
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

  store::User admin_, viewer_;
  std::string full_;
};

TEST_F(McpTest, TransportRefusalsAndFraming) {
  auto sess = MakeSession(admin_);
  const std::string big(4 * 1024 * 1024 + 10, ' ');
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::vector<std::string> headers;  // the full token is added unless the case says "none"
    bool with_token;
    int status;
    std::string error;    // the HTTP error, or the JSON-RPC error message
    int rpc_code;         // 0: no JSON-RPC error expected
    std::string id_dump;  // the answer's id as JSON text, when the case checks it
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<Case> cases = {
      {"get opens no stream", "GET", "", {}, true, 405, "the MCP endpoint takes POST requests only", 0, ""},
      {"foreign origin",
       "POST",
       ping,
       {"Origin: https://evil.example"},
       true,
       403,
       "cross-origin requests are not allowed",
       0,
       ""},
      {"origin null",
       "POST",
       ping,
       {"Origin: null"},
       true,
       403,
       "cross-origin requests are not allowed",
       0,
       ""},
      {"same host, other scheme", "POST", ping, {"Origin: https://127.0.0.1"}, true, 200, "", 0, "1"},
      {"port the host lacks",
       "POST",
       ping,
       {"Origin: http://127.0.0.1:443"},
       true,
       403,
       "cross-origin requests are not allowed",
       0,
       ""},
      {"lower-case bearer",
       "POST",
       ping,
       {"Authorization: bearer " + full_.substr(22)},
       false,
       401,
       "an API token is required: Authorization: Bearer <token> (API & MCP → New token)",
       0,
       ""},
      {"two blanks after Bearer",
       "POST",
       ping,
       {"Authorization: Bearer  " + full_.substr(22)},
       false,
       200,
       "",
       0,
       "1"},
      {"cookie only",
       "POST",
       ping,
       {sess.cookie, sess.csrf},
       false,
       401,
       "an API token is required: Authorization: Bearer <token> (API & MCP → New token)",
       0,
       ""},
      {"unknown token",
       "POST",
       ping,
       {"Authorization: Bearer vq_nothingnothingnothing"},
       false,
       401,
       "invalid API token",
       0,
       ""},
      {"unknown protocol version",
       "POST",
       ping,
       {"MCP-Protocol-Version: 1.0"},
       true,
       400,
       "unsupported MCP protocol version \"1.0\" (supported: 2025-11-25, 2025-06-18, 2025-03-26, "
       "2024-11-05)",
       0,
       ""},
      {"known protocol version", "POST", ping, {"MCP-Protocol-Version: 2025-06-18"}, true, 200, "", 0, "1"},
      {"body over 4 MiB", "POST", "{" + big + "}", {}, true, 400, "", 0, ""},
      {"empty body", "POST", "", {}, true, 400, "missing JSON body", 0, ""},
      {"batch",
       "POST",
       "[" + ping + "]",
       {},
       true,
       200,
       "JSON-RPC batches are not supported: send one message per request",
       -32600,
       "null"},
      {"id is an object",
       "POST",
       R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       {},
       true,
       200,
       "the id must be a string or a number",
       -32600,
       "null"},
      {"id is null",
       "POST",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {},
       true,
       200,
       "the id must be a string or a number",
       -32600,
       "null"},
      {"notification",
       "POST",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {},
       true,
       202,
       "",
       0,
       ""},
      {"a client's response", "POST", R"({"jsonrpc":"2.0","id":4,"result":{}})", {}, true, 202, "", 0, ""},
      {"version as a number",
       "POST",
       R"({"jsonrpc":2,"id":1,"method":"ping"})",
       {},
       true,
       200,
       "not a JSON-RPC 2.0 message",
       -32600,
       "null"},
      {"version with a blank",
       "POST",
       R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
       {},
       true,
       200,
       "not a JSON-RPC 2.0 message",
       -32600,
       "null"},
      {"numeric method",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":5})",
       {},
       true,
       200,
       "not a JSON-RPC 2.0 message",
       -32600,
       "null"},
      {"a string body", "POST", R"("ping")", {}, true, 200, "not a JSON-RPC 2.0 message", -32600, "null"},
      {"string id",
       "POST",
       R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       {},
       true,
       200,
       "",
       0,
       "\"a-1\""},
      {"negative id", "POST", R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", {}, true, 200, "", 0, "-7"},
      {"fraction id", "POST", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", {}, true, 200, "", 0, "1.5"},
      // Ids come back as written, also where a parsed number would lose digits or change form.
      {"id beyond 64 bits",
       "POST",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       {},
       true,
       200,
       "",
       0,
       "123456789012345678901234567890"},
      {"exponent id", "POST", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", {}, true, 200, "", 0, "1e3"},
      {"exponent id with sign",
       "POST",
       R"({"jsonrpc":"2.0", "method":"ping", "id" : -2.50E+01 })",
       {},
       true,
       200,
       "",
       0,
       "-2.50E+01"},
      {"escaped string id",
       "POST",
       R"({"jsonrpc":"2.0","id":"\u0041-\"1\"","method":"ping"})",
       {},
       true,
       200,
       "",
       0,
       R"("\u0041-\"1\"")"},
      {"repeated id: the last counts",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2E0})",
       {},
       true,
       200,
       "",
       0,
       "2E0"},
      {"id after a nested member",
       "POST",
       R"({"jsonrpc":"2.0","params":{"id":[1,{"id":"no"}],"s":"}"},"method":"ping","id":77})",
       {},
       true,
       200,
       "",
       0,
       "77"},
      {"unknown method",
       "POST",
       R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       {},
       true,
       200,
       "method not found: resources/list",
       -32601,
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h = c.headers;
    if (c.with_token) h.push_back(full_);
    Response r = Do(c.method, "/api/mcp", c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "POST");
    }
    if (c.status == 401) {
      EXPECT_TRUE(r.Header("WWW-Authenticate").starts_with("Bearer realm=\"Brevane\""));
    }
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Type"), "");
      continue;
    }
    if (c.status == 400 && c.error.empty()) {
      EXPECT_TRUE(r.Error().starts_with("invalid JSON: ")) << r.Error();
      continue;
    }
    Json j = r.JSON();
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
      continue;
    }
    EXPECT_EQ(j["jsonrpc"], "2.0");
    if (!c.id_dump.empty()) {
      EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","id":)" + c.id_dump + ",")) << r.body;
    }
    if (c.rpc_code != 0) {
      EXPECT_EQ(j["error"]["code"], c.rpc_code);
      EXPECT_EQ(j["error"]["message"], c.error);
      EXPECT_FALSE(j.contains("result"));
    } else {
      EXPECT_EQ(j["result"], Json::object());
      EXPECT_FALSE(j.contains("error"));
    }
  }
}

// Arguments nested 100,000 deep (200 KB, far under the body limit) once ended the process from
// the stack of the copy and the argument check; any token could send them. The body is refused
// on its bytes now, and the server goes on answering.
TEST_F(McpTest, DeeplyNestedArgumentsAreRefusedAndTheServerLives) {
  const std::string viewer_read = MakeToken(viewer_, "read");
  // n arrays or objects, one inside the other, around the innermost value.
  auto nest = [](size_t n, bool objects, const std::string& inner) {
    std::string out;
    out.reserve(n * 6 + inner.size());
    for (size_t i = 0; i < n; ++i) out += objects ? R"({"a":)" : "[";
    out += inner;
    for (size_t i = 0; i < n; ++i) out += objects ? '}' : ']';
    return out;
  };
  auto call = [](const std::string& args) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_overview","arguments":)" +
           args + "}}";
  };
  // An object of 100,000 members is read in time linear in their number (the library's ordered
  // objects look each new member up among the earlier ones: minutes of a worker for 1 MB).
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) wide += fmt::format(R"({}"m{}":{})", i ? "," : "", i, i);
  wide += "}";
  // The message and its params take two of the 128 levels.
  const size_t room = base::kMaxJSONDepth - 2;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // the HTTP error, or the tool's error text
  };
  const std::string too_deep = "invalid JSON: arrays and objects nest deeper than 128 levels at byte ";
  std::vector<Case> cases = {
      {"object 100,000 deep", call(nest(100000, true, "1")), 400, too_deep},
      {"list 100,000 deep", call(nest(100000, false, "1")), 400, too_deep},
      {"object one level over", call(nest(room + 1, true, "1")), 400, too_deep},
      {"list one level over", call(nest(room + 1, false, "1")), 400, too_deep},
      {"object at the limit", call(nest(room, true, "1")), 200, R"(invalid arguments: unknown field "a")"},
      {"list at the limit", call(nest(room, false, "1")), 200, "the arguments must be a JSON object"},
      {"a line break at the limit's depth", call(R"({"a":)" + nest(room - 1, false, R"("x\ny")") + "}"), 200,
       "an argument contains a line break or another control character"},
      {"the whole message 100,000 deep", nest(100000, false, "1"), 400, too_deep},
      {"100,000 members", call(wide), 200, R"(invalid arguments: unknown field "m0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Post(c.body, {viewer_read});
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status == 400) {
      // The bracket that goes one level past the limit, counted from 1.
      size_t depth = 0, at = 0;
      for (size_t i = 0; i < c.body.size() && at == 0; ++i)
        if ((c.body[i] == '[' || c.body[i] == '{') && ++depth > base::kMaxJSONDepth) at = i + 1;
      EXPECT_EQ(r.Error(), c.error + std::to_string(at));
    } else {
      Json res = r.JSON()["result"];
      EXPECT_EQ(res["isError"], true) << r.body.substr(0, 300);
      EXPECT_EQ(Text(res), c.error);
    }
    // Still serving.
    Response ping = Post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", {viewer_read});
    ASSERT_EQ(ping.status, 200) << ping.body;
    EXPECT_EQ(ping.JSON()["result"], Json::object());
  }
}

TEST_F(McpTest, InitializeNegotiatesAndDescribesTheCaller) {
  Json a = Call(full_, "initialize", {{"protocolVersion", "2025-03-26"}})["result"];
  EXPECT_EQ(a["protocolVersion"], "2025-03-26");
  EXPECT_EQ(a["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(a["serverInfo"], Json({{"name", "brevane"}, {"title", "Brevane"}, {"version", "1.2.3-test"}}));
  EXPECT_NE(a["instructions"].get<std::string>().find("Signed in as ada (role admin) with full access"),
            std::string::npos);
  EXPECT_EQ(Call(full_, "initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"],
            "2025-11-25");
  EXPECT_EQ(Call(full_, "initialize", "nonsense")["result"]["protocolVersion"], "2025-11-25");
  std::string viewer_full = MakeToken(viewer_, "full");
  EXPECT_NE(Call(viewer_full, "initialize", Json::object())["result"]["instructions"].get<std::string>().find(
                "as a viewer: you can look and change nothing"),
            std::string::npos);
  std::string admin_read = MakeToken(admin_, "read");
  EXPECT_NE(Call(admin_read, "initialize", Json::object())["result"]["instructions"].get<std::string>().find(
                "with a read-only token: you can see what the account can see and change nothing"),
            std::string::npos);
}

std::vector<std::string> Names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list["result"]["tools"]) out.push_back(t["name"]);
  return out;
}

TEST_F(McpTest, ToolListFollowsRoleAndTokenAccess) {
  const std::vector<std::string> all = {
      "get_overview",    "get_monitoring", "list_servers", "get_server",    "list_jobs",     "get_job",
      "list_backups",    "get_backup",     "get_log",      "list_restores", "get_restore",   "list_drills",
      "list_drill_runs", "get_drill_run",  "plan_pitr",    "run_backup",    "verify_backup", "start_drill"};
  // The setup tools a token without Manage access still sees: the looks and the storage test.
  const std::vector<std::string> setup_reads = {"list_storages", "get_storage", "list_storage_types",
                                                "preview_schedule"};
  std::vector<std::string> with_setup = all;
  with_setup.insert(with_setup.end(), setup_reads.begin(), setup_reads.end());
  with_setup.push_back("test_storage");
  Json full = Call(full_, "tools/list", nullptr);
  EXPECT_EQ(Names(full), with_setup);
  const Json& rb = full["result"]["tools"][15];
  EXPECT_EQ(rb["annotations"], Json({{"title", "Run a backup now"},
                                     {"readOnlyHint", false},
                                     {"destructiveHint", true},
                                     {"idempotentHint", false},
                                     {"openWorldHint", false}}));
  EXPECT_EQ(rb["inputSchema"]["required"], Json::array({"job_id"}));
  EXPECT_EQ(rb["inputSchema"]["additionalProperties"], false);

  std::vector<std::string> read(all.begin(), all.begin() + 15);
  read.insert(read.end(), setup_reads.begin(), setup_reads.end());
  EXPECT_EQ(Names(Call(MakeToken(admin_, "read"), "tools/list", nullptr)), read);
  std::vector<std::string> viewer(all.begin(), all.begin() + 14);  // plan_pitr needs the operator role
  viewer.insert(viewer.end(), setup_reads.begin(), setup_reads.end());
  EXPECT_EQ(Names(Call(MakeToken(viewer_, "full"), "tools/list", nullptr)), viewer);
}

TEST_F(McpTest, ToolCallsPassTheRoutesOwnChecks) {
  std::string viewer_full = MakeToken(viewer_, "full");
  std::string admin_read = MakeToken(admin_, "read");
  struct Case {
    std::string token;
    std::string tool;
    Json args;
    std::string text;
  };
  std::vector<Case> cases = {
      {viewer_full,
       "run_backup",
       {{"job_id", 3}},
       "you don't have permission to do this (requires role operator) (POST /api/jobs/3/run)"},
      {viewer_full,
       "plan_pitr",
       {{"job_id", 3}, {"target_type", "latest"}},
       "you don't have permission to do this (requires role operator) (POST /api/pitr/plan)"},
      {admin_read,
       "verify_backup",
       {{"backup_id", 9}},
       "this API token is read-only: create a token with full access in API & MCP (POST /api/runs/9/verify)"},
      {admin_read,
       "start_drill",
       {{"drill_id", 4}},
       "this API token is read-only: create a token with full access in API & MCP (POST /api/drills/4/run)"},
      {full_, "get_backup", {{"backup_id", 41}}, "not found (GET /api/runs/41)"},
      {full_, "get_backup", Json::object(), "the id must be a positive number"},
      {full_,
       "get_backup",
       {{"backup_id", "41"}},
       "invalid arguments: backup_id must be an integer, not string"},
      {full_,
       "get_backup",
       {{"backup_id", 4.5}},
       "invalid arguments: backup_id must be a whole number within 64 bits, not 4.5"},
      {full_, "get_overview", {{"x", 1}}, "invalid arguments: unknown field \"x\""},
      {full_, "get_overview", Json::array(), "the arguments must be a JSON object"},
      {full_,
       "get_log",
       {{"kind", "backups"}, {"id", 0}},
       "kind must be backup, restore, drill_run or log_archive"},
      {full_, "get_log", {{"kind", "backup"}, {"id", 0}}, "the id must be a positive number"},
      {full_,
       "list_backups",
       {{"status", "Success"}},
       "status must be one of queued, running, success, partial, failed, canceled, deleted"},
      {full_, "list_backups", {{"search", std::string(250, 'a')}}, "search must be at most 200 bytes"},
      {full_,
       "list_backups",
       {{"search", Json::array({"a\tb"})}},
       "an argument contains a line break or another control character"},
      {full_, "plan_pitr", {{"target_type", "latest"}}, "job_id or backup_id is required"},
      {full_,
       "plan_pitr",
       {{"job_id", 1}, {"target_type", "time"}, {"time", "2026-10-20T09:30:00"}},
       "time must be an RFC 3339 time such as 2026-10-20T09:30:00Z"},
      {full_,
       "run_backup",
       {{"job_id", 1}, {"type", "Full"}},
       "type must be full, incremental or differential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    Json res = Tool(c.token, c.tool, c.args);
    EXPECT_EQ(res["isError"], true) << res.dump();
    EXPECT_EQ(Text(res), c.text);
  }
  // Name problems are JSON-RPC errors, not tool results.
  EXPECT_EQ(Call(full_, "tools/call", {{"name", "nope"}})["error"]["message"], "unknown tool: nope");
  EXPECT_EQ(Call(full_, "tools/call", Json::object())["error"]["code"], -32602);
  // A control character in a member name passes the check.
  Json ok = Tool(full_, "list_servers", nullptr);
  EXPECT_FALSE(ok.contains("isError")) << ok.dump();
  EXPECT_EQ(ok["structuredContent"], Json({{"servers", Json::array()}}));
}

TEST_F(McpTest, ReadToolsAnswerTrimmedAndRedacted) {
  store::Server sv;
  sv.name = "db1";
  sv.engine = "mysql";
  sv.host = "10.0.0.5";
  sv.port = 3306;
  sv.username = "backup";
  sv.password = "s3cret-pw";
  sv.ca_cert = "-----BEGIN CERTIFICATE-----";
  ASSERT_TRUE(store_->CreateServer(sv).has_value());
  Json res = Tool(full_, "list_servers", Json::object());
  ASSERT_FALSE(res.contains("isError")) << res.dump();
  const Json& s = res["structuredContent"]["servers"][0];
  EXPECT_EQ(s["name"], "db1");
  EXPECT_EQ(s["has_password"], true);
  EXPECT_EQ(s["has_ca_cert"], true);
  EXPECT_FALSE(s.contains("ca_cert"));
  EXPECT_FALSE(s.contains("socket"));
  EXPECT_EQ(Text(res).find("s3cret"), std::string::npos);
  Json ov = Tool(full_, "get_overview", Json::object());
  ASSERT_FALSE(ov.contains("isError")) << ov.dump();
  EXPECT_EQ(ov["structuredContent"]["version"], "1.2.3-test");
  EXPECT_EQ(ov["structuredContent"]["recent_backups"], Json::array());
  // The overview's kept result is sent again inside an envelope with the id as written.
  for (int i = 0; i < 2; ++i) {
    Response again = Post(
        R"({"jsonrpc":"2.0","id":98765432109876543210e-3,"method":"tools/call","params":{"name":"get_overview"}})",
        {full_});
    EXPECT_TRUE(again.body.starts_with(R"({"jsonrpc":"2.0","id":98765432109876543210e-3,"result":{)"))
        << again.body;
  }
  Json mon = Tool(full_, "get_monitoring", Json::object());
  EXPECT_TRUE(mon["structuredContent"].contains("log_archiving")) << mon.dump();
}

TEST(McpRedactTest, SecretsByNameAndInsideTexts) {
  Json in = {
      {"restore_password", "x"},
      {"pre_command", "rm -rf /"},
      {"headers", {{"A", "b"}}},
      {"has_password", true},
      {"token_prefix", "vq_abc"},
      {"passwords", "kept"},
      {"config", {{"bucket", "b"}}},
      {"master_key", "mk"},
      {"key", "k"},
      {"fields", {{{"key", "bucket"}, {"secret", false}}, {{"key", "key"}, {"secret", true}}}},
      {"b2", {{"type", "b2"}, {"config", {{"key", "app-key"}, {"account", "acc"}, {"bucket", "b"}}}}},
      {"kept", {{"type", "b2"}, {"config", {{"key", "__SECRET_UNCHANGED__"}}}}},
      {"rclone", {{"type", "rclone"}, {"settings", {{"config", "pass = x"}, {"path", "p"}}}}},
      {"sftp", {{"type", "sftp"}, {"config", {{"key_pem", "-----BEGIN"}, {"pass", "pw"}, {"user", "me"}}}}},
      {"empty_token", ""},
      {"url", "mysql://root:hunter2@db:3306/x"},
      {"auth", "sent Bearer abcdefgh12345 to it"},
      {"tok", "use vq_ABCDEFGHIJKLMNOPQRST now"},
      {"cmd", "mysqldump --password=hunter2 -u root"},
      {"list", {"PGPASSWORD=pw"}}};
  Json out = McpRedact("", in);
  EXPECT_EQ(out["restore_password"], "[redacted]");
  EXPECT_EQ(out["pre_command"], "[redacted]");
  EXPECT_EQ(out["headers"], "[redacted]");
  EXPECT_EQ(out["has_password"], true);
  EXPECT_EQ(out["token_prefix"], "vq_abc");
  EXPECT_EQ(out["passwords"], "kept");
  // A member's name alone does not make it secret when it also names harmless things; a storage's
  // settings are secret by its type's table.
  EXPECT_EQ(out["config"], Json({{"bucket", "b"}}));
  EXPECT_EQ(out["master_key"], "[redacted]");
  EXPECT_EQ(out["key"], "k");
  EXPECT_EQ(out["fields"], in["fields"]);
  EXPECT_EQ(out["b2"]["config"], Json({{"key", "[redacted]"}, {"account", "acc"}, {"bucket", "b"}}));
  EXPECT_EQ(out["kept"], in["kept"]);
  EXPECT_EQ(out["rclone"]["settings"], Json({{"config", "[redacted]"}, {"path", "p"}}));
  EXPECT_EQ(out["sftp"]["config"], Json({{"key_pem", "[redacted]"}, {"pass", "[redacted]"}, {"user", "me"}}));
  EXPECT_EQ(out["empty_token"], "");
  EXPECT_EQ(out["url"], "mysql://root:[redacted]@db:3306/x");
  EXPECT_EQ(out["auth"], "sent Bearer [redacted] to it");
  EXPECT_EQ(out["tok"], "use vq_[redacted] now");
  EXPECT_EQ(out["cmd"], "mysqldump --password=[redacted] -u root");
  EXPECT_EQ(out["list"][0], "PGPASSWORD=[redacted]");
  EXPECT_EQ(McpScrub("AGE-SECRET-KEY-1QQQ7ABC"), "AGE-SECRET-KEY-[redacted]");
}

TEST(McpTextTest, CutsKeepWholeCharactersAndJSONIsSorted) {
  // "é" is two bytes: a cut at byte 3 of "aaé…" would fall inside it.
  EXPECT_EQ(McpCut("aa\xC3\xA9zz", 3), "aa… (cut)");
  EXPECT_EQ(McpCut("aa\xC3\xA9zz", 4), "aa\xC3\xA9… (cut)");
  EXPECT_EQ(McpCut(std::string(1000, 'x'), 1000), std::string(1000, 'x'));
  Json run = {{"id", 1}, {"error", std::string(999, 'x') + "\xC3\xA9"}, {"uuid", "u"}};
  EXPECT_EQ(BriefRun(run)["error"], std::string(999, 'x') + "… (cut)");
  EXPECT_FALSE(BriefRun(run).contains("uuid"));
  EXPECT_EQ(McpJSON(Json{{"b", 1}, {"a", "<&>"}}), R"({"a":"<&>","b":1})");
  EXPECT_EQ(McpIDPath("/api/runs/%d", 42).value(), "/api/runs/42");
  EXPECT_FALSE(McpIDPath("/api/runs/%d", 0).has_value());
}

}  // namespace
}  // namespace brevane::api::testing
