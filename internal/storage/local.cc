// The local-folder backend: plain file-system calls below one absolute base folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/storage/internal.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::storage {

namespace fs = std::filesystem;

namespace {

// Keeps a storage as ordinary files below root_, an absolute folder that newLocal fixes when the
// backend is made. Calls that take a storage path turn it into an absolute one through CleanRel
// and Resolve; List and ReadFile then also pass it through InsideRoot, which follows links.
// PutStream, UploadDir and Download end in WriteViaPartial, which fills a neighbouring file and
// renames it over the target, so the final name does not show a half-written copy. FindFiles and
// DirSize walk the tree by recursion and pass over folders they cannot read. The object holds no
// changing state, so what calls share is the disk itself.
constexpr mode_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0640;
constexpr const char* kPartial = ".partial";

// Creates a folder with its parents; an existing folder is fine.
base::Status MkdirAll(const std::string& path) {
  struct stat sb;
  // stat follows links, so a link to a folder counts as the folder. A plain file in the way is
  // reported as ENOTDIR here, before mkdir could answer with EEXIST, which is ignored further
  // down.
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return base::Ok();
    return base::Fail(base::OsError("mkdir", path, ENOTDIR));
  }
  std::string parent = fs::path(path).parent_path().string();
  // Parents come first because mkdir makes a single level. For /r/x/y with only /r present, the
  // recursion makes /r/x and then /r/x/y. The comparison with path ends the recursion at "/",
  // whose parent is itself.
  if (!parent.empty() && parent != path) BRV_TRY(MkdirAll(parent));
  // EEXIST means another task made the folder between the stat and this call, which is the wanted
  // outcome.
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return base::Fail(base::OsError("mkdir", path, errno));
  }
  return base::Ok();
}

// The names in a folder in byte order ("." and ".." left out); the open error of the folder.
base::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::OsError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call so that a value left by other code is not taken for a read error.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::OsError("readdirent", dir, err));
  // readdir gives no useful order; sorting makes copies, logs and listings come out the same on
  // each run.
  std::sort(names.begin(), names.end());
  return names;
}

std::chrono::system_clock::time_point ModTime(const struct stat& sb) {
  // The sum is built in nanoseconds and then cut to the tick of the system clock, so a fraction of
  // a second in the file time survives as far as the clock can hold it.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
}

// Copies between two files inside the kernel, checking the context between chunks. Gives false when
// the kernel cannot copy between these two descriptors (the caller then copies through memory).
base::Result<bool> CopyInKernel(const base::ContextPtr& ctx, int out_fd, int in_fd, bool& started) {
  // 16 MiB for each call, which bounds how much is copied between two looks at the context.
  constexpr size_t kChunk = 16 << 20;
  for (;;) {
    BRV_TRY(ctx->Err());
    // The null offsets make the kernel use and advance the position of both descriptors, so the
    // next round carries on where this one stopped.
    ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, kChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean "not possible here" only while nothing has been copied. Once started is
      // set, the same codes are real failures, and false is no longer returned with part of the
      // file already in out_fd.
      if (!started && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                       errno == EBADF || errno == EPERM)) {
        return false;
      }
      return base::Fail(base::OsError("copy_file_range", "", errno));
    }
    if (n == 0) return true;
    started = true;
  }
}

