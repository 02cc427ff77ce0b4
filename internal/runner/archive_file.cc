// Archived log files on storages: one closed file is sealed by the stream, encoded once (compressed,
// encrypted when the job encrypts, hashed), uploaded to every storage target under a dated path and
// checked there, recorded with one location per storage, and handed back to the stream. A retry
// finds the record and uploads only where an "ok" copy is missing.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/pipeline/codecs.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/archiver.h"
#include "internal/runner/internal.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace brevane::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Passes bytes through to w while hashing them.
class hashingWriter final : public base::Writer {
 public:
  // Keeps only a reference to w, so w must outlive this object.
  explicit hashingWriter(base::Writer& w) : w_(w) {}
  base::Status Write(std::span<const std::byte> data) override {
    // The hash is updated before the outcome of the write is known, so after a failed Write the
    // digest covers bytes that may not have got through. encodeLogFile returns on the first error
    // and never uses such a digest.
    h_.Update(data.data(), data.size());
    return w_.Write(data);
  }
  std::string Hex() const { return h_.Hex(); }

 private:
  base::Writer& w_;
  pipeline::codec::Sha256 h_;
};

// A default-constructed time point, the clock's epoch, stands for "no time", so an event stamped
// exactly at the epoch counts as unset too.
bool isSet(Clock::time_point t) { return t != Clock::time_point{}; }

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Case is ignored and an unset value means zstd: "" and "ZST" give "zstd", "GZ" gives "gzip".
// Everything else, a misspelt name included, gives "none" rather than an error.
std::string logCompression(const std::string& job_compression) {
  const std::string c = lower(job_compression);
  if (c.empty() || c == "zst" || c == "zstd") return "zstd";
  if (c == "gz" || c == "gzip") return "gzip";
  return "none";
}

// Hashes at most the first n bytes. A shorter file is no error: the result is then the hash of
// what it holds, which a caller comparing it with a recorded hash sees as a mismatch. With n at 0
// or below, nothing is read and the result is the hash of empty input.
base::Result<std::string> filePrefixSHA256(const std::string& path, int64_t n) {
  auto f = BRV_TRY(base::FileReader::Open(path));
  pipeline::codec::Sha256 h;
  std::vector<std::byte> buf(256 * 1024);
  int64_t left = n;
  while (left > 0) {
    // The minimum is taken in int64_t, as n can be the largest int64_t. For n = 600 KiB the reads
    // ask for at most 256 KiB at a time, and the last never goes past byte n.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    const size_t got = BRV_TRY(f->Read(std::span(buf.data(), want)));
    if (got == 0) break;
    h.Update(buf.data(), got);
    left -= static_cast<int64_t>(got);
  }
  return h.Hex();
}

base::Result<std::string> fileSHA256(const std::string& path) {
  // The limit is one no file reaches, so the loop ends on the empty read at the end of the file.
  return filePrefixSHA256(path, std::numeric_limits<int64_t>::max());
}

// Encodes exactly the first n bytes of src into dst and returns two hashes: raw_sha256 of the
// plain bytes, which later tells whether a local file is the recorded one, and sha256 of the
// encoded file, which ensureStored checks copies against. On an error dst may be left half
// written; archiveFile removes it.
base::Result<encodedLog> encodeLogFile(const std::string& src, const std::string& dst, int64_t n,
                                       const std::string& compression, int level, int threads,
                                       const std::string& passphrase) {
  std::error_code ec;
  const auto folder = fs::path(dst).parent_path();
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::OsError("mkdir", folder.string(), ec.value()));
  ::chmod(folder.c_str(), 0700);
  auto in = BRV_TRY(base::FileReader::Open(src));
  auto out = BRV_TRY(base::FileWriter::Create(dst, 0600));
  pipeline::ChainOptions opts;
  opts.compression = compression;
  opts.level = level;
  opts.threads = threads;
  opts.passphrase = passphrase;
  auto chain = BRV_TRY(pipeline::NewWriteChain(*out, opts));
  // Sits in front of the chain, so it sees the bytes before compression and encryption.
  hashingWriter raw(*chain);
  std::vector<std::byte> buf(256 * 1024);
  int64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(buf.size())));
    auto got = in->Read(std::span(buf.data(), want));
    if (!got) {
      (void)chain->Close();
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    if (auto st = raw.Write(std::span<const std::byte>(buf.data(), *got)); !st) {
      (void)chain->Close();
      return base::Fail(st.error());
    }
    done += static_cast<int64_t>(*got);
  }
  // A source that ends early fails the whole encoding: with n = 1000 and a file of 900 bytes the
  // error says "read 900 of 1000 bytes". Otherwise a shortened log would be recorded with the size
  // the stream sealed.
  if (done < n) {
    (void)chain->Close();
    return base::Fail(base::ErrorKind::kIo, "{}: read {} of {} bytes", fs::path(src).filename().string(),
                      done, n);
  }
  // The order matters. Closing the chain writes out what the encoders still hold, so it comes
  // before the sync, and the chain's size and hash are read only after it. The sync needs the file
  // still open.
  BRV_TRY(chain->Close());
  BRV_TRY(out->Sync());
  BRV_TRY(out->Close());
  return encodedLog{chain->OutBytes(), chain->SHA256(), raw.Hex()};
}

