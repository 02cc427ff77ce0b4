/*
 * Moves backup files into and out of a plain folder, and keeps a log host's status in memory. On
 * the way in, data passes the write chain, then a buffer, then the file, and closing adds a record
 * to the sink. On the way out, a hashing reader sits between the file and the decoders, so the
 * hash covers stored bytes, not decoded ones. Reader and done callback share one OpenState, which
 * refuses reads once done has run. The mutable lists, counters and status are guarded by a mutex
 * in their owner.
 */
#include "internal/engine/testing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/engine/filebuf.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::engine {

namespace {

// One output file of a DirSink.
class DirSinkFile final : public base::WriteCloser, public Aborter {
 public:
  DirSinkFile(DirSink& sink, std::string path, store::BackupFile record,
              std::unique_ptr<base::FileWriter> file)
      : sink_(sink),
        path_(std::move(path)),
        record_(std::move(record)),
        file_(std::move(file)),
        buf_(*file_) {}

  ~DirSinkFile() override {
    // A file that was neither closed nor aborted is incomplete: never leave it behind.
    if (!done_) Abort(base::Error(base::ErrorKind::kInternal, "backup file dropped without close"));
  }

  // Separate from the constructor because setting up the chain can fail. It must succeed before
  // the first Write, which uses chain_ without a check.
  base::Status Init(const pipeline::ChainOptions& options) {
    chain_ = BRV_TRY(pipeline::NewWriteChain(buf_, options));
    return base::Ok();
  }

  base::Status Write(std::span<const std::byte> data) override {
    if (done_) return base::Fail(base::ErrorKind::kInvalid, "write to closed file {}", record_.name);
    return chain_->Write(data);
  }

  base::Status Close() override {
    // A second Close, or one after Abort, succeeds without adding a record.
    if (done_) return base::Ok();
    done_ = true;
    // The order matters: closing the chain pushes its last bytes into the buffer, Flush hands them
    // to the file, and Sync and Close finish it. Each step runs even after an earlier one failed,
    // and the first error is the one returned.
    base::Status st = chain_->Close();
    if (auto s = buf_.Flush(); st && !s) st = s;
    if (auto s = file_->Sync(); st && !s) st = s;
    if (auto s = file_->Close(); st && !s) st = s;
    if (!st) return st;
    // Read after the chain is closed, so the sizes and the hash include the bytes written by
    // closing it.
    record_.size = chain_->OutBytes();
    record_.sha256 = chain_->SHA256();
    record_.raw_size = chain_->RawBytes();
    sink_.Record(record_);
    return base::Ok();
  }

  void Abort(const base::Error&) override {
    if (done_) return;
    done_ = true;
    // The chain is null when Init failed. Its result is ignored because the file is deleted
    // anyway.
    if (chain_) (void)chain_->Close();
    (void)file_->Close();
    ::unlink(path_.c_str());
  }

