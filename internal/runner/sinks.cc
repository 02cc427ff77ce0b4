// The backup sinks: dirSink writes every file into one local folder, streamSink streams every
// file to every remote target at once and drops a target that fails while the others go on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/engine/filebuf.h"
#include "internal/runner/internal.h"

namespace brevane::runner {

namespace fs = std::filesystem;

// With compress off, the suffix is built for "none" even when the chain compresses, so the name
// matches the options that both Create methods set for the same file.
std::string StoredName(const std::string& name, const pipeline::ChainOptions& chain, bool encrypted,
                       bool compress) {
  return name + pipeline::Ext(compress ? chain.compression : "none", encrypted);
}

// Returns a copy made under the lock, so the caller can walk it while other files are still being
// recorded.
std::vector<store::BackupFile> sinkBase::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

// Reached from a file's Close only once that file is complete, so the list follows the order of
// closing, not of creation.
void sinkBase::record(store::BackupFile f) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(f));
}

namespace {

// Bytes pass through chain_, then bw_, then f_. done_ lets whichever of Close and Abort comes
// first decide the outcome: a later Close returns Ok and a later Abort does nothing.
class dirFile final : public base::WriteCloser, public engine::Aborter {
 public:
  dirFile(dirSink& s, std::string path, store::BackupFile meta, std::unique_ptr<base::FileWriter> f)
      : s_(s), path_(std::move(path)), meta_(std::move(meta)), f_(std::move(f)), bw_(*f_) {}
  ~dirFile() override {
    if (!done_) Abort(base::Error(base::ErrorKind::kInternal, "backup file dropped without close"));
  }
  // Needed before the first Write. On failure chain_ stays null, which is why Abort tests it.
  base::Status Init(const pipeline::ChainOptions& opts) {
    chain_ = BRV_TRY(pipeline::NewWriteChain(bw_, opts));
    return base::Ok();
  }
  base::Status Write(std::span<const std::byte> data) override {
    if (done_) return base::Fail(base::ErrorKind::kInvalid, "write to closed chain");
    return chain_->Write(data);
  }
  base::Status Close() override {
    if (done_) return base::Ok();
    done_ = true;
    // The order matters: closing the chain can push final bytes into bw_, Flush hands them to the
    // file, and only then can Sync cover them. Later steps run even after a failure, so the file
    // still gets closed, and st keeps the first error.
    base::Status st = chain_->Close();
    if (auto s = bw_.Flush(); st && !s) st = s;
    if (auto s = f_->Sync(); st && !s) st = s;
    if (auto s = f_->Close(); st && !s) st = s;
    if (!st) return st;
    // Read after the chain is closed, so the sizes and the hash cover what closing it wrote.
    meta_.size = chain_->OutBytes();
    meta_.raw_size = chain_->RawBytes();
    meta_.sha256 = chain_->SHA256();
    s_.record(meta_);
    return base::Ok();
  }
  void Abort(const base::Error&) override {
    if (done_) return;
    done_ = true;
    if (chain_) (void)chain_->Close();
    (void)f_->Close();
    ::unlink(path_.c_str());
  }

 private:
  dirSink& s_;
  const std::string path_;
  store::BackupFile meta_;
  // Declaration order counts here: bw_ refers to *f_ and chain_ writes into bw_, so destruction in
  // reverse order takes the chain first and the file last.
  std::unique_ptr<base::FileWriter> f_;
  engine::WritebackBuffer bw_;
  std::unique_ptr<pipeline::WriteChain> chain_;
  bool done_ = false;
};

}  // namespace

base::Result<std::unique_ptr<dirSink>> dirSink::New(const std::string& dir,
                                                    const pipeline::ChainOptions& chain) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", dir, ec.value()));
  ::chmod(dir.c_str(), 0750);
  auto s = std::make_unique<dirSink>();
  s->dir = dir;
  s->chain = chain;
  s->encrypted = !chain.passphrase.empty();
  return s;
}

base::Result<std::unique_ptr<base::WriteCloser>> dirSink::Create(const std::string& name,
                                                                 const engine::FileOpts& opts) {
  // Keeps each file directly inside dir: "db" passes, "a/b" and ".." do not. A NUL is refused
  // because the system call would end the path there.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup file name {}", name);
  }
  pipeline::ChainOptions o = chain;
  // Only this copy changes, so later files still use the sink's compression. The passphrase is
  // kept, so an uncompressed file is still encrypted when the sink encrypts.
  if (!opts.compress) o.compression = "none";
  store::BackupFile meta;
  meta.name = StoredName(name, chain, encrypted, opts.compress);
  meta.kind = opts.kind;
  meta.database = opts.database;
  std::string path = (fs::path(dir) / meta.name).string();
  auto f = BRV_TRY(base::FileWriter::Create(path, 0640));
  auto file = std::make_unique<dirFile>(*this, path, meta, std::move(f));
  if (auto st = file->Init(o); !st) {
    file->Abort(st.error());
    return base::Fail(st.error());
  }
  return std::unique_ptr<base::WriteCloser>(std::move(file));
}

