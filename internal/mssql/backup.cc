/*
 * Takes full or differential SQL Server backups by having the server write each database to a file
 * in a shared folder, then copying that file into the caller's sink. Backup checks the job, fixes
 * the settings shared by the databases, and runs one DBBackup per database in parallel; their
 * headers and row counts meet again under one mutex and become the run's metadata. A later
 * differential depends on those headers: DifferentialBase compares them with the live server, and
 * DBBackup::Run compares the new backup's own base with them once more. CheckWithOptions has to
 * pass before the job's extra options reach the statement text.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/engine/env.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/mssql.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mssql {

namespace {

using RowCounts = std::map<std::string, int64_t>;

// One database's backup.
struct DBBackup {
  // These three pointers are borrowed from Backup's locals and arguments, so a DBBackup must not
  // outlive the call that filled it.
  const engine::Env* env = nullptr;
  Pool* pool = nullptr;
  const Instance* in = nullptr;
  std::string database;
  std::string file;
  bool differential = false;
  bool copy_only = false;
  // Drives two choices that must agree: the COMPRESSION option in Statement, and whether the sink
  // compresses the copied file in Run.
  bool compressed = false;
  bool verify = false;
  std::string extra;
  // Empty for a full backup, and for a differential whose parent run has no header under this
  // database's name; Run then skips its comparison with the parent.
  std::optional<Header> parent;
  std::string job_name;

  // Builds the option list first and joins it afterwards. A full, uncompressed backup without
  // extras yields CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, NO_COMPRESSION and then NAME, in that
  // order. The prefix in NAME takes 8 of the 128 units, which leaves 120 for the job name.
  std::string Statement(const std::string& path) const {
    std::vector<std::string> opts;
    if (differential) opts.push_back("DIFFERENTIAL");
    for (const char* o : {"CHECKSUM", "FORMAT", "INIT", "SKIP", "STATS = 10"}) opts.push_back(o);
    if (copy_only) opts.push_back("COPY_ONLY");
    opts.push_back(compressed ? "COMPRESSION" : "NO_COMPRESSION");
    // NAME is nvarchar(128): cut at characters as SQL Server counts them (UTF-16 units).
    opts.push_back("NAME = " + Unicode(CutUTF16("Brevane " + job_name, 128)));
    // Appended as raw text, not quoted, so it must have passed CheckWithOptions; Backup calls that
    // before it builds a DBBackup.
    if (!extra.empty()) opts.push_back(extra);
    std::string with;
    for (const auto& o : opts) with += (with.empty() ? "" : ", ") + o;
    return "BACKUP DATABASE " + QuoteName(database) + " TO DISK = " + Unicode(path) + " WITH " + with;
  }

  // Works in a fixed order: back up to the temporary file, read its header, optionally verify it,
  // count rows, then copy it to the sink. The sink's file is created last, so a failure in an
  // earlier step leaves no output there. A missing header or missing row counts does not fail the
  // backup; an empty second value means the counts are unknown.
  base::Result<std::pair<Header, std::optional<RowCounts>>> Run(const base::ContextPtr& ctx,
                                                                engine::Sink& sink) const {
    auto& log = *env->log;
    const Folder& folder = in->folder;
    const std::string temp = FileName(database, ".bak");
    const std::string path = folder.Server(temp);
    // Removes the temporary file on each way out, including a failed BACKUP. Being declared before
    // the reader, it is destroyed after it, so the file is closed by the time it is removed.
    struct Cleanup {
      const Folder& f;
      const std::string& n;
      ~Cleanup() { f.Remove(n); }
    } cleanup{folder, temp};

    const std::string stmt = Statement(path);
    log.Print(stmt);
    const auto started = std::chrono::steady_clock::now();
    const std::string db = database;
    // Server messages carry the database name because several databases may be writing to the same
    // log at once.
    auto st = Exec(ctx, *pool, stmt, [&log, &db](const std::string& m) { log.Print("[" + db + "] " + m); });
    if (!st) {
      // Cancellation is tested before the error is interpreted: a cancelled statement also comes
      // back as an error, and the caller should see the context's reason instead. The later
      // failure branches do the same.
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      // Both conditions are needed: without an operating system error code there is nothing to
      // explain about the folder or the service account, and the failure falls through to the
      // general one below.
      if (HasNumber(st.error(), {3201, 3013}) && OSError(st.error()) != 0) {
        return base::Fail(DeviceError(st.error(), folder, path, in->info.service_account));
      }
      if (differential && HasNumber(st.error(), {3035})) {
        return base::Fail(base::ErrorKind::kConflict,
                          "SQL Server has no full backup to base a differential on ({}): run a full backup",
                          ErrText(st.error()));
      }
      return base::Fail(base::ErrorKind::kToolFailed, "{}", ErrText(st.error()));
    }

    Header h;
    if (auto read = ReadHeaderOrHistory(ctx, *pool, path, in->offset)) {
      h = std::move(*read);
      // The comparison needs a GUID on both sides; if either is empty it is skipped and the backup
      // goes on. Lowercasing both keeps a difference in letter case from looking like a different
      // backup set.
      if (differential && parent && !h.differential_base_guid.empty() && !parent->backup_set_guid.empty() &&
          Lower(h.differential_base_guid) != Lower(parent->backup_set_guid)) {
        return base::Fail(
            base::ErrorKind::kConflict,
            "the differential follows a full backup that is not Brevane's (backup set {}): another "
            "tool took a full backup meanwhile — run a full backup",
            h.differential_base_guid);
      }
      if (h.damaged) return base::Fail(base::ErrorKind::kCorrupt, "SQL Server marks the backup as damaged");
      // Where the first log backup's STOPAT offset starts from, on servers without zone rules.
      h.utc_offset_minutes = static_cast<int>(in->offset.count());
    } else {
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      log.Print(fmt::format(
          "WARNING: {}: could not read the backup's header ({}): this backup cannot be the base of "
          "differential or log backups",
          database, ErrText(read.error())));
      h = Header{.database = database,
                 .type = differential ? "differential" : "full",
                 .finish = std::chrono::system_clock::now()};
    }

    // Verification reads the server's file before it is copied, so a backup that fails it never
    // reaches the sink.
    if (verify) {
      const std::string v = "RESTORE VERIFYONLY FROM DISK = " + Unicode(path) + " WITH CHECKSUM";
      log.Print(v);
      if (auto vs = Exec(ctx, *pool, v); !vs) {
        if (ctx->Done()) return base::Fail(ctx->Err().error());
        return base::Fail(base::ErrorKind::kCorrupt, "RESTORE VERIFYONLY failed: {}", ErrText(vs.error()));
      }
    }

    // Counted after BACKUP has ended, from the live database, so on a busy server the numbers can
    // differ slightly from what the file holds.
    auto counts = RowCountsOf(ctx, *pool, database);

    auto opened = folder.files->Open(ctx, temp);
    if (!opened) {
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      // When both sides use the same folder a wrong path mapping cannot be the cause, so the hint
      // about two differing paths is kept for the other case.
      if (folder.Same()) {
        return base::Fail(base::ErrorKind::kIo, "Brevane cannot read the backup SQL Server wrote from {}: {}",
                          folder.Where(), opened.error().Message());
      }
      return base::Fail(
          base::ErrorKind::kIo,
          "SQL Server wrote {}, but Brevane cannot read it from {}: are both paths the same folder? ({})",
          path, folder.Where(), opened.error().Message());
    }
    // Declared after opened, so the reader is closed while the object that owns it still exists.
    struct CloseReader {
      base::ReadCloser* r;
      ~CloseReader() { (void)r->Close(); }
    } close_reader{opened->reader.get()};

    // The sink compresses exactly when SQL Server did not, which avoids spending time compressing
    // the same data twice.
    auto out = BRV_TRY(sink.Create(
        file, engine::FileOpts{
                  .kind = std::string(engine::kFileBak), .database = database, .compress = !compressed}));
    // A copy error is kept here instead of returned at once, because Finish has to be told the
    // outcome for the output in both cases.
    base::Status copied = base::Ok();
    // The byte count is compared with the size reported at opening, so a read that ends early
    // without an error still fails: 900 bytes copied of 1000 is an error.
    auto n = base::Copy(ctx, *out, *opened->reader);
    if (!n) {
      copied = base::Fail(n.error());
    } else if (static_cast<int64_t>(*n) != opened->size) {
      copied = base::Fail(base::ErrorKind::kIo, "read {} of {} bytes", *n, opened->size);
    }
    BRV_TRY(engine::Finish(*out, copied));

    log.Print(fmt::format("Finished {}: {} {} backup (LSN {} → {}) in {}", database,
                          engine::HumanBytes(opened->size), h.type, h.first_lsn.empty() ? "?" : h.first_lsn,
                          h.last_lsn.empty() ? "?" : h.last_lsn,
                          engine::HumanDuration(std::chrono::steady_clock::now() - started)));
    return std::make_pair(std::move(h), std::move(counts));
  }

  // Returns rows per table under "schema.table" keys. Index ids 0 and 1 are the heap and the
  // clustered index, so rows are not counted again for nonclustered indexes, and SUM joins
  // partitions: dbo.orders with partitions of 40 and 60 rows gives 100. A failed query or an
  // unexpected value gives nullopt, which differs from an empty map, meaning a database without
  // user tables.
  static std::optional<RowCounts> RowCountsOf(const base::ContextPtr& ctx, Pool& pool,
                                              const std::string& database) {
    const std::string d = QuoteName(database);
    auto rows = Query(ctx, pool,
                      "SELECT s.name, t.name, SUM(p.rows) FROM " + d + ".sys.tables t JOIN " + d +
                          ".sys.schemas s ON s.schema_id = t.schema_id JOIN " + d +
                          ".sys.partitions p ON p.object_id = t.object_id AND p.index_id IN (0, 1) WHERE "
                          "t.is_ms_shipped = 0 GROUP BY s.name, t.name");
    if (!rows) return std::nullopt;
    RowCounts out;
    for (const auto& row : rows->rows) {
      if (row.size() < 3) return std::nullopt;
      int64_t n = 0;
      // The sum is accepted as an integer or as decimal text; NULL leaves the count at 0, and any
      // other kind discards the whole result.
      if (row[2].kind == Value::Kind::kInt) {
        n = row[2].i;
      } else if (row[2].kind == Value::Kind::kText) {
        try {
          n = std::stoll(row[2].s);
        } catch (...) {
          return std::nullopt;
        }
      } else if (!row[2].IsNull()) {
        return std::nullopt;
      }
      out[ValueText(row[0], rows->columns[0]) + "." + ValueText(row[1], rows->columns[1])] = n;
    }
    return out;
  }
};

}  // namespace

// Returns one name per database in the same order, which Backup relies on when it pairs them by
// index. Names are compared in lowercase so that they stay distinct where file names ignore case:
// if SafeFileName leaves them unchanged, Sales, sales and SALES become Sales.bak, sales_2.bak and
// SALES_3.bak.
std::vector<std::string> BackupFileNames(const std::vector<dbconn::DBInfo>& databases) {
  std::vector<std::string> out;
  std::vector<std::string> taken;
  for (const auto& db : databases) {
    const std::string base = engine::SafeFileName(db.name);
    std::string name = base;
    // Each candidate is tested against all names given out so far, so a suffix also skips a name
    // that an earlier database really has, such as one called sales_2.
    for (int k = 2; std::find(taken.begin(), taken.end(), Lower(name)) != taken.end(); ++k) {
      name = base + "_" + std::to_string(k);
    }
    taken.push_back(Lower(name));
    out.push_back(name + ".bak");
  }
  return out;
}

// Checks in two steps: the whole text must have the shape of a comma-separated option list, then
// each option's name is looked up in a list of refused ones. Empty or blank text is accepted.
base::Status CheckWithOptions(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return base::Ok();
  // An option is a word, alone or followed by "=" and a number, a quoted string without inner
  // quotes, or another word. The full match is what keeps anything after the list, such as a
  // second statement, from being accepted.
  static const RE2 kPattern(
      "(?i)\\s*[a-z_]+\\s*(=\\s*([0-9]+|N?'[^']*'|[a-z_]+)\\s*)?(,\\s*[a-z_]+\\s*(=\\s*([0-9]+|N?'[^']*'|[a-"
      "z_]+)\\s*)?)*");
  if (!RE2::FullMatch(t, kPattern)) {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "extra options must be BACKUP WITH options, e.g. BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304: {}",
        base::Quote(t));
  }
  // Holds the options Statement sets itself, their opposites, and others a job may not choose.
  // Entries must be uppercase because the name is uppercased before the lookup; an option newly
  // added to Statement belongs here too.
  static const std::vector<std::string> kRefused = {
      "INIT",         "NAME",          "SKIP",          "STATS",       "FORMAT",      "NOINIT",
      "NOSKIP",       "STANDBY",       "CHECKSUM",      "NOFORMAT",    "PASSWORD",    "COPY_ONLY",
      "MEDIANAME",    "ENCRYPTION",    "NORECOVERY",    "COMPRESSION", "NO_CHECKSUM", "NO_TRUNCATE",
      "DIFFERENTIAL", "MEDIAPASSWORD", "NO_COMPRESSION"};
  // For "BUFFERCOUNT = 64, init" the first pass looks up BUFFERCOUNT, the second starts after the
  // comma and refuses init. The loop leaves through the break once no comma remains.
  size_t start = 0;
  while (start <= t.size()) {
    const size_t comma = t.find(',', start);
    const std::string option =
        t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::string name = Trim(option.substr(0, option.find('=')));
    if (std::find(kRefused.begin(), kRefused.end(), Upper(name)) != kRefused.end()) {
      return base::Fail(base::ErrorKind::kInvalid, "the extra option {} is set by Brevane or not allowed",
                        name);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return base::Ok();
}

// Checks that need no server come first, then the instance is inspected and the settings are fixed
// for all databases. One database's failure fails the whole call, so a result is returned only
// when each database has succeeded.
base::Result<engine::Result> Driver::Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                            engine::Sink& sink) const {
  const auto& job = spec.job;
  if (job.method != "mssql_native")
    return base::Fail(base::ErrorKind::kInvalid, "unsupported method: {}", job.method);
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases to back up");
  for (const auto& db : spec.databases) {
    if (Lower(db.name) == "tempdb") {
      return base::Fail(base::ErrorKind::kInvalid, "tempdb cannot be backed up: remove it from the job");
    }
  }
  auto pool = BRV_TRY(Open(env.ctx, spec.server, "master"));
  // Declared after pool, so Close runs before the pool itself is destroyed, on error returns as
  // well.
  struct ClosePool {
    Pool& p;
    ~ClosePool() { p.Close(); }
  } close_pool{*pool};
  const Instance in = BRV_TRY(mssql::Inspect(env.ctx, *pool, spec.server, false));
  // Inspect can succeed and still report a problem with the backup folder; without a usable folder
  // there is no way to fetch the files.
  if (in.folder_err) return base::Fail(*in.folder_err);
  BRV_TRY(CheckWithOptions(job.options.extra_args));
  const bool differential = spec.type == store::RunType::kDifferential;
  if (differential && job.options.copy_only) {
    return base::Fail(base::ErrorKind::kInvalid, "a copy-only job takes full backups only");
  }
  // The instance's reported ability is the default. "on" asks for compression even if it is not
  // reported, "off" turns it off, and any other value keeps the default.
  bool compressed = in.info.backup_compression;
  if (job.options.native_compression == "on") {
    compressed = true;
    if (!in.info.backup_compression) {
      env.log->Print(
          fmt::format("NOTE: {} may not compress backups: Brevane asks for it anyway (the job says so)",
                      in.info.edition.empty() ? std::string("this edition") : in.info.edition));
    }
  } else if (job.options.native_compression == "off") {
    compressed = false;
  }
  env.log->Print("Backup folder: " + in.folder.Describe("reads"));
  env.log->Print(fmt::format("BACKUP DATABASE: {}{}, checksums, {}", differential ? "differential" : "full",
                             job.options.copy_only ? ", copy-only" : "",
                             compressed ? "compressed by SQL Server" : "not compressed by SQL Server"));
  // Stays empty for full backups. HeadersOf may also return nothing for the parent, in which case
  // Run has no parent to compare with.
  std::optional<std::map<std::string, Header>> parent_headers;
  if (differential) {
    if (!spec.parent)
      return base::Fail(base::ErrorKind::kInvalid, "a differential backup needs its full backup");
    parent_headers = HeadersOf(spec.parent->meta);
  }

  engine::Result result;
  result.meta["copy_only"] = job.options.copy_only;
  result.meta["native_compression"] = compressed;
  result.meta["edition"] = in.info.edition;
  result.meta["platform"] = in.info.platform;
  const auto names = BackupFileNames(spec.databases);
  for (size_t i = 0; i < spec.databases.size(); ++i) {
    const auto& db = spec.databases[i];
    // The entries are created before the parallel part, so each task can update its own by index
    // without the vector growing.
    result.databases.push_back(store::DBEntry{.name = db.name,
                                              .charset = db.charset,
                                              .collation = db.collation,
                                              .size_bytes = db.size_bytes,
                                              .file = names[i],
                                              .tables = db.tables});
  }

  // Guards headers, counts and the table numbers in result while tasks run; inserting into a map
  // from several threads at once would be a data race. It is not held during Run, so the backups
  // themselves still overlap.
  std::mutex mu;
  std::map<std::string, Header> headers;
  store::TableStats counts;
  const std::string extra = Trim(job.options.extra_args);
  // A thread setting of zero or less is raised to 1.
  auto st = engine::ParallelIndexes(env.ctx, std::max(job.threads, 1), spec.databases.size(),
                                    [&](const base::ContextPtr& ctx, size_t i) -> base::Status {
                                      const auto& db = spec.databases[i];
                                      DBBackup b{.env = &env,
                                                 .pool = pool.get(),
                                                 .in = &in,
                                                 .database = db.name,
                                                 .file = names[i],
                                                 .differential = differential,
                                                 .copy_only = job.options.copy_only,
                                                 .compressed = compressed,
                                                 .verify = job.options.verify_only,
                                                 .extra = extra,
                                                 .parent = std::nullopt,
                                                 .job_name = job.name};
                                      if (parent_headers) {
                                        auto it = parent_headers->find(db.name);
                                        if (it != parent_headers->end()) b.parent = it->second;
                                      }
                                      auto done = b.Run(ctx, sink);
                                      if (!done) {
                                        // A cancelled run returns the bare context error, without
                                        // the database name, so that it is not presented as that
                                        // database's failure.
                                        if (ctx->Done()) return base::Fail(ctx->Err().error());
                                        return base::Fail(base::Wrap(done.error(), "database {}", db.name));
                                      }
                                      std::lock_guard lock(mu);
                                      headers[db.name] = done->first;
                                      if (done->second) {
                                        counts[db.name] = *done->second;
                                        // The counted number of tables replaces the one from the
                                        // spec; if the counts could not be read, the spec's number
                                        // stays.
                                        result.databases[i].tables = static_cast<int>(done->second->size());
                                      }
                                      return base::Ok();
                                    });
  if (!st) return base::Fail(st.error());

  // Takes the latest finish among the databases: for 02:10 and 02:25 it is 02:25. Headers with an
  // unset finish are passed over, and if none has one, consistent_at is left out.
  std::optional<store::TimePoint> latest;
  for (const auto& [_, h] : headers) {
    if (h.finish != store::TimePoint{} && (!latest || h.finish > *latest)) latest = h.finish;
  }
  if (latest)
    result.meta["consistent_at"] =
        std::chrono::duration_cast<std::chrono::seconds>(latest->time_since_epoch()).count();
  // Keyed by database name, the same key by which parent headers are looked up for a differential.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [name, h] : headers) all[name] = h;
  result.meta["mssql"] = all;
  // A database whose counts were not read keeps its entry as it is (SetRows leaves it out).
  for (const auto& db : result.databases) {
    // A database without counts and with no known tables is entered as an empty set, which records
    // it as having no rows to count; one with a table number of 1 or more stays out.
    if (!counts.contains(db.name) && db.tables < 1) counts[db.name] = {};
  }
  result.SetRows(counts);
  return result;
}

// Tells beforehand whether a differential taken now would build on the given parent run. The tests
// on stored metadata come first, so a parent that cannot serve is refused without opening a
// connection.
base::Status Driver::DifferentialBase(const base::ContextPtr& ctx, const store::Server& server,
                                      const store::Run& parent,
                                      const std::vector<dbconn::DBInfo>& databases) const {
  auto it = parent.meta.find("copy_only");
  // The type is tested before get<bool>, which throws on another JSON type; a missing or
  // non-boolean value counts as not copy-only.
  if (it != parent.meta.end() && it->second.is_boolean() && it->second.get<bool>()) {
    return base::Fail(base::ErrorKind::kConflict,
                      "backup #{} is copy-only: it cannot be the base of a differential", parent.id);
  }
  const auto headers = HeadersOf(parent.meta);
  if (!headers || headers->empty()) {
    return base::Fail(base::ErrorKind::kConflict, "backup #{} records no backup headers", parent.id);
  }
  auto pool = BRV_TRY(Open(ctx, server, "master"));
  struct ClosePool {
    Pool& p;
    ~ClosePool() { p.Close(); }
  } close_pool{*pool};
  for (const auto& db : databases) {
    auto h = headers->find(db.name);
    // An entry without a backup set GUID is treated like a missing one, since there would be
    // nothing to compare with the server's value.
    if (h == headers->end() || h->second.backup_set_guid.empty()) {
      return base::Fail(base::ErrorKind::kConflict, "database {} is not in backup #{}", db.name, parent.id);
    }
    // Asks the database itself which full backup its next differential would start from, reading
    // the primary data file, file_id 1. An empty answer is not a conflict here; Run still compares
    // the finished differential's header.
    const std::string base_guid =
        Trim(QueryString(ctx, *pool,
                         "SELECT CAST(differential_base_guid AS nvarchar(64)) FROM " + QuoteName(db.name) +
                             ".sys.database_files WHERE file_id = 1"));
    if (!base_guid.empty() && Lower(base_guid) != Lower(h->second.backup_set_guid)) {
      return base::Fail(
          base::ErrorKind::kConflict,
          "the differential base of database {} is no longer backup #{}: a full backup was taken outside "
          "Brevane since (a maintenance plan, another tool) — give that one COPY_ONLY",
          db.name, parent.id);
    }
  }
  return base::Ok();
}

}  // namespace brevane::mssql
