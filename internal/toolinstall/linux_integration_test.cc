// The Linux scripts through real bash: a Debian run against fake package tools whose recorded
// calls and the job's echoed lines are golden texts; the systemd unit; the checks that refuse
// network values and unchecked downloads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/toolinstall/fixtures_test.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {
namespace {

namespace fs = std::filesystem;
using testing::Fakes;
using testing::ScopedEnv;
using testing::Site;
using namespace std::chrono_literals;

// Describes the machine instead of detecting it, so the scripts under test do not depend on the
// host that runs them; only the work folder varies. PerconaSeriesAndEchoes copies the result and
// changes fields to get another distribution.
Platform Bookworm(const std::string& work) {
  Platform p;
  p.os = "linux";
  p.arch = "amd64";
  p.family = "debian";
  p.distro = "Debian GNU/Linux 12 (bookworm)";
  p.codename = "bookworm";
  p.release = "12";
  p.root = true;
  p.work_dir = work;
  return p;
}

// The version stays empty for components that have no series; XtraBackup and the PostgreSQL client
// pass theirs, such as "8.0" or "17".
Component LinuxComp(std::string id, std::string kind, std::string label, std::string version = "") {
  Component c;
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.label = std::move(label);
  c.version = std::move(version);
  return c;
}

// Gathers a job's whole log in memory. A write may end in the middle of a line, so the tests
// search the full text or split it into lines after the job has returned.
class LogLines final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> d) override {
    text.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string text;
};

std::string Golden(const std::string& name) {
  return testutil::ReadFile(testing::SourceDir() + "/testdata/" + name);
}

// Paths and ports that differ from run to run, as the golden texts write them.
std::string Normal(std::string s, const std::string& work, const std::string& site) {
  // In a replacement text "$$" stands for one dollar sign, so a job folder such as
  // brevane-tools-a1B2c3 under the work folder becomes "$JOB". The six random characters must all
  // be matched, or the rest would stay in the text and differ on each run.
  s = std::regex_replace(s, std::regex(work + "/brevane-tools-[A-Za-z0-9]{6}"), "$$JOB");
  s = std::regex_replace(s, std::regex("\\.brevane-rclone-[A-Za-z0-9]{6}"), ".brevane-rclone-XXXXXX");
  // An empty pattern matches at every position and would put "$SITE" between all the characters,
  // hence the guard.
  if (!site.empty()) s = std::regex_replace(s, std::regex(site), "$$SITE");
  return s;
}

// Members are initialised in declaration order, so fakes must stand before path, whose initialiser
// calls fakes.Path(). INVOCATION_ID is blanked because the installer takes it as the sign of
// running under systemd: a test run started by a systemd service would otherwise go through
// systemd-run.
struct LinuxFixture : ::testing::Test {
  Fakes fakes;
  Site site;
  testutil::TempDir work;
  ScopedEnv path{"PATH", fakes.Path()};
  ScopedEnv invocation{"INVOCATION_ID", ""};
  Sites sites;
  // Fills the site with what a good run downloads. Tests then replace single answers with Put or
  // Release before they start a job, and the PostgreSQL tests add their own addresses.
  void SetUp() override {
    sites.rclone = site.url() + "/rclone";
    sites.github_api = site.url() + "/api";
    sites.github = site.url() + "/gh";
    sites.percona = site.url() + "/percona";
    // A shell script stands in for the rclone binary: it can be run and prints the same version as
    // version.txt, and its bytes are short enough to compare after the installation.
    const std::string program = "#!/bin/sh\necho 'rclone v1.68.2'\n";
    site.Put("rclone/version.txt", "rclone v1.68.2\n");
    site.PutZip("rclone/v1.68.2/rclone-v1.68.2-linux-amd64.zip",
                {{"rclone-v1.68.2-linux-amd64/rclone", program}});
    // The checksum is taken from the served zip, so the zip must be put first. The line has the
    // form sha256sum writes: digest, two spaces, file name.
    site.Put("rclone/v1.68.2/SHA256SUMS", site.Sha256Of("rclone/v1.68.2/rclone-v1.68.2-linux-amd64.zip") +
                                              "  rclone-v1.68.2-linux-amd64.zip\n");
    site.Put("gh/mydumper/mydumper/releases/download/v0.16.9-1/mydumper_0.16.9-1.bookworm_amd64.deb",
             "a deb");
    // The digest comes from the package put just above, so the release and the file agree until a
    // test calls Release again.
    Release(
        site.url() + "/gh/mydumper/mydumper/releases/download/v0.16.9-1/mydumper_0.16.9-1.bookworm_amd64.deb",
        "sha256:" +
            site.Sha256Of(
                "gh/mydumper/mydumper/releases/download/v0.16.9-1/mydumper_0.16.9-1.bookworm_amd64.deb"));
    // Downloads through the fake curl reach the stand-in site with the real curl.
    fakes.Behave("curl", "exec /usr/bin/curl \"$@\"");
  }
  // Writes the answer of the latest-release query, replacing the one before. The bullseye package
  // comes first and has another address and no digest, so an installer that took the first asset
  // instead of the one for its codename would be caught.
  void Release(const std::string& url, const std::string& digest) {
    nlohmann::json assets = nlohmann::json::array(
        {{{"name", "mydumper_0.16.9-1.bullseye_amd64.deb"}, {"browser_download_url", url + ".old"}},
         {{"name", "mydumper_0.16.9-1.bookworm_amd64.deb"},
          {"browser_download_url", url},
          {"digest", digest}}});
    site.Put("api/repos/mydumper/mydumper/releases/latest", nlohmann::json{{"assets", assets}}.dump());
  }
  // The addresses are copied into the installer at the call, so a test may change the fixture's
  // sites at any point before it.
  std::vector<Result> RunAll(Installer& in, const std::vector<Component>& cs, LogLines& out,
                             RunOptions opts = {}) {
    in.sites = sites;
    return in.Run(base::Background(), cs, out, opts);
  }
};

