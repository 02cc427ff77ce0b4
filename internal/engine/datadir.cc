#include "internal/base/path.h"
#include "internal/engine/datadir.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/quote.h"

namespace brevane::engine {
namespace {

// Go's path cleaning for "/"-separated paths: no doubled separators, no "." parts, ".." parts
// resolved lexically (dropped at the root), no trailing separator; "." for an empty result.
std::string Clean(std::string_view path) { return base::CleanPath(path); }

// target is base or lies below it (whole path components, so "/data/x..y" is not below "/data/x").
bool Within(const std::string& base, const std::string& target) {
  if (base == "/") return target.starts_with("/");
  return target == base || (target.starts_with(base) && target[base.size()] == '/');
}

bool ServiceNameOK(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (i == 0 ? !alnum : !(alnum || c == '@' || c == '.' || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

bool OSUserOK(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool lower = (c >= 'a' && c <= 'z') || c == '_';
    if (i == 0 ? !lower : !(lower || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// Replacing one of these, or anything below it, would break the host.
constexpr std::string_view kSystemTrees[] = {"/bin",   "/boot", "/dev", "/etc",  "/lib", "/lib32",
                                             "/lib64", "/proc", "/run", "/sbin", "/sys", "/usr"};
// These hold other data below them, so only the folders themselves are refused (and the root).
constexpr std::string_view kSystemDirs[] = {"/",    "/home", "/media", "/mnt",     "/opt",     "/root",
                                            "/srv", "/tmp",  "/var",   "/var/lib", "/var/log", "/var/tmp"};

std::optional<std::string> AbsoluteClean(const std::string& path) {
  if (path.starts_with("/")) return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return Clean(std::string(buf) + "/" + path);
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---- TarDir ----

// Makes UTF-8 the character set of the calling thread while it lives. libarchive writes the names
// of extended headers in UTF-8 and converts them from the thread's character set; under the "C"
// locale a name with non-ASCII letters would get a non-standard "hdrcharset" record instead.
class UTF8ThreadLocale {
 public:
  UTF8ThreadLocale() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (loc_ != static_cast<locale_t>(0)) old_ = ::uselocale(loc_);
  }
  ~UTF8ThreadLocale() {
    if (loc_ != static_cast<locale_t>(0)) {
      ::uselocale(old_);
      ::freelocale(loc_);
    }
  }
  UTF8ThreadLocale(const UTF8ThreadLocale&) = delete;
  UTF8ThreadLocale& operator=(const UTF8ThreadLocale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(0);
};

struct TarWriter {
  base::Writer* out;
  std::optional<base::Error> err;  // the destination's own error, returned as it is
};

la_ssize_t TarWrite(struct archive* a, void* data, const void* buf, size_t n) {
  auto* w = static_cast<TarWriter*>(data);
  auto st = w->out->Write(std::span<const std::byte>(static_cast<const std::byte*>(buf), n));
  if (!st) {
    if (!w->err) w->err = st.error();
    archive_set_error(a, EIO, "write failed");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

base::Error ArchiveError(struct archive* a, const TarWriter* w, std::string_view what) {
  if (w != nullptr && w->err) return *w->err;
  const char* msg = archive_error_string(a);
  return base::Error(base::ErrorKind::kIo, fmt::format("{}: {}", what, msg ? msg : "archive error"));
}

struct WalkEntry {
  std::string path;  // on disk
  std::string rel;   // in the archive
};

// Depth first, names in byte order; the first error stops the walk.
base::Status Walk(const std::string& dir, const std::string& rel, std::vector<WalkEntry>& files) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::OsError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::OsError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::OsError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      BRV_TRY(Walk(path, r, files));
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({path, r});
    }
  }
  return base::Ok();
}

base::Status AddFile(struct archive* a, TarWriter& w, const WalkEntry& f, std::vector<std::byte>& buf) {
  Fd fd(::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::OsError("open", f.path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::OsError("stat", f.path, errno));
  if (!S_ISREG(st.st_mode)) return base::Ok();  // replaced by something else since the walk

  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), f.rel.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 07777);
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN)
    return base::Fail(ArchiveError(a, &w, "write tar header"));

  // The header promised st_size bytes: a file that grows or shrinks meanwhile would make a
  // silently wrong archive, so it fails instead.
  int64_t left = st.st_size;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("read", f.path, errno));
    }
    if (n == 0) break;
    if (n > left)
      return base::Fail(base::ErrorKind::kIo, "archive/tar: {} grew while it was being packed", f.path);
    la_ssize_t wrote = archive_write_data(a, buf.data(), static_cast<size_t>(n));
    if (wrote < 0) return base::Fail(ArchiveError(a, &w, "write tar data"));
    left -= n;
  }
  if (left != 0)
    return base::Fail(base::ErrorKind::kIo, "archive/tar: {} shrank while it was being packed", f.path);
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return base::Fail(ArchiveError(a, &w, "write tar data"));
  return base::Ok();
}

// ---- UntarTo ----

struct TarReader {
  base::Reader* in;
  std::vector<std::byte> buf;
  std::optional<base::Error> err;  // the source's own error, returned as it is
};

la_ssize_t TarRead(struct archive* a, void* data, const void** out) {
  auto* r = static_cast<TarReader*>(data);
  auto n = r->in->Read(r->buf);
  if (!n) {
    if (!r->err) r->err = n.error();
    archive_set_error(a, EIO, "read failed");
    return -1;
  }
  *out = r->buf.data();
  return static_cast<la_ssize_t>(*n);
}

base::Error ReadError(struct archive* a, const TarReader& r) {
  if (r.err) return *r.err;
  const char* msg = archive_error_string(a);
  return base::Error(base::ErrorKind::kCorrupt, fmt::format("read tar: {}", msg ? msg : "archive error"));
}

// Opens (creating as needed) the folders of parts below root one by one without following a
// symbolic link, so an entry can never be steered outside root, and creates the file in the last.
base::Result<Fd> CreateBelow(int root, const std::string& root_path, const std::vector<std::string>& parts) {
  Fd dir(::dup(root));
  if (dir.get() < 0) return base::Fail(base::OsError("dup", root_path, errno));
  std::string path = root_path;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + parts[i];
    if (::mkdirat(dir.get(), parts[i].c_str(), 0750) != 0 && errno != EEXIST) {
      return base::Fail(base::OsError("mkdir", path, errno));
    }
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return base::Fail(base::OsError("open", path, errno));
    dir = std::move(next);
  }
  path += "/" + parts.back();
  Fd f(
      ::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (f.get() < 0) return base::Fail(base::OsError("open", path, errno));
  return f;
}

base::Status WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

base::Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::OsError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) BRV_TRY(MkdirAll(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
    return base::Fail(base::OsError("mkdir", path, errno));
  return base::Ok();
}

}  // namespace

base::Status CheckDatadir(const std::string& datadir, const std::string& service, const std::string& os_user,
                          const std::string& own_data_dir, const std::vector<std::string>& markers,
                          const std::string& product) {
  if (!ServiceNameOK(service))
    return base::Fail(base::ErrorKind::kInvalid, "invalid service name {}", base::Quote(service));
  if (!OSUserOK(os_user))
    return base::Fail(base::ErrorKind::kInvalid, "invalid OS user {}", base::Quote(os_user));
  if (datadir != Clean(datadir) || !datadir.starts_with("/") ||
      datadir.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid datadir {}: use a clean absolute path",
                      base::Quote(datadir));
  }
  std::string clean = Clean(datadir);
  std::string slashed = clean;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (std::string_view sys : kSystemTrees) {
    if (slashed == sys || (slashed.starts_with(sys) && slashed[sys.size()] == '/')) {
      return base::Fail(base::ErrorKind::kInvalid, "refusing to replace {}: it is a system directory", clean);
    }
  }
  for (std::string_view sys : kSystemDirs) {
    if (slashed == sys) {
      return base::Fail(base::ErrorKind::kInvalid, "refusing to replace {}: it is a system directory", clean);
    }
  }
  if (!own_data_dir.empty()) {
    if (auto own = AbsoluteClean(own_data_dir)) {
      if (Within(*own, clean)) {
        return base::Fail(base::ErrorKind::kInvalid,
                          "refusing to replace {}: it is inside Brevane's data directory", clean);
      }
      if (Within(clean, *own)) {
        return base::Fail(base::ErrorKind::kInvalid,
                          "refusing to replace {}: it contains Brevane's data directory", clean);
      }
    }
  }
  DIR* d = ::opendir(clean.c_str());
  if (d == nullptr) return base::Ok();  // not there yet (or unreadable): nothing to recognise
  bool empty = true;
  bool marked = false;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    empty = false;
    if (std::find(markers.begin(), markers.end(), n) != markers.end()) {
      marked = true;
      break;
    }
  }
  ::closedir(d);
  if (empty || marked) return base::Ok();
  return base::Fail(base::ErrorKind::kInvalid,
                    "refusing to replace {}: it does not look like a {} data directory (none of {})", clean,
                    product, JoinComma(markers));
}

