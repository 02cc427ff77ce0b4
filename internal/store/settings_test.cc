/*
 * Exercises the three settings entries from both ends: values saved through the store are checked
 * in the raw table row as well as through the getters, and raw text put straight into the table
 * checks what the getters make of input that no typed save would write. The whole-record
 * comparisons go through ToJSON, so one check covers every field that the JSON carries. The
 * catalogue tests work on the fixture's store_, and within a test each later write to an entry
 * replaces the earlier one, which several tests rely on.
 */
#include "internal/store/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::CatalogueTest;
using rectest::KeyBox;
using rectest::Keys;

class SettingsTest : public CatalogueTest {
 protected:
  // Writes the text as it is, past the typed save methods, so that malformed entries can be set
  // up. The ASSERT leaves only this helper: after a failed write the calling test is marked as
  // failed but runs on.
  void PutEntry(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->SetKV(key, value).has_value());
  }
};

// Compared as text, so key order and spacing count: a new setting must appear here at the place
// where to_json writes it. The save test also takes its expected key names from this string.
const char* const kDefaultsJSON =
    R"({"timezone":"","max_concurrent":2,"staging_dir":"","history_days":90,"base_url":"","tool_paths":{},)"
    R"("session_hours":12,"rclone_flags":"","default_threads":4,"require_2fa_admins":false,"update_url":"",)"
    R"("update_auto_check":true,"update_auto_install":false,"update_from_hour":2,"update_to_hour":5,)"
    R"("agent_auto_update":false,"freshness_alerts":true,"stale_grace_minutes":60,"binlog_lag_minutes":30,)"
    R"("metrics_access":"","digest_weekday":1,"digest_hour":8,"allow_indexing":false,"instance_name":""})";

TEST_F(SettingsTest, NewCatalogueGivesTheDefaults) {
  Settings s = store_->GetSettings();
  EXPECT_EQ(ToJSON(s), kDefaultsJSON);
  EXPECT_TRUE(s.tool_paths.empty());
  EXPECT_EQ(s.Brand(), "Brevane");

  SSOConfig sso = store_->GetSSO();
  EXPECT_EQ(
      ToJSON(sso),
      R"({"enabled":false,"issuer":"","client_id":"","client_secret":"","scopes":"","button_label":"",)"
      R"("email_claim":"","allowed_domains":"","auto_create":false,"default_role":"viewer","role_claim":"",)"
      R"("admin_values":"","operator_values":"","viewer_values":"","password_admins_only":false,"link_by_email":false})");

  EXPECT_FALSE(store_->GetLogo().has_value());
  // Reading must not write: after all three getters there is still no row, so the defaults come
  // from the code and not from entries created on first use.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM settings WHERE key IN ('app','sso','branding_logo')"), "0");
}

