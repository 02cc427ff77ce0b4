// The notifier over a real catalogue against the loopback capture server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <mutex>

#include "internal/base/log.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::notify {
namespace {

using testing::CaptureServer;

// Fixture with a fresh catalogue in a temporary directory, a capture server standing in for the
// services, and the log collected in a string. Tests save channels, send through a notifier of
// their own, call Wait where delivery is queued, then look at the requests and the log.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<unsigned char, 32> k{};
    k.fill(5);
    auto s = store::Store::Open((dir_.path() / "brevane.db").string(), secret::Box::FromKey(k));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    // Delivery threads log as well, hence the mutex. Lines are joined without a separator, so
    // tests search for parts of the text.
    prev_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  // The sink captures this fixture, so the former one must be back before log_ is destroyed.
  void TearDown() override { base::SetLogSink(prev_); }

  // Saves the channel and keeps a copy for tests that pass it to Test directly.
  store::NotifyChannel& AddChannel(std::string name, std::string type, store::StringMap config,
                                   bool enabled = true, bool on_success = true, bool on_failure = true) {
    store::NotifyChannel c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.config = std::move(config);
    c.enabled = enabled;
    c.on_success = on_success;
    c.on_failure = on_failure;
    EXPECT_TRUE(store_->SaveChannel(c));
    // References into a deque survive later push_backs, so a test can hold several returned
    // channels at once; a vector could move them.
    channels_.push_back(c);
    return channels_.back();
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // The time is left unset, which makes Send stamp it.
  static Event Ev(std::string status) {
    Event e;
    e.kind = "backup";
    e.status = std::move(status);
    e.title = "Backup of sales";
    e.Add("Job", "sales");
    return e;
  }

  // Members are destroyed in reverse order, so the store is closed before its directory is
  // removed.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::deque<store::NotifyChannel> channels_;
  base::LogSink prev_;
  std::mutex log_mu_;
  std::string log_;
  CaptureServer srv_;
};

// One webhook delivery checked down to its headers. The header text mixes a value with spare
// blanks, a line with no colon, one with no name, and a signature that the computed one has to
// replace.
TEST_F(NotifierTest, WebhookSignatureAndHeaders) {
  AddChannel("hook", "webhook",
             {{"url", " " + srv_.URL("/hook/abc") + " "},
              {"secret", " s3cret "},
              {"headers", "X-Token:  abc \nno colon here\n: skipped\nUser-Agent: mine\nX-Brevane-Signature: fake"}});
  Notifier n(store_.get());
  n.Send(Ev("failed"));
  // Send only queues the work; without this the server might not have been asked yet.
  n.Wait();
  auto got = srv_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/hook/abc");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("x-token"), "abc");
  EXPECT_EQ(r.headers.at("user-agent"), "mine");
  // The signature covers the exact body under the untrimmed secret.
  EXPECT_EQ(r.headers.at("x-brevane-signature"), Signature(r.body, " s3cret "));
  // Guards against trimming the secret, which would give another signature.
  EXPECT_NE(r.headers.at("x-brevane-signature"), Signature(r.body, "s3cret"));
  // Seven characters for "sha256=" and two hex digits for each of the 32 bytes.
  EXPECT_EQ(r.headers.at("x-brevane-signature").size(), 7u + 64u);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["fields"]["Job"], "sales");
  EXPECT_FALSE(j["time"].get<std::string>().empty());  // stamped by Send
  // The skipped header lines are not reported, and a delivery that works logs nothing.
  EXPECT_EQ(Log(), "");
}

// Each status is sent to the same four channels. "success" reaches a and d, so the paths are /b
// and /s; every other status, even the unknown "odd", reaches b and d, so /b and /f. The disabled
// channel's /d must never appear.
TEST_F(NotifierTest, SwitchesPickTheChannels) {
  AddChannel("a-success-only", "webhook", {{"url", srv_.URL("/s")}}, true, true, false);
  AddChannel("b-failure-only", "webhook", {{"url", srv_.URL("/f")}}, true, false, true);
  AddChannel("c-disabled", "webhook", {{"url", srv_.URL("/d")}}, false, true, true);
  AddChannel("d-both", "webhook", {{"url", srv_.URL("/b")}}, true, true, true);
  Notifier n(store_.get());
  struct Case {
    std::string status;
    std::vector<std::string> paths;
  } cases[] = {{"success", {"/b", "/s"}},
               {"partial", {"/b", "/f"}},
               {"failed", {"/b", "/f"}},
               {"recovered", {"/b", "/f"}},
               {"odd", {"/b", "/f"}}};
  // The server keeps requests from earlier rounds, so each round looks only at those past this
  // index.
  size_t seen = 0;
  for (const auto& c : cases) {
    n.Send(Ev(c.status));
    n.Wait();
    auto got = srv_.Requests();
    std::vector<std::string> paths;
    for (size_t i = seen; i < got.size(); ++i) paths.push_back(got[i].path);
    seen = got.size();
    // Deliveries run in parallel and may arrive in any order.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.status;
  }
}

