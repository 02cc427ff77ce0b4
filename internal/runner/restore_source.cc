// Reading a stored run for a restore (decoded on the fly, counted and checked against its SHA-256),
// the backup chain of a run and the logical restore path.

#include <array>
#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

// One opened stored file until its completion: the stream, the hash over the stored bytes and the
// decoders that read from it (destroyed first).
struct openState {
  std::string name;
  // Compared as an exact string, letter case included. Empty means no digest was recorded, and
  // Done then skips the comparison.
  std::string want_sha256;
  std::shared_ptr<storage::Backend> backend;  // keeps the storage open while the stream lives
  std::unique_ptr<base::ReadCloser> stream;
  std::unique_ptr<pipeline::HashingReader> hashing;
  pipeline::Decoded decoded;
  // Set at the start of the first completion, so the destructor does not complete and close the
  // same stream a second time.
  bool done = false;

  ~openState() {
    if (!done) (void)Done(false);
  }

  // Completes the file once. A second call returns Ok even when the first one failed, so the
  // result of the first call is the one to keep.
  base::Status Done(bool complete) {
    if (done) return base::Ok();
    done = true;
    // An abandoned read has not hashed the whole file, so no digest is compared and the result is
    // just that of closing the stream.
    if (!complete) {
      if (decoded.close) decoded.close();
      decoded.reader.reset();
      return stream->Close();
    }
    // What the decoders left unread counts for the digest too.
    std::array<std::byte, 64 * 1024> buf;
    // Reads from the hashing reader, below the decoders, and throws the bytes away. A consumer
    // that stopped after its first 4096 decoded bytes still gets a digest over the whole stored
    // file.
    for (;;) {
      auto n = hashing->Read(buf);
      // A failed read returns its own error. Comparing the digest of a partly read file would
      // report damage that was not shown.
      if (!n) {
        if (decoded.close) decoded.close();
        (void)stream->Close();
        return base::Fail(n.error());
      }
      if (*n == 0) break;
    }
    // The decoders read from the stream, so they are closed and released before it.
    if (decoded.close) decoded.close();
    decoded.reader.reset();
    BRV_TRY(stream->Close());
    if (!want_sha256.empty() && hashing->SHA256() != want_sha256) {
      return base::Fail(base::ErrorKind::kCorrupt,
                        "checksum mismatch for {}: the stored file is not the one that was backed up "
                        "(damaged or changed on the storage)",
                        name);
    }
    return base::Ok();
  }
};

// The consumer's side of an open file. It shares the state with the done callback, so either of
// the two can be dropped first.
class openReader final : public base::Reader {
 public:
  explicit openReader(std::shared_ptr<openState> st) : st_(std::move(st)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // Done has released the decoder by then, so without this test a late read would go through a
    // null reader.
    if (st_->done) return base::Fail(base::ErrorKind::kInvalid, "read of {} after it was closed", st_->name);
    return st_->decoded.reader->Read(buf);
  }

 private:
  std::shared_ptr<openState> st_;
};

// 1 << 20 is 1,048,576 bytes, which is why verifyStored keeps its buffer on the heap, unlike the
// 64 KiB array in Done.
constexpr size_t kVerifyRead = 1 << 20;

// Both types need a parent run to be restored, so both make backupChain walk further back.
bool Incremental(const store::Run& run) {
  return run.type == store::RunType::kIncremental || run.type == store::RunType::kDifferential;
}

}  // namespace

// The task and the log may be null, and the methods test them before use. The log is a plain
// pointer that this class does not own, so it has to outlive the source.
restoreSource::restoreSource(Runner::TaskPtr task, store::Run run, store::RunLocation location,
                             std::shared_ptr<storage::Backend> backend, std::string passphrase,
                             tasklog::Logger* log)
    : task_(std::move(task)),
      run_(std::move(run)),
      location_(std::move(location)),
      backend_(std::move(backend)),
      passphrase_(std::move(passphrase)),
      log_(log) {}

std::string restoreSource::Describe() const {
  return fmt::format("{} ({})", location_.storage_name, location_.path);
}

// Returns a copy taken under the lock. restoreLogical uses the text as the proof for failing this
// copy.
std::optional<std::string> restoreSource::Damage() const {
  std::lock_guard lock(mu_);
  return damage_;
}

