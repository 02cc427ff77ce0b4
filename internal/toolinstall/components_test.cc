// The platform, the needs of a catalogue and the component list with its states and reasons.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/store/store.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {
namespace {

// Checks how servers, jobs and a platform become a list of components, and how the platform itself
// is read and judged. The component tests build rows with Srv and JobOn, reduce them through
// NeedOf to Needs, hand those with a Platform to Components, and inspect the result with IDs, ByID
// and RecommendedIDs. FakeHave answers for the tools on the machine from what a test puts in it,
// so an empty one means nothing is installed. DetectOnThisHost is the exception: it reads the real
// machine and passes only where that matches its expectations.
class FakeHave final : public Have {
 public:
  // Keyed by program name, such as mysqldump, not by component id.
  std::map<std::string, Tool> tools;
  // Major versions whose PostgreSQL tools count as present.
  std::set<int> pg;
  Tool Get(std::string_view name) override {
    auto it = tools.find(std::string(name));
    return it == tools.end() ? Tool{} : it->second;
  }
  // The program name is ignored: one major in pg answers for whichever PostgreSQL tool is asked
  // about.
  bool PGExact(std::string_view, int major) override { return pg.count(major) > 0; }
};

Platform Windows() {
  Platform p;
  p.os = "windows";
  p.arch = "amd64";
  p.family = "windows";
  p.distro = "Windows";
  p.root = true;
  p.tools_dir = "C:/Brevane/tools";
  return p;
}

// Only the codename varies; distro and release stay those of Debian 12, so a test that checks a
// message naming the system must set distro as well.
Platform Debian(std::string codename = "bookworm") {
  Platform p;
  p.os = "linux";
  p.arch = "amd64";
  p.family = "debian";
  p.distro = "Debian GNU/Linux 12 (bookworm)";
  p.codename = std::move(codename);
  p.release = "12";
  p.root = true;
  return p;
}

// A MariaDB server also has the engine "mysql"; the tests set it apart by flavor and by the
// version text. The agent is left at its default, and a test that needs one sets agent_id
// afterwards.
store::Server Srv(int64_t id, std::string name, std::string engine, std::string version,
                  std::string flavor = "") {
  store::Server s;
  s.id = id;
  s.name = std::move(name);
  s.engine = std::move(engine);
  s.version = std::move(version);
  s.flavor = std::move(flavor);
  return s;
}

// The server is given by the id passed to Srv. An id that no server has is allowed, and one case
// below relies on it.
store::Job JobOn(std::string name, int64_t server, std::string method, bool enabled = true) {
  store::Job j;
  j.name = std::move(name);
  j.server_id = server;
  j.method = std::move(method);
  j.enabled = enabled;
  return j;
}

// Keeps the order of the list, so comparing the result checks the order as well as the members.
std::vector<std::string> IDs(const std::vector<Component>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

// The reference points into cs, so keep it only while that vector lives; on a temporary, read the
// field within the same expression. An unknown id records a test failure and yields an empty
// component, which lets the remaining expectations run.
const Component& ByID(const std::vector<Component>& cs, const std::string& id) {
  for (const auto& c : cs)
    if (c.id == id) return c;
  ADD_FAILURE() << "no component " << id;
  static Component none;
  return none;
}

// With no needs at all the list still offers a default entry for each kind of tool. The MySQL
// client id carries its series on Windows but not on Debian.
TEST(Components, EmptyCatalogueOnWindowsAndLinux) {
  FakeHave have;
  auto win = Components(have, Windows(), Needs{});
  EXPECT_EQ(IDs(win),
            (std::vector<std::string>{"mysql-client-8.4", "mariadb-client", "mariadb-backup",
                                      "xtrabackup-8.4", "mydumper", "postgresql-client-18", "rclone"}));
  // With no server to take a version from, Windows falls back to 11.4, while Debian leaves the
  // version empty, as checked further down.
  EXPECT_EQ(ByID(win, "mariadb-client").version, "11.4");
  EXPECT_EQ(ByID(win, "mariadb-backup").version, "11.4");
  // A component that cannot be installed stays in the list and explains itself in reason.
  EXPECT_FALSE(ByID(win, "xtrabackup-8.4").available);
  EXPECT_EQ(ByID(win, "xtrabackup-8.4").reason,
            "Percona XtraBackup has no Windows version: run Brevane (or an agent) on Linux for it");
  EXPECT_FALSE(ByID(win, "mydumper").available);
  for (const auto& c : win) EXPECT_FALSE(c.recommended) << c.id;

  auto lin = Components(have, Debian(), Needs{});
  EXPECT_EQ(IDs(lin),
            (std::vector<std::string>{"mysql-client", "mariadb-client", "mariadb-backup", "xtrabackup-8.4",
                                      "mydumper", "postgresql-client-18", "rclone"}));
  EXPECT_EQ(ByID(lin, "mysql-client").version, "");
  EXPECT_EQ(ByID(lin, "mariadb-client").version, "");
  EXPECT_TRUE(ByID(lin, "xtrabackup-8.4").available);
  EXPECT_TRUE(ByID(lin, "mydumper").available);
}

// The catalogue of the command's listing: a PostgreSQL 15 server and a MariaDB server.
TEST(Components, PostgreSQL15AndMariaDBOnDebian) {
  // Only the major of "15.8" reaches the component id and label. The second server has the engine
  // "mysql", yet must lead to the MariaDB client and not to the MySQL one.
  std::vector<store::Server> servers = {Srv(1, "pg-main", "postgres", "15.8"),
                                        Srv(2, "maria", "mysql", "10.11.6-MariaDB-log", "mariadb")};
  Needs n = NeedOf(servers, {}, {});
  FakeHave have;
  auto cs = Components(have, Debian(), n);
  const Component& pg = ByID(cs, "postgresql-client-15");
  EXPECT_TRUE(pg.recommended);
  EXPECT_EQ(pg.why, "PostgreSQL 15 servers: pg-main");
  EXPECT_EQ(pg.label, "PostgreSQL 15 client tools");
  EXPECT_TRUE(ByID(cs, "mariadb-client").recommended);
  EXPECT_EQ(ByID(cs, "mariadb-client").why, "MariaDB servers: maria");
  EXPECT_FALSE(ByID(cs, "mysql-client").recommended);
  // The ids come in list order, not in the order of the servers: MariaDB is first here although
  // the PostgreSQL server was given first.
  EXPECT_EQ(RecommendedIDs(cs), (std::vector<std::string>{"mariadb-client", "postgresql-client-15"}));
  // Once the PostgreSQL 15 tools are there, nothing is left to install for it.
  have.pg.insert(15);
  // Components is called again because the installed state is worked out during the call; cs still
  // holds the earlier answer.
  EXPECT_TRUE(ByID(Components(have, Debian(), n), "postgresql-client-15").installed);
}

// What Debian installs for the MySQL client component is the MariaDB client, so that counts as
// the component being there: otherwise --recommended installs it again on every run.
TEST(Components, DebianMySQLClientIsSatisfiedByMariaDBs) {
  std::vector<store::Server> servers = {Srv(1, "shop", "mysql", "8.0.36")};
  Needs n = NeedOf(servers, {}, {});
  FakeHave have;
  // The name says MySQL but the version text says MariaDB, which is the situation this test is
  // about.
  have.tools["mysqldump"] = {true, true, "mysqldump from 10.11.6-MariaDB"};
  have.tools["mariadb-dump"] = {true, true, "mariadb-dump from 10.11.6-MariaDB"};
  auto deb = Components(have, Debian(), n);
  EXPECT_TRUE(ByID(deb, "mysql-client").installed);
  EXPECT_TRUE(RecommendedIDs(deb).empty());
  Platform rhel = Debian();
  // Same tools and needs, with only the family changed: outside Debian's family a MariaDB
  // mysqldump does not stand in for the MySQL client.
  rhel.family = "rhel";
  EXPECT_FALSE(ByID(Components(have, rhel, n), "mysql-client").installed);
}

// Each case starts with nothing installed. The ids in want_ids need only be present, whereas
// recommended must match exactly, order included.
TEST(Components, SeriesVersionsAndJobs) {
  struct Case {
    std::string name;
    std::vector<store::Server> servers;
    std::vector<store::Job> jobs;
    Platform platform;
    std::vector<std::string> want_ids;  // components that must be present
    std::vector<std::string> recommended;
  };
  // The server behind an agent still gets mysql-client recommended, but its enabled physical job
  // does not make xtrabackup recommended.
  store::Server agent_srv = Srv(9, "far", "mysql", "8.0.30");
  agent_srv.agent_id = 3;
  // An empty MySQL version is read in two ways: the Windows client takes 8.4 for it, XtraBackup
  // takes 8.0. Otherwise XtraBackup follows the server: 5.7.44 gives 2.4 and 9.1.0 gives 8.4. In
  // the last case 16.2 and 16 share one component, and the text "PostgreSQL 16" adds no other.
  std::vector<Case> cases = {
      {"mysql series on windows, text order",
       {Srv(1, "a", "mysql", "8.0.36"), Srv(2, "b", "mysql", "5.7.44")},
       {},
       Windows(),
       {"mysql-client-5.7", "mysql-client-8.0"},
       {"mysql-client-5.7", "mysql-client-8.0"}},
      {"empty mysql version counts as 8.4",
       {Srv(1, "a", "mysql", "")},
       {},
       Windows(),
       {"mysql-client-8.4"},
       {"mysql-client-8.4"}},
      {"physical on 5.7",
       {Srv(1, "a", "mysql", "5.7.44")},
       {JobOn("p", 1, "physical")},
       Debian(),
       {"xtrabackup-2.4"},
       {"mysql-client", "xtrabackup-2.4"}},
      {"physical on empty version",
       {Srv(1, "a", "mysql", "")},
       {JobOn("p", 1, "physical")},
       Debian(),
       {"xtrabackup-8.0"},
       {"mysql-client", "xtrabackup-8.0"}},
      {"physical on 9.x",
       {Srv(1, "a", "mysql", "9.1.0")},
       {JobOn("p", 1, "physical")},
       Debian(),
       {"xtrabackup-8.4"},
       {"mysql-client", "xtrabackup-8.4"}},
      {"disabled job, missing server, agent, sql server contribute nothing",
       {agent_srv, Srv(4, "sql", "mssql", "16.0")},
       {JobOn("off", 9, "mydumper", false), JobOn("lost", 77, "mydumper"), JobOn("via-agent", 9, "physical")},
       Debian(),
       {"xtrabackup-8.4", "mydumper"},
       {"mysql-client"}},
      {"pg 16.2 and 16, PostgreSQL 16 ignored",
       {Srv(1, "a", "postgres", "16.2"), Srv(2, "b", "postgres", "16"),
        Srv(3, "c", "postgres", "PostgreSQL 16")},
       {},
       Debian(),
       {"postgresql-client-16"},
       {"postgresql-client-16"}},
  };
  for (const auto& c : cases) {
    FakeHave have;
    auto cs = Components(have, c.platform, NeedOf(c.servers, c.jobs, {}));
    auto ids = IDs(cs);
    for (const auto& id : c.want_ids)
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << c.name << ": " << id;
    EXPECT_EQ(RecommendedIDs(cs), c.recommended) << c.name;
  }
}

// As text "10.6.16" would sort after "10.11.6", because 6 is greater than 1; compared as numbers,
// 11 beats 6. One version is installed for both servers, yet why names both.
TEST(Components, MariaDBVersionIsTheNewestNumerically) {
  std::vector<store::Server> servers = {Srv(1, "a", "mysql", "10.6.16-MariaDB", "mariadb"),
                                        Srv(2, "b", "mysql", "10.11.6-MariaDB", "mariadb")};
  FakeHave have;
  auto cs = Components(have, Windows(), NeedOf(servers, {}, {}));
  EXPECT_EQ(ByID(cs, "mariadb-client").version, "10.11.6");
  EXPECT_EQ(ByID(cs, "mariadb-backup").note,
            "mariadb-backup must match the server version: this installs 10.11.6");
  EXPECT_EQ(ByID(cs, "mariadb-client").why, "MariaDB servers: a, b");
}

TEST(Components, XtraBackupInstalledOnlyForItsSeries) {
  std::vector<store::Server> servers = {Srv(1, "a", "mysql", "8.4.2")};
  FakeHave have;
  // The series is taken from this text: 8.0.35 is an 8.0 build, while the server needs 8.4.
  have.tools["xtrabackup"] = {true, false, "xtrabackup version 8.0.35-31 based on MySQL server 8.0.35"};
  EXPECT_FALSE(
      ByID(Components(have, Debian(), NeedOf(servers, {JobOn("p", 1, "physical")}, {})), "xtrabackup-8.4")
          .installed);
  // Without a physical job no particular series is needed, so the same 8.0 build counts as
  // installed even though the component is named for 8.4.
  EXPECT_TRUE(ByID(Components(have, Debian(), NeedOf(servers, {}, {})), "xtrabackup-8.4").installed);
}

// On focal, PostgreSQL 17 is the last major that can be installed, so 17.1 is served and 18.0 is
// refused. The refusal quotes the distro text, which is why the test sets it along with the
// codename.
TEST(Components, OldReleasesAndContainers) {
  FakeHave have;
  std::vector<store::Server> servers = {Srv(1, "a", "postgres", "17.1"), Srv(2, "b", "postgres", "18.0")};
  Platform focal = Debian("focal");
  focal.distro = "Ubuntu 20.04.6 LTS";
  auto cs = Components(have, focal, NeedOf(servers, {}, {}));
  EXPECT_TRUE(ByID(cs, "postgresql-client-17").available);
  EXPECT_FALSE(ByID(cs, "postgresql-client-18").available);
  EXPECT_EQ(ByID(cs, "postgresql-client-18").reason,
            "the PostgreSQL project no longer packages new versions for Ubuntu 20.04.6 LTS (it stops at "
            "PostgreSQL 17) "
            "and pg_dump must be at least the server's version: run Brevane (or an agent) on a newer release "
            "(Ubuntu "
            "22.04 or later, Debian 12 or later), or upgrade this one");

  // Windows is used because two of its components are unavailable even outside a container, so the
  // loop can tell a reason that was kept from one the container rule set.
  Platform boxed = Windows();
  boxed.container = "docker";
  auto in_box = Components(have, boxed, Needs{});
  const std::string why =
      "Brevane runs in a container: its tools come with the image (a newer tool is a newer image)";
  for (const auto& c : in_box) {
    EXPECT_FALSE(c.available) << c.id;
    if (c.kind == "xtrabackup" || c.kind == "mydumper")
      EXPECT_NE(c.reason, why) << c.id;  // unavailable before: keeps its own reason
    else
      EXPECT_EQ(c.reason, why) << c.id;
  }
}

TEST(Components, NamesAndVersionOrder) {
  // Names are sorted first, then at most three are shown and the rest counted: five names leave 2
  // more. Exactly three get no tail.
  EXPECT_EQ(Names({"e", "c", "a", "d", "b"}), "a, b, c and 2 more");
  EXPECT_EQ(Names({"c", "a", "b"}), "a, b, c");
  EXPECT_TRUE(VersionLess("10.6.16", "10.11.6"));
  EXPECT_FALSE(VersionLess("10.11.6", "10.6.16"));
  // When one version runs out of parts first, it is the lesser, even if the other's extra part is
  // zero.
  EXPECT_TRUE(VersionLess("10.11", "10.11.0"));
  // Blanks around the text and the suffix are dropped, leaving the first two numbers.
  EXPECT_EQ(MySQLSeries(" 8.0.36-log "), "8.0");
  EXPECT_EQ(XtraSeries("5.7.44"), "2.4");
  // Text without a version gets the same 8.0 as an empty version.
  EXPECT_EQ(XtraSeries("junk"), "8.0");
}

TEST(Platform, CanInstallRules) {
  struct Case {
    Platform p;
    bool can;
    std::string reason;
  };
  // The refused platforms each start from an accepted Debian and spoil one condition, so the
  // reason can be tied to that condition. The uid is set because the message quotes it.
  Platform unknown = Debian();
  unknown.family = "";
  Platform user = Debian();
  user.root = false;
  user.uid = 1000;
  Platform boxed = Debian();
  boxed.container = "podman";
  Platform other = Debian();
  other.os = "freebsd";
  std::vector<Case> cases = {
      {Debian(), true, ""},
      {Windows(), true, ""},
      {unknown, false,
       "this Linux distribution is not supported: install the tools with its package manager (see below)"},
      {user, false,
       "Brevane runs as uid 1000, not root: run sudo brevane tools install --recommended on this server"},
      {boxed, false,
       "Brevane runs in a container: its tools come with the image (a newer tool is a newer image)"},
      {other, false, "one-click install is available on Linux and Windows"},
  };
  for (const auto& c : cases) {
    auto [can, reason] = c.p.CanInstall();
    EXPECT_EQ(can, c.can) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

// Detect runs on the build host (Debian 12 here).
TEST(Platform, DetectOnThisHost) {
  Platform p = Detect();
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.family, "debian");
  EXPECT_EQ(p.codename, "bookworm");
  EXPECT_EQ(p.release, "12");
  EXPECT_NE(p.distro.find("Debian"), std::string::npos);
  // Compared with the effective user, so the test passes both as root and as an ordinary user.
  EXPECT_EQ(p.root, ::geteuid() == 0);
  EXPECT_TRUE(p.tools_dir.empty());
  // The conversion to JSON leaves tools_dir out when it is empty instead of writing an empty
  // string.
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j["codename"], "bookworm");
  EXPECT_FALSE(j.contains("tools_dir"));
}

// ParseOSRelease takes the text itself, so other distributions can be tried on one host. Rocky
// reaches "rhel" and Ubuntu "debian"; an unknown one gets an empty family, which CanInstall
// refuses. Quotes around values are removed, and a value with other characters is dropped whole,
// not shortened: '12;rm' gives "" and not "12".
TEST(Platform, OSReleaseFamilies) {
  struct Case {
    std::string text, family, codename, release;
  };
  std::vector<Case> cases = {
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\nUBUNTU_CODENAME=jammy\nVERSION_CODENAME=jammy\n",
       "debian", "jammy", "22.04"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n", "rhel", "", "9.3"},
      {"ID=arch\n", "", "", ""},
      // A codename or release that is not a plain word is not taken.
      {"ID=debian\nVERSION_CODENAME=\"x$(id)\"\nVERSION_ID='12;rm'\n", "debian", "", ""},
  };
  for (const auto& c : cases) {
    OSRelease r = ParseOSRelease(c.text);
    EXPECT_EQ(r.family, c.family) << c.text;
    EXPECT_EQ(r.codename, c.codename) << c.text;
    EXPECT_EQ(r.release, c.release) << c.text;
  }
}

}  // namespace
}  // namespace brevane::toolinstall
