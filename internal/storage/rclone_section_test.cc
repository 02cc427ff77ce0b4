// The rclone configuration section, its file, the manager and the write-back of refreshed tokens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "internal/execx/execx.h"
#include "internal/secret/secret.h"
#include "internal/storage/internal.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;
// The password tests run this program, so it must be installed at this path.
constexpr const char* kRclone = "/usr/bin/rclone";

// What `rclone reveal` makes of an obscured password. The obscured text is URL-safe base64 of a
// random IV, so one in 64 starts with "-": the "--" keeps it from being read as a flag.
std::string Reveal(const std::string& obscured) {
  // Tests can't compare obscured text with a fixed string, because the random IV changes it on
  // each run. They turn it back into the password instead.
  execx::Cmd cmd(base::Background(), kRclone, {"reveal", "--", obscured});
  base::StringWriter out;
  cmd.SetStdout(&out);
  EXPECT_TRUE(cmd.Run().has_value());
  std::string text = out.str;
  // Removes just the newline that rclone prints after the password; blanks at its end stay and can
  // be checked.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Tests buildSection and obscure on a manager without a store, as neither needs a storage record
// here.
class SectionTest : public ::testing::Test {
 protected:
  // For settings that must be accepted. On failure it records the error and returns an empty
  // section, so the test goes on without reading a missing value.
  Manager::Section Build(const std::string& type, const Settings& s) {
    auto sec = m_->buildSection(type, s, kRclone);
    EXPECT_TRUE(sec.has_value()) << type << ": " << (sec ? "" : sec.error().Message());
    return sec ? *sec : Manager::Section{};
  }
  // The counterpart of Build for settings that must be refused; returns the message for
  // comparison.
  std::string Fail(const std::string& type, const Settings& s) {
    auto sec = m_->buildSection(type, s, kRclone);
    EXPECT_FALSE(sec.has_value()) << type;
    return sec ? "" : sec.error().Message();
  }
  testutil::TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order of declaration, and this one uses
  // its path.
  std::unique_ptr<Manager> m_ = NewManager(
      nullptr, (tmp_.path() / "rclone").string(), [] { return kRclone; }, nullptr);
};

// Covers both ways to get credentials and the defaults for provider and region. Whole maps are
// compared, so an unexpected extra entry fails the test too.
TEST_F(SectionTest, S3) {
  // With no access key, env_auth is "true", and the empty region becomes "auto" for this provider.
  // " b " and "/p/q/ " are trimmed and joined to "b/p/q".
  auto s = Build("s3", {{"provider", "Cloudflare"}, {"bucket", " b "}, {"prefix", "/p/q/ "}});
  EXPECT_EQ(s.entries, (Entries{{"type", "s3"},
                                {"provider", "Cloudflare"},
                                {"env_auth", "true"},
                                {"region", "auto"},
                                {"chunk_size", "64M"},
                                {"upload_concurrency", "4"}}));
  EXPECT_EQ(s.root, "b/p/q");
  // The provider falls back to "AWS". "false" leaves force_path_style out altogether, while "yes"
  // is written as "true".
  s = Build("s3", {{"bucket", "b"},
                   {"access_key_id", " AK "},
                   {"secret_access_key", " SK "},
                   {"region", "eu-west-1"},
                   {"endpoint", " https://s3.example "},
                   {"storage_class", "STANDARD_IA"},
                   {"sse", "AES256"},
                   {"force_path_style", "false"},
                   {"no_check_bucket", "yes"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "s3"},
                                {"provider", "AWS"},
                                {"env_auth", "false"},
                                {"access_key_id", "AK"},
                                {"secret_access_key", "SK"},
                                {"region", "eu-west-1"},
                                {"endpoint", "https://s3.example"},
                                {"storage_class", "STANDARD_IA"},
                                {"server_side_encryption", "AES256"},
                                {"no_check_bucket", "true"},
                                {"chunk_size", "64M"},
                                {"upload_concurrency", "4"}}));
  // A bucket of blanks is trimmed to nothing and counts as missing.
  EXPECT_EQ(Fail("s3", {{"bucket", "  "}}), "bucket is missing");
  // "on" is one more spelling of true, and the entry still reads "true".
  EXPECT_EQ(Build("s3", {{"bucket", "b"}, {"force_path_style", "on"}}).entries.at("force_path_style"),
            "true");
}

