// GET /api/docs.md and GET /api/mcp/tools: the reference is held to the route table itself, names
// each route's role and token once, and the tools list says who may use each tool.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/api/mcp.h"
#include "internal/api/routes_table.h"
#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

// Checks the generated reference and the tool list over HTTP against a running test server. The
// fixture starts the server and makes an admin, a viewer and a read-only token for the admin,
// which most requests carry. Tests compare the Markdown with the route table by parsing its
// headings back, and the JSON list with what a viewer may do. The last test writes raw requests,
// since there the Host header decides which addresses are printed.
class McpDocsTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    admin_ = MakeUser("ada", "admin");
    viewer_ = MakeUser("vic", "viewer");
    // A read-only token of an admin: the role opens every viewer and operator route too, while the
    // access proves that reading the reference needs no more than this.
    session_ = MakeToken(admin_, "read");
  }
  store::User admin_, viewer_;
  // A complete header line, not a bare token: the raw requests below paste it between two line
  // ends.
  std::string session_;
};

// The "#### `METHOD /path`" headings of the reference, with the line under each.
std::map<std::string, std::string> DocEntries(const std::string& md, int* count) {
  // A route headed twice lands on one key, while `count` rises for each heading; comparing the two
  // numbers shows a repeat.
  std::map<std::string, std::string> out;
  *count = 0;
  const std::string mark = "#### `";
  for (size_t at = md.find(mark); at != std::string::npos; at = md.find(mark, at + 1)) {
    ++*count;
    size_t end = md.find('`', at + mark.size());
    // With a heading at 100 and a mark of 6 characters the route starts at 106; for `GET /api/me`
    // the closing backtick is at 117, and 117 - 100 - 6 gives its 11 characters.
    std::string route = md.substr(at + mark.size(), end - at - mark.size());
    // Skips the blank line under the heading, landing on the role and token line.
    size_t line = md.find("\n\n", end) + 2;
    out[route] = md.substr(line, md.find('\n', line) - line);
  }
  return out;
}

TEST_F(McpDocsTest, EveryRouteOfTheTableIsDocumentedOnceWithItsRoleAndToken) {
  std::set<std::string> table;
  for (const auto& row : RouteRows()) table.emplace(row.pattern);
  // A set drops repeats, so this equality first proves that the table itself lists no pattern
  // twice.
  ASSERT_EQ(table.size(), kRouteCount);
  std::vector<std::string> listed = ApiDocRoutes();
  // Equal sets cover both directions: no route lacks an entry and no entry names a route that is
  // gone.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), table);
  EXPECT_EQ(listed.size(), kRouteCount);  // none twice

  Response r = Do("GET", "/api/docs.md", "", {session_});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  int headings = 0;
  auto entries = DocEntries(r.body, &headings);
  EXPECT_EQ(headings, static_cast<int>(kRouteCount) + 1);  // the routes and GET /metrics
  EXPECT_EQ(entries.size(), kRouteCount + 1);
  EXPECT_TRUE(entries.contains("GET /metrics"));
  // Covers each answer of TokenLabel(), including the POST that read-only tokens may use and the
  // GET they may not.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"POST /api/mcp", "public \xc2\xb7 any API token"},
      {"GET /api/auth/status", "public \xc2\xb7 no token needed"},
      {"POST /api/pitr/plan", "operator \xc2\xb7 read-only or full-access token"},
      {"GET /api/runs/{id}/download", "operator \xc2\xb7 full-access token"},
      {"GET /api/dashboard", "viewer \xc2\xb7 read-only or full-access token"},
      {"PUT /api/settings", "admin \xc2\xb7 full-access token"},
  };
  for (const auto& [route, line] : lines) EXPECT_EQ(entries[route], line) << route;
  EXPECT_NE(r.body.find("`http://127.0.0.1/api/mcp`"), std::string::npos);
  EXPECT_NE(r.body.find("| `create_job` |"), std::string::npos);
}

