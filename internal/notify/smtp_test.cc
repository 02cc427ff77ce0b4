// E-mail delivery against loopback aiosmtpd servers (internal/notify/testing/smtp_server.py):
// the security modes, authentication, refusals and the message as Python's email package reads it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/store/servers.h"
#include "tests/testutil.h"

namespace brevane::notify {
namespace {

using nlohmann::json;
using Config = std::map<std::string, std::string>;

class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string script = std::string(BRV_SOURCE_DIR) + "/internal/notify/testing/smtp_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // aiosmtpd's tracebacks of the refused handshakes go to a file, not into the test's output.
      int log = open((dir_->str() + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, 2);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), dir_->str().c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ports_ = json::parse(line, nullptr, false);
    ASSERT_TRUE(ports_.is_object()) << "the SMTP helper did not start: " << line;
  }
  static void TearDownTestSuite() {
    close(stdin_);  // the helper stops when its input ends
    int st = 0;
    waitpid(pid_, &st, 0);
    delete dir_;
  }

  static Config Cfg(const std::string& listener, Config extra) {
    Config c = {{"host", "127.0.0.1"},
                {"port", std::to_string(ports_[listener].get<int>())},
                {"from", "brevane@example.org"},
                {"to", ", ops@example.org , ,dba@example.org"}};
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }

  static Event Fixed() {
    Event e;
    e.kind = "backup";
    e.status = "partial";
    e.title = "Backup of sales";
    e.Add("Job", "sales");
    e.Add("Storages", "local=ok, offsite=failed");
    e.error = "upload failed";
    e.url = "https://b.example.org/#/runs/1";
    e.time = base::TimePoint(std::chrono::seconds(1777856412));
    e.zone = *base::LoadZone("Europe/Berlin");
    e.brand.name_setting = "Lab";
    return e;
  }