// Three types that build their entries without running rclone. Without a prefix, the B2 root is
// just the bucket.
TEST_F(SectionTest, B2AzureAndDropbox) {
  auto s = Build("b2", {{"account", " A "}, {"key", "K"}, {"bucket", "bk"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "b2"}, {"account", "A"}, {"key", "K"}, {"hard_delete", "true"}}));
  EXPECT_EQ(s.root, "bk");
  // No account key is given, so the entry is absent instead of empty.
  s = Build("azureblob",
            {{"account", "acc"}, {"sas_url", "https://sas"}, {"container", "c"}, {"prefix", "x"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "azureblob"}, {"account", "acc"}, {"sas_url", "https://sas"}}));
  EXPECT_EQ(s.root, "c/x");
  // The words around the braces are cut off and the JSON is compacted. The folder loses its last
  // slash but keeps the first, which marks it as absolute.
  s = Build("dropbox",
            {{"token", "  pasted: {\n \"access_token\": \"a\" }  thanks"}, {"folder", "/abs/dir/"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "dropbox"}, {"token", R"({"access_token":"a"})"}}));
  EXPECT_EQ(s.root, "/abs/dir");
}

// Checks each encryption mode against the full set of entries, then the optional settings and the
// password.
TEST_F(SectionTest, FtpEncryptionModes) {
  struct Case {
    std::string tls;
    Entries extra;
  } cases[] = {
      {"", {}}, {"none", {}}, {"explicit", {{"explicit_tls", "true"}}}, {"implicit", {{"tls", "true"}}}};
  // These cases set no password, so no pass entry may appear, which the comparison of whole maps
  // confirms.
  for (const auto& c : cases) {
    auto s = Build("ftp", {{"host", "h"}, {"user", "u"}, {"tls", c.tls}, {"folder", "f"}});
    // The entries common to all modes; each case adds only what its mode brings.
    Entries want = {{"type", "ftp"}, {"host", "h"}, {"user", "u"}};
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(s.entries, want) << c.tls;
  }
  auto s = Build("ftp", {{"host", "h"},
                         {"user", "u"},
                         {"port", "2121"},
                         {"pass", " sp ace "},
                         {"no_check_certificate", "true"}});
  EXPECT_EQ(s.entries.at("port"), "2121");
  EXPECT_EQ(s.entries.at("no_check_certificate"), "true");
  // Passwords are obscured as stored, blanks included.
  EXPECT_EQ(Reveal(s.entries.at("pass")), " sp ace ");
  // Makes sure that the password was really obscured and not copied as it was.
  EXPECT_NE(s.entries.at("pass"), " sp ace ");
}

// The last CRLF of the key is trimmed before the escaping, so the expected text doesn't end in an
// escaped break. In the expected string "\\n" stands for two characters, a backslash and an "n".
TEST_F(SectionTest, SftpKeyBecomesOneLine) {
  auto s = Build("sftp", {{"host", " h "},
                          {"user", "u"},
                          {"pass", "pw"},
                          {"key_pem", "-----BEGIN KEY-----\r\nAAAA\r\nBBBB\r\n-----END KEY-----\r\n"},
                          {"key_file_pass", "kp"},
                          {"folder", " backups/ "}});
  EXPECT_EQ(s.entries.at("key_pem"), "-----BEGIN KEY-----\\nAAAA\\nBBBB\\n-----END KEY-----");
  EXPECT_EQ(s.entries.at("disable_hashcheck"), "true");
  EXPECT_EQ(s.entries.at("host"), "h");
  // An unset port is left out, so rclone's default applies.
  EXPECT_EQ(s.entries.count("port"), 0u);
  EXPECT_EQ(Reveal(s.entries.at("pass")), "pw");
  EXPECT_EQ(Reveal(s.entries.at("key_file_pass")), "kp");
  EXPECT_EQ(s.root, "backups");
  // A line break in one of these values would split its line in the configuration file.
  for (const auto& [k, v] : s.entries) EXPECT_EQ(v.find('\n'), std::string::npos) << k;
}

