/*
 * Writes a task's log lines to an append-only file and a short in-memory tail, and reads such a
 * file back in pieces. Print and the stream writers split their input into lines and hand them to
 * WriteLine, which masks secrets, escapes control characters, stamps the line and stores it. The
 * logger's mutex guards the secrets, the descriptor, the cached stamp and the tail. Secrets must
 * be registered with Redact before the text that holds them is logged, since lines already written
 * are not changed.
 */
#include "internal/base/io.h"
#include "internal/tasklog/tasklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace brevane::tasklog {
namespace {

using base::ErrnoText;

base::ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
      return base::ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return base::ErrorKind::kPermission;
    case EEXIST:
      return base::ErrorKind::kExists;
    default:
      return base::ErrorKind::kIo;
  }
}

// "op path: reason", the form of every file error of this package.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error(KindOf(err), fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Creates dir and its missing parents with mode; an existing folder is no error.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path p(dir);
  std::filesystem::path parent = p.parent_path();
  // Parents come first, as mkdir creates one level only. The root is its own parent, so the
  // comparison with p ends the recursion there.
  if (!parent.empty() && parent != p) BRV_TRY(MkdirAll(parent.string(), mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created the folder since the stat above; that counts as
    // success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathError("mkdir", dir, err));
  }
  return base::Ok();
}

// A write may take only part of the data, so the loop goes on with the rest until nothing is left.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses log lines but never stops a task
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Turns a byte stream that arrives in arbitrary pieces into log lines. It holds a reference to the
// logger, which must outlive it. Its own mutex is taken before the logger's, and the logger never
// calls back, so the two cannot deadlock.
class LineWriter final : public base::WriteCloser {
 public:
  LineWriter(Logger& log, std::string prefix) : log_(log), prefix_(std::move(prefix)) {}

  base::Status Write(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    if (count_ >= kMaxStreamLines) return base::Ok();  // truncated: everything else is dropped
    size_t from = buf_.size();
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    size_t start = 0;
    for (;;) {
      // Bytes before from were searched by earlier calls and hold no break. With "ab" pending,
      // "c\nd" emits "abc" and keeps "d". In "\r\n" the second break yields an empty line, which
      // Emit drops.
      size_t p = buf_.find_first_of("\r\n", std::max(from, start));
      if (p == std::string::npos) break;
      Emit(std::string_view(buf_).substr(start, p - start));
      start = p + 1;
    }
    buf_.erase(0, start);
    // Bounds the memory a stream without line breaks can use: the overlong piece is logged as a
    // line of its own.
    if (buf_.size() > kMaxPendingBytes) {
      Emit(buf_);
      buf_.clear();
    }
    return base::Ok();
  }

  // Logs a last line that had no break. The buffer is emptied, so a second call logs nothing more.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!buf_.empty()) {
      std::string last = std::move(buf_);
      buf_.clear();
      Emit(last);
    }
    return base::Ok();
  }

 private:
  // Blank lines are neither logged nor counted. The line that brings the count to kMaxStreamLines
  // is replaced by the truncation note, and later ones are dropped. Callers hold mu_.
  void Emit(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return;
    ++count_;
    if (count_ > kMaxStreamLines) return;
    std::string text = prefix_;
    if (count_ == kMaxStreamLines) {
      text += kTruncatedNote;
    } else {
      text += line;
    }
    log_.WriteLine(text);
  }

  Logger& log_;
  const std::string prefix_;
  std::mutex mu_;
  std::string buf_;
  int64_t count_ = 0;
};

}  // namespace

// Collects the spans of all secrets first and replaces them afterwards, so that overlapping
// secrets are fully covered: "abc" and "bcd" in "abcd" give spans 0-3 and 1-4, hence one mask.
// Spans that merely touch stay separate: "ab" in "abab" gives two masks.
std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // Overlapping occurrences of one secret count too ("aaa" twice in "aaaa").
    for (size_t pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1)) {
      spans.emplace_back(pos, pos + s.size());
    }
  }
  if (spans.empty()) return std::string(text);
  // The merge below looks only at the following spans, so it needs them ordered by start.
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first;
    size_t end = spans[i].second;
    // Merge every occurrence that overlaps the current one into a single mask.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done));
    out.append(kMask);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

base::Result<std::unique_ptr<Logger>> Logger::Open(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) BRV_TRY(MkdirAll(dir, 0750));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return std::unique_ptr<Logger>(new Logger(path, fd));
}

