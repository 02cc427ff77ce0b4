// scrypt (RFC 7914) for the age passphrase recipient. Every encrypted file pays one scrypt at
// work factor 16 (64 MiB, 2^17 BlockMix steps), so the Salsa20/8 core runs on SSE2 vectors with
// the sixteen words of a block kept in diagonal order (word i of a stored block is word 5i mod 16
// of the natural block), which turns both the column and the row rounds into four-lane
// operations; the large table is mapped in one go instead of faulted in page by page. PBKDF2 is
// OpenSSL's.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/pipeline/codecs.h"

namespace brevane::pipeline::codec {
namespace {

struct alignas(64) Block {
  uint32_t w[16];
};

#if defined(__SSE2__)

constexpr bool kDiagonal = true;

inline __m128i Rotl(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// Salsa20/8 on a block in diagonal order: rows hold (x0,x5,x10,x15), (x4,x9,x14,x3),
// (x8,x13,x2,x7), (x12,x1,x6,x11).
inline void Salsa8(Block& b) {
  __m128i* p = reinterpret_cast<__m128i*>(b.w);
  __m128i x0 = p[0], x1 = p[1], x2 = p[2], x3 = p[3];
  for (int i = 0; i < 8; i += 2) {
    // Columns.
    x1 = _mm_xor_si128(x1, Rotl(_mm_add_epi32(x0, x3), 7));
    x2 = _mm_xor_si128(x2, Rotl(_mm_add_epi32(x1, x0), 9));
    x3 = _mm_xor_si128(x3, Rotl(_mm_add_epi32(x2, x1), 13));
    x0 = _mm_xor_si128(x0, Rotl(_mm_add_epi32(x3, x2), 18));
    // Turn the diagonals so that the rows line up.
    x1 = _mm_shuffle_epi32(x1, 0x93);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x39);
    // Rows.
    x3 = _mm_xor_si128(x3, Rotl(_mm_add_epi32(x0, x1), 7));
    x2 = _mm_xor_si128(x2, Rotl(_mm_add_epi32(x3, x0), 9));
    x1 = _mm_xor_si128(x1, Rotl(_mm_add_epi32(x2, x3), 13));
    x0 = _mm_xor_si128(x0, Rotl(_mm_add_epi32(x1, x2), 18));
    // And back.
    x1 = _mm_shuffle_epi32(x1, 0x39);
    x2 = _mm_shuffle_epi32(x2, 0x4E);
    x3 = _mm_shuffle_epi32(x3, 0x93);
  }
  p[0] = _mm_add_epi32(p[0], x0);
  p[1] = _mm_add_epi32(p[1], x1);
  p[2] = _mm_add_epi32(p[2], x2);
  p[3] = _mm_add_epi32(p[3], x3);
}

inline void XorBlock(Block& a, const Block& b) {
  __m128i* pa = reinterpret_cast<__m128i*>(a.w);
  const __m128i* pb = reinterpret_cast<const __m128i*>(b.w);
  for (int i = 0; i < 4; ++i) pa[i] = _mm_xor_si128(pa[i], pb[i]);
}

#else

constexpr bool kDiagonal = false;

inline uint32_t R(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Salsa20/8 on a block in natural order.
inline void Salsa8(Block& b) {
  uint32_t x[16];
  std::memcpy(x, b.w, sizeof x);
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= R(x[0] + x[12], 7), x[8] ^= R(x[4] + x[0], 9);
    x[12] ^= R(x[8] + x[4], 13), x[0] ^= R(x[12] + x[8], 18);
    x[9] ^= R(x[5] + x[1], 7), x[13] ^= R(x[9] + x[5], 9);
    x[1] ^= R(x[13] + x[9], 13), x[5] ^= R(x[1] + x[13], 18);
    x[14] ^= R(x[10] + x[6], 7), x[2] ^= R(x[14] + x[10], 9);
    x[6] ^= R(x[2] + x[14], 13), x[10] ^= R(x[6] + x[2], 18);
    x[3] ^= R(x[15] + x[11], 7), x[7] ^= R(x[3] + x[15], 9);
    x[11] ^= R(x[7] + x[3], 13), x[15] ^= R(x[11] + x[7], 18);
    x[1] ^= R(x[0] + x[3], 7), x[2] ^= R(x[1] + x[0], 9);
    x[3] ^= R(x[2] + x[1], 13), x[0] ^= R(x[3] + x[2], 18);
    x[6] ^= R(x[5] + x[4], 7), x[7] ^= R(x[6] + x[5], 9);
    x[4] ^= R(x[7] + x[6], 13), x[5] ^= R(x[4] + x[7], 18);
    x[11] ^= R(x[10] + x[9], 7), x[8] ^= R(x[11] + x[10], 9);
    x[9] ^= R(x[8] + x[11], 13), x[10] ^= R(x[9] + x[8], 18);
    x[12] ^= R(x[15] + x[14], 7), x[13] ^= R(x[12] + x[15], 9);
    x[14] ^= R(x[13] + x[12], 13), x[15] ^= R(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) b.w[i] += x[i];
}

inline void XorBlock(Block& a, const Block& b) {
  for (int i = 0; i < 16; ++i) a.w[i] ^= b.w[i];
}

#endif

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// BlockMix of 2r blocks from in to out (which must not overlap).
inline void BlockMix(const Block* in, Block* out, size_t r) {
  Block x = in[2 * r - 1];
  for (size_t i = 0; i < 2 * r; i += 2) {
    XorBlock(x, in[i]);
    Salsa8(x);
    out[i / 2] = x;
    XorBlock(x, in[i + 1]);
    Salsa8(x);
    out[r + i / 2] = x;
  }
}

// ROMix of one 128r-byte chunk of B, in place, with the table v of n chunks.
void RoMix(uint8_t* b, size_t r, uint64_t n, Block* v, Block* x, Block* y) {
  const size_t blocks = 2 * r;
  for (size_t k = 0; k < blocks; ++k) {
    for (int i = 0; i < 16; ++i) {
      const int src = kDiagonal ? (i * 5) % 16 : i;
      x[k].w[i] = Le32(b + (k * 16 + src) * 4);
    }
  }
  // The table is filled by mixing each entry straight into the next.
  std::memcpy(v, x, blocks * sizeof(Block));
  for (uint64_t i = 0; i + 1 < n; ++i) BlockMix(&v[i * blocks], &v[(i + 1) * blocks], r);
  BlockMix(&v[(n - 1) * blocks], x, r);
  for (uint64_t i = 0; i < n; i += 2) {
    // Word 0 of the last block sits first in both orders.
    uint64_t j = x[blocks - 1].w[0] & (n - 1);
    for (size_t k = 0; k < blocks; ++k) XorBlock(x[k], v[j * blocks + k]);
    BlockMix(x, y, r);
    j = y[blocks - 1].w[0] & (n - 1);
    for (size_t k = 0; k < blocks; ++k) XorBlock(y[k], v[j * blocks + k]);
    BlockMix(y, x, r);
  }
  for (size_t k = 0; k < blocks; ++k) {
    for (int i = 0; i < 16; ++i) {
      const int dst = kDiagonal ? (i * 5) % 16 : i;
      PutLe32(b + (k * 16 + dst) * 4, x[k].w[i]);
    }
  }
}

}  // namespace

base::Status Scrypt(std::string_view passphrase, std::span<const uint8_t> salt, int log2_n, int r,
                    int p, std::span<uint8_t> out) {
  if (log2_n < 1 || log2_n > 32 || r < 1 || p < 1 || uint64_t(r) * uint64_t(p) >= (1u << 30)) {
    return base::Fail(base::ErrorKind::kInvalid, "scrypt: invalid parameters");
  }
  const uint64_t n = uint64_t{1} << log2_n;
  const size_t chunk = 128 * size_t(r);
  std::vector<uint8_t> b(chunk * size_t(p));
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), 1, EVP_sha256(), static_cast<int>(b.size()),
                        b.data()) != 1) {
    return base::Fail(base::ErrorKind::kInternal, "scrypt: PBKDF2 failed");
  }
  const size_t v_bytes = size_t(n) * chunk;
  void* v = mmap(nullptr, v_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  if (v == MAP_FAILED) {
    return base::Fail(base::ErrorKind::kUnavailable, "scrypt: cannot allocate {} MiB", v_bytes >> 20);
  }
  std::vector<Block> xy(4 * size_t(r));
  for (int i = 0; i < p; ++i) {
    RoMix(b.data() + size_t(i) * chunk, size_t(r), n, static_cast<Block*>(v), xy.data(),
          xy.data() + 2 * r);
  }
  munmap(v, v_bytes);  // the kernel hands these pages out again only zeroed
  OPENSSL_cleanse(xy.data(), xy.size() * sizeof(Block));
  int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), b.data(),
                             static_cast<int>(b.size()), 1, EVP_sha256(),
                             static_cast<int>(out.size()), out.data());
  OPENSSL_cleanse(b.data(), b.size());
  if (ok != 1) return base::Fail(base::ErrorKind::kInternal, "scrypt: PBKDF2 failed");
  return base::Ok();
}

}  // namespace brevane::pipeline::codec