base::Status TarDir(const std::string& folder, base::Writer& out) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return base::Fail(base::OsError("stat", folder, errno));
  std::vector<WalkEntry> files;
  if (S_ISDIR(st.st_mode)) {
    BRV_TRY(Walk(folder, "", files));
  }

  // Both outlive the archive: freeing it may still flush into the writer, and it keeps the
  // character set it saw first.
  UTF8ThreadLocale utf8;
  TarWriter w{&out, std::nullopt};
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::Fail(base::ErrorKind::kInternal, "tar: out of memory");
  // ustar headers, extended (pax) ones only for what does not fit; names are written as the bytes
  // they are on disk. Writes are gathered into 64 KiB, and the stream ends right after the
  // end-of-archive blocks.
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_per_block(a.get(), 65536);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &w, nullptr, TarWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), &w, "tar"));
  }
  std::vector<std::byte> buf(256 * 1024);
  for (const WalkEntry& f : files) {
    if (auto s = AddFile(a.get(), w, f, buf); !s) return s;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), &w, "close tar"));
  return base::Ok();
}

base::Status UntarTo(base::Reader& in, const std::string& folder, int64_t& files) {
  files = 0;
  auto abs = AbsoluteClean(folder);
  if (!abs) return base::Fail(base::OsError("getwd", folder, errno));
  const std::string root = *abs;
  const std::string prefix = root == "/" ? root : root + "/";

  TarReader r{&in, std::vector<std::byte>(256 * 1024), std::nullopt};  // outlives the archive
  std::unique_ptr<struct archive, ArchiveReadFree> a(archive_read_new());
  if (!a) return base::Fail(base::ErrorKind::kInternal, "tar: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  // Names are taken as the bytes they are in the archive, whatever this process's locale.
  archive_read_set_options(a.get(), "hdrcharset=BINARY");
  if (archive_read_open2(a.get(), &r, nullptr, TarRead, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ReadError(a.get(), r));
  }

  Fd root_fd;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    // A source that fails inside the first block or inside the end-of-archive blocks looks to
    // libarchive like the end of the archive: its error still stands.
    if (rc == ARCHIVE_EOF) {
      if (r.err) return base::Fail(*r.err);
      return base::Ok();
    }
    if (rc < ARCHIVE_WARN) return base::Fail(ReadError(a.get(), r));
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string target = Clean(root + "/" + name);
    if (name.empty() || name.front() == '/' || !target.starts_with(prefix) ||
        target.size() == prefix.size()) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid path in tar: {}", name);
    }
    // libarchive gives a sparse entry's holes as zeros: a few KiB of tar could fill the disk. Our
    // own tars never hold one (TarDir writes none).
    if (archive_entry_sparse_count(e) > 0) {
      return base::Fail(base::ErrorKind::kInvalid, "sparse file in tar: {}: sparse entries are not supported", name);
    }
    std::vector<std::string> parts;
    for (size_t i = prefix.size(); i <= target.size();) {
      size_t j = target.find('/', i);
      if (j == std::string::npos) j = target.size();
      parts.push_back(target.substr(i, j - i));
      i = j + 1;
    }
    if (root_fd.get() < 0) {
      BRV_TRY(MkdirAll(root));
      root_fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root_fd.get() < 0) return base::Fail(base::OsError("open", root, errno));
    }
    Fd f = BRV_TRY(CreateBelow(root_fd.get(), root, parts));
    // Blocks with their offsets, so that a hole is seen rather than filled: a GNU sparse header
    // whose map libarchive does not count (a damaged one) still declares holes, which plain reads
    // would hand out as zeros.
    int64_t written = 0;
    auto sparse = [&] {
      return base::Fail(base::ErrorKind::kInvalid, "sparse file in tar: {}: sparse entries are not supported", name);
    };
    for (;;) {
      const void* block = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int drc = archive_read_data_block(a.get(), &block, &n, &offset);
      if (drc == ARCHIVE_EOF) break;
      if (drc < ARCHIVE_WARN) return base::Fail(ReadError(a.get(), r));
      if (offset != written) return sparse();
      if (n == 0) continue;
      BRV_TRY(WriteAll(f.get(), target, static_cast<const char*>(block), n));
      written += static_cast<int64_t>(n);
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) != written) return sparse();
    if (::close(f.release()) != 0) return base::Fail(base::OsError("close", target, errno));
    ++files;
  }
}

}  // namespace brevane::engine
