// The thirteen further services delivered to the loopback capture server: requests byte for byte
// against testdata/services/, signatures recomputed here, every answer check, redaction of
// credentials from errors, and chat discovery on canned bot answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <regex>
#include <set>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/notify/testing/golden.h"
#include "internal/store/store.h"

namespace brevane::notify {
namespace {

using nlohmann::json;
using testing::CaptureServer;
using Config = std::map<std::string, std::string>;

// Computed with OpenSSL's own base64, independent of the package's helpers.
std::string B64HMAC(const std::string& key, const std::string& msg) {
  // HMAC fills 32 bytes for SHA-256 and reports that count in len, so the rest of the buffer stays
  // unused.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * ((32 + 2) / 3)
  // = 4 * 11 = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and so needs no extra room here.
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  return out;
}

// Decodes form and query values: '+' becomes a blank and %XX the byte with that hex value, so
// "a%2Bb+c" gives "a+b c". A '%' with fewer than two characters after it is copied as it stands.
// Two characters that do follow must be hex digits, since std::stoi throws when it finds none to
// read.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own ++i this steps over all three characters of the escape.
      i += 2;
    } else out += s[i];
  }
  return out;
}

// key=value&... in order of appearance, values unescaped.
std::vector<std::pair<std::string, std::string>> Form(const std::string& body) {
  // Pairs in a vector, not a map, so that a caller can see the order of the keys and a key sent
  // twice.
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    std::string item = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The split at '&' and the first '=' comes before the unescaping. Done the other way round, an
    // escaped %26 or %3D inside a value would be taken for a separator.
    auto eq = item.find('=');
    out.emplace_back(Unescape(item.substr(0, eq)), Unescape(item.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The request as the golden files hold it.
std::string Dump(const testing::Captured& r) {
  // Only the four headers named here reach the golden files, in this fixed order, and one the
  // request lacks leaves no line. A change to another header passes the golden comparison
  // unnoticed. The lookups use lower-case names, which is how the captured map has to hold them.
  std::string out = r.method + " " + r.path + "\n";
  for (const char* h : {"authorization", "content-type", "user-agent", "x-gotify-key"})
    if (auto it = r.headers.find(h); it != r.headers.end()) out += std::string(h) + ": " + it->second + "\n";
  return out + "\n" + r.body + "\n";
}

// 2026-05-04 01:00:12 UTC, shown in Berlin.
Event Rich() {
  // The values are chosen to strain each service's formatting: HTML tags and '&' in the title, a
  // field with an empty value, an error with outer blanks, a line break, single backticks and a
  // triple fence, and a brand name with blanks around it. The golden files depend on all of it, so
  // a change here changes them too.
  Event e;
  e.kind = "backup";
  e.status = "failed";
  e.title = "Backup of <b>sales</b> & co: sales-db";
  e.Add("Job", "sales-db");
  e.Add("Databases", "sales=ok, hr=missing");
  e.Add("Size", "");
  e.error = "  dump failed: `mariadb-dump` exited 2\nsecond line ```x```  ";
  e.url = "https://backup.example.com/#/runs/7";
  // Berlin is on summer time on this date, two hours ahead of UTC, so the local time is 03:00:12.
  e.time = base::TimePoint(std::chrono::seconds(1777856412));
  e.zone = *base::LoadZone("Europe/Berlin");
  e.brand.name_setting = " Acme ";
  return e;
}

store::NotifyChannel Channel(std::string type, Config config) {
  store::NotifyChannel c;
  // The name is copied before type is moved from in the next statement; in the other order it
  // could come out empty.
  c.name = type;
  c.type = std::move(type);
  c.config = std::move(config);
  c.enabled = true;
  return c;
}

// GoogleTest builds a new fixture object for each test, so the recorded requests and the answers
// set on the server never carry over from one test to the next.
class ServicesTest : public ::testing::Test {
 protected:
  // Points the services whose address is not in the channel's config at path prefixes of the
  // capture server. The prefix then shows in the captured path which option was used, as with
  // /pd-us against /pd-eu. The webhook services, Matrix and Gotify get the server's address
  // through their config instead.
  Notifier::Options Opts() {
    Notifier::Options o;
    o.telegram_api = srv_.URL("/tg");
    o.zalo_api = srv_.URL("/zalo");
    o.pushover_api = srv_.URL("/pushover");
    o.ntfy_server = srv_.URL("/ntfy-public");
    o.pagerduty_us = srv_.URL("/pd-us");
    o.pagerduty_eu = srv_.URL("/pd-eu");
    o.request_timeout = std::chrono::milliseconds(3000);
    return o;
  }
  // Delivers and returns the one request it made.
  testing::Captured One(Notifier& n, const store::NotifyChannel& ch, const Event& e) {
    // The count taken before the delivery lets a test call this repeatedly on one server: exactly
    // one request must be added, so a silent retry or a second message fails the test.
    size_t before = srv_.Requests().size();
    auto st = n.Deliver(base::Background(), ch, e);
    EXPECT_TRUE(st) << ch.type << ": " << st.error().Message();
    auto got = srv_.Requests();
    EXPECT_EQ(got.size(), before + 1) << ch.type;
    // With no new request an empty one is returned, so the caller's checks fail on it instead of
    // passing on a request left from an earlier delivery.
    return got.size() > before ? got.back() : testing::Captured{};
  }
  // Shared by all deliveries of a test. Answers are chosen by path prefix, and requests are
  // recorded in the order they arrive, so back() is the latest.
  CaptureServer srv_;
};

// Each service's success answer, as the service sends it.
void AnswerSuccess(CaptureServer& s) {
  // The prefixes cover everything below them, so /teams also answers /teams/wf/KEY. The body
  // matters as much as the status for services whose answer is checked; Teams is content with an
  // empty 202.
  s.SetAnswer("/teams", {202, "", {}});
  s.SetAnswer("/googlechat", {200, R"({"name":"spaces/x/messages/y"})", {}});
  s.SetAnswer("/mattermost", {200, "ok", {}});
  s.SetAnswer("/rocketchat", {200, R"({"success":true})", {}});
  s.SetAnswer("/wecom", {200, R"({"errcode":0,"errmsg":"ok"})", {}});
  s.SetAnswer("/lark", {200, R"({"code":0,"msg":"success","data":{}})", {}});
  s.SetAnswer("/dingtalk", {200, R"({"errcode":0,"errmsg":"ok"})", {}});
  s.SetAnswer("/zalo", {200, R"({"ok":true,"result":{"message_id":"m1"}})", {}});
  s.SetAnswer("/matrix", {200, R"({"event_id":"$abc"})", {}});
  // This one prefix answers /ntfy, /ntfy-own and the default server /ntfy-public alike.
  s.SetAnswer("/ntfy", {200, R"({"id":"n1","event":"message"})", {}});
  s.SetAnswer("/gotify", {200, R"({"id":1})", {}});
  s.SetAnswer("/pushover", {200, R"({"status":1,"request":"r1"})", {}});
  // Covers both regions, /pd-us and /pd-eu.
  s.SetAnswer("/pd-", {202, R"({"status":"success","message":"Event processed","dedup_key":"k"})", {}});
}

// Delivers the same event through every service and compares each request with its golden file.
// Parts that differ between runs or machines are first checked for their value or form where that
// is possible, then replaced by fixed words, because the comparison itself can say nothing about
// them.
TEST_F(ServicesTest, GoldenRequests) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  const std::string host = n.Host();
  Event e = Rich();
  struct Case {
    std::string type;
    Config config;
  };
  // Many values carry blanks or trailing slashes on purpose. The golden files hold the trimmed
  // form, so a service that stops trimming one of them fails here.
  std::vector<Case> cases = {
      {"teams", {{"webhook_url", " " + srv_.URL("/teams/wf/KEY") + " "}}},
      {"googlechat", {{"webhook_url", srv_.URL("/googlechat/v1/spaces/S/messages?key=K&token=T")}}},
      {"mattermost", {{"webhook_url", srv_.URL("/mattermost/hooks/KEY")}, {"channel", " ops "}}},
      {"rocketchat", {{"webhook_url", srv_.URL("/rocketchat/hooks/ID/TOKEN")}}},
      {"wecom", {{"webhook_url", srv_.URL("/wecom/cgi-bin/webhook/send?key=KEY")}}},
      {"lark", {{"webhook_url", srv_.URL("/lark/open-apis/bot/v2/hook/KEY")}, {"secret", " lark-secret "}}},
      {"dingtalk", {{"webhook_url", " " + srv_.URL("/dingtalk/robot/send?access_token=TOK") + " "}, {"secret", " SECxyz "}}},
      {"zalo", {{"bot_token", " 123:ZALO "}, {"chat_id", " c42 "}}},
      {"matrix", {{"homeserver", srv_.URL("/matrix") + "//"}, {"access_token", " syt_TOKEN "}, {"room_id", " !room:example.org "}}},
      {"ntfy", {{"server", srv_.URL("/ntfy-own") + "/"}, {"topic", " backups "}, {"token", " tk_1 "}}},
      {"gotify", {{"server", " " + srv_.URL("/gotify") + "/ "}, {"token", " AppTok "}}},
      {"pushover", {{"token", " APPTOKEN "}, {"user", " USERKEY "}, {"device", " phone,desk "}}},
      {"pagerduty", {{"routing_key", " RK123 "}, {"region", "eu"}}},
  };
  // Guards the table: a service dropped from it by accident would otherwise go untested without
  // any failure.
  ASSERT_EQ(cases.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = One(n, Channel(c.type, c.config), e);
    // The host name is the machine's; the golden files hold "HOST".
    std::string dump = Dump(r);
    for (size_t pos = 0; (pos = dump.find(host, pos)) != std::string::npos;) dump.replace(pos, host.size(), "HOST");
    // The signature has to be recomputed from the timestamp the request really carried, so both
    // are read from the body before the masking below removes them from the dump.
    if (c.type == "lark") {
      auto j = json::parse(r.body);
      std::string ts = j["timestamp"];
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The timestamp is a JSON string of whole seconds. Five seconds of tolerance allow for the
      // time between signing and this check.
      EXPECT_LE(std::abs(std::stoll(ts) - now), 5);
      // Lark's scheme uses "timestamp\nsecret" as the HMAC key over an empty message. The secret
      // counts without its outer blanks, although the config has " lark-secret ".
      EXPECT_EQ(j["sign"], B64HMAC(ts + "\nlark-secret", ""));
      dump = std::regex_replace(dump, std::regex("\"sign\":\"[^\"]*\""), "\"sign\":\"SIGN\"");
      dump = std::regex_replace(dump, std::regex("\"timestamp\":\"[0-9]+\""), "\"timestamp\":\"TS\"");
    }
    // DingTalk carries its timestamp and signature in the query, not in the body, so they are
    // taken from the path. The access token already there must stay in front of them.
    if (c.type == "dingtalk") {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.path, m, std::regex(R"(/dingtalk/robot/send\?access_token=TOK&timestamp=([0-9]+)&sign=(.*))")))
          << r.path;
      // Here the secret is the key and "timestamp\nsecret" the message, the reverse of Lark.
      // Base64 may contain '+', which a query must escape: sent raw, it would be decoded to a
      // blank and the comparison would fail.
      EXPECT_EQ(Unescape(m[2]), B64HMAC("SECxyz", m[1].str() + "\nSECxyz"));
      // The signature ends at the line break after the path, so the mask leaves the headers and
      // body of the dump untouched.
      dump = std::regex_replace(dump, std::regex("timestamp=[0-9]+&sign=[^ \n]*"), "timestamp=TS&sign=SIGN");
    }
    // The transaction ID is new for each delivery, so only its form is checked: 16 lower-case hex
    // digits. The pattern also fixes that the room's '!' is escaped as %21 while ':' is not, and
    // that the two slashes after the homeserver are gone.
    if (c.type == "matrix") {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.path, m, std::regex(R"(/matrix/_matrix/client/v3/rooms/%21room:example\.org/send/m\.room\.message/brevane-([0-9a-f]{16}))")))
          << r.path;
      dump = std::regex_replace(dump, std::regex("brevane-[0-9a-f]{16}"), "brevane-TXN");
    }
    testing::ExpectGolden("services/" + c.type + ".txt", dump);
  }
}

