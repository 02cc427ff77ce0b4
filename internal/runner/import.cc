// Import of the backups lying on a storage: every run folder's manifest.json is checked and either
// becomes a new run or one more copy of a known run. A manifest is outside input: its names, types
// and meta are checked, and its copy is recorded as good only once the storage holds its files
// with the recorded sizes.

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/json.h"
#include "internal/store/store.h"

namespace brevane::runner {

// Manifests found on a storage are decoded from JSON, validated without touching the storage,
// matched against the folder they lie in and then against the files stored there. Only after that
// is the catalogue consulted: an unknown uuid becomes a new run, a known one may gain a copy. A
// second pass then links the new runs to their parent and base runs, which can turn up in any
// order. A manifest that fails a step is noted in the shared result and the loop goes on with the
// next. The order matters, since later steps build paths and rows from fields that earlier steps
// have checked.
void to_json(nlohmann::ordered_json& j, const ImportResult& r) {
  j = nlohmann::ordered_json::object();
  j["found"] = r.found;
  j["imported"] = r.imported;
  j["linked"] = r.linked;
  j["skipped"] = r.skipped;
  // With no errors the key is still written, as null and not as an empty list, so a reader must
  // accept both null and an array.
  if (r.errors.empty()) {
    j["errors"] = nullptr;
  } else {
    j["errors"] = r.errors;
  }
  j["to_verify"] = r.to_verify;
}

namespace {

using Json = nlohmann::ordered_json;

// The manifest fields an import reads; a field of the wrong type fails the whole decode.
bool DecodeManifest(const std::string& text, Manifest& m) {
  // Text that is not JSON and JSON that is not an object, such as a list, both end here. After a
  // false return m may be partly filled and must not be used.
  Json j = base::ParseJSONOrDiscarded<Json>(text);
  if (!j.is_object()) return false;
  try {
    auto str = [&](const char* k, std::string& out) {
      // An absent or null field leaves the target as it was. A value of another type makes get
      // throw, which the catch below turns into a failed decode.
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto i64 = [&](const char* k, int64_t& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = base::IntegerAt<int64_t>(*it);
    };
    auto time = [&](const char* k, TimePoint& out) {
      std::string t;
      str(k, t);
      if (t.empty()) return;
      auto p = store::ParseTime(t);
      // Thrown so that an unreadable time ends in the same catch as a wrong type. An absent or
      // empty time is no error and leaves the field untouched.
      if (!p) throw std::invalid_argument("time");
      out = *p;
    };
    // Cleared first so that a manifest without a format word cannot pass on a value the struct
    // started with; the import skips it on the empty string.
    m.format.clear();
    str("format", m.format);
    str("app_version", m.app_version);
    str("engine", m.engine);
    str("uuid", m.uuid);
    str("job_uuid", m.job_uuid);
    str("job_name", m.job_name);
    str("job_slug", m.job_slug);
    str("dir_name", m.dir_name);
    str("method", m.method);
    str("type", m.type);
    str("parent_uuid", m.parent_uuid);
    str("base_uuid", m.base_uuid);
    time("started_at", m.started_at);
    time("finished_at", m.finished_at);
    if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      // The const reference matters: reading a missing key through it is undefined, so contains
      // has to come before each lookup.
      const Json& s = *it;
      if (s.contains("name") && !s["name"].is_null()) m.server.name = s["name"].get<std::string>();
      if (s.contains("version") && !s["version"].is_null())
        m.server.version = s["version"].get<std::string>();
      if (s.contains("flavor") && !s["flavor"].is_null()) m.server.flavor = s["flavor"].get<std::string>();
    }
    str("compression", m.compression);
    str("encryption", m.encryption);
    if (auto it = j.find("databases"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // Set only when the manifest carries a list, so an absent or null one stays unset and both
      // the validation and the new run pass over it.
      m.databases = it->get<std::vector<store::DBEntry>>();
    }
    if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // Checked on the raw JSON before the conversion: a size of 1.5, "10" or null fails the
      // decode, while a missing size is let through. Negative sizes are left to validateManifest.
      for (const auto& f : *it) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) return false;
        if (f.contains("size") && !f["size"].is_number_integer()) return false;
      }
      m.files = it->get<std::vector<store::BackupFile>>();
    }
    i64("raw_bytes", m.raw_bytes);
    i64("size_bytes", m.size_bytes);
    if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      // Values are taken over with whatever type they have; CheckMeta judges them later, during
      // validation.
      for (auto& [k, v] : it->items()) m.meta[k] = v;
    }
    if (auto it = j.find("tables"); it != j.end() && !it->is_null()) {
      // Decoded into a local first, so a throw halfway leaves m.tables as it was.
      store::TableStats t;
      store::DecodeValue(*it, t);
      m.tables = std::move(t);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Why a manifest that did not decode is worth a message: it is not JSON at all, or it carries one
// of the two format words. Empty for JSON files of another kind.
std::string DamagedManifest(const std::string& text) {
  Json j = base::ParseJSONOrDiscarded<Json>(text);
  if (j.is_discarded()) return "the manifest does not parse as JSON";
  if (!j.is_object()) return {};
  auto it = j.find("format");
  if (it == j.end() || !it->is_string()) return {};
  const std::string f = it->get<std::string>();
  // JSON of another kind, for example with the format "other", gives an empty reason: the import
  // counts it as skipped but reports no error.
  if (f != "brevane-backup/1" && f != "lumerix-backup/1") return {};
  // The caller asks only after a failed decode, so an object with a known format word got here
  // because one of its fields did not convert.
  return "the manifest is damaged: a field has the wrong type";
}

// The types the rest of the system reads meta entries with; an entry of another type would be
// taken for absent or, worse, trusted as something else. Unknown keys must be plain values.
std::string CheckMeta(const store::RunMeta& meta) {
  static const std::set<std::string> kText = {"flavor",       "server_version", "server_host", "tool",
                                              "tool_version", "backup_type",    "from_lsn",    "to_lsn",
                                              "last_lsn",     "binlog_info",    "binlog_file", "gtid"};
  static const std::set<std::string> kInt = {"binlog_pos"};
  static const std::set<std::string> kBool = {"single_file"};
  for (const auto& [k, v] : meta) {
    // A key from one of the three lists must have exactly that type: a gtid of null fails, and so
    // does a binlog_pos of 4.0, which JSON reads as a float. The first failing key is returned for
    // the message, an empty string when all pass.
    bool ok = kText.contains(k)   ? v.is_string()
              : kInt.contains(k)  ? v.is_number_integer()
              : kBool.contains(k) ? v.is_boolean()
                                  : (v.is_primitive() || v.is_object() || v.is_array());
    if (!ok) return k;
  }
  return {};
}

// The whole string has to match, which is why the patterns carry no anchors.
bool Matches(const std::string& s, const re2::RE2& re) { return re2::RE2::FullMatch(s, re); }

// The order of the two lists does not matter. Files are paired by name and must agree in size and
// hash; hashes are compared without regard to case, so "AB12" equals "ab12", but an empty hash
// matches only an empty one.
bool SameFiles(const std::vector<store::BackupFile>& a, const std::vector<store::BackupFile>& b) {
  if (a.size() != b.size()) return false;
  // The map points into a, which must stay unchanged while it is in use.
  std::map<std::string, const store::BackupFile*> by;
  for (const auto& f : a) by[f.name] = &f;
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& f : b) {
    auto it = by.find(f.name);
    if (it == by.end() || it->second->size != f.size || lower(it->second->sha256) != lower(f.sha256))
      return false;
  }
  return true;
}

}  // namespace

