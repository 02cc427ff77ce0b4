// gzip stages on zlib.
//
// The writer compresses blocks of kGzipBlockSize on worker threads into ONE gzip member: each
// block is raw deflate primed with the last 32 KiB of the block before it as dictionary; every
// block but the last ends with a sync flush (byte-aligned, not final), the last one with the final
// block; the caller's thread writes the blocks out in order between one header and one trailer
// whose CRC-32 is combined from the blocks' own.
//
// The reader inflates on a thread of its own, a few blocks ahead of its consumer.

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/pipeline/codecs.h"

namespace brevane::pipeline::codec {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

constexpr size_t kWindow = 32 * 1024;

std::span<const std::byte> Bytes(const std::vector<uint8_t>& v, size_t n) {
  return std::as_bytes(std::span<const uint8_t>(v.data(), n));
}

// ---- parallel writer ----

struct Block {
  std::vector<uint8_t> in;  // content, capacity kGzipBlockSize
  std::vector<uint8_t> dict;
  std::vector<uint8_t> out;
  size_t out_len = 0;
  uint32_t crc = 0;
  bool last = false;
  bool done = false;
  std::string err;
};

class GzipWriter final : public base::WriteCloser {
 public:
  GzipWriter(base::Writer& next, int level, int threads)
      : next_(next), level_(level), threads_(threads) {
    // Enough blocks in flight to keep every worker busy while the finished ones are written out.
    max_in_flight_ = static_cast<size_t>(threads_ + std::min(threads_, 16));
  }

  ~GzipWriter() override { StopWorkers(); }

  Status Init() {
    // Fail early when zlib cannot take the level, rather than on a worker.
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(ErrorKind::kInternal, "gzip: cannot set up the compressor at level {}", level_);
    }
    deflateEnd(&z);
    cur_ = NewBlock();
    try {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      StopWorkers();
      return Fail(ErrorKind::kInternal, "gzip: cannot start the workers: {}", e.what());
    }
    return base::Ok();
  }