TEST_F(LinuxFixture, DebianRunDrivesAptAsTheGoldenTextsSay) {
  // The program is put in place with "install -m 0755 SOURCE TARGET", so $3 is the source. The
  // fake copies it to the fakes' folder, where the test can read it and the host's own folders are
  // not touched.
  fakes.Behave("install", "cp \"$3\" '" + fakes.dir() + "/installed-rclone'");
  Installer in(Bookworm(work.str()));
  LogLines out;
  // All components go through one job, and their order is part of the golden texts: moving an
  // entry changes both files.
  std::vector<Component> cs = {
      LinuxComp("mysql-client", "mysql-client", "MySQL client"),
      LinuxComp("mariadb-client", "mariadb-client", "MariaDB client"),
      LinuxComp("mariadb-backup", "mariadb-backup", "MariaBackup (physical backups of MariaDB)"),
      LinuxComp("mydumper", "mydumper", "mydumper / myloader (parallel backups of large MySQL databases)"),
      LinuxComp("xtrabackup-8.0", "xtrabackup", "Percona XtraBackup 8.0 (physical backups of MySQL)", "8.0"),
      LinuxComp("postgresql-client-15", "postgresql-client", "PostgreSQL 15 client tools", "15"),
      LinuxComp("rclone", "rclone", "rclone (S3, Google Drive, OneDrive, FTP, SFTP… storages)"),
  };
  auto results = RunAll(in, cs, out);
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.id << ": " << r.error << "\n" << out.text;
  EXPECT_EQ(Normal(fakes.Calls(), work.str(), site.url()), Golden("debian_run.calls"));
  // Keeps the echoed commands and the installer's own headings and results; what the tools print
  // is dropped. rfind with position 0 can only match at the start, so "$ apt-get update" is kept
  // while a line with "$ " further on is not.
  std::string echoed;
  std::istringstream lines(out.text);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("$ ", 0) == 0 || l.rfind("==> ", 0) == 0 || l.rfind("OK: ", 0) == 0) echoed += l + "\n";
  EXPECT_EQ(Normal(echoed, work.str(), site.url()), Golden("debian_run.echo"));
  // Compares the bytes with the program packed in SetUp, which shows that the file taken out of
  // the zip is the one handed to install.
  EXPECT_EQ(testutil::ReadFile(fs::path(fakes.dir()) / "installed-rclone"),
            "#!/bin/sh\necho 'rclone v1.68.2'\n");
  // The job's private folder is gone.
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// mydumper missing from the distribution comes from the release's package, checked by its digest.
TEST_F(LinuxFixture, MydumperFromTheReleaseIsCheckedByItsDigest) {
  // The package is the fifth argument, after "install" and three options. With the plain name the
  // fake fails as apt-get does, with 100; with the path of a downloaded file $5 differs and the
  // call succeeds, so only the distribution's package is missing.
  fakes.Behave("apt-get", "if [ \"$1 $5\" = 'install mydumper' ]; then exit 100; fi");
  Installer in(Bookworm(work.str()));
  LogLines out;
  Component md = LinuxComp("mydumper", "mydumper", "mydumper");
  auto results = RunAll(in, {md}, out);
  ASSERT_TRUE(results[0].ok) << results[0].error << out.text;
  EXPECT_NE(out.text.find("SHA-256 OK"), std::string::npos) << out.text;
  // A path in the work folder right after --no-remove means that apt was given the downloaded file
  // and not a package name.
  EXPECT_NE(fakes.Calls().find("--no-remove " + work.str()), std::string::npos) << fakes.Calls();

  // The address and the served package stay as they were and only the announced digest changes, so
  // the failure can come from nothing but the comparison.
  Release(
      site.url() + "/gh/mydumper/mydumper/releases/download/v0.16.9-1/mydumper_0.16.9-1.bookworm_amd64.deb",
      "sha256:" + std::string(64, '0'));
  LogLines out2;
  results = RunAll(in, {md}, out2);
  EXPECT_FALSE(results[0].ok);
  EXPECT_NE(out2.text.find("SHA-256 mismatch for mydumper.deb: expected " + std::string(64, '0')),
            std::string::npos)
      << out2.text;
  // The recorded calls cover both runs, and the first one rightly installed the package once. The
  // outer search starts one character past that match and must find no second. Were there no first
  // match, npos + 1 would wrap to 0 and the whole text would be searched.
  EXPECT_EQ(
      fakes.Calls().find("--no-remove " + work.str(), fakes.Calls().find("--no-remove " + work.str()) + 1),
      std::string::npos)
      << "the mismatching package was installed: " << fakes.Calls();
}

