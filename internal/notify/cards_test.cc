// The further services' payloads on the cases that matter: parts that appear only with fields,
// an error or a link, the cuts and budgets of each service, and the incident keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {
namespace {

using nlohmann::json;

// The smallest event the payloads accept: no fields, error, link, brand name or job id, so each
// test adds just the part it is about. The fixed time and UTC zone make the footer text
// predictable.
Event Bare(std::string status = "failed") {
  Event e;
  e.kind = "backup";
  e.status = std::move(status);
  e.title = "Backup of sales";
  e.time = base::TimePoint(std::chrono::seconds(1777856412));
  e.zone = base::Zone::UTC();
  return e;
}

// Takes a string rather than a char, so a multi-byte letter such as "é" can be repeated to tell
// byte limits from character limits.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Characters outside each set must come through unchanged: "z=," for Markdown, "[]#-." for Zalo.
// The CRLF in the last input has to give one space, not two.
TEST(CardsTest, Escapes) {
  EXPECT_EQ(MdEsc("a\\`*_{}[]()<>#+-.!|~z=,"),
            "a\\\\\\`\\*\\_\\{\\}\\[\\]\\(\\)\\<\\>\\#\\+\\-\\.\\!\\|\\~z=,");
  EXPECT_EQ(ZaloEsc("\\*_~`{}[]#-."), "\\\\\\*\\_\\~\\`\\{\\}[]#-.");
  EXPECT_EQ(ZaloCode("a`b\r\nc\nd"), "`a'b c d`");
}

TEST(CardsTest, BareEventHasNoOptionalParts) {
  Event e = Bare();
  e.url = "/#/runs/7";  // not a link: no button anywhere
  const std::string h = "db1";
  auto teams = TeamsCard(e, h)["attachments"][0]["content"];
  // Title, kind with status, and footer; a fourth block would mean that an optional part got in.
  EXPECT_EQ(teams["body"].size(), 3u);
  EXPECT_FALSE(teams.contains("actions"));
  EXPECT_FALSE(GoogleChatCard(e, h)["cardsV2"][0]["card"].contains("sections"));
  auto mm = MattermostMessage(e, h, "")["attachments"][0];
  EXPECT_TRUE(mm["fields"].is_null());
  EXPECT_FALSE(mm.contains("title_link"));
  EXPECT_FALSE(MattermostMessage(e, h, "").contains("channel"));
  auto rc = RocketChatMessage(e, h)["attachments"][0];
  EXPECT_TRUE(rc["fields"].is_null());
  EXPECT_FALSE(rc.contains("title_link"));
  EXPECT_FALSE(rc.contains("text"));
  // The status line and the footer note are what remains without fields, error and link.
  EXPECT_EQ(LarkCard(e, h)["card"]["elements"].size(), 2u);
  EXPECT_EQ(MatrixMessage(e, h)["formatted_body"].get<std::string>().find("<a "), std::string::npos);
  EXPECT_EQ(DingTalkMessage(e, h)["markdown"]["text"].get<std::string>().find("]("), std::string::npos);
  EXPECT_EQ(WeComMessage(e, h)["markdown"]["content"].get<std::string>().find("]("), std::string::npos);
  EXPECT_EQ(ZaloText(e, h).find("Open in"), std::string::npos);
  EXPECT_FALSE(NtfyMessage(e, h).contains("click"));
  EXPECT_FALSE(NtfyMessage(e, h).contains("actions"));
  EXPECT_FALSE(GotifyMessage(e, h)["extras"].contains("client::notification"));
  EXPECT_EQ(PushoverForm(e, h).count("url"), 0u);
  auto pd = PagerDutyEvent(e, h, "k").body;
  EXPECT_FALSE(pd.contains("links"));
  EXPECT_FALSE(pd.contains("client_url"));
  // An empty brand name is Brevane.
  EXPECT_EQ(Footer(e, h), "Brevane on db1 · 4 May 2026, 01:00 UTC");
  // An absolute URL brings the button back, which shows that the relative one, and not some other
  // gap in the bare event, kept it away.
  e.url = "https://x.example/#/runs/7";
  EXPECT_EQ(TeamsCard(e, h)["attachments"][0]["content"]["actions"][0]["title"], "Open in Brevane");
}

TEST(CardsTest, ShortFieldsAndCuts) {
  Event e = Bare();
  // One character over the 300 that Teams and Google Chat allow, so the expected cut is 299
  // letters and an ellipsis.
  e.title = Repeat("t", 301);
  e.Add("Empty", "");
  e.Add("Forty", Repeat("a", 40));
  e.Add("FortyOne", Repeat("a", 41));
  auto mm = MattermostMessage(e, "h", "ops")["attachments"][0];
  EXPECT_EQ(mm["fields"][0]["value"], "—");
  // The dash of the empty field is 3 bytes and counts as short. The values of 40 and 41 letters
  // stand on either side of the limit.
  std::vector<bool> want = {true, true, false};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mm["fields"][i]["short"], want[i]) << i;
    // Element 0 is the status line, so the fields are element 1; the event has no error that could
    // change the order.
    EXPECT_EQ(LarkCard(e, "h")["card"]["elements"][1]["fields"][i]["is_short"], want[i]) << i;
  }
  EXPECT_EQ(mm["fallback"], "❌ " + e.title);
  std::string cut = Repeat("t", 299) + "…";
  EXPECT_EQ(TeamsCard(e, "h")["attachments"][0]["content"]["body"][0]["text"], "❌ " + cut);
  EXPECT_EQ(GoogleChatCard(e, "h")["text"], "❌ *" + cut + "*");
}