TEST_F(McpDocsTest, TheRunListEntryNamesEveryParameterTheRouteTakes) {
  Response r = Do("GET", "/api/docs.md", "", {session_});
  ASSERT_EQ(r.status, 200) << r.body;
  // The closing backtick keeps the search from stopping at a longer path such as `GET
  // /api/runs/{id}`.
  size_t at = r.body.find("#### `GET /api/runs`");
  ASSERT_NE(at, std::string::npos);
  // Starts four characters on so as not to find its own heading again.
  const std::string entry = r.body.substr(at, r.body.find("####", at + 4) - at);
  // The filters of the run list page: the route refuses a bad value of each, so it reads them.
  for (const std::string bad :
       {"server_id=x", "storage_id=-1", "type=weekly", "since=yesterday", "until=tomorrow"}) {
    Response list = Do("GET", "/api/runs?" + bad, "", {session_});
    EXPECT_EQ(list.status, 400) << bad << ": " << list.body;
    const std::string name = bad.substr(0, bad.find('='));
    EXPECT_NE(entry.find("`" + name + "`"), std::string::npos) << name << " in " << entry;
  }
  // Every parameter the handler reads by its list is in the entry.
  for (const QueryParam& p : RunListQuery())
    EXPECT_NE(entry.find("`" + std::string(p.name) + "`"), std::string::npos) << p.name;
}

TEST_F(McpDocsTest, TheToolsListSaysWhatTheCallerMayUse) {
  // A full-access token on a viewer account shows that `available` follows the role and not the
  // token.
  Response r = Do("GET", "/api/mcp/tools", "", {MakeToken(viewer_, "full")});
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = r.JSON();
  EXPECT_EQ(v["endpoint"], "http://127.0.0.1/api/mcp");
  EXPECT_EQ(v["docs"], "http://127.0.0.1/api/docs.md");
  EXPECT_EQ(v["protocol_versions"][0], "2025-11-25");
  std::map<std::string, Json> tools;
  int available = 0, manage = 0;
  for (const auto& t : v["tools"]) {
    tools[t["name"].get<std::string>()] = t;
    available += t["available"].get<bool>() ? 1 : 0;
    manage += t["manage"].get<bool>() ? 1 : 0;
  }
  // Exact numbers, to be updated when a tool is added or its role or manage flag changes. Here 31
  // - 18 leaves 13 tools beyond a viewer.
  EXPECT_EQ(tools.size(), 31u);
  EXPECT_EQ(manage, 8);
  EXPECT_EQ(available, 18);  // the viewer's looks: every tool that needs no operator
  EXPECT_EQ(tools["get_overview"]["role"], "viewer");
  EXPECT_FALSE(tools["get_overview"]["write"].get<bool>());
  EXPECT_TRUE(tools["run_backup"]["write"].get<bool>());
  EXPECT_FALSE(tools["run_backup"]["available"].get<bool>());
  EXPECT_EQ(tools["create_job"]["route"], "POST /api/jobs");
  EXPECT_TRUE(tools["create_job"]["manage"].get<bool>());
  EXPECT_EQ(Do("GET", "/api/mcp/tools").status, 401);
}

TEST_F(McpDocsTest, AForeignHostNamesNoOriginUnlessABaseURLIsSet) {
  // Writes the request by hand to choose the Host header freely.
  auto get = [&](const std::string& host) {
    std::string req =
        "GET /api/mcp/tools HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + session_ + "\r\n\r\n";
    return RawRequest(port_, req).JSON();
  };
  EXPECT_EQ(get("evil.example")["endpoint"], "/api/mcp");
  // The reference says plainly that its addresses are paths, and how an admin makes them whole.
  std::string md =
      RawRequest(port_, "GET /api/docs.md HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n" +
                            session_ + "\r\n\r\n")
          .body;
  EXPECT_NE(md.find("No base URL is set"), std::string::npos) << md.substr(0, 600);
  EXPECT_NE(md.find("Base URL**"), std::string::npos);
  // The unknown host name must not be echoed anywhere in the text.
  EXPECT_EQ(md.find("evil.example"), std::string::npos);
  EXPECT_NE(md.find("`/api/mcp`"), std::string::npos);
  // A localhost name counts as the server's own, and its port is kept.
  EXPECT_EQ(get("localhost:9000")["endpoint"], "http://localhost:9000/api/mcp");
  store::Settings set = store_->GetSettings();
  // Ends in a slash on purpose: the expected endpoint has a single slash before "api".
  set.base_url = "https://backup.example.org/";
  ASSERT_TRUE(store_->SaveSettings(set));
  EXPECT_EQ(get("evil.example")["endpoint"], "https://backup.example.org/api/mcp");
  md = RawRequest(port_, "GET /api/docs.md HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n" +
                             session_ + "\r\n\r\n")
           .body;
  EXPECT_EQ(md.find("No base URL is set"), std::string::npos);
}

}  // namespace
}  // namespace brevane::api::testing
