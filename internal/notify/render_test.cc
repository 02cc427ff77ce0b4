// Renderings of fixed events: the JSON form, the plain text and the chat payloads, byte for byte.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/notify/notify.h"

namespace brevane::notify {
namespace {

using nlohmann::json;

// 2026-05-04 01:00:12.5 UTC, shown in Berlin (CEST).
Event Fixed() {
  Event e;
  e.kind = "backup";
  e.status = "partial";
  e.title = "Backup of <sales> & co";
  e.Add("Job", "sales");
  e.Add("Databases", "sales=ok, hr=missing");
  e.Add("Job", "sales-db");  // keeps its place
  // The outer blanks stay in the JSON form but are trimmed in the texts; the backticks become
  // apostrophes for Discord.
  e.error = "  upload to offsite failed\nsecond line ```x```  ";
  e.url = "https://backup.example.com/#/runs/7";
  // This is half a second past the full second: JSON keeps it as .5, while Slack's 1777856412 and
  // Discord's 01:00:12Z drop it.
  e.time = base::TimePoint(std::chrono::milliseconds(1777856412500));
  e.zone = *base::LoadZone("Europe/Berlin");
  e.brand.name_setting = " Lab ";
  return e;
}

TEST(EventTest, AddKeepsPlaceAndJSONForm) {
  Event e = Fixed();
  EXPECT_EQ(e.order, (std::vector<std::string>{"Job", "Databases"}));
  // The map sorts the fields by name, so Databases comes before Job here although order has Job
  // first.
  EXPECT_EQ(e.JSON(),
            "{\"kind\":\"backup\",\"status\":\"partial\",\"title\":\"Backup of \\u003csales\\u003e "
            "\\u0026 co\",\"fields\":{\"Databases\":\"sales=ok, hr=missing\",\"Job\":\"sales-db\"},"
            "\"error\":\"  upload to offsite failed\\nsecond line ```x```  \",\"url\":"
            "\"https://backup.example.com/#/runs/7\",\"time\":\"2026-05-04T03:00:12.5+02:00\"}");
  Event bare;
  bare.kind = "test";
  bare.status = "success";
  bare.time = base::TimePoint(std::chrono::seconds(1777856412));
  bare.zone = base::Zone::UTC();
  // An event without fields gives null and not an empty object. The empty title stays, while the
  // empty error and URL are left out.
  EXPECT_EQ(bare.JSON(),
            "{\"kind\":\"test\",\"status\":\"success\",\"title\":\"\",\"fields\":null,"
            "\"time\":\"2026-05-04T01:00:12Z\"}");
}

TEST(EventTest, PlainTextGolden) {
  // Names are padded to the longest one plus two blanks, so Job gets eight blanks after it to line
  // up with Databases.
  EXPECT_EQ(Fixed().Text("db1"),
            "⚠️ Backup of <sales> & co\n"
            "Backup · Partially completed\n"
            "\n"
            "  Job        sales-db\n"
            "  Databases  sales=ok, hr=missing\n"
            "\n"
            "Error\n"
            "  upload to offsite failed\n"
            "  second line ```x```\n"
            "\n"
            "Open in Lab: https://backup.example.com/#/runs/7\n"
            "\n"
            "-- \n"
            "Lab on db1 · 4 May 2026, 03:00 CEST\n");
  // Without fields, error and link those sections drop out. Text prints a zero time as the epoch,
  // since it does no stamping of its own.
  Event e;
  e.kind = "stale";
  e.status = "failed";
  e.title = "t";
  e.time = base::TimePoint(std::chrono::seconds(0));
  e.zone = base::Zone::UTC();
  EXPECT_EQ(e.Text("h"), "⏰ t\nBackup freshness · Overdue\n\n\n-- \nBrevane on h · 1 Jan 1970, 00:00 UTC\n");
}

TEST(EventTest, LookTable) {
  // An unknown status such as warning must look like failed. For stale and binlog_lag the label of
  // a failure depends on the kind.
  struct Case {
    std::string kind, status, label, icon, color;
  } cases[] = {
      {"stale", "recovered", "Recovered", "✅", "#1a7f37"},
      {"stale", "failed", "Overdue", "⏰", "#cf222e"},
      {"binlog_lag", "failed", "Behind", "⏳", "#cf222e"},
      {"backup", "failed", "Failed", "❌", "#cf222e"},
      {"backup", "warning", "Failed", "❌", "#cf222e"},
      {"backup", "partial", "Partially completed", "⚠️", "#9a6700"},
  };
  for (const auto& c : cases) {
    Event e;
    e.kind = c.kind;
    e.status = c.status;
    Look l = LookOf(e);
    EXPECT_EQ(l.status, c.label) << c.kind << "/" << c.status;
    EXPECT_EQ(l.icon, c.icon) << c.kind << "/" << c.status;
    EXPECT_EQ(l.color, c.color) << c.kind << "/" << c.status;
  }
  // A kind without a label of its own gets its first letter raised; an underscore has no upper
  // case, so _x stays as it is.
  EXPECT_EQ(KindLabel("foo"), "Foo");
  EXPECT_EQ(KindLabel("_x"), "_x");
  EXPECT_EQ(KindLabel("verify"), "Integrity check");
}

TEST(EventTest, ChipsLinksAndBrand) {
  auto chips = Chips("a=ok, b=failed, c=running");
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chips[0].color, "#1a7f37");
  EXPECT_EQ(chips[1].color, "#cf222e");
  EXPECT_EQ(chips[2].color, "#6b6963");
  // One bad part leaves the whole value without chips: the separator must be a comma and a blank,
  // the status lower case and not empty.
  EXPECT_TRUE(Chips("a=ok,b=ok").empty());
  EXPECT_TRUE(Chips("a=OK").empty());
  EXPECT_TRUE(Chips("a=ok, b=").empty());

