// The stand-in's model of databases and the built-in answers: session settings and transactions,
// BACKUP DATABASE / BACKUP LOG into the backup folder, RESTORE HEADERONLY / FILELISTONLY /
// VERIFYONLY and RESTORE DATABASE / LOG from the files it wrote, the msdb history and marks.

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/mssqlstandin/internal.h"

namespace brevane::mssqlstandin {

namespace {

// First line of a backup file. ReadBackupFile compares it exactly, so a changed value makes files
// written earlier unreadable.
constexpr const char* kMagic = "BREVANE-MSSQL-STANDIN-BACKUP 1";

// The keys here must match those FromJSON reads: a key spelled differently there raises no error
// but silently yields a default.
nlohmann::json ToJSON(const BackupHeader& h) {
  nlohmann::json marks = nlohmann::json::array(), files = nlohmann::json::array();
  for (const auto& m : h.marks) marks.push_back({{"name", m.name}, {"lsn", m.lsn}, {"time", m.time}});
  nlohmann::json commits = nlohmann::json::array();
  // Commits are stored without a name; FromJSON gives them an empty one.
  for (const auto& m : h.commits) commits.push_back({{"lsn", m.lsn}, {"time", m.time}});
  for (const auto& f : h.files) {
    files.push_back({{"logical", f.logical},
                     {"physical", f.physical},
                     {"type", f.type},
                     {"file_id", f.file_id},
                     {"size", f.size}});
  }
  return {{"database", h.database},
          {"type", h.type},
          {"first_lsn", h.first_lsn},
          {"last_lsn", h.last_lsn},
          {"checkpoint_lsn", h.checkpoint_lsn},
          {"database_backup_lsn", h.database_backup_lsn},
          {"differential_base_lsn", h.differential_base_lsn},
          {"differential_base_guid", h.differential_base_guid},
          {"backup_set_guid", h.backup_set_guid},
          {"family_guid", h.family_guid},
          {"recovery_model", h.recovery_model},
          {"copy_only", h.copy_only},
          {"checksums", h.checksums},
          {"bulk_logged", h.bulk_logged},
          {"damaged", h.damaged},
          {"compressed", h.compressed},
          {"start", h.start},
          {"finish", h.finish},
          {"log_from", h.log_from},
          {"size", h.size},
          {"compressed_size", h.compressed_size},
          {"name", h.name},
          {"marks", marks},
          {"commits", commits},
          {"fork_guid", h.fork_guid},
          {"fork_point", h.fork_point},
          {"files", files}};
}

// A top-level key that is absent or of another type becomes an empty string, false or 0, so a
// header with fewer fields still loads.
BackupHeader FromJSON(const nlohmann::json& j) {
  BackupHeader h;
  auto str = [&](const char* k) {
    // contains comes first because operator[] on a const JSON object must not be used with a
    // missing key.
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  auto boolean = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  auto num = [&](const char* k) {
    return j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : int64_t{0};
  };
  h.database = str("database");
  h.type = static_cast<int>(num("type"));
  h.first_lsn = str("first_lsn");
  h.last_lsn = str("last_lsn");
  h.checkpoint_lsn = str("checkpoint_lsn");
  h.database_backup_lsn = str("database_backup_lsn");
  h.differential_base_lsn = str("differential_base_lsn");
  h.differential_base_guid = str("differential_base_guid");
  h.backup_set_guid = str("backup_set_guid");
  h.family_guid = str("family_guid");
  h.recovery_model = str("recovery_model");
  h.copy_only = boolean("copy_only");
  h.checksums = boolean("checksums");
  h.bulk_logged = boolean("bulk_logged");
  h.damaged = boolean("damaged");
  h.compressed = boolean("compressed");
  h.start = str("start");
  h.finish = str("finish");
  h.log_from = str("log_from");
  h.size = num("size");
  h.compressed_size = num("compressed_size");
  h.name = str("name");
  if (j.contains("marks") && j["marks"].is_array()) {
    for (const auto& m : j["marks"]) {
      // value() fills in absent keys, but throws if the entry is not an object or the stored type
      // does not convert.
      h.marks.push_back({m.value("name", ""), m.value("lsn", ""), m.value("time", "")});
    }
  }
  if (j.contains("commits") && j["commits"].is_array()) {
    for (const auto& m : j["commits"]) h.commits.push_back({"", m.value("lsn", ""), m.value("time", "")});
  }
  h.fork_guid = str("fork_guid");
  h.fork_point = str("fork_point");
  if (j.contains("files") && j["files"].is_array()) {
    for (const auto& f : j["files"]) {
      FileEntry e;
      e.logical = f.value("logical", "");
      e.physical = f.value("physical", "");
      e.type = f.value("type", "D");
      e.file_id = f.value("file_id", int64_t{1});
      // The type of the default decides the type returned; a plain 0 would read the size as an int
      // and cut off large files.
      e.size = f.value("size", int64_t{0});
      h.files.push_back(e);
    }
  }
  return h;
}

}  // namespace

// Writes the magic line, the header as one line of JSON, then filler of payload_bytes. dump()
// without indentation escapes line breaks inside strings, so the header stays on the single line
// that ReadBackupFile fetches with getline.
bool WriteBackupFile(const std::string& path, const BackupHeader& header, int64_t payload_bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << kMagic << "\n" << ToJSON(header).dump() << "\n";
  std::string block(4096, '\0');
  // Seeding from the backup set GUID makes the filler repeatable within a build: the same set
  // gives the same bytes.
  std::mt19937_64 rng(std::hash<std::string>{}(header.backup_set_guid));
  for (auto& c : block) c = static_cast<char>(rng() & 0xff);
  // The last block is cut to what is left: 10000 bytes go out as 4096, 4096 and 1808. Zero or less
  // writes no filler.
  for (int64_t left = payload_bytes; left > 0; left -= static_cast<int64_t>(block.size())) {
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
  }
  // Flushing before the check makes a late write error, such as a full disk, show in the result.
  out.flush();
  return static_cast<bool>(out);
}

// Only the two leading lines are read; the filler is neither loaded nor checked. A file that
// cannot be opened, has another first line or holds no JSON object gives nullopt.
std::optional<BackupHeader> ReadBackupFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic, json;
  if (!in || !std::getline(in, magic) || magic != kMagic || !std::getline(in, json)) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value instead of being thrown.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return FromJSON(j);
}

}  // namespace brevane::mssqlstandin
