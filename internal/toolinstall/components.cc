// What the configuration needs and the list of installable components.

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/store/store.h"
#include "internal/toolinstall/fetch.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace {

// Needs at least "major.minor" at the start and ignores what follows: "8.0.36-28" gives 8 and 0. A
// bare "16" does not match, which is why NeedOf has a second way to read PostgreSQL versions.
const RE2& VersionPattern() {
  static const RE2 re(R"(^(\d+)\.(\d+)(?:\.(\d+))?)");
  return re;
}

// Either field is enough, so a server without a flavor is still recognised by a version such as
// "10.11.6-MariaDB".
bool IsMariaDB(const store::Server& s) {
  return LowerText(s.flavor) == "mariadb" || LowerText(s.version).find("mariadb") != std::string::npos;
}

// The last major the PostgreSQL project's apt repository packages for an old release.
const std::map<std::string, int>& PGDGLastMajor() {
  // Keyed by the release's codename. A codename that is not listed has no limit in Components.
  static const std::map<std::string, int> m = {
      {"bionic", 15}, {"buster", 16}, {"focal", 17}, {"bullseye", 18}};
  return m;
}

}  // namespace

// "8.0.36" gives "8.0"; a text that does not start with a dotted number gives "". Callers choose
// their own fallback for that: NeedOf takes "8.4", XtraSeries "8.0".
std::string MySQLSeries(std::string_view version) {
  std::string v = TrimText(version), major, minor;
  if (!RE2::PartialMatch(v, VersionPattern(), &major, &minor)) return "";
  return major + "." + minor;
}

// Maps a server version to the XtraBackup series for it: 5.7 needs 2.4, 8.0 and unreadable
// versions need 8.0, and later series such as 8.4 or 9.1 get 8.4.
std::string XtraSeries(std::string_view version) {
  std::string s = MySQLSeries(version);
  if (s.empty() || s == "8.0") return "8.0";
  if (s == "5.7") return "2.4";
  return "8.4";
}

