/*
 * Ties together two views of one backup folder: the path SQL Server uses and the Files object
 * through which Brevane creates, opens and removes files there. ResolveFolder builds that pair
 * from a server record, with Files working either on a local directory or through an agent. Probe
 * then tests the pair by writing a small file on Brevane's side and asking SQL Server to read it.
 * When SQL Server reports a device error, DeviceError uses the operating system code in its text
 * and the kind of folder to choose advice. The path helpers underneath accept Windows and Unix
 * spellings.
 */
#include "internal/mssql/folder.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/quote.h"
#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/sysinfo/sysinfo.h"

namespace brevane::mssql {

// Has to be set before a folder can be reached through an agent; while it is empty, ResolveFolder
// fails with kUnavailable for such servers.
AgentFolderFn AgentFolderHook;

const std::string_view kContainerAdvice =
    "Brevane runs in a container: mount the backup folder into it as a volume and enter the path inside "
    "the container under \"Backup folder seen from Brevane\", or connect through an agent started with "
    "--allow-mssql-dir on the SQL Server host";

namespace {

// A root loses its only separator too: "/" becomes empty and "C:\" becomes "C:", so callers that
// build paths have to add one back.
std::string_view TrimSeparators(std::string_view p) {
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  return p;
}

// Only Windows paths are lowercased and get uniform separators: "C:\Backup\" and "c:/backup" both
// become "c:\backup", while "/Data" and "/data" stay different.
std::string Normalise(std::string_view p) {
  std::string s(TrimSeparators(p));
  if (WindowsPath(s)) {
    std::replace(s.begin(), s.end(), '/', '\\');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return s;
}

// An absolute path on this host.
bool LocalAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string Sys(int err) { return std::strerror(err); }

// Works on the files of one directory that this process can open itself. Each call builds its path
// anew and no descriptor is kept between calls.
class LocalFolder final : public Files {
 public:
  explicit LocalFolder(std::string dir) : dir_(std::move(dir)) {}

  base::Result<int64_t> Create(const base::ContextPtr& ctx, const std::string& name, base::Reader& reader) override {
    const std::string path = Path(name);
    // O_EXCL makes an existing file an error, so nothing is overwritten, and that early return
    // leaves the existing file in place. The mode is set again by fchmod because the umask may
    // have removed bits: 077 would turn 0640 into 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return base::Fail(base::ErrorKind::kIo, "create {}: {}", path, Sys(errno));
    ::fchmod(fd, 0640);
    // Only for steps at which fd is still open, because it closes it. It also removes the partial
    // file, so a failed copy leaves nothing that could be taken for a complete one.
    auto fail = [&](base::Error e) -> base::Result<int64_t> {
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(std::move(e));
    };
    // Not owned: the descriptor has to outlive the writer for the fsync and the explicit close
    // below.
    base::FileWriter out(fd, path, /*owned=*/false);
    auto n = base::Copy(ctx, out, reader);
    if (!n) return fail(n.error());
    // Flushed before success is reported, so that a write error the system had held back still
    // fails the call.
    if (::fsync(fd) != 0) return fail(base::Errorf(base::ErrorKind::kIo, "sync {}: {}", path, Sys(errno)));
    if (::close(fd) != 0) {
      ::unlink(path.c_str());
      return base::Fail(base::ErrorKind::kIo, "close {}: {}", path, Sys(errno));
    }
    return static_cast<int64_t>(*n);
  }

  std::string Dir() const override { return dir_; }

  // Doubles as the test that the folder exists and is a directory, which Probe uses before it
  // writes anything.
  base::Result<int64_t> Free(const base::ContextPtr&) override {
    struct stat st{};
    if (::stat(dir_.c_str(), &st) != 0) {
      const std::string err = Sys(errno);
      if (!sysinfo::Container().empty()) {
        return base::Fail(base::ErrorKind::kUnavailable, "the backup folder {} cannot be opened in Brevane's container ({}): {}",
                          dir_, err, kContainerAdvice);
      }
      return base::Fail(base::ErrorKind::kUnavailable, "the backup folder {} cannot be opened on the Brevane host: {}",
                        dir_, err);
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrorKind::kInvalid, "the backup folder {} is not a directory", dir_);
    auto du = sysinfo::DiskUsage(dir_);
    // Unknown free space is not a failure: the folder can still be used, and -1 tells the caller
    // that there is no figure.
    if (!du) return int64_t{-1};
    return static_cast<int64_t>(du->free);
  }

  base::Result<Opened> Open(const base::ContextPtr&, const std::string& name) override {
    const std::string path = Path(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrorKind::kNotFound, "open {}: {}", path, Sys(errno));
    // lstat does not follow links, so a symbolic link is refused here like a directory. O_NOFOLLOW
    // below keeps that rule if the entry is replaced by a link between the two calls.
    if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrorKind::kInvalid, "{} is not a regular file", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Fail(base::ErrorKind::kIo, "open {}: {}", path, Sys(errno));
    return Opened{.reader = std::make_unique<base::FileReader>(fd, path), .size = static_cast<int64_t>(st.st_size)};
  }

  // Best effort: a missing file counts as removed and a failed unlink is not reported. A link is
  // removed itself, not its target, and directories are left alone.
  base::Status Remove(const base::ContextPtr&, const std::string& name) override {
    const std::string path = Path(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return base::Ok();
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
    return base::Ok();
  }

  std::string String() const override { return dir_; }
  bool Local() const override { return true; }

 private:
  std::string Path(const std::string& name) const {
    // For the root the trimmed directory is empty, which gives "/" + name. The name is appended
    // unchanged, so it has to be a bare file name.
    std::string p(TrimSeparators(dir_));
    return (p.empty() ? std::string("/") : p + "/") + name;
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<Files> LocalFiles(std::string dir) { return std::make_unique<LocalFolder>(std::move(dir)); }

// ---- Path helpers ----

bool WindowsPath(std::string_view path) {
  // Judged by spelling alone: a drive letter, a UNC prefix or a backslash anywhere is enough, and
  // the path need not exist.
  return (path.size() >= 2 && path[1] == ':') || path.starts_with("\\\\") || path.find('\\') != std::string_view::npos;
}

// Builds the path in the style of SQL Server's host, not Brevane's: "D:\bak\" and "a.bak" give
// "D:\bak\a.bak", and "/" gives "/a.bak".
std::string JoinServer(std::string_view dir, std::string_view name) {
  const std::string_view d = TrimSeparators(dir);
  return std::string(d) + (WindowsPath(dir) ? "\\" : "/") + std::string(name);
}

// Compares text only. Two mounts or links that lead to the same directory under different names
// count as different.
bool SameDir(std::string_view a, std::string_view b) { return Normalise(a) == Normalise(b); }

// Six random bytes become twelve hex digits, so two backups of one database get different names.
// The readable part is cut to 60 bytes, which keeps the whole at 81 bytes plus ext.
std::string FileName(std::string_view name, std::string_view ext) {
  unsigned char rnd[6];
  RAND_bytes(rnd, sizeof(rnd));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : rnd) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  std::string safe = engine::SafeFileName(name);
  if (safe.size() > 60) safe.resize(60);
  return "brevane-" + hex + "-" + safe + std::string(ext);
}

// Finds the code inside the message text: "Operating system error 5(Access is denied.)" gives 5.
// It returns 0 when the phrase or the digits after it are missing.
int OSError(const base::Error& err) {
  const std::string text = ErrText(err);
  constexpr std::string_view kKey = "Operating system error ";
  const size_t at = text.find(kKey);
  if (at == std::string::npos) return 0;
  size_t i = at + kKey.size();
  int n = 0;
  bool any = false;
  // The bound stops the loop after nine significant digits, so n stays at or below 999999999 and
  // cannot overflow an int.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n < 100000000) {
    n = n * 10 + (text[i] - '0');
    any = true;
    ++i;
  }
  return any ? n : 0;
}

// ---- Folder ----

bool Folder::Same() const { return files && SameDir(files->Dir(), server); }
bool Folder::ThroughAgent() const { return files && !files->Local(); }
std::string Folder::Server(std::string_view name) const { return JoinServer(server, name); }

// The agent is tested first, so it is named even when both paths are equal. A verb of "reads" with
// two different paths gives "/srv/a (Brevane reads it as /mnt/a)".
std::string Folder::Describe(std::string_view verb) const {
  if (ThroughAgent()) return server + " — Brevane " + std::string(verb) + " it through " + files->String();
  if (Same()) return server;
  return server + " (Brevane " + std::string(verb) + " it as " + (files ? files->String() : "") + ")";
}

std::string Folder::Via() const {
  if (ThroughAgent()) return "through " + files->String();
  if (Same()) return "";
  return "Brevane: " + (files ? files->String() : std::string());
}

std::string Folder::Where() const {
  if (ThroughAgent()) return "the backup folder through " + files->String();
  return "the backup folder " + (files ? files->String() : std::string());
}

void Folder::Remove(const std::string& name) const {
  if (!files) return;
  // Starts from a background context with its own 30 seconds, so the file is still removed when
  // the caller's task was cancelled.
  const auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  (void)files->Remove(ctx, name);
}

// The folder entered for the server wins over the instance's default. The result keeps that path
// for SQL Server and a shared Files object, so copies of a Folder use the same one.
base::Result<Folder> ResolveFolder(const store::Server& server, std::string_view default_backup) {
  std::string dir = Trim(server.backup_dir);
  if (dir.empty()) dir = Trim(default_backup);
  if (dir.empty()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "no backup folder: enter the folder SQL Server writes its backups to (its default backup "
                      "folder could not be read)");
  }
  // A path entered here takes precedence over an agent: the folder is then opened on the Brevane
  // host even if the server has an agent_id.
  std::string local = Trim(server.backup_dir_local);
  if (local.empty()) {
    if (server.agent_id && *server.agent_id > 0) {
      if (!AgentFolderHook) return base::Fail(base::ErrorKind::kUnavailable, "agent connections are not available");
      auto files = AgentFolderHook(*server.agent_id, dir);
      if (!files) {
        return base::Fail(base::Error::WithText(
            files.error(), fmt::format("{} — or share {} with the Brevane host and enter it under \"Backup folder "
                                       "seen from Brevane\"",
                                       files.error().Message(), dir)));
      }
      return Folder{.server = dir, .files = std::shared_ptr<Files>(std::move(*files))};
    }
    if (server.wg_peer_id && *server.wg_peer_id > 0) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "Brevane reaches this server through WireGuard, so it cannot open {} on the SQL Server host: "
                        "share that folder with the Brevane host and enter it under \"Backup folder seen from "
                        "Brevane\", or connect through an agent started with --allow-mssql-dir",
                        dir);
    }
    if (!WindowsPath(dir)) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "SQL Server writes its backups to {}, a path of another kind of host than Brevane's: share "
                        "or mount that folder on the Brevane host and enter it under \"Backup folder seen from "
                        "Brevane\"",
                        dir);
    }
    local = dir;
  }
  // A relative path would depend on the directory Brevane was started in.
  if (!LocalAbsolute(local)) {
    return base::Fail(base::ErrorKind::kInvalid, "the backup folder seen from Brevane must be an absolute path: {}",
                      base::Quote(local));
  }
  return Folder{.server = dir, .files = std::shared_ptr<Files>(LocalFiles(local))};
}

