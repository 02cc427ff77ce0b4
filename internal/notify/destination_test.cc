// The channel types' destination fields (kept secrets never follow a channel to another host), the
// webhook's extra headers as a secret field and their check before a channel is saved.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/notify/notify.h"
#include "internal/storage/types.h"

namespace brevane::notify {
namespace {

// Every field that names where a channel's requests go, per type.
const std::map<std::string, std::set<std::string>> kDestinations = {
    {"email", {"host", "port", "security", "username"}},
    {"telegram", {}},
    {"slack", {}},
    {"discord", {}},
    {"webhook", {"url"}},
    {"teams", {}},
    {"zalo", {}},
    {"googlechat", {}},
    {"mattermost", {}},
    {"rocketchat", {}},
    {"matrix", {"homeserver"}},
    {"lark", {}},
    {"dingtalk", {}},
    {"wecom", {}},
    {"ntfy", {"server", "username"}},
    {"gotify", {"server"}},
    {"pushover", {}},
    {"pagerduty", {"region"}},
};

// Checks the destination flags twice: against the list above, and by their effect. For each type
// it stores a full set of settings, then changes one field at a time while the secrets are marked
// as unchanged.
TEST(ChannelDestinations, EveryTypeKeepsItsSecretsFromANewDestination) {
  ASSERT_EQ(ChannelTypes().size(), kDestinations.size()) << "a new type needs its row here";
  for (const auto& t : ChannelTypes()) {
    auto want = kDestinations.find(t.type);
    ASSERT_NE(want, kDestinations.end()) << t.type;
    std::set<std::string> got, secrets;
    storage::Settings stored;
    for (const auto& f : t.fields) {
      if (f.destination) got.insert(f.key);
      if (f.secret) secrets.insert(f.key);
      stored[f.key] = f.secret ? "kept-secret" : "a";
    }
    EXPECT_EQ(got, want->second) << t.type;
    // Without a secret there would be nothing to ask for again, and the check below would prove
    // nothing for that type.
    ASSERT_FALSE(secrets.empty()) << t.type;
    storage::Settings kept = stored;
    // The marker stands for a secret that the user did not enter again, which is the case the rule
    // is about.
    for (const auto& k : secrets) kept[k] = std::string(storage::SecretUnchanged);
    for (const auto& f : t.fields) {
      if (f.secret) continue;
      storage::Settings fresh = kept;
      fresh[f.key] = "b";
      // The save must be refused exactly when the changed field is a destination. For ntfy, server
      // going from "a" to "b" with a kept password-like field is refused; a field outside its list
      // may change freely.
      EXPECT_EQ(!storage::RequireSecretsOnMove(t, fresh, stored).has_value(), f.destination)
          << t.type << "." << f.key;
    }
  }
}

// The set is compared whole, so the webhook's url must not be a secret. Extra headers are one
// because they can carry credentials, such as an Authorization value.
TEST(ChannelDestinations, ExtraHeadersAreASecretOfTheWebhook) {
  EXPECT_EQ(SecretKeys("webhook"), (std::set<std::string>{"headers", "secret"}));
}

// Accepted inputs include blank lines, CRLF endings, an empty value and a tab inside a value. The
// refusals pin the exact message, with lines counted from 1. The lower-case "host" row shows that
// reserved names match in any case and are quoted back as typed.
TEST(ChannelHeaders, CheckedBeforeSaving) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"Authorization: Bearer abc\nX-Team: ops\n\n", ""},
      {"X-Empty:\r\n  \r\nX-Tab: a\tb", ""},
      {"Bad Name: x",
       "extra headers, line 1: \"Bad Name\" is not a valid header name (letters, digits and "
       "!#$%&'*+-.^_`|~ only)"},
      {"X-A: 1\nNo colon here", "extra headers, line 2: write it as \"Name: value\""},
      {": value",
       "extra headers, line 1: \"\" is not a valid header name (letters, digits and !#$%&'*+-.^_`|~ only)"},
      {"host: evil.example", "extra headers, line 1: host is set by Brevane itself and cannot be replaced"},
      {"Content-Length: 5",
       "extra headers, line 1: Content-Length is set by Brevane itself and cannot be replaced"},
      {"Transfer-Encoding: chunked",
       "extra headers, line 1: Transfer-Encoding is set by Brevane itself and cannot be replaced"},
      {"X-A: a\x01z", "extra headers, line 1: the value of X-A holds a control character"},
      {"X-\xc3\xa9: x",
       "extra headers, line 1: \"X-é\" is not a valid header name (letters, digits and "
       "!#$%&'*+-.^_`|~ only)"},
  };
  for (const auto& c : cases) {
    auto st = CheckHeaders(c.text);
    // Success is mapped to an empty string, so accepted and refused rows go through the same
    // comparison.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace brevane::notify
