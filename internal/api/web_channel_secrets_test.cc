// Channel and storage secrets over real HTTP: the webhook's extra headers are masked and kept,
// credentials inside a URL are refused (and masked where a stored value holds them), secrets are
// kept exactly as typed, kept secrets never follow a changed server, and header names are checked.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"
#include "internal/notify/notify.h"
#include "internal/storage/storage.h"

namespace brevane::api::testing {
namespace {

class ChannelSecretsTest : public WebTest {
 protected:
  void Configure(Server& s) override {
    notify::InstallSecretKeysHook();
    manager_ = storage::NewManager(
        store_.get(), (dir_ / "storage-tmp").string(), [] { return std::string("rclone"); },
        [] { return std::vector<std::string>{}; });
    s.storage = manager_.get();
  }
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto sa = MakeSession(MakeUser("ada", "admin"));
    as_admin_ = {sa.cookie, sa.csrf};
  }
  Response Admin(const std::string& m, const std::string& path, const std::string& body = "") {
    return Do(m, path, body, as_admin_);
  }
  int64_t Create(const Json& body) {
    Response r = Admin("POST", "/api/notifications", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.JSON()["id"].get<int64_t>() : 0;
  }
  std::string Path(int64_t id) { return "/api/notifications/" + std::to_string(id); }
  Json ViewOf(int64_t id) {
    for (const auto& c : Admin("GET", "/api/notifications").JSON())
      if (c["id"] == id) return c;
    return Json();
  }

  std::unique_ptr<storage::Manager> manager_;
  std::vector<std::string> as_admin_;
};

TEST_F(ChannelSecretsTest, WebhookHeadersAreMaskedKeptAndChecked) {
  const std::string headers = "Authorization: Bearer t0ps3cret\nX-Team: ops";
  int64_t id = Create(
      Json{{"type", "webhook"},
           {"config", {{"url", "https://hooks.example/in"}, {"headers", headers}, {"secret", " s "}}}});
  ASSERT_GT(id, 0);
  EXPECT_EQ(Admin("GET", "/api/notifications").body.find("t0ps3cret"), std::string::npos);
  Json view = ViewOf(id);
  EXPECT_EQ(view["config"]["headers"], "__SECRET_UNCHANGED__");
  // Secrets are stored exactly as typed, blanks and all.
  EXPECT_EQ(store_->GetChannel(id)->config.at("secret"), " s ");
  EXPECT_EQ(store_->GetChannel(id)->config.at("headers"), headers);
  ASSERT_EQ(Admin("PUT", Path(id), Json{{"type", "webhook"}, {"config", view["config"]}}.dump()).status, 200);
  EXPECT_EQ(store_->GetChannel(id)->config.at("headers"), headers);
  // Kept headers do not follow the channel to another URL.
  Json moved = view["config"];
  moved["url"] = "https://elsewhere.example/in";
  moved["secret"] = "new";
  EXPECT_EQ(Admin("PUT", Path(id), Json{{"type", "webhook"}, {"config", moved}}.dump()).status, 400);

  struct Case {
    const char* headers;
    const char* error;
  };
  const Case cases[] = {
      {"Not A Token: x",
       "extra headers, line 1: \"Not A Token\" is not a valid header name (letters, digits and "
       "!#$%&'*+-.^_`|~ only)"},
      {"Host: evil.example", "extra headers, line 1: Host is set by Brevane itself and cannot be replaced"},
      {"X-A: 1\nContent-Length: 3",
       "extra headers, line 2: Content-Length is set by Brevane itself and cannot be "
       "replaced"},
  };
  for (const auto& c : cases) {
    Json cfg = view["config"];
    cfg["headers"] = c.headers;
    Response r = Admin("PUT", Path(id), Json{{"type", "webhook"}, {"config", cfg}}.dump());
    EXPECT_EQ(r.status, 400) << c.headers;
    EXPECT_EQ(r.Error(), c.error);
    Response n = Admin(
        "POST", "/api/notifications",
        Json{{"type", "webhook"}, {"config", {{"url", "https://h.example"}, {"headers", c.headers}}}}.dump());
    EXPECT_EQ(n.Error(), c.error);
  }
  EXPECT_EQ(store_->GetChannel(id)->config.at("headers"), headers);
}

TEST_F(ChannelSecretsTest, SmtpPasswordKeptAsTyped) {
  int64_t id = Create(
      Json{{"type", "email"},
           {"config", {{"host", " smtp.example "}, {"from", "a@b"}, {"to", "c@d"}, {"password", "  pw  "}}}});
  ASSERT_GT(id, 0);
  EXPECT_EQ(store_->GetChannel(id)->config.at("password"), "  pw  ");
  EXPECT_EQ(store_->GetChannel(id)->config.at("host"), "smtp.example");
}

// ntfy, Gotify and Matrix name their server in a field of their own: a kept token stays behind
// when it changes, and comes along when only the topic or room changes.
TEST_F(ChannelSecretsTest, KeptTokensDoNotFollowAChangedServer) {
  struct Case {
    const char* type;
    Json config;
    const char* where;
    const char* other;  // a field that is no destination
  };
  const Case cases[] = {
      {"ntfy", {{"server", "https://ntfy.example"}, {"topic", "t"}, {"token", "tk"}}, "server", "topic"},
      {"gotify", {{"server", "https://gotify.example"}, {"token", "tk"}}, "server", ""},
      {"matrix",
       {{"homeserver", "https://m.example"}, {"access_token", "tk"}, {"room_id", "!r:m"}},
       "homeserver",
       "room_id"},
  };
  for (const auto& c : cases) {
    int64_t id = Create(Json{{"type", c.type}, {"config", c.config}});
    ASSERT_GT(id, 0) << c.type;
    Json cfg = ViewOf(id)["config"];
    Json moved = cfg;
    moved[c.where] = "https://attacker.example";
    Response r = Admin("PUT", Path(id), Json{{"type", c.type}, {"config", moved}}.dump());
    EXPECT_EQ(r.status, 400) << c.type;
    EXPECT_EQ(
        r.Error(),
        "re-enter the password / secret key when changing host/URL/endpoint/user or turning off certificate "
        "checks");
    EXPECT_EQ(store_->GetChannel(id)->config.at(c.where), c.config.at(c.where).get<std::string>()) << c.type;
    if (*c.other) {
      Json same = cfg;
      same[c.other] = "other";
      EXPECT_EQ(Admin("PUT", Path(id), Json{{"type", c.type}, {"config", same}}.dump()).status, 200)
          << c.type;
    }
  }
}

TEST_F(ChannelSecretsTest, CredentialsInsideAURLAreRefusedAndMasked) {
  Response r =
      Admin("POST", "/api/notifications",
            Json{{"type", "webhook"}, {"config", {{"url", "https://user:pa55@hooks.example/in"}}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(),
            "URL: a user name or password inside the URL is not accepted — put it in the fields for it");
  Response g = Admin(
      "POST", "/api/notifications",
      Json{{"type", "gotify"}, {"config", {{"server", "https://u:p@g.example"}, {"token", "t"}}}}.dump());
  EXPECT_EQ(g.status, 400);
  // A value stored before the rule is masked in answers.
  store::NotifyChannel old;
  old.name = "old";
  old.type = "webhook";
  old.config = {{"url", "https://user:pa55@hooks.example/in"}};
  ASSERT_TRUE(store_->SaveChannel(old));
  const std::string list = Admin("GET", "/api/notifications").body;
  EXPECT_EQ(list.find("pa55"), std::string::npos) << list;
  EXPECT_NE(list.find("https://__SECRET_UNCHANGED__@hooks.example/in"), std::string::npos) << list;
  // Storages alike.
  Response s = Admin(
      "POST", "/api/storages",
      Json{{"name", "dav"}, {"type", "webdav"}, {"config", {{"url", "https://me:pw@dav.example/x"}}}}.dump());
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.Error(),
            "URL: a user name or password inside the URL is not accepted — put it in the fields for it");
}

}  // namespace
}  // namespace brevane::api::testing
