// Input hygiene of the resource bodies: one name rule for every named record, token expiry bounds,
// settings that refuse negatives and relative folders, keys matched in any letter case, one style
// of JSON refusal, and the features this build serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Signs in one admin and lays down the records that other bodies refer to: a server, a storage, a
// second server for drills to restore to, and a job. The tests send their bodies with that admin's
// cookie and CSRF token, so a 400 is about the body and not about who sends it. What was accepted
// is then read back from the answer or from store_.
class HygieneTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
    server_ = MakeServer("db1");
    st_ = LocalStorage("one");
    sandbox_ = MakeServer("sandbox");
    // The job goes straight into the store and not through the API, so the drill bodies have a job
    // whatever the create route does. CreateJob fills in job_.id, which Named reads later.
    job_.uuid = auth::RandomToken(16);
    job_.name = "Shop";
    job_.server_id = server_.id;
    job_.method = "mysqldump";
    ASSERT_TRUE(store_->CreateJob(job_));
  }
  // Serialises a Json value, so the text is well formed whatever it holds. A test that needs
  // broken JSON has to call Do with its own text.
  Response Send(const std::string& method, const std::string& path, const Json& body) {
    return Do(method, path, body.dump(), {admin_.cookie, admin_.csrf});
  }
  // A body that each create route accepts, with the given name.
  Json Named(const std::string& route, const std::string& name) const {
    // Each route gets the smallest body that leaves the name as the one thing in question. A route
    // without a branch here falls through to the token body at the end, so a new route in the name
    // table needs its own branch first.
    if (route == "/api/servers")
      return {{"name", name}, {"host", "db.example"}, {"username", "u"}, {"password", "p"}};
    // The path lies under the test's own folder and is absolute, which local storages insist on.
    if (route == "/api/storages")
      return {{"name", name}, {"type", "local"}, {"config", {{"path", (dir_ / "st-x").string()}}}};
    if (route == "/api/notifications")
      return {{"name", name}, {"type", "webhook"}, {"config", {{"url", "https://hooks.example/x"}}}};
    if (route == "/api/jobs")
      return {{"name", name},
              {"server_id", server_.id},
              {"method", "mysqldump"},
              {"db_mode", "all"},
              {"schedule", "0 2 * * *"},
              {"targets", Json::array({{{"storage_id", st_.id}}})}};
    // A drill names both the job and a target server, and the target here is a different server
    // from the job's own.
    if (route == "/api/drills")
      return {
          {"name", name}, {"job_id", job_.id}, {"target_server_id", sandbox_.id}, {"schedule", "0 3 * * *"}};
    return {{"name", name}, {"access", "read"}, {"password", ""}};  // /api/me/tokens
  }
  SessionCreds admin_;
  store::Server server_, sandbox_;
  store::Storage st_;
  store::Job job_;
};

// Sends every name to every create route and builds the expected message from the route's label.
// For /api/jobs and the line break, that is "the job name contains a line break or another control
// character".
TEST_F(HygieneTest, EveryNamedRecordTakesTheOneNameRule) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/servers", "name"},  {"/api/storages", "storage name"}, {"/api/notifications", "channel name"},
      {"/api/jobs", "job name"}, {"/api/drills", "drill name"},     {"/api/me/tokens", "token name"},
  };
  struct Name {
    std::string what, text, error;  // error empty: accepted
  };
  // 200 characters of two bytes each: the limit counts characters.
  std::string wide;
  // These two bytes are one character in UTF-8, so the name is 400 bytes long but has 200
  // characters. A limit that counted bytes would refuse it.
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL and be a plain "a".
  const std::vector<Name> names = {
      {"a line break", "nightly\n2026/01/01 12:00:00 admin signed in",
       "contains a line break or another control character"},
      {"a NUL", std::string("a\0b", 3), "contains a line break or another control character"},
      {"an escape sequence", "x\x1b[31m", "contains a line break or another control character"},
      {"DEL", "x\x7f", "contains a line break or another control character"},
      {"201 characters", std::string(201, 'n'), "is longer than 200 characters"},
      {"200 wide characters", wide, ""},
  };
  int n = 0;
  for (const auto& [route, label] : routes) {
    for (const Name& name : names) {
      SCOPED_TRACE(route + " with " + name.what);
      // Drill names keep their own, shorter limit of 100 characters.
      const bool drill = route == "/api/drills";
      // The length cases are told apart by the end of their description, so rewording "201
      // characters" or "200 wide characters" would change what is expected of drills.
      const bool long_name = name.what.ends_with("characters");
      std::string text = name.text, want = name.error.empty() ? "" : "the " + label + " " + name.error;
      // substr counts bytes: the first 200 bytes are 100 whole characters, exactly the drill
      // limit. An odd count would cut a character in half.
      if (drill && long_name && name.error.empty()) text = wide.substr(0, 200);  // 100 two-byte characters
      // 201 characters are too many for a drill as well, but its refusal has words of its own and
      // states the limit of 100.
      if (drill && long_name && !name.error.empty()) want = "the drill name is too long (max 100 characters)";
      Response r = Send("POST", route, Named(route, text));
      if (want.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.Error(), want);
      }
      ++n;
    }
  }
  // Six routes times six names; the count fails if a route or a name drops out of the tables.
  EXPECT_EQ(n, 36);
  // One storage and one job come from SetUp, and one of each from the wide name. The five refused
  // names have left nothing behind.
  EXPECT_EQ(store_->ListStorages()->size(), 2u);
  EXPECT_EQ(store_->ListJobs()->size(), 2u);
}

