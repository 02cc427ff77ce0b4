// The chain itself: names and extensions, the write chain that joins the stages, the decoder
// stack, and the hashing reader.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/cpus.h"
#include "internal/pipeline/codecs.h"
#include "internal/pipeline/pipeline.h"

namespace brevane::pipeline {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Workers beyond this only add memory: no host streams one file faster with more.
constexpr int kMaxThreads = 64;

int EffectiveThreads(int threads) {
  if (threads <= 0) threads = base::UsableCpus();
  return std::clamp(threads, 1, kMaxThreads);
}

// Where every stored byte goes (on the hand-off's thread when there is a compressor): the destination first, then (once the destination took them) the
// SHA-256 and the stored counters.
class OutputSide final : public base::Writer {
 public:
  OutputSide(base::Writer& dest, Counter* progress) : dest_(dest), progress_(progress) {}

  Status Write(std::span<const std::byte> data) override {
    if (data.empty()) return base::Ok();
    BRV_TRY(dest_.Write(data));
    {
      std::lock_guard lk(mu_);
      sha_.Update(data.data(), data.size());
    }
    out_.Add(static_cast<int64_t>(data.size()));
    if (progress_) progress_->Add(static_cast<int64_t>(data.size()));
    return base::Ok();
  }

  int64_t N() const { return out_.N(); }
  std::string Hex() const {
    std::lock_guard lk(mu_);
    return sha_.Hex();
  }

 private:
  base::Writer& dest_;
  Counter* progress_;
  mutable std::mutex mu_;  // the hash may be read while the output thread writes
  codec::Sha256 sha_;
  Counter out_;
};

// Hands the compressor's output to a thread of its own that encrypts, hashes and writes it, so
// that the writing thread only feeds the compressor. Bounded: at most kSlots buffers of about
// kSlotSize wait. A failure downstream comes back from the next Write or from Close.
class Handoff final : public base::WriteCloser {
 public:
  static constexpr size_t kSlotSize = 1 << 20;
  static constexpr size_t kSlots = 8;

  explicit Handoff(base::Writer& next) : next_(next) { cur_.reserve(kSlotSize); }
  // Dropped without Close (an aborted file): what still waits is discarded, not written.
  ~Handoff() override {
    {
      std::lock_guard lk(mu_);
      queue_.clear();
    }
    Join();
  }

  Status Start() {
    try {
      thread_ = std::thread([this] { Drain(); });
    } catch (const std::system_error& e) {
      return Fail(ErrorKind::kInternal, "cannot start the output thread: {}", e.what());
    }
    return base::Ok();
  }

  Status Write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      size_t take = std::min(kSlotSize - cur_.size(), data.size());
      cur_.insert(cur_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      data = data.subspan(take);
      if (cur_.size() == kSlotSize) BRV_TRY(Push());
    }
    std::lock_guard lk(mu_);
    return err_;
  }

  // Flushes what is held and waits until the thread has written everything.
  Status Close() override {
    if (!cur_.empty()) (void)Push();
    Join();
    return err_;
  }

 private:
  Status Push() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.size() < kSlots || !err_.has_value(); });
    if (!err_.has_value()) {
      cur_.clear();
      return err_;
    }
    queue_.push_back(std::move(cur_));
    if (!spare_.empty()) {
      cur_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      cur_ = {};
      cur_.reserve(kSlotSize);
    }
    lk.unlock();
    cv_.notify_all();
    return base::Ok();
  }

  void Join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Drain() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::byte> buf = std::move(queue_.front());
      queue_.pop_front();
      bool ok = err_.has_value();
      lk.unlock();
      cv_.notify_all();
      Status st = ok ? next_.Write(buf) : Status{};
      buf.clear();
      lk.lock();
      if (!st.has_value() && err_.has_value()) err_ = st;
      spare_.push_back(std::move(buf));
    }
  }

  base::Writer& next_;
  std::vector<std::byte> cur_;  // filled by the writing thread
  std::mutex mu_;               // guards everything below
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> queue_;
  std::vector<std::vector<std::byte>> spare_;
  Status err_;
  bool ending_ = false;
  std::thread thread_;
};

class ChainImpl final : public WriteChain {
 public:
  ChainImpl(base::Writer& dest, const ChainOptions& o)
      : output_(dest, o.out_progress), raw_progress_(o.raw_progress) {}

  Status Init(const ChainOptions& o) {
    const int threads = EffectiveThreads(o.threads);
    const std::string kind = CompressionKindOf(o.compression);
    base::Writer* next = &output_;
    if (!o.passphrase.empty()) {
      // With a compressor, the sealed bytes go on to a thread of their own that hashes and writes
      // them, so that encrypting and hashing run side by side instead of one after the other.
      if (kind != "none") {
        sealed_ = std::make_unique<Handoff>(output_);
        BRV_TRY(sealed_->Start());
        next = sealed_.get();
      }
      encryptor_ = BRV_TRY(codec::NewAgeWriter(*next, o.passphrase));
      next = encryptor_.get();
    }
    if (kind != "none") {
      handoff_ = std::make_unique<Handoff>(*next);
      BRV_TRY(handoff_->Start());
      next = handoff_.get();
    }
    if (kind == "gzip") {
      compressor_ = BRV_TRY(codec::NewGzipWriter(*next, codec::GzipLevel(o.level), threads));
    } else if (kind == "zstd") {
      compressor_ = BRV_TRY(codec::NewZstdWriter(*next, codec::ZstdLevel(o.level), threads));
    }
    if (compressor_) next = compressor_.get();
    head_ = next;
    return base::Ok();
  }

