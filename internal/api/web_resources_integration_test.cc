// Servers, storages and channels against real peers, driven with an API token over loopback HTTP:
// the MariaDB harness servers (tests/harness/mariadb.sh), `rclone serve sftp` on a folder and the
// aiosmtpd helper of the notifier's tests. Tests skip when the harness is not running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/web_fixture_test.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/tools.h"
#include "tests/testutil.h"
#include "internal/notify/notify.h"
#include "internal/storage/storage.h"
#include "internal/storage/testing/servers.h"

namespace brevane::api::testing {
namespace {

namespace fs = std::filesystem;

// The aiosmtpd helper, started once for the program.
class SmtpHelper {
 public:
  // The helper starts on the first call and is torn down when the program exits, so a run that
  // does not ask for it starts no Python process. All callers share one mailbox, which is why a
  // test has to count the mails before it sends its own.
  static SmtpHelper& Get() {
    static SmtpHelper h;
    return h;
  }
  // Holds only after the constructor has read a JSON object from the helper. A failed pipe leaves
  // ports_ null and an unparsable line leaves a discarded value; neither is an object. Check this
  // before calling Port().
  bool ok() const { return ports_.is_object(); }
  int Port(const std::string& listener) const { return ports_[listener].get<int>(); }
  // Every message received so far, oldest first.
  std::vector<Json> Mails() const {
    std::vector<Json> out;
    // Mails are numbered from 1 without gaps, so the first absent number ends the list: with
    // mail-1.json and mail-2.json present, n = 3 stops the loop and two mails come back.
    for (int n = 1;; ++n) {
      fs::path p = dir_.path() / ("mail-" + std::to_string(n) + ".json");
      if (!fs::exists(p)) break;
      std::ifstream in(p);
      // Parsing without exceptions turns broken content into a discarded value, which still takes
      // its place in the list and counts as a mail.
      out.push_back(Json::parse(in, nullptr, false));
    }
    return out;
  }
  ~SmtpHelper() {
    if (stdin_ >= 0) close(stdin_);  // the helper stops when its input ends
    // The wait has to follow the close: a helper whose input is still open would keep running and
    // this call would block. dir_ is destroyed after this body, so the process has ended by the
    // time its folder object goes.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  SmtpHelper() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = testutil::SourceDir() + "/internal/notify/testing/smtp_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Error output goes to a log file of its own, since the parent reads standard output and
      // expects the ports on its first line.
      int log = open((dir_.str() + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, 2);
      // The child must drop its copy of the write end. While it held one, the parent's close in
      // the destructor would not bring end of input and the helper would run on.
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.str().c_str(), nullptr);
      // Reached only when execl fails. _exit leaves without running the exit handlers and static
      // destructors copied from the test program; the parent then reads an empty line and ok() is
      // false.
      _exit(127);
    }
    // With the parent's copy of the write end closed, a helper that dies early shows up as end of
    // file below instead of a read that blocks forever.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // Reading up to the line break makes the constructor wait until the helper has announced its
    // ports as one line of JSON, keyed by listener name, such as "starttls" and "drop".
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ports_ = Json::parse(line, nullptr, false);
  }
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  Json ports_;
};

class LiveResourcesTest : public WebTest {
 protected:
  void Configure(Server& s) override {
    notify::InstallSecretKeysHook();
    manager_ = storage::NewManager(store_.get(), (dir_ / "storage-tmp").string(),
                                   [] { return std::string("/usr/bin/rclone"); }, [] { return std::vector<std::string>{}; });
    notifier_ = std::make_unique<notify::Notifier>(store_.get());
    // The server receives plain pointers; the fixture's members keep the ownership.
    s.storage = manager_.get();
    s.notifier = notifier_.get();
    s.tools = &tools_;
  }
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto admin = MakeUser("ada", "admin");
    // Both tokens belong to the same admin and differ only in scope, so a 403 for read_token_
    // comes from the token and not from the user's role.
    token_ = {MakeToken(admin, "full")};
    read_token_ = {MakeToken(admin, "read")};
  }
  void TearDown() override {
    srv_.web().background.Wait();  // the detection of a saved server
    // The background tasks are waited for first, because the base class takes down what they may
    // still be using.
    WebTest::TearDown();
  }
  Response Call(const std::string& m, const std::string& path, const std::string& body = "") {
    return Do(m, path, body, token_);
  }
  // Lists up to 500 entries as "action target", oldest first: the store answers newest first and
  // the result is reversed. A failed read gives the single entry "error", so a comparison fails
  // visibly instead of matching an empty list.
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    auto page = store_->ListAudit(500, 0, "");
    if (!page) return {"error"};
    for (const auto& e : page->entries) out.push_back(e.action + " " + e.target);
    std::reverse(out.begin(), out.end());
    return out;
  }

  engine::Tools tools_;
  std::unique_ptr<storage::Manager> manager_;
  std::unique_ptr<notify::Notifier> notifier_;
  std::vector<std::string> token_, read_token_;
};

