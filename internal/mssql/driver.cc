/*
 * Describes the SQL Server engine to the rest of the program and turns facts gathered elsewhere
 * into verdicts and warnings, without opening a connection itself. Support and Compat judge from
 * the ServerInfo handed to them, and Compat also uses what was recorded with the run. CheckName
 * and CutUTF16 share one UTF-8 decoder, but the first rejects malformed bytes while the second
 * lets them through. The only lasting state is a marker in the store, which keeps TLSDefaultNotes
 * from repeating itself.
 */
#include "internal/mssql/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/mssql.h"

namespace brevane::mssql {

namespace {

// Decodes one UTF-8 sequence at s[i]; the code point, or -1 for invalid input. Advances i.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  int32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  // Tested before the continuation bytes are read, so a sequence cut off by the end of s is
  // invalid and nothing past the end is touched.
  if (i + static_cast<size_t>(len) > s.size()) return -1;
  // Each continuation byte adds six bits: for C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
  // 0x29 = 0xE9.
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by len: the smallest code point that needs that many bytes. A lower value is an
  // overlong form, such as C0 80 for 0, and is invalid, as are surrogates and values above
  // 0x10FFFF.
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(len);
  return cp;
}

}  // namespace

// Returns the longest prefix that fits into max_units UTF-16 units without splitting a character.
// For "a", U+1F600, "b" and a limit of 2, the first takes one unit, the second would raise the sum
// to 3, and the result is "a".
std::string CutUTF16(std::string_view text, size_t max_units) {
  size_t units = 0, i = 0, end = 0;
  while (i < text.size()) {
    size_t j = i;
    const int32_t cp = NextCodePoint(text, j);
    if (cp < 0) {
      j = i + 1;  // a stray byte counts as one unit and is cut like a character
    }
    const size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    i = j;
    end = i;
  }
  return std::string(text.substr(0, end));
}

base::Status Driver::CheckName(std::string_view name) const {
  bool invalid = name.empty();
  // sysname is nvarchar(128): 128 UTF-16 code units, so a character outside the basic plane takes two.
  size_t count = 0;
  // A failed decode leaves i where it was, so the loop needs the invalid flag to end; without it
  // the same byte would be read forever.
  for (size_t i = 0; !invalid && i < name.size();) {
    const int32_t cp = NextCodePoint(name, i);
    if (cp < 0 || cp < 32 || cp == 127) invalid = true;
    count += cp > 0xFFFF ? 2 : 1;
  }
  if (!invalid) {
    const auto first = static_cast<unsigned char>(name.front()),
               last = static_cast<unsigned char>(name.back());
    // 64 characters outside the basic plane make exactly 128 units and pass; one more makes 130
    // and fails. The name is not empty at this point, which front() and back() above depend on.
    invalid = count > 128 || std::isspace(first) || std::isspace(last);
  }
  if (invalid)
    return base::Fail(base::ErrorKind::kInvalid, "invalid target database name: {}", base::Quote(name));
  if (SystemDatabase(name)) {
    return base::Fail(base::ErrorKind::kInvalid, "{} is a system database: restore it under another name",
                      name);
  }
  return base::Ok();
}

// The id is the same string that Support reports as its method, so the two have to change
// together.
std::vector<engine::Method> Driver::Methods() const {
  return {engine::Method{
      .id = "mssql_native",
      .title = "Native backup (BACKUP DATABASE)",
      .icon = "hdd",
      .description = "SQL Server's own full and differential backups of each database, WITH CHECKSUM and "
                     "compressed where the "
                     "edition allows, checked with RESTORE VERIFYONLY. SQL Server writes them into its "
                     "backup folder, Brevane "
                     "moves them to the job's storages. Restore databases under new names or onto other "
                     "servers; scheduled log "
                     "backups add point-in-time recovery.",
      .threads =
          "Databases backed up at the same time (each one needs room in the backup folder until Brevane has "
          "read it)",
      .physical = false,
      .incremental = false,
      .differential = true,
      .drill = true,
      .estimates = true,
      .log_archive = true,
  }};
}

std::vector<engine::RestoreOption> Driver::RestoreOptions() const {
  return {engine::RestoreOption{
      .key = "drop_existing",
      .label = "Replace existing databases (WITH REPLACE)",
      .help = "A database of the same name is overwritten: its sessions are closed (`SET SINGLE_USER WITH "
              "ROLLBACK "
              "IMMEDIATE`), then `RESTORE … WITH REPLACE` reuses its files. Unchecked, a restore onto a name "
              "that "
              "exists stops before anything is changed.",
      .group = "options",
      .default_on = false,
  }};
}

