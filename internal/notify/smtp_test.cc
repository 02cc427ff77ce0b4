// E-mail delivery against loopback aiosmtpd servers (internal/notify/testing/smtp_server.py):
// the security modes, authentication, refusals and the message as Python's email package reads it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/notify/digest.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::notify {
namespace {

using nlohmann::json;
using Config = std::map<std::string, std::string>;

// Builds the expected form of a decoded text part: "a\nb" becomes "a\r\nb". The input must use
// bare line feeds, because an existing "\r\n" would come out as "\r\r\n".
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One helper process serves the whole suite, so the tests share its ports, its mail directory and
// the count of mails already read. Each test sends through Send or a Notifier and then collects
// the result with LastMail. A delivered mail that is left uncollected could be handed to a later
// test as its own.
class SmtpTest : public ::testing::Test {
 protected:
  // Starts the helper with two pipes: one holds its standard input open for as long as it should
  // run, the other brings back a single JSON line that maps listener names to ports. The read of
  // that line blocks, so no test starts before the helper has reported.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string script = testutil::SourceDir() + "/internal/notify/testing/smtp_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // aiosmtpd's tracebacks of the refused handshakes go to a file, not into the test's output.
      int log = open((dir_->str() + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, 2);
      // The child must drop its copy of the write end. Otherwise its own standard input would
      // never reach end of file when the parent closes stdin_, and the waitpid at teardown would
      // hang.
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), dir_->str().c_str(), nullptr);
      // Reached only when execl fails. _exit leaves without running the exit handlers and stream
      // flushes that the child inherited from the test program.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, a helper that dies early makes the read
    // below return 0, and the loop ends instead of blocking forever.
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // With exceptions turned off, an empty or broken line yields a discarded value. That is not an
    // object, so the assertion below reports it along with the text received.
    ports_ = json::parse(line, nullptr, false);
    ASSERT_TRUE(ports_.is_object()) << "the SMTP helper did not start: " << line;
  }
  static void TearDownTestSuite() {
    close(stdin_);  // the helper stops when its input ends
    int st = 0;
    // The helper is reaped before its directory is deleted, so it cannot still be writing mails or
    // its log there.
    waitpid(pid_, &st, 0);
    delete dir_;
  }

  // Settings for the named listener, with entries of extra replacing the defaults. The default
  // recipient list has stray commas and blanks on purpose: two addresses must come out of it. A
  // listener name that the helper did not report makes get<int>() throw.
  static Config Cfg(const std::string& listener, Config extra) {
    Config c = {{"host", "127.0.0.1"},
                {"port", std::to_string(ports_[listener].get<int>())},
                {"from", "brevane@example.org"},
                {"to", ", ops@example.org , ,dba@example.org"}};
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }

  // Everything in the event is constant, so a test can build it again and compare its rendering
  // with the mail received. The time is 01:00:12 UTC on 4 May 2026, which Berlin summer time turns
  // into the 03:00:12 +0200 expected in the Date header.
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
    // Mails are numbered from 1, so the count of files is also the number of the newest: with
    // seen_ at 2 and three files present, mail-3.json is read. After 100 rounds of 20 ms, about
    // two seconds, the result is null, which also serves to show that no further mail came.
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

  // The 20-second limit keeps a stuck connection from hanging the suite. The host name "db1" has
  // to match the one given to Text and EmailHTML when the bodies are compared.
  static base::Status Send(const Config& c) {
    return SendEmail(base::WithTimeout(base::Background(), std::chrono::seconds(20)), c, Fixed(), "db1");
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int stdin_ = -1;
  static inline json ports_;
  // Never reset between tests, because the mail files of earlier tests stay in the directory and
  // remain part of the count.
  static inline int seen_ = 0;
};