TEST_F(SettingsTest, StoredEntriesReadOverTheDefaults) {
  struct Case {
    const char* name;
    const char* stored;
    // Expected values; every other field must keep its default.
    int max_concurrent;
    int session_hours;
    int history_days;
    int default_threads;
    std::string timezone;
  };
  // The zero and negative rows show which fields are corrected on reading: max_concurrent 0
  // becomes 2, session_hours -3 becomes 12 and default_threads -1 becomes 4, but history_days 0
  // stays, because there zero is a meaningful value.
  const std::vector<Case> cases = {
      {"non-positive values normalised, history kept",
       R"({"max_concurrent":0,"session_hours":-3,"history_days":0})", 2, 12, 0, 4, ""},
      {"threads normalised", R"({"default_threads":-1,"timezone":"Europe/Berlin"})", 2, 12, 90, 4,
       "Europe/Berlin"},
      {"tool_paths null", R"({"tool_paths":null,"max_concurrent":5})", 5, 12, 90, 4, ""},
      {"not JSON", "max_concurrent=7", 2, 12, 90, 4, ""},
      {"wrong type keeps the default", R"({"max_concurrent":"many","history_days":7})", 2, 12, 7, 4, ""},
      {"unknown keys ignored", R"({"no_such_key":1,"session_hours":24})", 2, 24, 90, 4, ""},
      {"no upper bound on reading", R"({"max_concurrent":500})", 500, 12, 90, 4, ""},
      {"a JSON array", "[1,2,3]", 2, 12, 90, 4, ""},
      {"empty entry", "", 2, 12, 90, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one catalogue, so this also shows that nothing leaks from the entry before:
    // max_concurrent 5 from the null tool_paths case must be back at 2 for the text that is not
    // JSON.
    PutEntry("app", c.stored);
    Settings s = store_->GetSettings();
    EXPECT_EQ(s.max_concurrent, c.max_concurrent);
    EXPECT_EQ(s.session_hours, c.session_hours);
    EXPECT_EQ(s.history_days, c.history_days);
    EXPECT_EQ(s.default_threads, c.default_threads);
    EXPECT_EQ(s.timezone, c.timezone);
    EXPECT_TRUE(s.tool_paths.empty());
    // Every field not named in the case keeps its default.
    Settings expect;
    expect.max_concurrent = c.max_concurrent;
    expect.session_hours = c.session_hours;
    expect.history_days = c.history_days;
    expect.default_threads = c.default_threads;
    expect.timezone = c.timezone;
    EXPECT_EQ(ToJSON(s), ToJSON(expect));
  }
}

TEST_F(SettingsTest, SaveStoresTheWholeRecordAndTheLaterSaveWins) {
  Settings s;
  // Every field gets a value other than its default; one that encoding or decoding dropped would
  // come back as the default and fail the comparison below.
  s.timezone = "Asia/Tokyo";
  s.max_concurrent = 0;  // stored as given, normalised only on reading
  s.staging_dir = "/srv/staging";
  s.history_days = 0;
  s.base_url = "https://backup.example";
  s.tool_paths = {{"mysqldump", "/opt/mysql/bin/mysqldump"}, {"rclone", "/usr/bin/rclone"}};
  s.session_hours = 48;
  s.rclone_flags = "--fast-list";
  s.default_threads = 8;
  s.require_2fa_admins = true;
  s.update_url = "https://updates.example";
  s.update_auto_check = false;
  s.update_auto_install = true;
  s.update_from_hour = 1;
  s.update_to_hour = 1;
  s.agent_auto_update = true;
  s.freshness_alerts = false;
  s.stale_grace_minutes = 0;
  s.binlog_lag_minutes = 10080;
  s.metrics_access = "token";
  s.digest_weekday = 0;
  s.digest_hour = 23;
  s.allow_indexing = true;
  s.instance_name = "Acme";
  ASSERT_TRUE(store_->SaveSettings(s).has_value());

  // Read by SQL because GetSettings would hide the stored 0 behind its correction to 2.
  Json stored = Json::parse(Text("SELECT value FROM settings WHERE key='app'"));
  EXPECT_EQ(Keys(stored), Keys(Json::parse(kDefaultsJSON)));
  EXPECT_EQ(stored["max_concurrent"], 0);

  Settings got = store_->GetSettings();
  Settings expect = s;
  expect.max_concurrent = 2;
  EXPECT_EQ(ToJSON(got), ToJSON(expect));

  // Only the name differs from the defaults here, so a save that merged into the old entry would
  // leave values such as "Asia/Tokyo" behind and fail.
  Settings second;
  second.instance_name = "Second";
  ASSERT_TRUE(store_->SaveSettings(second).has_value());
  EXPECT_EQ(ToJSON(store_->GetSettings()), ToJSON(second));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key='app'"), 1);
}

TEST_F(SettingsTest, CallersGetIndependentCopies) {
  Settings a = store_->GetSettings();
  // The map is changed as well as a number, since a shared container could show through even where
  // plain numbers are copied.
  a.tool_paths["mysql"] = "/x";
  a.max_concurrent = 9;
  Settings b = store_->GetSettings();
  EXPECT_TRUE(b.tool_paths.empty());
  EXPECT_EQ(b.max_concurrent, 2);
}

// Needs no fixture, as Brand works on the record alone. Only the outer white space goes: the space
// inside "Acme Backups" stays, and a name of nothing but white space counts as empty.
TEST(SettingsBrand, TrimsTheInstanceName) {
  struct Case {
    std::string instance_name;
    std::string brand;
  };
  for (const Case& c : std::vector<Case>{{"", "Brevane"},
                                         {"   ", "Brevane"},
                                         {"\t\n", "Brevane"},
                                         {"  Acme Backups  ", "Acme Backups"},
                                         {"Ops", "Ops"}}) {
    Settings s;
    s.instance_name = c.instance_name;
    EXPECT_EQ(s.Brand(), c.brand) << "'" << c.instance_name << "'";
  }
}

TEST_F(SettingsTest, LogoRoundTripsItsBytes) {
  // Lengths 1 to 4 cover every base64 padding case; the bytes include NUL and 0xff.
  for (std::string data : {std::string("\x89", 1), std::string("\0\xff", 2), std::string("PNG", 3),
                           std::string("\x89PNG\r\n\x1a\n\0\0", 10)}) {
    // The hash does not belong to these bytes, yet it must come back unchanged: the store neither
    // recomputes nor checks it.
    Logo logo{"image/png", data, "0123456789abcdef"};
    ASSERT_TRUE(store_->SetLogo(logo).has_value());
    auto got = store_->GetLogo();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, "image/png");
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->hash, "0123456789abcdef");
  }
  // The row holds the loop's last logo. Its 10 bytes are three groups of three and one byte over,
  // hence 16 characters ending in two padding signs.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='branding_logo'"),
            R"({"type":"image/png","data":"iVBORw0KGgoAAA==","hash":"0123456789abcdef"})");

  ASSERT_TRUE(store_->DeleteLogo().has_value());
  EXPECT_FALSE(store_->GetLogo().has_value());
  // GetLogo also reports nothing for a damaged entry, so the row itself is checked to be gone.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='branding_logo'"), "<none>");
  EXPECT_TRUE(store_->DeleteLogo().has_value()) << "deleting a missing logo is no error";
}