// Looks at the manifest alone and returns the first failure. The import fills in a missing
// job_slug and dir_name before the call, so names taken from the folders are checked too; an empty
// job_slug passes here, an empty dir_name does not.
base::Status validateManifest(const Manifest& m) {
  static const re2::RE2 kDir("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  static const re2::RE2 kCharset("[A-Za-z0-9_]{1,64}");
  static const re2::RE2 kOtherCollation("[A-Za-z0-9_.@ -]{1,64}");
  static const re2::RE2 kSha("[0-9a-f]{64}");
  // The pattern already refuses slashes and a leading dot, but it would accept "a..b", hence the
  // separate search for two dots.
  if (!Matches(m.dir_name, kDir) || m.dir_name.find("..") != std::string::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup directory name {}", base::Quote(m.dir_name));
  }
  if (!m.job_slug.empty() && (!Matches(m.job_slug, kDir) || m.job_slug.find("..") != std::string::npos)) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid job directory name {}", base::Quote(m.job_slug));
  }
  // The driver found here also supplies the engine name and the database name rule used below, so
  // an unknown method must end the check at once.
  const engine::Driver* driver = drivers::ForMethod(m.method);
  if (!driver) return base::Fail(base::ErrorKind::kInvalid, "invalid method {}", base::Quote(m.method));
  // An empty engine is accepted, since the method alone determines the driver.
  if (!m.engine.empty() && m.engine != driver->Engine()) {
    return base::Fail(base::ErrorKind::kInvalid, "method {} does not belong to engine {}",
                      base::Quote(m.method), base::Quote(m.engine));
  }
  if (m.databases) {
    for (const auto& d : *m.databases) {
      const bool bad_cs = !d.charset.empty() && !Matches(d.charset, kCharset);
      // Outside mysql a collation may look like "en_US.UTF-8", whose dot and hyphen the stricter
      // pattern would refuse.
      const bool bad_coll = !d.collation.empty() &&
                            !Matches(d.collation, driver->Engine() == "mysql" ? kCharset : kOtherCollation);
      if (bad_cs || bad_coll) {
        return base::Fail(base::ErrorKind::kInvalid, "invalid character set or collation for database {}",
                          base::Quote(d.name));
      }
      // A database name goes to the engine at restore time: the engine's own rule applies.
      if (auto st = driver->CheckName(d.name); !st) return base::Fail(st.error());
    }
  }
  // The import turns any word other than incremental and differential into a full run, so an
  // unknown type has to be stopped here.
  if (m.type != "full" && m.type != "incremental" && m.type != "differential") {
    return base::Fail(base::ErrorKind::kInvalid, "invalid type {}", base::Quote(m.type));
  }
  if (m.files.empty()) return base::Fail(base::ErrorKind::kInvalid, "manifest lists no files");
  for (const auto& f : m.files) {
    // A file must lie directly in the run's folder, so both kinds of slash are refused. Two dots
    // are refused anywhere, even in "a..b.sql", and the manifest may not list itself.
    if (f.name.empty() || f.name == "manifest.json" || f.name.find('/') != std::string::npos ||
        f.name.find('\\') != std::string::npos || f.name.find("..") != std::string::npos) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid file name {}", base::Quote(f.name));
    }
    // Hashes must be 64 lower-case hex digits; an empty one is accepted.
    if (!f.sha256.empty() && !Matches(f.sha256, kSha)) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid sha256 for {}", f.name);
    }
    if (f.size < 0) return base::Fail(base::ErrorKind::kInvalid, "invalid size for {}", f.name);
  }
  if (std::string key = CheckMeta(m.meta); !key.empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid meta entry {}", base::Quote(key));
  }
  if (m.size_bytes < 0 || m.raw_bytes < 0) return base::Fail(base::ErrorKind::kInvalid, "invalid size");
  return base::Ok();
}