// The room works out as follows: the head is 67 characters and the tail 83, so 1989 - 67 - 83 =
// 1839 is left. Six lines of 303 use 1818, and the remaining 21 hold the seventh line cut to 17
// characters. The message ends up 1999 long.
TEST(CardsTest, ZaloErrorBudget) {
  Event e = Bare();
  e.Add("Job", "sales");
  e.url = "https://x.example/#/runs/7";
  std::vector<std::string> lines;
  // Each line has its own letter, so the loop below can tell from the text alone which lines
  // arrived whole, cut or not at all.
  for (char c = 'a'; c < 'a' + 10; ++c) lines.push_back(std::string(500, c));
  for (const auto& l : lines) e.error += l + "\n";
  std::string text = ZaloText(e, "db1");
  EXPECT_LE(CodePoints(text), 2000u);
  EXPECT_TRUE(text.ends_with(ZaloEsc(Footer(e, "db1")))) << "the tail is kept";
  auto at = text.find("\n**Error**\n");
  ASSERT_NE(at, std::string::npos);
  // Whole lines come cut to 300; the first one that no longer fits is cut to the room left.
  size_t full = 0, partial = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string whole = "`" + std::string(299, lines[i][0]) + "…`\n";
    // The whole form is tried first, because the short pattern of eight letters would match a
    // whole line too. Eight is the fewest letters a cut line can keep: 13 characters of room minus
    // 4, minus the ellipsis.
    if (text.find(whole) != std::string::npos)
      ++full;
    else if (text.find("`" + std::string(8, lines[i][0])) != std::string::npos)
      ++partial;
  }
  EXPECT_GE(full, 5u);
  EXPECT_LT(full, 10u);
  EXPECT_EQ(partial, 1u);
  // With less than 13 characters of room, nothing of the next line.
  EXPECT_EQ(text.find("`" + std::string(3, lines[full + 1][0])), std::string::npos);
}

TEST(CardsTest, WeComBudgetAndLimit) {
  Event e = Bare();
  e.error = "disk full";
  // Each value is 300 characters but 600 bytes, so twenty of them far exceed 4096 bytes. That
  // makes the error's budget negative and sends the content through the shortening loop.
  for (int i = 0; i < 20; ++i) e.Add("F" + std::to_string(i), Repeat("é", 300));
  std::string big = WeComMessage(e, "h")["markdown"]["content"];
  EXPECT_LE(big.size(), 4096u);
  // A pass removes 100 two-byte letters, about 200 bytes, so the result must lie just under the
  // limit. A much smaller one would mean that the loop cut too often.
  EXPECT_GT(big.size(), 3900u);
  EXPECT_EQ(big.find("**Error**"), std::string::npos);
  Event small = Bare();
  small.error = Repeat("x", 5000);
  std::string content = WeComMessage(small, "h")["markdown"]["content"];
  EXPECT_LE(content.size(), 4096u);
  EXPECT_NE(content.find("**Error**\n> xxx"), std::string::npos);
  // Here the error was cut to its budget, so the shortening loop did not run and the footer's
  // closing tag is still the end.
  EXPECT_TRUE(content.ends_with("</font>"));
}

