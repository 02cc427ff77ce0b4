/*
 * Supplies the behaviour behind the contract's plain records: row totals of a result, labels of
 * restore switches, lookup keys of stored files, target names after renaming, and the JSON form of
 * what a driver says about itself. FilesByKey relies on FileKey, and Renamed relies on TargetName,
 * so each naming rule sits in one place. RestoreSource::Verify is the one routine that reads
 * files, through the Open of the concrete source. The only object kept between calls is the
 * constant no-rows error.
 */
#include "internal/engine/engine.h"

#include <nlohmann/json.hpp>

#include "internal/store/json.h"

namespace brevane::engine {

namespace {

using store::Json;
using store::ReadKey;

// The result is a view into s, so it must not outlive the text behind it.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool CutSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

const base::Error& ErrNoRows() {
  // A function-local static is built once, even when several threads arrive together, so all
  // callers share one object.
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kNotFound, "no rows in result set");
  return e;
}

// ---- Result ----

void Result::SetRows(const std::optional<store::TableStats>& counts) {
  if (!counts) return;
  store::TableStats out;
  for (auto& entry : databases) {
    auto it = counts->find(entry.name);
    // Here the rows are unknown rather than zero: the entry keeps its old value and gets no key in
    // tables. A database with no tables goes on and ends with an empty map and rows 0.
    if (it == counts->end() && entry.tables > 0) continue;
    auto& per_table = out[entry.name];
    if (it != counts->end()) per_table = it->second;
    // Counts of {t1: 3, t2: 4} give rows = 7.
    int64_t rows = 0;
    for (const auto& [table, n] : per_table) rows += n;
    entry.rows = rows;
  }
  // Moving out in last keeps counts readable during the whole loop, even if a caller passes this
  // object's own tables.
  tables = std::move(out);
}

// ---- RestoreOpts ----

bool RestoreOpts::Any() const {
  return strip_definer || convert_collations || skip_gtid_purged || no_owner || no_privileges;
}

std::vector<std::string> RestoreOpts::Labels() const {
  std::vector<std::string> out;
  if (strip_definer) out.emplace_back("strip DEFINER");
  if (convert_collations) out.emplace_back("convert collations");
  if (skip_gtid_purged) out.emplace_back("skip GTID_PURGED");
  if (no_owner) out.emplace_back("no ownership (--no-owner)");
  if (no_privileges) out.emplace_back("no privileges (--no-privileges)");
  return out;
}

void to_json(Json& j, const RestoreOpts& o) {
  j = Json::object();
  j["strip_definer"] = o.strip_definer;
  j["convert_collations"] = o.convert_collations;
  j["skip_gtid_purged"] = o.skip_gtid_purged;
  j["no_owner"] = o.no_owner;
  j["no_privileges"] = o.no_privileges;
}

void from_json(const Json& j, RestoreOpts& o) {
  ReadKey(j, "strip_definer", o.strip_definer);
  ReadKey(j, "convert_collations", o.convert_collations);
  ReadKey(j, "skip_gtid_purged", o.skip_gtid_purged);
  ReadKey(j, "no_owner", o.no_owner);
  ReadKey(j, "no_privileges", o.no_privileges);
}

// ---- Restore sources and requests ----

base::Status RestoreSource::Verify(const base::ContextPtr& ctx, const store::BackupFile& file) {
  // From here on each way out calls done once: false after cancellation or a read error, true at
  // the end of the data. A new early return has to do the same.
  OpenedFile opened = BRV_TRY(Open(ctx, file));
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    if (auto st = ctx->Err(); !st) {
      (void)opened.done(false);
      return st;
    }
    auto got = opened.reader->Read(buf);
    if (!got) {
      (void)opened.done(false);
      return base::Fail(base::Wrap(got.error(), "{}", file.name));
    }
    if (*got == 0) break;
  }
  return opened.done(true);
}

std::string FileKey(std::string_view name) {
  // The order matters: "shop.sql.zst.age" loses ".age" first, which exposes ".zst", and ends as
  // "shop.sql". Testing ".zst" first would miss it.
  CutSuffix(name, ".age");
  CutSuffix(name, ".zst");
  CutSuffix(name, ".gz");
  return std::string(name);
}

std::map<std::string, store::BackupFile> FilesByKey(const std::vector<store::BackupFile>& files) {
  std::map<std::string, store::BackupFile> out;
  for (const auto& f : files) out[FileKey(f.name)] = f;
  return out;
}

std::string RestoreSpec::TargetName(std::string_view name) const {
  auto it = rename.find(std::string(name));
  if (it != rename.end()) {
    std::string_view to = TrimSpace(it->second);
    if (!to.empty()) return std::string(to);
  }
  return std::string(name);
}

// Compares resolved names, so a rename entry that is blank, repeats the source name or concerns a
// database outside databases does not count.
bool RestoreSpec::Renamed() const {
  for (const auto& db : databases) {
    if (TargetName(db.name) != db.name) return true;
  }
  return false;
}

// ---- Self-description ----

void to_json(Json& j, const Method& m) {
  j = Json::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["icon"] = m.icon;
  j["description"] = m.description;
  j["threads"] = m.threads;
  j["physical"] = m.physical;
  j["incremental"] = m.incremental;
  j["differential"] = m.differential;
  j["drill"] = m.drill;
  j["estimates"] = m.estimates;
  j["log_archive"] = m.log_archive;
  j["users"] = m.users;
  j["users_help"] = m.users_help;
}

// The keys must match those written by to_json above; a field added to only one of the two is lost
// on a round trip.
void from_json(const Json& j, Method& m) {
  ReadKey(j, "id", m.id);
  ReadKey(j, "title", m.title);
  ReadKey(j, "icon", m.icon);
  ReadKey(j, "description", m.description);
  ReadKey(j, "threads", m.threads);
  ReadKey(j, "physical", m.physical);
  ReadKey(j, "incremental", m.incremental);
  ReadKey(j, "differential", m.differential);
  ReadKey(j, "drill", m.drill);
  ReadKey(j, "estimates", m.estimates);
  ReadKey(j, "log_archive", m.log_archive);
  ReadKey(j, "users", m.users);
  ReadKey(j, "users_help", m.users_help);
}

void to_json(Json& j, const MethodSupport& s) {
  j = Json::object();
  j["method"] = s.method;
  j["ok"] = s.ok;
  j["message"] = s.message;
}

void from_json(const Json& j, MethodSupport& s) {
  ReadKey(j, "method", s.method);
  ReadKey(j, "ok", s.ok);
  ReadKey(j, "message", s.message);
}

void to_json(Json& j, const RestoreOption& o) {
  j = Json::object();
  j["key"] = o.key;
  j["label"] = o.label;
  j["help"] = o.help;
  j["group"] = o.group;
  // The member cannot share the key's name because default is a C++ keyword.
  j["default"] = o.default_on;
  if (!o.methods.empty()) j["methods"] = o.methods;
  if (!o.needs.empty()) j["needs"] = o.needs;
}

void from_json(const Json& j, RestoreOption& o) {
  ReadKey(j, "key", o.key);
  ReadKey(j, "label", o.label);
  ReadKey(j, "help", o.help);
  ReadKey(j, "group", o.group);
  ReadKey(j, "default", o.default_on);
  ReadKey(j, "methods", o.methods);
  ReadKey(j, "needs", o.needs);
}

}  // namespace brevane::engine
