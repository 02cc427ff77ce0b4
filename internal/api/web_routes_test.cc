// Every route of the table walked over real HTTP by every kind of caller.

#include <gtest/gtest.h>

#include <regex>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

struct Caller {
  std::string name;
  std::vector<std::string> headers;  // credentials (and CSRF for sessions)
  std::string role;                  // the caller's role; empty for nobody
  std::string access;                // API token access; empty for sessions and the control token
  bool control = false;
};

class RouteMatrixTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto viewer = MakeUser("vic", "viewer");
    auto op = MakeUser("olga", "operator");
    auto admin = MakeUser("ada", "admin");
    // Tokens belong to users of their own, so that a token's "sign out other sessions" cannot end
    // the sessions that the other callers use.
    auto tok_admin = MakeUser("tom", "admin");
    auto tok_op = MakeUser("tess", "operator");
    auto sv = MakeSession(viewer), so = MakeSession(op), sa = MakeSession(admin);
    callers_ = {
        {"nobody", {}, "", "", false},
        {"viewer session", {sv.cookie, sv.csrf}, "viewer", "", false},
        {"operator session", {so.cookie, so.csrf}, "operator", "", false},
        {"admin session", {sa.cookie, sa.csrf}, "admin", "", false},
        {"admin read token", {MakeToken(tok_admin, "read")}, "admin", "read", false},
        {"admin full token", {MakeToken(tok_admin, "full")}, "admin", "full", false},
        {"admin manage token", {MakeToken(tok_admin, "manage")}, "admin", "manage", false},
        {"operator read token", {MakeToken(tok_op, "read")}, "operator", "read", false},
        {"operator full token", {MakeToken(tok_op, "full")}, "operator", "full", false},
        {"control token", {"Authorization: Bearer " + control_token_}, "admin", "", true},
    };
  }
  std::vector<Caller> callers_;
};

// What the wrapper must answer, or nothing when the request reaches the handler.
struct Refusal {
  int status;
  std::string msg;
};
std::optional<Refusal> Expected(const Caller& c, std::string_view pattern, std::string_view role, std::string_view path) {
  if (role.empty()) return std::nullopt;
  if (c.control) {
    if (path.starts_with("/api/update")) return std::nullopt;
    return Refusal{401, "invalid API token"};
  }
  if (c.role.empty()) return Refusal{401, "not signed in"};
  if (store::RoleLevel(c.role) < store::RoleLevel(role))
    return Refusal{403, "you don't have permission to do this (requires role " + std::string(role) + ")"};
  if (c.access == "read" && !ReadOnlyAllows(pattern))
    return Refusal{403, "this API token is read-only: create a token with full access in API & MCP"};
  return std::nullopt;
}

TEST_F(RouteMatrixTest, EveryRouteAnswersEveryCallerByRoleAndTokenAccess) {
  static const std::set<std::string_view> wrapper_messages = {
      "not signed in", "invalid API token", "invalid session", "account is locked",
      "invalid CSRF token — please reload the page", "this API token is read-only: create a token with full access in API & MCP"};
  ASSERT_EQ(RoutePatterns().size(), 131u);
  int checked = 0;
  for (const auto& [pattern, role] : RoutePatterns()) {
    std::string method(pattern.substr(0, pattern.find(' ')));
    // An id that names nothing, so that handlers that pass the checks change nothing.
    std::string path = std::regex_replace(std::string(pattern.substr(pattern.find(' ') + 1)), std::regex(R"(\{[a-z]+\})"),
                                          "987654");
    if (pattern == "POST /api/auth/logout") continue;  // would end the session; tested in the sign-in flow
    for (const Caller& c : callers_) {
      Response r = Do(method, path, method == "GET" || method == "DELETE" ? "" : "{}", c.headers);
      auto want = Expected(c, pattern, role, path);
      SCOPED_TRACE(std::string(pattern) + " by " + c.name + ": " + std::to_string(r.status) + " " + r.body);
      ++checked;
      if (want) {
        EXPECT_EQ(r.status, want->status);
        EXPECT_EQ(r.Error(), want->msg);
        continue;
      }
      // The MCP endpoint authenticates by itself: bearer API tokens only, never a session.
      if (pattern == "POST /api/mcp") {
        if (c.control) {
          EXPECT_EQ(r.status, 401);
          EXPECT_EQ(r.Error(), "invalid API token");
        } else if (c.access.empty()) {
          EXPECT_EQ(r.status, 401);
          EXPECT_TRUE(r.Error().starts_with("an API token is required")) << r.Error();
        } else {
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.JSON()["error"]["message"], "not a JSON-RPC 2.0 message");
        }
        continue;
      }
      // Through the wrapper: the handler's own answer, never one of the wrapper's refusals.
      EXPECT_NE(r.status, 0);
      EXPECT_FALSE(r.status == 401 && wrapper_messages.contains(r.Error()));
      EXPECT_FALSE(r.Error().starts_with("you don't have permission"));
      EXPECT_FALSE(wrapper_messages.contains(r.Error()) && r.status == 403);
      EXPECT_NE(r.status, 500);
    }
  }
  EXPECT_EQ(checked, 130 * 10);
}