// Covers both ways to sign in to Drive, and the defaults of OneDrive.
TEST_F(SectionTest, DriveAndOneDrive) {
  auto s =
      Build("gdrive", {{"token", "{ \"access_token\" : \"x\" }"}, {"client_id", "cid"}, {"folder", "f"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "drive"},
                                {"scope", "drive"},
                                {"client_id", "cid"},
                                {"token", R"({"access_token":"x"})"},
                                {"chunk_size", "64M"}}));
  // The token is set on purpose: in service account mode it must not show up among the entries.
  s = Build("gdrive", {{"auth_mode", "service_account"},
                       {"service_account_credentials", " {\n\"type\": \"service_account\"\n} "},
                       {"token", "ignored"},
                       {"scope", "drive.file"},
                       {"team_drive", "td"},
                       {"root_folder_id", "rf"}});
  EXPECT_EQ(s.entries, (Entries{{"type", "drive"},
                                {"scope", "drive.file"},
                                {"service_account_credentials", R"({"type":"service_account"})"},
                                {"team_drive", "td"},
                                {"root_folder_id", "rf"},
                                {"chunk_size", "64M"}}));
  // "global" gives no region entry, and the missing drive type becomes "personal".
  s = Build("onedrive", {{"token", "{}"}, {"region", "global"}, {"drive_id", "d1"}});
  EXPECT_EQ(s.entries,
            (Entries{{"type", "onedrive"}, {"token", "{}"}, {"drive_id", "d1"}, {"drive_type", "personal"}}));
  // A region other than "global" and a given drive type are passed on unchanged.
  s = Build("onedrive", {{"token", "{}"}, {"region", "de"}, {"drive_type", "business"}});
  EXPECT_EQ(s.entries.at("region"), "de");
  EXPECT_EQ(s.entries.at("drive_type"), "business");
}

// A missing vendor becomes "other". An empty password gives no entry at all, not an obscured empty
// string.
TEST_F(SectionTest, WebdavDefaults) {
  auto s = Build("webdav", {{"url", " https://dav.example/x "}, {"pass", "p"}});
  EXPECT_EQ(s.entries.at("vendor"), "other");
  EXPECT_EQ(s.entries.at("url"), "https://dav.example/x");
  EXPECT_EQ(s.entries.count("user"), 0u);
  EXPECT_EQ(Reveal(s.entries.at("pass")), "p");
  s = Build("webdav", {{"url", "u"}, {"pass", ""}});
  EXPECT_EQ(s.entries.count("pass"), 0u);
}

// Puts the oddities of hand-written INI text into one input: a header, both comment signs, uneven
// blanks, a line without "=", a second "=" and a CRLF ending.
TEST_F(SectionTest, CustomConfiguration) {
  auto s =
      Build("rclone", {{"config",
                        "[mine]\n# comment\n; other comment\n type = smb \nhost= 10.0.0.1\nno equals here\n"
                        "user = a = b\nhost = 10.0.0.2\r\n\n"},
                       {"path", " share/x// "}});
  // The second host line replaces the first and loses its CR. The user value keeps its own "=".
  EXPECT_EQ(s.entries, (Entries{{"type", "smb"}, {"host", "10.0.0.2"}, {"user", "a = b"}}));
  EXPECT_EQ(s.root, "share/x");
  // "[type]" is a section header and doesn't count as the type line.
  EXPECT_EQ(Fail("rclone", {{"config", "host = x\n[type]\n"}}),
            "the rclone configuration is missing the line: type = ...");
}

// "local" is a valid storage type for Manager::Get, but has no rclone section, so buildSection
// refuses it.
TEST_F(SectionTest, UnsupportedTypes) {
  EXPECT_EQ(Fail("local", {{"path", "/x"}}), "unsupported storage type: local");
  EXPECT_EQ(Fail("mega", {}), "unsupported storage type: mega");
}