  Status Write(std::span<const std::byte> data) override {
    if (closed_) return Fail(ErrorKind::kInvalid, "gzip: write after close");
    if (!err_.has_value()) return err_;
    auto p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    while (n > 0) {
      size_t take = std::min(kGzipBlockSize - cur_->in.size(), n);
      cur_->in.insert(cur_->in.end(), p, p + take);
      p += take;
      n -= take;
      if (cur_->in.size() == kGzipBlockSize) {
        if (auto st = Submit(false); !st) return err_ = st;
      }
    }
    return base::Ok();
  }

  Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (err_.has_value()) {
      // The held (possibly empty) block becomes the final one.
      if (auto st = Submit(true); !st) {
        err_ = st;
      } else {
        while (!in_flight_.empty() && err_.has_value()) {
          if (auto st2 = WriteFront(); !st2) err_ = st2;
        }
        if (err_.has_value()) {
          uint8_t trailer[8];
          for (int i = 0; i < 4; ++i) trailer[i] = uint8_t(crc_ >> (8 * i));
          for (int i = 0; i < 4; ++i) trailer[4 + i] = uint8_t(size_ >> (8 * i));  // size mod 2^32
          if (auto st3 = next_.Write(std::as_bytes(std::span(trailer))); !st3) err_ = st3;
        }
      }
    }
    StopWorkers();
    return err_;
  }

 private:
  std::shared_ptr<Block> NewBlock() {
    std::shared_ptr<Block> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    } else {
      b = std::make_shared<Block>();
      b->in.reserve(kGzipBlockSize);
    }
    b->in.clear();
    b->dict.clear();
    b->out_len = 0;
    b->crc = 0;
    b->last = false;
    b->done = false;
    b->err.clear();
    return b;
  }

  // Hands the held block to the workers and starts a new one primed with its tail.
  Status Submit(bool last) {
    auto b = cur_;
    b->last = last;
    b->dict.assign(prev_tail_.begin(), prev_tail_.end());
    size_t keep = std::min(kWindow, b->in.size());
    if (!last) prev_tail_.assign(b->in.end() - keep, b->in.end());
    size_ += b->in.size();
    {
      std::lock_guard lk(mu_);
      in_flight_.push_back(b);
      queue_.push_back(b);
    }
    work_cv_.notify_one();
    if (!last) cur_ = NewBlock();
    // Write out what is finished; wait only when the window of blocks in flight is full.
    while (!in_flight_.empty()) {
      bool wait = in_flight_.size() >= max_in_flight_;
      if (!wait) {
        std::lock_guard lk(mu_);
        if (!in_flight_.front()->done) break;
      }
      BRV_TRY(WriteFront());
    }
    return base::Ok();
  }

  // Writes the oldest block in flight once it is compressed.
  Status WriteFront() {
    std::shared_ptr<Block> b;
    {
      std::unique_lock lk(mu_);
      b = in_flight_.front();
      done_cv_.wait(lk, [&] { return b->done; });
      in_flight_.pop_front();
    }
    if (!b->err.empty()) return Fail(ErrorKind::kInternal, "gzip: {}", b->err);
    if (!header_written_) {
      const uint8_t xfl = level_ == 9 ? 2 : level_ == 1 ? 4 : 0;
      const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
      BRV_TRY(next_.Write(std::as_bytes(std::span(header))));
      header_written_ = true;
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->in.size())));
    BRV_TRY(next_.Write(Bytes(b->out, b->out_len)));
    free_.push_back(std::move(b));
    return base::Ok();
  }

  void Work() {
    z_stream z{};
    bool ok = deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock lk(mu_);
        work_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) break;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string err = ok ? Compress(z, *b) : "cannot set up the compressor";
      {
        std::lock_guard lk(mu_);
        b->err = std::move(err);
        b->done = true;
      }
      done_cv_.notify_all();
    }
    if (ok) deflateEnd(&z);
  }

  static std::string Compress(z_stream& z, Block& b) {
    b.crc = crc32_z(0, b.in.data(), b.in.size());
    if (deflateReset(&z) != Z_OK) return "deflate reset failed";
    if (!b.dict.empty() &&
        deflateSetDictionary(&z, b.dict.data(), static_cast<uInt>(b.dict.size())) != Z_OK) {
      return "deflate dictionary failed";
    }
    size_t bound = deflateBound(&z, b.in.size()) + 16;
    if (b.out.size() < bound) b.out.resize(bound);
    z.next_in = b.in.data();
    z.avail_in = static_cast<uInt>(b.in.size());
    z.next_out = b.out.data();
    z.avail_out = static_cast<uInt>(b.out.size());
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      int r = deflate(&z, flush);
      if (r == Z_STREAM_ERROR) return "deflate failed";
      if (b.last ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
      if (z.avail_out == 0) {  // never with deflateBound, but stay correct
        size_t used = b.out.size();
        b.out.resize(used * 2);
        z.next_out = b.out.data() + used;
        z.avail_out = static_cast<uInt>(b.out.size() - used);
      }
    }
    b.out_len = b.out.size() - z.avail_out;
    return "";
  }

  void StopWorkers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      queue_.clear();  // blocks nobody will write out any more
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  base::Writer& next_;
  const int level_;
  const int threads_;
  size_t max_in_flight_;
  std::shared_ptr<Block> cur_;
  std::vector<uint8_t> prev_tail_;
  std::vector<std::shared_ptr<Block>> free_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  Status err_;

  std::mutex mu_;  // guards queue_, in_flight_, stop_ and each block's done and err
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<Block>> queue_;      // waiting for a worker
  std::deque<std::shared_ptr<Block>> in_flight_;  // submitted, in output order
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// ---- read-ahead reader ----