// Hands the status back unchanged and remembers it when it proves damage. The error kind is not
// enough: a kCorrupt error without the words "checksum mismatch" is not recorded, so rewording
// that message in Done or verifyStored would stop damaged copies from being failed.
base::Status restoreSource::noted(base::Status st) {
  if (!st && base::Is(st.error(), base::ErrorKind::kCorrupt) &&
      st.error().Message().find("checksum mismatch") != std::string::npos) {
    std::lock_guard lock(mu_);
    // The first proof stays; later mismatches in the same source do not replace it.
    if (!damage_) damage_ = st.error().Message();
  }
  return st;
}

std::map<std::string, store::BackupFile> restoreSource::Files() const {
  return engine::FilesByKey(run_.files);
}

base::Result<engine::OpenedFile> restoreSource::Open(const base::ContextPtr& ctx,
                                                     const store::BackupFile& file) {
  auto st = std::make_shared<openState>();
  st->name = file.name;
  st->want_sha256 = file.sha256;
  st->backend = backend_;
  // restoreLogical takes this flag to mean that data may have reached the target, and then does
  // not try another copy.
  opened_ = true;
  st->stream = BRV_TRY(backend_->Open(ctx, location_.path + "/" + file.name));
  // Sits directly on the stored stream, so the digest covers the compressed or encrypted bytes and
  // not the decoded ones. Without a task there is no counter to feed.
  st->hashing = std::make_unique<pipeline::HashingReader>(st->stream.get(), task_ ? &task_->raw : nullptr);
  // The stored file's name alone decides which decoders are built; the run's encrypted flag is not
  // consulted here.
  auto chain = pipeline::DetectFromName(file.name);
  auto decoded = pipeline::NewReader(*st->hashing, chain.compression, chain.encrypted, passphrase_);
  if (!decoded) {
    // The stream is closed right here, so the state is marked complete to keep its destructor from
    // closing it again.
    st->done = true;
    (void)st->stream->Close();
    return base::Fail(decoded.error());
  }
  st->decoded = std::move(*decoded);
  engine::OpenedFile out;
  out.reader = std::make_unique<openReader>(st);
  // The callback holds a plain pointer to this source, so the source must outlive the files opened
  // from it. It goes through noted so that a mismatch found at completion is remembered.
  out.done = [this, st](bool complete) { return noted(st->Done(complete)); };
  return out;
}

// Decodes one byte of each file, which finds a missing file or a passphrase that does not fit
// without reading everything. It goes to the backend directly, so opened_ and the task's byte
// count stay as they were, and no digest is compared.
base::Status restoreSource::Preflight(const base::ContextPtr& ctx,
                                      const std::vector<store::BackupFile>& files) {
  for (const auto& f : files) {
    auto stream = backend_->Open(ctx, location_.path + "/" + f.name);
    if (!stream) return base::Fail(base::Error::Wrap(stream.error(), "could not open " + f.name));
    pipeline::HashingReader plain(stream->get());
    auto chain = pipeline::DetectFromName(f.name);
    auto decoded = pipeline::NewReader(plain, chain.compression, chain.encrypted, passphrase_);
    if (!decoded) {
      (void)(*stream)->Close();
      return base::Fail(base::Error::Wrap(decoded.error(), f.name));
    }
    std::array<std::byte, 1> one;
    auto n = decoded->reader->Read(one);
    // Closed before the result is looked at, so that the failing paths below need no closing of
    // their own.
    if (decoded->close) decoded->close();
    decoded->reader.reset();
    (void)(*stream)->Close();
    if (!n) return base::Fail(base::Error::Wrap(base::Error::Wrap(n.error(), "could not read data"), f.name));
    // A file that decodes to nothing is refused as well, so a caller must not pass files that are
    // legitimately empty.
    if (*n == 0) {
      return base::Fail(base::Error::Wrap(
          base::Error::Wrap(base::Error(base::ErrorKind::kCorrupt, "unexpected end of data"),
                            "could not read data"),
          f.name));
    }
  }
  if (log_) log_->Printf("Pre-restore check: {} file(s) opened & decoded", files.size());
  return base::Ok();
}

// With a recorded digest the stored bytes are hashed, which needs no passphrase. Without one the
// base class decodes the file to its end.
base::Status restoreSource::Verify(const base::ContextPtr& ctx, const store::BackupFile& file) {
  if (file.sha256.empty()) {
    // Decoding to the end goes through Open, which reaches no target.
    const bool was = opened_;
    auto st = engine::RestoreSource::Verify(ctx, file);
    // Puts back the former value and not simply false, because a real Open may have happened
    // before this check.
    opened_ = was;
    return st;
  }
  return noted(verifyStored(ctx, file));
}