// The key tries to add an entry and a section of its own. With the breaks removed, both stay
// harmless text within a single value.
TEST_F(SectionTest, LineBreaksNeverReachTheFile) {
  auto s = Build("b2", {{"account", "a\r\nb"}, {"key", "k\ninjected = yes\n[other]"}, {"bucket", "b"}});
  EXPECT_EQ(s.entries.at("account"), "ab");
  EXPECT_EQ(s.entries.at("key"), "kinjected = yes[other]");
}

// Obscuring starts a process, so results are kept. The number of runs shows whether a call was
// answered from the cache.
TEST_F(SectionTest, ObscureIsCachedPerProgramAndSecret) {
  // A program that counts its runs before handing over to rclone.
  const fs::path counter = tmp_.path() / "count";
  const fs::path wrapper = tmp_.path() / "rclone-counting";
  // Each run appends one line to the counter file. exec then replaces the shell, so output and
  // exit status are those of rclone itself.
  testutil::WriteFile(wrapper,
                      "#!/bin/sh\necho x >> " + counter.string() + "\nexec /usr/bin/rclone \"$@\"\n");
  // The script can't be started without the execute permission.
  fs::permissions(wrapper, fs::perms::owner_all);
  // The counter file doesn't exist before the first run, which counts as 0.
  auto runs = [&] {
    if (!fs::exists(counter)) return 0L;
    const std::string text = testutil::ReadFile(counter);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  };
  auto a = m_->obscure(wrapper.string(), "secret-one");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = m_->obscure(wrapper.string(), "secret-one");
  ASSERT_TRUE(b.has_value());
  // Two separate runs would differ through their random IVs, so equal texts also point to the
  // cache.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(runs(), 1);
  // Another secret must not get the cached result of the first, so the count goes from 1 to 2.
  ASSERT_TRUE(m_->obscure(wrapper.string(), "secret-two").has_value());
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(Reveal(*a), "secret-one");
  // An empty secret gives an empty result without a run. The "x" would show up if the call had
  // failed.
  EXPECT_EQ(m_->obscure(wrapper.string(), "").value_or("x"), "");
  EXPECT_EQ(runs(), 2);
  // The path doesn't exist, so the program can't start; the message must name the step that
  // failed.
  auto broken = m_->obscure((tmp_.path() / "no-rclone").string(), "s");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("rclone obscure: "));
}

// The last case cuts from the first "{" to the last "}", so " tail }" is included. That isn't
// valid JSON, and the fallback only removes the whitespace.
TEST(NormalizeTokenTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   \n", ""},
      {"Paste this: {\"access_token\": \"a\",\n \"expiry\": \"2030-01-01T00:00:00Z\"} and done",
       R"({"access_token":"a","expiry":"2030-01-01T00:00:00Z"})"},
      {"no braces at all\there", "nobracesatallhere"},
      {"{broken json }", "{brokenjson}"},
      {"} backwards {", "}backwards{"},
      {"{\"a\":{\"b\":1}} tail }", "{\"a\":{\"b\":1}}tail}"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeToken(c.in), c.out) << c.in;
  // compactJSON on valid JSON, then on other text, where the blanks stay and only the line break
  // goes.
  EXPECT_EQ(compactJSON(" {\n \"a\" : 1 } "), R"({"a":1})");
  EXPECT_EQ(compactJSON(" not\r\njson "), " notjson ");
}

// The offset must be applied: 03:04:05.5 at +01:00 is 02:04:05.5 in UTC. Text without a readable
// expiry gives the epoch.
TEST(TokenExpiryTest, ReadsOnlyExpiry) {
  using std::chrono::system_clock;
  EXPECT_EQ(tokenExpiry(R"({"expiry":"2030-01-02T03:04:05.5+01:00"})"),
            *base::ParseRFC3339("2030-01-02T02:04:05.5Z"));
  EXPECT_EQ(tokenExpiry("garbage"), system_clock::time_point{});
  EXPECT_EQ(tokenExpiry(R"({"access_token":"x"})"), system_clock::time_point{});
  EXPECT_EQ(tokenExpiry(R"({"expiry":"tomorrow"})"), system_clock::time_point{});
}

