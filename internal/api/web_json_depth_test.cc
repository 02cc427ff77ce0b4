// Bodies nested past the JSON reader's limit, on routes of every kind (before sign-in, a viewer's,
// an operator's, an admin's, and the drills' own body reader): each is refused with the one 400
// before the route sees it (before sign-in, one too large for those routes with their 413), one
// level less reaches the route, and the server goes on answering.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"
#include "internal/base/json_read.h"

namespace brevane::api::testing {
namespace {

class JSONDepthTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
  }
};

// {"<key>": [[…n…]]}: n + 1 levels.
std::string Deep(const std::string& key, size_t n) {
  return "{\"" + key + "\":" + std::string(n, '[') + std::string(n, ']') + "}";
}

TEST_F(JSONDepthTest, EveryRouteRefusesBodiesPastTheLimit) {
  auto admin = MakeSession(MakeUser("ada", "admin"));
  const size_t L = base::kMaxJSONDepth;
  struct Route {
    std::string method, path, key;
    bool signed_in;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/auth/login", "username", false}, {"POST", "/api/auth/setup", "username", false},
      {"POST", "/api/cron/preview", "expr", true},    {"POST", "/api/jobs", "name", true},
      {"POST", "/api/servers", "name", true},         {"POST", "/api/drills", "name", true},
      {"PUT", "/api/settings", "timezone", true},     {"POST", "/api/notifications", "name", true},
  };
  for (const Route& rt : routes) {
    for (size_t levels : {L + 1, size_t(100000), L}) {
      SCOPED_TRACE(rt.method + " " + rt.path + " " + std::to_string(levels) + " levels");
      std::vector<std::string> h;
      if (rt.signed_in) h = {admin.cookie, admin.csrf};
      const std::string body = Deep(rt.key, levels - 1);
      Response r = Do(rt.method, rt.path, body, h);
      if (!rt.signed_in && static_cast<int64_t>(body.size()) > kMaxSignInBody) {
        // Before sign-in a body that large is refused for its size before it is read.
        EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
      } else if (levels > L) {
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
        // The key and the colon come first: the bracket past the limit is the L-th one of the list.
        EXPECT_EQ(r.Error(), "invalid JSON: arrays and objects nest deeper than 128 levels at byte " +
                                 std::to_string(rt.key.size() + 4 + L));
      } else {
        // At the limit the route reads the body and answers for itself.
        EXPECT_EQ(r.Error().find("nest deeper"), std::string::npos) << r.Error();
        EXPECT_NE(r.status, 0);
      }
      EXPECT_EQ(Do("GET", "/api/auth/status").status, 200);
    }
  }
}

}  // namespace
}  // namespace brevane::api::testing
