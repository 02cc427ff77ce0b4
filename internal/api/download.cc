// One file of a backup run streamed from a stored copy, as stored or decoded to the plain dump.
//
// A transfer must never look complete when it is not: the first block is read before the status
// is sent (a missing remote file or a tool that fails at once is a clean error answer), the
// stream's close is checked (the storage tool's exit), and a failure after the header cuts the
// connection without the final chunk. The run is pinned while it streams, so that deletion and
// retention wait for the transfer.

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/api/internal.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"

namespace brevane::api {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Reads a stream to its end on a thread of its own into a few reused buffers; Next hands them
// over in order. The reader must outlive the value; the destructor stops and joins the thread.
class ReadAhead {
 public:
  struct Block {
    std::vector<std::byte> bytes;  // empty at the end of the stream
    bool failed = false;
  };

  explicit ReadAhead(base::Reader& src) : src_(src) {
    for (int i = 0; i < kSlots; ++i) free_.emplace_back(kCopyBuffer);
    thread_ = std::thread([this] { Fill(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Block Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !full_.empty(); });
    Block b = std::move(full_.front());
    full_.pop_front();
    return b;
  }
  void Recycle(std::vector<std::byte> bytes) {
    bytes.resize(kCopyBuffer);
    {
      std::lock_guard lk(mu_);
      free_.push_back(std::move(bytes));
    }
    cv_.notify_all();
  }

 private:
  static constexpr int kSlots = 4;

  void Fill() {
    while (true) {
      std::vector<std::byte> b;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        b = std::move(free_.front());
        free_.pop_front();
      }
      auto n = src_.Read(b);
      Block out;
      if (!n) {
        out.failed = true;
      } else {
        b.resize(*n);
        out.bytes = std::move(b);
      }
      const bool last = out.failed || out.bytes.empty();
      {
        std::lock_guard lk(mu_);
        full_.push_back(std::move(out));
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  base::Reader& src_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> free_;
  std::deque<Block> full_;
  bool stop_ = false;
  std::thread thread_;
};

bool TokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool AttrChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string TrimSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// The last element of a slash-separated name: "." for an empty one, "/" for slashes only.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return name.empty() ? "/" : std::string(name);
}

}  // namespace

std::string ContentDisposition(std::string_view filename) {
  bool token = !filename.empty();
  bool ascii = true;
  for (unsigned char c : filename) {
    token = token && TokenChar(c);
    ascii = ascii && c < 0x80;
  }
  if (token) return fmt::format("attachment; filename={}", filename);
  if (!ascii) {
    std::string out = "attachment; filename*=utf-8''";
    for (unsigned char c : filename) {
      if (AttrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  std::string out = "attachment; filename=\"";
  for (char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Status Web::RunDownload(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Run run = BRV_TRY(s.store->GetRun(id));
  const auto q = r.url.Query();
  const std::string want = q.Get("file");
  std::optional<store::BackupFile> file;
  if (want == "manifest.json") {
    file = store::BackupFile{};
    file->name = "manifest.json";
  }
  for (const auto& f : run.files) {
    if (f.name == want) file = f;
  }
  if (!file) return base::Fail(HttpError(404, "file is not part of this backup"));
  const int64_t want_loc = QueryInt(r, "location_id", 0);
  std::optional<store::RunLocation> loc;
  for (const auto& l : run.locations) {
    if (l.status == store::LocationStatus::kOk && l.storage_id && (want_loc <= 0 || l.id == want_loc)) {
      loc = l;
      break;
    }
  }
  if (!loc) return base::Fail(HttpError(404, "no available storage location"));
  store::Storage st = BRV_TRY(s.store->GetStorage(*loc->storage_id));
  if (s.storage == nullptr) return base::Fail(HttpError(503, "storages are not available"));
  std::unique_ptr<storage::Backend> backend = BRV_TRY(s.storage->Get(st));

  // Pinned while streaming: a deletion of this run waits until the transfer has ended.
  std::function<void()> unpin;
  if (s.runner != nullptr) unpin = s.runner->useRuns({run.id});
  struct Unpin {
    std::function<void()>& f;
    ~Unpin() {
      if (f) f();
    }
  } unpin_guard{unpin};

  std::unique_ptr<base::ReadCloser> raw = BRV_TRY(backend->Open(r.Context(), loc->path + "/" + file->name));
  bool raw_closed = false;
  struct CloseRaw {
    base::ReadCloser& rc;
    bool& closed;
    ~CloseRaw() {
      if (!closed) (void)rc.Close();
    }
  } close_raw{*raw, raw_closed};

  const bool decode = q.Get("decode") == "1" && file->name != "manifest.json";
  std::string name = file->name;
  std::optional<pipeline::Decoded> decoded;
  base::Reader* src = raw.get();
  if (decode) {
    pipeline::Detected d = pipeline::DetectFromName(file->name);
    auto dec = pipeline::NewReader(*raw, d.compression, d.encrypted, run.passphrase);
    if (!dec) return base::Fail(HttpError(400, dec.error().Message()));
    decoded = std::move(*dec);
    src = decoded->reader.get();
    name = TrimSuffix(TrimSuffix(TrimSuffix(name, ".age"), ".zst"), ".gz");
  }
  struct CloseDecoder {
    std::optional<pipeline::Decoded>& d;
    ~CloseDecoder() {
      if (d && d->close) d->close();
    }
  } close_decoder{decoded};

  // The first block before the status: a file that cannot be read is still a clean error answer.
  std::vector<std::byte> buf(kCopyBuffer);
  auto first = src->Read(buf);
  if (!first) return base::Fail(HttpError(decode ? 400 : 500, first.error().Message()));
  if (*first == 0) {
    // An empty stream is only an empty file when the storage tool ended well.
    raw_closed = true;
    if (auto c = raw->Close(); !c) return base::Fail(HttpError(500, c.error().Message()));
  }

  const std::string download = fmt::format("{}_{}_{}", run.job_slug, run.dir_name, BaseName(name));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", ContentDisposition(download));
  if (!decode && file->size > 0) w.Header().Set("Content-Length", std::to_string(file->size));
  Audit(r, "run_download", fmt::format("run:{}", run.id), name);
  w.WriteHeader(200);

  auto broken = [&w] {
    w.Abort();
    return base::Status();
  };
  int64_t sent = static_cast<int64_t>(*first);
  if (!w.Write(std::span<const std::byte>(buf.data(), *first))) return broken();
  if (*first > 0) {
    // The rest is decoded on a thread of its own while this one writes to the client, so that
    // decompression and the socket overlap.
    ReadAhead ahead(*src);
    while (true) {
      ReadAhead::Block b = ahead.Next();
      if (b.failed) return broken();
      if (b.bytes.empty()) break;
      if (!w.Write(std::span<const std::byte>(b.bytes.data(), b.bytes.size()))) return broken();
      sent += static_cast<int64_t>(b.bytes.size());
      ahead.Recycle(std::move(b.bytes));
    }
  }
  if (!raw_closed) {
    raw_closed = true;
    if (auto c = raw->Close(); !c) return broken();
  }
  // A stored file shorter than its record is a damaged copy, not a complete transfer.
  if (!decode && file->size > 0 && sent != file->size) return broken();
  return {};
}

}  // namespace brevane::api