// Network values that are not plain never reach a shell; unchecked downloads are refused unless
// allowed for the component; the PostgreSQL project's key must have its fingerprint.
TEST_F(LinuxFixture, HostileAnswersInstallNothing) {
  // The planted commands touch this file, so its existence would prove that a shell expanded a
  // value from the network.
  std::string marker = work.str() + "/pwned";
  // The cases share one fixture and run in order: what arrange changes on the site or in the fakes
  // stays changed for the cases after it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Component component;
    RunOptions opts;
    std::string want;  // in the log
  };
  // Without this the distribution's package would be installed and the release's answer would
  // never be read.
  fakes.Behave("apt-get", "if [ \"$1 $5\" = 'install mydumper' ]; then exit 100; fi");
  std::vector<Case> cases = {
      {"release address with a command",
       [&] {
         Release(site.url() + "/gh/mydumper/$(touch " + marker + ")/mydumper_0.16.9-1.bookworm_amd64.deb",
                 "sha256:" + std::string(64, '1'));
       },
       LinuxComp("mydumper", "mydumper", "mydumper"),
       {},
       "(mydumper on GitHub: the mydumper release names an unusable download address)"},
      {"release address on another site",
       [&] {
         // The digest has a proper form, 64 hex digits, so the refusal is due to the address.
         Release("https://elsewhere.example/mydumper_0.16.9-1.bookworm_amd64.deb",
                 "sha256:" + std::string(64, '1'));
       },
       LinuxComp("mydumper", "mydumper", "mydumper"),
       {},
       "unusable download address"},
      {"release without a digest",
       [&] {
         Release(
             site.url() + "/gh/mydumper/mydumper/releases/download/x/mydumper_0.16.9-1.bookworm_amd64.deb",
             "");
       },
       LinuxComp("mydumper", "mydumper", "mydumper"),
       {},
       "publishes no checksum: it is not installed unchecked"},
      {"rclone version with a quote",
       [&] { site.Put("rclone/version.txt", "rclone v1.68'$(touch " + marker + ")'\n"); },
       LinuxComp("rclone", "rclone", "rclone"),
       {},
       "unexpected rclone version \"v1.68'$(touch"},
      {"percona package without a checksum",
       [&] { fakes.Behave("percona-release", "exit 0"); },
       LinuxComp("xtrabackup-8.4", "xtrabackup", "Percona XtraBackup 8.4", "8.4"),
       {},
       "Percona publishes no checksum or signature for its percona-release package"},
  };
  // percona-release must be missing for the last case: the fake is taken off PATH.
  for (auto& c : cases) {
    if (c.component.kind == "xtrabackup") fs::remove(fs::path(fakes.bin()) / "percona-release");
    c.arrange();
    Installer in(Bookworm(work.str()));
    LogLines out;
    auto results = RunAll(in, {c.component}, out, c.opts);
    EXPECT_FALSE(results[0].ok) << c.name << "\n" << out.text;
    EXPECT_NE(out.text.find(c.want), std::string::npos) << c.name << "\n" << out.text;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    // The log of calls is not cleared between cases, so each check also covers the cases before
    // it. The three texts stand for rclone being put in place, an XtraBackup package and a
    // downloaded package file.
    std::string calls = fakes.Calls();
    EXPECT_EQ(calls.find("install -m 0755"), std::string::npos) << c.name;
    EXPECT_EQ(calls.find("percona-xtrabackup"), std::string::npos) << c.name;
    EXPECT_EQ(calls.find("--no-remove " + work.str()), std::string::npos) << c.name;
  }
}