// The name is a parameter because the connection test is also sent without one, while saving needs
// it.
Json ServerJSON(const store::Server& s, const std::string& name) {
  return {{"name", name}, {"host", s.host}, {"port", s.port}, {"username", s.username}, {"password", s.password}};
}

TEST_F(LiveResourcesTest, MariaDBServersAreTestedSavedDetectedAndInspected) {
  store::Server backup = dbconn::testenv::Backup();
  if (backup.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  // The connection test of an unsaved form.
  Response t = Call("POST", "/api/servers/test", ServerJSON(backup, "").dump());
  ASSERT_EQ(t.status, 200) << t.body;
  Json tv = t.JSON();
  ASSERT_TRUE(tv["ok"].get<bool>()) << t.body;
  EXPECT_FALSE(tv["info"]["version"].get<std::string>().empty());
  EXPECT_FALSE(tv["support"].empty());
  EXPECT_EQ(tv["support"][0]["method"], "mysqldump");
  EXPECT_EQ(t.body.find(backup.password), std::string::npos);
  // Testing a form leaves nothing in the catalogue.
  EXPECT_TRUE(store_->ListServers()->empty());
  // A wrong password is an answer, not an HTTP error.
  Json wrong = ServerJSON(backup, "x");
  wrong["password"] = "not the password";
  Response bad = Call("POST", "/api/servers/test", wrong.dump());
  EXPECT_EQ(bad.status, 200);
  EXPECT_FALSE(bad.JSON()["ok"].get<bool>());
  EXPECT_FALSE(bad.JSON()["error"].get<std::string>().empty());

  Response c = Call("POST", "/api/servers", ServerJSON(backup, "primary").dump());
  ASSERT_EQ(c.status, 200) << c.body;
  int64_t id = c.JSON()["id"];
  EXPECT_EQ(c.body.find(backup.password), std::string::npos);
  // The version arrives in the background.
  std::string version;
  // Polls for at most 200 × 50 ms = 10 seconds and stops at the first non-empty version. If
  // detection takes longer, the comparison below fails with an empty string.
  for (int i = 0; i < 200 && version.empty(); ++i) {
    version = store_->GetServer(id)->version;
    if (version.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(version, tv["info"]["version"]);
  // The saved server's test starts from its stored password.
  Response saved = Call("POST", "/api/servers/test", Json{{"id", id}, {"name", "primary"}, {"host", backup.host},
                                                          {"port", backup.port}, {"username", backup.username}}
                                                         .dump());
  EXPECT_TRUE(saved.JSON()["ok"].get<bool>()) << saved.body;
  // …but another server needs the password again.
  store::Server second = dbconn::testenv::Backup(dbconn::testenv::Instance::kSecond);
  // The id and the user stay the same and only the address changes, so the refusal is due to the
  // move. Without it the stored password would be sent to a server it was not entered for.
  Response moved = Call("POST", "/api/servers/test", Json{{"id", id}, {"name", "primary"}, {"host", second.host},
                                                          {"port", second.port}, {"username", backup.username}}
                                                         .dump());
  EXPECT_EQ(moved.Error(), "re-enter the password when changing host/port/socket/user or weakening TLS");

  Response info = Do("GET", "/api/servers/" + std::to_string(id) + "/info", "", read_token_);
  ASSERT_TRUE(info.JSON()["ok"].get<bool>()) << info.body;
  EXPECT_FALSE(info.JSON()["info"]["databases"].empty());
  EXPECT_EQ(info.JSON()["support"].size(), tv["support"].size());
  Response nosizes = Call("GET", "/api/servers/" + std::to_string(id) + "/info?sizes=0");
  EXPECT_TRUE(nosizes.JSON()["ok"].get<bool>()) << nosizes.body;
  // A read-only token reads but does not change.
  EXPECT_EQ(Do("DELETE", "/api/servers/" + std::to_string(id), "", read_token_).status, 403);
  // The refused deletion left the server in place, and its view tells that a password is stored
  // without giving it.
  EXPECT_EQ(Call("GET", "/api/servers/" + std::to_string(id)).JSON()["has_password"], true);
  // Saving is the one audited step here: the connection tests, the info reads, the background
  // detection and the refused deletion add no entry.
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"server_create server:primary"});
  // Detection leaves a stored data directory alone.
  EXPECT_TRUE(store_->GetServer(id)->datadir.starts_with("/"));
}

TEST_F(LiveResourcesTest, SftpStorageIsTestedSavedAndBrowsed) {
  testutil::TempDir served, cache;
  fs::create_directories(served.path() / "backups" / "nightly");
  std::ofstream(served.path() / "backups" / "nightly" / "a.sql.zst") << "data";
  // Declared after the two folders and therefore destroyed before them, so the server is gone
  // before the folder it serves.
  storage::testing::ChildServer sftp;
  ASSERT_TRUE(storage::testing::StartRcloneSftp(sftp, served.str(), "bk", "sftp pa55", cache.str())) << sftp.Output();
  // The folder "backups" becomes the root of the storage, so the browse calls below see "nightly"
  // at the top and use paths relative to it. Config values are strings, hence the converted port.
  Json form = {{"name", "offsite"},
               {"type", "sftp"},
               {"config",
                {{"host", "127.0.0.1"}, {"port", std::to_string(sftp.port())}, {"user", "bk"}, {"pass", "sftp pa55"},
                 {"folder", "backups"}}}};
  Response t = Call("POST", "/api/storages/test", form.dump());
  ASSERT_TRUE(t.JSON()["ok"].get<bool>()) << t.body;
  EXPECT_TRUE(store_->ListStorages()->empty());
  Json wrong = form;
  wrong["config"]["pass"] = "nope";
  Response bad = Call("POST", "/api/storages/test", wrong.dump());
  EXPECT_EQ(bad.status, 200);
  EXPECT_FALSE(bad.JSON()["ok"].get<bool>()) << bad.body;

  Response c = Call("POST", "/api/storages", form.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  int64_t id = c.JSON()["id"];
  std::string path = "/api/storages/" + std::to_string(id);
  EXPECT_EQ(c.body.find("sftp pa55"), std::string::npos);
  EXPECT_EQ(c.JSON()["config"]["pass"], "__SECRET_UNCHANGED__");
  Response saved = Call("POST", path + "/test");
  EXPECT_TRUE(saved.JSON()["ok"].get<bool>()) << saved.body;
  // Testing a saved storage records the outcome on it, unlike the test of an unsaved form.
  EXPECT_EQ(Call("GET", path).JSON()["last_test_ok"], true);
  // The unsaved test of the masked form uses the stored password.
  Json masked = c.JSON();
  Response again = Call("POST", "/api/storages/test",
                        Json{{"id", id}, {"name", "offsite"}, {"type", "sftp"}, {"config", masked["config"]}}.dump());
  EXPECT_TRUE(again.JSON()["ok"].get<bool>()) << again.body;

  Json root = Call("GET", path + "/browse").JSON();
  EXPECT_EQ(root["path"], "");
  ASSERT_EQ(root["entries"].size(), 1u) << root;
  EXPECT_EQ(root["entries"][0]["name"], "nightly");
  EXPECT_TRUE(root["entries"][0]["is_dir"].get<bool>());
  Json sub = Call("GET", path + "/browse?path=nightly").JSON();
  ASSERT_EQ(sub["entries"].size(), 1u) << sub;
  EXPECT_EQ(sub["entries"][0]["name"], "a.sql.zst");
  EXPECT_EQ(sub["entries"][0]["size"], 4);
  // The encoded slash decodes to "../..", which would climb above the storage's folder.
  EXPECT_EQ(Call("GET", path + "/browse?path=..%2F..").Error(), "invalid path");
  EXPECT_EQ(Do("POST", "/api/storages", form.dump(), read_token_).status, 403);
  EXPECT_EQ(Call("DELETE", path).JSON(), Json({{"ok", true}}));
  // Tests, browsing and the refused creation leave no audit entry.
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"storage_create storage:offsite", "storage_delete storage:offsite"}));
}