TEST_F(SettingsTest, DamagedLogoEntriesCountAsNoLogo) {
  struct Case {
    const char* name;
    const char* stored;
    bool found;
  };
  // "aGk=" is valid base64 for "hi", so the cases with a numeric type or an outer array cannot
  // fail because of their data. The good entry comes last and shows that a readable one is still
  // found after all the rejected ones.
  const std::vector<Case> cases = {
      {"empty entry", "", false},
      {"empty data", R"({"type":"image/png","data":"","hash":"x"})", false},
      {"no data", R"({"type":"image/png"})", false},
      {"null", "null", false},
      {"not JSON", "<svg/>", false},
      {"data not base64", R"({"type":"image/png","data":"!!!!"})", false},
      {"data without padding", R"({"type":"image/png","data":"aGk"})", false},
      {"type not text", R"({"type":5,"data":"aGk="})", false},
      {"data not text", R"({"type":"image/png","data":[1,2]})", false},
      {"array", R"([{"data":"aGk="}])", false},
      {"good", R"({"type":"image/svg+xml","data":"aGk=","hash":"h"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutEntry("branding_logo", c.stored);
    auto logo = store_->GetLogo();
    EXPECT_EQ(logo.has_value(), c.found);
    if (logo) {
      EXPECT_EQ(logo->data, "hi");
      EXPECT_EQ(logo->type, "image/svg+xml");
    }
  }
}

TEST_F(SettingsTest, SSOSecretIsSealedInTheEntryAndOpenedOnReading) {
  SSOConfig c;
  c.enabled = true;
  c.issuer = "https://id.example";
  c.client_id = "brevane";
  c.client_secret = "s3cr3t-client-value";
  c.scopes = "openid email";
  c.button_label = "Company login";
  c.email_claim = "email";
  c.allowed_domains = "example.com";
  c.auto_create = true;
  c.default_role = "operator";
  c.role_claim = "groups";
  c.admin_values = "admins";
  c.operator_values = "ops";
  c.viewer_values = "staff";
  c.password_admins_only = true;
  ASSERT_TRUE(store_->SaveSSO(c).has_value());

  std::string raw = Text("SELECT value FROM settings WHERE key='sso'");
  // The search covers the raw text before parsing, so the secret may not appear under any key.
  EXPECT_EQ(raw.find("s3cr3t-client-value"), std::string::npos);
  Json stored = Json::parse(raw);
  // Sealing replaces the value in place and adds no key to the entry.
  EXPECT_EQ(Keys(stored), Keys(Json(c)));
  // With start position 0, rfind can match only at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(stored["client_secret"].get<std::string>().rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored["issuer"], "https://id.example");

  EXPECT_EQ(ToJSON(store_->GetSSO()), ToJSON(c));

  // Under another master key the secret reads as empty; everything else still reads.
  store_.reset();
  // The first store is released before the catalogue is opened again with a different key. From
  // here on store_ is null, so the checks must use other.
  auto other = Open(KeyBox(8));
  ASSERT_NE(other, nullptr);
  SSOConfig got = other->GetSSO();
  EXPECT_EQ(got.client_secret, "");
  SSOConfig expect = c;
  expect.client_secret.clear();
  EXPECT_EQ(ToJSON(got), ToJSON(expect));
}

TEST_F(SettingsTest, SSOEmptyAndUnsealedSecrets) {
  SSOConfig c;
  c.issuer = "https://id.example";
  ASSERT_TRUE(store_->SaveSSO(c).has_value());
  // An empty secret is stored as an empty string, not as a sealed empty value, so the entry still
  // shows that none is set.
  EXPECT_EQ(Json::parse(Text("SELECT value FROM settings WHERE key='sso'"))["client_secret"], "");
  EXPECT_EQ(store_->GetSSO().client_secret, "");

  // A secret typed into the entry by hand, without sealing, passes through; absent keys keep
  // their defaults.
  PutEntry("sso", R"({"client_secret":"plain-by-hand","enabled":true})");
  SSOConfig got = store_->GetSSO();
  EXPECT_EQ(got.client_secret, "plain-by-hand");
  EXPECT_TRUE(got.enabled);
  EXPECT_EQ(got.default_role, "viewer");

  PutEntry("sso", "{broken");
  // A broken entry gives the full defaults, with nothing kept from the readable entry it replaced,
  // such as enabled or the secret.
  EXPECT_EQ(ToJSON(store_->GetSSO()), ToJSON(SSOConfig{}));
}

}  // namespace
}  // namespace brevane::store
