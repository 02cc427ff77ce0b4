// One file of a backup run streamed from a stored copy, as stored or decoded to the plain dump.
//
// A transfer must never look complete when it is not: the first block is read before the status
// is sent (a missing remote file or a tool that fails at once is a clean error answer), the
// stream's close is checked (the storage tool's exit), and a failure after the header cuts the
// connection without the final chunk. The run is pinned while it streams, so that deletion and
// retention wait for the transfer. After the first block the connection pulls the rest itself
// (httpx::BodySource): a slow client holds no thread.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/api/internal.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"

namespace brevane::api {

namespace {

// The block read before the status is sent.
constexpr size_t kFirstBlock = 256 << 10;

// The rest of a download after its first block, pulled by the connection piece by piece: no
// thread waits for a slow client. Everything the transfer holds (the storage's stream, the decoder,
// the run's pin) lives here and goes when the transfer ends, whole or cut off.
class DownloadSource final : public httpx::BodySource {
 public:
  DownloadSource(std::unique_ptr<storage::Backend> backend, std::unique_ptr<base::ReadCloser> raw,
                 std::optional<pipeline::Decoded> decoded, std::function<void()> unpin, int64_t want,
                 int64_t sent)
      : backend_(std::move(backend)),
        raw_(std::move(raw)),
        decoded_(std::move(decoded)),
        unpin_(std::move(unpin)),
        want_(want),
        sent_(sent) {}
  ~DownloadSource() override {
    if (decoded_ && decoded_->close) decoded_->close();
    decoded_.reset();
    if (!raw_closed_) (void)raw_->Close();
    raw_.reset();
    if (unpin_) unpin_();
  }

  base::Result<size_t> Pull(std::span<std::byte> buf) override {
    base::Reader& src = decoded_ ? *decoded_->reader : *raw_;
    size_t n = BRV_TRY(src.Read(buf));
    if (n > 0) {
      sent_ += static_cast<int64_t>(n);
      return n;
    }
    // The end is only the end when the storage tool ended well and the length is the record's.
    raw_closed_ = true;
    BRV_TRY(raw_->Close());
    if (want_ > 0 && sent_ != want_)
      return base::Fail(base::ErrorKind::kCorrupt, "the stored file has {} bytes, not {}", sent_, want_);
    return size_t{0};
  }

 private:
  std::unique_ptr<storage::Backend> backend_;
  std::unique_ptr<base::ReadCloser> raw_;
  std::optional<pipeline::Decoded> decoded_;
  std::function<void()> unpin_;
  int64_t want_;  // the stored size to check, 0 for none
  int64_t sent_;
  bool raw_closed_ = false;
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
    std::unique_ptr<base::ReadCloser>& rc;
    bool& closed;
    ~CloseRaw() {
      if (!closed && rc) (void)rc->Close();
    }
  } close_raw{raw, raw_closed};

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
  std::vector<std::byte> buf(kFirstBlock);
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

  if (!w.Write(std::span<const std::byte>(buf.data(), *first))) {
    w.Abort();
    return {};
  }
  const int64_t want_size = decode ? 0 : file->size;
  if (*first == 0) {
    // A stored file shorter than its record is a damaged copy, not a complete transfer.
    if (want_size > 0) w.Abort();
    return {};
  }
  // The rest streams from the connection's side; what the transfer holds goes with the source.
  std::optional<pipeline::Decoded> dec_owned = std::move(decoded);
  decoded.reset();
  raw_closed = true;  // the source closes it now
  auto source = std::make_unique<DownloadSource>(std::move(backend), std::move(raw), std::move(dec_owned),
                                                 std::move(unpin), want_size, static_cast<int64_t>(*first));
  unpin = nullptr;
  (void)w.Stream(std::move(source));
  return {};
}

}  // namespace brevane::api