// Translates a failed device access into advice. The original text goes into every message, so the
// server's own wording is not lost.
base::Error DeviceError(const base::Error& err, const Folder& folder, std::string_view path,
                        std::string_view service_account) {
  std::string who = "SQL Server's service account";
  if (!service_account.empty()) who += " (" + std::string(service_account) + ")";
  const std::string text = ErrText(err);
  const std::string access = folder.files ? folder.files->String() : std::string();
  switch (OSError(err)) {
    case 2:
    case 3:
      // For a missing file the cases run from specific to general: first differing paths, where
      // the two probably name different folders, then equal paths through an agent, then equal
      // paths on this host. The later messages rely on the earlier tests having returned.
      if (folder.ThroughAgent() && !folder.Same()) {
        return base::Errorf(base::ErrorKind::kNotFound,
                            "SQL Server cannot find {}: the folder of {} and {} on the SQL Server host are not the "
                            "same folder ({})",
                            path, access, folder.server, text);
      }
      if (!folder.ThroughAgent() && !folder.Same()) {
        return base::Errorf(base::ErrorKind::kNotFound,
                            "SQL Server cannot find {}: {} and {} on the SQL Server host are not the same folder ({})",
                            path, access, folder.server, text);
      }
      if (folder.ThroughAgent()) {
        return base::Errorf(base::ErrorKind::kNotFound,
                            "SQL Server cannot find {}, which {} wrote: does the agent run on the SQL Server host? "
                            "(SQL Server in a container: start the agent with the host folder the container's "
                            "backup folder is mounted from, and enter the container's path as the backup folder) ({})",
                            path, access, text);
      }
      if (!sysinfo::Container().empty()) {
        return base::Errorf(base::ErrorKind::kNotFound, "SQL Server cannot find {}: {} ({})", path, kContainerAdvice, text);
      }
      return base::Errorf(base::ErrorKind::kNotFound,
                          "SQL Server cannot find {}: is Brevane running on the SQL Server host? Otherwise share the "
                          "folder and enter it under \"Backup folder seen from Brevane\", or connect through an "
                          "agent started with --allow-mssql-dir ({})",
                          path, text);
    case 5:
      return base::Errorf(base::ErrorKind::kPermission,
                          "{} may not use {}: give it Modify permission on that folder (Windows) or make the folder "
                          "belong to the mssql user (Linux: chown mssql:mssql) ({})",
                          who, folder.server, text);
    case 112:
      return base::Errorf(base::ErrorKind::kIo, "the disk of {} is full on the SQL Server host ({})", folder.server, text);
    // Also reached with 0, when the text holds no operating system code; the error is then passed
    // on without advice.
    default:
      return base::Error(base::ErrorKind::kToolFailed, text);
  }
}


