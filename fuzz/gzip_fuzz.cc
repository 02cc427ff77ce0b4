// The gzip reader on outside bytes, and the parallel writer's output read back.
//
// The input is decoded by the chain's read-ahead reader and by zlib's own inflate of concatenated
// members: both agree on success and on every byte, whatever the read sizes; a failing source
// never yields a clean end; closing stops the read-ahead at any point. Then the input as content
// (now and then repeated past the writer's block size, so that blocks primed with their
// predecessor's tail are made): the writer makes exactly one member whose trailer holds the
// content's CRC-32 and size, zlib reads it back to the input, and a changed byte either fails or
// still gives the input. The round trip runs for a quarter of the inputs.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pipeline/codecs.h"

namespace brevane::fuzz {
namespace {

constexpr size_t kMaxOut = 16u << 20;  // content beyond this is not compared

struct Inflated {
  Drained d;
  int members = 0;
};

// zlib's inflate over the whole input, member after member until the input is used up.
Inflated Reference(std::string_view in) {
  Inflated res;
  Drained& d = res.d;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    d.error = base::Error(base::ErrorKind::kInternal, "inflateInit2");
    return res;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string buf(1 << 16, '\0');
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int r = inflate(&z, Z_NO_FLUSH);
    size_t got = buf.size() - z.avail_out;
    d.data.append(buf.data(), got);
    if (d.data.size() >= kMaxOut) {
      d.cut = true;
      break;
    }
    if (r == Z_STREAM_END) {
      ++res.members;
      if (z.avail_in == 0) {
        d.ok = true;
        break;
      }
      inflateReset(&z);
      continue;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      d.error = base::Error(base::ErrorKind::kCorrupt, z.msg ? z.msg : "inflate error");
      break;
    }
    if (z.avail_in == 0 && got < buf.size()) {
      d.error = base::Error(base::ErrorKind::kCorrupt, "truncated");
      break;
    }
  }
  inflateEnd(&z);
  return res;
}

Drained Ours(std::string_view in, uint64_t seed, std::optional<size_t> fail_at = std::nullopt,
             bool stop_early = false) {
  PieceReader src(in, seed, fail_at);
  auto dec = pipeline::codec::NewGzipReader(src);
  if (!dec) {
    Drained d;
    d.error = dec.error();
    return d;
  }
  Drained d;
  if (stop_early) {
    // Only a few bytes, then close while the read-ahead may still be inflating.
    std::byte b[3];
    (void)dec->reader->Read(b);
  } else {
    d = Drain(*dec->reader, seed * 31 + 7, kMaxOut);
    if (fail_at && src.failed()) FUZZ_CHECK(!d.ok, "a failing source gave a clean end");
  }
  dec->close();
  std::byte b[1];
  FUZZ_CHECK(!dec->reader->Read(b).has_value(), "a read after close succeeded");
  return d;
}

void Agree(const Drained& ours, const Drained& ref, const char* what) {
  if (ref.cut || ours.cut) {
    size_t n = std::min(ours.data.size(), ref.data.size());
    FUZZ_CHECK(ours.data.compare(0, n, ref.data, 0, n) == 0, "{}: the first {} bytes differ", what, n);
    return;
  }
  FUZZ_CHECK(ours.ok == ref.ok, "{}: ours {} ({}), zlib {} ({})", what, ours.ok,
             ours.error ? ours.error->Message() : "", ref.ok, ref.error ? ref.error->Message() : "");
  if (ours.ok) FUZZ_CHECK(ours.data == ref.data, "{}: the decoded bytes differ", what);
}

void AsStoredFile(std::string_view in) {
  const uint64_t seed = Hash(in);
  Rng rng(seed);
  Inflated ref = Reference(in);
  Drained a = Ours(in, seed);
  Agree(a, ref.d, "stored bytes");
  // One more reading per run (each starts a read-ahead thread): with other read sizes, over a
  // source that fails part way, or closed after a few bytes.
  switch (in.empty() ? 0 : rng.Below(3)) {
    case 0: {
      Drained b = Ours(in, rng.Next());
      Agree(b, a, "the same bytes read in other sizes");
      break;
    }
    case 1:
      Ours(in, rng.Next(), rng.Below(in.size() + 1));
      break;
    default:
      Ours(in, rng.Next(), std::nullopt, true);
      break;
  }
}

uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

void AsContent(std::string_view in) {
  Rng rng(Hash(in) ^ 0x7f4a7c15);
  std::string content(in);
  if (!in.empty() && rng.OneIn(32)) {
    const size_t want = pipeline::codec::kGzipBlockSize + rng.Below(pipeline::codec::kGzipBlockSize + 1);
    while (content.size() < want) content += in;
  }
  const int level = 1 + static_cast<int>(rng.Below(9));
  const int threads = rng.OneIn(4) ? 2 + static_cast<int>(rng.Below(2)) : 1;
  base::StringWriter out;
  auto w = pipeline::codec::NewGzipWriter(out, level, threads);
  FUZZ_CHECK(w.has_value(), "writer: {}", w.error().Message());
  auto st = WritePieces(**w, content, rng.Next());
  FUZZ_CHECK(st.has_value(), "write: {}", st.error().Message());
  st = (*w)->Close();
  FUZZ_CHECK(st.has_value(), "close: {}", st.error().Message());
  FUZZ_CHECK(!(*w)->Write(base::AsBytes("x")).has_value(), "a write after close succeeded");

  const std::string& file = out.str;
  FUZZ_CHECK(file.size() >= 18 && static_cast<uint8_t>(file[0]) == 0x1f && static_cast<uint8_t>(file[1]) == 0x8b,
             "not a gzip member");
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  FUZZ_CHECK(Le32(file, file.size() - 8) == crc, "the trailer's CRC-32 is not the content's");
  FUZZ_CHECK(Le32(file, file.size() - 4) == static_cast<uint32_t>(content.size()), "the trailer's size");

  Inflated ref = Reference(file);
  FUZZ_CHECK(ref.d.ok && ref.members == 1, "zlib: ok {} with {} members", ref.d.ok, ref.members);
  FUZZ_CHECK(ref.d.data == content, "zlib decoded other content");
  Drained ours = Ours(file, rng.Next());
  FUZZ_CHECK(ours.ok && ours.data == content, "our reader does not read our member back");

  std::string bad = file;
  size_t at = rng.Below(bad.size());
  bad[at] = static_cast<char>(bad[at] ^ (1 + rng.Below(255)));
  Drained damaged = Ours(bad, rng.Next());
  FUZZ_CHECK(!damaged.ok || damaged.data == content, "a change of byte {} of {} decoded to other content", at,
             bad.size());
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