// Covers what the golden cases leave out: a secret of blanks only counts as none, and the DingTalk
// parameters must join a URL whether or not it already has a query.
TEST_F(ServicesTest, SignaturesWithoutSecretsAndWithQueries) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  Event e = Rich();
  auto lark = One(n, Channel("lark", {{"webhook_url", srv_.URL("/lark/h")}, {"secret", "   "}}), e);
  auto j = json::parse(lark.body);
  EXPECT_FALSE(j.contains("timestamp"));
  EXPECT_FALSE(j.contains("sign"));
  // This URL has no query, so the signature has to open one with '?'; in the golden case it
  // follows an existing parameter with '&'.
  auto ding = One(n, Channel("dingtalk", {{"webhook_url", srv_.URL("/dingtalk/send")}, {"secret", "S"}}), e);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ding.path, m, std::regex(R"(/dingtalk/send\?timestamp=([0-9]+)&sign=(.*))"))) << ding.path;
  EXPECT_EQ(Unescape(m[2]), B64HMAC("S", m[1].str() + "\nS"));
  // Without a secret the URL goes out exactly as configured.
  auto plain = One(n, Channel("dingtalk", {{"webhook_url", srv_.URL("/dingtalk/send?access_token=T")}}), e);
  EXPECT_EQ(plain.path, "/dingtalk/send?access_token=T");
  // The two signing functions against values computed here.
  EXPECT_EQ(LarkSign("1700000000", "k"), B64HMAC("1700000000\nk", ""));
  // The sample is 13 digits long because DingTalk counts milliseconds; the Lark sample above has
  // 10 digits for seconds.
  EXPECT_EQ(DingTalkSign("1700000000000", "k"), B64HMAC("k", "1700000000000\nk"));
}