// Runs one event per row through the four push services. The "odd" row pins that an unknown status
// is handled as a failure. The last two rows pin that a failed stale or binlog_lag event is only a
// warning for PagerDuty, while the other services rate it like a failed backup.
TEST(PushTest, ByStatus) {
  struct Case {
    std::string kind, status;
    int ntfy;
    std::string tag;
    int gotify;
    std::string pushover;
    std::string action, severity;
  } cases[] = {
      {"backup", "success", 3, "white_check_mark", 2, "-1", "resolve", ""},
      {"stale", "recovered", 3, "white_check_mark", 2, "-1", "resolve", ""},
      {"backup", "partial", 4, "warning", 5, "0", "trigger", "warning"},
      {"backup", "failed", 4, "x", 8, "1", "trigger", "error"},
      {"backup", "odd", 4, "x", 8, "1", "trigger", "error"},
      {"stale", "failed", 4, "x", 8, "1", "trigger", "warning"},
      {"binlog_lag", "failed", 4, "x", 8, "1", "trigger", "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.status);
    Event e = Bare(c.status);
    e.kind = c.kind;
    EXPECT_EQ(NtfyMessage(e, "h")["priority"], c.ntfy);
    EXPECT_EQ(NtfyMessage(e, "h")["tags"], json::array({c.tag}));
    EXPECT_EQ(GotifyMessage(e, "h")["priority"], c.gotify);
    // Pushover's values are form fields, so the priority is compared as a string, not as a number.
    EXPECT_EQ(PushoverForm(e, "h")["priority"], c.pushover);
    auto pd = PagerDutyEvent(e, "h", "k");
    EXPECT_EQ(pd.path, "/v2/enqueue");
    EXPECT_EQ(pd.body["event_action"], c.action);
    // A resolve body has exactly three keys and therefore no payload, which is why those rows
    // leave the severity empty.
    if (c.action == "resolve")
      EXPECT_EQ(pd.body.size(), 3u) << pd.body.dump();
    else
      EXPECT_EQ(pd.body["payload"]["severity"], c.severity);
  }
}

TEST(PushTest, IncidentKeys) {
  // Events about no job keep the title rule.
  Event e = Bare();
  e.title = "Nightly";
  // A title without a colon is used whole; with one, as in the next case, the part after it
  // becomes the end of the key.
  EXPECT_EQ(IncidentKey(e, "db1"), "brevane/db1/backup/Nightly");
  e.title = "Update failed: 1.2.3";
  EXPECT_EQ(IncidentKey(e, "db1"), "brevane/db1/backup/1.2.3");

  // A job's events are keyed by its id: the failure and the later success of one job share the
  // key, jobs whose names end alike or are cut alike never do.
  struct Case {
    const char* what;
    std::string failed_title, ok_title;
    int64_t failed_job, ok_job;
    bool same;
  };
  // The two names differ only in their 301st letter, so a key made from shortened titles would be
  // the same for both jobs.
  const std::string long_a = Repeat("j", 300) + "a", long_b = Repeat("j", 300) + "b";
  const Case cases[] = {
      {"one job", "Backup FAILED: eu: sales", "Backup succeeded: eu: sales", 7, 7, true},
      {"same last part, other job", "Backup FAILED: eu: sales", "Backup succeeded: us: sales", 7, 8, false},
      {"long names cut alike", "Backup FAILED: " + long_a, "Backup succeeded: " + long_b, 7, 8, false},
      {"a renamed job", "Backup FAILED: old", "Backup succeeded: new", 9, 9, true},
  };
  for (const auto& c : cases) {
    Event bad = Bare("failed");
    bad.title = c.failed_title;
    bad.job_id = c.failed_job;
    Event ok = Bare("success");
    ok.title = c.ok_title;
    ok.job_id = c.ok_job;
    const auto k1 = PagerDutyEvent(bad, "db1", "k").body["dedup_key"];
    const auto k2 = PagerDutyEvent(ok, "db1", "k").body["dedup_key"];
    // Equality is checked in both directions: equal keys let a success resolve the incident its
    // failure opened, and different keys keep one job from closing another's.
    EXPECT_EQ(k1 == k2, c.same) << c.what << ": " << k1 << " " << k2;
    EXPECT_EQ(k1, "brevane/db1/backup/job-" + std::to_string(c.failed_job)) << c.what;
  }
  Event stale = Bare("failed");
  stale.kind = "stale";
  stale.title = "No recent backup: sales";
  stale.job_id = 12;
  // The copy keeps the kind and the job id, the two parts that the key takes from the event, so
  // the new status and title must not change it.
  Event back = stale;
  back.status = "recovered";
  back.title = "Backups are fresh again: sales";
  EXPECT_EQ(PagerDutyEvent(stale, "h", "k").body["dedup_key"], "brevane/h/stale/job-12");
  EXPECT_EQ(PagerDutyEvent(stale, "h", "k").body["dedup_key"],
            PagerDutyEvent(back, "h", "k").body["dedup_key"]);
  // A test event goes to the change endpoint, so trying out a channel opens no incident. The
  // summary is built from the brand and the host, not from the event's title.
  Event test = Bare("success");
  test.kind = "test";
  auto pd = PagerDutyEvent(test, "h", "k");
  EXPECT_EQ(pd.path, "/v2/change/enqueue");
  EXPECT_EQ(pd.body["payload"]["summary"], "Brevane: test notification from h");
}

// The error alone is 2000 × 19 = 38000 characters and the fields add over 24000, so each message
// runs into its limit and its length can be checked for equality. The event's title is short, so
// for it only the upper bound is checked.
TEST(PushTest, Limits) {
  Event e = Bare();
  e.brand.name_setting = Repeat("b", 60);
  e.url = "https://x.example/#/runs/7";
  e.error = Repeat("line of error text\n", 2000);
  for (int i = 0; i < 60; ++i) e.Add("Field " + std::to_string(i), Repeat("v", 400));
  EXPECT_EQ(CodePoints(NtfyMessage(e, "h")["actions"][0]["label"].get<std::string>()), 40u);
  EXPECT_EQ(CodePoints(NtfyMessage(e, "h")["message"].get<std::string>()), 3500u);
  EXPECT_EQ(CodePoints(GotifyMessage(e, "h")["message"].get<std::string>()), 8000u);
  EXPECT_EQ(CodePoints(PushoverForm(e, "h")["message"]), 1024u);
  EXPECT_LE(CodePoints(PushoverForm(e, "h")["title"]), 250u);
}

// The error line of Pushover needs more than 40 characters of room out of 944.
TEST(PushTest, PushoverErrorRoom) {
  // The two lengths lie on either side of the limit. With 25, 903 characters are used and 41 of
  // the 944 are left, so the error appears as 40 letters and an ellipsis. With 26, exactly 40 are
  // left, which is not enough, and it is dropped.
  for (size_t last : {25u, 26u}) {
    Event e = Bare();
    e.error = Repeat("E", 100);
    // "<i>Backup · Failed</i>\n" is 23 characters; each field "<b>X</b>: " value "\n".
    for (const char* n : {"A", "B", "C", "D"}) e.Add(n, Repeat("v", 200));
    e.Add("Y", Repeat("v", last));
    std::string msg = PushoverForm(e, "h")["message"];
    // 211 is the 200-letter value plus 11 for "<b>X</b>: " and the line break; the last field adds
    // the same 11 to its own length.
    size_t before = 23 + 4 * 211 + 11 + last;
    if (before >= 904) {
      EXPECT_EQ(msg.find("Error"), std::string::npos) << before;
    } else {
      EXPECT_NE(msg.find("\">" + Repeat("E", 40) + "…</font>"), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace brevane::notify
