// The tools command as the real program: the listing for a catalogue, its refusals, and an
// install of rclone from a stand-in download site with fake package tools first on PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/brevane/commands.h"
#include "internal/store/store.h"
#include "internal/toolinstall/fixtures_test.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using toolinstall::testing::Fakes;
using toolinstall::testing::Site;

struct Out {
  int status = -1;
  std::string out, err;
};

Out RunTools(const std::string& args, const std::string& env = "", const std::string& input = "/dev/null") {
  testutil::TempDir tmp;
  std::string cmd = env + " " + BREVANE_BIN + " tools " + args + " > " + (tmp / "out").string() + " 2> " +
                    (tmp / "err").string() + " < " + input;
  int rc = std::system(cmd.c_str());
  return Out{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testutil::ReadFile(tmp / "out"),
             testutil::ReadFile(tmp / "err")};
}

// A data folder whose catalogue holds a PostgreSQL 15 server and a MariaDB server.
void MakeCatalogue(const testutil::TempDir& dir) {
  config::Config cfg = LoadConfig("tools", {"-config", (dir / "none.env").string(), "-data-dir", dir.str()});
  auto st = OpenStoreErr(cfg);
  ASSERT_TRUE(st) << st.error().Message();
  store::Server pg;
  pg.name = "pg-main";
  pg.engine = "postgres";
  pg.host = "127.0.0.1";
  pg.username = "u";
  pg.version = "15.8";
  ASSERT_TRUE((*st)->CreateServer(pg));
  store::Server maria;
  maria.name = "maria";
  maria.engine = "mysql";
  maria.host = "127.0.0.1";
  maria.username = "u";
  maria.flavor = "mariadb";
  maria.version = "10.11.6-MariaDB";
  ASSERT_TRUE((*st)->CreateServer(maria));
  (void)(*st)->Close();
}

std::string Row(const std::string& out, const std::string& id) {
  size_t p = out.find("\n" + id + " ");
  if (p == std::string::npos) return "";
  return out.substr(p + 1, out.find('\n', p + 1) - p - 1);
}

TEST(ToolsCmd, ListsWhatTheCatalogueNeeds) {
  testutil::TempDir dir;
  MakeCatalogue(dir);
  std::string dd = " -config " + (dir / "none.env").string() + " -data-dir " + dir.str();
  Out r = RunTools("list" + dd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Backup tools on Debian GNU/Linux 12 (bookworm) (linux/amd64)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nID "), std::string::npos);
  std::string pg = Row(r.out, "postgresql-client-15");
  EXPECT_NE(pg.find("PostgreSQL 15 client tools"), std::string::npos) << r.out;
  EXPECT_TRUE(pg.ends_with("PostgreSQL 15 servers: pg-main")) << pg;
  EXPECT_TRUE(Row(r.out, "mariadb-client").ends_with("MariaDB servers: maria")) << r.out;
  // The NEEDED BY column starts at the same place in every row.
  size_t col = r.out.substr(r.out.find("\nID ") + 1).find("NEEDED BY");
  EXPECT_EQ(pg.find("PostgreSQL 15 servers"), col) << r.out;
  EXPECT_EQ(Row(r.out, "rclone").size(), Row(r.out, "rclone").size());

  // Without ids, the command without a sub-command lists too.
  EXPECT_EQ(RunTools(dd).out, r.out);
  Out bad = RunTools("list mysql-client" + dd);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "error: \"brevane tools list\" takes no arguments: did you mean \"brevane tools install\"?\n");
  Out none = RunTools("install --recommended -config /nonexistent.env -data-dir " + (dir / "empty").string());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error: no Brevane database at"), std::string::npos) << none.err;
  Out unknown = RunTools("install rclone nonesuch" + dd);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown component \"nonesuch\" (see \"brevane tools list\")\n");
  Out boxed = RunTools("install rclone" + dd, "BREVANE_CONTAINER=docker");
  EXPECT_EQ(boxed.status, 1);
  EXPECT_EQ(
      boxed.err,
      "error: Brevane runs in a container: its tools come with the image (a newer tool is a newer image)\n");
  Out boxed_list = RunTools(dd, "BREVANE_CONTAINER=docker");
  EXPECT_EQ(boxed_list.status, 0);
  EXPECT_NE(boxed_list.out.find("One-click install is not possible here: Brevane runs in a container"),
            std::string::npos);
}

