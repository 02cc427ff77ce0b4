// The UI file trees: the one built into the program and a folder on disk for development.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>

#include "internal/api/api.h"
#include "internal/api/web_embed.h"

namespace brevane::api {

namespace {

// A relative name with no empty, "." or ".." part, no leading "/" and no NUL byte.
bool CleanRelative(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" start reaches 2, which is the
  // size, and the last part comes out empty. For "a" start becomes 2, past the size of 1, and the
  // loop ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Serves files from memory. files_ holds views of the bytes listed by EmbeddedWebFiles, not
// copies, so that table must outlive the tree. Paths are matched exactly, so a malformed name is
// simply not found.
class EmbeddedTree final : public FileTree {
 public:
  EmbeddedTree() {
    for (const EmbeddedFile* f = EmbeddedWebFiles(); f->path != nullptr; ++f) {
      files_.emplace(f->path, std::string_view(reinterpret_cast<const char*>(f->data), f->size));
      std::string_view p(f->path);
      // The table lists files only, so folders are derived from their prefixes: "a/b/c.js" adds
      // "a" and "a/b".
      for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1))
        dirs_.emplace(p.substr(0, slash));
    }
  }
  std::optional<Entry> Stat(std::string_view path) const override {
    if (path.empty() || dirs_.contains(std::string(path))) return Entry{.dir = true};
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Entry{.dir = false, .size = static_cast<int64_t>(it->second.size())};
  }
  base::Result<std::string> ReadFile(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return base::Fail(base::ErrorKind::kNotFound, "open {}: file does not exist", path);
    return std::string(it->second);
  }
  std::vector<std::string> Files() const override {
    // Depth-first with each folder's entries in lexical order: compare part by part.
    std::vector<std::string> out;
    // Map order will not do here: '.' sorts before '/', which would put "a.txt" ahead of "a/b",
    // while DirTree::Files lists the content of folder "a" first.
    for (const auto& [p, data] : files_) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // "/" sorts before every other byte so that "a/b" comes right after "a"'s siblings order.
        if (x == '/') x = '\0';
        if (y == '/') y = '\0';
        // Compared as unsigned, as std::string does in DirTree::Walk, so that bytes from 0x80 up
        // sort after ASCII in both trees.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      });
    });
    return out;
  }

 private:
  std::map<std::string, std::string_view> files_;
  std::set<std::string, std::less<>> dirs_;
};

class DirTree final : public FileTree {
 public:
  // Takes ownership of fd, an open folder, which the destructor closes. Names are resolved against
  // it, not against dir.
  DirTree(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  ~DirTree() override { ::close(fd_); }

  // Opens a name strictly beneath the folder: the kernel refuses "..", absolute names and links
  // that lead out of it.
  int OpenBeneath(std::string_view path, int flags) const {
    if (!CleanRelative(path)) {
      errno = ENOENT;
      return -1;
    }
    // The kernel answers ENOENT for an empty path, so the root is opened as ".".
    std::string p = path.empty() ? std::string(".") : std::string(path);
    // Zeroed because openat2 rejects a call with a nonzero mode unless a file is being created.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, fd_, p.c_str(), &how, sizeof how));
  }

  std::optional<Entry> Stat(std::string_view path) const override {
    // O_PATH yields a handle good enough for fstat without opening the content, so no read
    // permission on the file itself is needed.
    int fd = OpenBeneath(path, O_RDONLY | O_PATH);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    // Sockets, pipes and devices are reported as absent, which also keeps them out of Files().
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    return Entry{.dir = S_ISDIR(st.st_mode),
                 .size = static_cast<int64_t>(st.st_size),
                 .mtime = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec))};
  }

  base::Result<std::string> ReadFile(std::string_view path) const override {
    int fd = OpenBeneath(path, O_RDONLY);
    if (fd < 0) return base::Fail(base::ErrorKind::kNotFound, "open {}: {}", path, std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno before the message is built.
        int e = errno;
        ::close(fd);
        return base::Fail(base::ErrorKind::kIo, "read {}: {}", path, std::strerror(e));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::vector<std::string> Files() const override {
    std::vector<std::string> out;
    Walk("", out);
    return out;
  }

 private:
  void Walk(const std::string& rel, std::vector<std::string>& out) const {
    // A folder that cannot be opened adds nothing to the list; the walk goes on with its siblings.
    int fd = OpenBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    // On success the stream owns fd and closedir closes it; only the failure path below closes it
    // by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    // All names are read and the folder closed before descending, so deep trees do not pile up
    // open descriptors. It also allows sorting, as readdir promises no order.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string p = rel.empty() ? n : rel + "/" + n;
      // Fails for a link leading out of the folder, for a special file, or for an entry removed
      // since it was read; such names are skipped.
      auto st = Stat(p);
      if (!st) continue;
      if (st->dir) {
        Walk(p, out);
      } else {
        out.push_back(p);
      }
    }
  }

  int fd_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<FileTree> EmbeddedWebFS() { return std::make_unique<EmbeddedTree>(); }

base::Result<std::unique_ptr<FileTree>> DirWebFS(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrorKind::kNotFound, "open {}: {}", dir, std::strerror(errno));
  return std::unique_ptr<FileTree>(std::make_unique<DirTree>(fd, dir));
}

}  // namespace brevane::api
