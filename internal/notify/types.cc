// The notification channel type table.

#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

using storage::Field;
using storage::TypeDef;

// Arguments are positional: the two bools are required, then secret, and the last three strings
// are the default value, the placeholder and the help. A field with help alone must therefore pass
// two empty strings first, as chat_id does with "", "", "User / group ID...".
Field F(std::string key, std::string label, std::string type, bool required, bool secret,
        std::string def = "", std::string placeholder = "", std::string help = "") {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.type = std::move(type);
  f.required = required;
  f.secret = secret;
  f.default_value = std::move(def);
  f.placeholder = std::move(placeholder);
  f.help = std::move(help);
  return f;
}

// Takes the field by value, sets the one flag and hands it back, so it can wrap an F(...) call or
// a local such as security without changing that local. In this table it never wraps a field whose
// secret flag is set.
Field Dest(Field f) {
  f.destination = true;
  return f;
}

// A webhook URL is itself the credential: whoever holds it can post. That is why the field has
// type password and is marked secret, unlike the plain url field of the webhook type. Types built
// with it share the key webhook_url, so a change of key here reaches every one of them.
Field Hook(std::string label = "Webhook URL", std::string help = "") {
  return F("webhook_url", std::move(label), "password", true, true, "", "", std::move(help));
}

// Rows are filled by position: type, label, description, a bool that is false throughout, then the
// fields in order. The type string must be unique, because ChannelType returns the first row that
// matches and a later duplicate could not be found.
std::vector<TypeDef> Build() {
  std::vector<TypeDef> t;
  // F has no parameter for options, so a select field is built as a local first and gets its
  // options before it is copied into the row. The default must equal the first half of one of the
  // pairs, here starttls.
  Field security = F("security", "Security", "select", false, false, "starttls");
  // The port numbers appear in the labels alone. The port field keeps its own default of 587,
  // which fits the starttls default; nothing in this table changes it to 465 when tls is chosen.
  security.options = {{"starttls", "STARTTLS (587)"}, {"tls", "SSL/TLS (465)"}, {"none", "None"}};
  // Username and password are optional, so a server that takes mail without a login can be
  // configured. SecretKeys("email") yields just {"password"}.
  t.push_back({"email",
               "Email (SMTP)",
               "Send email through an SMTP server (Gmail, Office365, SES, Postfix...)",
               false,
               {Dest(F("host", "SMTP host", "text", true, false, "", "smtp.example.com")),
                Dest(F("port", "Port", "number", false, false, "587")), Dest(security),
                Dest(F("username", "Username", "text", false, false)),
                F("password", "Password / App password", "password", false, true),
                F("from", "From", "text", true, false, "", "brevane@example.com"),
                F("to", "To (comma-separated)", "text", true, false),
                F("insecure", "Skip TLS certificate verification", "bool", false, false),
                F("digest", "Send the weekly digest", "bool", false, false, "", "",
                  "A summary of the last 7 days: backups per job, sizes and growth, integrity "
                  "checks, overdue jobs and storage use (day and hour in Settings).")}});
  // chat_id is text rather than number: group IDs carry a leading minus sign, and the value is an
  // identifier, not a quantity.
  t.push_back({"telegram",
               "Telegram",
               "Send through a Telegram bot (create one with @BotFather).",
               false,
               {F("bot_token", "Bot token", "password", true, true),
                F("chat_id", "Chat ID", "text", true, false, "", "",
                  "User / group ID (group IDs usually start with -100...)"),
                F("thread_id", "Topic (message_thread_id)", "text", false, false)}});
  t.push_back({"slack", "Slack", "Slack Incoming Webhook.", false, {Hook()}});
  t.push_back({"discord", "Discord", "Discord channel webhook.", false, {Hook()}});
  // The extra headers are secret as a whole, since any line may carry a credential such as an
  // Authorization value. SecretKeys("webhook") therefore yields {"headers", "secret"}, while the
  // URL stays readable.
  t.push_back({"webhook",
               "Webhook (JSON)",
               "POST JSON to any URL, with an optional HMAC-SHA256 signature.",
               false,
               {Dest(F("url", "URL", "text", true, false)),
                F("secret", "Secret (HMAC signing)", "password", false, true, "", "",
                  "Header X-Brevane-Signature: sha256=<hex>"),
                F("headers", "Extra headers (one Key: Value per line)", "textarea", false, true)}});
  // The further services; their delivery comes with their own package.
  t.push_back(
      {"teams",
       "Microsoft Teams",
       "Post a card to a Teams channel or chat through a Workflows webhook.",
       false,
       {Hook("Workflow webhook URL",
             "In the channel: ⋯ → Workflows → \"Send webhook alerts to a channel\" (or a workflow that "
             "starts with \"When a Teams webhook request is received\"), then copy its URL.")}});
  // Uses the same keys as telegram, bot_token and chat_id. That is no clash, because fields are
  // looked up within one type.
  t.push_back(
      {"zalo",
       "Zalo",
       "Send through a Zalo bot (create one in the Zalo Bot Manager official account).",
       false,
       {F("bot_token", "Bot token", "password", true, true, "", "",
          "In Zalo, open the official account \"Zalo Bot Manager\" → Create bot; the token arrives as a "
          "message."),
        F("chat_id", "Chat ID", "text", true, false, "", "",
          "Send any message to the bot, then click Find chat ID.")}});
  t.push_back({"googlechat",
               "Google Chat",
               "Post a card to a Google Chat space through an incoming webhook.",
               false,
               {Hook("Webhook URL", "In the space: Apps & integrations → Webhooks → Add webhook.")}});
  // town-square is passed as the placeholder, the seventh argument, not as the default. An
  // untouched channel field stays empty and so asks for no other channel.
  t.push_back({"mattermost",
               "Mattermost",
               "Mattermost incoming webhook.",
               false,
               {Hook("Webhook URL", "Integrations → Incoming Webhooks → Add Incoming Webhook."),
                F("channel", "Channel (optional)", "text", false, false, "", "town-square",
                  "Posts to another channel than the webhook's own, when the webhook allows it.")}});
  t.push_back({"rocketchat",
               "Rocket.Chat",
               "Rocket.Chat incoming webhook integration.",
               false,
               {Hook("Webhook URL", "Administration → Workspace → Integrations → New → Incoming.")}});
  // The homeserver is required and also has a default, so the form starts with a usable value but
  // clearing it is not allowed. The room ID has a placeholder instead, because no value would suit
  // everyone.
  t.push_back({"matrix",
               "Matrix",
               "Post to a Matrix room (Element, Synapse, Conduit…) as a bot account.",
               false,
               {Dest(F("homeserver", "Homeserver URL", "text", true, false, "https://matrix.org")),
                F("access_token", "Access token", "password", true, true, "", "",
                  "Of the account that posts (Element: Settings → Help & About → Access token). Invite that "
                  "account to the room first."),
                F("room_id", "Room ID", "text", true, false, "", "!AbCdEf123:matrix.org",
                  "Room settings → Advanced → Internal room ID.")}});
  t.push_back({"lark",
               "Lark / Feishu",
               "Custom bot of a Lark or Feishu group chat.",
               false,
               {Hook("Webhook URL", "Group settings → Bots → Add bot → Custom bot."),
                F("secret", "Signing secret (optional)", "password", false, true, "", "",
                  "When the bot has Signature verification on. With Custom keywords instead, add Brevane (or "
                  "your instance name) as a keyword.")}});
  t.push_back(
      {"dingtalk",
       "DingTalk",
       "Custom robot of a DingTalk group.",
       false,
       {Hook("Webhook URL", "Group settings → Bots → Add robot → Custom (Webhook)."),
        F("secret", "Signing secret (optional)", "password", false, true, "", "",
          "The robot's signing secret (SEC…), when it uses the Additional signature setting. With Custom "
          "keywords instead, add Brevane (or your instance name) as a keyword.")}});
  t.push_back({"wecom",
               "WeCom",
               "Group robot of WeCom (WeChat Work).",
               false,
               {Hook("Webhook URL",
                     "In the group chat: ⋯ → Group robots → Add robot, then copy its webhook address.")}});
  // Two ways to sign in are offered, a token or a username with a password. All three fields are
  // optional and the table does not tie them together, so a topic open to everyone needs none of
  // them.
  t.push_back({"ntfy",
               "ntfy",
               "Push notifications to phones and desktops through ntfy.sh or your own ntfy server.",
               false,
               {Dest(F("server", "Server", "text", false, false, "https://ntfy.sh")),
                F("topic", "Topic", "text", true, false, "", "",
                  "Anyone who knows a topic on ntfy.sh can read it: use a long, unguessable name, or a "
                  "protected topic with an access token."),
                F("token", "Access token (optional)", "password", false, true),
                Dest(F("username", "Username (optional)", "text", false, false)),
                F("password", "Password", "password", false, true)}});
  t.push_back({"gotify",
               "Gotify",
               "Push messages through your own Gotify server.",
               false,
               {Dest(F("server", "Server URL", "text", true, false, "", "https://gotify.example.com")),
                F("token", "Application token", "password", true, true, "", "",
                  "Apps → Create application in the Gotify web UI.")}});
  // The user key is marked secret along with the token, so SecretKeys("pushover") yields {"token",
  // "user"}.
  t.push_back({"pushover",
               "Pushover",
               "Push notifications to iPhone, Android and desktop through Pushover.",
               false,
               {F("token", "Application API token", "password", true, true, "", "",
                  "pushover.net → Create an Application/API Token."),
                F("user", "User or group key", "password", true, true),
                F("device", "Devices (optional)", "text", false, false, "", "",
                  "Comma-separated device names; empty = all devices.")}});
  // Built as a local for the same reason as security above: the options are set after F returns.
  // The default us is the first option.
  Field region = F("region", "Service region", "select", false, false, "us");
  region.options = {{"us", "US"}, {"eu", "EU"}};
  t.push_back(
      {"pagerduty",
       "PagerDuty",
       "Open an incident when a backup fails and resolve it when the next one succeeds.",
       false,
       {F("routing_key", "Integration key", "password", true, true, "", "",
          "Service → Integrations → Add an integration → Events API V2. Turn on Send on success so that "
          "a successful run resolves the incident."),
        Dest(region)}});
  return t;
}

}  // namespace

