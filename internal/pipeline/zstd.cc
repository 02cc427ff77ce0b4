// Zstandard stages on libzstd: a multithreaded encoder and a streaming decoder.

// The estimates that bound the encoder's memory are in libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "internal/pipeline/codecs.h"

namespace brevane::pipeline::codec {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

// The multithreaded encoder holds, per worker, its match tables plus about three jobs' worth of
// buffers (the job's input, its output, its share of the input ring). libzstd's default job is
// four windows, which at the higher levels makes workers of 40 MiB and more; jobs are capped at
// 4 MiB (they overlap their predecessors, so the ratio hardly changes) and the number of workers
// is cut to what fits the budget, so the encoder stays bounded whatever Threads and the level.
constexpr size_t kMaxJobSize = 4 << 20;
constexpr size_t kMemoryBudget = 160 << 20;

struct MtPlan {
  int workers;
  size_t job_size;
};

MtPlan PlanWorkers(int level, int threads) {
  ZSTD_compressionParameters cp = ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
  size_t job = std::clamp(size_t{4} << cp.windowLog, size_t{1} << 20, kMaxJobSize);
  size_t per_worker = ZSTD_estimateCCtxSize_usingCParams(cp) + 3 * job;
  int fit = static_cast<int>(std::max<size_t>(1, kMemoryBudget / per_worker));
  return {std::clamp(threads, 1, fit), job};
}

class ZstdWriter final : public base::WriteCloser {
 public:
  explicit ZstdWriter(base::Writer& next) : next_(next) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }

  Status Init(int level, int threads) {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) return Fail(ErrorKind::kInternal, "zstd: cannot create the encoder");
    BRV_TRY(Set(ZSTD_c_compressionLevel, level));
    BRV_TRY(Set(ZSTD_c_checksumFlag, 1));
    const MtPlan plan = PlanWorkers(level, threads);
    BRV_TRY(Set(ZSTD_c_nbWorkers, plan.workers));
    BRV_TRY(Set(ZSTD_c_jobSize, static_cast<int>(plan.job_size)));
    out_.resize(ZSTD_CStreamOutSize());
    return base::Ok();
  }

  Status Write(std::span<const std::byte> data) override {
    if (closed_) return Fail(ErrorKind::kInvalid, "zstd: write after close");
    if (!err_.has_value()) return err_;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t r = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return err_ = Fail(ErrorKind::kInternal, "zstd: {}", ZSTD_getErrorName(r));
      if (out.pos > 0) {
        if (auto st = next_.Write(std::as_bytes(std::span(out_.data(), out.pos))); !st) return err_ = st;
      }
    }
    return base::Ok();
  }

  Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (!err_.has_value()) return err_;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t r = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(r)) return err_ = Fail(ErrorKind::kInternal, "zstd: {}", ZSTD_getErrorName(r));
      if (out.pos > 0) {
        if (auto st = next_.Write(std::as_bytes(std::span(out_.data(), out.pos))); !st) return err_ = st;
      }
      if (r == 0) break;
    }
    // Free the workers and their buffers now rather than when the chain is destroyed.
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
    return base::Ok();
  }

 private:
  Status Set(ZSTD_cParameter p, int v) {
    size_t r = ZSTD_CCtx_setParameter(cctx_, p, v);
    if (ZSTD_isError(r))
      return Fail(ErrorKind::kInternal, "zstd: cannot set up the encoder: {}", ZSTD_getErrorName(r));
    return base::Ok();
  }

  base::Writer& next_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<std::byte> out_;
  bool closed_ = false;
  Status err_;
};

class ZstdReader final : public base::Reader {
 public:
  explicit ZstdReader(base::Reader& src) : src_(src) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