// Spot checks of handler answers behind the wrapper, per kind of route.
TEST_F(RouteMatrixTest, HandlersBehindTheWrapperAnswerTheirOwnWay) {
  const auto& admin = callers_[3].headers;
  EXPECT_EQ(Do("GET", "/api/agents", "", admin).JSON()["items"], Json::array());
  // Served, and without an agent updater refused as such.
  Response upd = Do("POST", "/api/agents/1/update", "{}", admin);
  EXPECT_EQ(upd.status, 503);
  EXPECT_EQ(upd.Error(), "agent updates are not available");
  EXPECT_EQ(Do("POST", "/api/agents/1/update/cancel", "{}", admin).Error(), "agent updates are not available");
  EXPECT_EQ(Do("GET", "/api/binlog", "", admin).JSON(), Json::array());
  EXPECT_EQ(Do("DELETE", "/api/jobs", "", admin).Error(), "API endpoint not found");
  EXPECT_EQ(Do("GET", "/api/jobs", "", admin).JSON(), Json::array());
  EXPECT_EQ(Do("GET", "/api/no/such/path", "", {}).status, 404);
  EXPECT_EQ(Do("GET", "/api/me", "", admin).JSON()["user"]["username"], "ada");
  EXPECT_EQ(Do("GET", "/api/users", "", admin).JSON().size(), 5u);
  EXPECT_EQ(Do("GET", "/api/auth/status", "", {}).status, 200);
  EXPECT_EQ(Do("GET", "/api/branding/logo", "", {}).status, 302);
  Response mcp = Do("GET", "/api/mcp", "", {});
  EXPECT_EQ(mcp.status, 405);
  EXPECT_EQ(mcp.Header("Allow"), "POST");
  EXPECT_EQ(mcp.Error(), "the MCP endpoint takes POST requests only");
  EXPECT_EQ(Do("GET", "/api/agent/connect", "", {}).status, 503);
  // HEAD is judged by the GET rules.
  EXPECT_EQ(Do("HEAD", "/api/me", "", {}).status, 401);
  EXPECT_EQ(Do("HEAD", "/api/me", "", admin).status, 200);
  // The control token yields the admin identity on the update paths only.
  EXPECT_EQ(Do("GET", "/api/update", "", callers_[9].headers).Error(), "updates are not available");
  // Security and build headers.
  Response any = Do("GET", "/api/nothing", "", {});
  EXPECT_EQ(any.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(any.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(any.Header("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(any.Header("X-Brevane-Build").size(), 12u);
  EXPECT_EQ(Do("GET", "/robots.txt", "", {}).Header("X-Brevane-Build"), "");
}

TEST_F(RouteMatrixTest, EveryChangingRequestBySessionNeedsTheCSRFHeader) {
  const auto& admin_cookie = callers_[3].headers[0];
  int checked = 0;
  for (const auto& [pattern, role] : RoutePatterns()) {
    std::string method(pattern.substr(0, pattern.find(' ')));
    if (method == "GET" || role.empty()) continue;
    std::string path = std::regex_replace(std::string(pattern.substr(pattern.find(' ') + 1)),
                                          std::regex(R"(\{[a-z]+\})"), "987654");
    for (const std::vector<std::string>& h :
         {std::vector<std::string>{admin_cookie}, std::vector<std::string>{admin_cookie, callers_[1].headers[1]}}) {
      Response r = Do(method, path, "{}", h);
      EXPECT_EQ(r.status, 403) << pattern;
      EXPECT_EQ(r.Error(), "invalid CSRF token — please reload the page") << pattern;
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
  // Sign-out checks the header itself.
  Response out = Do("POST", "/api/auth/logout", "", {admin_cookie});
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.Error(), "invalid CSRF token");
  EXPECT_EQ(Do("GET", "/api/me", "", {admin_cookie}).status, 200);
}

}  // namespace
}  // namespace brevane::api::testing