// The table is built on the first call, and C++ guarantees that this happens once even when
// threads race. It is const afterwards, so readers need no lock and pointers into it stay valid
// while the program runs.
const std::vector<TypeDef>& ChannelTypes() {
  static const std::vector<TypeDef> table = Build();
  return table;
}

// A linear search with an exact, case-sensitive match: "slack" is found, "Slack" gives null. The
// result points into the static table, so the caller must not free it.
const TypeDef* ChannelType(std::string_view type) {
  for (const auto& t : ChannelTypes())
    if (t.type == type) return &t;
  return nullptr;
}

// An unknown type gives an empty set, not an error. Each type in the present table has at least
// one secret field, so an empty result here means that the type was not found.
std::set<std::string> SecretKeys(const std::string& type) {
  std::set<std::string> keys;
  if (const TypeDef* t = ChannelType(type))
    for (const auto& f : t->fields)
      if (f.secret) keys.insert(f.key);
  return keys;
}

// Hands the lookups to the storage package as hooks. These are plain assignments without a lock,
// so make this call before other threads use the hooks; repeating it sets the same functions
// again.
void InstallSecretKeysHook() {
  storage::SecretKeysHook = SecretKeys;
  // The lambda adapts the hook's std::string argument to the string_view that ChannelType takes.
  // SecretKeys already takes a std::string and needs no wrapper.
  storage::ChannelTypeHook = [](const std::string& type) { return ChannelType(type); };
}

}  // namespace brevane::notify