// Uploads local to path, then lists the parent folder to see that the file arrived with the
// expected size. Ok therefore means that the storage itself shows the file, not just that the
// upload call returned without an error.
base::Status putFile(const base::ContextPtr& ctx, storage::Backend& backend, const std::string& local,
                     const std::string& path, int64_t expected, const storage::Op& op) {
  auto f = BRV_TRY(base::FileReader::Open(local));
  BRV_TRY(backend.PutStream(ctx, path, *f, &op));
  (void)f->Close();
  // Splits the path for the listing: "a/b/c" gives folder "a/b" and name "c"; a path without a
  // slash gives an empty folder.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto list = backend.List(ctx, folder);
  if (!list) return base::Fail(base::Error::Wrap(list.error(), "post-upload check"));
  for (const auto& e : *list) {
    if (e.name != name) continue;
    // A negative size cannot be compared, so the presence of the name is enough then.
    if (e.size < 0 || e.size == expected) return base::Ok();
    return base::Fail(base::ErrorKind::kIo, "wrong size after upload ({} != {})", e.size, expected);
  }
  return base::Fail(base::ErrorKind::kIo, "file not found on the storage after upload");
}

// Picks a path that the store does not list as used yet. The day folder follows the file's first
// event in the runner's time zone, or the current time when the file has no timed event.
std::string archiver::storagePath(const store::Job& job, const std::string& file_name,
                                  Clock::time_point first, const std::string& compression, bool encrypted) {
  const auto when = isSet(first) ? first : Clock::now();
  const std::string folder = fmt::format("{}/{}/{}", JobDir(job.name, job.id), info.prefix,
                                         base::FormatTime(when, "%Y%m%d", r->location()));
  const std::string ext = pipeline::Ext(compression, encrypted);
  std::string path = fmt::format("{}/{}{}", folder, file_name, ext);
  if (!r->store->LogPathUsed(path)) return path;
  // Example: if "x" is taken in its day folder and the first event is at second 1700000000, the
  // next try is "x-1700000000", then "x-1700000000-2", "x-1700000000-3" and so on, each followed
  // by the extension.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  path = fmt::format("{}/{}-{}{}", folder, file_name, secs, ext);
  // A third file of the same name within the same second must not overwrite the second one.
  for (int n = 2; r->store->LogPathUsed(path); ++n)
    path = fmt::format("{}/{}-{}-{}{}", folder, file_name, secs, n, ext);
  return path;
}

// On Ok, enc holds exactly the bytes recorded in rec. A local copy with the right hash is used as
// it is; otherwise the targets with an "ok" copy are tried in turn, and a failed download or a
// wrong hash moves on to the next.
base::Status archiver::ensureStored(const base::ContextPtr& c, const store::LogFile& rec,
                                    const std::string& enc, std::vector<logTarget>& tgts) {
  if (auto h = fileSHA256(enc); h && *h == rec.sha256) return base::Ok();
  for (auto& t : tgts) {
    if (!rec.OKOn(t.st.id)) continue;
    std::error_code ec;
    const auto folder = fs::path(enc).parent_path();
    fs::create_directories(folder, ec);
    if (ec) return base::Fail(base::OsError("mkdir", folder.string(), ec.value()));
    ::chmod(folder.c_str(), 0700);
    if (!t.backend->Download(c, rec.path, enc, nullptr)) continue;
    if (auto h = fileSHA256(enc); h && *h == rec.sha256) return base::Ok();
  }
  return base::Fail(base::ErrorKind::kNotFound,
                    "the local encoded copy is gone and could not be fetched from another storage");
}

