// Names stored before names were checked may hold control characters. Written straight into the
// catalogue, such a name reaches /metrics and the alerts of the monitor: the exposition keeps one
// sample a line for every line reader (promtool accepts it), the e-mail that aiosmtpd receives
// has only its own header fields and a one-line subject, and the webhook body is JSON with the
// name escaped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/monitor/checker.h"
#include "internal/monitor/fake_source_test.h"
#include "internal/notify/testing/capture.h"
#include "internal/store/record_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;

// A name that forges a sample and a header for readers that end lines at a carriage return,
// with the other control characters a stored name may hold.
const std::string kForging =
    std::string("x\"} 1\rbrevane_forged 1\r\nBcc: evil@example.org\x01\x0b\x7f") + "\t#";
const char* kForgingSQL =
    "'x\"} 1' || char(13) || 'brevane_forged 1' || char(13) || char(10) || 'Bcc: evil@example.org' || "
    "char(1) || char(11) || char(127) || char(9) || '#'";

// Every place a line ends for some reader: Python's str.splitlines() breaks at these, and so do
// many text tools.
std::vector<std::string> AnyLines(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

class ControlNamesTest : public store::recfix::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    clock_ = base::FromCivil(base::CivilTime{2026, 12, 14, 12, 0, 0, 0}, base::Zone::UTC());
    store::Job j = MakeJob("plain");
    j.schedule = "0 2 * * *";
    ASSERT_TRUE(store_->UpdateJob(j));
    job_id_ = j.id;
    Sql("UPDATE jobs SET name = " + std::string(kForgingSQL) + ", created_at = " +
        std::to_string(store::recfix::Unix(clock_ - 72h)) + " WHERE id = " + std::to_string(j.id));
    ASSERT_EQ(store_->GetJob(j.id)->name, kForging);
    c_.store = store_.get();
    c_.runner = &src_;
    c_.now = [this] { return clock_; };
    c_.logf = [](const std::string&) {};
    c_.base_url = [] { return "https://b.example.org/"; };
  }

  testing::FakeSource src_;
  Checker c_;
  TimePoint clock_;
  int64_t job_id_ = 0;
};

TEST_F(ControlNamesTest, MetricsKeepOneSampleALine) {
  const std::string text = c_.Metrics(MetricSources{}).Text();
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? [^ ]+$)");
  size_t samples = 0;
  for (const auto& l : AnyLines(text)) {
    if (l.empty() || l.starts_with("# HELP ") || l.starts_with("# TYPE ")) continue;
    EXPECT_TRUE(std::regex_match(l, sample)) << "not a sample line: " << l;
    EXPECT_FALSE(l.starts_with("brevane_forged")) << l;
    ++samples;
  }
  EXPECT_GT(samples, 0u);
  for (unsigned char c : text) EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n') << static_cast<int>(c);
  // The name stays recognisable: its control characters as visible escapes.
  EXPECT_NE(
      text.find(R"(job="x\"} 1\\x0dbrevane_forged 1\\x0d\nBcc: evil@example.org\\x01\\x0b\\x7f\\x09#")"),
      std::string::npos)
      << text;

  testutil::TempDir dir;
  const std::string path = (dir / "metrics.txt").string();
  std::ofstream(path) << text;
  FILE* p = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << "\n" << text;
}

// The loopback SMTP servers of the notifier's tests (aiosmtpd; every mail parsed by Python's email
// package into a JSON file).
class MailHelper {
 public:
  MailHelper() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string script = testutil::SourceDir() + "/internal/notify/testing/smtp_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int log = open((dir_.str() + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, 2);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.str().c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ports_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~MailHelper() {
    if (stdin_ >= 0) close(stdin_);
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
  }
  int Port(const std::string& listener) const {
    return ports_.is_object() && ports_.contains(listener) ? ports_[listener].get<int>() : 0;
  }
  // The first mail received, once it is there.
  nlohmann::json FirstMail() const {
    const auto file = dir_.path() / "mail-1.json";
    if (!testutil::WaitFor([&] { return std::filesystem::exists(file); }, 20s)) return nullptr;
    std::ifstream in(file);
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json ports_;
};

TEST_F(ControlNamesTest, AlertsForgeNoHeaderAndKeepTheirJSON) {
  MailHelper mail;
  ASSERT_GT(mail.Port("starttls"), 0) << "the SMTP helper did not start";
  notify::testing::CaptureServer hook;
  store::NotifyChannel email;
  email.name = "mail";
  email.type = "email";
  email.enabled = true;
  email.on_failure = true;
  email.config = {{"host", "127.0.0.1"},
                  {"port", std::to_string(mail.Port("starttls"))},
                  {"insecure", "true"},
                  {"from", "brevane@example.org"},
                  {"to", "ops@example.org"}};
  ASSERT_TRUE(store_->SaveChannel(email));
  store::NotifyChannel webhook;
  webhook.name = "hook";
  webhook.type = "webhook";
  webhook.enabled = true;
  webhook.on_failure = true;
  webhook.config = {{"url", hook.URL("/hook")}};
  ASSERT_TRUE(store_->SaveChannel(webhook));

  notify::Notifier n(store_.get());
  c_.send = [&](notify::Event e) { n.Send(std::move(e)); };
  c_.Check(base::Background());
  n.Wait();

  // The e-mail: its own header fields only, and a subject of one line that still shows the name.
  nlohmann::json m = mail.FirstMail();
  ASSERT_TRUE(m.is_object()) << "no mail arrived";
  std::set<std::string> fields;
  for (const auto& [k, v] : m["headers"].items()) fields.insert(k);
  EXPECT_EQ(fields, (std::set<std::string>{"From", "To", "Subject", "Date", "Message-ID", "Auto-Submitted",
                                           "MIME-Version", "Content-Type"}))
      << m.dump();
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"ops@example.org"}));
  EXPECT_TRUE(m["defects"].empty()) << m.dump();
  const std::string subject = m["headers"]["Subject"];
  for (unsigned char c : subject)
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c) << " in " << subject;
  EXPECT_NE(
      subject.find(R"(No recent backup: x"} 1\rbrevane_forged 1\r\nBcc: evil@example.org\x01\x0B\x7F\t#)"),
      std::string::npos)
      << subject;

  // The webhook: the name travels as escaped JSON text and reads back exactly.
  auto got = hook.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  for (unsigned char c : got[0].body) EXPECT_GE(c, 0x20) << got[0].body;
  auto body = nlohmann::json::parse(got[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << got[0].body;
  EXPECT_EQ(body.value("title", ""), "No recent backup: " + kForging) << got[0].body;
  for (const auto& [k, v] : got[0].headers) {
    EXPECT_EQ(k.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace brevane::monitor