  // The newest mail the helper received (waits briefly for its file).
  static json LastMail() {
    for (int i = 0; i < 100; ++i) {
      int n = 0;
      for (auto& f : std::filesystem::directory_iterator(dir_->path()))
        if (f.path().filename().string().starts_with("mail-") && f.path().extension() == ".json") ++n;
      if (n > seen_) {
        seen_ = n;
        std::ifstream in(dir_->path() / ("mail-" + std::to_string(n) + ".json"));
        return json::parse(in);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  static base::Status Send(const Config& c) {
    return SendEmail(base::WithTimeout(base::Background(), std::chrono::seconds(20)), c, Fixed(), "db1");
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int stdin_ = -1;
  static inline json ports_;
  static inline int seen_ = 0;
};

TEST_F(SmtpTest, StartTLSWithAuthDeliversTheWholeMessage) {
  auto st = Send(Cfg("starttls", {{"security", "starttls"}, {"insecure", "true"},
                                  {"username", " mailer "}, {"password", "p@ss word"}}));
  ASSERT_TRUE(st) << st.error().Message();
  json m = LastMail();
  ASSERT_TRUE(m.is_object());
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_TRUE(m["authenticated"].get<bool>());
  EXPECT_EQ(m["mail_from"], "brevane@example.org");
  EXPECT_EQ(m["rcpt_tos"], json({"ops@example.org", "dba@example.org"}));
  EXPECT_TRUE(m["defects"].empty()) << m["defects"];
  auto h = m["headers"];
  EXPECT_EQ(h["Subject"], "[Lab] ⚠️ Backup of sales");
  EXPECT_EQ(h["To"], "ops@example.org, dba@example.org");
  EXPECT_EQ(h["From"], "brevane@example.org");
  EXPECT_EQ(h["Date"], "Mon, 04 May 2026 03:00:12 +0200");
  EXPECT_EQ(h["Auto-Submitted"], "auto-generated");
  EXPECT_TRUE(h["Message-ID"].get<std::string>().ends_with("@brevane>"));
  auto parts = m["parts"];
  ASSERT_EQ(parts.size(), 5u) << parts;
  EXPECT_EQ(parts[0]["type"], "multipart/alternative");
  EXPECT_EQ(parts[1]["type"], "text/plain");
  EXPECT_EQ(parts[1]["text"], Fixed().Text("db1"));
  EXPECT_EQ(parts[2]["type"], "multipart/related");
  EXPECT_EQ(parts[3]["type"], "text/html");
  EXPECT_NE(parts[3]["text"].get<std::string>().find("Backup of sales"), std::string::npos);
  EXPECT_EQ(parts[4]["type"], "image/png");
  EXPECT_EQ(parts[4]["cid"], "<logo>");
  EXPECT_EQ(parts[4]["size"].get<size_t>(), BuiltinLogo().size());
}

TEST_F(SmtpTest, ImplicitTLSAndPlain) {
  auto st = Send(Cfg("tls", {{"security", "tls"}, {"insecure", "true"}, {"username", "mailer"},
                             {"password", "p@ss word"}}));
  ASSERT_TRUE(st) << st.error().Message();
  json m = LastMail();
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_TRUE(m["authenticated"].get<bool>());

  st = Send(Cfg("plain", {{"host", "127.0.0.2"}, {"security", "none"}}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(LastMail()["tls"].get<bool>());

  // Credentials to the local machine may go without TLS.
  st = Send(Cfg("localauth", {{"security", "none"}, {"username", "mailer"}, {"password", "p@ss word"}}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(LastMail()["authenticated"].get<bool>());
}

TEST_F(SmtpTest, RefusalsAndBrokenServers) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // the error text holds this
  } cases[] = {
      {"no STARTTLS", Cfg("plain", {{"host", "127.0.0.2"}, {"security", "starttls"}}),
       "the server does not support STARTTLS"},
      {"credentials in the clear (offered)",
       Cfg("plain", {{"host", "127.0.0.2"}, {"username", "mailer"}, {"password", "x"}}), "unencrypted connection"},
      {"credentials in the clear (none)",
       Cfg("plain", {{"host", "127.0.0.2"}, {"security", "none"}, {"username", "mailer"}}), "unencrypted connection"},
      {"certificate not trusted", Cfg("starttls", {{"security", "starttls"}}), "SSL"},
      {"wrong password", Cfg("tls", {{"security", "tls"}, {"insecure", "true"}, {"username", "mailer"},
                                     {"password", "wrong"}}), "smtp"},
      {"dropped", Cfg("drop", {{"security", "none"}}), "smtp"},
      {"recipient refused", Cfg("reject", {{"security", "none"}}), "550"},
      {"no host", Cfg("plain", {{"host", " "}}), "host/from/to is missing"},
      {"no recipient", Cfg("plain", {{"to", " , "}}), "host/from/to is missing"},
      {"injected sender", Cfg("plain", {{"from", "a@x.org\r\nBcc: evil@z.org"}}), "line break"},
      {"injected recipient", Cfg("plain", {{"to", "a@x.org\nBcc: evil@z.org"}}), "line break"},
      {"display name", Cfg("plain", {{"to", "Ops <ops@x.org>"}}), "invalid e-mail address"},
  };
  for (const auto& c : cases) {
    auto st = Send(c.cfg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
  }
}

TEST_F(SmtpTest, TestMessageThroughTheNotifier) {
  Notifier n(nullptr);
  store::NotifyChannel ch;
  ch.name = "mail";
  ch.type = "email";
  ch.config = Cfg("starttls", {{"insecure", "true"}});
  auto st = n.Test(base::WithTimeout(base::Background(), std::chrono::seconds(20)), ch);
  ASSERT_TRUE(st) << st.error().Message();
  json m = LastMail();
  EXPECT_EQ(m["headers"]["Subject"], "✅ Notifications work");
  EXPECT_TRUE(m["tls"].get<bool>());  // an empty security takes STARTTLS when offered
}

}  // namespace
}  // namespace brevane::notify
