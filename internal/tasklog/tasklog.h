#pragma once
// The per-task log: a plain-text file of time-stamped lines ("2026-03-07 04:05:09 text") that users
// read in the web UI while the task runs and afterwards. Registered secrets never reach the file or
// the in-memory tail: every line is masked before it is written or kept. Line writers turn the output
// streams of child programs into prefixed lines with a cap on their volume.
//
// Threads: a Logger may be used from any number of threads at once (one mutex keeps each line whole
// and the secret list and tail consistent). Each line writer has a mutex of its own and takes the
// Logger's mutex only while writing a line, always in that order. ReadChunk takes no lock.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::tasklog {

// What a registered secret is written as.
inline constexpr std::string_view kMask = "******";
// Texts shorter than this are not registered as secrets (they would mask ordinary words).
inline constexpr size_t kMinSecretLen = 3;
// The number of lines the tail keeps.
inline constexpr size_t kTailLines = 60;
// A line writer emits pending bytes as one line once more than this many are waiting for a break.
inline constexpr size_t kMaxPendingBytes = 65536;
// The counted line of one stream that is replaced by the truncation note; later lines are dropped.
inline constexpr int64_t kMaxStreamLines = 20000;
inline constexpr std::string_view kTruncatedNote = "... (output truncated)";
// ReadChunk's size when the caller gives none.
inline constexpr int64_t kDefaultChunkBytes = 262144;

// Replaces every occurrence of every secret in text by kMask. All occurrences are found in the
// original text first and overlapping ones are merged, so no byte that belongs to a secret survives,
// whatever the order of the secrets and even when one secret begins, ends or overlaps another.
// Safe from any thread; used for log lines and for any text built from a tool's output (error texts).
std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets);

class Logger {
 public:
  // Creates the file's folder when missing (mode 0750) and opens the file for appending, creating it
  // when missing (mode 0640). Reopening an existing log appends to it.
  static base::Result<std::unique_ptr<Logger>> Open(const std::string& path);
  // A logger without a file: it accepts every call, writes nothing to disk and keeps only its tail.
  // A task uses it when its log file cannot be opened.
  static std::unique_ptr<Logger> WithoutFile();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The path given to Open (empty for a logger without a file).
  const std::string& Path() const { return path_; }

  // Registers each text of at least kMinSecretLen bytes as a secret for the life of the Logger;
  // shorter and empty texts are ignored.
  void Redact(std::span<const std::string> secrets);
  template <class... S>
  requires(std::convertible_to<const S&, std::string_view>&&...) void Redact(const S&... secrets) {
    const std::string list[] = {std::string(std::string_view(secrets))...};
    Redact(std::span<const std::string>(list));
  }

  // Masks text with the secrets registered so far (for error texts built from a tool's output).
  std::string Mask(std::string_view text) const;

  // A text argument masked (a secret holding a control character is still found) and then escaped.
  template <class T>
  decltype(auto) OneLineArg(T&& v) const {
    if constexpr (std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>) {
      return OneLine(Mask(std::string_view(v)));
    } else {
      return std::forward<T>(v);
    }
  }

  // Formats the message (fmt syntax), removes the line breaks at its end, and writes each text
  // between line breaks as one line (an empty one gives a line with an empty text). Only the format
  // breaks lines: a text argument (a name or a message from outside) stays on its line, with its
  // line breaks and other control characters written as escapes ("\n", "\x1b"), so it can never
  // forge a line of its own.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    auto escaped = std::make_tuple(OneLineArg(std::forward<Args>(args))...);
    Print(std::apply(
        [&](auto&... a) { return fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(a...)); },
        escaped));
  }
  // As Printf for text that is already formatted (never pass outside text as a format).
  void Print(std::string_view message);

  // Text with its line breaks and other control characters (but tabs) written as escapes.
  static std::string OneLine(std::string_view text);

  // A copy of the last n kept lines (all when fewer are kept), oldest first, masked, without time
  // stamps.
  std::vector<std::string> Tail(size_t n) const;

  // Closes the file; a second Close does nothing. Lines written afterwards reach only the tail.
  base::Status Close();

  // A line writer for one output stream of a child program; prefix goes before each line (for
  // example "[mysqldump] "). Its Write always takes every byte and never fails; its Close writes the
  // last unfinished line and never fails; closing it leaves the Logger open. The Logger must outlive
  // it.
  std::unique_ptr<base::WriteCloser> Writer(std::string prefix);

  // Writes one line (no line breaks inside) as it is, masked. Used by the line writers.
  void WriteLine(std::string_view text);

 private:
  Logger(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  mutable std::mutex mu_;
  int fd_;                            // -1 when there is no file or after Close
  std::vector<std::string> secrets_;  // registration order, without duplicates
  std::deque<std::string> tail_;      // at most kTailLines, oldest first
  int64_t stamp_second_ = -1;         // the second that stamp_ was made for
  std::string stamp_;                 // "YYYY-MM-DD HH:MM:SS"
};

// One chunk of a log file for the viewer.
struct Chunk {
  std::string text;
  int64_t next = 0;  // the offset to ask for next
};

// Reads at most max bytes (0 or less: kDefaultChunkBytes) from offset; a negative offset counts from
// the end (clamped to the start), an offset past the end reads nothing. A missing file reads as empty
// with next offset 0. A chunk may end inside a line or a multi-byte character; the viewer asks again
// from next and joins the chunks.
base::Result<Chunk> ReadChunk(const std::string& path, int64_t offset, int64_t max);

}  // namespace brevane::tasklog
