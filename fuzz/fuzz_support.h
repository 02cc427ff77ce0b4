#pragma once
// Helpers shared by the fuzz targets: the check that ends a run when a property fails, a
// deterministic schedule drawn from the input's own bytes (so that seeds stay real files while
// every mutation also changes how the bytes are cut into reads and writes), a source that hands
// out its bytes in pieces of scheduled sizes (and can fail part way), and a drain that reads a
// stream to its end checking the Reader contract on the way.
//
// Threads: each object belongs to the thread of the run that made it.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::fuzz {

// Ends the run: libFuzzer and the replay program both report the abort with the input.
[[noreturn]] inline void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) ::brevane::fuzz::Fail(__FILE__, __LINE__, #cond ": " + fmt::format(__VA_ARGS__)); \
  } while (0)

// Whether inputs that a target leaves out while a reported fault stands are run all the same
// (BRV_FUZZ_ALL=1): to reproduce the fault from fuzz/crashes/, or to see that it is mended.
inline bool RunExcluded() {
  static const bool all = [] {
    const char* v = std::getenv("BRV_FUZZ_ALL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return all;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// FNV-1a, the seed of a run's schedule.
inline uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// splitmix64: a small, fast, fully determined sequence.
class Rng {
 public:
  static constexpr size_t kMaxPiece = 300000;
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A value in [0, n); 0 for n == 0.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  bool OneIn(unsigned n) { return Below(n) == 0; }
  // A read or write size: mostly small (where boundaries are), now and then large.
  size_t PieceSize() {
    switch (Below(4)) {
      case 0: return 1 + Below(7);
      case 1: return 1 + Below(100);
      case 2: return 1 + Below(5000);
      default: return 1 + Below(kMaxPiece);
    }
  }

 private:
  uint64_t s_;
};

// The error a PieceReader fails with.
inline const base::Error& SourceError() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kIo, "fuzz source: read failed");
  return e;
}

// A source over bytes that returns at most a scheduled number of bytes per read; with fail_at
// it fails (with SourceError) once that many bytes were handed out instead of ending cleanly.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string_view data, uint64_t seed, std::optional<size_t> fail_at = std::nullopt)
      : data_(data), rng_(seed), fail_at_(fail_at) {
    if (fail_at_) data_ = data_.substr(0, std::min(*fail_at_, data_.size()));
  }

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) {
      if (fail_at_) {
        failed_ = true;
        return base::Fail(SourceError());
      }
      return 0;
    }
    size_t n = std::min({buf.size(), rng_.PieceSize(), data_.size() - pos_});
    std::copy_n(reinterpret_cast<const std::byte*>(data_.data() + pos_), n, buf.data());
    pos_ += n;
    return n;
  }

  // Whether the failure point was reached.
  bool failed() const { return failed_; }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  Rng rng_;
  std::optional<size_t> fail_at_;
  bool failed_ = false;
};

// What reading a stream to its end gave.
struct Drained {
  std::string data;
  bool ok = false;         // a clean end of stream
  bool cut = false;        // stopped at the byte limit, neither ended nor failed
  std::optional<base::Error> error;
};

// Reads r with scheduled buffer sizes until its end, an error or limit bytes. Checks the Reader
// contract: no read returns more than asked; an empty buffer reads 0; once the stream has ended
// or failed it stays so (a read after a clean end gives 0 again, a read after an error fails).
inline Drained Drain(base::Reader& r, uint64_t seed, size_t limit = 64u << 20) {
  Rng rng(seed);
  Drained out;
  // One buffer of the largest piece size for the whole drain: filling a fresh one per read would
  // cost more than the reading.
  static thread_local std::string buf(Rng::kMaxPiece, '\0');
  for (;;) {
    if (out.data.size() >= limit) {
      out.cut = true;
      return out;
    }
    if (rng.OneIn(16)) {
      auto z = r.Read(std::span<std::byte>());
      FUZZ_CHECK(z.has_value() && *z == 0, "a read into an empty buffer must give 0");
    }
    size_t want = rng.PieceSize();
    auto n = r.Read(std::as_writable_bytes(std::span<char>(buf.data(), want)));
    if (!n) {
      out.error = n.error();
      auto again = r.Read(std::as_writable_bytes(std::span<char>(buf.data(), want)));
      FUZZ_CHECK(!again.has_value(), "a read after an error ({}) succeeded", n.error().Message());
      return out;
    }
    FUZZ_CHECK(*n <= want, "a read returned {} bytes for a buffer of {}", *n, want);
    if (*n == 0) {
      out.ok = true;
      auto again = r.Read(std::as_writable_bytes(std::span<char>(buf.data(), want)));
      FUZZ_CHECK(again.has_value() && *again == 0, "a read after the end gave more");
      return out;
    }
    out.data.append(buf.data(), *n);
  }
}

// Writes data to w in scheduled pieces; the first failure is returned.
inline base::Status WritePieces(base::Writer& w, std::string_view data, uint64_t seed) {
  Rng rng(seed);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(rng.PieceSize(), data.size() - pos);
    if (rng.OneIn(16)) {
      if (auto st = w.Write(std::span<const std::byte>()); !st) return st;
    }
    if (auto st = w.Write(base::AsBytes(data.substr(pos, n))); !st) return st;
    pos += n;
  }
  return base::Ok();
}

}  // namespace brevane::fuzz