// ---- stall watchdog ----

namespace {
// The steady clock keeps changes of the system time from looking like a stall.
int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The context is a child of parent, so cancelling the run reaches this upload while a stall
// cancels only this storage's work. last_ is set before the thread starts, so the first check has
// a valid starting point.
stallWatch::stallWatch(const base::ContextPtr& parent, std::chrono::nanoseconds limit)
    : ctx_(base::WithCancel(parent)), last_(steadyNow()) {
  thread_ = std::thread([this, limit] { Loop(limit); });
}

stallWatch::~stallWatch() {
  {
    // Setting stop_ under mu_ keeps the change from falling between Loop's test and its wait,
    // where the wakeup would be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void stallWatch::Touch() { last_.store(steadyNow()); }

void stallWatch::Busy(bool busy) {
  // Each change restarts the clock: the storage is only blamed for time it had data to take.
  Touch();
  // A count rather than a flag, since several files can upload to one storage at once: with two
  // uploads and one waiting for the dump it drops from 2 to 1, and the clock keeps running.
  busy_.fetch_add(busy ? 1 : -1);
}

void stallWatch::Loop(std::chrono::nanoseconds limit) {
  // A tenth of the limit between looks keeps the overshoot small without a busy thread.
  auto step = std::clamp<std::chrono::nanoseconds>(limit / 10, std::chrono::milliseconds(10),
                                                   std::chrono::seconds(5));
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, step, [&] { return stop_; });
    // A context that is already done ends the watch without setting stalled_, so a cancelled run
    // is not reported as a stall.
    if (stop_ || ctx_->Done()) return;
    if (busy_.load() <= 0) continue;
    if (std::chrono::nanoseconds(steadyNow() - last_.load()) >= limit) {
      // Set before Cancel, so an upload that returns because of the cancellation already sees
      // Stalled() as true.
      stalled_.store(true);
      ctx_->Cancel();
      return;
    }
  }
}

// ---- stream sink ----

std::optional<base::Error> streamSink::Failed(size_t i) const {
  std::lock_guard lock(mu_);
  return targets[i].failed;
}

void streamSink::markFailed(size_t i, const base::Error& e) {
  std::lock_guard lock(mu_);
  // The first failure is kept as the cause. From then on Create leaves this target out.
  if (!targets[i].failed) targets[i].failed = e;
}

namespace {

// The stream one storage's upload reads: each read that brings bytes is progress, and the wait for
// the dump's next bytes is no stall of the storage.
class watchedReader final : public base::Reader {
 public:
  watchedReader(base::Reader& in, stallWatch* watch) : in_(in), watch_(watch) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (watch_ == nullptr) return in_.Read(buf);
    // The storage is timed from the end of one read to the start of the next, and after the last
    // read until the upload returns.
    watch_->Busy(false);
    auto r = in_.Read(buf);
    watch_->Busy(true);
    return r;
  }

 private:
  base::Reader& in_;
  stallWatch* watch_;
};

// Writes to every writer that still works; fails only when none took the bytes.
class tolerantMulti final : public base::Writer {
 public:
  // ws and errs run in parallel, and streamFile keeps its pipes, targets and results under the
  // same index.
  std::vector<base::Writer*> ws;
  std::vector<std::optional<base::Error>> errs;

  base::Status Write(std::span<const std::byte> data) override {
    bool any = false;
    for (size_t i = 0; i < ws.size(); ++i) {
      // A writer that failed once gets nothing more for this file, since its stream would have a
      // gap.
      if (errs[i]) continue;
      if (auto st = ws[i]->Write(data); !st) {
        errs[i] = st.error();
      } else {
        any = true;
      }
    }
    if (!any) return base::Fail(base::ErrorKind::kIo, "all upload streams failed");
    return base::Ok();
  }
};

// The chain runs once per file, and its output goes through mw_ into one pipe per target, each
// read by its own upload thread. Start comes before Init, so that mw_ has its writers before the
// chain can write to it.
class streamFile final : public base::WriteCloser, public engine::Aborter {
 public:
  streamFile(streamSink& s, store::BackupFile meta) : s_(s), meta_(std::move(meta)) {}
  ~streamFile() override {
    if (!done_) Abort(base::Error(base::ErrorKind::kInternal, "backup file dropped without close"));
  }