base::Status restoreSource::verifyStored(const base::ContextPtr& ctx, const store::BackupFile& file) {
  auto stream = BRV_TRY(backend_->Open(ctx, location_.path + "/" + file.name));
  pipeline::HashingReader hashing(stream.get(), task_ ? &task_->raw : nullptr);
  // Only the digest of the stored bytes is wanted: decoding them would cost several times the
  // reading. Large reads keep the system calls few.
  std::vector<std::byte> buf(kVerifyRead);
  // Cancellation is looked at before each read, so a canceled check stops after at most one more
  // buffer of 1 MiB.
  for (;;) {
    if (auto st = ctx->Err(); !st) {
      (void)stream->Close();
      return st;
    }
    auto got = hashing.Read(buf);
    if (!got) {
      (void)stream->Close();
      return base::Fail(base::Wrap(got.error(), "{}", file.name));
    }
    if (*got == 0) break;
  }
  BRV_TRY(stream->Close());
  // The kind and wording match those of openState::Done, which lets noted recognise both.
  if (hashing.SHA256() != file.sha256) {
    return base::Fail(base::ErrorKind::kCorrupt,
                      "checksum mismatch for {}: the stored file is not the one that was backed up "
                      "(damaged or changed on the storage)",
                      file.name);
  }
  return base::Ok();
}

void restoreSource::SetEstimate(int64_t bytes) {
  if (task_) task_->SetEstimate(bytes);
}

void restoreSource::SetPhase(std::string_view phase) {
  if (task_) task_->SetPhase(phase);
}

// ---- the chain ----

base::Result<std::vector<store::Run>> backupChain(store::Store& db, const store::Run& run) {
  // The walk starts at the run itself and puts each parent in front, so the result is ordered from
  // oldest to newest: [inc2], then [inc1, inc2], then [full, inc1, inc2].
  std::vector<store::Run> chain = {run};
  while (Incremental(chain.front())) {
    // This reference is used only up to the insert below, which moves the elements of the vector.
    const store::Run& oldest = chain.front();
    if (!oldest.parent_id)
      return base::Fail(base::ErrorKind::kNotFound, "backup #{} has no parent", oldest.id);
    int64_t pid = *oldest.parent_id;
    auto parent = db.GetRun(pid);
    if (!parent) return base::Fail(base::ErrorKind::kNotFound, "parent backup #{} not found", pid);
    // The parents are checked here, but the run that was passed in is not.
    if (!store::IsGood(parent->status)) {
      return base::Fail(base::ErrorKind::kConflict, "parent backup #{} is no longer available ({})", pid,
                        store::ToString(parent->status));
    }
    chain.insert(chain.begin(), std::move(*parent));
    // Also ends a walk whose parent ids form a circle. The test follows the insert, so 1000 runs
    // pass and the 1001st is refused.
    if (chain.size() > 1000) return base::Fail(base::ErrorKind::kInvalid, "incremental chain is too long");
  }
  return chain;
}

// ---- the logical restore ----