// Seven channels get the same event and six of them fail, each in its own way. Every failure must
// leave its own log line, and the working channel must still be served.
TEST_F(NotifierTest, FailingChannelsAreLoggedWithoutSecretsAndOthersStillReceive) {
  srv_.SetAnswer("/err", {500, "boom", {}});
  srv_.SetAnswer("/redir", {302, "", {}});
  // The answer takes 5 seconds, far beyond the 300 ms request limit set below, so this channel
  // must end in a timeout.
  srv_.SetAnswer("/hang", {200, "late", std::chrono::milliseconds(5000)});
  AddChannel("e500", "slack", {{"webhook_url", srv_.URL("/err/T000/SECRETPATH")}});
  AddChannel("hang", "discord", {{"webhook_url", srv_.URL("/hang/SECRETPATH")}});
  AddChannel("missing", "slack", {});
  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails; the address holds a marker in both path and query.
  AddChannel("nobody", "webhook", {{"url", "http://127.0.0.1:1/SECRETPATH?token=SECRETQ"}});
  AddChannel("ok", "webhook", {{"url", srv_.URL("/fine")}});
  AddChannel("redir", "webhook", {{"url", srv_.URL("/redir/SECRETPATH")}});
  // An unknown type, which must be refused by name before its URL matters.
  AddChannel("later", "pigeon", {{"webhook_url", srv_.URL("/teams")}});
  Notifier::Options o;
  o.request_timeout = std::chrono::milliseconds(300);
  Notifier n(store_.get(), o);
  auto start = std::chrono::steady_clock::now();
  n.Send(Ev("failed"));
  n.Wait();
  // Less than the 5 seconds of the slow answer, which proves that the limit cut it off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::string log = Log();
  EXPECT_NE(log.find("notify e500 (slack): HTTP 500: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("notify hang (discord): POST http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("no answer within 300 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("notify missing (slack): URL is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("notify nobody (webhook): POST http://127.0.0.1:1: "), std::string::npos) << log;
  EXPECT_NE(log.find("notify redir (webhook): HTTP 302"), std::string::npos) << log;
  EXPECT_NE(log.find("notify later (pigeon): unsupported channel type \"pigeon\""), std::string::npos) << log;
  // The marker stands in the path or query of four failing channels' URLs, so one search shows
  // that the log names no more than scheme, host and port.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  bool fine = false;
  for (const auto& r : srv_.Requests()) fine |= r.path == "/fine";
  EXPECT_TRUE(fine);
}

// Telegram's own way of refusing: both bots answer HTTP 200, and only the body tells success from
// failure.
TEST_F(NotifierTest, TelegramRequestAndRefusal) {
  srv_.SetAnswer("/botBAD", {200, R"({"ok":false,"description":"Bad Request: chat not found"})", {}});
  srv_.SetAnswer("/botGOOD", {200, R"({"ok":true})", {}});
  Notifier::Options o;
  // Puts the capture server in place of the Telegram API, so the paths below begin with "/bot" and
  // the token.
  o.telegram_api = srv_.URL("");
  Notifier n(store_.get(), o);
  auto& good = AddChannel("tg", "telegram", {{"bot_token", " GOOD "}, {"chat_id", "-100"}, {"thread_id", " 42 "}});
  auto& letters = AddChannel("tg2", "telegram", {{"bot_token", "GOOD"}, {"chat_id", "7"}, {"thread_id", "abc"}});
  auto& bad = AddChannel("tg3", "telegram", {{"bot_token", "BAD"}, {"chat_id", "7"}});
  {
    auto g = n.Test(base::Background(), good);
    ASSERT_TRUE(g) << g.error().Message();
  }
  ASSERT_TRUE(n.Test(base::Background(), letters));
  // Test returns the refusal to its caller, so the message can be compared in full, prefix
  // included.
  auto st = n.Test(base::Background(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "telegram: Bad Request: chat not found");
  auto got = srv_.Requests();
  ASSERT_EQ(got.size(), 3u);
  // Test delivers on the calling thread, so the requests stand in call order. The blanks around "
  // GOOD " are gone from the path.
  EXPECT_EQ(got[0].path, "/botGOOD/sendMessage");
  auto j = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(j["chat_id"], "-100");
  // A JSON number, although the setting was the text " 42 ".
  EXPECT_EQ(j["message_thread_id"], 42);
  EXPECT_EQ(j["parse_mode"], "HTML");
  EXPECT_EQ(j["disable_web_page_preview"], true);
  EXPECT_NE(j["text"].get<std::string>().find("<b>Channel</b>  tg\n"), std::string::npos);
  // The thread id "abc" is dropped rather than failing the delivery.
  EXPECT_FALSE(nlohmann::json::parse(got[1].body).contains("message_thread_id"));
}

// The channel is disabled and both its switches are off, yet the test message must arrive, under
// the instance name saved in the settings.
TEST_F(NotifierTest, TestIgnoresSwitchesAndUsesTheBrand) {
  store::Settings s = store_->GetSettings();
  s.instance_name = "Lab";
  ASSERT_TRUE(store_->SaveSettings(s));
  auto& off = AddChannel("off", "discord", {{"webhook_url", srv_.URL("/d")}}, false, false, false);
  Notifier n(store_.get());
  ASSERT_TRUE(n.Test(base::Background(), off));
  auto got = srv_.Requests();
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(j["username"], "Lab");
  EXPECT_EQ(j["embeds"][0]["title"], "✅ Notifications work");
  EXPECT_EQ(j["embeds"][0]["fields"][0]["name"], "Channel");
  // Fields keep the order in which Test adds them, so index 1 is "Sent from". The host name is
  // escaped here too, since the machine's name may hold characters that Discord's Markdown treats
  // specially.
  EXPECT_EQ(j["embeds"][0]["fields"][1]["value"], DiscordEsc(n.Host()));
}

// With the channel list unreadable the event reaches nobody, so the log line with its title is the
// only trace of it.
TEST_F(NotifierTest, ListingFailureIsLogged) {
  AddChannel("hook", "webhook", {{"url", srv_.URL("/x")}});
  // Another program broke the catalogue's channel table.
  auto raw = store::Conn::Open((dir_.path() / "brevane.db").string());
  ASSERT_TRUE(raw.has_value());
  // The rename comes after the store has opened, so only the later listing fails. The busy timeout
  // lets this second connection wait up to 5 seconds for a lock instead of failing at once.
  ASSERT_TRUE((*raw)->Exec("PRAGMA busy_timeout = 5000; ALTER TABLE notify_channels RENAME TO gone"));
  Notifier n(store_.get());
  n.Send(Ev("failed"));
  // Nothing was queued, so this returns at once.
  n.Wait();
  EXPECT_NE(Log().find("notify: cannot list the channels for \"Backup of sales\""), std::string::npos) << Log();
  EXPECT_TRUE(srv_.Requests().empty());
}

// Addresses end up in message headers, where a line break would begin a new header line, so such
// text is refused whole rather than cut.
TEST(AddressTest, RefusesInjectionAndParsesLists) {
  // Splitting at the commas gives four items; the two empty ones are dropped and the others
  // trimmed.
  auto to = ParseRecipients(", a@x.org ,, b@y.org ");
  ASSERT_TRUE(to) << to.error().Message();
  EXPECT_EQ(*to, (std::vector<std::string>{"a@x.org", "b@y.org"}));
  for (std::string bad : {std::string("a@x.org\r\nBcc: evil@z.org"), std::string("a@x.org\nX: y"),
                          std::string("Name <a@x.org>"), std::string("no-at"), std::string("a b@x.org")})
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  // A single bad item fails the whole list, even though the first address is valid.
  EXPECT_FALSE(ParseRecipients("a@x.org, b@y.org\r\nBcc: c@z.org"));
}

}  // namespace
}  // namespace brevane::notify