TEST_F(LiveResourcesTest, EmailChannelTestReachesTheMailServer) {
  SmtpHelper& smtp = SmtpHelper::Get();
  ASSERT_TRUE(smtp.ok()) << "the SMTP helper did not start";
  // The mailbox is shared by the whole program, so the test compares with this count and not with
  // zero.
  size_t before = smtp.Mails().size();
  Json form = {{"name", "ops mail"},
               {"type", "email"},
               {"enabled", false},
               {"config",
                {{"host", "127.0.0.1"}, {"port", std::to_string(smtp.Port("starttls"))}, {"security", "starttls"},
                 {"insecure", "true"}, {"username", "mailer"}, {"password", "p@ss word"}, {"from", "brevane@example.org"},
                 {"to", "ops@example.org"}}}};
  Response c = Call("POST", "/api/notifications", form.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body.find("p@ss word"), std::string::npos);
  int64_t id = c.JSON()["id"];
  // A disabled channel still gets its test.
  Response t = Call("POST", "/api/notifications/" + std::to_string(id) + "/test");
  ASSERT_EQ(t.JSON(), Json({{"ok", true}})) << t.body;
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), before + 1);
  // The saved answer hides the password, so a login accepted by the mail server shows that the
  // stored one was used.
  EXPECT_TRUE(mails.back()["authenticated"].get<bool>());
  EXPECT_EQ(mails.back()["rcpt_tos"], Json({"ops@example.org"}));
  EXPECT_NE(mails.back()["headers"]["Subject"].get<std::string>().find("Notifications work"), std::string::npos);
  // The form's unsaved values with the masked password use the stored one.
  Json unsaved = c.JSON();
  // The saved view already carries the id and the masked password; with the type set it can be
  // posted as a form.
  unsaved["type"] = "email";
  Response u = Call("POST", "/api/notifications/test", unsaved.dump());
  EXPECT_EQ(u.JSON(), Json({{"ok", true}})) << u.body;
  EXPECT_EQ(smtp.Mails().size(), before + 2);
  // A server that hangs up is an answer with the error.
  Json drop = form;
  // This form has no id and carries its password in clear, so nothing comes from the catalogue;
  // only the port differs from the form that worked.
  drop["config"]["port"] = std::to_string(smtp.Port("drop"));
  Response d = Call("POST", "/api/notifications/test", drop.dump());
  EXPECT_EQ(d.status, 200);
  EXPECT_FALSE(d.JSON()["ok"].get<bool>());
  EXPECT_FALSE(d.JSON()["error"].get<std::string>().empty());
  EXPECT_EQ(Call("POST", "/api/notifications/999/test").status, 404);
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"notify_save channel:ops mail"});
}

}  // namespace
}  // namespace brevane::api::testing