// Zero and negative days are accepted, and 36500 is the last accepted positive value. The three
// accepted requests share the name "t", so token names need not be unique.
TEST_F(HygieneTest, TokenExpiryIsBounded) {
  struct Case {
    int64_t days;
    int status;
  };
  // 36500 and 36501 sit on both sides of the limit. The largest value, 1000000000000 days, is
  // about 2.7 billion years, so it must be refused before any date is made of it.
  const Case cases[] = {{36500, 200},         {36501, 400}, {10000000, 400},
                        {1000000000000, 400}, {0, 200},     {-5, 200}};
  for (const Case& c : cases) {
    Response r = Send("POST", "/api/me/tokens", {{"name", "t"}, {"expires_days", c.days}, {"password", ""}});
    EXPECT_EQ(r.status, c.status) << c.days << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.Error(), "expires_days must be at most 36500 (0 means never)");
    }
    if (c.status == 200 && c.days > 0) {
      // The year is the first four characters of the timestamp. 36500 days is a few weeks short of
      // a hundred years, so a clock at 2001 or later gives 2100 or more, while a date that wrapped
      // round would show an earlier year.
      const std::string at = r.JSON()["item"]["expires_at"].get<std::string>();
      EXPECT_GE(std::stoi(at.substr(0, 4)), 2100) << at << ": a hundred years on, not already expired";
    }
  }
}