// Reports the first obstacle found: a backup folder error comes before an edition that cannot
// write to a disk. ok is set only when neither applies.
std::vector<engine::MethodSupport> Driver::Support(const store::Server&, const dbconn::ServerInfo& info,
                                                   engine::Tools&) const {
  engine::MethodSupport s{.method = "mssql_native"};
  std::string warnings;
  // Joined into one text so that a single search covers every warning. The search matches on
  // wording, so rephrasing that warning where it is produced would make the edition count as
  // supported.
  for (const auto& w : info.warnings) warnings += (warnings.empty() ? "" : " ") + w;
  if (!info.backup_dir_error.empty()) {
    s.message = info.backup_dir_error;
  } else if (warnings.find("does not write backups to a disk") != std::string::npos) {
    s.message = "this edition cannot write backups to a disk";
  } else {
    s.ok = true;
    s.message =
        VersionName(info.major) + " " + info.version + " · " +
        (info.backup_compression ? "compressed" : "not compressed by the edition (Brevane compresses)") +
        " · backup folder " + info.backup_dir;
  }
  return {s};
}

engine::Compatibility Driver::Compat(const store::Run& run, const store::Server&,
                                     const dbconn::ServerInfo& info, bool same_server) const {
  engine::Compatibility c;
  auto it = run.meta.find("server_version");
  if (it != run.meta.end() && it->second.is_string()) {
    const std::string source = it->second.get<std::string>();
    int source_major = 0;
    try {
      // Takes the part before the first dot, so "15.0.2000.5" gives 15. Text that stoi cannot read
      // throws and leaves 0, which skips the comparison below.
      source_major = std::stoi(source.substr(0, source.find('.')));
    } catch (...) {
      source_major = 0;
    }
    // Warns only when both major versions are known; an equal or newer target passes silently.
    if (source_major > 0 && info.major > 0 && info.major < source_major) {
      c.warnings.push_back(
          fmt::format("The target ({}, {}) is older than the source ({}, {}): SQL Server cannot restore a "
                      "backup of a newer "
                      "version, the restore will fail.",
                      VersionName(info.major), info.version, VersionName(source_major), source));
    }
  }
  std::string edition = info.edition;
  std::transform(edition.begin(), edition.end(), edition.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (edition.starts_with("express")) {
    for (const auto& db : run.databases) {
      // The limit is 10 × 1024³ bytes, and a database of exactly that size gets no warning.
      if (db.size_bytes > 10737418240LL) {
        c.warnings.push_back(fmt::format(
            "The target is SQL Server Express, which holds at most 10 GB of data per database: {} had {}.",
            db.name, engine::HumanBytes(db.size_bytes)));
      }
    }
  }
  if (!same_server) {
    c.warnings.push_back(
        "Logins are not part of a database backup: users of the restored databases whose login does not "
        "exist on "
        "the target (same SID) are listed in the restore log as orphaned.");
  }
  return c;
}

std::vector<std::string> TLSDefaultNotes(store::Store& store) {
  constexpr const char* kNoted = "mssql_tls_default_noted";
  if (store.GetKV(kNoted).found) return {};
  // A failed listing returns before the marker is written, so a later call tries again.
  auto servers = store.ListServers();
  if (!servers) return {};
  std::vector<std::string> out;
  for (const auto& s : *servers) {
    if (s.engine != "mssql" || !s.tls_mode.empty() || !Trim(s.ca_cert).empty()) continue;
    out.push_back(fmt::format(
        "NOTE: SQL Server {} uses the default TLS mode, which now encrypts and checks the server's "
        "certificate "
        "against the system's certificate authorities: a server with its own self-signed certificate no "
        "longer connects \xe2\x80\x94 paste its certificate, or its CA's, into the server's CA certificate "
        "field, or choose the TLS mode \"Required (no certificate check)\"",
        s.name));
  }
  // The marker is stored even when there is nothing to note, so servers added later get no note.
  // If it cannot be stored, the notes are withheld and a later call builds them again.
  if (!store.SetKV(kNoted, "1")) return {};
  return out;
}

}  // namespace brevane::mssql
