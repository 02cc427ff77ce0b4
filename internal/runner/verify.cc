// Verification of stored copies: every file read back, hashed, decoded and checked by its kind.

#include "internal/runner/verify.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/runner/internal.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

using store::LocationStatus;

// Both halves matter to the callers: verifyRun, pickLocation and cheapestCopy dereference
// storage_id with no check of their own, relying on this filter to have dropped the copies without
// one.
bool Available(const store::RunLocation& l) {
  return l.status == LocationStatus::kOk && l.storage_id.has_value();
}

// Records a verification outcome on the run; a write that fails is logged where it can be seen.
void RecordVerify(store::Store& db, int64_t run_id, store::VerifyOutcome outcome, const std::string& msg,
                  tasklog::Logger* log) {
  if (auto st = db.SetRunVerify(run_id, outcome, msg); !st) {
    base::Logf("verify #{}: could not record the outcome: {}", run_id, st.error().Message());
    // log is null when StartVerify records kRunning, because the run's log is not open yet; the
    // process log above gets the message in either case.
    if (log) log->Printf("WARNING: could not record the verification outcome: {}", st.error().Message());
  }
}

// Discards what it is given.
class discardWriter final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte>) override { return base::Ok(); }
};

// Feeds libarchive from a Reader and keeps the reader's error.
struct tarSource {
  base::Reader* in;
  // libarchive works straight from this memory after TarRead returns, so the buffer has to stay in
  // place and unchanged until the next callback.
  std::vector<std::byte> buf = std::vector<std::byte>(64 * 1024);
  // Kept beside libarchive's own error text because that text has lost the error's kind, which
  // decides later whether a copy is condemned.
  std::optional<base::Error> err;
};