// Makes the file-local comparison callable from outside the unnamed namespace.
bool sameFiles(const std::vector<store::BackupFile>& a, const std::vector<store::BackupFile>& b) {
  return SameFiles(a, b);
}

namespace {
// 4 << 20 is 4194304 bytes; the messages shift it back by 20 to print 4 MiB.
constexpr int64_t kMaxManifestBytes = int64_t{4} << 20;
}  // namespace

// Fails as a whole only when the storage, its backend or the search fails. Trouble with a single
// manifest goes into the errors of a result that is still returned as good, so callers have to
// look at those too.
base::Result<ImportResult> Runner::ImportFromStorage(const base::ContextPtr& ctx, int64_t storage_id) {
  store::Storage st = BRV_TRY(store->GetStorage(storage_id));
  auto backend = BRV_TRY(storage->Get(st));
  std::vector<storage::Entry> found = BRV_TRY(backend->FindFiles(ctx, "", "manifest.json", 3));
  std::map<std::string, store::Job> jobs;
  // Without the job list the import still runs, but new runs get no job and no passphrase.
  if (auto list = store->ListJobs()) {
    for (auto& j : *list) jobs[j.uuid] = j;
  }
  ImportResult res;
  std::vector<int64_t> created;
  const TimePoint now = std::chrono::system_clock::now();
  // Records the copy as good without checking anything, so it may be called only after
  // verifyRemote has passed for that folder.
  auto record = [&](const store::Run& run, const std::string& rel, int64_t size) {
    store::RunLocation loc;
    loc.run_id = run.id;
    loc.storage_id = st.id;
    loc.storage_name = st.name;
    loc.storage_type = st.type;
    loc.path = rel;
    loc.status = store::LocationStatus::kOk;
    loc.size_bytes = size;
    (void)store->AddLocation(loc);
  };
  for (const auto& e : found) {
    ++res.found;
    const std::string& path = e.path;
    // A manifest is a few KiB; a huge file under that name is not read into memory.
    if (e.size > kMaxManifestBytes) {
      // Such a manifest counts as found and appears in errors, but not in skipped. The same goes
      // for one that cannot be read or whose run cannot be created, so the counters need not add
      // up to found.
      res.errors.push_back(
          fmt::format("{}: the manifest is larger than {} MiB", path, kMaxManifestBytes >> 20));
      continue;
    }
    auto text = backend->ReadFile(ctx, path);
    if (!text) {
      res.errors.push_back(fmt::format("{}: {}", path, text.error().Message()));
      continue;
    }
    // Checked again on the bytes actually read, because the size in the listing may differ from
    // them.
    if (static_cast<int64_t>(text->size()) > kMaxManifestBytes) {
      res.errors.push_back(
          fmt::format("{}: the manifest is larger than {} MiB", path, kMaxManifestBytes >> 20));
      continue;
    }
    Manifest m;
    if (!DecodeManifest(*text, m)) {
      // A file named like a manifest that does not parse, or one of ours with a field of the wrong
      // type, may be a damaged backup: say which one. Other JSON files of that name are not ours.
      ++res.skipped;
      if (std::string why = DamagedManifest(*text); !why.empty()) {
        res.errors.push_back(fmt::format("{}: {}", path, why));
      }
      continue;
    }
    if ((m.format != "brevane-backup/1" && m.format != "lumerix-backup/1") || m.uuid.empty()) {
      ++res.skipped;
      continue;
    }
    // From "/hk-1/run-7/manifest.json" the leading slash and the file name are dropped, leaving
    // "hk-1/run-7".
    std::string p = path;
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    size_t slash = p.rfind('/');
    auto rel = storage::CleanRel(slash == std::string::npos ? std::string() : p.substr(0, slash));
    // Exactly one slash means a job folder and a run folder. A manifest at the root gives an empty
    // path and is refused, as is one lying only one folder deep.
    if (!rel || std::count(rel->begin(), rel->end(), '/') != 1) {
      ++res.skipped;
      res.errors.push_back(fmt::format("{}: invalid manifest location", path));
      continue;
    }
    const std::string job_dir = rel->substr(0, rel->find('/'));
    const std::string run_dir = rel->substr(rel->find('/') + 1);
    // Missing names are taken from the folders before validation, so they pass the same checks and
    // then match the comparison below by construction.
    if (m.job_slug.empty()) m.job_slug = job_dir;
    if (m.dir_name.empty()) m.dir_name = run_dir;
    if (auto v = validateManifest(m); !v) {
      ++res.skipped;
      res.errors.push_back(fmt::format("{}: {}", path, v.error().Message()));
      continue;
    }
    // The folders it lies in are the run's true path; a manifest naming other folders would make
    // later copies and deletions act on another run's folder.
    if (m.job_slug != job_dir || m.dir_name != run_dir) {
      ++res.skipped;
      res.errors.push_back(fmt::format("{}: the manifest names the folder {} but lies in {}", path,
                                       base::Quote(m.job_slug + "/" + m.dir_name), base::Quote(*rel)));
      continue;
    }
    // The folder must hold what the manifest lists before its copy counts as good.
    if (auto v = verifyRemote(ctx, *backend, *rel, m.files); !v) {
      ++res.skipped;
      res.errors.push_back(
          fmt::format("{}: the folder does not match its manifest: {}", path, v.error().Message()));
      continue;
    }

    auto known = store->GetRunByUUID(m.uuid);
    if (!known) {
      store::Run run;
      run.uuid = m.uuid;
      run.job_name = m.job_name;
      run.job_uuid = m.job_uuid;
      run.job_slug = m.job_slug;
      run.server_name = m.server.name;
      run.method = m.method;
      run.type = m.type == "incremental"    ? store::RunType::kIncremental
                 : m.type == "differential" ? store::RunType::kDifferential
                                            : store::RunType::kFull;
      run.parent_uuid = m.parent_uuid;
      run.base_uuid = m.base_uuid;
      run.started_at = m.started_at;
      // A missing start time or one in the future becomes the time of this import; a finish time
      // in the future is cut to the same moment.
      if (run.started_at == TimePoint{} || run.started_at > now) run.started_at = now;
      run.finished_at = m.finished_at > now ? now : m.finished_at;
      run.size_bytes = m.size_bytes;
      run.raw_bytes = m.raw_bytes;
      run.files = m.files;
      if (m.databases) run.databases = *m.databases;
      run.meta = m.meta;
      // A value in meta wins over the one in the server block, which only fills the gap.
      if (!run.meta.contains("server_version")) run.meta["server_version"] = m.server.version;
      if (!run.meta.contains("flavor")) run.meta["flavor"] = m.server.flavor;
      run.compression = m.compression;
      run.dir_name = m.dir_name;
      run.encrypted = !m.encryption.empty();
      run.status = store::RunStatus::kSuccess;
      run.trigger = store::RunTrigger::kImport;
      run.triggered_by = "import";
      // The job is matched by uuid, not by name, and only if this catalogue knows it. The
      // passphrase is the job's present one and is set for encrypted backups only.
      if (auto j = jobs.find(m.job_uuid); !m.job_uuid.empty() && j != jobs.end()) {
        run.job_id = j->second.id;
        if (run.encrypted && !j->second.passphrase.empty()) run.passphrase = j->second.passphrase;
      }
      // The row has to exist first: its id is needed for the tables, the copy and the second pass.
      if (auto c = store->CreateRun(run); !c) {
        res.errors.push_back(fmt::format("{}: {}", path, c.error().Message()));
        continue;
      }
      if (m.tables) (void)store->SetRunTables(run.id, m.tables);
      record(run, *rel, m.size_bytes);
      created.push_back(run.id);
      res.to_verify.push_back(run.id);
      ++res.imported;
      continue;
    }
    store::Run run = *known;
    if (store->LocationExists(run.id, st.id)) {
      ++res.skipped;
      continue;
    }
    // The same uuid with other files, say a size of 14 against 15, is not the same backup and must
    // not become a copy of it.
    if (!SameFiles(run.files, m.files)) {
      ++res.skipped;
      res.errors.push_back(fmt::format("{}: same backup id as #{} but different files", path, run.id));
      continue;
    }
    // Only a successful, partial or deleted run can gain a copy; for a run in another state the
    // manifest is skipped without an error.
    if (run.status != store::RunStatus::kSuccess && run.status != store::RunStatus::kPartial &&
        run.status != store::RunStatus::kDeleted) {
      ++res.skipped;
      continue;
    }
    record(run, *rel, m.size_bytes);
    if (run.status == store::RunStatus::kDeleted) {
      // Back from copies nothing has read yet: whatever an earlier verification said was of
      // copies that are gone.
      if (auto again = store->GetRun(run.id)) {
        again->status = store::RunStatus::kSuccess;
        again->verify_status = store::VerifyOutcome::kNone;
        again->verify_msg.clear();
        again->verified_at.reset();
        (void)store->UpdateRun(*again);
        // Only a run brought back from deleted is listed for verification here; a run that was
        // still live gains its copy without that.
        res.to_verify.push_back(run.id);
      }
    }
    ++res.linked;
  }
  // Done after the loop because an incremental may be found before the full backup it builds on. A
  // parent known from earlier is found as well; one that is still unknown leaves the id unset
  // while the uuid stays in the row.
  for (int64_t id : created) {
    auto run = store->GetRun(id);
    if (!run) continue;
    bool changed = false;
    if (!run->parent_uuid.empty()) {
      if (auto p = store->GetRunByUUID(run->parent_uuid)) {
        run->parent_id = p->id;
        changed = true;
      }
    }
    if (!run->base_uuid.empty()) {
      if (auto b = store->GetRunByUUID(run->base_uuid)) {
        run->base_id = b->id;
        changed = true;
      }
    }
    if (changed) (void)store->UpdateRun(*run);
  }
  return res;
}

}  // namespace brevane::runner