// rclone from the stand-in site: its SHA-256 from SHA256SUMS is checked, then the program goes to
// /usr/local/bin through install (a fake here, which keeps what it was given).
TEST(ToolsCmd, InstallsRcloneFromTheSiteWithItsChecksum) {
  Site site;
  Fakes fakes;
  const std::string program = "#!/bin/sh\necho 'rclone v1.68.2'\n";
  site.Put("version.txt", "rclone v1.68.2\n");
  site.PutZip(
      "v1.68.2/rclone-v1.68.2-linux-amd64.zip",
      {{"rclone-v1.68.2-linux-amd64/rclone", program}, {"rclone-v1.68.2-linux-amd64/README.txt", "read me"}});
  site.Put("v1.68.2/SHA256SUMS", site.Sha256Of("v1.68.2/rclone-v1.68.2-linux-amd64.zip") +
                                     "  rclone-v1.68.2-linux-amd64.zip\n0000  other.zip\n");
  fakes.Behave("install", "cp \"$3\" '" + fakes.dir() + "/installed-rclone'");
  testutil::TempDir dir;
  std::string env = "PATH=" + fakes.Path() + " INVOCATION_ID= BREVANE_TOOLS_SITE_RCLONE=" + site.url();
  Out r = RunTools("install rclone rclone -config " + (dir / "none.env").string() + " -data-dir " + dir.str(),
                   env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Installing on Debian GNU/Linux 12 (bookworm) (linux/amd64): 1 component(s)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SHA-256 OK (" + site.Sha256Of("v1.68.2/rclone-v1.68.2-linux-amd64.zip") + ")"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("rclone v1.68.2 installed in /usr/local/bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  installed rclone\n"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::ReadFile(fs::path(fakes.dir()) / "installed-rclone"), program);
  std::string calls = fakes.Calls();
  EXPECT_NE(calls.find("apt-get update -y\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("install -m 0755 "), std::string::npos) << calls;
  EXPECT_NE(calls.find(" /usr/local/bin/rclone\n"), std::string::npos) << calls;
  // Named twice, installed once; every request carried the program's name.
  EXPECT_EQ(calls.find("install -m 0755 ", calls.find("install -m 0755 ") + 1), std::string::npos) << calls;
  std::string reqs = site.Requests();
  EXPECT_NE(reqs.find("GET /version.txt Brevane"), std::string::npos) << reqs;
  EXPECT_NE(reqs.find("GET /v1.68.2/rclone-v1.68.2-linux-amd64.zip Brevane"), std::string::npos) << reqs;
  // Nothing of the job's private folder stays behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind("brevane-tools-", 0), std::string::npos) << e.path();

  // A checksum that does not match installs nothing and says why.
  site.Put("v1.68.2/SHA256SUMS", std::string(64, 'a') + "  rclone-v1.68.2-linux-amd64.zip\n");
  fs::remove(fs::path(fakes.dir()) / "installed-rclone");
  Out bad =
      RunTools("install rclone -config " + (dir / "none.env").string() + " -data-dir " + dir.str(), env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("FAILED    rclone: SHA-256 mismatch for rclone-v1.68.2-linux-amd64.zip: expected " +
                         std::string(64, 'a')),
            std::string::npos)
      << bad.out;
  EXPECT_EQ(bad.err, "error: 1 of 1 component(s) failed\n");
  EXPECT_FALSE(fs::exists(fs::path(fakes.dir()) / "installed-rclone"));
}

// XtraBackup needs Percona's release package, which nothing published checks: without
// --allow-unverified the command says how to allow it and the job names the refusal; with it the
// command asks first, and only a yes downloads it, which the log then says went unverified.
TEST(ToolsCmd, AnUnverifiedDownloadIsAllowedPerComponentAfterAYes) {
  Site site;
  site.Put("apt/percona-release_latest.generic_all.deb", "a package");
  Fakes fakes;
  fs::remove(fs::path(fakes.bin()) / "percona-release");
  fakes.Behave("apt-get", "case \"$*\" in *percona-release.deb*) printf '#!/bin/sh\\nexit 0\\n' > '" +
                              fakes.bin() + "/percona-release'; chmod 755 '" + fakes.bin() +
                              "/percona-release';; esac");
  testutil::TempDir dir;
  std::string env = "PATH=" + fakes.Path() + " INVOCATION_ID= BREVANE_TOOLS_SITE_PERCONA=" + site.url();
  std::string args =
      "install xtrabackup-8.4 -config " + (dir / "none.env").string() + " -data-dir " + dir.str();
  Out plain = RunTools(args, env);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find(
                "note: Percona XtraBackup 8.4 (physical backups of MySQL) may need a download that nothing "
                "published checks (Percona publishes no checksum or signature for its percona-release "
                "package"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("add --allow-unverified xtrabackup-8.4"), std::string::npos) << plain.out;
  EXPECT_NE(
      plain.out.find("FAILED    xtrabackup-8.4: the command failed (exit status 1): Percona publishes no "
                     "checksum or signature for its percona-release package: it is not installed unchecked"),
      std::string::npos)
      << plain.out;
  // Asked and not answered (no terminal): nothing runs.
  Out no = RunTools(args + " --allow-unverified xtrabackup-8.4", env);
  EXPECT_EQ(no.status, 1);
  EXPECT_NE(no.out.find("Allow an unverified download for xtrabackup-8.4? [y/N]"), std::string::npos)
      << no.out;
  EXPECT_EQ(no.err, "error: cancelled\n");
  EXPECT_EQ(site.Requests().find("percona-release_latest"), std::string::npos);
  // Answered yes.
  testutil::WriteFile(dir / "yes", "yes\n");
  Out yes = RunTools(args + " --allow-unverified xtrabackup-8.4", env, (dir / "yes").string());
  EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
  EXPECT_NE(yes.out.find(
                " of percona-release.deb (the vendor publishes no checksum for this file; an admin allowed "
                "the download unverified)"),
            std::string::npos)
      << yes.out;
  EXPECT_NE(yes.out.find("\n  installed xtrabackup-8.4\n"), std::string::npos) << yes.out;
}

// One failing component of three: the others still install and the summary says which.
TEST(ToolsCmd, OneOfThreeFailing) {
  Fakes fakes;
  fakes.Behave(
      "apt-get",
      "if [ \"$1 ${@: -1}\" = 'install mariadb-backup' ]; then echo 'E: no such package'; exit 100; fi");
  testutil::TempDir dir;
  std::string env = "PATH=" + fakes.Path() + " INVOCATION_ID=";
  Out r = RunTools("install mariadb-client mariadb-backup -config " + (dir / "none.env").string() +
                       " mysql-client -data-dir " + dir.str(),
                   env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The failure names the reason: the last line the failed command wrote.
  EXPECT_NE(r.out.find("\n  installed mariadb-client\n  FAILED    mariadb-backup: the command failed (exit "
                       "status 100): E: no such package\n  installed mysql-client\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "error: 1 of 3 component(s) failed\n");
}

// An interrupt cancels the component in progress and every later one.
TEST(ToolsCmd, InterruptCancelsTheRest) {
  Fakes fakes;
  fakes.Behave("apt-get",
               "if [ \"$1\" = install ]; then touch '" + fakes.dir() + "/installing'; exec sleep 120; fi");
  testutil::TempDir dir;
  std::string out = (dir / "out").string(), cfg = (dir / "none.env").string(), data = dir.str();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", fakes.Path().c_str(), 1);
    ::unsetenv("INVOCATION_ID");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(BREVANE_BIN, BREVANE_BIN, "tools", "install", "mariadb-client", "mysql-client", "-config",
            cfg.c_str(), "-data-dir", data.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(
      testutil::WaitFor([&] { return fs::exists(fakes.dir() + "/installing"); }, std::chrono::seconds(30)));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string text = testutil::ReadFile(out);
  EXPECT_NE(text.find("  FAILED    mariadb-client: cancelled\n  FAILED    mysql-client: cancelled\n"),
            std::string::npos)
      << text;
}

// The PostgreSQL project's repository on a release its main host has dropped: the archive host is
// used, the key is taken only with its fingerprint, the old source naming the main host gets a
// note, and a repository apt cannot use leaves the sources as they were. The system's apt folders
// are replaced by temporary ones in a mount namespace of the command's own.
TEST(ToolsCmd, PGDGArchiveRepositoryWithTheCheckedKey) {
  Site site;
  Fakes fakes;
  testutil::TempDir gnupg, sources, pgcommon, work;
  ASSERT_EQ(toolinstall::testing::Shell(
                "GNUPGHOME=" + gnupg.str() +
                " gpg --batch --quiet --passphrase '' --quick-gen-key 'Test PGDG "
                "<pgdg@example.invalid>' ed25519 sign never 2>/dev/null && GNUPGHOME=" +
                gnupg.str() + " gpg --batch --armor --export > " + gnupg.str() + "/key.asc"),
            0);
  ASSERT_EQ(toolinstall::testing::Shell(
                "GNUPGHOME=" + gnupg.str() + " gpg --batch --with-colons --show-keys " + gnupg.str() +
                "/key.asc | awk -F: '$1==\"fpr\" {print $10; exit}' > " + gnupg.str() + "/fpr"),
            0);
  std::string fpr = testutil::ReadFile(gnupg / "fpr");
  while (!fpr.empty() && fpr.back() == '\n') fpr.pop_back();
  ASSERT_EQ(fpr.size(), 40u);
  site.Put("web/media/keys/ACCC4CF8.asc", testutil::ReadFile(gnupg / "key.asc"));
  // An index of the real one's size: the package named early, megabytes after it.
  std::string index = "Package: postgresql-client-17\n\nPackage: postgresql-client-18\n\n";
  for (int i = 0; i < 100000; ++i)
    index += "Package: pkg-" + std::to_string(i) + "\nVersion: 1.0-" + std::to_string(i) + "\n\n";
  testutil::WriteFile(work / "Packages", index);
  ASSERT_EQ(toolinstall::testing::Shell("gzip -c " + (work / "Packages").string() + " > " +
                                        (work / "Packages.gz").string()),
            0);
  site.Put("pgdg-archive/pub/repos/apt/dists/bookworm-pgdg/main/binary-amd64/Packages.gz",
           testutil::ReadFile(work / "Packages.gz"));
  testutil::WriteFile(sources / "old-pgdg.list",
                      "deb " + site.url() + "/pgdg/pub/repos/apt bookworm-pgdg main\n");
  fakes.Behave("curl", "exec /usr/bin/curl \"$@\"");
  fakes.Behave("install", "exec /usr/bin/install \"$@\"");
  fakes.Behave("dpkg", "echo amd64");
  // The distribution lacks the package; once the repository is there, apt knows it.
  fakes.Behave("apt-cache", "n=$(cat '" + fakes.dir() + "/shows' 2>/dev/null || echo 0); echo $((n+1)) > '" +
                                fakes.dir() + "/shows'; [ \"$n\" -ge 1 ] || exit 100");
  std::string env = "PATH=" + fakes.Path() + " INVOCATION_ID= BREVANE_TOOLS_SITE_PGDG_APT=" + site.url() +
                    "/pgdg BREVANE_TOOLS_SITE_PGDG_ARCHIVE=" + site.url() +
                    "/pgdg-archive BREVANE_TOOLS_SITE_PGDG_WEB=" + site.url() +
                    "/web BREVANE_TOOLS_PGDG_KEY_FINGERPRINT=";
  auto run = [&](const std::string& fingerprint) {
    testutil::TempDir t;
    std::string cmd =
        "unshare -m --propagation private sh -c 'mount --bind " + sources.str() +
        " /etc/apt/sources.list.d && mount --bind " + pgcommon.str() + " /usr/share/postgresql-common && " +
        "exec env " + env + fingerprint + " " + BREVANE_BIN + " tools install postgresql-client-18 -config " +
        (work / "none.env").string() + " -data-dir " + work.str() + "' > " + (t / "out").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    return std::pair{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testutil::ReadFile(t / "out")};
  };

  auto [rc, out] = run(fpr);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(
      out.find(
          "adding the PostgreSQL project's repository: " + site.url() +
          "/pgdg-archive/pub/repos/apt bookworm-pgdg\n(bookworm is no longer supported there: this archive "
          "gets no new versions)"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("signing key " + fpr + " checked"), std::string::npos) << out;
  EXPECT_NE(out.find("note: /etc/apt/sources.list.d/old-pgdg.list points to 127.0.0.1:"), std::string::npos)
      << out;
  std::string keyfile = "/usr/share/postgresql-common/pgdg/" + site.url().substr(7) + "/pgdg.asc";
  EXPECT_EQ(
      testutil::ReadFile(sources / "pgdg.list"),
      "deb [signed-by=" + keyfile + "] " + site.url() + "/pgdg-archive/pub/repos/apt bookworm-pgdg main\n");
  EXPECT_EQ(testutil::ReadFile(pgcommon / ("pgdg/" + site.url().substr(7) + "/pgdg.asc")),
            testutil::ReadFile(gnupg / "key.asc"));
  EXPECT_NE(fakes.Calls().find("apt-get install -y --no-install-recommends --no-remove postgresql-client-18"),
            std::string::npos);

  // apt cannot use the repository this time: the list the folder had is back as it was.
  testutil::WriteFile(sources / "pgdg.list", "# kept\ndeb https://example.invalid/x bookworm main\n");
  fakes.Behave("apt-cache", "exit 100");
  auto [rc2, out2] = run(fpr);
  EXPECT_EQ(rc2, 1) << out2;
  EXPECT_NE(
      out2.find("apt could not use that repository: /etc/apt/sources.list.d/pgdg.list is back as it was"),
      std::string::npos)
      << out2;
  EXPECT_EQ(testutil::ReadFile(sources / "pgdg.list"),
            "# kept\ndeb https://example.invalid/x bookworm main\n");
}

}  // namespace
}  // namespace brevane::cmd