  Event e;
  e.url = "https://h:8443/#/jobs/1";
  EXPECT_EQ(e.ManageURL(), "https://h:8443/#/notifications");
  e.url = "/#/jobs/1";
  EXPECT_EQ(e.ManageURL(), "");
  EXPECT_FALSE(e.HasLink());

  Brand b;
  EXPECT_EQ(b.Subject("x"), "x");
  b.name_setting = "Brevane";
  EXPECT_EQ(b.Subject("x"), "x");
  b.name_setting = "Lab";
  EXPECT_EQ(b.Subject("x"), "[Lab] x");
  // Each name breaks one rule: the characters # @ and :, the words discord and everyone even in
  // capitals, and a length of 81, one over Discord's 80.
  for (const std::string& bad : std::vector<std::string>{"a#b", "a@b", "a:b", "My DISCORD", "EVERYONE", std::string(81, 'x')}) {
    b.name_setting = bad;
    EXPECT_EQ(b.DiscordName(), "Brevane") << bad;
  }
  b.name_setting = "Prod";
  EXPECT_EQ(b.DiscordName(), "Prod");
  EXPECT_EQ(b.EmailLogo().substr(1, 3), "PNG");
}

TEST(PayloadTest, SlackGolden) {
  EXPECT_EQ(Fixed().Slack("db1"),
            R"({"attachments":[{"blocks":[{"text":{"text":"⚠️ *Backup of \u0026lt;sales\u0026gt; \u0026amp; co*\nBackup · Partially completed","type":"mrkdwn"},"type":"section"},{"fields":[{"text":"*Job*\nsales-db","type":"mrkdwn"},{"text":"*Databases*\nsales=ok, hr=missing","type":"mrkdwn"}],"type":"section"},{"text":{"text":"*Error*\n```upload to offsite failed\nsecond line ```x``````","type":"mrkdwn"},"type":"section"},{"elements":[{"text":{"text":"Open in Lab","type":"plain_text"},"type":"button","url":"https://backup.example.com/#/runs/7"}],"type":"actions"},{"elements":[{"text":"Lab on db1 · \u003c!date^1777856412^{date_short_pretty} {time}|4 May 2026, 03:00 CEST\u003e","type":"mrkdwn"}],"type":"context"}],"color":"#d4a72c"}],"text":"⚠️ Backup of \u0026lt;sales\u0026gt; \u0026amp; co"})");
}

TEST(PayloadTest, SlackLimitsAndGroups) {
  Event e;
  e.status = "success";
  e.title = std::string(250, 't');
  for (int i = 0; i < 23; ++i) e.Add("f" + std::to_string(i), i == 0 ? std::string(1901, 'v') : "v");
  e.Add("exact", std::string(1900, 'w'));
  json j = json::parse(e.Slack("h"));
  auto blocks = j["attachments"][0]["blocks"];
  EXPECT_EQ(j["text"].get<std::string>(), "✅ " + std::string(250, 't'));
  // The attachment cuts the title at 200 code points, 199 and the ellipsis, while the fallback
  // text keeps all 250. The event has no kind, so nothing stands before the dot.
  EXPECT_EQ(blocks[0]["text"]["text"].get<std::string>(),
            "✅ *" + std::string(199, 't') + "…*\n · Succeeded");
  ASSERT_EQ(blocks.size(), 1u + 3u + 1u);  // header, 10+10+4 fields, context
  // A value may have 1900 characters: f0 with 1901 is cut to 1899 and the ellipsis, and the last
  // field with exactly 1900 stays whole.
  EXPECT_EQ(blocks[1]["fields"][0]["text"].get<std::string>(), "*f0*\n" + std::string(1899, 'v') + "…");
  EXPECT_EQ(blocks[3]["fields"].size(), 4u);
  EXPECT_EQ(blocks[3]["fields"][3]["text"].get<std::string>(), "*exact*\n" + std::string(1900, 'w'));
  EXPECT_EQ(blocks[4]["type"], "context");
}

TEST(PayloadTest, DiscordGolden) {
  // The colour 13936428 is 0xD4A72C, the same #d4a72c as in the Slack payload.
  EXPECT_EQ(Fixed().Discord("db1"),
            R"({"embeds":[{"color":13936428,"description":"Backup · Partially completed\n**Error**\n```\nupload to offsite failed\nsecond line '''x'''\n```","fields":[{"inline":true,"name":"Job","value":"sales\\-db"},{"inline":true,"name":"Databases","value":"sales=ok, hr=missing"}],"footer":{"text":"Lab on db1"},"timestamp":"2026-05-04T01:00:12Z","title":"⚠️ Backup of \u003csales\u003e \u0026 co","url":"https://backup.example.com/#/runs/7"}],"username":"Lab"})");
  Event e;
  for (int i = 0; i < 30; ++i) e.Add("f" + std::to_string(i), "");
  // Adding to an existing name keeps its place, so these stay fields 0 to 2. Values over 40 bytes
  // are not inline: f1 shows that bytes count, not characters.
  e.Add("f0", std::string(41, 'x'));
  e.Add("f1", "é" + std::string(39, 'x'));  // 40 characters, 41 bytes
  e.Add("f2", "a_b");
  json j = json::parse(e.Discord("h"));
  auto fields = j["embeds"][0]["fields"];
  // Discord takes at most 25 fields in an embed, so the last five of the 30 are dropped.
  ASSERT_EQ(fields.size(), 25u);
  EXPECT_FALSE(fields[0]["inline"].get<bool>());
  EXPECT_FALSE(fields[1]["inline"].get<bool>());
  EXPECT_EQ(fields[2]["value"], "a\\_b");
  EXPECT_EQ(fields[3]["value"], "—");
  EXPECT_TRUE(fields[3]["inline"].get<bool>());
  EXPECT_FALSE(j["embeds"][0].contains("url"));
}

TEST(PayloadTest, TelegramGolden) {
  EXPECT_EQ(Fixed().Telegram(),
            "⚠️ <b>Backup of &lt;sales&gt; &amp; co</b>\n"
            "<i>Backup · Partially completed</i>\n"
            "\n"
            "<b>Job</b>  sales-db\n"
            "<b>Databases</b>  sales=ok, hr=missing\n"
            "\n"
            "<b>Error</b>\n"
            "<pre>upload to offsite failed\nsecond line ```x```</pre>\n"
            "\n"
            "<a href=\"https://backup.example.com/#/runs/7\">Open in Lab →</a>");
}

TEST(ChannelTypesTest, TableAndSecrets) {
  const auto& t = ChannelTypes();
  ASSERT_EQ(t.size(), 18u);
  EXPECT_EQ(t.front().type, "email");
  EXPECT_EQ(t.back().type, "pagerduty");
  EXPECT_EQ(SecretKeys("email"), (std::set<std::string>{"password"}));
  EXPECT_EQ(SecretKeys("lark"), (std::set<std::string>{"webhook_url", "secret"}));
  EXPECT_EQ(SecretKeys("ntfy"), (std::set<std::string>{"token", "password"}));
  // Types are matched with case. The plain webhook's URL is not a secret, while Lark's webhook URL
  // is listed as one above.
  EXPECT_TRUE(SecretKeys("Email").empty());
  EXPECT_TRUE(SecretKeys("webhook").count("secret"));
  EXPECT_FALSE(SecretKeys("webhook").count("url"));
}

}  // namespace
}  // namespace brevane::notify
