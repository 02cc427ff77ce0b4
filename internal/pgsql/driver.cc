/*
 * Describes the two PostgreSQL backup methods and their restore options, and judges from a
 * server's inspected details and the installed tools which method can be used. For a restore it
 * compares source and target versions and presets the options for another server. It also checks
 * target database names and builds temporary ones within PostgreSQL's 63-byte limit. Nothing here
 * runs a backup or keeps state between calls.
 */
#include "internal/pgsql/driver.h"

#include <fmt/format.h>

#include "internal/engine/tools.h"

namespace brevane::pgsql {

// Reads the digits after leading white space: 16.4 gives 16 and 9.6 gives 9. Text that starts with
// anything else gives 0, which Compat treats as unknown.
int Major(std::string_view version) {
  size_t i = version.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string_view::npos) return 0;
  int v = 0;
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
    // Stops before int can overflow: the largest v let through, 100000000, grows to at most
    // 1000000009.
    if (v > 100000000) return 0;
    v = v * 10 + (version[i] - '0');
  }
  return v;
}

// The ids come back as the method values in Support, so a change to one has to be made in both
// places.
std::vector<engine::Method> Driver::Methods() const {
  return {
      engine::Method{
          .id = "pg_dump",
          .title = "pg_dump (directory format)",
          .icon = "file",
          .description =
              "Logical backup of each database with pg_dump --format=directory, tables dumped in parallel "
              "from one consistent snapshot. Restore individual databases, rename them, restore onto newer "
              "PostgreSQL versions with pg_restore (also in parallel).",
          .threads =
              "pg_dump / pg_restore --jobs: tables dumped and restored in parallel (one database at a time)",
          .drill = true,
          .estimates = true,
          .users = "Roles and tablespaces (pg_dumpall --globals-only)",
          .users_help =
              "Saved as a separate _globals.sql file; restoring it creates the roles the target does not "
              "have. Passwords need a superuser backup account.",
      },
      engine::Method{
          .id = "pg_basebackup",
          .title = "pg_basebackup (physical)",
          .icon = "hdd",
          .description =
              "Copies the whole cluster while it runs (every database, role and setting) over a replication "
              "connection: nothing to install on the database host. The base of WAL archiving and "
              "point-in-time recovery. A restore prepares a data directory on the Brevane host and can "
              "replace a local cluster.",
          .threads = "Not used: pg_basebackup copies the cluster in one stream",
          .physical = true,
          .log_archive = true,
      },
  };
}

// The keys no_owner and no_privileges share their names with the fields that Compat presets.
std::vector<engine::RestoreOption> Driver::RestoreOptions() const {
  return {
      {.key = "drop_existing",
       .label = "Drop target databases before restoring",
       .help = "DROP DATABASE, then create it again. Unchecked: a database that exists keeps its other "
               "objects; the "
               "objects in the backup are dropped and recreated (`pg_restore --clean --if-exists`). Sessions "
               "connected "
               "to a database stop the drop.",
       .group = "options"},
      {.key = "restore_users",
       .label = "Restore roles",
       .help =
           "Creates the roles of _globals.sql that the target does not have yet, with their attributes and "
           "memberships. Existing roles, the restore account and `pg_*` roles are left alone; tablespaces "
           "are not "
           "created.",
       .group = "options",
       .needs = "users"},
      {.key = "no_owner",
       .label = "Skip ownership (--no-owner)",
       .help = "Objects belong to the restore account instead of their original owners. Needed when those "
               "roles don't "
               "exist on the target.",
       .group = "compat"},
      {.key = "no_privileges",
       .label = "Skip privileges (--no-privileges)",
       .help = "No GRANT/REVOKE from the backup. Needed when the roles they name don't exist on the target.",
       .group = "compat"},
  };
}