// The libarchive read callback: it hands over a pointer to the filled buffer and returns the byte
// count, 0 for the end of the input or -1 for an error.
la_ssize_t TarRead(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<tarSource*>(data);
  auto n = s->in->Read(s->buf);
  if (!n) {
    s->err = n.error();
    // The message goes in as an argument of "%s", so a percent sign in a path or a storage's text
    // is not taken for a format directive.
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The reader's own error wins over libarchive's. Everything libarchive reports by itself becomes
// kCorrupt, and verifyRun takes kCorrupt as proof of damage; a connection lost during the read
// must not arrive there under that kind.
base::Error ArchiveError(struct archive* a, const tarSource& s) {
  if (s.err) return *s.err;
  const char* msg = archive_error_string(a);
  return base::Error(base::ErrorKind::kCorrupt, msg ? msg : "unreadable archive");
}

// Walks a tar stream entry by entry, reading every entry to its end; fails unless one entry is
// named "metadata" at the top of the archive.
base::Status CheckTar(base::Reader& in) {
  tarSource src{&in, std::vector<std::byte>(64 * 1024), std::nullopt};
  // Declared after src so that it is freed first: libarchive holds a pointer to src until then.
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  // With this format enabled a stream of no bytes opens as an archive without entries, so it ends
  // in the missing-metadata error below and not in an unrecognised format.
  archive_read_support_format_empty(a.get());
  if (archive_read_open2(a.get(), &src, nullptr, TarRead, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(base::Error::Wrap(ArchiveError(a.get(), src), "corrupt tar"));
  }
  bool metadata = false;
  std::vector<char> buf(64 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so it does not fail the check.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Fail(base::Error::Wrap(ArchiveError(a.get(), src), "corrupt tar"));
    }
    const char* name = archive_entry_pathname(e);
    if (name != nullptr) {
      std::string_view n(name);
      // One leading "./" is dropped: "metadata" and "./metadata" both count, while "sub/metadata"
      // does not.
      if (n.starts_with("./")) n.remove_prefix(2);
      if (n == "metadata") metadata = true;
    }
    // The contents are thrown away, but pulling them through drives the decoder over the entry's
    // data, so an entry that is cut short or cannot be decoded fails here.
    while (true) {
      la_ssize_t got = archive_read_data(a.get(), buf.data(), buf.size());
      if (got == 0) break;
      if (got < 0) return base::Fail(ArchiveError(a.get(), src));
    }
  }
  // Asked after the whole walk, since the entry may stand anywhere in the archive; damage met on
  // the way is reported first.
  if (!metadata) return base::Fail(base::ErrorKind::kCorrupt, "mydumper metadata file is missing");
  return base::Ok();
}

}  // namespace

// Ok means that the verification has started, not that it passed: the work goes on in the
// background and its result is recorded on the run. A location_id of 0 takes every available copy.
// Refusals return before a task is added or an outcome is written.
base::Status Runner::StartVerify(int64_t run_id, int64_t location_id) {
  BRV_TRY(beginStart());
  // Pairs with beginStart on every way out, the early refusals included. It is set up after
  // beginStart has succeeded, so a refused start is not ended.
  struct EndStart {
    Runner* r;
    ~EndStart() { r->endStart(); }
  } end{this};
  auto run = BRV_TRY(store->GetRun(run_id));
  if (!store::IsGood(run.status)) {
    return base::Fail(base::ErrorKind::kConflict, "only successful backups can be verified");
  }
  std::string key = fmt::format("verify:{}", run_id);
  // addTask registers the task under this same kind and id, so a verification started earlier for
  // the run is found until its taskEnd removes it.
  if (Task(key)) return base::Fail(base::ErrorKind::kConflict, "this backup is already being verified");
  auto [task, ctx] = addTask("verify", run_id, 0, "Verify " + run.job_name + " " + run.dir_name);
  // Written before the work is handed over, so a caller that reads the run right after this call
  // returns already finds a verification under way or finished.
  RecordVerify(*store, run_id, store::VerifyOutcome::kRunning, "", nullptr);
  // Taken here and not inside the task, so the run is held without a gap between this call and the
  // start of the work; taskEnd lets it go.
  auto unpin = useRuns({run_id});
  // The task, context and pin are captured by value because the work outlives this call and its
  // locals.
  go([this, task = task, ctx = ctx, run_id, location_id, unpin] {
    auto opened = tasklog::Logger::Open(RunLogPath(run_id));
    // A run log that cannot be opened does not stop the verification; its lines then go to a
    // logger without a file.
    std::unique_ptr<tasklog::Logger> log = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
    // Declared after log, so it is destroyed first and can still close it, whichever way verifyRun
    // returns.
    taskEnd end{this, task, *log, unpin};
    verifyRun(ctx, task, run_id, location_id, *log);
  });
  return base::Ok();
}

// Checks each file on each chosen copy and returns true when all of them passed. A failure does
// not end the check: the rest is still read, so that the recorded message names every fault found.
// A run that cannot be loaded returns false with no outcome recorded. With own set, a failure
// sends no event.
bool Runner::verifyRun(const base::ContextPtr& ctx, const TaskPtr& task, int64_t run_id, int64_t location_id,
                       tasklog::Logger& log, bool own) {
  auto got = store->GetRun(run_id);
  if (!got) return false;
  const store::Run& run = *got;
  log.Print("=== INTEGRITY CHECK (verify) ===");
  task->SetPhase("verify");
  if (durability_hook) durability_hook("verify");

  std::vector<store::RunLocation> copies;
  for (const auto& l : run.locations) {
    if (Available(l) && (location_id == 0 || l.id == location_id)) copies.push_back(l);
  }
  if (copies.empty()) {
    log.Print("Verify error: no available storage location");
    // No file was read, so this failure leaves the copies' status alone and returns without an
    // event.
    RecordVerify(*store, run_id, store::VerifyOutcome::kFailed, "no available storage location", &log);
    return false;
  }
  int64_t stored = 0;
  for (const auto& f : run.files) stored += f.size;
  // Sizes are those of the stored files, before decoding, and each copy is read in full: files of
  // 10, 20 and 30 bytes on 2 copies make an estimate of 120.
  task->SetEstimate(stored * static_cast<int64_t>(copies.size()));
  auto t0 = std::chrono::steady_clock::now();

  std::vector<std::string> failures;
  std::map<int64_t, std::string> damaged;  // location id → the first proof of damage
  std::string last_name;
  int read = 0;
  for (const auto& loc : copies) {
    auto st = store->GetStorage(*loc.storage_id);
    base::Result<std::unique_ptr<storage::Backend>> backend =
        st ? storage->Get(*st) : base::Result<std::unique_ptr<storage::Backend>>(base::Fail(st.error()));
    // A storage that cannot be set up fails the verification but proves nothing about its data, so
    // it does not enter damaged and the next copy is still tried.
    if (!backend) {
      failures.push_back(loc.storage_name + ": " + backend.error().Message());
      continue;
    }
    log.Printf("Source: {} ({})", loc.storage_name, loc.path);
    for (const auto& f : run.files) {
      // Cancellation is entered as a failure so that a run read in part cannot be recorded as
      // verified.
      if (ctx->Done()) {
        failures.push_back("canceled");
        break;
      }
      if (auto ok = verifyFile(ctx, task, run, loc, **backend, f); !ok) {
        log.Printf("  \xe2\x9c\x97 {}: {}", f.name, ok.error().Message());
        failures.push_back(loc.storage_name + "/" + f.name + ": " + ok.error().Message());
        // Only data read back and found wrong (or a file gone) condemns the copy; a storage that
        // cannot be reached just now leaves it as it was.
        if (!ctx->Done() && (base::Is(ok.error(), base::ErrorKind::kCorrupt) ||
                             base::Is(ok.error(), base::ErrorKind::kNotFound))) {
          damaged.try_emplace(loc.id, f.name + ": " + ok.error().Message());
        }
      } else {
        log.Printf("  \xe2\x9c\x93 {} ({}) sha256 OK", f.name, humanBytes(f.size));
      }
    }
    ++read;
    last_name = loc.storage_name;
  }
  auto took = humanDuration(std::chrono::steady_clock::now() - t0);
  if (failures.empty()) {
    std::string where = read == 1 ? last_name : fmt::format("{} storages", read);
    // The addition appears when one copy was asked for and the run has more: a run with three
    // locations checked on "a" reads "a (1 of 3 copies)".
    if (location_id != 0 && run.locations.size() > static_cast<size_t>(read)) {
      where += fmt::format(" (1 of {} copies)", run.locations.size());
    }
    RecordVerify(*store, run_id, store::VerifyOutcome::kOk,
                 fmt::format("{} files OK on {}, {}", run.files.size(), where, took), &log);
    log.Printf("Verify OK in {}", took);
    notifyVerify(run, "");
    return true;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  RecordVerify(*store, run_id, store::VerifyOutcome::kFailed, joined, &log);
  // Has to follow RecordVerify: it loads the run again and writes it back whole, so a run loaded
  // before the outcome was stored would put the older outcome back.
  failDamagedCopies(run_id, damaged, log);
  log.Printf("Verify FAILED after {}", took);
  // A backup's own verification is told in the backup's outcome: one fault, one incident.
  if (!own) notifyVerify(run, joined);
  return false;
}

// An empty failure means the verification passed. Without a notifier, a job, or the job's failure
// notices, neither an event is sent nor the incident's state changed.
void Runner::notifyVerify(const store::Run& run, const std::string& failure) {
  if (!notifier || !run.job_id) return;
  auto job = store->GetJob(*run.job_id);
  if (!job || !job->notify_failure) return;
  // The job's verification incident stays open until a verification of the job succeeds; the
  // catalogue remembers that one is open, so that the recovery is sent once, also after a restart.
  const std::string key = fmt::format("verify.incident:{}", job->id);
  // Anything but "open" reads as closed, which is why a recovery stores an empty value.
  const bool open = store->GetKV(key).value == "open";
  Event ev;
  ev.kind = "verify";
  ev.job_id = job->id;
  ev.url = link(fmt::format("/#/runs/{}", run.id));
  ev.Add("Backup", run.dir_name);
  if (failure.empty()) {
    // A pass with no incident open stays silent: failed, passed, passed sends "failed" and
    // "recovered", and nothing for the last.
    if (!open) return;
    ev.status = "recovered";
    ev.title = "Backup verification passed again: " + run.job_name;
    (void)store->SetKV(key, "");
  } else {
    ev.status = "failed";
    ev.title = "Backup verification FAILED: " + run.job_name;
    ev.error = failure;
    (void)store->SetKV(key, "open");
  }
  // The incident's state is written before the event goes out, so a process that stops in between
  // does not send the recovery a second time.
  notifier->Send(std::move(ev));
}

// Marks the copies named in damaged as failed, then works out the run's status from the copies
// still good. found_by changes the wording of errors and log lines, not the outcome.
void Runner::failDamagedCopies(int64_t run_id, const std::map<int64_t, std::string>& damaged,
                               tasklog::Logger& log, const std::string& found_by) {
  const bool verification = found_by == "verification";
  if (damaged.empty()) return;
  auto run = store->GetRun(run_id);
  if (!run) return;
  int ok = 0;
  bool changed = false;
  for (auto& l : run->locations) {
    // A copy that is no longer ok keeps the status and the error it already has.
    if (auto it = damaged.find(l.id); it != damaged.end() && l.status == LocationStatus::kOk) {
      l.status = LocationStatus::kFailed;
      l.error = verification ? "verification failed: " + it->second
                             : fmt::format("damaged (found by {}): {}", found_by, it->second);
      if (auto st = store->UpdateLocation(l); !st) {
        log.Printf("WARNING: could not mark the copy on {} as failed: {}", l.storage_name,
                   st.error().Message());
        // The catalogue still holds the copy as ok, so it is put back here too and counts as ok in
        // the totals below.
        l.status = LocationStatus::kOk;
      } else {
        changed = true;
        if (verification) {
          log.Printf("Storage {}: the stored copy failed verification and no longer counts", l.storage_name);
        } else {
          log.Printf("Storage {}: the stored copy is damaged and no longer counts", l.storage_name);
        }
      }
    }
    if (l.status == LocationStatus::kOk) ++ok;
  }
  // A run whose status is not good keeps it: losing a copy must not turn a failed run into a
  // partial one.
  if (!changed || !store::IsGood(run->status)) return;
  const int total = static_cast<int>(run->locations.size());
  // total covers every location, those failed earlier included. With three locations and one
  // damaged, ok is 2 and the run becomes partial with "1/3 storages failed"; with none left it
  // becomes failed.
  if (ok == 0) {
    run->status = store::RunStatus::kFailed;
    run->error = verification ? "every stored copy failed verification" : "every stored copy is damaged";
  } else {
    run->status = store::RunStatus::kPartial;
    run->error = fmt::format("{}/{} storages failed", total - ok, total);
  }
  if (auto st = store->UpdateRun(*run); !st) {
    log.Printf("WARNING: could not record the run's status: {}", st.error().Message());
  } else {
    log.Printf("The backup is now {}: {}", store::ToString(run->status), run->error);
  }
}

base::Status Runner::verifyFile(const base::ContextPtr& ctx, const TaskPtr& task, const store::Run& run,
                                const store::RunLocation& location, storage::Backend& backend,
                                const store::BackupFile& file) {
  base::Status st = readBack(ctx, task, run, location, backend, file);
  // Corruption is already a verdict, and after a cancellation a listing would tell nothing about
  // the file.
  if (st || ctx->Done() || base::Is(st.error(), base::ErrorKind::kCorrupt)) return st;
  // A read that failed for another reason may be a file that is gone: say so plainly rather than
  // pass on the storage tool's text as a decoding error.
  if (auto listed = backend.List(ctx, location.path)) {
    bool present = false;
    for (const auto& e : *listed) present = present || (!e.is_dir && e.name == file.name);
    if (!present)
      return base::Fail(base::ErrorKind::kNotFound, "file {} is missing on the storage", file.name);
  }
  return st;
}

// One pass serves every check: stored bytes go through the hashing reader into the decoder, and
// the decoded content is judged by the file's kind. The checksum and size, which belong to the
// stored bytes, come last, so a decoding or content error is reported in their place.
base::Status Runner::readBack(const base::ContextPtr& ctx, const TaskPtr& task, const store::Run& run,
                              const store::RunLocation& location, storage::Backend& backend,
                              const store::BackupFile& file) {
  auto opened = BRV_TRY(backend.Open(ctx, location.path + "/" + file.name));
  struct Closing {
    base::ReadCloser* r;
    ~Closing() { (void)r->Close(); }
  } closing{opened.get()};
  pipeline::HashingReader hashed(opened.get(), &task->raw);
  // The decoding steps come from the name alone: "shop.sql.zst.age" is decrypted and then
  // decompressed.
  auto chain = pipeline::DetectFromName(file.name);
  auto decoded = BRV_TRY(pipeline::NewReader(hashed, chain.compression, chain.encrypted, run.passphrase));
  // Declared last of the guards, so the decoder is closed while the readers under it still exist.
  struct Release {
    pipeline::Decoded* d;
    ~Release() {
      if (d->close) d->close();
    }
  } release{&decoded};

  if (file.kind == engine::kFileSQL) {
    // The completion line stands at the end of a dump, so a short tail is enough. This catches a
    // dump cut short while it was made, whose checksum matches all the same.
    tailWriter tail(512);
    if (auto n = base::Copy(ctx, tail, *decoded.reader); !n) {
      return base::Fail(base::Error::Wrap(n.error(), "decompression error"));
    }
    if (tail.b.find("Dump completed") == std::string::npos) {
      return base::Fail(base::ErrorKind::kCorrupt, "SQL file has no 'Dump completed' line (truncated dump?)");
    }
  } else if (file.kind == engine::kFileTar) {
    BRV_TRY(CheckTar(*decoded.reader));
  } else {
    discardWriter sink;
    if (auto n = base::Copy(ctx, sink, *decoded.reader); !n) {
      return base::Fail(base::Error::Wrap(n.error(), "decompression error"));
    }
  }
  // Bytes after the end of the compressed stream count for the checksum too.
  discardWriter rest;
  BRV_TRY(base::Copy(ctx, rest, hashed));
  std::string sum = hashed.SHA256();
  // A checksum that was not recorded is skipped, as is a size of 0 below; a file with neither
  // passes once its content does.
  if (!file.sha256.empty() && sum != file.sha256) {
    return base::Fail(base::ErrorKind::kCorrupt, "checksum mismatch (sha256 {} != {})", sum.substr(0, 12),
                      file.sha256.substr(0, 12));
  }
  if (file.size > 0 && hashed.n != file.size) {
    return base::Fail(base::ErrorKind::kCorrupt, "size mismatch {} != {}", hashed.n, file.size);
  }
  return base::Ok();
}

// Chooses a copy to read from, local storages before others and in the run's order within each
// group. A storage that cannot be loaded or set up gives way to the next candidate. No file is
// opened here.
base::Result<PickedLocation> Runner::pickLocation(const store::Run& run, int64_t location_id) {
  std::vector<const store::RunLocation*> copies;
  for (const auto& l : run.locations) {
    if (Available(l) && (location_id <= 0 || l.id == location_id)) copies.push_back(&l);
  }
  if (copies.empty()) {
    return base::Fail(base::ErrorKind::kNotFound, "no available storage location for this backup");
  }
  std::optional<base::Error> last;
  for (bool local_pass : {true, false}) {
    for (const auto* l : copies) {
      // With copies on sftp, local a and local b, the first pass skips sftp and tries a, then b;
      // the second pass comes to sftp if both failed.
      if ((l->storage_type == "local") != local_pass) continue;
      auto st = store->GetStorage(*l->storage_id);
      if (!st) {
        last = st.error();
        continue;
      }
      auto backend = storage->Get(*st);
      if (!backend) {
        last = backend.error();
        continue;
      }
      return PickedLocation{*l, std::move(*backend)};
    }
  }
  // last is set by now: copies is not empty, and each of them was tried in one of the two passes
  // and left its error.
  return base::Fail(*last);
}

// Hashes the stored bytes without decoding them, so an encrypted file needs no passphrase. Size
// goes before checksum here, so a file cut short is reported by its length.
base::Status checkDigest(const base::ContextPtr& ctx, base::Reader& in, const store::BackupFile& file) {
  pipeline::HashingReader hashed(&in);
  discardWriter sink;
  BRV_TRY(base::Copy(ctx, sink, hashed));
  if (file.size > 0 && hashed.n != file.size) {
    return base::Fail(base::ErrorKind::kCorrupt, "file {} has the wrong size ({} != {})", file.name, hashed.n,
                      file.size);
  }
  if (!file.sha256.empty() && hashed.SHA256() != file.sha256) {
    return base::Fail(base::ErrorKind::kCorrupt, "file {} has the wrong checksum (sha256 {} != {})",
                      file.name, hashed.SHA256().substr(0, 12), file.sha256.substr(0, 12));
  }
  return base::Ok();
}

namespace {

// A stored file read back under a stall watch: every read that brings bytes is the storage answering.
class answeringReader final : public base::Reader {
 public:
  answeringReader(base::Reader& in, stallWatch& watch) : in_(in), watch_(watch) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = in_.Read(buf);
    // An error or an empty read does not count as an answer, so a storage that delivers nothing
    // runs into the stall limit.
    if (n && *n > 0) watch_.Touch();
    return n;
  }

 private:
  base::Reader& in_;
  stallWatch& watch_;
};

// Compares names and sizes first, then reads back the files that have a checksum. The text
// returned says how much was proven: with checksums for 2 of 3 files it names "2 of 3".
base::Result<std::string> checkStoredUnder(stallWatch& watch, storage::Backend& backend,
                                           const std::string& rel,
                                           const std::vector<store::BackupFile>& files) {
  const base::ContextPtr& ctx = watch.ctx();
  BRV_TRY(verifyRemote(ctx, backend, rel, files));
  // The listing was an answer too; the first file's read starts with the full stall limit.
  watch.Touch();
  size_t hashed = 0;
  for (const auto& f : files) {
    if (f.sha256.empty()) continue;
    auto opened = BRV_TRY(backend.Open(ctx, rel + "/" + f.name));
    struct Closing {
      base::ReadCloser* r;
      ~Closing() { (void)r->Close(); }
    } closing{opened.get()};
    answeringReader in(*opened, watch);
    if (auto st = checkDigest(ctx, in, f); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "read back"));
    }
    ++hashed;
  }
  if (hashed == files.size()) return std::string("names, sizes and the SHA-256 of every file read back");
  if (hashed == 0) return std::string("names and sizes only (no checksum recorded)");
  return fmt::format("names and sizes, and the SHA-256 of {} of {} files read back", hashed, files.size());
}

}  // namespace

