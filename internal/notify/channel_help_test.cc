// The help texts of the channel type table: the hints the channel form shows under its fields.

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "internal/notify/notify.h"

namespace brevane::notify {
namespace {

// Compares in both directions: a listed field must show exactly its text, and a field not listed
// must show none. The type is part of the key because several types share a field name, such as
// webhook_url, with different instructions. A changed, added or removed hint therefore needs the
// same change in the map.
TEST(ChannelHelp, EveryFieldThatNeedsAHintHasIt) {
  // (type, key) → the help text; every other field has none.
  const std::map<std::pair<std::string, std::string>, std::string> want = {
      {{"email", "digest"},
       "A summary of the last 7 days: backups per job, sizes and growth, integrity checks, overdue jobs and "
       "storage use (day and hour in Settings)."},
      {{"telegram", "chat_id"}, "User / group ID (group IDs usually start with -100...)"},
      {{"webhook", "secret"}, "Header X-Brevane-Signature: sha256=<hex>"},
      {{"teams", "webhook_url"},
       "In the channel: ⋯ → Workflows → \"Send webhook alerts to a channel\" (or a workflow that starts with "
       "\"When a Teams webhook request is received\"), then copy its URL."},
      {{"zalo", "bot_token"},
       "In Zalo, open the official account \"Zalo Bot Manager\" → Create bot; the token arrives as a "
       "message."},
      {{"zalo", "chat_id"}, "Send any message to the bot, then click Find chat ID."},
      {{"googlechat", "webhook_url"}, "In the space: Apps & integrations → Webhooks → Add webhook."},
      {{"mattermost", "webhook_url"}, "Integrations → Incoming Webhooks → Add Incoming Webhook."},
      {{"mattermost", "channel"},
       "Posts to another channel than the webhook's own, when the webhook allows it."},
      {{"rocketchat", "webhook_url"}, "Administration → Workspace → Integrations → New → Incoming."},
      {{"matrix", "access_token"},
       "Of the account that posts (Element: Settings → Help & About → Access token). Invite that account to "
       "the "
       "room first."},
      {{"matrix", "room_id"}, "Room settings → Advanced → Internal room ID."},
      {{"lark", "webhook_url"}, "Group settings → Bots → Add bot → Custom bot."},
      {{"lark", "secret"},
       "When the bot has Signature verification on. With Custom keywords instead, add Brevane (or your "
       "instance "
       "name) as a keyword."},
      {{"dingtalk", "webhook_url"}, "Group settings → Bots → Add robot → Custom (Webhook)."},
      {{"dingtalk", "secret"},
       "The robot's signing secret (SEC…), when it uses the Additional signature setting. With Custom "
       "keywords "
       "instead, add Brevane (or your instance name) as a keyword."},
      {{"wecom", "webhook_url"},
       "In the group chat: ⋯ → Group robots → Add robot, then copy its webhook address."},
      {{"ntfy", "topic"},
       "Anyone who knows a topic on ntfy.sh can read it: use a long, unguessable name, or a protected topic "
       "with "
       "an access token."},
      {{"gotify", "token"}, "Apps → Create application in the Gotify web UI."},
      {{"pushover", "token"}, "pushover.net → Create an Application/API Token."},
      {{"pushover", "device"}, "Comma-separated device names; empty = all devices."},
      {{"pagerduty", "routing_key"},
       "Service → Integrations → Add an integration → Events API V2. Turn on Send on success so that a "
       "successful run resolves the incident."},
  };
  // Counts the hints found in the table itself, independently of the map, for the comparison at
  // the end.
  size_t with_help = 0;
  for (const auto& t : ChannelTypes()) {
    for (const auto& f : t.fields) {
      // Looks the field up by type and key together. No entry means that the help must be empty,
      // so a hint added to the table without a row here fails at once, and the message names its
      // type and field.
      auto it = want.find({t.type, f.key});
      EXPECT_EQ(f.help, it == want.end() ? "" : it->second) << t.type << "." << f.key;
      if (!f.help.empty()) ++with_help;
    }
  }
  // The loops visit only fields that exist, so a map row whose field has been removed would never
  // be looked up and would pass unnoticed. The count finds it: with one such field gone, the table
  // yields 21 hints against 22 rows.
  EXPECT_EQ(with_help, want.size());
}

}  // namespace
}  // namespace brevane::notify