// The cases run in order on one settings record and the saved ones add up. The last body names
// only the history days and the threads, yet the staging folder of the case before is still there
// at the end: a key left out keeps its stored value.
TEST_F(HygieneTest, SettingsRefuseNegativesAndRelativeFoldersAndKeepFolderModes) {
  // A shared sticky folder stays as it is; a folder the call makes is private.
  const fs::path shared = dir_ / "shared-tmp";
  fs::create_directories(shared);
  // An explicit chmod is needed because the mode of a newly made folder is cut down by the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct Case {
    Json body;
    std::string error;  // empty: saved
  };
  // A refusal names the key in its own lower-case spelling, however the body wrote it:
  // "Max_Concurrent" comes back as max_concurrent.
  const std::vector<Case> cases = {
      {{{"history_days", -1}}, "history days cannot be negative (0 keeps the history for ever)"},
      {{{"default_threads", -4}}, "default threads cannot be negative"},
      {{{"staging_dir", "staging"}}, "the staging directory must be an absolute path, e.g. /var/tmp/brevane"},
      {{{"staging_dir", "./x"}}, "the staging directory must be an absolute path, e.g. /var/tmp/brevane"},
      {{{"Max_Concurrent", "four"}}, "invalid JSON: max_concurrent must be a whole number, not a string"},
      {{{"staging_dir", shared.string()}}, ""},
      {{{"staging_dir", (shared / "a" / "b").string()}}, ""},
      {{{"HISTORY_DAYS", 9}, {"Default_Threads", 3}}, ""},
  };
  for (const Case& c : cases) {
    Response r = Send("PUT", "/api/settings", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.body.dump() << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body.dump();
      EXPECT_EQ(r.Error(), c.error) << c.body.dump();
    }
  }
  // The word struct is required here, because stat is also the name of the function called below.
  struct stat sb {};
  ASSERT_EQ(::stat(shared.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 01777u) << "the existing folder keeps its mode and sticky bit";
  // Looks at "a", the folder in between, and not at "b": parents made on the way are private too,
  // with nothing for others.
  ASSERT_EQ(::stat((shared / "a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  const store::Settings set = store_->GetSettings();
  EXPECT_EQ(set.history_days, 9) << "keys in another letter case are read";
  EXPECT_EQ(set.default_threads, 3);
  EXPECT_EQ(set.staging_dir, (shared / "a" / "b").string());
}

// Mixed-case keys must work on create, and type errors must be reported under the lower-case name
// of the key.
TEST_F(HygieneTest, StorageAndChannelBodiesMatchKeysInAnyCaseAndRefuseWrongTypes) {
  Response st =
      Send("POST", "/api/storages",
           {{"Name", "cased"}, {"TYPE", "local"}, {"Config", {{"path", (dir_ / "st-c").string()}}}});
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.JSON()["name"], "cased");
  Response ch = Send("POST", "/api/notifications",
                     {{"NAME", "hook"},
                      {"Type", "webhook"},
                      {"config", {{"url", "https://hooks.example/y"}}},
                      {"Enabled", true}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  EXPECT_EQ(ch.JSON()["name"], "hook");
  EXPECT_EQ(ch.JSON()["enabled"], true);
  struct Case {
    std::string route;
    Json body;
    std::string error;
  };
  // The channel body has no name at all, yet the answer is about enabled: wrong types are reported
  // before missing fields.
  const std::vector<Case> cases = {
      {"/api/storages",
       {{"Name", 5}, {"type", "local"}},
       "invalid JSON: name must be a string, not a number"},
      {"/api/storages",
       {{"name", "x"}, {"type", "local"}, {"config", "path"}},
       "invalid JSON: config must be an object of strings, not a string"},
      {"/api/notifications",
       {{"Enabled", "yes"}, {"type", "webhook"}},
       "invalid JSON: enabled must be true or false, not a string"},
      {"/api/storages", Json::array({1}), "invalid JSON: the body must be an object, not a list"},
  };
  for (const Case& c : cases) {
    Response r = Send("POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.Error(), c.error) << c.body.dump();
  }
}

TEST_F(HygieneTest, RefusedJSONSpeaksInOneStyle) {
  struct Case {
    std::string route, body, error;
  };
  // Bytes are counted from 1. In {"name": tru} byte 13 is the closing brace, found where the "e"
  // of true belongs; in {"name" 1} byte 9 is the digit, found where the colon belongs.
  const std::vector<Case> cases = {
      {"/api/settings", "{", "invalid JSON: the body ends before its JSON value is complete"},
      {"/api/jobs", "{\"name\": tru}", "invalid JSON: syntax error at byte 13"},
      {"/api/drills", "{\"name\" 1}", "invalid JSON: syntax error at byte 9"},
      {"/api/drills", "[]", "invalid JSON: the body must be an object, not a list"},
      {"/api/drills", "{\"name\": 1}", "invalid JSON: name must be a string, not a number"},
      {"/api/me/tokens", "{\"name\": [1]}", "invalid JSON: name must be a string, not a list"},
      {"/api/storages", "{\"name\": \"x\", \"type\": \"local\", \"config\": {\"path\": 1}}",
       "invalid JSON: config.path must be a string, not a number"},
  };
  for (const Case& c : cases) {
    Response r =
        Do(c.route == "/api/settings" ? "PUT" : "POST", c.route, c.body, {admin_.cookie, admin_.csrf});
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.route << " " << c.body;
    // The JSON library's own exception texts carry a tag such as json.exception, which must not
    // reach the client.
    EXPECT_EQ(r.Error().find("json."), std::string::npos) << "no library text: " << r.Error();
  }
}

// Creating a storage refuses with a 400, while the test route reports the same message in its body
// beside ok false.
TEST_F(HygieneTest, LocalStoragesNeedAnAbsolutePath) {
  Response r =
      Send("POST", "/api/storages", {{"name", "rel"}, {"type", "local"}, {"config", {{"path", "backups"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "the path must be an absolute folder, e.g. /srv/backups");
  Response t =
      Send("POST", "/api/storages/test", {{"name", "rel"}, {"type", "local"}, {"config", {{"path", "./b"}}}});
  EXPECT_EQ(t.JSON()["ok"], false) << t.body;
  EXPECT_EQ(t.JSON()["error"], "the path must be an absolute folder, e.g. /srv/backups");
}

TEST_F(HygieneTest, ANamedSQLServerInstanceIsEditedWithoutItsPassword) {
  Response c = Send("POST", "/api/servers",
                    {{"name", "sql"},
                     {"engine", "mssql"},
                     {"host", "sql1\\REPORTS"},
                     {"username", "sa"},
                     {"password", "Str0ng!pw"}});
  ASSERT_EQ(c.status, 200) << c.body;
  const int64_t id = c.JSON()["id"];
  // The body gives no port and the host names an instance, so the stored port is 0. The edit below
  // sends 0 as well and therefore counts as no move, which is why it passes without the password
  // and keeps the stored one.
  EXPECT_EQ(store_->GetServer(id)->port, 0);
  Response edit = Send("PUT", "/api/servers/" + std::to_string(id),
                       {{"name", "sql reports"},
                        {"engine", "mssql"},
                        {"host", "sql1\\REPORTS"},
                        {"port", 0},
                        {"username", "sa"}});
  EXPECT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(store_->GetServer(id)->name, "sql reports");
  EXPECT_EQ(store_->GetServer(id)->password, "Str0ng!pw");
  // Moving it to a fixed port is a move, which needs the password again.
  Response moved = Send("PUT", "/api/servers/" + std::to_string(id),
                        {{"name", "sql reports"},
                         {"engine", "mssql"},
                         {"host", "sql1\\REPORTS"},
                         {"port", 1500},
                         {"username", "sa"}});
  EXPECT_EQ(moved.Error(), "re-enter the password when changing host/port/socket/user or weakening TLS");
}

TEST_F(HygieneTest, StatusTellsTheFeaturesOfThisBuild) {
  Response st = Do("GET", "/api/auth/status");
  ASSERT_EQ(st.status, 200);
  // The whole object is compared, so a feature added to the answer fails here until it is listed.
  // The request carries no session.
  EXPECT_EQ(st.JSON()["features"],
            Json({{"agents", true}, {"wireguard", true}, {"update", true}, {"mcp", true}}));
}

}  // namespace
}  // namespace brevane::api::testing