// stall_limit bounds the time without an answer, not the whole check, so a large backup may take
// as long as it needs while bytes keep coming.
base::Result<std::string> checkStored(const base::ContextPtr& ctx, storage::Backend& backend,
                                      const std::string& rel, const std::vector<store::BackupFile>& files,
                                      std::chrono::nanoseconds stall_limit) {
  stallWatch watch(ctx, stall_limit);
  watch.Busy(true);
  auto checked = checkStoredUnder(watch, backend, rel, files);
  watch.Busy(false);
  // A stall surfaces in the reads as some other error, so it is replaced by the plain reason. A
  // check that completed keeps its result.
  if (!checked && watch.Stalled()) return base::Fail(base::ErrorKind::kUnavailable, "{}", kStorageStalled);
  return checked;
}

// The first available copy on a local storage, else the first available one. It returns 0 for an
// unknown run or no available copy; verifyRun reads 0 as every copy and then records that none is
// available.
int64_t Runner::cheapestCopy(int64_t run_id) {
  auto run = store->GetRun(run_id);
  if (!run) return 0;
  int64_t first = 0;
  for (const auto& l : run->locations) {
    if (!Available(l)) continue;
    if (first == 0) first = l.id;
    auto st = store->GetStorage(*l.storage_id);
    // Judged by the storage's present type, not the one recorded with the copy. A storage that
    // cannot be loaded is passed over here but may still be the fallback.
    if (st && st->type == "local") return l.id;
  }
  return first;
}

bool verifyAfterBackup(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                       const store::Job& job, int64_t run_id, tasklog::Logger& log) {
  switch (job.options.Verify()) {
    case store::JobVerifyMode::kAll:
      task->SetPhase("verify");
      // The result is dropped because the outcome is on the run already; the true return below
      // says that a verification ran, not that it passed. The last argument marks it as the
      // backup's own.
      r.verifyRun(ctx, task, run_id, 0, log, true);
      return true;
    case store::JobVerifyMode::kOne:
      task->SetPhase("verify");
      r.verifyRun(ctx, task, run_id, r.cheapestCopy(run_id), log, true);
      return true;
    case store::JobVerifyMode::kOff:
      break;
  }
  return false;
}

// The log is closed before the task disappears, so whoever waits for the task to go finds the log
// complete. The pin is released last: the run stays in use for as long as its task can be seen.
taskEnd::~taskEnd() {
  (void)log.Close();
  r->removeTask(t);
  unpin();
}

}  // namespace brevane::runner