  Status Init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return Fail(ErrorKind::kInternal, "zstd: cannot create the decoder");
    size_t r = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 31);  // windows up to 2 GiB
    if (ZSTD_isError(r)) return Fail(ErrorKind::kInternal, "zstd: {}", ZSTD_getErrorName(r));
    in_.resize(ZSTD_DStreamInSize());
    return base::Ok();
  }

  // Frees the decoder (and the window a frame made it allocate); later reads fail.
  void Release() {
    ZSTD_freeDCtx(dctx_);
    dctx_ = nullptr;
    if (err_.has_value()) err_ = Fail(ErrorKind::kInvalid, "zstd: read after the decoder was closed");
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (!err_.has_value()) return Fail(err_.error());
    for (;;) {
      if (in_pos_ == in_len_ && !eof_) {
        auto n = src_.Read(std::span(in_.data(), in_.size()));
        if (!n) return Fail(n.error());
        in_pos_ = 0;
        in_len_ = *n;
        if (*n == 0) eof_ = true;
      }
      if (in_pos_ == in_len_ && eof_ && frame_done_) return 0;
      // A frame's first call gets its whole header where the input has one: libzstd tells the
      // frame formats apart by their first bytes and, for frames of its older formats, fails when
      // they arrive in pieces, so the outcome would depend on the source's read sizes.
      if (header_len_ == 0 && !eof_ && in_len_ - in_pos_ < ZSTD_FRAMEHEADERSIZE_MAX) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
        while (!eof_ && in_len_ < ZSTD_FRAMEHEADERSIZE_MAX) {
          auto n = src_.Read(std::span(in_.data() + in_len_, in_.size() - in_len_));
          if (!n) return Fail(n.error());
          if (*n == 0) eof_ = true;
          in_len_ += *n;
        }
      }
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      size_t r = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(r)) {
        err_ = Fail(ErrorKind::kCorrupt, "zstd: {} (the file is damaged)", ZSTD_getErrorName(r));
        return Fail(err_.error());
      }
      bool consumed = in.pos != in_pos_;
      // The decoder stops at the end of a frame, so what this call took and gave belongs to the
      // current frame: its first bytes are kept for the header.
      size_t take = std::min(in.pos - in_pos_, header_.size() - header_len_);
      std::memcpy(header_.data() + header_len_, in_.data() + in_pos_, take);
      header_len_ += take;
      frame_out_ += out.pos;
      in_pos_ = in.pos;
      if (r == 0) {
        frame_done_ = true;
        // Read in small pieces, libzstd does not compare a frame's declared content size with
        // what it decoded (it does when the frame fits the output at once), so a frame that
        // promises more than it holds would pass as good: compare it here.
        ZSTD_frameHeader h;
        if (ZSTD_getFrameHeader(&h, header_.data(), header_len_) == 0 && h.frameType == ZSTD_frame &&
            h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && h.frameContentSize != frame_out_) {
          err_ =
              Fail(ErrorKind::kCorrupt, "zstd: a frame declares {} bytes but holds {} (the file is damaged)",
                   h.frameContentSize, frame_out_);
          return Fail(err_.error());
        }
        header_len_ = 0;
        frame_out_ = 0;
      } else if (consumed) {
        frame_done_ = false;
      }
      if (out.pos > 0) return out.pos;
      if (in_pos_ == in_len_ && eof_ && !frame_done_) {
        err_ = Fail(ErrorKind::kCorrupt, "zstd: unexpected end of stream (the file is truncated)");
        return Fail(err_.error());
      }
    }
  }

 private:
  base::Reader& src_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<std::byte> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool eof_ = false;
  bool frame_done_ = false;  // the last frame seen ended; an empty stream counts as truncated
  std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header_{};  // the current frame's first bytes
  size_t header_len_ = 0;
  uint64_t frame_out_ = 0;  // bytes the current frame gave so far
  Status err_;
};

// Lets the close callback reach the decoder without outliving it.
class Shared final : public base::Reader {
 public:
  explicit Shared(std::shared_ptr<ZstdReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return r_->Read(buf); }

 private:
  std::shared_ptr<ZstdReader> r_;
};

}  // namespace

int ZstdLevel(int level) {
  if (level == 1) return 1;
  if (level <= 0 || level == 2) return 3;
  if (level == 3) return 7;
  return 11;
}

Result<std::unique_ptr<base::WriteCloser>> NewZstdWriter(base::Writer& next, int zstd_level, int threads) {
  auto w = std::make_unique<ZstdWriter>(next);
  BRV_TRY(w->Init(zstd_level, threads));
  return w;
}

Result<Decoded> NewZstdReader(base::Reader& source) {
  auto r = std::make_shared<ZstdReader>(source);
  BRV_TRY(r->Init());
  std::weak_ptr<ZstdReader> weak = r;
  Decoded d;
  d.reader = std::make_unique<Shared>(std::move(r));
  d.close = [weak] {
    if (auto r = weak.lock()) r->Release();
  };
  return d;
}

}  // namespace brevane::pipeline::codec