  Status Write(std::span<const std::byte> data) override {
    if (closed_) return Fail(ErrorKind::kInvalid, "write to closed chain");
    BRV_TRY(head_->Write(data));
    // The stages take all or fail, so what was accepted is the whole buffer.
    in_.Add(static_cast<int64_t>(data.size()));
    if (raw_progress_) raw_progress_->Add(static_cast<int64_t>(data.size()));
    return base::Ok();
  }

  Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    Status first;
    for (base::WriteCloser* stage : {compressor_.get(), static_cast<base::WriteCloser*>(handoff_.get()),
                                     encryptor_.get(), static_cast<base::WriteCloser*>(sealed_.get())}) {
      if (!stage) continue;
      if (auto st = stage->Close(); !st && first.has_value()) first = st;
    }
    return first;
  }

  int64_t RawBytes() const override { return in_.N(); }
  int64_t OutBytes() const override { return output_.N(); }
  std::string SHA256() const override { return output_.Hex(); }

 private:
  OutputSide output_;
  Counter in_;
  Counter* raw_progress_;
  // Destroyed in reverse: the compressor first, then the hand-off's thread, then the encryptor,
  // then the thread that hashes and writes the sealed bytes.
  std::unique_ptr<Handoff> sealed_;
  std::unique_ptr<base::WriteCloser> encryptor_;
  std::unique_ptr<Handoff> handoff_;
  std::unique_ptr<base::WriteCloser> compressor_;
  base::Writer* head_ = nullptr;
  bool closed_ = false;
};

// The decoder stack: the decryptor (when encrypted) under the decompressor; the top is read.
// Destroyed top first, so a read-ahead stops before the stage it reads from goes away.
class Stack final : public base::Reader {
 public:
  ~Stack() override {
    while (!stages_.empty()) stages_.pop_back();
  }
  Result<size_t> Read(std::span<std::byte> buf) override { return top_->Read(buf); }

  base::Reader& Top() { return *top_; }
  void Push(std::unique_ptr<base::Reader> r) {
    top_ = r.get();
    stages_.push_back(std::move(r));
  }
  void PushBorrowed(base::Reader& r) { top_ = &r; }

 private:
  std::vector<std::unique_ptr<base::Reader>> stages_;
  base::Reader* top_ = nullptr;
};

}  // namespace

namespace codec {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  BRV_ASSERT(ctx_ != nullptr);
  BRV_ASSERT(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Sha256::Hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  BRV_ASSERT(copy != nullptr);
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace codec

std::string CompressionKindOf(std::string_view name) {
  const std::string n = Lower(name);
  if (n.empty() || n == "zst" || n == "zstd") return "zstd";
  if (n == "gz" || n == "gzip") return "gzip";
  return "none";
}

std::string Ext(std::string_view compression, bool encrypted) {
  const std::string kind = CompressionKindOf(compression);
  std::string ext = kind == "gzip" ? ".gz" : kind == "zstd" ? ".zst" : "";
  if (encrypted) ext += ".age";
  return ext;
}

Detected DetectFromName(std::string_view name) {
  std::string n = Lower(name);
  Detected d;
  if (n.ends_with(".age")) {
    d.encrypted = true;
    n.resize(n.size() - 4);
  }
  d.compression = n.ends_with(".zst") ? "zstd" : n.ends_with(".gz") ? "gzip" : "none";
  return d;
}

Result<std::unique_ptr<WriteChain>> NewWriteChain(base::Writer& destination,
                                                   const ChainOptions& options) {
  auto chain = std::make_unique<ChainImpl>(destination, options);
  BRV_TRY(chain->Init(options));
  return chain;
}

Result<Decoded> NewReader(base::Reader& source, std::string_view compression, bool encrypted,
                          std::string_view passphrase) {
  auto stack = std::make_unique<Stack>();
  stack->PushBorrowed(source);
  if (encrypted) {
    if (passphrase.empty()) {
      return Fail(ErrorKind::kInvalid, "the backup is encrypted but no passphrase is available");
    }
    auto age = codec::NewAgeReader(source, passphrase);
    if (!age) return Fail(base::Error::Wrap(age.error(), "decryption failed (wrong passphrase?)"));
    stack->Push(std::move(*age));
  }
  Decoded d;
  const std::string kind = CompressionKindOf(compression);
  if (kind == "gzip") {
    auto gz = BRV_TRY(codec::NewGzipReader(stack->Top()));
    stack->Push(std::move(gz.reader));
    d.close = std::move(gz.close);
  } else if (kind == "zstd") {
    auto zs = BRV_TRY(codec::NewZstdReader(stack->Top()));
    stack->Push(std::move(zs.reader));
    d.close = std::move(zs.close);
  }
  if (!d.close) d.close = [] {};
  d.reader = std::move(stack);
  return d;
}

struct HashingReader::Hash {
  codec::Sha256 sha;
};

HashingReader::HashingReader(base::Reader* r, Counter* extra)
    : r(r), extra(extra), hash_(std::make_unique<Hash>()) {}

HashingReader::~HashingReader() = default;

Result<size_t> HashingReader::Read(std::span<std::byte> buf) {
  auto got = r->Read(buf);
  if (got && *got > 0) {
    hash_->sha.Update(buf.data(), *got);
    n += static_cast<int64_t>(*got);
    if (extra) extra->Add(static_cast<int64_t>(*got));
  }
  return got;
}

std::string HashingReader::SHA256() const { return hash_->sha.Hex(); }

}  // namespace brevane::pipeline
