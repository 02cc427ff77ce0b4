// The destination fields of every storage type: changing one makes the user enter the kept
// secrets again, changing another field does not.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/storage/types.h"

namespace brevane::storage {
namespace {

// Every field that names where the storage's requests go, per type.
const std::map<std::string, std::set<std::string>> kDestinations = {
    {"local", {}},
    {"s3", {"provider", "access_key_id", "region", "endpoint"}},
    {"gdrive", {}},
    {"onedrive", {"region"}},
    {"ftp", {"host", "port", "user", "tls"}},
    {"sftp", {"host", "port", "user"}},
    {"webdav", {"url", "user"}},
    {"b2", {"account"}},
    {"azureblob", {"account"}},
    {"dropbox", {}},
    {"rclone", {}},
};

TEST(DestinationFields, EveryStorageTypeMarksWhereItsRequestsGo) {
  ASSERT_EQ(Types().size(), kDestinations.size()) << "a new type needs its row here";
  for (const auto& t : Types()) {
    auto want = kDestinations.find(t.type);
    ASSERT_NE(want, kDestinations.end()) << t.type;
    std::set<std::string> got, secrets;
    Settings stored;
    for (const auto& f : t.fields) {
      if (f.destination) got.insert(f.key);
      if (f.secret) secrets.insert(f.key);
      stored[f.key] = f.secret ? "kept-secret" : "a";
    }
    EXPECT_EQ(got, want->second) << t.type;
    Settings kept = stored;
    for (const auto& k : secrets) kept[k] = std::string(SecretUnchanged);
    for (const auto& f : t.fields) {
      if (f.secret) continue;
      Settings fresh = kept;
      fresh[f.key] = "b";
      const bool refused = !RequireSecretsOnMove(t.type, fresh, stored).has_value();
      EXPECT_EQ(refused, f.destination && !secrets.empty()) << t.type << "." << f.key;
      // With the secrets typed again, any change is accepted.
      Settings typed = stored;
      typed[f.key] = "b";
      EXPECT_TRUE(RequireSecretsOnMove(t.type, typed, stored).has_value()) << t.type << "." << f.key;
    }
  }
}

TEST(URLCredentials, FoundMaskedAndRefusedOutsideSecretFields) {
  struct Case {
    const char* value;
    bool has;
    const char* masked;
  };
  const Case cases[] = {
      {"https://user:pass@host.example/x", true, "https://__SECRET_UNCHANGED__@host.example/x"},
      {" https://token@host.example ", true, "https://__SECRET_UNCHANGED__@host.example"},
      {"https://host.example/a@b", false, "https://host.example/a@b"},
      {"https://host.example/?q=a@b", false, "https://host.example/?q=a@b"},
      {"user@host.example", false, "user@host.example"},
      {"a@b://c", false, "a@b://c"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasURLCredentials(c.value), c.has) << c.value;
    EXPECT_EQ(MaskURLCredentials(c.value), c.masked) << c.value;
  }
  const TypeDef* webdav = GetType("webdav");
  ASSERT_NE(webdav, nullptr);
  auto st = RefuseURLCredentials(*webdav, {{"url", "https://me:pw@dav.example/remote.php"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "URL: a user name or password inside the URL is not accepted — put it in the fields for it");
  EXPECT_TRUE(RefuseURLCredentials(*webdav, {{"url", "https://dav.example/remote.php"}, {"user", "me"}}));
  // A secret field may hold one: it is never shown.
  EXPECT_TRUE(RefuseURLCredentials(*GetType("azureblob"), {{"sas_url", "https://a:b@x.example"}}));
  EXPECT_EQ(Masked("webdav", {{"url", "https://me:pw@dav.example"}}).at("url"),
            "https://__SECRET_UNCHANGED__@dav.example");
}

}  // namespace
}  // namespace brevane::storage