// Tests the manager with a real store in a temporary directory, so a token written back can be
// read again from its record.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<unsigned char, 32> key{};
    // A constant key is enough, since each test creates its own store and drops it at the end.
    key.fill(7);
    auto st = store::Store::Open((tmp_.path() / "cat.db").string(), secret::Box::FromKey(key));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
  }
  // Saves a storage and returns it, so that tests can pass it to Get and look it up by id. The
  // counter gives each record of a test its own name: st-1, st-2 and so on.
  store::Storage Record(const std::string& type, Settings config) {
    store::Storage s;
    s.name = "st-" + std::to_string(++n_);
    s.type = type;
    s.config = std::move(config);
    auto st = store_->CreateStorage(s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return s;
  }
  // Gets the backend as its concrete type, to reach shared(). The static_cast checks nothing, so
  // this must not be called with a local storage. release() hands the object over to the new
  // pointer, which then deletes it.
  std::unique_ptr<RcloneBackend> Rclone(std::unique_ptr<Manager>& m, const store::Storage& rec) {
    auto b = m->Get(rec);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    if (!b) return nullptr;
    return std::unique_ptr<RcloneBackend>(static_cast<RcloneBackend*>(b->release()));
  }
  std::string Folder() { return (tmp_.path() / "rclone").string(); }

  // Declared before the store so that it is destroyed after it; the database is closed before its
  // directory goes.
  testutil::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  int n_ = 0;
};