TEST_F(SmtpTest, StartTLSWithAuthDeliversTheWholeMessage) {
  // The blanks around the user name are deliberate: the login must succeed in spite of them.
  // "insecure" is needed because the helper's certificate is not trusted, as the refusal cases
  // show.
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
  // The parts are listed depth first, containers included: alternative, plain text, related, HTML,
  // logo. The plain text precedes the related group because multipart/alternative puts the
  // preferred form last.
  ASSERT_EQ(parts.size(), 5u) << parts;
  EXPECT_EQ(parts[0]["type"], "multipart/alternative");
  EXPECT_EQ(parts[1]["type"], "text/plain");
  // Quoted-printable text arrives with its line breaks as CRLF.
  EXPECT_EQ(parts[1]["text"], Crlf(Fixed().Text("db1")));
  EXPECT_EQ(parts[1]["cte"], "quoted-printable");
  EXPECT_EQ(parts[2]["type"], "multipart/related");
  EXPECT_EQ(parts[2]["related_type"], "text/html");
  EXPECT_EQ(parts[3]["type"], "text/html");
  EXPECT_EQ(parts[3]["text"], Crlf(EmailHTML(Fixed(), "db1")));
  EXPECT_EQ(parts[4]["type"], "image/png");
  EXPECT_EQ(parts[4]["cid"], "<logo@brevane>");
  EXPECT_EQ(parts[4]["disposition"], "inline");
  EXPECT_EQ(parts[4]["filename"], "brevane.png");
  // The event sets no logo of its own, so the built-in one must be attached, and an equal size
  // shows that it was not cut short.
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

// Each case must fail, and its message must name the cause. The table runs from failures met while
// talking to a server to settings that are refused for their content: blank host or recipients,
// line breaks that would add a header, and an address with a display name.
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
  // Without a store there is no brand name to take, so the expected subject has no "[Lab]" prefix.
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

// The weekly digest over a real catalogue: only enabled e-mail channels whose "digest" is exactly
// "true" get it, one after the other; a failing one is logged and the next still served; the mail
// carries the catalogue's brand and logo and parses into the expected parts.
TEST_F(SmtpTest, DigestToEveryDigestChannel) {
  std::array<unsigned char, 32> k{};
  k.fill(7);
  auto opened = store::Store::Open((dir_->path() / "digest.db").string(), secret::Box::FromKey(k));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto& st = **opened;
  auto settings = st.GetSettings();
  settings.instance_name = "Lab";
  ASSERT_TRUE(st.SaveSettings(settings));
  // The appended bytes give the logo a different hash from the built-in one, so the SHA-256 check
  // further down proves that the stored logo was sent.
  std::string png = BuiltinLogo() + std::string("custom");  // any bytes; the type decides
  ASSERT_TRUE(st.SetLogo({"image/png", png, "h"}));
  // The assertion inside leaves only the lambda, not the test. Channels are enabled unless the
  // last argument says otherwise.
  auto add = [&](std::string name, std::string type, Config cfg, bool enabled = true) {
    store::NotifyChannel c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.config = std::move(cfg);
    c.enabled = enabled;
    ASSERT_TRUE(st.SaveChannel(c));
  };
  // Served in name order: "a-broken" fails first, "b-mail" must still get the digest.
  add("a-broken", "email", Cfg("drop", {{"security", "none"}, {"digest", "true"}}));
  add("b-mail", "email", Cfg("starttls", {{"insecure", "true"}, {"digest", "true"}}));
  add("c-capital", "email", Cfg("starttls", {{"insecure", "true"}, {"digest", "True"}}));
  add("d-yes", "email", Cfg("starttls", {{"insecure", "true"}, {"digest", "yes"}}));
  add("e-off", "email", Cfg("starttls", {{"insecure", "true"}, {"digest", "true"}}), false);
  add("f-slack", "slack", {{"webhook_url", "http://127.0.0.1:1/x"}, {"digest", "true"}});

  std::mutex mu;
  std::string log;
  auto prev = base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
    log += "\n";
  });
  Notifier n(&st);
  auto chans = n.DigestChannels();
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[0].name, "a-broken");
  EXPECT_EQ(chans[1].name, "b-mail");

  base::Zone z = *base::LoadZone("Europe/Berlin");
  Digest d;
  d.zone = z;
  d.from = base::FromCivil({2026, 5, 4, 8, 0, 0, 0}, z);
  // The end of the period is also the time of the digest, which gives the mail's Date header. In
  // the subject, 3 succeeded and 1 failed become "3 of 4".
  d.to = d.time = base::FromCivil({2026, 5, 11, 8, 0, 0, 0}, z);
  d.jobs = {DigestJob{.name = "sales", .server = "db1", .ok = 3, .failed = 1, .size = 4096}};
  d.storages = {DigestStorage{.name = "local", .type = "local", .backups = 4, .bytes = 8192}};
  d.url = "https://b.example.org/#/dashboard";
  n.SendDigestAll(base::Background(), d);
  base::SetLogSink(prev);
  EXPECT_NE(log.find("weekly digest to a-broken: "), std::string::npos) << log;
  // A successful delivery must leave no log line, so the name of the good channel may not appear
  // at all.
  EXPECT_EQ(log.find("b-mail"), std::string::npos) << log;

  json m = LastMail();
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(LastMail(), nullptr);  // one digest mail, not one per listed channel
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_TRUE(m["defects"].empty()) << m["defects"];
  EXPECT_EQ(m["headers"]["Subject"], "[Lab] 📊 Weekly digest: 3 of 4 backups succeeded (4 – 11 May 2026)");
  EXPECT_EQ(m["headers"]["Date"], "Mon, 11 May 2026 08:00:00 +0200");
  auto parts = m["parts"];
  ASSERT_EQ(parts.size(), 5u) << parts;
  EXPECT_EQ(parts[0]["type"], "multipart/alternative");
  // The digest was sent without a brand, and the sender took it from the catalogue. The local copy
  // needs the same name and logo before its Text and HTML can match what arrived.
  d.brand.name_setting = "Lab";
  d.brand.logo = png;
  EXPECT_EQ(parts[1]["type"], "text/plain");
  EXPECT_EQ(parts[1]["charset"], "utf-8");
  EXPECT_EQ(parts[1]["text"], Crlf(d.Text(n.Host())));
  EXPECT_EQ(parts[2]["type"], "multipart/related");
  EXPECT_EQ(parts[3]["type"], "text/html");
  EXPECT_EQ(parts[3]["text"], Crlf(d.HTML(n.Host())));
  EXPECT_EQ(parts[4]["type"], "image/png");
  EXPECT_EQ(parts[4]["cid"], "<logo@brevane>");
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(png.data()), png.size(), sum);
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the string has 64 characters.
  for (unsigned char c : sum) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(parts[4]["sha256"], hex);

  // One channel on demand: a chat channel is refused.
  store::NotifyChannel slack;
  // Only the type is set, so the refusal has to come from the type and not from a missing setting.
  slack.type = "slack";
  auto res = n.SendDigest(base::Background(), slack, d);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "the weekly digest is sent by email only");
}

}  // namespace
}  // namespace brevane::notify