 private:
  DirSink& sink_;
  const std::string path_;
  store::BackupFile record_;
  std::unique_ptr<base::FileWriter> file_;
  // Built on *file_, so it is declared after it and destroyed before it.
  WritebackBuffer buf_;
  std::unique_ptr<pipeline::WriteChain> chain_;  // writes into buf_, so it goes first
  bool done_ = false;
};

// Keeps the joined path inside the folder: without a slash a name cannot step into another one. A
// NUL byte would cut the path short in calls that take C strings.
bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool SameHex(std::string_view a, std::string_view b) {
  // Lengths are compared first because std::equal reads as many characters from b as a has. Letter
  // case is ignored, so AB01 equals ab01.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What an opened file of a DirSource holds until its done callback.
struct OpenState {
  std::string name;
  std::string want_sha256;
  // Declared before hashing, which reads through a raw pointer to it.
  std::unique_ptr<base::FileReader> file;
  std::unique_ptr<pipeline::HashingReader> hashing;
  pipeline::Decoded decoded;  // reads from hashing, so it is destroyed first
  bool done = false;

  // Ends the use of the file once; later calls return success. With complete false it just closes,
  // since a hash over part of the file could not match the record.
  base::Status Done(bool complete) {
    if (done) return base::Ok();
    done = true;
    if (decoded.close) decoded.close();
    if (!complete) return file->Close();
    // Read what the decoders left, so the hash covers every stored byte.
    std::array<std::byte, 64 * 1024> buf;
    for (;;) {
      // Reads from hashing rather than the decoder, so the remaining bytes are hashed without
      // being decoded.
      auto n = hashing->Read(buf);
      if (!n) {
        (void)file->Close();
        return base::Fail(n.error());
      }
      if (*n == 0) break;
    }
    BRV_TRY(file->Close());
    // A record without a hash passes unchecked.
    if (!want_sha256.empty() && !SameHex(hashing->SHA256(), want_sha256)) {
      return base::Fail(base::ErrorKind::kCorrupt,
                        "checksum mismatch for {}: the stored file is not the one that was backed up "
                        "(damaged or changed on the storage)",
                        name);
    }
    return base::Ok();
  }
};

class OpenReader final : public base::Reader {
 public:
  explicit OpenReader(std::shared_ptr<OpenState> st) : st_(std::move(st)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // The decoders are closed by then, so the call stops here instead of reaching them.
    if (st_->done) return base::Fail(base::ErrorKind::kInvalid, "read of {} after it was closed", st_->name);
    return st_->decoded.reader->Read(buf);
  }

 private:
  std::shared_ptr<OpenState> st_;
};

}  // namespace

// ---- DirSink ----

DirSink::DirSink(std::string dir, pipeline::ChainOptions chain)
    : dir_(std::move(dir)), chain_(std::move(chain)) {}

base::Result<std::unique_ptr<base::WriteCloser>> DirSink::Create(const std::string& name,
                                                                 const FileOpts& opts) {
  if (!PlainFileName(name)) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup file name {}", base::Quote(name));
  }
  // A copy for this file; chain_ itself stays unchanged for the others.
  pipeline::ChainOptions options = chain_;
  // Turns off compression alone. With a passphrase the file is still encrypted, so x.sql is stored
  // as x.sql.age.
  if (!opts.compress) options.compression = "none";
  std::string stored = name + pipeline::Ext(options.compression, !options.passphrase.empty());
  std::string path = dir_ + "/" + stored;
  auto file = BRV_TRY(base::FileWriter::Create(path, 0640));
  // Size, hash and raw size are filled in when the file is closed.
  store::BackupFile record;
  record.name = stored;
  record.kind = opts.kind;
  record.database = opts.database;
  auto out = std::make_unique<DirSinkFile>(*this, path, std::move(record), std::move(file));
  // On failure the file is aborted (and removed) by its destructor.
  BRV_TRY(out->Init(options));
  return std::unique_ptr<base::WriteCloser>(std::move(out));
}

std::vector<store::BackupFile> DirSink::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

void DirSink::Record(store::BackupFile file) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(file));
}

// ---- DirSource ----

DirSource::DirSource(std::string dir, std::vector<store::BackupFile> files, std::string passphrase,
                     std::string storage, tasklog::Logger* log)
    : dir_(std::move(dir)),
      files_(std::move(files)),
      passphrase_(std::move(passphrase)),
      storage_(std::move(storage)),
      log_(log) {}

std::string DirSource::Describe() const { return fmt::format("{} ({})", storage_, dir_); }

std::map<std::string, store::BackupFile> DirSource::Files() const { return FilesByKey(files_); }

base::Result<OpenedFile> DirSource::Open(const base::ContextPtr& ctx, const store::BackupFile& file) {
  // A null context skips the check.
  if (ctx) BRV_TRY(ctx->Err());
  // The name comes from a record and goes into a path, so it gets the same test as in Create.
  if (!PlainFileName(file.name)) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup file name {}", base::Quote(file.name));
  }
  auto st = std::make_shared<OpenState>();
  st->name = file.name;
  st->want_sha256 = file.sha256;
  st->file = BRV_TRY(base::FileReader::Open(dir_ + "/" + file.name));
  // Also adds to stored_, the total over all opened files, so this source must outlive what it
  // opens.
  st->hashing = std::make_unique<pipeline::HashingReader>(st->file.get(), &stored_);
  // The decoders are chosen by the name's endings: .zst.age means decrypt, then decompress.
  auto detected = pipeline::DetectFromName(file.name);
  auto decoded = pipeline::NewReader(*st->hashing, detected.compression, detected.encrypted, passphrase_);
  if (!decoded) {
    (void)st->file->Close();
    return base::Fail(decoded.error());
  }
  st->decoded = std::move(*decoded);
  OpenedFile out;
  out.reader = std::make_unique<OpenReader>(st);
  // Holds its own share of the state, so the reader and this callback can be dropped in either
  // order.
  out.done = [st](bool complete) { return st->Done(complete); };
  return out;
}