// Files left behind by an earlier process are removed at start, but only names that begin with
// exactly "op-". "Op-1" differs in case, "xop-1" starts with another letter and "op" lacks the
// hyphen.
TEST_F(ManagerTest, NewManagerSweepsOnlyOpEntries) {
  const fs::path dir = tmp_.path() / "rclone";
  for (const char* f : {"op-", "op-123.conf", "keep", "Op-1", "xop-1", "op"})
    testutil::WriteFile(dir / f, "x");
  // A directory with content must go as well, so the sweep has to be recursive.
  testutil::WriteFile(dir / "op-55.tmp" / "spooled", "data");
  // Opens the directory to everyone first, to show that NewManager narrows an existing one to
  // 0700.
  fs::permissions(dir, fs::perms::all);
  auto m = NewManager(store_.get(), dir.string(), nullptr, nullptr);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"keep", "Op-1", "xop-1", "op"}));
  struct stat sb;
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // Neither "a" nor "b" exists yet, and the parent must be created as private as the directory
  // itself.
  auto fresh = NewManager(nullptr, (tmp_.path() / "a" / "b").string(), nullptr, nullptr);
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "a" / "b"));
  ASSERT_EQ(::stat((tmp_.path() / "a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(fresh->TmpDir(), (tmp_.path() / "a" / "b").string());
}

// Follows one manager from no rclone to an installed one. The lookup is a callback that returns
// the captured variable, and an empty path means not installed.
TEST_F(ManagerTest, GetNeedsRcloneOnlyForRemoteKinds) {
  std::string rclone;
  int asked = 0;
  auto m = NewManager(
      store_.get(), Folder(),
      [&] {
        ++asked;
        return rclone;
      },
      nullptr);
  auto local = m->Get(Record("local", {{"path", (tmp_.path() / "l").string()}}));
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_TRUE((*local)->IsLocal());
  // A local storage must work on a machine without rclone, so the lookup isn't even asked.
  EXPECT_EQ(asked, 0);
  auto no_path = m->Get(Record("local", {}));
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().Message(), "no path configured");

  auto s3 = m->Get(Record("s3", {{"bucket", "b"}}));
  ASSERT_FALSE(s3.has_value());
  EXPECT_EQ(s3.error().Message(),
            "rclone is not installed — it is required for storage type s3 (see the System page)");
  // A manager without a lookup callback behaves as if rclone were not installed.
  auto none = NewManager(store_.get(), Folder(), nullptr, nullptr);
  EXPECT_FALSE(none->Get(Record("sftp", {{"host", "h"}})).has_value());

  rclone = kRclone;  // installed while the server runs: used from the next Get on
  auto again = m->Get(Record("s3", {{"bucket", "b"}, {"prefix", "p"}}));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE((*again)->IsLocal());
  EXPECT_EQ((*again)->Type(), "s3");
  // The description shows a slash before the root, although the root itself is "b/p".
  EXPECT_EQ((*again)->Describe(), "s3:/b/p");
  EXPECT_EQ((*again)->LocalPath("x"), "");
  // With rclone found, the errors of buildSection come through Get unchanged.
  auto missing = m->Get(Record("s3", {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "bucket is missing");
  auto odd = m->Get(Record("nfs", {}));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "unsupported storage type: nfs");
}

// Shows how root and path combine for a relative, an absolute and an empty root.
TEST_F(ManagerTest, RemotePathsAndDescriptions) {
  auto m = NewManager(
      store_.get(), Folder(), [] { return kRclone; }, nullptr);
  auto b = Rclone(m, Record("s3", {{"bucket", "bucket"}, {"prefix", "backups"}}));
  EXPECT_EQ(b->shared().remote("job-3/run").value_or(""), "brevane:bucket/backups/job-3/run");
  // The parent steps are dropped before the root is put in front, so the path can't leave
  // "bucket/backups".
  EXPECT_EQ(b->shared().remote("../../../x").value_or(""), "brevane:bucket/backups/x");
  // The explicit length is needed: built from the bare literal, the string would be empty and
  // therefore valid.
  EXPECT_FALSE(b->shared().remote(std::string("\0", 1)).has_value());
  // The leading slash of the folder must survive, and an empty path adds no slash at the end.
  auto abs = Rclone(m, Record("sftp", {{"host", "h"}, {"user", "u"}, {"folder", "/srv/backup/"}}));
  EXPECT_EQ(abs->shared().remote("").value_or(""), "brevane:/srv/backup");
  EXPECT_EQ(abs->shared().remote("a").value_or(""), "brevane:/srv/backup/a");
  EXPECT_EQ(abs->Describe(), "sftp:/srv/backup");
  // With neither root nor path only the remote name is left, which rclone reads as its top level.
  auto top = Rclone(m, Record("webdav", {{"url", "https://d"}}));
  EXPECT_EQ(top->shared().remote("").value_or(""), "brevane:");
  EXPECT_EQ(top->Describe(), "webdav:/");
}

// Checks the name, text and mode of the file that rclone is given.
TEST_F(ManagerTest, ConfigFileIsPrivateSortedAndHasOneSection) {
  ::umask(077);
  auto m = NewManager(
      store_.get(), Folder(), [] { return kRclone; }, nullptr);
  auto b = Rclone(m, Record("b2", {{"account", "acc"}, {"key", "k"}, {"bucket", "bk"}}));
  auto path = b->shared().writeConfig();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(Folder()));
  EXPECT_THAT(fs::path(*path).filename().string(), ::testing::MatchesRegex("op-[0-9]+\\.conf"));
  // The entries come in the order of their names, as std::map holds them, so the same settings
  // always give the same text.
  EXPECT_EQ(testutil::ReadFile(*path), "[brevane]\naccount = acc\nhard_delete = true\nkey = k\ntype = b2\n");
  struct stat sb;
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // A second call gets its own file, so operations running at the same time don't share one.
  auto other = b->shared().writeConfig();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *path);
  ::umask(022);
}

// A token text with the given expiry.
std::string Token(const std::string& access, const std::string& expiry) {
  // The text is already compact JSON, so NormalizeToken returns it unchanged and tests can compare
  // tokens as plain strings.
  return R"({"access_token":")" + access + R"(","token_type":"Bearer","refresh_token":"r","expiry":")" +
         expiry + "\"}";
}

