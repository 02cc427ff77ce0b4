#pragma once
// The stages of the backup file chain, used by chain.cc and the package's tests. Each writer
// stage writes into the next stage given to it (which must outlive it) and flushes everything on
// Close without closing the next stage. Each reader stage reads from a source that must outlive it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/pipeline/pipeline.h"

namespace brevane::pipeline::codec {

// The scrypt work factor (log2 of the cost) of files this system encrypts, and the largest one
// its decryptor accepts.
inline constexpr int kScryptWorkFactor = 16;
inline constexpr int kMaxScryptWorkFactor = 22;

// Content is cut into blocks of this size for the parallel gzip compressor.
inline constexpr size_t kGzipBlockSize = 1 << 20;

// The libzstd level for a chain level: 1 → fastest (1), 0 or less and 2 → default (3),
// 3 → better (7), 4 and above → best (11).
int ZstdLevel(int level);
// The zlib level for a chain level: 1 to 9 as given, anything else 6.
int GzipLevel(int level);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  // Lower-case hex digest of what was added so far; the state stays usable.
  std::string Hex() const;

 private:
  void* ctx_;  // EVP_MD_CTX
};

// scrypt (RFC 7914) into out.
base::Status Scrypt(std::string_view passphrase, std::span<const uint8_t> salt, int log2_n, int r,
                    int p, std::span<uint8_t> out);

// age v1 encryption with one scrypt passphrase recipient at the given work factor.
base::Result<std::unique_ptr<base::WriteCloser>> NewAgeWriter(base::Writer& next,
                                                               std::string_view passphrase,
                                                               int work_factor = kScryptWorkFactor);
// Reads and checks the age header (scrypt recipient only, work factor at most max_work_factor)
// and gives a reader of the decrypted payload. Header errors are returned here; payload damage
// and truncation fail on reading.
base::Result<std::unique_ptr<base::Reader>> NewAgeReader(
    base::Reader& source, std::string_view passphrase, int max_work_factor = kMaxScryptWorkFactor);

// A Zstandard encoder with `threads` worker threads at the given libzstd level.
base::Result<std::unique_ptr<base::WriteCloser>> NewZstdWriter(base::Writer& next, int zstd_level,
                                                                int threads);
// A Zstandard decoder (concatenated frames, windows up to 2 GiB); the close callback frees it.
base::Result<Decoded> NewZstdReader(base::Reader& source);

// One standard gzip stream whose content is compressed in kGzipBlockSize blocks on up to
// `threads` worker threads at the given zlib level.
base::Result<std::unique_ptr<base::WriteCloser>> NewGzipWriter(base::Writer& next, int zlib_level,
                                                                int threads);
// A gzip decoder (concatenated members) that inflates ahead on a thread of its own; the header
// is checked before it returns. The close callback stops the read-ahead.
base::Result<Decoded> NewGzipReader(base::Reader& source);

}  // namespace brevane::pipeline::codec