TEST_F(ServicesTest, MatrixTransactionsAndRefusals) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  Event e = Rich();
  auto ch = Channel("matrix", {{"homeserver", srv_.URL("/matrix")}, {"access_token", "T"}, {"room_id", "!r:x"}});
  // The same event is sent twice on purpose. A Matrix homeserver takes a repeated transaction ID
  // for a resend of the same message and does not post it again, so each delivery needs an ID of
  // its own.
  auto a = One(n, ch, e);
  auto b = One(n, ch, e);
  EXPECT_EQ(a.method, "PUT");
  EXPECT_EQ(a.headers["authorization"], "Bearer T");
  EXPECT_NE(a.path, b.path);
  // Apart from the 16 hex digits at the end, both paths must be the same.
  EXPECT_EQ(a.path.substr(0, a.path.size() - 16), b.path.substr(0, b.path.size() - 16));
  size_t before = srv_.Requests().size();
  // Configs that must be refused before anything is sent. " / " shows that blanks and slashes are
  // both removed before the check for an empty homeserver; a room of blanks gives the same error.
  struct Bad {
    Config config;
    std::string error;
  } bad[] = {
      {{{"homeserver", srv_.URL("/matrix")}, {"access_token", "T"}, {"room_id", "#ops:x"}},
       "use the internal room ID (it starts with !), not the room address"},
      {{{"homeserver", " / "}, {"access_token", "T"}, {"room_id", "!r:x"}}, "homeserver or room ID is missing"},
      {{{"homeserver", srv_.URL("/matrix")}, {"access_token", "T"}, {"room_id", "  "}}, "homeserver or room ID is missing"},
  };
  for (const auto& c : bad) {
    auto st = n.Deliver(base::Background(), Channel("matrix", c.config), e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The count is unchanged, so none of the refusals reached the network.
  EXPECT_EQ(srv_.Requests().size(), before);
}

TEST_F(ServicesTest, NtfyAuthenticationAndServer) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  Event e = Rich();
  // Builds the expected Basic header with OpenSSL, in the same way as B64HMAC, so that the
  // package's own base64 is not used to check itself.
  auto basic = [](const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                    static_cast<int>(s.size()));
    return "Basic " + out;
  };
  // Three rules in order: a token wins over a user name and password; the user name is trimmed but
  // the password is kept to the letter, so " u " and " p w " give "u: p w "; and a server of
  // blanks falls back to the default one, here without an Authorization header.
  struct Case {
    Config config;
    std::string path;
    std::string auth;  // empty: no header
  } cases[] = {
      {{{"server", srv_.URL("/ntfy")}, {"topic", "t"}, {"token", " tk "}, {"username", "u"}, {"password", "p"}},
       "/ntfy/", "Bearer tk"},
      {{{"server", srv_.URL("/ntfy")}, {"topic", "t"}, {"username", " u "}, {"password", " p w "}}, "/ntfy/",
       basic("u: p w ")},
      {{{"server", "  "}, {"topic", "t"}}, "/ntfy-public/", ""},
  };
  for (const auto& c : cases) {
    auto r = One(n, Channel("ntfy", c.config), e);
    EXPECT_EQ(r.path, c.path);
    if (c.auth.empty()) EXPECT_EQ(r.headers.count("authorization"), 0u);
    else EXPECT_EQ(r.headers["authorization"], c.auth);
    // The request goes to the server's root, so the topic travels in the JSON body and must be
    // checked there.
    EXPECT_EQ(json::parse(r.body)["topic"], "t");
  }
}