constexpr size_t kInChunk = 256 * 1024;
constexpr size_t kOutChunk = 1 << 20;
constexpr size_t kAhead = 4;  // decoded chunks held ahead of the consumer

// What the inflating thread and the consumer share.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> ready;  // decoded, in order
  std::vector<std::vector<uint8_t>> spare;
  bool finished = false;  // the thread has put its last chunk (or error) out
  Status result;          // the stream's end: Ok for a clean end
  bool stop = false;
};

class GzipReader final : public base::Reader {
 public:
  GzipReader(base::Reader& src, std::vector<uint8_t> first) : src_(src), first_(std::move(first)) {}

  ~GzipReader() override { Stop(); }

  Status Start() {
    shared_ = std::make_shared<Shared>();
    try {
      thread_ = std::thread([this] { Inflate(); });
    } catch (const std::system_error& e) {
      return Fail(ErrorKind::kInternal, "gzip: cannot start the decoder thread: {}", e.what());
    }
    return base::Ok();
  }

  // Stops the read-ahead and waits for its thread (after a source read that is under way).
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(shared_->mu);
      shared_->stop = true;
    }
    shared_->cv.notify_all();
    thread_.join();
    stopped_ = true;
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (stopped_) return Fail(ErrorKind::kInvalid, "gzip: read after the decoder was closed");
    if (cur_pos_ == cur_.size()) {
      if (ended_) {
        if (!end_.has_value()) return Fail(end_.error());
        return 0;
      }
      std::unique_lock lk(shared_->mu);
      shared_->cv.wait(lk, [&] { return !shared_->ready.empty() || shared_->finished; });
      if (!cur_.empty()) shared_->spare.push_back(std::move(cur_));
      cur_.clear();
      cur_pos_ = 0;
      if (shared_->ready.empty()) {
        ended_ = true;
        end_ = shared_->result;
        lk.unlock();
        if (!end_.has_value()) return Fail(end_.error());
        return 0;
      }
      cur_ = std::move(shared_->ready.front());
      shared_->ready.pop_front();
      lk.unlock();
      shared_->cv.notify_all();
    }
    size_t n = std::min(buf.size(), cur_.size() - cur_pos_);
    std::memcpy(buf.data(), cur_.data() + cur_pos_, n);
    cur_pos_ += n;
    return n;
  }

 private:
  // Puts a decoded chunk out; false when the consumer stopped the read-ahead.
  bool Put(std::vector<uint8_t>& chunk) {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return shared_->stop || shared_->ready.size() < kAhead; });
    if (shared_->stop) return false;
    shared_->ready.push_back(std::move(chunk));
    if (!shared_->spare.empty()) {
      chunk = std::move(shared_->spare.back());
      shared_->spare.pop_back();
      chunk.clear();
    } else {
      chunk = {};
    }
    lk.unlock();
    shared_->cv.notify_all();
    return true;
  }

  bool Stopping() {
    std::lock_guard lk(shared_->mu);
    return shared_->stop;
  }

  void Finish(Status result) {
    {
      std::lock_guard lk(shared_->mu);
      shared_->result = std::move(result);
      shared_->finished = true;
    }
    shared_->cv.notify_all();
  }

  void Inflate() {
    Status result = InflateAll();
    Finish(std::move(result));
  }

  Status InflateAll() {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(ErrorKind::kInternal, "gzip: cannot set up the decoder");
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    std::vector<uint8_t> in = std::move(first_);
    size_t in_len = in.size();
    in.resize(std::max(kInChunk, in_len));
    bool eof = false;
    bool in_member = true;  // inside a gzip member (one starts at the very beginning)
    std::vector<uint8_t> out;
    out.reserve(kOutChunk);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in_len);
    for (;;) {
      if (Stopping()) return base::Ok();
      if (z.avail_in == 0 && !eof) {
        auto n = src_.Read(std::as_writable_bytes(std::span(in.data(), in.size())));
        if (!n) return Fail(n.error());
        if (*n == 0) {
          eof = true;
        } else {
          z.next_in = in.data();
          z.avail_in = static_cast<uInt>(*n);
        }
      }
      if (!in_member) {
        if (z.avail_in == 0) {  // the source ended right after a member: a clean end
          if (!out.empty() && !Put(out)) return base::Ok();
          return base::Ok();
        }
        // More bytes after a member's end: another member follows, or the file is damaged.
        if (inflateReset(&z) != Z_OK) return Fail(ErrorKind::kInternal, "gzip: decoder reset failed");
        in_member = true;
      }
      size_t have = out.size();
      out.resize(kOutChunk);
      z.next_out = out.data() + have;
      z.avail_out = static_cast<uInt>(kOutChunk - have);
      int r = inflate(&z, Z_NO_FLUSH);
      out.resize(kOutChunk - z.avail_out);
      if (r == Z_STREAM_END) {
        in_member = false;
      } else if (r == Z_DATA_ERROR) {
        return Fail(ErrorKind::kCorrupt, "gzip: {} (the file is damaged)", z.msg ? z.msg : "invalid data");
      } else if (r == Z_MEM_ERROR) {
        return Fail(ErrorKind::kInternal, "gzip: out of memory");
      } else if (r == Z_BUF_ERROR || (r == Z_OK && out.size() == have && z.avail_in == 0)) {
        // No progress: only possible when the input is used up.
        if (eof) {
          return Fail(ErrorKind::kCorrupt, "gzip: unexpected end of stream (the file is truncated)");
        }
      } else if (r != Z_OK) {
        return Fail(ErrorKind::kCorrupt, "gzip: decoder error {}", r);
      }
      if (out.size() == kOutChunk && !Put(out)) return base::Ok();
    }
  }

  base::Reader& src_;
  std::vector<uint8_t> first_;  // bytes read while checking the header
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool stopped_ = false;
  // Consumer side.
  std::vector<uint8_t> cur_;
  size_t cur_pos_ = 0;
  bool ended_ = false;
  Status end_;
};