// Compares part by part as numbers: "10.6" is less than "10.11" because 6 < 11, where a comparison
// of the texts would say the opposite. A part that is not all digits counts as 0.
bool VersionLess(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    std::vector<long long> out;
    size_t start = 0;
    while (true) {
      size_t dot = v.find('.', start);
      std::string part(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      long long n = 0;
      // At most 17 digits pass, which fits a long long, so std::stoll cannot throw for overflow.
      bool ok = !part.empty() && part.size() < 18 && std::all_of(part.begin(), part.end(), ::isdigit);
      if (ok) n = std::stoll(part);
      out.push_back(n);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  // All shared parts are equal, so the shorter version is the lesser: "10.6" comes before
  // "10.6.0".
  return pa.size() < pb.size();
}

// Takes the list by value because it sorts it. Up to three names are shown in full; five names
// give "a, b, c and 2 more".
std::string Names(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  std::string out;
  size_t shown = list.size() >= 4 ? 3 : list.size();
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + list[i];
  if (list.size() >= 4) out += fmt::format(" and {} more", list.size() - 3);
  return out;
}

// Sorts servers, jobs and storages into the groups that Components turns into recommendations.
// Each group holds the names to show as the reason, under the version or series they need where
// that matters.
Needs NeedOf(const std::vector<store::Server>& servers, const std::vector<store::Job>& jobs,
             const std::vector<store::Storage>& storages) {
  Needs n;
  // The pointers lead into servers, which is not changed during the call.
  std::map<int64_t, const store::Server*> by_id;
  for (const auto& s : servers) by_id[s.id] = &s;
  for (const auto& s : servers) {
    // An empty engine counts as MySQL.
    if (s.engine.empty() || s.engine == "mysql") {
      if (IsMariaDB(s)) {
        std::string key = TrimText(s.version);
        // Cuts the suffix: "10.11.6-MariaDB" becomes "10.11.6". Without a dash find gives npos and
        // the whole text stays.
        key = key.substr(0, key.find('-'));
        // Must run before the next line, whose operator[] creates the key; the other way round
        // mariadb_order would stay empty. Together they ensure that each key in mariadb_order
        // exists in mariadb_versions, which Components relies on.
        if (!n.mariadb_versions.count(key)) n.mariadb_order.push_back(key);
        n.mariadb_versions[key].push_back(s.name);
      } else {
        std::string key = MySQLSeries(s.version);
        n.mysql_series[key.empty() ? "8.4" : key].push_back(s.name);
      }
    } else if (s.engine == "postgres") {
      std::string v = TrimText(s.version), major;
      int m = 0;
      // "16.2" gives 16 here, a bare "16" in the next branch, where fewer than 9 digits keep the
      // number within an int. Any other text names no major, so the server is skipped.
      if (RE2::PartialMatch(v, VersionPattern(), &major)) {
        m = std::atoi(major.c_str());
      } else if (!v.empty() && v.size() < 9 && std::all_of(v.begin(), v.end(), ::isdigit)) {
        m = std::atoi(v.c_str());
      } else {
        continue;
      }
      n.pg_majors[m].push_back(s.name);
    }
  }
  for (const auto& j : jobs) {
    auto it = by_id.find(j.server_id);
    // A disabled job, or one whose server is not in the list, needs no tool.
    if (it == by_id.end() || !j.enabled) continue;
    const store::Server& s = *it->second;
    // A mydumper job counts wherever its server is; a physical job counts only when the server has
    // no agent_id set.
    if (j.method == "mydumper") {
      n.mydumper_jobs.push_back(j.name);
    } else if (j.method == "physical" && !s.agent_id) {
      if (IsMariaDB(s))
        n.mariabackup_jobs.push_back(j.name);
      else
        n.xtra_series[XtraSeries(s.version)].push_back(j.name);
    }
  }
  for (const auto& st : storages)
    if (st.type != "local") n.rclone_storages.push_back(st.name);
  return n;
}

// Builds the list in a fixed order of kinds. Each component starts from base, gets its installed
// state from have and its recommendation from needs, and is then moved into the list. Whether this
// platform can install at all is applied last, over the finished list.
std::vector<Component> Components(Have& have, const Platform& p, const Needs& needs) {
  const bool win = p.os == "windows";
  std::vector<Component> out;
  auto base = [](std::string id, std::string kind, std::string label, std::vector<std::string> tools) {
    Component c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.label = std::move(label);
    c.tools = std::move(tools);
    return c;
  };
  // Without names the component stays as it was: listed, but not recommended. With names it gets a
  // reason such as "mydumper jobs: nightly, weekly".
  auto need = [](Component& c, const std::string& lead, const std::vector<std::string>& names) {
    if (names.empty()) return;
    c.recommended = true;
    c.why = lead + Names(names);
  };

  // 1. MySQL client.
  Have::Tool dump = have.Get("mysqldump");
  // A mysqldump that comes from MariaDB does not count as the MySQL client.
  bool mysql_installed = dump.found && !dump.mariadb;
  const std::vector<std::string> kMySQLTools = {"mysqldump", "mysql", "mysqlbinlog"};
  if (win) {
    std::vector<std::string> series;
    for (const auto& [k, v] : needs.mysql_series) series.push_back(k);
    // Without MySQL servers one series is still offered; the lookup below then finds no names, so
    // it is not recommended.
    if (series.empty()) series.push_back("8.4");
    for (const auto& s : series) {
      Component c = base("mysql-client-" + s, "mysql-client", "MySQL " + s + " client", kMySQLTools);
      c.version = s;
      c.installed = mysql_installed;
      auto it = needs.mysql_series.find(s);
      if (it != needs.mysql_series.end()) need(c, "MySQL servers: ", it->second);
      c.unverified = "MySQL publishes no checksum for its Windows archives";
      out.push_back(std::move(c));
    }
  } else {
    Component c = base("mysql-client", "mysql-client", "MySQL client", kMySQLTools);
    // Outside Windows there is one client for all series, so the servers of every series are
    // joined into one reason.
    std::vector<std::string> all;
    for (const auto& [k, v] : needs.mysql_series) all.insert(all.end(), v.begin(), v.end());
    if (p.family == "debian") {
      c.note = "on Debian, where Oracle's client is not packaged, the MariaDB client is installed instead";
      // What gets installed there is the MariaDB client, so that is what satisfies the component:
      // otherwise every recommended install would reinstall it.
      Have::Tool mdump = have.Get("mariadb-dump");
      c.installed = dump.found || (mdump.found && mdump.mariadb);
    } else {
      c.installed = mysql_installed;
    }
    need(c, "MySQL servers: ", all);
    out.push_back(std::move(c));
  }

  // 2. MariaDB client and 3. MariaBackup.
  std::string mariadb_version;
  // Picks the highest known version: of 10.6.16 and 10.11.6 it takes 10.11.6. Servers without a
  // version are passed over, and if none is left the default below applies.
  for (const auto& k : needs.mariadb_order) {
    if (k.empty()) continue;
    if (mariadb_version.empty() || VersionLess(mariadb_version, k)) mariadb_version = k;
  }
  if (mariadb_version.empty()) mariadb_version = "11.4";
  {
    Component c = base("mariadb-client", "mariadb-client", "MariaDB client",
                       {"mariadb-dump", "mariadb", "mariadb-binlog"});
    Have::Tool t = have.Get("mariadb-dump");
    c.installed = t.found && t.mariadb;
    std::vector<std::string> all;
    for (const auto& k : needs.mariadb_order) {
      // at() cannot throw here, since NeedOf enters each key in both containers.
      const auto& v = needs.mariadb_versions.at(k);
      all.insert(all.end(), v.begin(), v.end());
    }
    need(c, "MariaDB servers: ", all);
    if (win) c.version = mariadb_version;
    out.push_back(std::move(c));
  }
  {
    Component c = base("mariadb-backup", "mariadb-backup", "MariaBackup (physical backups of MariaDB)",
                       {"mariabackup", "mbstream"});
    c.installed = have.Get("mariabackup").found;
    need(c, "physical backup jobs: ", needs.mariabackup_jobs);
    if (win) {
      c.version = mariadb_version;
      c.note = "mariadb-backup must match the server version: this installs " + mariadb_version;
    } else {
      c.note = "the version of your distribution's repositories: it must match the server's";
    }
    out.push_back(std::move(c));
  }

  // 4. XtraBackup.
  {
    std::vector<std::string> series;
    for (const auto& [k, v] : needs.xtra_series) series.push_back(k);
    if (series.empty()) series.push_back("8.4");
    Have::Tool xb = have.Get("xtrabackup");
    for (const auto& s : series) {
      Component c =
          base("xtrabackup-" + s, "xtrabackup", "Percona XtraBackup " + s + " (physical backups of MySQL)",
               {"xtrabackup", "xbstream"});
      c.version = s;
      // The blank before and the dot after the series keep "8.0" from matching inside "18.0.1" or
      // "8.01". When no job needs a series, any xtrabackup that is found counts as installed.
      c.installed =
          xb.found && (needs.xtra_series.empty() || xb.version.find(" " + s + ".") != std::string::npos);
      auto it = needs.xtra_series.find(s);
      if (it != needs.xtra_series.end()) need(c, "physical backup jobs: ", it->second);
      if (win) {
        // The component stays in the list with its reason, and may still be marked recommended;
        // RecommendedIDs leaves it out because it is not available.
        c.available = false;
        c.reason = "Percona XtraBackup has no Windows version: run Brevane (or an agent) on Linux for it";
      } else {
        c.unverified =
            "Percona publishes no checksum or signature for its percona-release package, which adds its "
            "repository (not needed when percona-release is installed already)";
      }
      out.push_back(std::move(c));
    }
  }

  // 5. mydumper.
  {
    Component c =
        base("mydumper", "mydumper", "mydumper / myloader (parallel backups of large MySQL databases)",
             {"mydumper", "myloader"});
    c.installed = have.Get("mydumper").found;
    need(c, "mydumper jobs: ", needs.mydumper_jobs);
    if (win) {
      c.available = false;
      c.reason = "mydumper has no Windows version: run Brevane (or an agent) on Linux for it";
    }
    out.push_back(std::move(c));
  }

  // 6. PostgreSQL client.
  {
    std::vector<int> majors;
    for (const auto& [k, v] : needs.pg_majors) majors.push_back(k);
    if (majors.empty()) majors.push_back(18);
    for (int m : majors) {
      std::string ms = std::to_string(m);
      Component c = base("postgresql-client-" + ms, "postgresql-client", "PostgreSQL " + ms + " client tools",
                         {"pg_dump", "pg_restore", "pg_dumpall", "pg_basebackup", "pg_receivewal"});
      c.version = ms;
      // Asks for this very major, so with servers of 15 and 17 each of the two components has its
      // own installed state.
      c.installed = have.PGExact("pg_dump", m);
      auto it = needs.pg_majors.find(m);
      if (it != needs.pg_majors.end()) need(c, "PostgreSQL " + ms + " servers: ", it->second);
      if (win) {
        c.note = "the EnterpriseDB archive also holds the server binaries of " + ms +
                 ", used to recover physical backups";
        c.unverified = "EnterpriseDB publishes no checksum for its Windows archives";
      } else {
        // The host comes from a default-constructed Sites.
        c.note = "from the PostgreSQL project's repository (" + SiteHost(Sites{}.pgdg_apt) + " / PGDG)";
        if (p.family == "rhel")
          c.unverified =
              "the PostgreSQL project publishes no checksum for its repository package for dnf (not needed "
              "when the distribution packages PostgreSQL " +
              ms + ")";
      }
      if (p.family == "debian") {
        auto last = PGDGLastMajor().find(p.codename);
        // The last packaged major itself is still allowed: on focal 17 < 17 is false and 17 stays
        // available, while 18 does not.
        if (last != PGDGLastMajor().end() && last->second < m) {
          c.available = false;
          c.reason = fmt::format(
              "the PostgreSQL project no longer packages new versions for {} (it stops at PostgreSQL {}) and "
              "pg_dump "
              "must be at least the server's version: run Brevane (or an agent) on a newer release (Ubuntu "
              "22.04 or "
              "later, Debian 12 or later), or upgrade this one",
              p.distro.empty() ? p.codename : p.distro, last->second);
        }
      }
      out.push_back(std::move(c));
    }
  }

  // 7. rclone.
  {
    Component c =
        base("rclone", "rclone", "rclone (S3, Google Drive, OneDrive, FTP, SFTP… storages)", {"rclone"});
    c.installed = have.Get("rclone").found;
    need(c, "storages: ", needs.rclone_storages);
    out.push_back(std::move(c));
  }

  // Runs last and touches only components that are still available, so a more specific reason set
  // above is kept.
  auto [can, reason] = p.CanInstall();
  if (!can)
    for (auto& c : out)
      if (c.available) {
        c.available = false;
        c.reason = reason;
      }
  return out;
}

// Picks what is needed, absent and installable here, in the order of the list.
std::vector<std::string> RecommendedIDs(const std::vector<Component>& components) {
  std::vector<std::string> ids;
  for (const auto& c : components)
    if (c.recommended && !c.installed && c.available) ids.push_back(c.id);
  return ids;
}

// Found by nlohmann::json through its name and argument types. The ordered variant keeps the keys
// in the order written here. Empty texts are left out, while tools and the three flags are written
// even when empty or false.
void to_json(nlohmann::ordered_json& j, const Component& c) {
  j = nlohmann::ordered_json{{"id", c.id}, {"kind", c.kind}, {"label", c.label}};
  if (!c.version.empty()) j["version"] = c.version;
  j["tools"] = c.tools;
  j["installed"] = c.installed;
  j["available"] = c.available;
  if (!c.reason.empty()) j["reason"] = c.reason;
  j["recommended"] = c.recommended;
  if (!c.why.empty()) j["why"] = c.why;
  if (!c.note.empty()) j["note"] = c.note;
  if (!c.unverified.empty()) j["unverified"] = c.unverified;
}

}  // namespace brevane::toolinstall
