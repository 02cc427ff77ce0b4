// The age reader (header and payload stream) on outside bytes, and the writer's output read back.
//
// The input is read as a stored age file with the passphrase "fuzz" (seeds: a file of the age
// tool, whose work factor is above this target's limit, and files of our writer at work factor
// 1, which open). The decryptor's scrypt limit is kept low here so that a run stays fast.
// Properties: reads never exceed the buffer; an opened file decodes the same whatever the read
// sizes; a file that decodes is no longer one when any byte of it changes or when it is cut short,
// nor under another passphrase; a source that fails never yields a clean end. Then the input as
// content (now and then repeated past a chunk boundary): the writer's output has the exact size of
// the format and decodes back to the input, and any strict prefix of it fails (for a quarter of
// the inputs).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pipeline/codecs.h"

namespace brevane::fuzz {
namespace {

constexpr std::string_view kPass = "fuzz";
constexpr int kMaxWorkFactor = 4;  // scrypt's table is 2^wf * 1 KiB: cheap enough to run per input
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;

Drained Decrypt(std::string_view file, uint64_t seed, std::string_view pass = kPass,
                std::optional<size_t> fail_at = std::nullopt) {
  PieceReader src(file, seed, fail_at);
  auto r = pipeline::codec::NewAgeReader(src, pass, kMaxWorkFactor);
  if (!r) {
    Drained d;
    d.error = r.error();
    return d;
  }
  Drained d = Drain(**r, seed ^ 0x5bd1e995);
  if (fail_at && src.failed()) FUZZ_CHECK(!d.ok, "a failing source gave a clean end");
  return d;
}

void AsStoredFile(std::string_view in) {
  const uint64_t seed = Hash(in);
  Rng rng(seed);
  Drained a = Decrypt(in, seed);
  if (a.ok) {
    FUZZ_CHECK(a.data.size() + 16 + kTag <= in.size(), "{} bytes decoded from {}", a.data.size(), in.size());
    Drained b = Decrypt(in, rng.Next());
    FUZZ_CHECK(b.ok && b.data == a.data, "the decoding depends on the read sizes");

    size_t cut = rng.Below(in.size());
    FUZZ_CHECK(!Decrypt(in.substr(0, cut), rng.Next()).ok, "a prefix of {} of {} bytes decoded", cut, in.size());

    std::string bad(in);
    size_t at = rng.Below(bad.size());
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng.Below(255)));
    FUZZ_CHECK(!Decrypt(bad, rng.Next()).ok, "a change of byte {} went unnoticed", at);

    std::string longer(in);
    longer += static_cast<char>(rng.Below(256));
    FUZZ_CHECK(!Decrypt(longer, rng.Next()).ok, "a byte appended went unnoticed");

    Drained wrong = Decrypt(in, rng.Next(), "fuzz!");
    FUZZ_CHECK(!wrong.ok && wrong.error && wrong.error->kind() == base::ErrorKind::kPermission,
               "another passphrase opened the file");
  }
  if (!in.empty() && rng.OneIn(2)) {
    size_t fail_at = rng.Below(in.size() + 1);
    Decrypt(in, rng.Next(), kPass, fail_at);
  }
}

void AsContent(std::string_view raw) {
  const uint64_t seed = Hash(raw) ^ 0xa5a5a5a5;
  Rng rng(seed);
  // Now and then the input repeated past a chunk or two, so that chunk boundaries are crossed.
  std::string in(raw);
  if (!raw.empty() && rng.OneIn(16)) {
    const size_t want = kChunk - 2 + rng.Below(2 * kChunk + 4);
    while (in.size() < want) in += raw;
    in.resize(want);
  }
  const int wf = 1 + static_cast<int>(rng.Below(2));
  base::StringWriter out;
  auto w = pipeline::codec::NewAgeWriter(out, kPass, wf);
  FUZZ_CHECK(w.has_value(), "writer: {}", w.error().Message());
  auto st = WritePieces(**w, in, rng.Next());
  FUZZ_CHECK(st.has_value(), "write: {}", st.error().Message());
  st = (*w)->Close();
  FUZZ_CHECK(st.has_value(), "close: {}", st.error().Message());
  FUZZ_CHECK(!(*w)->Write(base::AsBytes("x")).has_value(), "a write after close succeeded");

  const std::string& file = out.str;
  size_t header = file.find("\n--- ");
  FUZZ_CHECK(header != std::string::npos, "no MAC line");
  header = file.find('\n', header + 1) + 1;
  const size_t chunks = in.empty() ? 1 : (in.size() + kChunk - 1) / kChunk;
  FUZZ_CHECK(file.size() == header + 16 + in.size() + chunks * kTag, "{} bytes for {} of content", file.size(),
             in.size());

  Drained back = Decrypt(file, rng.Next());
  FUZZ_CHECK(back.ok, "own file: {}", back.error ? back.error->Message() : "cut");
  FUZZ_CHECK(back.data == in, "own file decoded to other content");
  size_t cut = rng.Below(file.size());
  FUZZ_CHECK(!Decrypt(std::string_view(file).substr(0, cut), rng.Next()).ok, "own file cut at {} of {} decoded",
             cut, file.size());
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