// Safe to call again after a failure: the encoded copy and the record carry the progress between
// calls. *stored becomes true once at least one storage is known to have the file, even if the
// call then returns an error for another target. The stream is told Archived only when no target
// is left without a copy, or when the seal says to skip the file.
base::Status archiver::archiveFile(const base::ContextPtr& c, const store::Job& job, const std::string& name,
                                   bool* stored) {
  *stored = false;
  // The name comes from the stream; it must stay inside the staging folder.
  if (!safeLogName(name, false))
    return base::Fail(base::ErrorKind::kInvalid, "unsafe log file name {}", base::Quote(name));
  auto seal = BRV_TRY(stream->Seal(c, job, name));
  std::string enc_name = name;
  // Slashes are flattened so that the encoded copy lies directly in .enc, whatever subfolder the
  // name has.
  std::replace(enc_name.begin(), enc_name.end(), '/', '_');
  const std::string enc = (fs::path(dir) / ".enc" / (enc_name + ".stored")).string();
  const std::string local = (fs::path(dir) / name).string();
  if (seal.skip) {
    std::error_code ec;
    fs::remove(enc, ec);
    stream->Archived(name);
    return base::Ok();
  }
  auto tgts = BRV_TRY(targets(job));
  const std::string file_name = seal.name.empty() ? name : seal.name;
  // The stream may give the file another name when sealing it. That name goes into the storage
  // path, so it is checked as well.
  if (!safeLogName(file_name, seal.name.empty() ? false : true))
    return base::Fail(base::ErrorKind::kInvalid, "unsafe log file name {}", base::Quote(file_name));

  std::optional<store::LogFile> rec;
  if (auto found = r->store->FindLogFile(job.uuid, file_name, seal.first)) {
    rec = std::move(*found);
  } else if (!base::Is(found.error(), store::ErrNotFound())) {
    return base::Fail(found.error());
  }
  if (rec && !rec->raw_sha256.empty()) {
    // Only the recorded length is hashed. Different content under the same name and first event
    // drops the record, and the file is then encoded and stored as a new one. Records without a
    // raw hash are taken as they are.
    auto h = BRV_TRY(filePrefixSHA256(local, rec->size_bytes));
    if (h != rec->raw_sha256) rec.reset();
  }
  if (rec) {
    for (const auto& l : rec->locations) *stored = *stored || l.status == "ok";
  }

  storage::Op op;
  op.log = lg.get();
  op.bw_limit = job.options.bwlimit;
  std::vector<std::string> failures;

  if (!rec) {
    const std::string compression = logCompression(job.compression);
    std::string pass;
    if (job.encrypt) {
      pass = job.passphrase;
      // Without this stop the empty passphrase would go on to the encoder and f.encrypted would be
      // false.
      if (pass.empty())
        return base::Fail(
            base::ErrorKind::kInvalid,
            "this job encrypts its backups but its passphrase cannot be read (was "
            "DATA_DIR/master.key replaced or lost?): nothing is stored unencrypted; restore the "
            "original master.key, or enter the passphrase again in the job");
    }
    auto coded = encodeLogFile(local, enc, seal.size, compression, job.compression_level, 2, pass);
    if (!coded) {
      std::error_code ec;
      fs::remove(enc, ec);
      return base::Fail(coded.error());
    }
    store::LogFile f;
    f.job_id = job.id;
    f.job_uuid = job.uuid;
    f.job_name = job.name;
    f.server_id = job.server_id;
    f.server_name = job.server_name;
    f.file_name = file_name;
    f.seq = seal.seq;
    f.first_ts = seal.first;
    f.last_ts = seal.last;
    f.size_bytes = seal.size;
    f.stored_bytes = coded->stored_bytes;
    f.sha256 = coded->sha256;
    f.raw_sha256 = coded->raw_sha256;
    f.compression = compression;
    f.encrypted = !pass.empty();
    f.passphrase = pass;
    f.path = storagePath(job, file_name, seal.first, compression, !pass.empty());
    for (const auto& [k, v] : seal.meta) f.meta[k] = v;
    for (auto& t : tgts) {
      store::LogLocation l;
      l.storage_id = t.st.id;
      l.storage_name = t.st.name;
      l.storage_type = t.st.type;
      l.status = "ok";
      // A failed upload does not end the loop: the other targets still get their copy, and the
      // failure is kept in this target's location.
      if (auto st = putFile(c, *t.backend, enc, f.path, f.stored_bytes, op); !st) {
        l.status = "failed";
        l.error = st.error().Message();
        failures.push_back(fmt::format("{}: {}", t.st.name, l.error));
      }
      f.locations.push_back(std::move(l));
    }
    // With no copy anywhere, nothing is recorded, and the next attempt encodes the file afresh.
    if (failures.size() == tgts.size()) {
      std::error_code ec;
      fs::remove(enc, ec);
      return base::Fail(base::ErrorKind::kUnavailable, "{}", fmt::join(failures, "; "));
    }
    BRV_TRY(r->store->AddLogFile(f));
    *stored = true;
    // The encoded copy stays on disk here. With three targets of which one failed, the record has
    // two "ok" locations and a "failed" one, and the next call finds it and uploads only to the
    // third.
    if (!failures.empty()) return base::Fail(base::ErrorKind::kUnavailable, "{}", fmt::join(failures, "; "));
    rec = std::move(f);
  }

  // After a first upload without failures every target is already "ok" and this loop does nothing.
  // It does its work for a record found from an earlier call, including targets added to the job
  // since.
  for (auto& t : tgts) {
    if (rec->OKOn(t.st.id)) continue;
    BRV_TRY(ensureStored(c, *rec, enc, tgts));
    store::LogLocation* loc = nullptr;
    for (auto& l : rec->locations) {
      if (l.storage_id && *l.storage_id == t.st.id) loc = &l;
    }
    if (!loc) {
      store::LogLocation l;
      l.binlog_id = rec->id;
      l.storage_id = t.st.id;
      l.storage_name = t.st.name;
      l.storage_type = t.st.type;
      rec->locations.push_back(std::move(l));
      // The pointer is taken after push_back, which may move the vector's elements.
      loc = &rec->locations.back();
    }
    loc->status = "ok";
    loc->error.clear();
    if (auto st = putFile(c, *t.backend, enc, rec->path, rec->stored_bytes, op); !st) {
      loc->status = "failed";
      loc->error = st.error().Message();
      failures.push_back(fmt::format("{}: {}", t.st.name, loc->error));
    }
    (void)r->store->SaveLogLocation(*loc);
  }
  if (!failures.empty()) return base::Fail(base::ErrorKind::kUnavailable, "{}", fmt::join(failures, "; "));

  std::error_code ec;
  fs::remove(enc, ec);
  stream->Archived(name);
  const auto now = Clock::now();
  set([&](engine::LogStatus& s) {
    s.last_archived = file_name;
    s.archived_at = now;
    if (isSet(seal.last)) {
      // These times only move forward, so archiving an older file late does not set them back.
      if (!s.archived_until || *s.archived_until < seal.last) s.archived_until = seal.last;
      if (!s.received_at || *s.received_at < seal.last) s.received_at = seal.last;
    }
  });
  const auto zone = r->location();
  const std::string range = isSet(seal.first) ? base::FormatTime(seal.first, "%H:%M:%S", zone) + " → " +
                                                    base::FormatTime(seal.last, "%Y-%m-%d %H:%M:%S", zone)
                                              : std::string("no timed events");
  lg->Printf("Archived {} ({}, {} → {}) to {} storage(s)", file_name, range, humanBytes(rec->size_bytes),
             humanBytes(rec->stored_bytes), tgts.size());
  return base::Ok();
}