base::Status restoreLogical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                            const engine::Env& env, const store::Run& run, const store::Server& target,
                            const std::string& passphrase, const RestoreRequest& req,
                            const std::optional<engine::Replay>& replay, const std::string& found_by) {
  const engine::Driver* driver = drivers::ForMethod(run.method);
  if (driver == nullptr) {
    return base::Fail(base::ErrorKind::kInvalid, "unknown backup method {}", base::Quote(run.method));
  }
  const auto info = BRV_TRY(inspectTarget(*r.store, ctx, *driver, run, target, *env.log, req));

  // A copy found damaged before anything reached the target is failed, and the restore goes on
  // with the run's next good copy (unless the request named the copy). Each round fails one more
  // copy, so the rounds end.
  store::Run current = run;
  for (;;) {
    // Picks from current, which is reloaded after a failed round, so copies marked as failed in
    // the meantime are seen.
    auto picked = BRV_TRY(r.pickLocation(current, req.location_id));
    std::shared_ptr<storage::Backend> backend(std::move(picked.backend));
    // Built anew in each round, so neither the damage nor the opened flag of an earlier copy
    // carries over.
    restoreSource source(task, current, picked.location, backend, passphrase, env.log);

    engine::RestoreSpec spec;
    spec.run = run;
    spec.target = target;
    spec.info = info;
    // A single-file backup is restored in full whatever names the request lists (their number was
    // checked when the restore started).
    const bool single = [&] {
      // Only a JSON boolean true counts; a missing key or a value of another type means an
      // ordinary backup.
      auto it = run.meta.find("single_file");
      return it != run.meta.end() && it->second.is_boolean() && it->second.get<bool>();
    }();
    // Requested names that the backup lacks are dropped without an error as long as one matches.
    // With shop, blog and crm in the run, a request for shop and nope restores shop.
    for (const auto& d : run.databases) {
      if (single || req.databases.empty() ||
          std::find(req.databases.begin(), req.databases.end(), d.name) != req.databases.end()) {
        spec.databases.push_back(d);
      }
    }
    // The engine reads an empty list as "every database": a list that selects nothing is an error.
    if (!req.databases.empty() && spec.databases.empty()) {
      return base::Fail(base::ErrorKind::kInvalid, "none of the requested databases is in this backup");
    }
    spec.rename = req.rename;
    spec.drop_existing = req.drop_existing;
    spec.no_binlog = req.no_binlog;
    spec.restore_users = req.restore_users;
    spec.threads = RestoreThreads(req.threads);
    spec.opts = req.Opts();
    spec.replay = replay;

    // spec.chain keeps plain pointers to these sources. Holding them by unique_ptr keeps their
    // addresses fixed while the vector grows, and the vector outlives the Restore call.
    std::vector<std::unique_ptr<restoreSource>> earlier;
    if (Incremental(run)) {
      auto chain = BRV_TRY(backupChain(*r.store, run));
      // Leaves out the last element, the run itself, which is read through source. For [full,
      // inc1, inc2] two earlier sources are made.
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const store::Run& c = chain[i];
        // Passes 0 because the copy named in the request belongs to the restored run and not to
        // its parents.
        auto loc = r.pickLocation(c, 0);
        if (!loc) return base::Fail(base::Wrap(loc.error(), "backup #{}", c.id));
        std::shared_ptr<storage::Backend> b(std::move(loc->backend));
        // A passphrase stored with the parent run comes before the one given for this restore.
        earlier.push_back(std::make_unique<restoreSource>(
            task, c, loc->location, b, c.passphrase.empty() ? passphrase : c.passphrase, env.log));
        spec.chain.push_back(engine::ChainRun{c, earlier.back().get()});
      }
      env.log->Printf("Restore chain: full backup #{}, then this {} backup", chain.front().id,
                      store::ToString(run.type));
    }
    if (req.fast_mode && driver->Engine() == "mysql") {
      tasklog::Logger* log = env.log;
      // A callback, so fast mode is switched on when the driver calls it and not here. It copies
      // the target but refers to the runner.
      spec.fast_mode = [&r, ctx, target, log] { return enableFastMode(r, ctx, target, *log); };
    }
    auto st = driver->Restore(env, source, spec);
    if (st) return st;

    std::vector<const restoreSource*> sources = {&source};
    for (const auto& e : earlier) sources.push_back(e.get());
    // Looks at the sources of the whole chain, since a damaged parent copy fails the restore just
    // as well. Damaged copies are failed even when no further round follows.
    bool damaged = false, touched = false;
    for (const auto* s : sources) {
      touched = touched || s->Opened();
      if (auto proof = s->Damage()) {
        damaged = true;
        r.failDamagedCopies(s->run().id, {{s->location().id, *proof}}, *env.log, found_by);
      }
    }
    // Another round needs proven damage, no source opened for restoring, no cancellation and no
    // copy named by the request. Otherwise the driver's error is returned as it is.
    if (!damaged || touched || ctx->Done() || req.location_id > 0) return st;
    // Reloaded to see the new copy states. With no good copy left, the caller gets the restore's
    // error and not one about picking a copy. Parents are reloaded by backupChain in the next
    // round.
    auto again = r.store->GetRun(run.id);
    if (!again ||
        std::none_of(again->locations.begin(), again->locations.end(),
                     [](const store::RunLocation& l) { return l.status == store::LocationStatus::kOk; })) {
      return st;
    }
    current = std::move(*again);
    env.log->Print("The target was not changed: the restore goes on with the next good copy");
  }
}

}  // namespace brevane::runner