// Serves a well-formed key under the expected name, so that the fingerprint is what gives it away.
// It needs gpg and gzip on the host.
TEST_F(LinuxFixture, PGDGKeyMustHaveItsFingerprint) {
  // A key of our own in place of the project's: its fingerprint is not the one the installer knows.
  testutil::TempDir gnupg;
  // A GNUPGHOME of its own keeps the host's keyring out of it, and the empty passphrase with
  // --batch keeps gpg from asking. The variable is set twice because an assignment before a
  // command holds for that command alone.
  ASSERT_EQ(
      testing::Shell("GNUPGHOME=" + gnupg.str() +
                     " gpg --batch --quiet --passphrase '' --quick-gen-key 'Not PGDG <x@example.invalid>' "
                     "ed25519 sign never 2>/dev/null && GNUPGHOME=" +
                     gnupg.str() + " gpg --batch --armor --export > " + gnupg.str() + "/key.asc"),
      0);
  // The file is named after the last eight digits of the project's fingerprint, which ends in
  // ACCC4CF8.
  site.Put("pgdg-web/media/keys/ACCC4CF8.asc", testutil::ReadFile(gnupg / "key.asc"));
  testutil::TempDir idx;
  // One stanza, closed by a blank line, is enough of an index to offer the package. It is served
  // gzipped at the path apt repositories use.
  testutil::WriteFile(idx / "Packages", "Package: postgresql-client-17\nVersion: 17.2\n\n");
  ASSERT_EQ(testing::Shell("gzip -c " + (idx / "Packages").string() + " > " + (idx / "Packages.gz").string()),
            0);
  site.Put("pgdg/pub/repos/apt/dists/bookworm-pgdg/main/binary-amd64/Packages.gz",
           testutil::ReadFile(idx / "Packages.gz"));
  sites.pgdg_apt = site.url() + "/pgdg";
  sites.pgdg_archive = site.url() + "/pgdg-archive";
  sites.pgdg_web = site.url() + "/pgdg-web";
  // A failing apt-cache makes the client look missing from the distribution, which leads the
  // script to the PostgreSQL project's repository. The fake dpkg answers amd64 to match the index
  // path binary-amd64.
  fakes.Behave("apt-cache", "exit 100");
  fakes.Behave("dpkg", "echo amd64");
  // This is the host's real file, which the fakes do not redirect, so its content is compared
  // before and after. "(none)" tells a missing file from an empty one.
  std::string list_before = fs::exists("/etc/apt/sources.list.d/pgdg.list")
                                ? testutil::ReadFile("/etc/apt/sources.list.d/pgdg.list")
                                : std::string("(none)");
  Installer in(Bookworm(work.str()));
  LogLines out;
  auto results = RunAll(
      in, {LinuxComp("postgresql-client-17", "postgresql-client", "PostgreSQL 17 client tools", "17")}, out);
  EXPECT_FALSE(results[0].ok);
  // Shows that the script had chosen the repository and got as far as its key, so the failure is
  // not an earlier one.
  EXPECT_NE(out.text.find("adding the PostgreSQL project's repository: " + site.url() +
                          "/pgdg/pub/repos/apt bookworm-pgdg"),
            std::string::npos)
      << out.text;
  EXPECT_NE(
      out.text.find("not B97B0AFCAA1A47F044F244A07FCC7D46ACCC4CF8: it is not used and nothing was installed"),
      std::string::npos)
      << out.text;
  std::string calls = fakes.Calls();
  EXPECT_EQ(calls.find("install -D"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("apt-get install"), std::string::npos) << calls;
  std::string list_after = fs::exists("/etc/apt/sources.list.d/pgdg.list")
                               ? testutil::ReadFile("/etc/apt/sources.list.d/pgdg.list")
                               : std::string("(none)");
  EXPECT_EQ(list_after, list_before);
}

// The keyring apt is told to trust for the PostgreSQL repository holds the project's key and
// nothing else: a key file that carries a second key (in either order) or another packet is
// refused, the project's key alone is installed as gpg exports it, and a key file already in
// place is kept without a download.
TEST_F(LinuxFixture, PGDGKeyringHoldsOnlyTheProjectsKey) {
  const std::string shipped = "/usr/share/postgresql-common/pgdg/apt.postgresql.org.asc";
  ASSERT_TRUE(fs::exists(shipped)) << "postgresql-common is installed on the build host";
  const std::string real = testutil::ReadFile(shipped);
  testutil::TempDir gnupg;
  // Makes a second key and a message that holds no key. The variable is exported here, so it holds
  // for all the gpg calls in the line. gpg compresses what --store writes, which is why the
  // refusal speaks of a compressed packet.
  ASSERT_EQ(
      testing::Shell("export GNUPGHOME=" + gnupg.str() +
                     "; gpg --batch --quiet --passphrase '' --quick-gen-key 'Other <x@example.invalid>' "
                     "ed25519 sign never 2>/dev/null && gpg --batch --armor --export > " +
                     gnupg.str() + "/other.asc && echo hello > " + gnupg.str() +
                     "/note && gpg --batch --armor --store -o " + gnupg.str() + "/note.asc " + gnupg.str() +
                     "/note"),
      0);
  const std::string other = testutil::ReadFile(gnupg / "other.asc");
  const std::string literal = testutil::ReadFile(gnupg / "note.asc");
  testutil::TempDir idx;
  testutil::WriteFile(idx / "Packages", "Package: postgresql-client-17\nVersion: 17.2\n\n");
  ASSERT_EQ(testing::Shell("gzip -c " + (idx / "Packages").string() + " > " + (idx / "Packages.gz").string()),
            0);
  site.Put("pgdg/pub/repos/apt/dists/bookworm-pgdg/main/binary-amd64/Packages.gz",
           testutil::ReadFile(idx / "Packages.gz"));
  sites.pgdg_apt = site.url() + "/pgdg";
  sites.pgdg_archive = site.url() + "/pgdg-archive";
  sites.pgdg_web = site.url() + "/pgdg-web";
  fakes.Behave("apt-cache", "exit 100");
  fakes.Behave("dpkg", "echo amd64");
  const std::string captured = fakes.dir() + "/installed-key";
  // The key is installed with "install -D -m 0644 SOURCE TARGET", so $4 is the source. Calls that
  // do not begin with -D leave the captured file alone.
  fakes.Behave("install", "if [ \"$1\" = -D ]; then cp \"$4\" '" + captured + "'; fi");
  // The key file the script keeps or writes, named after the main apt host.
  const fs::path keyfile =
      fs::path("/usr/share/postgresql-common/pgdg") / (site.url().substr(7) + "/pgdg.asc");
  // Runs also when an ASSERT leaves the test early, since the folder lies in the host's real
  // /usr/share. Only the folder named after the site's host and port is removed; the shipped key
  // one level up stays. The error code keeps the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p.parent_path(), ec);
    }
  } cleanup{keyfile};
  // Returns the primary keys' fingerprints, one per line. The awk program prints field 10 of the
  // first "fpr" record after each "pub" and then waits for the next "pub", so the fingerprints of
  // subkeys are left out.
  auto keys_in = [&](const std::string& file) {
    testutil::TempDir home;
    testutil::TempDir out;
    testing::Shell("GNUPGHOME=" + home.str() + " gpg --batch --with-colons --show-keys '" + file +
                   "' 2>/dev/null | awk -F: '$1==\"pub\"{p=1} $1==\"fpr\"&&p{print $10; p=0}' > " +
                   out.str() + "/fprs");
    return testutil::ReadFile(out / "fprs");
  };
  struct Case {
    std::string name, served, want;
  };
  const std::string fpr = Sites{}.pgdg_key_fingerprint;
  // Both orders are needed: a check that looked only at the first key would pass one of them, and
  // a check that looked only at the last would pass the other.
  const std::vector<Case> refused = {
      {"the project's key, then another", real + other,
       "holds 2 keys, not only the one with the fingerprint " + fpr},
      {"another key, then the project's", other + real,
       "holds 2 keys, not only the one with the fingerprint " + fpr},
      {"the project's key and a message", real + literal, "holds more than that key (a compressed packet)"},
  };
  for (const auto& c : refused) {
    // The log and the captured key are removed so that the checks below speak of this case alone.
    // Removing a file that does not exist is no error.
    fs::remove(fakes.log());
    fs::remove(captured);
    site.Put("pgdg-web/media/keys/ACCC4CF8.asc", c.served);
    Installer in(Bookworm(work.str()));
    LogLines out;
    auto results = RunAll(
        in, {LinuxComp("postgresql-client-17", "postgresql-client", "PostgreSQL 17 client tools", "17")},
        out);
    EXPECT_FALSE(results[0].ok) << c.name;
    EXPECT_NE(out.text.find(c.want + ": it is not used and nothing was installed"), std::string::npos)
        << c.name << "\n"
        << out.text;
    std::string calls = fakes.Calls();
    EXPECT_EQ(calls.find("install -D"), std::string::npos) << c.name << "\n" << calls;
    EXPECT_EQ(calls.find("apt-get install"), std::string::npos) << c.name << "\n" << calls;
    EXPECT_FALSE(fs::exists(captured)) << c.name;
  }

  // The project's key with a third party's certification on it: installed as that key alone.
  fs::remove(fakes.log());
  site.Put("pgdg-web/media/keys/ACCC4CF8.asc", real);
  {
    Installer in(Bookworm(work.str()));
    LogLines out;
    // The job's result is not asserted: what counts here is which key was handed to install.
    RunAll(in, {LinuxComp("postgresql-client-17", "postgresql-client", "PostgreSQL 17 client tools", "17")},
           out);
    EXPECT_NE(out.text.find("signing key " + fpr + " checked"), std::string::npos) << out.text;
    ASSERT_TRUE(fs::exists(captured)) << out.text << fakes.Calls();
    // Compares fingerprints and not bytes, because the installed file is gpg's export and need not
    // equal the served one. A second key would add a second line.
    EXPECT_EQ(keys_in(captured), fpr + "\n");
    EXPECT_NE(fakes.Calls().find("install -D -m 0644 "), std::string::npos);
  }

  // A key file in place is kept: the key is not fetched again, whatever the site serves.
  fs::remove(fakes.log());
  fs::remove(captured);
  // The site now serves a file that was refused above, so a run that fetched it could not succeed
  // in keeping the right key unnoticed.
  site.Put("pgdg-web/media/keys/ACCC4CF8.asc", real + other);
  fs::create_directories(keyfile.parent_path());
  testutil::WriteFile(keyfile, real);
  // Counts the key's path in the site's requests, which run from the start of the test; that is
  // why the count is compared with an earlier one and not with zero.
  auto key_fetches = [&] {
    std::string r = site.Requests();
    int n = 0;
    for (size_t p = r.find("/pgdg-web/media/keys/ACCC4CF8.asc"); p != std::string::npos;
         p = r.find("/pgdg-web/media/keys/ACCC4CF8.asc", p + 1))
      ++n;
    return n;
  };
  const int fetched_before = key_fetches();
  // Proves that the counter sees key requests at all; otherwise the unchanged count below would
  // mean nothing.
  EXPECT_GT(fetched_before, 0);
  {
    Installer in(Bookworm(work.str()));
    LogLines out;
    RunAll(in, {LinuxComp("postgresql-client-17", "postgresql-client", "PostgreSQL 17 client tools", "17")},
           out);
    EXPECT_NE(out.text.find("(keeping the signing key in " + keyfile.string() + ")"), std::string::npos)
        << out.text;
    EXPECT_EQ(fakes.Calls().find("install -D"), std::string::npos) << fakes.Calls();
    EXPECT_EQ(key_fetches(), fetched_before);
    EXPECT_EQ(testutil::ReadFile(keyfile), real);
  }
}

