// The Windows branch as portable logic against a stand-in site on loopback: the vendors' zips
// unpacked into tools/<name>-<version> through a fresh folder, their checksums, the search for the
// newest archive, and a table of hostile answers that install nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/toolinstall/fixtures_test.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {
namespace {

namespace fs = std::filesystem;
using testing::Site;

// The version stays empty for rclone, whose installer reads the current one from the site.
Component WinComp(std::string id, std::string kind, std::string label, std::string version = "") {
  Component c;
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.label = std::move(label);
  c.version = std::move(version);
  return c;
}

// Collects everything the installer prints, so that tests can search the log afterwards. A write
// never fails.
class WinOut final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> d) override {
    text.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string text;
};

// Gives each test its own local site and temporary folder. Tests put files on the site, run
// Install with all four vendor addresses pointing there, and then look at the folder, the log and
// the site's list of requests.
struct WindowsFixture : ::testing::Test {
  Site site;
  testutil::TempDir tools;
  Sites sites;
  Platform Win() {
    Platform p;
    p.os = "windows";
    p.arch = "amd64";
    p.family = "windows";
    p.distro = "Windows";
    p.root = true;
    // One level below the temporary folder, so a file that climbs out of the tools folder still
    // lands where the test can see it.
    p.tools_dir = (tools / "tools").string();
    p.work_dir = tools.str();
    return p;
  }
  void SetUp() override {
    sites.rclone = site.url() + "/rclone";
    sites.mariadb = site.url() + "/mariadb";
    sites.mysql = site.url() + "/mysql";
    sites.edb = site.url() + "/edb";
  }
  // Each call uses a new Installer, so nothing carries over between two calls but the files on
  // disk. Results are read by position, in the order of the components given.
  std::vector<Result> Install(const std::vector<Component>& cs, WinOut& out, RunOptions opts = {}) {
    Installer in(Win());
    in.sites = sites;
    return in.Run(base::Background(), cs, out, opts);
  }
  std::string Tools(const std::string& rel) const { return (tools / "tools" / rel).string(); }
  // Publishes what InstallRclone asks for: version.txt, the zip and SHA256SUMS. The cases with
  // hostile member names use raw. A given sum replaces the true one, which makes a checksum
  // mismatch.
  void RcloneSite(const std::vector<std::pair<std::string, std::string>>& members, bool raw = false,
                  std::string sum = "") {
    site.Put("rclone/version.txt", "rclone v1.68.2\n");
    const std::string zip = "rclone/v1.68.2/rclone-v1.68.2-windows-amd64.zip";
    if (raw)
      site.PutRawZip(zip, members);
    else
      site.PutZip(zip, members);
    // The zip must be on the site before this, since the sum is taken from the published file.
    if (sum.empty()) sum = site.Sha256Of(zip);
    site.Put("rclone/v1.68.2/SHA256SUMS", sum + "  rclone-v1.68.2-windows-amd64.zip\n");
  }
  void MariaDBSite(const std::string& url_override = "", const std::string& version = "11.4.10") {
    // The default 11.4.10 stands between 11.4.2 and 11.4.9, and sorting by text would choose
    // 11.4.9. The installer has to compare the numbers to pass.
    site.Put("mariadb/rest-api/mariadb/11.4/index.html",
             nlohmann::json{{"releases", {{"11.4.2", {}}, {version, {}}, {"11.4.9", {}}}}}.dump());
    const std::string zip = "dl/mariadb-" + version + "-winx64.zip";
    std::string top = "mariadb-" + version + "-winx64/";
    // Holds members to keep and members to drop: the server, the test suite and the README must
    // not be unpacked, while server.dll is kept because every DLL in bin is.
    site.PutZip(zip, {{top + "bin/mariadb-dump.exe", "dump"},
                      {top + "bin/mariadb-backup.exe", "backup"},
                      {top + "bin/mariabackup.exe", "backup"},
                      {top + "bin/server.dll", "dll"},
                      {top + "bin/mariadbd.exe", "server"},
                      {top + "share/english/errmsg.sys", "msgs"},
                      {top + "share/x/mysql-test/t.test", "test"},
                      {top + "README", "readme"}});
    // The .msi comes first, with a plain address and no checksum, so taking the first file instead
    // of matching the name would fail.
    nlohmann::json files = nlohmann::json::array(
        {{{"file_name", "mariadb-" + version + "-winx64.msi"}, {"file_download_url", "http://x/y.msi"}},
         {{"file_name", "mariadb-" + version + "-winx64.zip"},
          {"file_download_url", url_override.empty() ? site.url() + "/" + zip : url_override},
          {"checksum", {{"sha256sum", site.Sha256Of(zip)}}}}});
    site.Put("mariadb/rest-api/mariadb/" + version + "/index.html",
             nlohmann::json{{"release_data", {{"e1", {{"files", files}}}}}}.dump());
  }
};