std::unique_ptr<Logger> Logger::WithoutFile() { return std::unique_ptr<Logger>(new Logger("", -1)); }

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

// Skips secrets shorter than kMinSecretLen, which would also match ordinary text, and ones already
// registered.
void Logger::Redact(std::span<const std::string> secrets) {
  std::lock_guard lock(mu_);
  for (const std::string& s : secrets) {
    if (s.size() < kMinSecretLen) continue;
    if (std::find(secrets_.begin(), secrets_.end(), s) != secrets_.end()) continue;
    secrets_.push_back(s);
  }
}

std::string Logger::Mask(std::string_view text) const {
  std::lock_guard lock(mu_);
  return MaskSecrets(text, secrets_);
}

// Trailing breaks are dropped but inner empty lines are kept, and an empty message logs one empty
// line. Each line takes the lock separately, so lines of other threads may come between.
void Logger::Print(std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (;;) {
    size_t nl = message.find('\n');
    WriteLine(message.substr(0, nl));
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
}

// Tabs and bytes from 128 up pass unchanged, which keeps UTF-8 text readable.
std::string Logger::OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 32 && c != 127) || c == '\t') {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void Logger::WriteLine(std::string_view text) {
  std::lock_guard lock(mu_);
  // Masking precedes escaping, because a secret holding a control character would no longer match
  // once escaped. Mask is not called here, as it would lock mu_ again.
  std::string masked = MaskSecrets(text, secrets_);
  // A line holds no control character that could move a terminal's cursor or hide what precedes it.
  if (!std::all_of(masked.begin(), masked.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 32 && c != 127) || c == '\t';
      }))
    masked = OneLine(masked);
  if (fd_ >= 0) {
    time_t now = ::time(nullptr);
    // The formatted time is reused for all lines within the same second.
    if (now != stamp_second_) {
      struct tm tm;
      ::localtime_r(&now, &tm);
      char buf[32];
      size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      stamp_.assign(buf, n);
      stamp_second_ = now;
    }
    std::string line;
    line.reserve(stamp_.size() + masked.size() + 2);
    line.append(stamp_).append(" ").append(masked).append("\n");
    WriteAll(fd_, line);  // one write per line keeps lines whole in the file
  }
  // The tail gets the masked text without a stamp, also when there is no file or it is closed.
  tail_.push_back(std::move(masked));
  while (tail_.size() > kTailLines) tail_.pop_front();
}

std::vector<std::string> Logger::Tail(size_t n) const {
  std::lock_guard lock(mu_);
  size_t k = std::min(n, tail_.size());
  return std::vector<std::string>(tail_.end() - static_cast<std::ptrdiff_t>(k), tail_.end());
}

// Later lines reach only the tail. The descriptor is cleared before closing, so neither a second
// call nor the destructor closes it again, even after an error.
base::Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(PathError("close", path_, errno));
  return base::Ok();
}

std::unique_ptr<base::WriteCloser> Logger::Writer(std::string prefix) {
  return std::make_unique<LineWriter>(*this, std::move(prefix));
}

// Reads up to max bytes from offset; a negative offset counts from the end. For a file of 1000
// bytes, offset -200 and max 50 read bytes 800 to 849 and set next to 850. A file that does not
// exist yields an empty chunk, not an error.
base::Result<Chunk> ReadChunk(const std::string& path, int64_t offset, int64_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Chunk{};
    return base::Fail(PathError("open", path, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(PathError("stat", path, errno));
  int64_t size = st.st_size;
  if (offset < 0) offset = std::max<int64_t>(size + offset, 0);
  if (max <= 0) max = kDefaultChunkBytes;
  // An offset past the end is pulled back to the size, so length is never negative and the chunk
  // is empty.
  int64_t start = std::min(offset, size);
  int64_t length = std::min(max, size - start);
  Chunk chunk;
  chunk.text.resize(static_cast<size_t>(length));
  int64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, chunk.text.data() + got, static_cast<size_t>(length - got), start + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;  // the file shrank since its size was read
    got += n;
  }
  chunk.text.resize(static_cast<size_t>(got));
  // Counts the bytes really read, so a caller continuing from next skips nothing after a short
  // read.
  chunk.next = start + got;
  return chunk;
}

}  // namespace brevane::tasklog