// Under systemd each script runs in a transient unit, and a cancelled job stops that unit.
TEST_F(LinuxFixture, ServiceRunsScriptsInUnitsAndStopsThemOnCancel) {
  // Replaces the fixture's blank value and so switches the installer to transient units.
  ScopedEnv service{"INVOCATION_ID", "0123456789abcdef"};
  // Drops systemd-run's own options up to and including "--", runs the rest and passes on its exit
  // status: "--quiet --wait -- bash -c S" runs "bash -c S". No systemd is needed on the host.
  fakes.Behave("systemd-run", "while [ \"$1\" != -- ]; do shift; done; shift; \"$@\"; exit $?");
  // The index update returns at once, while the install leaves a file as a signal and then hangs.
  // With exec the sleep takes the shell's place, so no child is left behind when the process is
  // ended.
  fakes.Behave("apt-get",
               "if [ \"$1\" = install ]; then touch '" + fakes.dir() + "/installing'; exec sleep 120; fi");
  Installer in(Bookworm(work.str()));
  // Start is called directly here and not through RunAll, so the addresses must be set by hand.
  in.sites = sites;
  ASSERT_TRUE(in.Start({LinuxComp("mariadb-client", "mariadb-client", "MariaDB client")}, {"mariadb-client"},
                       "root"));
  // Cancelling before the signal file exists could hit the index update, and the check on the last
  // unit would then be about the wrong one.
  ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(fakes.dir() + "/installing"); }, 30s));
  EXPECT_TRUE(in.Cancel());
  // Cancel only asks for the stop; the results are read after Wait, when the job has ended.
  in.Wait();
  auto job = in.Status();
  EXPECT_EQ(job->results.at(0).error, "cancelled");
  std::string calls = fakes.Calls();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      calls, m,
      std::regex("systemd-run --quiet --wait --pipe --collect --unit=(brevane-tools-[0-9]+-[0-9]+) "
                 "--description=Brevane: installing backup tools "
                 "--setenv=DEBIAN_FRONTEND=noninteractive --setenv=LC_ALL=C -- bash -c ")))
      << calls;
  // The second unit (the install after the index update) is the one stopped.
  std::string last_unit;
  // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
  // loop. Each match overwrites last_unit, which leaves the unit started last.
  const std::regex unit_re("--unit=(brevane-tools-[0-9]+-[0-9]+)");
  for (std::sregex_iterator it(calls.begin(), calls.end(), unit_re), end; it != end; ++it)
    last_unit = (*it)[1];
  EXPECT_NE(calls.find("systemctl stop " + last_unit + ".service"), std::string::npos) << calls;
}

