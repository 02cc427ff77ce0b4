// Restore of a native SQL Server run: the order of the whole restore, the chain of runs, the plan
// of each database (target name, files, existence, its current files), the staging of every file
// into the target's backup folder with RESTORE HEADERONLY and RESTORE VERIFYONLY, and the clean-up.
// The RESTORE statements themselves are in placement.cc.

#include "internal/mssql/restore.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/io.h"
#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/driver.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mssql {

namespace {

// Removes the planned databases' staged files whatever way the restore ends.
struct cleaner {
  // Both members are references, so the list and the folder must outlive this object. Restore
  // declares it after both, and after the pool's closer, so it is destroyed before any of them.
  std::vector<DBRestore>& dbs;
  const Folder& folder;
  ~cleaner() {
    for (auto& d : dbs) d.Cleanup(folder);
  }
};

// Handles each file in three steps: copy it into the target's backup folder, compare its header
// with the recorded one, then let the server verify it. It stops at the first failure and leaves
// copies already named in f.name to the caller's cleaner.
base::Status stage(const engine::Env& env, Pool& pool, const Instance& inst, DBRestore& db) {
  const Folder& folder = inst.folder;
  for (auto& f : db.files) {
    std::string name = FileName(db.source.name, f.kind == "log" ? ".trn" : ".bak");
    if (f.kind == "log") {
      auto in = base::FileReader::Open(f.log->path);
      if (!in) return base::Fail(base::Wrap(in.error(), "copying {} into the backup folder", f.Label()));
      auto wrote = folder.files->Create(env.ctx, name, **in);
      (void)(*in)->Close();
      if (!wrote)
        return base::Fail(base::Wrap(wrote.error(), "copying {} into the backup folder", f.Label()));
    } else {
      env.log->Printf("Downloading {} for {} ({})", f.Label(), db.source.name,
                      engine::HumanBytes(f.file.size));
      // Open returns a reader together with a done callback. The callback is told whether the
      // write succeeded and runs before either result is examined, so the source gets its closing
      // call on both paths.
      auto opened = f.src->Open(env.ctx, f.file);
      if (!opened)
        return base::Fail(base::Wrap(opened.error(), "copying {} into the backup folder", f.Label()));
      auto wrote = folder.files->Create(env.ctx, name, *opened->reader);
      auto done = opened->done(wrote.has_value());
      if (!wrote)
        return base::Fail(base::Wrap(wrote.error(), "copying {} into the backup folder", f.Label()));
      // The copy itself was written but the source reports a failure at the end. f.name is still
      // empty here, so Cleanup would skip this file and it has to be removed on the spot.
      if (!done) {
        folder.Remove(name);
        return base::Fail(base::Wrap(done.error(), "{}", f.Label()));
      }
    }
    // Recorded before the header and verify checks, so that a file failing either one is still
    // deleted by Cleanup.
    f.name = name;
    std::string path = folder.Server(name);
    auto h = ReadHeader(env.ctx, pool, path, inst.offset);
    if (!h) {
      const auto& err = h.error();
      // Cancellation is tested first, so that a query cut short by it is not reported as a damaged
      // backup file.
      if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
      // SQL Server raises 3201 when it cannot open the backup device, which points to the folder
      // or the service account's access rather than to the content of the file.
      if (HasNumber(err, {3201}))
        return base::Fail(DeviceError(err, folder, path, inst.info.service_account));
      // These are permission errors. They don't fail the restore: the backup set comparison is
      // skipped, and f.hdr stays as the catalog recorded it, possibly unset.
      if (HasNumber(err, {262, 229, 297, 300, 15247})) {
        env.log->Printf(
            "NOTE: the restore account may not read backup headers: {} is checked by RESTORE VERIFYONLY only",
            f.Label());
      } else {
        return base::Fail(base::ErrorKind::kInvalid, "{}: {}", f.Label(), ErrText(err));
      }
    } else {
      // The comparison needs a GUID on both sides; when either is missing the file passes on to
      // VERIFYONLY. Letter case is ignored because the same GUID may be written either way.
      if (f.hdr && !f.hdr->backup_set_guid.empty() && !h->backup_set_guid.empty() &&
          AsciiLower(f.hdr->backup_set_guid) != AsciiLower(h->backup_set_guid)) {
        return base::Fail(base::ErrorKind::kInvalid, "{} holds backup set {}, the catalog recorded {}",
                          f.Label(), h->backup_set_guid, f.hdr->backup_set_guid);
      }
      // A recorded header is kept, and the one just read only fills a gap. The checksum decision
      // below and later users of f.hdr depend on it.
      if (!f.hdr) f.hdr = *h;
    }
    std::string verify = "RESTORE VERIFYONLY FROM DISK = " + Unicode(path);
    // SQL Server refuses WITH CHECKSUM on a backup that was taken without checksums, so the option
    // is added only when the header says they exist.
    if (f.hdr && f.hdr->checksums) verify += " WITH CHECKSUM";
    if (auto st = Exec(env.ctx, pool, verify); !st) {
      if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
      return base::Fail(base::ErrorKind::kInvalid, "{} is not restorable (RESTORE VERIFYONLY): {}", f.Label(),
                        ErrText(st.error()));
    }
  }
  env.log->Printf("Checked {} file(s) of {} on the target (RESTORE VERIFYONLY)", db.files.size(),
                  db.source.name);
  return base::Ok();
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of non-ASCII UTF-8 names can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StagedFile::Label() const {
  if (kind == "log") return "log backup " + (log ? log->name : std::string());
  return fmt::format("{} backup #{} ({})", kind, part ? part->id : 0, file.name);
}

int64_t DBRestore::Bytes() const {
  int64_t n = 0;
  for (const auto& f : files) {
    if (f.kind == "log") {
      n += f.log && f.log->file ? f.log->file->size_bytes : 0;
    } else {
      // Takes the larger of the two sizes, so that the space check errs on the high side: raw_size
      // 10 GB and size 3 GB count as 10 GB.
      n += std::max(f.file.raw_size, f.file.size);
    }
  }
  return n;
}

// May be called repeatedly. Clearing each name marks the file as gone, so the cleaner's final pass
// skips what the restore loop already removed.
void DBRestore::Cleanup(const Folder& folder) {
  for (auto& f : files) {
    if (f.name.empty()) continue;
    if (!folder.Empty()) folder.Remove(f.name);
    f.name.clear();
  }
}

// Works in two halves. Planning resolves the chain, names, files and stop clause and makes its
// refusals before anything is staged; then the files are staged and each database is restored in
// turn.
base::Status Driver::Restore(const engine::Env& env, engine::RestoreSource& source,
                             const engine::RestoreSpec& spec) const {
  if (spec.run.method != "mssql_native")
    return base::Fail(base::ErrorKind::kInvalid,
                      "this backup ({}) cannot be restored by the SQL Server driver", spec.run.method);
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases selected");
  const auto& ctx = env.ctx;
  // Connects to master because RESTORE cannot replace a database that its own session is using.
  auto pool = BRV_TRY(Open(ctx, spec.target, "master"));
  struct closer {
    Pool& p;
    ~closer() { p.Close(); }
  } close{*pool};
  auto inst = BRV_TRY(mssql::Inspect(ctx, *pool, spec.target, false));
  if (inst.folder_err) return base::Fail(*inst.folder_err);
  if (inst.folder.Empty()) return base::Fail(base::ErrorKind::kInvalid, "no backup folder");

  std::vector<engine::ChainRun> chain;
  // A dependent run needs its predecessors first: a chain holding full #5 plus this run #7 becomes
  // {#5, #7}. Any other type stands alone, and spec.chain is ignored.
  if (spec.run.type == store::RunType::kIncremental || spec.run.type == store::RunType::kDifferential) {
    chain = spec.chain;
    chain.push_back(engine::ChainRun{spec.run, &source});
    if (chain.size() < 2 || chain.front().run.type != store::RunType::kFull)
      return base::Fail(base::ErrorKind::kInvalid, "the full backup of this differential is missing");
  } else {
    chain.push_back(engine::ChainRun{spec.run, &source});
  }
  const ReplayState* st = nullptr;
  if (spec.replay) {
    st = ReplayStateOf(spec.replay->state);
    if (!st)
      return base::Fail(base::ErrorKind::kInvalid,
                        "the point-in-time recovery was not prepared by the SQL Server driver");
  }
  env.log->Printf("Source: {} \xe2\x86\x92 server {} ({} {})", source.Describe(), spec.target.name,
                  VersionName(inst.info.major), inst.info.version);
  env.log->Printf("Backup folder of the target: {}", inst.folder.Describe("writes"));

  // Without the default data folder every file would be placed at the root ("/Sales.mdf").
  if (Trim(inst.data_dir).empty())
    return base::Fail(
        base::ErrorKind::kInvalid,
        "the default data folder of {} cannot be read (SERVERPROPERTY('InstanceDefaultDataPath') and "
        "master's files gave none) \xe2\x80\x94 set the instance's default data folder, or let the login "
        "read sys.master_files",
        spec.target.name);

  std::vector<DBRestore> dbs;
  for (const auto& entry : spec.databases) {
    DBRestore d;
    d.source = entry;
    d.target = spec.TargetName(entry.name);
    BRV_TRY(CheckName(d.target));
    // Targets are compared without letter case, so "Sales" and "sales" in one restore are refused
    // instead of the second overwriting the first.
    for (const auto& other : dbs) {
      if (AsciiLower(other.target) == AsciiLower(d.target))
        return base::Fail(base::ErrorKind::kInvalid, "two databases would be restored as {}", d.target);
    }
    for (const auto& link : chain) {
      const store::DBEntry* found = nullptr;
      for (const auto& e : link.run.databases) {
        if (e.name == entry.name) found = &e;
      }
      if (!found)
        return base::Fail(base::ErrorKind::kNotFound, "database {} is not in backup #{}", entry.name,
                          link.run.id);
      auto files = link.source->Files();
      auto it = files.find(engine::FileKey(found->file));
      if (it == files.end())
        return base::Fail(base::ErrorKind::kNotFound, "the file of database {} is missing from backup #{}",
                          entry.name, link.run.id);
      StagedFile f;
      f.part = link.run;
      f.src = link.source;
      f.file = it->second;
      f.kind = link.run.type == store::RunType::kDifferential ? "differential" : "full";
      // A missing header is tolerated here; stage fills it in from the file when the server lets
      // it read one.
      if (auto headers = HeadersOf(link.run.meta)) {
        if (auto h = headers->find(entry.name); h != headers->end()) f.hdr = h->second;
      }
      d.files.push_back(std::move(f));
    }
    if (st) {
      if (auto p = st->problems.find(entry.name); p != st->problems.end())
        return base::Fail(base::ErrorKind::kInvalid, "database {} cannot be recovered to {}: {}", entry.name,
                          st->target.Describe(base::Zone::Local()), p->second);
      if (!st->ids.contains(entry.name))
        return base::Fail(base::ErrorKind::kInvalid,
                          "database {}: backup #{} records no LSNs for it, so no log backups can follow it",
                          entry.name, spec.run.id);
      if (auto fl = st->files.find(entry.name); fl != st->files.end()) {
        // The holder counts log backups only, while d.holder indexes all files, so this must run
        // before the logs are appended. With a full and a differential in d.files, holder 1
        // becomes 2 + 1 = 3. A position past the list leaves it unset.
        if (auto h = st->holders.find(entry.name); h != st->holders.end() && h->second < fl->second.size())
          d.holder = d.files.size() + h->second;
        for (const auto& log : fl->second) {
          StagedFile f;
          f.log = log;
          f.kind = "log";
          if (log.file) f.hdr = LogHeader(log.file->meta);
          d.files.push_back(std::move(f));
        }
      }
      d.stop = st->target;
    }
    auto exists =
        BRV_TRY(Query(ctx, *pool, "SELECT state_desc FROM sys.databases WHERE name = @p1", {d.target}));
    d.exists = !exists.rows.empty();
    if (d.exists && !spec.drop_existing)
      return base::Fail(
          base::ErrorKind::kExists,
          "database {} exists on {}: tick \"Replace existing databases\" to overwrite it, or restore under "
          "another name",
          d.target, spec.target.name);
    if (d.exists) {
      auto files =
          Query(ctx, *pool, "SELECT name, physical_name FROM sys.master_files WHERE database_id = DB_ID(@p1)",
                {d.target});
      // A failed query is not fatal: existing just stays empty. Keys are lower-cased because
      // PlaceFiles looks up logical names that way.
      if (files) {
        for (const auto& r : files->rows) {
          if (r.size() < 2 || r[0].IsNull() || r[1].IsNull()) continue;
          d.existing[AsciiLower(r[0].s)] = r[1].s;
        }
      }
    }
    dbs.push_back(std::move(d));
  }

  // A stop time that cannot be given to this server is refused before anything is downloaded.
  for (auto& d : dbs) {
    if (auto r = d.PrepareStop(env, *pool, inst); !r)
      return base::Fail(base::Wrap(r.error(), "{}", d.target));
  }

  source.SetPhase("prepare");
  for (const auto& link : chain) {
    std::vector<store::BackupFile> files;
    for (const auto& d : dbs) {
      for (const auto& f : d.files) {
        // Each source is asked only about the files of its own run. Log backups have no src or
        // part, so they are left out here.
        if (f.src == link.source && f.part && f.part->id == link.run.id) files.push_back(f.file);
      }
    }
    BRV_TRY(link.source->Preflight(ctx, files));
  }

  int64_t total = 0;
  for (const auto& d : dbs) total += d.Bytes();
  bool first = true;
  auto free = inst.folder.files->Free(ctx);
  // Asks for a tenth more than the total: 100 GB of backups need 110 GB free. If the free space is
  // unknown or negative, everything is staged up front.
  if (free && *free >= 0 && *free < total + total / 10) {
    first = false;
    env.log->Printf(
        "The backup folder has {} free for {} of backup files: each database is copied, checked and restored "
        "in turn",
        engine::HumanBytes(*free), engine::HumanBytes(total));
  }
  // Created before the first copy, so every later return, including a failed stage, removes the
  // staged files.
  cleaner clean{dbs, inst.folder};
  source.SetPhase("restore");
  source.SetEstimate(total);
  // With enough room, all databases are staged and verified before the first RESTORE runs, so a
  // bad file in the last one stops the task while no database has been touched.
  if (first) {
    for (auto& d : dbs) BRV_TRY(stage(env, *pool, inst, d));
  }
  for (auto& d : dbs) {
    // In the tight case a later database can still fail its checks after earlier ones have been
    // restored.
    if (!first) BRV_TRY(stage(env, *pool, inst, d));
    if (auto r = d.Restore(env, *pool, inst); !r) return base::Fail(base::Wrap(r.error(), "{}", d.target));
    // Frees the space before the next database is staged, which is what lets the one-at-a-time
    // mode fit in a small folder.
    d.Cleanup(inst.folder);
  }
  return base::Ok();
}

}  // namespace brevane::mssql