base::Status DirSource::Preflight(const base::ContextPtr& ctx, const std::vector<store::BackupFile>& files) {
  for (const auto& f : files) {
    if (ctx) BRV_TRY(ctx->Err());
    auto opened = Open(ctx, f);
    if (!opened) return base::Fail(base::Error::Wrap(opened.error(), "could not open " + f.name));
    // One decoded byte is enough to make the decoders work on the start of the file. An empty file
    // gives 0 bytes, which is no error.
    std::array<std::byte, 1> one;
    auto n = opened->reader->Read(one);
    (void)opened->done(false);
    if (!n) return base::Fail(base::Error::Wrap(n.error(), f.name));
  }
  if (log_) log_->Printf("Pre-restore check: {} file(s) opened & decoded", files.size());
  return base::Ok();
}

void DirSource::SetEstimate(int64_t bytes) {
  std::lock_guard lock(mu_);
  estimate_ = bytes;
}

void DirSource::SetPhase(std::string_view phase) {
  std::lock_guard lock(mu_);
  phase_ = std::string(phase);
}

int64_t DirSource::Estimate() const {
  std::lock_guard lock(mu_);
  return estimate_;
}

std::string DirSource::Phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

// ---- FakeLogHost ----

FakeLogHost::FakeLogHost(std::string dir, int64_t job_id, std::string job_uuid, tasklog::Logger* log,
                         Tools* tools, brevane::store::Store* store, base::Zone location)
    : dir_(std::move(dir)),
      job_id_(job_id),
      job_uuid_(std::move(job_uuid)),
      log_(log),
      tools_(tools),
      store_(store),
      location_(std::move(location)) {
  status_.job_id = job_id_;
  status_.state = std::string(kArchiverStopped);
  status_.started_at = std::chrono::system_clock::now();
}

LogHost FakeLogHost::Host() {
  LogHost h;
  h.job_id = job_id_;
  h.job_uuid = job_uuid_;
  h.dir = dir_;
  h.log = log_;
  h.tools = tools_;
  h.store = store_;
  h.location = location_;
  // The callbacks capture this, so they are valid just as long as the host object.
  h.update = [this](const std::function<void(LogStatus&)>& change) { Update(change); };
  h.status = [this] { return Status(); };
  h.kick = [this] {
    {
      std::lock_guard lock(mu_);
      ++kicks_;
    }
    // Posted after the lock is released, so waking the queue does not hold up status calls.
    kick_queue_.Post();
  };
  return h;
}

// The change runs with mu_ held, so it must not call back into Update, Status or kick; std::mutex
// is not recursive and would deadlock.
void FakeLogHost::Update(const std::function<void(LogStatus&)>& change) {
  std::lock_guard lock(mu_);
  ++updates_;
  change(status_);
  auto now = std::chrono::system_clock::now();
  // An error is dropped when streaming began 120 seconds ago and the check is 5 seconds old, but
  // kept when it began 10 seconds ago. Both times are optional and are tested before they are
  // read.
  if (status_.state == kArchiverStreaming && !status_.error.empty() && status_.since &&
      now - *status_.since > std::chrono::seconds(60) && status_.checked_at &&
      now - *status_.checked_at < std::chrono::seconds(30)) {
    status_.error.clear();
    status_.error_at.reset();
  }
}

// Stores the status as given: it is not counted as an update, and the clearing rule is not
// applied.
void FakeLogHost::SetStatus(LogStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

LogStatus FakeLogHost::Status() const {
  LogStatus copy;
  {
    std::lock_guard lock(mu_);
    copy = status_;
  }
  // Worked out on the copy after the lock is released; the live status is not changed.
  auto lag = copy.ArchiveLagAt(std::chrono::system_clock::now());
  copy.archive_lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(lag).count();
  return copy;
}

int FakeLogHost::Updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

int FakeLogHost::Kicks() const {
  std::lock_guard lock(mu_);
  return kicks_;
}

}  // namespace brevane::engine