TEST_F(ServicesTest, PushoverForm) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  Event e = Rich();
  // '&' and '=' in the credentials would break the form if they were sent unescaped, and the blank
  // device must be left out altogether.
  auto r = One(n, Channel("pushover", {{"token", " A&B "}, {"user", "U=1"}, {"device", "  "}}), e);
  EXPECT_EQ(r.path, "/pushover/1/messages.json");
  EXPECT_EQ(r.headers["content-type"], "application/x-www-form-urlencoded");
  auto form = Form(r.body);
  // The list keeps order and repeats, which the map would hide; the map serves the lookups by
  // name.
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  for (auto& [k, v] : form) {
    keys.push_back(k);
    values[k] = v;
  }
  // The keys arrive in alphabetical order, and "device" is not among them because it was blank.
  EXPECT_EQ(keys, (std::vector<std::string>{"html", "message", "priority", "timestamp", "title", "token", "url",
                                            "url_title", "user"}));
  EXPECT_EQ(values["token"], "A&B");
  EXPECT_EQ(values["user"], "U=1");
  EXPECT_EQ(values["priority"], "1");
  EXPECT_EQ(values["timestamp"], "1777856412");
  // Compares the message as decoded from the wire with what the form builder gives for the same
  // event and host, so this tests the transport; the wording itself is held by the golden file.
  EXPECT_EQ(values["message"], PushoverForm(e, n.Host())["message"]);
  auto with = One(n, Channel("pushover", {{"token", "A"}, {"user", "U"}, {"device", " phone "}}), e);
  bool device = false;
  // One match among the pairs is enough, and the device has to arrive trimmed.
  for (auto& [k, v] : Form(with.body)) device |= k == "device" && v == "phone";
  EXPECT_TRUE(device);
}

