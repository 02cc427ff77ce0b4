#pragma once
// The backup file chain: every stored backup file passes through it on the way out
// (compression, optional age encryption, SHA-256 and byte counts of the stored bytes) and is read
// back through the same steps in reverse, chosen from the stored name's extensions.
//
// Stored format: zstd (".zst") or gzip (".gz") or nothing, then age v1 with one scrypt
// passphrase recipient (".age") when a passphrase is set. Any standard reader of these formats
// reads the files (zstd -d, gzip -d, pigz -d, age -d).
//
// Threads: a WriteChain is written by one thread at a time (its compressors run worker threads
// of their own; a thread of its own encrypts the compressed bytes and another hashes and writes
// them); Counters may be read from any thread at any time. A decoded reader is read by
// one thread at a time; the gzip decoder reads ahead on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::pipeline {

// An atomic 64-bit byte counter that can stand as a write destination (it counts what it is given).
// Thread-safe: lock-free, readable while another thread adds.
class Counter final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    Add(static_cast<int64_t>(data.size()));
    return base::Ok();
  }
  void Add(int64_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
  int64_t N() const { return n_.load(std::memory_order_relaxed); }
  // The count of a counter that may be absent (0 when it is).
  static int64_t N(const Counter* c) { return c ? c->N() : 0; }

 private:
  std::atomic<int64_t> n_{0};
};

// Maps a compression name to the chain's kind: empty, "zst", "zstd" → "zstd"; "gz", "gzip" →
// "gzip"; anything else → "none". Letter case is ignored.
std::string CompressionKindOf(std::string_view name);

// The stored file's extension: ".zst", ".gz" or nothing for the compression, then ".age" when
// encrypted.
std::string Ext(std::string_view compression, bool encrypted);

// The chain to read a stored file with, from its name (letter case ignored): a final ".age" means
// encrypted and is taken off; then ".zst" gives "zstd", ".gz" gives "gzip", anything else "none".
struct Detected {
  std::string compression;
  bool encrypted = false;
};
Detected DetectFromName(std::string_view name);

// The options of one write chain.
struct ChainOptions {
  std::string compression;  // a compression name, mapped by CompressionKindOf
  int level = 0;            // 0 or less: the default level
  int threads = 0;          // parallel compression workers; 0 or less: one per usable processor
  std::string passphrase;   // empty: no encryption
  Counter* raw_progress = nullptr;  // also receives the raw (content) byte count; may be null
  Counter* out_progress = nullptr;  // also receives the stored byte count; may be null
};

// One file's write chain. Write raw content; Close flushes every stage into the destination
// (which it does not close). Single-threaded use.
class WriteChain : public base::WriteCloser {
 public:
  WriteChain() = default;
  WriteChain(const WriteChain&) = delete;
  WriteChain& operator=(const WriteChain&) = delete;

  // Fails with "write to closed chain" after Close; with the destination's error as soon as the
  // destination refuses bytes.
  base::Status Write(std::span<const std::byte> data) override = 0;
  // Closes the compressor, then the encryptor, each flushing into the next; every stage is closed
  // even when an earlier one failed, and the first failure is returned. A second call does
  // nothing and succeeds.
  base::Status Close() override = 0;
  // Content bytes accepted so far.
  virtual int64_t RawBytes() const = 0;
  // Stored bytes written to the destination so far.
  virtual int64_t OutBytes() const = 0;
  // Lower-case hex SHA-256 of the stored bytes written so far (final after Close).
  virtual std::string SHA256() const = 0;
};

// Builds a chain writing into destination, which must outlive the chain. With a compressor the
// destination is written from the chain's own output thread (one write at a time), so nothing
// else may use it until Close returns. Fails when the encryption or the compressor cannot be set
// up.
base::Result<std::unique_ptr<WriteChain>> NewWriteChain(base::Writer& destination,
                                                         const ChainOptions& options);

// A decoded stored file: read `reader` to the end, then call `close` (it stops any read-ahead;
// calling it again, or destroying the reader without calling it, is safe). Neither closes the
// source.
struct Decoded {
  std::unique_ptr<base::Reader> reader;
  std::function<void()> close;
};

// Opens the decoder of a stored stream. Encrypted with an empty passphrase: "the backup is
// encrypted but no passphrase is available" (before any byte is read). A header that the
// passphrase does not open, a damaged header or a work factor above 22: "decryption failed (wrong
// passphrase?): <cause>". A compressed stream whose start does not parse fails here; later damage
// fails on reading with the decompressor's error. The source must outlive the decoder.
base::Result<Decoded> NewReader(base::Reader& source, std::string_view compression, bool encrypted,
                                std::string_view passphrase);

// Passes bytes through from r while hashing (SHA-256) and counting them; placed between a stored
// file and NewReader it hashes and counts the stored bytes. Single-threaded use.
class HashingReader final : public base::Reader {
 public:
  explicit HashingReader(base::Reader* r, Counter* extra = nullptr);
  ~HashingReader() override;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  base::Result<size_t> Read(std::span<std::byte> buf) override;
  // Lower-case hex SHA-256 of what was read so far.
  std::string SHA256() const;

  base::Reader* r;          // the source
  int64_t n = 0;            // bytes read so far
  Counter* extra = nullptr;  // also receives the count when set

 private:
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

}  // namespace brevane::pipeline
