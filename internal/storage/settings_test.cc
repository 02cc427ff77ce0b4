// Validation, masking and merging of storage settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/types.h"

namespace brevane::storage {
namespace {

// Literal inputs and expected results drive five free functions that take a storage type name and
// a string map of settings. Together they cover a secret's round trip: Masked swaps it for
// "__SECRET_UNCHANGED__" on the way out, RequireSecretsOnMove decides whether a returned
// placeholder may still stand for the stored secret, and MergeSecrets puts the stored value back.
// Validate and SecretFields cover the per-type field rules. The one piece of shared state is the
// global SecretKeysHook, which the last test sets and puts back to null at its end.
constexpr const char* kReEnter =
    "re-enter the password / secret key when changing host/URL/endpoint/user or turning off certificate "
    "checks";

// Type names and auth_mode are matched exactly: "Local" is unsupported, and "Service_Account" is
// not the service account mode, so it gets the token message. A value of blanks only counts as
// missing, as with "  \t" for a path or " " for a user. Messages are compared whole, so rewording
// one means changing its rows here.
TEST(ValidateTest, EachBadFieldIsRefusedWithItsMessage) {
  struct Case {
    std::string type;
    Settings settings;
    std::string error;  // empty: passes
  } cases[] = {
      {"nfs", {}, "unsupported storage type: nfs"},
      {"Local", {{"path", "/x"}}, "unsupported storage type: Local"},
      {"local", {}, "missing required field: Path"},
      {"local", {{"path", "  \t"}}, "missing required field: Path"},
      {"local", {{"path", "/backup"}}, ""},
      {"local", {{"path", "backup"}}, "the path must be an absolute folder, e.g. /srv/backups"},
      {"local", {{"path", "./backup"}}, "the path must be an absolute folder, e.g. /srv/backups"},
      {"local", {{"path", "~/backup"}}, "the path must be an absolute folder, e.g. /srv/backups"},
      {"s3", {{"bucket", ""}}, "missing required field: Bucket"},
      {"s3", {{"bucket", "b"}}, ""},
      {"ftp", {{"user", "u"}}, "missing required field: Host"},
      {"ftp", {{"host", "h"}}, "missing required field: Username"},
      {"ftp", {{"host", "h"}, {"user", "u"}}, ""},
      {"sftp", {{"host", "h"}, {"user", " "}}, "missing required field: Username"},
      {"sftp", {{"host", "h"}, {"user", "u"}}, ""},
      {"webdav", {}, "missing required field: URL"},
      {"webdav", {{"url", "https://d"}}, ""},
      {"b2", {{"account", "a"}, {"bucket", "b"}}, "missing required field: Application Key"},
      {"b2", {{"key", "k"}, {"bucket", "b"}}, "missing required field: Key ID / Account ID"},
      {"b2", {{"account", "a"}, {"key", "k"}}, "missing required field: Bucket"},
      {"b2", {{"account", "a"}, {"key", "k"}, {"bucket", "b"}}, ""},
      {"azureblob", {}, "missing required field: Container"},
      {"azureblob", {{"container", "c"}}, ""},
      {"rclone", {{"path", "x"}}, "missing required field: rclone configuration"},
      {"rclone", {{"config", "type = smb"}}, ""},
      {"gdrive", {}, "no token yet: authorize with Google or paste a token"},
      {"gdrive",
       {{"auth_mode", "oauth"}, {"token", "  "}},
       "no token yet: authorize with Google or paste a token"},
      {"gdrive", {{"auth_mode", "Service_Account"}}, "no token yet: authorize with Google or paste a token"},
      {"gdrive", {{"auth_mode", "oauth"}, {"token", "{}"}}, ""},
      {"gdrive", {{"auth_mode", "service_account"}}, "Service Account JSON is required"},
      {"gdrive",
       {{"auth_mode", "service_account"}, {"service_account_credentials", " \n"}},
       "Service Account JSON is required"},
      {"gdrive", {{"auth_mode", "service_account"}, {"service_account_credentials", "{\"type\":1}"}}, ""},
      {"onedrive", {}, "no token yet: authorize or paste a token"},
      {"onedrive", {{"token", "{}"}}, ""},
      {"dropbox", {{"token", "\t"}}, "no token yet: authorize or paste a token"},
      {"dropbox", {{"token", "{}"}}, ""},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.type, c.settings);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << c.type << ": " << st.error().Message();
    } else {
      // ASSERT ends the whole test here, because error() on the next line needs a failed result.
      ASSERT_FALSE(st.has_value()) << c.type << " should fail with " << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// ElementsAre also checks the order, so reordering the secret fields of a type breaks these
// expectations.
TEST(SecretFieldsTest, FollowTheConditions) {
  auto keys = [](const std::vector<Field>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.key);
    return out;
  };
  EXPECT_THAT(keys(SecretFields("gdrive", {{"auth_mode", "service_account"}})),
              ::testing::ElementsAre("service_account_credentials"));
  // An empty mode is judged by the field's default ("oauth").
  EXPECT_THAT(keys(SecretFields("gdrive", {})), ::testing::ElementsAre("client_secret", "token"));
  // The mode is not trimmed: "oauth " with its trailing blank equals neither "oauth" nor
  // "service_account", so no conditional field applies.
  EXPECT_THAT(keys(SecretFields("gdrive", {{"auth_mode", "oauth "}})), ::testing::IsEmpty());
  EXPECT_THAT(keys(SecretFields("sftp", {})), ::testing::ElementsAre("pass", "key_pem", "key_file_pass"));
  EXPECT_THAT(keys(SecretFields("b2", {})), ::testing::ElementsAre("key"));
  // An unknown type has no secret fields, even when the settings hold a key called "pass".
  EXPECT_THAT(keys(SecretFields("nope", {{"pass", "x"}})), ::testing::IsEmpty());
}

TEST(MaskedTest, HidesNonEmptySecretsOnly) {
  Settings in = {{"host", "h"}, {"user", "u"}, {"pass", ""}, {"folder", "f"}};
  auto out = Masked("ftp", in);
  // Comparing the whole map also shows that secret keys absent from the input, such as those never
  // filled in, are not added.
  EXPECT_EQ(out, in) << "an empty password goes out empty, not as the placeholder";
  // "extra" passes through with its value, so masking does not filter out keys.
  out = Masked("sftp", {{"host", "h"}, {"pass", "hunter2"}, {"key_pem", "-----BEGIN"}, {"extra", "e"}});
  EXPECT_EQ(out, (Settings{{"host", "h"},
                           {"pass", "__SECRET_UNCHANGED__"},
                           {"key_pem", "__SECRET_UNCHANGED__"},
                           {"extra", "e"}}));
  // A secret of a field that does not apply is masked too.
  out = Masked("gdrive", {{"auth_mode", "service_account"}, {"token", "{\"access_token\":\"t\"}"}});
  // SecretFields leaves "token" out in service account mode, but Masked must hide it all the same:
  // a token kept from an earlier mode would otherwise go out in plain text.
  EXPECT_EQ(out["token"], "__SECRET_UNCHANGED__");
  EXPECT_EQ(Masked("unknown", {{"pass", "p"}}), (Settings{{"pass", "p"}}));
}

// The result is built from the incoming map, and the stored one is consulted only for
// placeholders. So "folder" becomes "b", "pass" becomes "old", and "legacy", which was not sent,
// is gone.
TEST(MergeSecretsTest, KeepsStoredSecretsAndDropsStaleKeys) {
  Settings stored = {{"host", "h"}, {"user", "u"}, {"pass", "old"}, {"folder", "a"}, {"legacy", "x"}};
  auto out = MergeSecrets(
      "sftp", {{"host", "h"}, {"user", "u"}, {"pass", "__SECRET_UNCHANGED__"}, {"folder", "b"}}, stored);
  EXPECT_EQ(out, (Settings{{"host", "h"}, {"user", "u"}, {"pass", "old"}, {"folder", "b"}}));
  out = MergeSecrets("sftp", {{"pass", "new"}}, stored);
  // Host, user and folder are not filled in from the stored settings: a caller has to send the
  // full set, or the rest is lost.
  EXPECT_EQ(out, (Settings{{"pass", "new"}}));
  out = MergeSecrets("sftp", {{"key_pem", "__SECRET_UNCHANGED__"}}, {});
  // With no stored value behind it the placeholder turns into empty text, so the marker itself is
  // never saved as a key.
  EXPECT_EQ(out, (Settings{{"key_pem", ""}}));
  // The placeholder in a field that is not secret is taken as typed.
  out = MergeSecrets("sftp", {{"host", "__SECRET_UNCHANGED__"}}, stored);
  EXPECT_EQ(out["host"], "__SECRET_UNCHANGED__");
}

// A move is a change of host, port or user, or certificate checks going from on to off; a new
// folder is none. It is refused only while a stored secret would be carried along, so typing a new
// password lifts the refusal.
TEST(RequireSecretsOnMoveTest, Cases) {
  const Settings stored = {{"host", "a.example"}, {"port", "22"},  {"user", "u"},
                           {"pass", "old"},       {"folder", "f"}, {"no_check_certificate", "false"}};
  // Builds what a form would send back: the stored settings with the password masked, then the
  // changes on top. That order lets a row that sets "pass" itself replace the placeholder.
  auto with = [&](Settings changes) {
    Settings s = stored;
    s["pass"] = "__SECRET_UNCHANGED__";
    for (auto& [k, v] : changes) s[k] = v;
    return s;
  };
  struct Case {
    std::string name;
    Settings fresh;
    bool refused;
  } cases[] = {
      {"folder only", with({{"folder", "g"}}), false},
      {"host changed", with({{"host", "b.example"}}), true},
      {"host changed, password typed", with({{"host", "b.example"}, {"pass", "new"}}), false},
      {"blanks around host", with({{"host", " a.example "}}), false},
      {"port changed", with({{"port", "2222"}}), true},
      {"user removed",
       [&] {
         // Removing a key counts as changing it: "u" against nothing is a different user.
         auto s = with({});
         s.erase("user");
         return s;
       }(),
       true},
      {"checks turned off", with({{"no_check_certificate", "true"}}), true},
      {"insecure turned on", with({{"insecure", "yes"}}), true},
      {"skip_verify turned on", with({{"skip_verify", "1"}}), true},
      {"insecure_skip_verify turned on", with({{"insecure_skip_verify", "ON"}}), true},
      {"checks stay on", with({{"no_check_certificate", "no"}}), false},
  };
  // The rows also fix how switches are read: "true", "yes", "1" and "ON" all mean on, while "no"
  // equals the stored "false" and so changes nothing.
  for (const auto& c : cases) {
    auto st = RequireSecretsOnMove("sftp", c.fresh, stored);
    EXPECT_EQ(!st.has_value(), c.refused) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), kReEnter) << c.name;
    }
  }
  // Turning the check back on is no move.
  Settings off = stored;
  off["no_check_certificate"] = "true";
  Settings back = off;
  back["no_check_certificate"] = "false";
  back["pass"] = "__SECRET_UNCHANGED__";
  EXPECT_TRUE(RequireSecretsOnMove("sftp", back, off).has_value());
  // Nothing stored to keep: nothing to refuse.
  Settings none = stored;
  none["pass"] = "";
  // The host differs and the placeholder is sent, but the stored password is empty, so no secret
  // could reach the new host.
  EXPECT_TRUE(RequireSecretsOnMove("sftp", with({{"host", "b"}}), none).has_value());
}

// Types outside the storage list get their secret keys from SecretKeysHook. The same pair of
// settings is judged twice, first with no hook and then with one that names "secret".
TEST(RequireSecretsOnMoveTest, ChannelTypesGoThroughTheHook) {
  const Settings stored = {{"url", "https://hooks.example/a"}, {"secret", "s3cr3t"}};
  const Settings fresh = {{"url", "https://evil.example/a"}, {"secret", "__SECRET_UNCHANGED__"}};
  SecretKeysHook = nullptr;
  EXPECT_TRUE(RequireSecretsOnMove("webhook", fresh, stored).has_value())
      << "without the hook no key is secret";
  SecretKeysHook = [](const std::string& type) {
    return type == "webhook" ? std::set<std::string>{"secret"} : std::set<std::string>{};
  };
  auto st = RequireSecretsOnMove("webhook", fresh, stored);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kReEnter);
  // An unchanged URL is no move, even with the hook in place.
  EXPECT_TRUE(RequireSecretsOnMove("webhook", stored, stored).has_value());
  // The hook is global to the process, so leaving it set would change what later tests see.
  SecretKeysHook = nullptr;
}

}  // namespace
}  // namespace brevane::storage