TEST_F(WindowsFixture, RcloneLandsInTheToolsFolderWithItsChecksum) {
  RcloneSite(
      {{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"}, {"rclone-v1.68.2-windows-amd64/rclone.1", "man"}});
  WinOut out;
  auto r = Install({WinComp("rclone", "rclone", "rclone")}, out);
  ASSERT_TRUE(r[0].ok) << r[0].error << out.text;
  EXPECT_EQ(testutil::ReadFile(Tools("rclone.exe")), "exe");
  // The manual page lies beside the program in the archive, so this shows that only the selected
  // member is written.
  EXPECT_FALSE(fs::exists(Tools("rclone.1")));
  EXPECT_NE(out.text.find("SHA-256 OK"), std::string::npos);
  EXPECT_NE(out.text.find("rclone v1.68.2 installed in " + (tools / "tools").string() + "\n"),
            std::string::npos)
      << out.text;
  // The downloaded archive is stored in this same folder while it is unpacked, so the loop also
  // proves that it and any .part file are gone.
  for (const auto& e : fs::directory_iterator(Tools(""))) EXPECT_EQ(e.path().filename(), "rclone.exe");
  EXPECT_NE(site.Requests().find("GET /rclone/version.txt Brevane"), std::string::npos);
}

// Both components resolve 11.4 to 11.4.10. The first unpacks the whole selection, and the second
// finds mariadb-backup.exe there and only reports it.
TEST_F(WindowsFixture, MariaDBClientAndBackupShareOneDownload) {
  MariaDBSite();
  WinOut out;
  auto r = Install({WinComp("mariadb-client", "mariadb-client", "MariaDB client", "11.4"),
                    WinComp("mariadb-backup", "mariadb-backup", "MariaBackup", "11.4")},
                   out);
  ASSERT_TRUE(r[0].ok && r[1].ok) << r[0].error << r[1].error << out.text;
  std::string dir = Tools("mariadb-11.4.10");
  for (const char* f : {"bin/mariadb-dump.exe", "bin/mariadb-backup.exe", "bin/mariabackup.exe",
                        "bin/server.dll", "share/english/errmsg.sys"})
    EXPECT_TRUE(fs::exists(fs::path(dir) / f)) << f;
  for (const char* f : {"bin/mariadbd.exe", "share/x/mysql-test/t.test", "README"})
    EXPECT_FALSE(fs::exists(fs::path(dir) / f)) << f;
  EXPECT_NE(out.text.find("MariaDB 11.4.10 is already unpacked in " + dir), std::string::npos) << out.text;
  std::string reqs = site.Requests();
  size_t first = reqs.find("GET /dl/mariadb-11.4.10-winx64.zip");
  ASSERT_NE(first, std::string::npos) << reqs;
  // Searching again from just past the first hit shows that the archive was requested once, though
  // two components needed it.
  EXPECT_EQ(reqs.find("GET /dl/mariadb-11.4.10-winx64.zip", first + 1), std::string::npos) << reqs;
  EXPECT_FALSE(fs::exists(dir + ".zip.part"));
}

// A later minor goes into the same folder through a fresh one: nothing of the older stays.
TEST_F(WindowsFixture, PostgreSQLNewestBuildReplacesTheFolderWhole) {
  for (const char* v : {"16.3-1", "16.4-1", "16.4-2"})
    site.PutZip(std::string("edb/postgresql/postgresql-") + v + "-windows-x64-binaries.zip",
                {{"pgsql/bin/pg_dump.exe", v},
                 {"pgsql/lib/libpq.dll", "libpq"},
                 {"pgsql/bin/stackbuilder.exe", "sb"},
                 {"pgsql/pgAdmin 4/bin/x.exe", "pga"},
                 {"pgsql/doc/readme.txt", "doc"}});
  // Stands for an older install. Unpacking over it would leave this file, so its absence at the
  // end proves that the folder was replaced and not merged.
  testutil::WriteFile(Tools("postgresql-16/bin/stale.dll"), "old");
  WinOut refused;
  auto r = Install({WinComp("postgresql-client-16", "postgresql-client", "PostgreSQL 16 client tools", "16")},
                   refused);
  EXPECT_FALSE(r[0].ok);
  EXPECT_NE(r[0].error.find(
                "publishes no checksum or signature for EnterpriseDB's Windows archive of PostgreSQL 16"),
            std::string::npos)
      << r[0].error;
  // The refusal has to come before the search, which would otherwise show up here as requests for
  // the candidate addresses.
  EXPECT_EQ(site.Requests(), "") << "probed although refused";

  WinOut out;
  RunOptions allow;
  // The permission is given by component id, so it covers this one component and not every
  // download in the run.
  allow.allow_unverified = {"postgresql-client-16"};
  r = Install({WinComp("postgresql-client-16", "postgresql-client", "PostgreSQL 16 client tools", "16")}, out,
              allow);
  ASSERT_TRUE(r[0].ok) << r[0].error << out.text;
  // Each archive's pg_dump.exe holds its own version and build as content, so this tells which of
  // the three was taken: 16.4-2, because build 2 is tried before build 1.
  EXPECT_EQ(testutil::ReadFile(Tools("postgresql-16/bin/pg_dump.exe")), "16.4-2");
  EXPECT_TRUE(fs::exists(Tools("postgresql-16/lib/libpq.dll")));
  EXPECT_FALSE(fs::exists(Tools("postgresql-16/bin/stackbuilder.exe")));
  EXPECT_FALSE(fs::exists(Tools("postgresql-16/bin/stale.dll")));
  EXPECT_FALSE(fs::exists(Tools("postgresql-16.old")));
  EXPECT_NE(out.text.find("an admin allowed the download unverified"), std::string::npos) << out.text;
}

// 8.4.3 exists only under archives and 8.4.2 only under Downloads. The search goes by patch number
// first and by place second, so the archived 8.4.3 must win.
TEST_F(WindowsFixture, MySQLArchivePathOfTheHighestPatchWins) {
  site.PutZip("mysql/archives/mysql-8.4/mysql-8.4.3-winx64.zip",
              {{"mysql-8.4.3-winx64/bin/mysqldump.exe", "3"},
               {"mysql-8.4.3-winx64/bin/mysqld-debug.dll", "dbg"},
               {"mysql-8.4.3-winx64/bin/libssl-3-x64.dll", "ssl"},
               {"mysql-8.4.3-winx64/bin/mysqld.exe", "server"}});
  site.PutZip("mysql/Downloads/MySQL-8.4/mysql-8.4.2-winx64.zip",
              {{"mysql-8.4.2-winx64/bin/mysqldump.exe", "2"}});
  WinOut out;
  RunOptions allow;
  allow.allow_unverified = {"mysql-client-8.4"};
  auto r = Install({WinComp("mysql-client-8.4", "mysql-client", "MySQL 8.4 client", "8.4")}, out, allow);
  ASSERT_TRUE(r[0].ok) << r[0].error << out.text;
  EXPECT_EQ(testutil::ReadFile(Tools("mysql-8.4.3/bin/mysqldump.exe")), "3");
  EXPECT_TRUE(fs::exists(Tools("mysql-8.4.3/bin/libssl-3-x64.dll")));
  // Ends in -debug.dll and is dropped, while the ordinary libssl DLL from the same folder is kept.
  EXPECT_FALSE(fs::exists(Tools("mysql-8.4.3/bin/mysqld-debug.dll")));
  EXPECT_FALSE(fs::exists(Tools("mysql-8.4.3/bin/mysqld.exe")));
}

// Each case sets up one bad answer and names the part of the error it must produce. The cases
// differ only in data; the loop below checks for all of them that the install failed and wrote no
// file.
TEST_F(WindowsFixture, HostileAnswersInstallNothingAndSayWhy) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Component component;
    std::string error;  // part of the component's error
  };
  // The hostile texts carry a command that would create this file if any of them ever reached a
  // shell.
  std::string marker = tools.str() + "/pwned";
  std::vector<Case> cases = {
      {"zip member with ../",
       [&] {
         // The good rclone.exe comes first, so an installer that checked names while writing would
         // already have installed it. From the tools folder the second name leads one level up, to
         // the evil.exe looked for below.
         RcloneSite({{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"},
                     {"rclone-v1.68.2-windows-amd64/../../evil.exe", "x"}},
                    true);
       },
       WinComp("rclone", "rclone", "rclone"), "would be written outside its folder — nothing was installed"},
      {"zip member with an absolute name",
       [&] {
         RcloneSite({{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"}, {"/tmp/evil.exe", "x"}}, true);
       },
       WinComp("rclone", "rclone", "rclone"), "\"/tmp/evil.exe\" that would be written outside its folder"},
      {"zip member with a drive letter",
       [&] {
         // The error shows this name with forward slashes, because backslashes are turned before
         // the check and the message quotes the result.
         RcloneSite({{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"}, {"C:\\Windows\\evil.exe", "x"}},
                    true);
       },
       WinComp("rclone", "rclone", "rclone"),
       "\"C:/Windows/evil.exe\" that would be written outside its folder"},
      {"wrong checksum",
       [&] {
         RcloneSite({{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"}}, false, std::string(64, 'b'));
       },
       WinComp("rclone", "rclone", "rclone"),
       "SHA-256 mismatch for rclone-v1.68.2-windows-amd64.zip: expected " + std::string(64, 'b')},
      {"version with a quote",
       [&] {
         RcloneSite({{"rclone-v1.68.2-windows-amd64/rclone.exe", "exe"}});
         // Replaces the good version.txt from the line above. The text is split at spaces, so the
         // version read is v1.68"$(touch, which starts with the expected "v" and is refused for
         // its other characters.
         site.Put("rclone/version.txt", "rclone v1.68\"$(touch " + marker + ")\n");
       },
       WinComp("rclone", "rclone", "rclone"), "unexpected rclone version"},
      {"download address with $(...)",
       [&] { MariaDBSite("https://dlm.example/$(touch " + marker + ").zip"); },
       WinComp("mariadb-client", "mariadb-client", "MariaDB client", "11.4"), "is not a plain https address"},
      {"release version with a quote",
       [&] {
         // This is the only release listed, so it is chosen as the newest, and the check on the
         // chosen name has to refuse it before it enters an address.
         site.Put("mariadb/rest-api/mariadb/11.4/index.html",
                  nlohmann::json{{"releases", {{"11.4.10'$(touch " + marker + ")", {}}}}}.dump());
       },
       WinComp("mariadb-client", "mariadb-client", "MariaDB client", "11.4"), "names an invalid version"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both the tools folder and the site's files are cleared, so that no case passes or fails on
    // what the one before it left.
    fs::remove_all(tools / "tools", ec);
    fs::remove_all(fs::path(site.root()), ec);
    c.arrange();
    WinOut out;
    auto r = Install({c.component}, out);
    EXPECT_FALSE(r[0].ok) << c.name;
    EXPECT_NE(r[0].error.find(c.error), std::string::npos) << c.name << ": " << r[0].error;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_FALSE(fs::exists(tools / "evil.exe")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/evil.exe")) << c.name;
    // Nothing installed, no archive left behind.
    if (fs::exists(tools / "tools")) {
      for (const auto& e : fs::recursive_directory_iterator(tools / "tools")) {
        EXPECT_TRUE(e.is_directory()) << c.name << ": " << e.path();
      }
    }
  }
}

// Progress lines come at the first chunk past 10 percent and then 10 points or more apart; an
// upper-case checksum matches.
TEST_F(WindowsFixture, DownloadProgressAndChecksumCase) {
  // 2 << 20 is 2,097,152 bytes, which the log writes as 2.0 MB, so a megabyte here is 1,048,576
  // bytes.
  std::string big(2 << 20, 'x');
  site.Put("f/big.bin", big);
  std::string sum = site.Sha256Of("f/big.bin");
  for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WinOut out;
  Platform p = Win();
  InstallEnv env{base::Background(), &p, &sites, &out, tools.str(), false};
  ASSERT_TRUE(Download(env, site.url() + "/f/big.bin", (tools / "big.bin").string(), sum)) << out.text;
  EXPECT_NE(out.text.find("downloading " + site.url() + "/f/big.bin (2.0 MB)\n"), std::string::npos)
      << out.text;
  // The steps fit a quarter of a megabyte at a time: 0.25 of 2 MB is 12.5 percent, logged as 12%,
  // and the next line comes at 25%.
  EXPECT_NE(out.text.find("  12% (0.2 MB of 2.0 MB)\n  25% (0.5 MB of 2.0 MB)\n  37% (0.8 MB of 2.0 MB)\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("  100% (2.0 MB of 2.0 MB)\nSHA-256 OK ("), std::string::npos) << out.text;
  EXPECT_EQ(testutil::ReadFile(tools / "big.bin").size(), big.size());
  // A missing file writes nothing.
  auto st = Download(env, site.url() + "/f/none.bin", (tools / "none.bin").string(), sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download failed: " + site.url() + "/f/none.bin: HTTP 404");
  EXPECT_FALSE(fs::exists(tools / "none.bin"));
}

// Every way a download can go wrong ends it with a message that names the file, and leaves no
// file behind: a swapped file, one cut short, one without end, one announced too large, a site
// that stops sending, and redirects (followed and logged within the site or for a checked file,
// refused to another site for a file nothing checks).
TEST_F(WindowsFixture, MisbehavingDownloadsEndNamingTheFile) {
  std::string one_mb(1 << 20, 'y');
  site.Put("f/ok.bin", one_mb);
  // Taken from the file as published, so the two redirect cases that should succeed are checked
  // against real content.
  const std::string ok_sum = site.Sha256Of("f/ok.bin");
  // One byte above the limit of 1 MB that the loop below passes, the smallest file that must be
  // refused. Both sizes round to 1.0 MB, which is why the expected message names the same figure
  // twice.
  site.Put("f/big.bin", one_mb + "z");
  // The site's address ends in its port, so what follows the last colon is the port. The redirect
  // paths and the expected messages are built with it.
  const std::string port = site.url().substr(site.url().rfind(':') + 1);
  struct Case {
    std::string name, path, checksum;
    bool unverified;
    std::string want;  // the error's beginning; empty: the download succeeds
    std::string log;   // in the log
  };
  const std::string zero(64, '0');
  const std::vector<Case> cases = {
      {"swapped", "/f/ok.bin", zero, false, "SHA-256 mismatch for ok.bin: expected " + zero, ""},
      {"cut short", "/_cut/cut.bin", zero, false, "download of cut.bin failed: ", ""},
      {"endless", "/_endless/endless.bin", zero, false,
       "download of endless.bin stopped: it is larger than 1.0 MB, more than it can plausibly be", ""},
      {"announced too large", "/f/big.bin", zero, false,
       "refusing big.bin: the site announces 1.0 MB, more than the 1.0 MB it can plausibly be", ""},
      {"stops sending", "/_hang/hang.bin", zero, false,
       "download of hang.bin stalled: no data from http://127.0.0.1:" + port + " for 1 s", ""},
      {"redirect within the site", "/_redirect/127.0.0.1/" + port + "/f/ok.bin", ok_sum, false, "",
       "(redirected to " + site.url() + "/f/ok.bin)"},
      {"redirect elsewhere, checked", "/_redirect/localhost/" + port + "/f/ok.bin", ok_sum, false, "",
       "(redirected to http://localhost:" + port + "/f/ok.bin)"},
      {"redirect elsewhere, unchecked", "/_redirect/localhost/" + port + "/f/ok.bin", "", true,
       "refusing ok.bin: http://127.0.0.1:" + port +
           " redirects it to another site (http://localhost:" + port + ")",
       ""},
  };
  Platform p = Win();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinOut out;
    // Bounded, so that a download without its own limits fails here instead of running on.
    InstallEnv env{base::WithTimeout(base::Background(), std::chrono::seconds(20)),
                   &p,
                   &sites,
                   &out,
                   tools.str(),
                   c.unverified,
                   std::chrono::seconds(1)};
    const std::string target = (tools / "target.bin").string();
    auto t0 = std::chrono::steady_clock::now();
    // The limit equals the size of ok.bin, so the successful cases also show that a file of
    // exactly the limit is accepted.
    auto st = Download(env, site.url() + c.path, target, c.checksum, one_mb.size());
    // Half of the 20 seconds the context allows, so a download that ends only because the context
    // ran out fails here. The stalled one should end after about one second, the limit set above.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(testutil::ReadFile(target), one_mb);
      // The target is shared by all cases, so a file left here would break the check for its
      // absence in a later one.
      fs::remove(target);
    } else {
      ASSERT_FALSE(st);
      // Only the beginning is compared, because the cut-short case ends in a reason that the table
      // leaves open.
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_NE(out.text.find(c.log), std::string::npos) << out.text;
  }
}

// Calls the selectors directly with member names, without an archive or a site. An empty result
// means that the member is skipped, so mysql.exe counts in bin but not in lib.
TEST(WindowsSelectors, StripAndUnsafeNames) {
  EXPECT_EQ(StripTop("top/bin/x.exe"), "bin/x.exe");
  EXPECT_EQ(StripTop("alone"), "alone");
  EXPECT_EQ(MySQLSelector("/t/m")("m/bin/mysql.exe"), "/t/m/bin/mysql.exe");
  EXPECT_EQ(MySQLSelector("/t/m")("m/lib/mysql.exe"), "");
  EXPECT_EQ(PostgreSQLSelector("/t/p")("p/bin/wxbase.dll"), "");
  EXPECT_EQ(PostgreSQLSelector("/t/p")("p/share/locale/de.mo"), "/t/p/share/locale/de.mo");
  EXPECT_FALSE(SafeURL("http://example.com/x"));  // plain http only to this machine
  EXPECT_TRUE(SafeURL("https://example.com/a/b-1.2_x.zip"));
  EXPECT_FALSE(SafeURL("https://example.com/a b"));
  EXPECT_FALSE(SafeURL("https://example.com/`id`"));
  EXPECT_TRUE(SafeVersion("v1.68.2"));
  EXPECT_FALSE(SafeVersion("1.2;3"));
}

// No tools folder is set, and both components must stop at that check. It comes before the kind is
// looked at, so rclone and MySQL give the same error, and MySQL does not get as far as its refusal
// of unchecked archives.
TEST(WindowsInstall, EmptyToolsFolderFailsEveryComponent) {
  Platform p;
  p.os = "windows";
  p.family = "windows";
  p.root = true;
  Installer in(p);
  in.sites = Sites{};
  WinOut out;
  auto r = in.Run(base::Background(),
                  {WinComp("rclone", "rclone", "rclone"), WinComp("m", "mysql-client", "M", "8.4")}, out);
  for (const auto& x : r) EXPECT_EQ(x.error, "the tools folder is unknown");
}

}  // namespace
}  // namespace brevane::toolinstall