// Three outcomes: an empty string when SQL Server could read the file, a text saying why that
// could not be established, or an error when the folder does not work. folder.files must be set.
base::Result<std::string> Probe(const base::ContextPtr& ctx, Pool& pool, const Folder& folder,
                                std::string_view service_account) {
  BRV_TRY(folder.files->Free(ctx));
  const std::string name = FileName("probe", ".txt");
  auto text = base::StringReader("Brevane checks that SQL Server reads this folder. This file is not a backup and can be deleted.\n");
  if (auto n = folder.files->Create(ctx, name, *text); !n) {
    return base::Fail(base::Error::WithText(n.error(), fmt::format("Brevane cannot write into {}: {}", folder.Where(),
                                                                   n.error().Message())));
  }
  // Declared only after Create succeeded, so it removes a file this call made. It runs on every
  // return below, and its references are valid because name and folder outlive it.
  struct Cleanup {
    const Folder& f;
    const std::string& n;
    ~Cleanup() { f.Remove(n); }
  } cleanup{folder, name};
  const std::string path = folder.Server(name);
  auto st = Exec(ctx, pool, "RESTORE HEADERONLY FROM DISK = " + Unicode(path));
  // The probe file is plain text, so a complaint about its content is the expected answer: SQL
  // Server had to open the file to find that it is no backup.
  if (st || HasNumber(st.error(), {3241, 3254})) return std::string();
  if (HasNumber(st.error(), {3201})) return base::Fail(DeviceError(st.error(), folder, path, service_account));
  // A missing right to run the statement says nothing about the folder, so it becomes a note and
  // not a failure.
  if (HasNumber(st.error(), {262, 229, 297, 300, 15247})) return std::string("the account may not run RESTORE HEADERONLY");
  // Without this test a cancelled or expired call would be returned as a note, and the caller
  // would carry on.
  if (ctx->Done()) return base::Fail(ctx->Err().error());
  return ErrText(st.error());
}

}  // namespace brevane::mssql
