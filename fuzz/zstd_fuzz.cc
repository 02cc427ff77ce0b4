// The zstd reader on outside bytes, and the writer's output read back.
//
// The input is decoded by the chain's reader and by libzstd's plain streaming decoder with the
// same window limit: both agree on success and on every byte, whatever the read sizes; a failing
// source never yields a clean end. Then the input as content, at a chain level and thread count
// drawn from it: the writer makes exactly one frame with a content checksum, which both decoders
// read back to the input, and a changed byte either fails or still gives the input (never other
// content). The round trip runs for a quarter of the inputs.
//
// The reader accepts frame windows up to 2 GiB on purpose (files of other writers made with long
// windows), and the decoder allocates the window a frame declares as soon as it has read the
// frame's header. A frame asking for more than kMaxWindow (twice the largest window our writer
// uses) is not decoded here: its window would cost every run far more than the rest of the work,
// and past 256 MiB it alone passes the fuzzer's memory limit.

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pipeline/codecs.h"

namespace brevane::fuzz {
namespace {

constexpr unsigned long long kMaxWindow = 8ull << 20;
constexpr size_t kMaxOut = 16u << 20;  // content beyond this is not compared

// Whether a frame of the input declares a window above kMaxWindow. The walk stops at the first
// bytes that are no complete frame: the decoder fails there before it allocates anything more.
bool AsksForHugeWindow(std::string_view in) {
  size_t off = 0;
  while (off < in.size()) {
    ZSTD_frameHeader h;
    size_t r = ZSTD_getFrameHeader(&h, in.data() + off, in.size() - off);
    if (ZSTD_isError(r) || r > 0) return false;
    if (h.frameType == ZSTD_frame && h.windowSize > kMaxWindow) return true;
    size_t n = ZSTD_findFrameCompressedSize(in.data() + off, in.size() - off);
    if (ZSTD_isError(n)) return false;
    off += n;
  }
  return false;
}

// libzstd's streaming decoder fed the whole input at once.
Drained Reference(std::string_view in) {
  Drained d;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string buf(1 << 16, '\0');
  size_t last = 1;
  for (;;) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(dctx.get(), &out, &src);
    if (ZSTD_isError(r)) {
      d.error = base::Error(base::ErrorKind::kCorrupt, ZSTD_getErrorName(r));
      return d;
    }
    d.data.append(buf.data(), out.pos);
    if (d.data.size() >= kMaxOut) {
      d.cut = true;
      return d;
    }
    last = r;
    if (src.pos == src.size && out.pos < out.size) break;
  }
  d.ok = !in.empty() && last == 0;
  return d;
}

Drained Ours(std::string_view in, uint64_t seed, std::optional<size_t> fail_at = std::nullopt) {
  PieceReader src(in, seed, fail_at);
  auto dec = pipeline::codec::NewZstdReader(src);
  FUZZ_CHECK(dec.has_value(), "reader: {}", dec.error().Message());
  Drained d = Drain(*dec->reader, seed * 31 + 7, kMaxOut);
  if (fail_at && src.failed()) FUZZ_CHECK(!d.ok, "a failing source gave a clean end");
  // Closing is safe at any point, and reads after it fail.
  dec->close();
  std::byte b[1];
  FUZZ_CHECK(!dec->reader->Read(b).has_value(), "a read after close succeeded");
  return d;
}

// Both succeed with the same bytes or both fail; with the output cut at the limit, the bytes up
// to there agree.
void Agree(const Drained& ours, const Drained& ref, const char* what) {
  if (ref.cut || ours.cut) {
    size_t n = std::min(ours.data.size(), ref.data.size());
    FUZZ_CHECK(ours.data.compare(0, n, ref.data, 0, n) == 0, "{}: the first {} bytes differ", what, n);
    return;
  }
  FUZZ_CHECK(ours.ok == ref.ok, "{}: ours {} ({}), libzstd {} ({})", what, ours.ok,
             ours.error ? ours.error->Message() : "", ref.ok, ref.error ? ref.error->Message() : "");
  if (ours.ok) FUZZ_CHECK(ours.data == ref.data, "{}: the decoded bytes differ", what);
}

void AsStoredFile(std::string_view in) {
  if (AsksForHugeWindow(in)) return;
  const uint64_t seed = Hash(in);
  Rng rng(seed);
  Drained ref = Reference(in);
  Drained a = Ours(in, seed);
  Agree(a, ref, "stored bytes");
  // One more reading per run, with other read sizes or over a source that fails part way.
  if (in.empty() || rng.OneIn(2)) {
    Drained b = Ours(in, rng.Next());
    Agree(b, a, "the same bytes read in other sizes");
  } else {
    Ours(in, rng.Next(), rng.Below(in.size() + 1));
  }
}

void AsContent(std::string_view in) {
  Rng rng(Hash(in) ^ 0x2545f491);
  // Mostly the fast levels; now and then the slow ones and two workers.
  const int level = rng.OneIn(8) ? 3 + static_cast<int>(rng.Below(2)) : 1 + static_cast<int>(rng.Below(2));
  const int threads = rng.OneIn(4) ? 2 : 1;
  base::StringWriter out;
  auto w = pipeline::codec::NewZstdWriter(out, pipeline::codec::ZstdLevel(level), threads);
  FUZZ_CHECK(w.has_value(), "writer: {}", w.error().Message());
  auto st = WritePieces(**w, in, rng.Next());
  FUZZ_CHECK(st.has_value(), "write: {}", st.error().Message());
  st = (*w)->Close();
  FUZZ_CHECK(st.has_value(), "close: {}", st.error().Message());
  FUZZ_CHECK(!(*w)->Write(base::AsBytes("x")).has_value(), "a write after close succeeded");

  const std::string& file = out.str;
  ZSTD_frameHeader h;
  FUZZ_CHECK(ZSTD_getFrameHeader(&h, file.data(), file.size()) == 0, "no frame header");
  FUZZ_CHECK(h.checksumFlag == 1, "the frame has no content checksum");
  FUZZ_CHECK(ZSTD_findFrameCompressedSize(file.data(), file.size()) == file.size(), "more than one frame");

  Drained ref = Reference(file);
  FUZZ_CHECK(ref.ok && ref.data == in, "libzstd does not read our frame back");
  Drained ours = Ours(file, rng.Next());
  FUZZ_CHECK(ours.ok && ours.data == in, "our reader does not read our frame back");

  std::string bad = file;
  size_t at = rng.Below(bad.size());
  bad[at] = static_cast<char>(bad[at] ^ (1 + rng.Below(255)));
  if (!AsksForHugeWindow(bad)) {
    Drained damaged = Ours(bad, rng.Next());
    FUZZ_CHECK(!damaged.ok || damaged.data == in, "a change of byte {} of {} decoded to other content", at,
               bad.size());
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = brevane::fuzz::AsText(data, size);
  brevane::fuzz::AsStoredFile(in);
  // The writer's round trip starts threads, which cost far more than the reading; a quarter of
  // the inputs (chosen by their hash) is enough for it, and leaves most runs to the reader.
  if (brevane::fuzz::Hash(in) % 4 == 0) brevane::fuzz::AsContent(in);
  return 0;
}