// The fingerprint the installer knows is that of the key Debian's postgresql-common ships for the
// PostgreSQL project's repository.
TEST(LinuxScripts, KnownFingerprintIsThePGDGKeyDebianShips) {
  const std::string shipped = "/usr/share/postgresql-common/pgdg/apt.postgresql.org.asc";
  ASSERT_TRUE(fs::exists(shipped)) << "postgresql-common is installed on the build host";
  testutil::TempDir work;
  // The file and the fingerprint are passed as the arguments $1 and $2, not pasted into the
  // script's text.
  Script s{{"check_key \"$1\" \"$2\" debian"}, {shipped, Sites{}.pgdg_key_fingerprint}};
  LogLines out;
  ASSERT_TRUE(RunScript(base::Background(), out, work.str(), s)) << out.text;
  // Equality, not a search: the check prints this one line and nothing else.
  EXPECT_EQ(out.text, "signing key " + Sites{}.pgdg_key_fingerprint + " checked\n");
}

// The scripts' downloads have the same limits: a file without end stops at its cap, a site that
// stops sending ends the download after the stall limit, and a redirect is shown.
TEST(LinuxScripts, ScriptDownloadsHaveACapAndAStallLimit) {
  Site site;
  site.Put("f/ok.bin", "fine\n");
  // The text after the last colon is the port. The redirect case uses it to lead back to the same
  // server under the name localhost, so the final address differs from the one asked for.
  const std::string port = site.url().substr(site.url().rfind(':') + 1);
  struct Case {
    std::string name, path;
    bool ok;
    std::string want;
  };
  // Each wanted text names its own cause, so a download that fails for another reason does not
  // pass. Status 18 is curl's code for a transfer that ended before the announced length.
  const std::vector<Case> cases = {
      {"endless", "/_endless/endless.bin", false,
       "download of endless.bin stopped: it is larger than 1 MB, more than it can plausibly be"},
      {"stops sending", "/_hang/hang.bin", false, "download of hang.bin stalled: no data for 1 s"},
      {"cut short", "/_cut/cut.bin", false, "download of cut.bin failed (curl exit status 18)"},
      {"redirected", "/_redirect/localhost/" + port + "/f/ok.bin", true,
       "(ok.bin came from http://localhost:" + port + "/f/ok.bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir work;
    // The cap is given in KB: 1024 is the 1 MB of the first case's message. "$work" is left for
    // the script's shell, where it is the folder passed to RunScript.
    Script s{{"fetch \"$1\" \"$work/got\" 1024"}, {site.url() + c.path}};
    LogLines out;
    auto t0 = std::chrono::steady_clock::now();
    auto st =
        RunScript(base::WithTimeout(base::Background(), 20s), out, work.str(), s, std::chrono::seconds(1));
    // The stall limit is 1 s and the context's timeout 20 s, so an end within 10 s shows that the
    // download's own limits stopped it and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << out.text;
    EXPECT_NE(out.text.find(c.want), std::string::npos) << out.text;
    // A failed download must leave no partial file under the final name, where a later step could
    // take it for a whole one.
    EXPECT_EQ(fs::exists(work / "got"), c.ok);
  }
}

// Builds scripts and reads their echo lines without running any, so neither fakes nor a site are
// needed.
TEST(LinuxScripts, PerconaSeriesAndEchoes) {
  Sites sites;
  Platform deb = Bookworm("/tmp");
  struct Case {
    std::string series, repo, package;
  };
  // Series 9.9 has no entry of its own and falls back to the 8.4 repository and package.
  for (const Case& c : std::vector<Case>{{"2.4", "pxb-24", "percona-xtrabackup-24"},
                                         {"8.0", "pxb-80", "percona-xtrabackup-80"},
                                         {"8.4", "pxb-84-lts", "percona-xtrabackup-84"},
                                         {"9.9", "pxb-84-lts", "percona-xtrabackup-84"}}) {
    auto s = LinuxScript(deb, sites, LinuxComp("x", "xtrabackup", "X", c.series), "", "", false);
    ASSERT_TRUE(s);
    auto lines = EchoLines(*s);
    // The enable line may stand anywhere, but the install must be last, since apt finds the
    // package only once its repository is enabled.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "percona-release enable " + c.repo + " release"),
              lines.end());
    EXPECT_EQ(lines.back(), "apt_install " + c.package);
  }
  // Works on a copy, because deb is used again for the unknown kind below.
  Platform rhel = deb;
  rhel.family = "rhel";
  rhel.release = "";
  auto none = LinuxScript(rhel, sites, LinuxComp("mydumper", "mydumper", "mydumper"), "", "", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no mydumper package for this distribution was found on github.com/mydumper/mydumper/releases");
  // The echo trims the outer spaces and puts the quoted argument in place of "$1", but leaves
  // "$work/x" as written. A single quote cannot stand inside single quotes, so it's becomes
  // 'it'\''s': close, an escaped quote, open again.
  Script s{{"  curl -o \"$work/x\" \"$1\"  "}, {"https://h.example/it's"}};
  EXPECT_EQ(EchoLines(s), std::vector<std::string>{"curl -o \"$work/x\" 'https://h.example/it'\\''s'"});
  // An unknown kind gives an error that names it, not an empty script that would count as a
  // success.
  auto bad = LinuxScript(deb, sites, LinuxComp("x", "nonesuch", "X"), "", "", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nothing to install for nonesuch");
}

}  // namespace
}  // namespace brevane::toolinstall