  void Start(const std::vector<size_t>& tgts) {
    for (size_t t : tgts) {
      auto [r, w] = base::Pipe(256 * 1024);
      std::promise<base::Status> p;
      results_.push_back(p.get_future());
      // Ownership passes through this raw pointer to own inside the thread.
      auto* reader = r.release();
      std::string path = s_.rel + "/" + meta_.name;
      storage::Backend* backend = s_.targets[t].backend;
      std::shared_ptr<stallWatch> watch = s_.targets[t].watch;
      threads_.emplace_back([this, reader, path, backend, watch, p = std::move(p)]() mutable {
        std::unique_ptr<base::PipeReader> own(reader);
        watchedReader in(*own, watch.get());
        storage::Op op = watch ? watch->Answered(s_.op) : s_.op;
        // Pairs with Busy(false) after the upload. The reader's own pairs fall in between, so one
        // upload with one read counts 1, 0, 1, 0.
        if (watch) watch->Busy(true);
        base::Status st = backend->PutStream(watch ? watch->ctx() : s_.ctx, path, in, &op);
        if (watch) watch->Busy(false);
        if (!st && watch && watch->Stalled())
          st = base::Fail(base::ErrorKind::kUnavailable, "{}", kStorageStalled);
        // Closing the read end releases a writer blocked on the pipe when the upload stops early.
        own->CloseWithError(st ? base::ErrClosedPipe() : st.error());
        p.set_value(std::move(st));
      });
      pws_.push_back(std::move(w));
      tgts_.push_back(t);
      mw_.ws.push_back(pws_.back().get());
      mw_.errs.emplace_back();
    }
  }

  base::Status Init(const pipeline::ChainOptions& o) {
    chain_ = BRV_TRY(pipeline::NewWriteChain(mw_, o));
    return base::Ok();
  }

  base::Status Write(std::span<const std::byte> data) override {
    if (done_) return base::Fail(base::ErrorKind::kInvalid, "write to closed chain");
    return chain_->Write(data);
  }

  base::Status Close() override {
    if (done_) return base::Ok();
    done_ = true;
    // The chain's last bytes still go through mw_, so this comes before the pipes are closed and
    // before errs is read.
    base::Status c = chain_->Close();
    int received = 0;
    for (size_t i = 0; i < pws_.size(); ++i) {
      if (!c) {
        // The upload gets an error instead of a normal end of stream, so a cut-off file does not
        // look complete to it.
        pws_[i]->CloseWithError(c.error());
      } else if (mw_.errs[i]) {
        pws_[i]->CloseWithError(*mw_.errs[i]);
      } else {
        (void)pws_[i]->Close();
      }
      // Waits for the upload to finish, which it can only do once its pipe has been closed above.
      base::Status r = results_[i].get();
      // An upload may report success although a write to its pipe failed; the write error then
      // decides.
      if (r && mw_.errs[i]) r = base::Fail(*mw_.errs[i]);
      if (r && c) {
        ++received;
      } else {
        const base::Error& cause = !r ? r.error() : c.error();
        // A stalled storage is named as such: the file it stalled on says nothing more.
        const auto& watch = s_.targets[tgts_[i]].watch;
        s_.markFailed(tgts_[i], watch && watch->Stalled()
                                    ? base::Error(base::ErrorKind::kUnavailable, std::string(kStorageStalled))
                                    : base::Error::Wrap(cause, meta_.name));
      }
    }
    Join();
    if (!c) return c;
    // With three targets and one failure, received is 2: the file is recorded and the next Create
    // opens two streams.
    if (received == 0) {
      return base::Fail(base::ErrorKind::kIo, "upload of {} failed on every storage", meta_.name);
    }
    meta_.size = chain_->OutBytes();
    meta_.raw_size = chain_->RawBytes();
    meta_.sha256 = chain_->SHA256();
    s_.record(meta_);
    return base::Ok();
  }

  void Abort(const base::Error& cause) override {
    if (done_) return;
    done_ = true;
    if (chain_) (void)chain_->Close();
    for (size_t i = 0; i < pws_.size(); ++i) {
      // Ends each upload with the cause. Its result is collected but no target is marked failed,
      // so the storages stay in use for later files.
      pws_[i]->CloseWithError(cause);
      (void)results_[i].get();
    }
    Join();
  }

 private:
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  streamSink& s_;
  store::BackupFile meta_;
  std::vector<std::unique_ptr<base::PipeWriter>> pws_;
  std::vector<size_t> tgts_;
  std::vector<std::future<base::Status>> results_;
  std::vector<std::thread> threads_;
  tolerantMulti mw_;
  std::unique_ptr<pipeline::WriteChain> chain_;  // writes into mw_
  bool done_ = false;
};

}  // namespace

base::Result<std::unique_ptr<base::WriteCloser>> streamSink::Create(const std::string& name,
                                                                    const engine::FileOpts& opts) {
  pipeline::ChainOptions o = chain;
  if (!opts.compress) o.compression = "none";
  store::BackupFile meta;
  meta.name = StoredName(name, chain, encrypted, opts.compress);
  meta.kind = opts.kind;
  meta.database = opts.database;
  std::vector<size_t> live;
  {
    // The lock covers only the choice of targets; one that fails afterwards is handled by its
    // stream.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i].failed) live.push_back(i);
    }
  }
  if (live.empty()) return base::Fail(base::ErrorKind::kIo, "no storage is still accepting data");
  auto f = std::make_unique<streamFile>(*this, meta);
  f->Start(live);
  if (auto st = f->Init(o); !st) {
    // The upload threads are already running here, so Abort has to end and join them.
    f->Abort(st.error());
    return base::Fail(st.error());
  }
  return std::unique_ptr<base::WriteCloser>(std::move(f));
}

}  // namespace brevane::runner