TEST_F(ServicesTest, PagerDutyRegionsAndGotify) {
  AnswerSuccess(srv_);
  Notifier n(nullptr, Opts());
  Event e = Rich();
  // An empty or unknown region goes to the US endpoint; of these values only "eu" selects the
  // other one.
  for (const auto& [region, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/pd-us/v2/enqueue"}, {"mars", "/pd-us/v2/enqueue"}, {"us", "/pd-us/v2/enqueue"}, {"eu", "/pd-eu/v2/enqueue"}})
    EXPECT_EQ(One(n, Channel("pagerduty", {{"routing_key", "k"}, {"region", region}}), e).path, path) << region;
  // A successful test event goes to the change endpoint, while the failed backup above goes to the
  // ordinary enqueue path.
  Event test = e;
  test.kind = "test";
  test.status = "success";
  EXPECT_EQ(One(n, Channel("pagerduty", {{"routing_key", "k"}}), test).path, "/pd-us/v2/change/enqueue");
  auto g = One(n, Channel("gotify", {{"server", srv_.URL("/gotify") + "///"}, {"token", " t "}}), e);
  EXPECT_EQ(g.path, "/gotify/message");
  EXPECT_EQ(g.headers["x-gotify-key"], "t");
  size_t before = srv_.Requests().size();
  // Nothing is left of " // " once blanks and slashes are removed, so the delivery is refused
  // without a request.
  auto st = n.Deliver(base::Background(), Channel("gotify", {{"server", " // "}, {"token", "t"}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server URL is missing");
  EXPECT_EQ(srv_.Requests().size(), before);
}

// Every answer check's verdicts, through a real delivery: the service's refusal, and what is no
// answer of the service at all (an HTML page or an empty body with status 200).
TEST_F(ServicesTest, AnswerChecks) {
  Notifier n(nullptr, Opts());
  Event e = Rich();
  const std::string html = "<html><body>Welcome to our captive portal</body></html>";
  // The verdict depends on the body even at status 200. Examples from the table: "errcode" as the
  // string "0" is an unexpected answer, not a success; Lark may report through "code" or
  // "StatusCode"; Pushover's errors are joined with "; ". An unexpected answer is quoted in the
  // error, and an empty one is named as empty.
  struct Case {
    std::string type;
    Config config;
    // Path prefix the answer is set for; it must match where the config or Opts() sends the
    // request.
    std::string prefix;
    std::string answer;
    std::string error;  // empty: delivered
  } cases[] = {
      {"zalo", {{"bot_token", "T"}, {"chat_id", "c"}}, "/zalo", R"({"ok":false,"description":"Invalid chat","error_code":400})", "zalo: Invalid chat (error 400)"},
      {"zalo", {{"bot_token", "T"}, {"chat_id", "c"}}, "/zalo", R"({"ok":false})", "zalo: request refused"},
      {"zalo", {{"bot_token", "T"}, {"chat_id", "c"}}, "/zalo", R"({"ok":true})", ""},
      {"zalo", {{"bot_token", "T"}, {"chat_id", "c"}}, "/zalo", html, "zalo: unexpected answer: \"" + html + "\""},
      {"rocketchat", {{"webhook_url", srv_.URL("/rc")}}, "/rc", R"({"success":false,"error":"invalid-channel"})", "invalid-channel"},
      {"rocketchat", {{"webhook_url", srv_.URL("/rc")}}, "/rc", R"({"success":false})", "request refused"},
      {"rocketchat", {{"webhook_url", srv_.URL("/rc")}}, "/rc", R"({"success":true})", ""},
      {"rocketchat", {{"webhook_url", srv_.URL("/rc")}}, "/rc", "", "unexpected answer: empty"},
      {"wecom", {{"webhook_url", srv_.URL("/wc")}}, "/wc", R"({"errcode":93000,"errmsg":"invalid webhook url"})", "invalid webhook url (errcode 93000)"},
      {"wecom", {{"webhook_url", srv_.URL("/wc")}}, "/wc", R"({"errcode":0,"errmsg":"ok"})", ""},
      {"wecom", {{"webhook_url", srv_.URL("/wc")}}, "/wc", R"({"errcode":"0"})", "unexpected answer: \"{\"errcode\":\"0\"}\""},
      {"dingtalk", {{"webhook_url", srv_.URL("/dt")}}, "/dt", R"({"errcode":310000,"errmsg":"sign not match"})", "sign not match (errcode 310000)"},
      {"dingtalk", {{"webhook_url", srv_.URL("/dt")}}, "/dt", html, "unexpected answer: \"" + html + "\""},
      {"lark", {{"webhook_url", srv_.URL("/lk")}}, "/lk", R"({"code":19021,"msg":"sign match fail"})", "sign match fail (code 19021)"},
      {"lark", {{"webhook_url", srv_.URL("/lk")}}, "/lk", R"({"StatusCode":9499,"StatusMessage":"Bad Request"})", "status 9499"},
      {"lark", {{"webhook_url", srv_.URL("/lk")}}, "/lk", R"({"StatusCode":0,"StatusMessage":"success"})", ""},
      {"lark", {{"webhook_url", srv_.URL("/lk")}}, "/lk", R"({"code":0,"msg":"success"})", ""},
      {"lark", {{"webhook_url", srv_.URL("/lk")}}, "/lk", "[]", "unexpected answer: \"[]\""},
      {"pushover", {{"token", "A"}, {"user", "U"}}, "/pushover", R"({"status":0,"errors":["user identifier is invalid","device is invalid"]})", "Pushover: user identifier is invalid; device is invalid"},
      {"pushover", {{"token", "A"}, {"user", "U"}}, "/pushover", R"({"status":1})", ""},
      {"pushover", {{"token", "A"}, {"user", "U"}}, "/pushover", html, "unexpected answer: \"" + html + "\""},
      // Services whose answer says nothing: any status below 300 is delivery.
      {"teams", {{"webhook_url", srv_.URL("/tm")}}, "/tm", html, ""},
      {"mattermost", {{"webhook_url", srv_.URL("/mm")}}, "/mm", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.answer);
    // Cases with the same prefix replace each other's answer, so each must be set right before its
    // delivery. Mattermost's empty body comes with 204, whereas Rocket.Chat's empty body keeps 200
    // to show that the status alone is not enough there.
    srv_.SetAnswer(c.prefix, {c.answer.empty() && c.type == "mattermost" ? 204 : 200, c.answer, {}});
    auto st = n.Deliver(base::Background(), Channel(c.type, c.config), e);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // Telegram, delivered by the core notifier, takes the same check.
  srv_.SetAnswer("/tg", {200, html, {}});
  auto st = n.Deliver(base::Background(), Channel("telegram", {{"bot_token", "T"}, {"chat_id", "1"}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "telegram: unexpected answer: \"" + html + "\"");
}

// Rules shared by the services, each shown on whichever channel type makes it easy to trigger.
TEST_F(ServicesTest, RequestRules) {
  Notifier n(nullptr, Opts());
  Event e = Rich();
  // Blanks only: no request.
  auto st = n.Deliver(base::Background(), Channel("teams", {{"webhook_url", "   "}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "URL is missing");
  EXPECT_TRUE(srv_.Requests().empty());
  // A long refusal is cut to 512 characters.
  std::string body(2000, 'x');
  // The outer blanks go first, then the text is cut: 511 letters and the ellipsis make 512. The
  // count is in characters, since the ellipsis alone takes three bytes in UTF-8.
  srv_.SetAnswer("/slow-down", {429, "  " + body + "\n", {}});
  st = n.Deliver(base::Background(), Channel("googlechat", {{"webhook_url", srv_.URL("/slow-down")}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "HTTP 429: " + std::string(511, 'x') + "…");
  // A credential that the cut splits leaves no part of four characters or more behind.
  srv_.SetAnswer("/cut", {429, std::string(505, 'x') + "TOKENPIECE42 rest", {}});
  // A plain cut after 511 characters would keep 505 letters and "TOKENP", six characters of the
  // token in the webhook path. The expected text ends after the 505 letters, so the piece is
  // removed as well.
  st = n.Deliver(base::Background(), Channel("teams", {{"webhook_url", srv_.URL("/cut/TOKENPIECE42")}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "HTTP 429: " + std::string(505, 'x') + "…");
  // The same rule for the quoted body of an unexpected answer, which is cut sooner than a refusal:
  // this body has only 211 characters and is already shortened. The credential here comes from the
  // user key in the config, not from a URL.
  srv_.SetAnswer("/pushover", {200, std::string(195, 'x') + "PUSHUSERKEY rest", {}});
  st = n.Deliver(base::Background(), Channel("pushover", {{"token", "A"}, {"user", "PUSHUSERKEY"}}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected answer: \"" + std::string(195, 'x') + "…\"");
  // Extra headers replace the content type and user agent whatever their letter case.
  store::NotifyChannel hook = Channel("webhook", {{"url", srv_.URL("/hook")},
                                                  {"headers", "content-TYPE: text/plain\nuser-agent: mine\nx-custom: 1"}});
  // No answer is set for /hook, so this relies on the capture server's default counting as a
  // success.
  ASSERT_TRUE(n.Deliver(base::Background(), hook, e));
  auto r = srv_.Requests().back();
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.headers["user-agent"], "mine");
  EXPECT_EQ(r.headers["x-custom"], "1");
  // A type nothing serves.
  st = n.Deliver(base::Background(), Channel("carrier-pigeon", {}), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported channel type \"carrier-pigeon\"");
}

// Whatever goes wrong, an error names at most the scheme and host: no path, query, token or key.
TEST_F(ServicesTest, NoCredentialInAnyError) {
  // Every secret below contains this one text, mostly with a letter of its own added, so a single
  // search finds a leak of any of them.
  const std::string tok = "SEKRIT77tok";
  // One channel for each type, built anew for each address. Telegram, Zalo, Pushover and PagerDuty
  // do not use base; they are directed through the Notifier's options.
  auto configs = [&](const std::string& base) {
    std::vector<store::NotifyChannel> out;
    for (const char* t : {"teams", "googlechat", "mattermost", "rocketchat", "wecom", "lark", "dingtalk"})
      out.push_back(Channel(t, {{"webhook_url", base + "/" + t + "/hook/" + tok + "?key=" + tok + "q"}, {"secret", tok + "s"}}));
    out.push_back(Channel("slack", {{"webhook_url", base + "/services/" + tok}}));
    out.push_back(Channel("webhook", {{"url", base + "/w?token=" + tok}, {"headers", "X-Api-Key: " + tok + "h"}}));
    out.push_back(Channel("telegram", {{"bot_token", tok + ":AA"}, {"chat_id", "1"}}));
    out.push_back(Channel("zalo", {{"bot_token", tok + ":ZZ"}, {"chat_id", "1"}}));
    out.push_back(Channel("matrix", {{"homeserver", base + "/mx/" + tok}, {"access_token", tok + "m"}, {"room_id", "!" + tok + ":x"}}));
    out.push_back(Channel("ntfy", {{"server", base + "/nt/" + tok}, {"topic", tok + "t"}, {"username", tok + "u"}, {"password", tok + "p"}}));
    out.push_back(Channel("gotify", {{"server", base + "/gt"}, {"token", tok + "g"}}));
    out.push_back(Channel("pushover", {{"token", tok + "a"}, {"user", tok + "b"}}));
    out.push_back(Channel("pagerduty", {{"routing_key", tok + "r"}}));
    return out;
  };
  Event e = Rich();
  {
    Notifier n(nullptr, Opts());
    for (auto& ch : configs(srv_.URL(""))) {
      // The refusal quotes back what the request carried: the URL's path and query, and the
      // channel's secrets from headers and body.
      std::string echo = "Cannot POST";
      for (const auto& [k, v] : ch.config) {
        if (v.starts_with("http")) echo += " " + v.substr(v.find('/', 8));
        else if (SecretKeys(ch.type).count(k) || k == "headers") echo += " " + v;
      }
      // These two carry the token inside a URL path that the notifier builds itself, so the echo
      // has to add that path by hand.
      if (ch.type == "telegram" || ch.type == "zalo") echo += " /bot" + ch.config["bot_token"] + "/sendMessage";
      // The prefix "/" matches whatever path a service uses, so every delivery is refused with its
      // own secrets quoted back.
      srv_.SetAnswer("/", {404, echo, {}});
      auto st = n.Deliver(base::Background(), ch, e);
      ASSERT_FALSE(st) << ch.type;
      EXPECT_EQ(st.error().Message().find(tok), std::string::npos) << ch.type << ": " << st.error().Message();
      // Proves that the error really is the quoted refusal. Without this, a delivery that failed
      // earlier for another reason would pass the search for the token without testing anything.
      EXPECT_TRUE(st.error().Message().starts_with("HTTP 404: ")) << st.error().Message();
    }
  }
  {
    // Nothing listens on port 1.
    Notifier::Options o;
    // All six preset addresses are replaced, so that channels without a URL of their own also fail
    // to connect instead of calling the real services.
    for (auto* s : {&o.telegram_api, &o.zalo_api, &o.pushover_api, &o.ntfy_server, &o.pagerduty_us, &o.pagerduty_eu})
      *s = "http://127.0.0.1:1";
    o.request_timeout = std::chrono::milliseconds(2000);
    Notifier n(nullptr, o);
    for (auto& ch : configs("http://127.0.0.1:1")) {
      auto st = n.Deliver(base::Background(), ch, e);
      ASSERT_FALSE(st) << ch.type;
      std::string msg = st.error().Message();
      EXPECT_EQ(msg.find(tok), std::string::npos) << ch.type << ": " << msg;
      // The scheme, host and port must still be named, so that the error remains useful, and must
      // be followed directly by ": ", which leaves no room for a path.
      EXPECT_NE(msg.find(" http://127.0.0.1:1: "), std::string::npos) << ch.type << ": " << msg;
      // For the seven webhook services the path begins with the type's name, so this finds a
      // leaked path even if the token was cut out of it.
      EXPECT_EQ(msg.find("/" + ch.type), std::string::npos) << msg;
    }
  }
}

TEST_F(ServicesTest, FindChats) {
  Notifier n(nullptr, Opts());
  // The updates cover the picking rules. Chat 555 appears twice and is listed once; a chat without
  // a title or names keeps an empty name; the ID 0 and the ID given as the string "7" are skipped
  // without failing the whole call.
  srv_.SetAnswer("/tg/botT1/getUpdates", {200, R"({"ok":true,"result":[
    {"update_id":1,"message":{"chat":{"id":555,"type":"private","first_name":"Ana","username":"ana_b"}},
                   "edited_message":{"chat":{"id":555,"type":"private","first_name":"Ana"}}},
    {"update_id":2,"channel_post":{"chat":{"id":-1001234,"type":"channel","title":"Ops alerts"}}},
    {"update_id":3,"my_chat_member":{"chat":{"id":-42,"type":"group","title":"","first_name":"","last_name":""}}},
    {"update_id":4,"message":{"chat":{"id":0,"type":"private"}},"edited_message":{"chat":{"id":"7"}}},
    {"update_id":5,"message":{"chat":{"id":77,"type":"private","first_name":" Bo ","last_name":"Li "}}}
  ]})", {}});
  srv_.SetAnswer("/tg/botBAD/getUpdates", {200, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", {}});
  srv_.SetAnswer("/zalo/botZ1/getUpdates",
                 {200, R"({"ok":true,"result":{"message":{"from":{"id":"u1","display_name":"Minh"},"chat":{"id":"c9","chat_type":"PRIVATE"},"text":"hi"}}})", {}});
  srv_.SetAnswer("/zalo/botZ0/getUpdates", {200, R"({"ok":true,"result":{}})", {}});
  srv_.SetAnswer("/zalo/botZX/getUpdates", {200, R"({"ok":true,"result":{"message":{"chat":{"id":9}}}})", {}});

  // The answer is set for botT1, so the blanks around the token must be trimmed for the request to
  // find it.
  auto tg = n.FindChats(base::Background(), Channel("telegram", {{"bot_token", " T1 "}}));
  ASSERT_TRUE(tg) << tg.error().Message();
  // Chats come in order of first appearance, with numeric IDs turned into text. " Bo " and "Li "
  // are joined with a blank and trimmed only at the ends, which leaves two blanks in "Bo  Li".
  EXPECT_EQ(*tg, (std::vector<Chat>{{"555", "Ana (@ana_b)", "private"},
                                    {"-1001234", "Ops alerts", "channel"},
                                    {"-42", "", "group"},
                                    {"77", "Bo  Li", "private"}}));
  auto got = srv_.Requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().method, "POST");
  EXPECT_EQ(got.back().body, R"({"limit":100})");

  auto bad = n.FindChats(base::Background(), Channel("telegram", {{"bot_token", "BAD"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unauthorized (error 401)");

  // Zalo answers with a single message object, not a list. The chat has no name there, so the
  // sender's display name is used, and "PRIVATE" is given in lower case.
  auto z = n.FindChats(base::Background(), Channel("zalo", {{"bot_token", "Z1"}}));
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(*z, (std::vector<Chat>{{"c9", "Minh", "private"}}));
  // The timeout is sent as a string, not as a number.
  EXPECT_EQ(srv_.Requests().back().body, R"({"timeout":"15"})");
  auto none = n.FindChats(base::Background(), Channel("zalo", {{"bot_token", "Z0"}}));
  ASSERT_TRUE(none) << none.error().Message();
  // No message waiting is a success with an empty list, which callers must tell apart from an
  // error.
  EXPECT_TRUE(none->empty());
  // A numeric chat ID fails the call for Zalo, whereas an unusable ID in Telegram's list is merely
  // skipped.
  EXPECT_FALSE(n.FindChats(base::Background(), Channel("zalo", {{"bot_token", "ZX"}})));

  // The Slack channel does have a bot token, so its refusal comes from the type alone; the blank
  // Telegram token counts as missing.
  struct Refused {
    store::NotifyChannel ch;
    std::string error;
  } refused[] = {
      {Channel("slack", {{"bot_token", "x"}}), "only Telegram and Zalo channels have a chat ID to find"},
      {Channel("telegram", {{"bot_token", "  "}}), "enter the bot token first"},
  };
  for (const auto& r : refused) {
    auto res = n.FindChats(base::Background(), r.ch);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), r.error);
  }
}

}  // namespace
}  // namespace brevane::notify