// The stored token expires at midnight on 2024-01-01. Each step offers another one, and only a
// later expiry may replace it.
TEST_F(ManagerTest, RefreshedTokenIsWrittenBackOnlyForwardInTime) {
  auto m = NewManager(
      store_.get(), Folder(), [] { return kRclone; }, nullptr);
  const std::string old_token = Token("old", "2024-01-01T00:00:00Z");
  auto rec = Record("dropbox", {{"token", old_token}, {"folder", "f"}});
  auto b = Rclone(m, rec);
  // Writes what rclone would leave behind after a refresh. Each call overwrites the same file, as
  // syncToken reads it at once.
  auto file_with = [&](const std::string& token) {
    std::string path = (tmp_.path() / "op-test.conf").string();
    testutil::WriteFile(path, "[brevane]\ntype = dropbox\ntoken = " + token + "\n");
    return path;
  };
  // Reads the record from the store each time, so it shows what was really saved and not what the
  // backend holds.
  auto stored = [&] { return store_->GetStorage(rec.id).value().config.at("token"); };

  b->shared().syncToken(file_with(Token("earlier", "2023-06-01T00:00:00Z")));
  EXPECT_EQ(stored(), old_token);
  // With an equal expiry the stored token stays, even though the text differs.
  b->shared().syncToken(file_with(Token("same", "2024-01-01T00:00:00Z")));
  EXPECT_EQ(stored(), old_token);
  // A damaged token and, next, a missing file are ignored without an error.
  b->shared().syncToken(file_with("{not json"));
  EXPECT_EQ(stored(), old_token);
  b->shared().syncToken((tmp_.path() / "missing.conf").string());
  EXPECT_EQ(stored(), old_token);

  // One hour and half a second later, in another notation: the comparison has to use points in
  // time, not text.
  const std::string newer = Token("newer", "2024-01-01T01:00:00.5+00:00");
  b->shared().syncToken(file_with(newer));
  EXPECT_EQ(stored(), newer);
  // The backend's own section changes too, so its next file starts with the new token.
  EXPECT_EQ(b->shared().Section().at("token"), newer);
  // The whole configuration is saved again, so the other settings must survive.
  EXPECT_EQ(store_->GetStorage(rec.id).value().config.at("folder"), "f");

  // Another backend of the same storage that refreshed later wins; an older one cannot undo it.
  auto stale = Rclone(m, rec);  // still holds the old token
  // 00:30 is later than the token this backend holds, but earlier than the stored one of
  // 01:00:00.5. Only the comparison with the store stops it.
  stale->shared().syncToken(file_with(Token("between", "2024-01-01T00:30:00Z")));
  EXPECT_EQ(stored(), newer);
  // Nothing was taken over, so the section in memory stays as it was.
  EXPECT_EQ(stale->shared().Section().at("token"), old_token);
}

// For a custom configuration the token is one line of the user's text and has to be replaced
// there.
TEST_F(ManagerTest, CustomConfigurationKeepsItsRefreshedTokenInItsOwnLines) {
  auto m = NewManager(
      store_.get(), Folder(), [] { return kRclone; }, nullptr);
  const std::string old_token = Token("old", "2024-01-01T00:00:00Z");
  auto rec = Record("rclone", {{"config", "type = drive\ntoken = " + old_token + "\nscope = drive\n"}});
  auto b = Rclone(m, rec);
  const std::string newer = Token("newer", "2025-01-01T00:00:00Z");
  std::string path = (tmp_.path() / "op-x.conf").string();
  // The entries are in the sorted order of a written file, which differs from the order of the
  // stored text.
  testutil::WriteFile(path, "[brevane]\nscope = drive\ntoken = " + newer + "\ntype = drive\n");
  b->shared().syncToken(path);
  auto cfg = store_->GetStorage(rec.id).value().config;
  // Only the token line changed; the user's order of lines is kept.
  EXPECT_EQ(cfg.at("config"), "type = drive\ntoken = " + newer + "\nscope = drive\n");
  // A separate token setting would have no effect, because buildSection reads only the
  // configuration text for this type.
  EXPECT_EQ(cfg.count("token"), 0u);
  // The next backend built from the record uses the new token.
  auto next = Rclone(m, store_->GetStorage(rec.id).value());
  EXPECT_EQ(next->shared().Section().at("token"), newer);
}

}  // namespace
}  // namespace brevane::storage