// Streams src into dst, through the kernel when both are plain files. The context is asked before
// every read, so a cancelled task stops a copy at its next read.
base::Status CopyInto(const base::ContextPtr& ctx, base::FileWriter& dst, base::Reader& src) {
  // Only a reader with a descriptor of its own can use the kernel path; a pipe or a string reader
  // goes straight to the copy through memory.
  if (auto* fr = dynamic_cast<base::FileReader*>(&src)) {
    struct stat sb;
    if (::fstat(fr->fd(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      bool started = false;
      // A false result falls through to the copy below. Nothing has been moved at that point, so
      // that copy still delivers the whole source.
      if (BRV_TRY(CopyInKernel(ctx, dst.fd(), fr->fd(), started))) return base::Ok();
    }
  }
  BRV_TRY(base::Copy(ctx, dst, src, 1 << 20));
  return base::Ok();
}

// Writes src into "<dst>.partial", flushes it to disk, renames it over dst and flushes the folder. On
// any failure before the rename the partial file is removed, so nothing under either name looks like
// a complete copy.
base::Status WriteViaPartial(const base::ContextPtr& ctx, const std::string& dst, base::Reader& src) {
  // The partial file sits in the folder of dst, so the rename stays within one file system and
  // swaps the name in one step.
  const std::string partial = dst + kPartial;
  auto out = BRV_TRY(base::FileWriter::Create(partial, kFileMode));
  // Used while the writer is still open: it closes, removes the partial file and passes the first
  // error on, not one from the clean-up.
  auto fail = [&](base::Error err) -> base::Status {
    (void)out->Close();
    ::unlink(partial.c_str());
    return base::Fail(std::move(err));
  };
  if (auto st = CopyInto(ctx, *out, src); !st) return fail(st.error());
  // The data must be on disk before the rename. In the other order a power loss could leave the
  // final name pointing at an empty or short file.
  if (auto st = out->Sync(); !st) return fail(st.error());
  // A failed Close can be the first report of a lost write, so it counts as a failed copy. The
  // fail helper is not used here because it would close the writer a second time.
  if (auto st = out->Close(); !st) {
    ::unlink(partial.c_str());
    return st;
  }
  if (::rename(partial.c_str(), dst.c_str()) != 0) {
    // Kept aside because the unlink that follows may overwrite errno.
    int err = errno;
    ::unlink(partial.c_str());
    return base::Fail(base::OsError("rename", partial, err));
  }
  // The new name is on disk only once its folder is.
  return base::SyncParentDir(dst);
}

base::Status CopyFile(const base::ContextPtr& ctx, const std::string& src, const std::string& dst) {
  // The source is opened first, so a missing or unreadable one fails before a partial file exists
  // at the destination.
  auto in = BRV_TRY(base::FileReader::Open(src));
  return WriteViaPartial(ctx, dst, *in);
}

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(std::string root) : root_(std::move(root)) {}

  std::string Type() const override { return "local"; }
  std::string Describe() const override { return root_; }
  bool IsLocal() const override { return true; }

  // There is no error to return here, so a refused path gives an empty string. Callers must test
  // for it before they join anything to the result.
  std::string LocalPath(const std::string& path) const override {
    auto p = Resolve(path);
    return p ? *p : std::string();
  }

  base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::ContextPtr&,
                                                       const std::string& path) override {
    auto p = BRV_TRY(ResolveFile(path));
    auto r = BRV_TRY(base::FileReader::Open(p));
    return std::unique_ptr<base::ReadCloser>(std::move(r));
  }

  base::Result<std::string> ReadFile(const base::ContextPtr&, const std::string& path) override {
    // The link check comes before the read, so a file reached through a link out of the storage is
    // refused without being read.
    return base::ReadFile(BRV_TRY(InsideRoot(BRV_TRY(ResolveFile(path)))));
  }

  base::Status PutStream(const base::ContextPtr& ctx, const std::string& path, base::Reader& src,
                         const Op*) override {
    auto p = BRV_TRY(ResolveFile(path));
    // In an empty storage, x/y/z.bin needs the base folder, x and x/y; they are made here because
    // the partial file is created right beside the final name.
    BRV_TRY(MkdirAll(fs::path(p).parent_path().string()));
    return WriteViaPartial(ctx, p, src);
  }

  // Copies the entries directly inside local_dir in name order, without descending into
  // subfolders. The first failure ends the call, and files copied before it stay in the target.
  base::Status UploadDir(const base::ContextPtr& ctx, const std::string& local_dir, const std::string& dir,
                         const Op* op) override {
    auto target = BRV_TRY(Resolve(dir));
    std::error_code ec;
    fs::path source = fs::absolute(fs::path(local_dir), ec);
    // If the working directory cannot be read, the path is used as given; relative file calls
    // still resolve it.
    if (ec) source = fs::path(local_dir);
    // Compares by text alone, without following links. "/s/job/run/" and "/s/job/./run" both
    // become "/s/job/run", while a bare "/" keeps its slash.
    auto lexical = [](const fs::path& p) {
      std::string s = p.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    // A backup written straight into its target folder has nothing left to copy.
    if (lexical(target) == lexical(source)) return base::Ok();
    BRV_TRY(MkdirAll(target));
    auto names = BRV_TRY(ReadNames(source.string()));
    for (const auto& name : names) {
      const std::string from = (source / name).string();
      struct stat sb;
      // stat follows links: a link to a folder is skipped like a folder, and a link to a file is
      // copied as its content. When stat fails the entry is not skipped, so the copy below reports
      // the error and the file is not silently left out.
      if (::stat(from.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
      // Exclusions match the whole name exactly; there are no patterns.
      if (op != nullptr && std::find(op->exclude.begin(), op->exclude.end(), name) != op->exclude.end())
        continue;
      BRV_TRY(ctx->Err());
      if (op != nullptr && op->log != nullptr) op->log->Printf("copy {} -> {}", name, target);
      BRV_TRY(CopyFile(ctx, from, (fs::path(target) / name).string()));
    }
    return base::Ok();
  }

  base::Status Download(const base::ContextPtr& ctx, const std::string& path, const std::string& local_file,
                        const Op*) override {
    // The local file is written through its own partial file, so a failed download leaves an older
    // local_file as it was.
    return CopyFile(ctx, BRV_TRY(ResolveFile(path)), local_file);
  }

  base::Result<std::vector<Entry>> List(const base::ContextPtr&, const std::string& dir) override {
    // The cleaned relative path is kept beside the absolute one because entries carry storage
    // paths, not paths on the disk.
    const std::string rel = BRV_TRY(CleanRel(dir));
    const std::string abs = BRV_TRY(InsideRoot(BRV_TRY(Resolve(rel))));
    auto names = ReadNames(abs);
    if (!names) {
      // A folder that does not exist lists as empty, so callers need not create it first. Other
      // errors, such as a refused permission, are still reported.
      if (base::Is(names.error(), base::ErrorKind::kNotFound)) return std::vector<Entry>{};
      return base::Fail(names.error());
    }
    std::vector<Entry> out;
    for (const auto& name : *names) {
      struct stat sb;
      // lstat describes a link itself, so a link to a folder is listed with is_dir false. An entry
      // that vanished since the names were read is left out.
      if (::lstat((abs + "/" + name).c_str(), &sb) != 0) continue;
      Entry e;
      e.path = joinRel(rel, name);
      e.name = name;
      e.size = static_cast<int64_t>(sb.st_size);
      e.is_dir = S_ISDIR(sb.st_mode);
      e.mod_time = ModTime(sb);
      out.push_back(std::move(e));
    }
    return out;
  }

  // max_depth counts folder levels, the starting folder included. With 3, files in dir, dir/a and
  // dir/a/b are looked at but not those in dir/a/b/c; with 1 or less only dir itself is searched.
  base::Result<std::vector<Entry>> FindFiles(const base::ContextPtr& ctx, const std::string& dir,
                                             const std::string& name, int max_depth) override {
    const std::string rel = BRV_TRY(CleanRel(dir));
    const std::string abs = BRV_TRY(Resolve(rel));
    std::vector<Entry> out;
    BRV_TRY(Walk(ctx, abs, rel, "", 0, name, max_depth, out));
    return out;
  }

  base::Status DeleteDir(const base::ContextPtr&, const std::string& dir) override {
    const std::string rel = BRV_TRY(CleanRel(dir));
    // Checked on the cleaned path, so another spelling that cleans to nothing is refused as well
    // as the empty string.
    if (rel.empty())
      return base::Fail(base::ErrorKind::kInvalid, "refusing to delete the storage root directory");
    const std::string abs = BRV_TRY(Resolve(rel));
    std::error_code ec;
    // remove_all does not follow links: a link found in the tree is removed and its target stays.
    fs::remove_all(abs, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::OsError("unlinkat", abs, ec.value()));
    }
    return base::Ok();
  }

  base::Status DeleteFile(const base::ContextPtr&, const std::string& path) override {
    const std::string abs = BRV_TRY(ResolveFile(path));
    // A file that is already gone counts as deleted, so a repeated delete succeeds.
    if (::unlink(abs.c_str()) != 0 && errno != ENOENT) return base::Fail(base::OsError("remove", abs, errno));
    return base::Ok();
  }

  base::Result<int64_t> DirSize(const base::ContextPtr& ctx, const std::string& dir) override {
    const std::string abs = BRV_TRY(Resolve(dir));
    int64_t total = 0;
    struct stat sb;
    // A path that names a single file gives the size of that file. A missing path falls through to
    // SizeOf, which adds nothing, so the answer is 0.
    if (::lstat(abs.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return static_cast<int64_t>(sb.st_size);
    BRV_TRY(SizeOf(ctx, abs, total));
    return total;
  }

  base::Result<Usage> About(const base::ContextPtr&) override {
    // Disk usage is asked of an existing folder, so a storage that has not been written to yet
    // gets its base folder here.
    BRV_TRY(MkdirAll(root_));
    auto du = BRV_TRY(sysinfo::DiskUsage(root_));
    Usage u;
    u.total = static_cast<int64_t>(du.total);
    u.free = static_cast<int64_t>(du.free);
    // Derived from the other two so that the three figures add up: total 100 and free 30 give used
    // 70.
    u.used = u.total - u.free;
    return u;
  }

  base::Result<std::string> Test(const base::ContextPtr&) override {
    if (auto st = MkdirAll(root_); !st)
      return base::Fail(base::Wrap(st.error(), "could not create the directory"));
    const std::string file = root_ + "/.brevane-write-test";
    // The steps sit in a lambda so that whichever of create, write or close fails, control comes
    // back to one place that removes the test file.
    auto write = [&]() -> base::Status {
      auto w = BRV_TRY(base::FileWriter::Create(file, kFileMode));
      if (auto st = base::WriteString(*w, "ok"); !st) {
        (void)w->Close();
        return st;
      }
      return w->Close();
    };
    if (auto st = write(); !st) {
      ::unlink(file.c_str());
      return base::Fail(base::Wrap(st.error(), "could not write"));
    }
    ::unlink(file.c_str());
    auto du = sysinfo::DiskUsage(root_);
    // The storage has passed by now; failing to read the disk space only shortens the message.
    if (!du) return std::string("Write/read OK");
    return fmt::format("Write/read OK — {} free / {}", humanBytes(static_cast<int64_t>(du->free)),
                       humanBytes(static_cast<int64_t>(du->total)));
  }

 private:
  // The absolute path of a storage path, never outside the base folder.
  base::Result<std::string> Resolve(std::string_view path) const {
    const std::string rel = BRV_TRY(CleanRel(path));
    // Returned as it is, because joining an empty path would add a trailing slash to the base
    // folder.
    if (rel.empty()) return root_;
    return (fs::path(root_) / fs::path(rel).make_preferred()).string();
  }
  // The path when it stays inside the base folder with every link in it followed: browsing and
  // reading never leave the storage through a link that points elsewhere (a link to /etc).
  base::Result<std::string> InsideRoot(const std::string& abs) const {
    std::error_code ec;
    // The base folder may itself be reached through a link, so it is resolved too; otherwise its
    // own files would seem to lie elsewhere. weakly_canonical accepts a missing tail, which lets
    // List go on to report a missing folder as empty.
    const fs::path real_root = fs::weakly_canonical(fs::path(root_), ec);
    if (ec) return base::Fail(base::OsError("resolve", root_, ec.value()));
    const fs::path real = fs::weakly_canonical(fs::path(abs), ec);
    if (ec) return base::Fail(base::OsError("resolve", abs, ec.value()));
    const std::string r = real_root.string(), p = real.string();
    // The character after the prefix must be a slash: with the base /srv/store, the path
    // /srv/store2/f begins with the same text but is refused. A base of "/" already ends in one.
    // The path goes back with its links unresolved.
    if (p == r || (p.starts_with(r) && (r.ends_with('/') || p[r.size()] == '/'))) return abs;
    // The message shows the path without the base folder. The min keeps substr within range when
    // abs is the base folder itself.
    return base::Fail(base::ErrorKind::kPermission, "{} leads out of the storage folder through a link",
                      abs.substr(std::min(abs.size(), root_.size() + 1)));
  }
  // As Resolve for a path that must name a file below the base folder, not the base folder itself.
  base::Result<std::string> ResolveFile(std::string_view path) const {
    const std::string rel = BRV_TRY(CleanRel(path));
    if (rel.empty()) return base::Fail(base::ErrorKind::kInvalid, "invalid path");
    return Resolve(rel);
  }

  // Files named `name` below abs; folders at `depth` >= max_depth are not entered.
  base::Status Walk(const base::ContextPtr& ctx, const std::string& abs, const std::string& base_rel,
                    const std::string& rel, int depth, const std::string& name, int max_depth,
                    std::vector<Entry>& out) const {
    // Asked once for each folder, so a cancelled search ends at the next folder it would enter.
    BRV_TRY(ctx->Err());
    auto names = ReadNames(abs);
    if (!names) return base::Ok();  // unreadable or missing: skipped
    for (const auto& n : *names) {
      const std::string child = abs + "/" + n;
      const std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat sb;
      // Links are not followed, so a link back to a parent folder cannot make the walk run in
      // circles. A link with the wanted name is reported as a file.
      bool have = ::lstat(child.c_str(), &sb) == 0;
      if (have && S_ISDIR(sb.st_mode)) {
        if (depth + 1 < max_depth)
          BRV_TRY(Walk(ctx, child, base_rel, child_rel, depth + 1, name, max_depth, out));
        // Folders end here whether or not they were entered, so one that carries the wanted name
        // is not returned.
        continue;
      }
      if (n != name) continue;
      Entry e;
      e.path = joinRel(base_rel, child_rel);
      e.name = n;
      // A name whose details cannot be read is still reported, with size 0 and the zero time.
      e.size = have ? static_cast<int64_t>(sb.st_size) : 0;
      e.mod_time = have ? ModTime(sb) : std::chrono::system_clock::time_point{};
      out.push_back(std::move(e));
    }
    return base::Ok();
  }

  // Adds to the caller's total and does not reset it, so one counter serves the whole recursion.
  // Folders that cannot be read add nothing, and links count with their own size.
  base::Status SizeOf(const base::ContextPtr& ctx, const std::string& abs, int64_t& total) const {
    BRV_TRY(ctx->Err());
    auto names = ReadNames(abs);
    if (!names) return base::Ok();
    for (const auto& n : *names) {
      const std::string child = abs + "/" + n;
      struct stat sb;
      if (::lstat(child.c_str(), &sb) != 0) continue;
      if (S_ISDIR(sb.st_mode)) {
        BRV_TRY(SizeOf(ctx, child, total));
      } else {
        total += static_cast<int64_t>(sb.st_size);
      }
    }
    return base::Ok();
  }

  const std::string root_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> newLocal(const Settings& settings) {
  auto it = settings.find("path");
  std::string path = it == settings.end() ? std::string() : TrimSpace(it->second);
  if (path.empty()) return base::Fail(base::ErrorKind::kInvalid, "no path configured");
  // File-system calls stop at the first zero byte, so such a path would name a different folder
  // from the one in the settings.
  if (path.find('\0') != std::string::npos) return base::Fail(base::ErrorKind::kInvalid, "invalid path");
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not move the storage.
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return base::Fail(base::OsError("abs", path, ec.value()));
  // " relative/dir/ " becomes "<working directory>/relative/dir". Without the last slash, root_
  // can be joined with "/name" and compared as text; a bare "/" is kept.
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::unique_ptr<Backend>(std::make_unique<LocalBackend>(std::move(root)));
}

}  // namespace brevane::storage