// Returns one entry per method, in the order of Methods. An entry that is not ok carries the
// reason in its message; an ok one shows the tool's version and any limits.
std::vector<engine::MethodSupport> Driver::Support(const store::Server&, const dbconn::ServerInfo& info,
                                                   engine::Tools& tools) const {
  std::vector<engine::MethodSupport> out;
  engine::MethodSupport dump{.method = "pg_dump"};
  auto pd = tools.PGFor("pg_dump", info.major);
  if (!pd) {
    dump.message = pd.error().Message();
  } else {
    auto pr = tools.PGFor("pg_restore", info.major);
    if (!pr) {
      // Without pg_restore the method does not count as supported, even though pg_dump itself was
      // found, since its backups could not be restored.
      dump.message = pd->version + " — restores need pg_restore: " + pr.error().Message();
    } else {
      dump.ok = true;
      dump.message = pd->version;
      // The second version is shown only when the majors differ, for example pg_dump 17 beside
      // pg_restore 16.
      if (pr->major != pd->major) dump.message += " · " + pr->version;
    }
    // A missing pg_dumpall adds a note and leaves ok as it was, because only the roles depend on
    // it.
    if (!tools.PGFor("pg_dumpall", info.major))
      dump.message += " — roles are not backed up without pg_dumpall";
  }
  out.push_back(dump);
  engine::MethodSupport base{.method = "pg_basebackup"};
  auto pb = tools.PGFor("pg_basebackup", info.major);
  auto has = [&](std::string_view g) {
    for (const auto& x : info.grants)
      if (x == g) return true;
    return false;
  };
  // The checks run from tool to account to wal_level, and the message names only the first
  // obstacle. The line in pg_hba.conf is mentioned but not tested, so ok does not vouch for it.
  if (!pb) {
    base.message = pb.error().Message();
  } else if (!has("SUPERUSER") && !has("REPLICATION")) {
    base.message = pb->version +
                   " — the backup account needs the REPLICATION attribute (ALTER ROLE … REPLICATION) and a "
                   "replication line in pg_hba.conf";
  } else if (info.wal_level == "minimal") {
    base.message = pb->version + " — wal_level is minimal: set it to replica";
  } else {
    base.ok = true;
    base.message = pb->version;
    if (!tools.PGFor("pg_receivewal", info.major)) base.message += " — WAL archiving needs pg_receivewal";
  }
  out.push_back(base);
  return out;
}

// An older target brings a warning, not a refusal.
engine::Compatibility Driver::Compat(const store::Run& run, const store::Server&,
                                     const dbconn::ServerInfo& info, bool same_server) const {
  engine::Compatibility c;
  std::string source;
  // A run without a server_version string leaves source empty, so Major gives 0 and no warning is
  // made.
  auto it = run.meta.find("server_version");
  if (it != run.meta.end() && it->second.is_string()) source = it->second.get<std::string>();
  int sm = Major(source);
  // Only majors count: a backup from 16.2 warns on a 14.9 target but not on 16.1.
  if (sm > 0 && info.major > 0 && info.major < sm) {
    c.warnings.push_back(
        fmt::format("The target (PostgreSQL {}) is older than the source (PostgreSQL {}): features of "
                    "the newer version may fail to load.",
                    info.version, source));
  }
  // Another server may lack the roles that own the objects or are named in grants, so both are
  // skipped by default there.
  c.opts.no_owner = !same_server;
  c.opts.no_privileges = !same_server;
  return c;
}

// Checks each lead byte and its continuation bytes, not the value of the code point. Empty text
// passes.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Testing the length first keeps the loop below from reading past the end when the text stops
    // within a character.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

base::Status Driver::CheckName(std::string_view name) const {
  // PostgreSQL cuts names to 63 bytes, so a longer one would end up as a different database. A
  // leading dash could be taken for an option on a tool's command line.
  bool bad = name.starts_with("-") || name.size() >= 64 || !ValidUTF8(name);
  for (unsigned char c : name)
    if (c < 32 || c == 127) bad = true;
  if (bad) return base::Fail(base::ErrorKind::kInvalid, "invalid target database name: \"{}\"", name);
  return base::Ok();
}

// Keeps the suffix whole and shortens the name: 60 bytes with a suffix of 8 leave room for 55, 63
// in all. Long names that share those first bytes give the same result, so only the suffix can
// tell them apart.
std::string Driver::TempName(std::string_view name, std::string_view suffix) const {
  // The test keeps the unsigned subtraction from wrapping; a suffix of 63 bytes or more leaves no
  // room, and the result is the suffix alone.
  size_t room = suffix.size() >= 63 ? 0 : 63 - suffix.size();
  if (name.size() > room) {
    // name[cut] is the first byte dropped. While it is a continuation byte the cut lies within a
    // character and moves back: with room 55 and a two-byte character at 54 and 55, the cut
    // becomes 54.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return std::string(name) + std::string(suffix);
}

}  // namespace brevane::pgsql