// Goes on past failed deletions and reports them together at the end. On success it returns the
// number of files, not of copies: three files on two storages give 3.
base::Result<int> Runner::DeleteJobLogs(const base::ContextPtr& ctx, const std::string& job_uuid) {
  auto files = BRV_TRY(store->ListLogFiles(job_uuid));
  std::vector<std::string> errors;
  for (const auto& f : files) {
    for (const auto& l : f.locations) {
      bool drop = true;
      if (l.storage_id && l.status == "ok") {
        if (auto st = store->GetStorage(*l.storage_id)) {
          auto be = storage->Get(*st);
          base::Status res = be ? (*be)->DeleteFile(ctx, f.path) : base::Status(base::Fail(be.error()));
          if (!res) {
            errors.push_back(fmt::format("{} {}: {}", l.storage_name, f.file_name, res.error().Message()));
            // The location is kept when its copy could not be deleted, so that a later call can
            // find it and try again. Locations that are not "ok" are dropped without a call to the
            // storage.
            drop = false;
          }
        }
      }
      if (drop) (void)store->DeleteLogLocation(l.id);
    }
    (void)store->DeleteLogIfOrphan(f.id);
  }
  if (!errors.empty()) return base::Fail(base::ErrorKind::kUnavailable, "{}", fmt::join(errors, "\n"));
  return static_cast<int>(files.size());
}

}  // namespace brevane::runner