// Owns a GzipReader so that the close callback can outlive or precede it safely.
class GzipHandle final : public base::Reader {
 public:
  explicit GzipHandle(std::shared_ptr<GzipReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return r_->Read(buf); }

 private:
  std::shared_ptr<GzipReader> r_;
};

}  // namespace

int GzipLevel(int level) { return level >= 1 && level <= 9 ? level : 6; }

Result<std::unique_ptr<base::WriteCloser>> NewGzipWriter(base::Writer& next, int zlib_level,
                                                          int threads) {
  auto w = std::make_unique<GzipWriter>(next, zlib_level, std::max(threads, 1));
  BRV_TRY(w->Init());
  return w;
}

Result<Decoded> NewGzipReader(base::Reader& source) {
  // Check the fixed part of the header before handing out a reader.
  std::vector<uint8_t> first(kInChunk);
  size_t have = 0;
  while (have < 10) {
    auto n = source.Read(std::as_writable_bytes(std::span(first.data() + have, first.size() - have)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  first.resize(have);
  if (have < 10 || first[0] != 0x1f || first[1] != 0x8b) {
    return Fail(ErrorKind::kCorrupt, "gzip: invalid header (not a gzip file)");
  }
  if (first[2] != 8 || (first[3] & 0xe0) != 0) {
    return Fail(ErrorKind::kCorrupt, "gzip: invalid header (unsupported method or flags)");
  }
  auto r = std::make_shared<GzipReader>(source, std::move(first));
  BRV_TRY(r->Start());
  std::weak_ptr<GzipReader> weak = r;
  Decoded d;
  d.reader = std::make_unique<GzipHandle>(std::move(r));
  d.close = [weak] {
    if (auto r = weak.lock()) r->Stop();
  };
  return d;
}

}  // namespace brevane::pipeline::codec
