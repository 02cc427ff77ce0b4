// The Windows branch: the vendors' zip archives unpacked into a folder per version below the
// tools folder. Portable code: it runs on any system against the configured sites.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/toolinstall/fetch.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace fs = std::filesystem;

namespace {

// Names are compared whole and case-sensitively with the last part of a member's path, so
// mysqld.exe, the server, is not taken although it starts like mysql.exe. The set is built once,
// on the first call.
const std::set<std::string>& MySQLExes() {
  static const std::set<std::string> s = {"mysqldump.exe", "mysql.exe", "mysqlbinlog.exe"};
  return s;
}
// Holds both mariadb-backup.exe and mariabackup.exe, so an archive may carry the backup tool under
// either name. InstallWindows looks for mariadb-backup.exe to tell whether a version is already
// unpacked, so that name must stay in this set.
const std::set<std::string>& MariaDBExes() {
  static const std::set<std::string> s = {"mariadb-dump.exe",   "mariadb.exe",     "mariadb-binlog.exe",
                                          "mariadb-backup.exe", "mariabackup.exe", "mbstream.exe"};
  return s;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back:
// "bin/mysql.exe" gives "mysql.exe" and "mysql.exe" stays as it is.
std::string LastOf(const std::string& name) { return name.substr(name.rfind('/') + 1); }

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string Joined(const std::string& folder, const std::string& rel) {
  return (fs::path(folder) / rel).string();
}

// A member name that could reach outside the folder it is unpacked into.
bool UnsafeMember(const std::string& name) {
  // An empty name is refused too. Unzip turns a missing member name into an empty one, so such a
  // member ends the whole install.
  if (name.empty() || name[0] == '/') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Whole parts are compared, so "a..b/x" passes while "a/../x" does not. Only '/' separates
    // parts here, so the caller must have turned backslashes into slashes first.
    if (part == "..") return true;
    if (part.find(':') != std::string::npos) return true;  // drive-relative or alternate streams
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// Works on the text of the paths alone, so the target need not exist yet. For folder "/t/m", the
// target "/t/m/bin/x" gives "bin/x" and passes, "/t/x" gives "../x" and fails, and the folder
// itself gives "." and fails. Links on disk are not followed.
bool Inside(const std::string& folder, const std::string& target) {
  fs::path f = fs::path(folder).lexically_normal(), t = fs::path(target).lexically_normal();
  auto rel = t.lexically_relative(f);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel.string() != ".";
}

// Owns one libarchive handle and frees it on every return path, which is why copying is deleted:
// two owners would free it twice. Only the zip format is enabled, so a file in another archive
// format is an error. Reading runs forward only, so each pass over an archive needs its own
// reader.
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ArchiveReader() { archive_read_support_format_zip(a); }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
};

// Swaps a freshly unpacked folder into place: the old one moves aside and goes.
base::Status SwapIn(const std::string& fresh, const std::string& folder) {
  std::error_code ec;
  std::string old = folder + ".old";
  // A leftover from an earlier run would make the rename below fail, since a folder cannot be
  // renamed onto one that has content.
  fs::remove_all(old, ec);
  if (fs::exists(folder, ec)) {
    fs::rename(folder, old, ec);
    if (ec) return base::Fail(base::ErrorKind::kIo, "cannot move {} aside: {}", folder, ec.message());
  }
  // The fresh folder sits beside the final one, so this is a rename within one parent folder and
  // not a copy. The final name therefore never shows a half-filled folder.
  fs::rename(fresh, folder, ec);
  if (ec) {
    std::error_code ec2;
    // Puts the previous version back. The result goes into a second error code so that the message
    // still reports why the first rename failed. When there was no previous folder this rename
    // just fails, and that is ignored.
    fs::rename(old, folder, ec2);
    return base::Fail(base::ErrorKind::kIo, "cannot put {} in place: {}", folder, ec.message());
  }
  // An error here is dropped on purpose: the new version is already in place, and the next swap of
  // this folder starts by clearing the leftover.
  fs::remove_all(old, ec);
  return {};
}

// Downloads the archive and unpacks the selected members into a fresh folder that then replaces
// the folder, so that files of an older version never stay behind.
base::Status FetchZip(const InstallEnv& env, const std::string& url, const std::string& checksum,
                      const std::string& folder, const std::function<Selector(const std::string&)>& selector,
                      const std::string& label) {
  std::string part = folder + ".zip.part";
  // Removes its path on every way out. Each guard is declared before the step that fills its path,
  // so a failed download or a half-done unpacking leaves nothing behind. After a successful swap
  // the fresh folder has been renamed, and its guard finds nothing to remove.
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } rm_part{part};
  BRV_TRY(Download(env, url, part, checksum));
  // For the folder "/t/mysql-8.4.3" this is "/t/mysql-8.4.3.unpacking". Its parent must be that of
  // the final folder for the rename in SwapIn to work.
  std::string fresh = folder + ".unpacking";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  Remove rm_fresh{fresh};
  // The selector is built for the fresh folder, not the final one, which is why callers pass a
  // function that makes selectors. Unzip refuses targets outside the folder it is given, so both
  // must name the same folder.
  int n = BRV_TRY(Unzip(part, fresh, selector(fresh), *env.out));
  // Must come before the swap, or an archive of an unexpected layout would push out a version that
  // works.
  if (n == 0)
    return base::Fail(base::ErrorKind::kNotFound,
                      "nothing to unpack: the archive does not hold the expected files");
  BRV_TRY(SwapIn(fresh, folder));
  return Say(*env.out, fmt::format("{} installed in {}\n", label, folder));
}

// Builds the candidate addresses from patch 60 down to 0, two places for each patch, and takes the
// first that exists. For series 8.4 the order is 8.4.60 under Downloads, 8.4.60 under archives,
// then 8.4.59, so a higher patch in archives wins over a lower one in Downloads. A patch above 60
// is not found.
base::Result<std::pair<std::string, std::string>> MySQLZip(const InstallEnv& env, const std::string& series) {
  std::vector<std::string> urls, versions;
  for (int n = 60; n >= 0; --n) {
    std::string v = series + "." + std::to_string(n);
    urls.push_back(env.sites->mysql + "/Downloads/MySQL-" + series + "/mysql-" + v + "-winx64.zip");
    urls.push_back(env.sites->mysql + "/archives/mysql-" + series + "/mysql-" + v + "-winx64.zip");
    // Pushed twice, once for each address, so that one index fits both vectors.
    versions.push_back(v);
    versions.push_back(v);
  }
  int i = FirstExisting(env.ctx, urls);
  if (i < 0) {
    // A cancelled or timed-out search must not be reported as a missing archive, so the context is
    // asked first.
    if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
    return base::Fail(base::ErrorKind::kNotFound, "no Windows archive of MySQL {} found on {}", series,
                      SiteHost(env.sites->mysql));
  }
  return std::pair{versions[i], urls[i]};
}

// Tries minors 40 to 0 and, within each, builds 3, 2 and 1, which makes 123 addresses. With 16.4-1
// and 16.4-2 both published, 16.4-2 is met first. The version returned is "16.4", without the
// build number.
base::Result<std::pair<std::string, std::string>> PGZip(const InstallEnv& env, const std::string& major) {
  std::vector<std::string> urls, versions;
  for (int n = 40; n >= 0; --n)
    for (int build : {3, 2, 1}) {
      std::string v = major + "." + std::to_string(n);
      urls.push_back(env.sites->edb + "/postgresql/postgresql-" + v + "-" + std::to_string(build) +
                     "-windows-x64-binaries.zip");
      versions.push_back(v);
    }
  int i = FirstExisting(env.ctx, urls);
  if (i < 0) {
    if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
    return base::Fail(base::ErrorKind::kNotFound, "no Windows archive of PostgreSQL {} found at EnterpriseDB",
                      major);
  }
  return std::pair{versions[i], urls[i]};
}

struct MariaDBZipInfo {
  std::string version, url, checksum;
};

// Accepts a series such as "11.4" or a full version such as "11.4.10". A series costs one more
// request, to find its newest release; then the release's file list gives the address and checksum
// of the Windows zip.
base::Result<MariaDBZipInfo> MariaDBZip(const InstallEnv& env, const std::string& series_or_version) {
  const std::string api = env.sites->mariadb + "/rest-api/mariadb";
  std::string version = series_or_version;
  if (!SafeVersion(version))
    return base::Fail(base::ErrorKind::kInvalid, "invalid MariaDB version {}", base::Quote(version));
  // Fewer than two dots means a series: "11.4" has one, "11.4.10" has two and skips the lookup.
  if (std::count(version.begin(), version.end(), '.') < 2) {
    std::string text = BRV_TRY(GetText(env.ctx, api + "/" + version + "/"));
    std::vector<std::string> releases;
    try {
      auto j = base::ParseJSON<nlohmann::json>(text);
      if (j.is_object() && j.contains("releases") && j["releases"].is_object())
        for (auto it = j["releases"].begin(); it != j["releases"].end(); ++it) releases.push_back(it.key());
    } catch (const std::exception&) {
      // An answer that cannot be parsed ends up like one without releases: the check below reports
      // that none was found.
      releases.clear();
    }
    if (releases.empty())
      return base::Fail(base::ErrorKind::kNotFound, "no MariaDB {} release found", version);
    // The arguments are swapped to sort newest first. The order is by version and not by text,
    // which would put 11.4.9 ahead of 11.4.10.
    std::sort(releases.begin(), releases.end(),
              [](const auto& a, const auto& b) { return VersionLess(b, a); });
    version = releases.front();
    // The name now comes from the site's answer and goes into an address and a folder name, so it
    // is checked again even though the caller's series passed. Exactly two dots are required.
    if (!SafeVersion(version) || std::count(version.begin(), version.end(), '.') != 2)
      return base::Fail(base::ErrorKind::kInvalid, "MariaDB's release list names an invalid version {}",
                        base::Quote(version));
  }
  std::string text = BRV_TRY(GetText(env.ctx, api + "/" + version + "/"));
  nlohmann::json j;
  try {
    j = base::ParseJSON<nlohmann::json>(text);
  } catch (const std::exception&) {
    return base::Fail(base::ErrorKind::kCorrupt, "MariaDB release {}: the answer is not valid JSON", version);
  }
  std::string want = "mariadb-" + version + "-winx64.zip";
  if (j.is_object() && j.contains("release_data") && j["release_data"].is_object())
    for (const auto& entry : j["release_data"]) {
      if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_array()) continue;
      for (const auto& f : entry["files"]) {
        // The exact file name picks the zip out of a list that may also hold other packages of the
        // same release, such as an .msi.
        if (!f.is_object() || f.value("file_name", std::string()) != want) continue;
        MariaDBZipInfo info;
        info.version = version;
        info.url = f.value("file_download_url", std::string());
        // Over HTTPS even when the answer names plain HTTP (a loopback site stays as it is: it
        // has no TLS, and plain HTTP to anywhere else is refused below anyway).
        if (auto p = info.url.find("http://"); p != std::string::npos && !SafeURL(info.url))
          info.url.replace(p, 7, "https://");
        if (f.contains("checksum") && f["checksum"].is_object())
          info.checksum = f["checksum"].value("sha256sum", std::string());
        if (!SafeURL(info.url))
          return base::Fail(base::ErrorKind::kInvalid,
                            "MariaDB {}: the download address {} is not a plain https address", version,
                            base::Quote(info.url));
        // There is no way round the checksum for MariaDB: allow_unverified is not consulted, and a
        // malformed value stops the install before the archive is requested.
        if (!SafeSHA256(info.checksum))
          return base::Fail(base::ErrorKind::kInvalid,
                            "MariaDB {}: the published SHA-256 {} is not a SHA-256", version,
                            base::Quote(info.checksum));
        return info;
      }
    }
  return base::Fail(base::ErrorKind::kNotFound, "MariaDB {} has no Windows archive", version);
}

}  // namespace

// Vendors put everything below one top folder whose name carries the version, so selectors match
// on what follows it. A name without a slash is returned whole.
std::string StripTop(std::string_view name) {
  auto slash = name.find('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A selector maps a member name to its target path, or to an empty string to skip it. Here
// "rclone-v1.68.2-windows-amd64/rclone.exe" matches, while the same file one folder deeper does
// not.
Selector RcloneSelector(const std::string& folder, std::string_view os) {
  std::string want = os == "windows" ? "rclone.exe" : "rclone";
  return [folder, want](const std::string& m) {
    return StripTop(m) == want ? Joined(folder, want) : std::string();
  };
}

Selector MySQLSelector(const std::string& folder) {
  return [folder](const std::string& m) {
    std::string s = StripTop(m), last = LastOf(s);
    if (s.rfind("bin/", 0) != 0) return std::string();
    // Debug builds of the libraries are left out. Only the last part of the name is kept, so a DLL
    // from a folder below bin would land directly in bin.
    if (MySQLExes().count(last) || (EndsWith(last, ".dll") && !EndsWith(last, "-debug.dll")))
      return Joined(folder, "bin/" + last);
    return std::string();
  };
}

Selector MariaDBSelector(const std::string& folder) {
  return [folder](const std::string& m) {
    std::string s = StripTop(m), last = LastOf(s);
    if (s.rfind("bin/", 0) == 0 && (MariaDBExes().count(last) || EndsWith(last, ".dll")))
      return Joined(folder, "bin/" + last);
    // Unlike bin, share keeps its inner folders, so share/english/errmsg.sys stays in english. The
    // test suite's files are dropped at whatever depth they sit.
    if (s.rfind("share/", 0) == 0 && s.find("/mysql-test/") == std::string::npos) return Joined(folder, s);
    return std::string();
  };
}

Selector PostgreSQLSelector(const std::string& folder) {
  return [folder](const std::string& m) {
    std::string s = StripTop(m);
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s.rfind("bin/", 0) != 0 && s.rfind("lib/", 0) != 0 && s.rfind("share/", 0) != 0) return std::string();
    // The graphical tools are dropped: pgAdmin wherever the name appears, StackBuilder in either
    // letter case, and the wx libraries in bin. Everything else in bin, lib and share keeps its
    // path.
    if (s.find("pgAdmin") != std::string::npos || lower.rfind("bin/stackbuilder", 0) == 0 ||
        s.rfind("bin/wx", 0) == 0)
      return std::string();
    return Joined(folder, s);
  };
}

base::Result<int> Unzip(const std::string& archive, const std::string& folder, const Selector& select,
                        base::Writer& out) {
  // First pass: every member's name and target is checked before anything is written.
  {
    ArchiveReader r;
    if (archive_read_open_filename(r.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
      return base::Fail(base::ErrorKind::kCorrupt, "{}: {}", archive, archive_error_string(r.a));
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
      std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
      // Must come before the check, so that "..\evil.exe" is seen as a ".." part. The second pass
      // repeats it so that the selector decides on the same names there.
      std::replace(name.begin(), name.end(), '\\', '/');
      if (UnsafeMember(name))
        return base::Fail(
            base::ErrorKind::kCorrupt,
            "the archive holds a member named {} that would be written outside its folder — nothing "
            "was installed",
            base::Quote(name));
      if (archive_entry_filetype(e) == AE_IFDIR) continue;
      // A link could lead a later write out of the folder, so a selected member has to be a
      // regular file. Links nobody selects are passed over.
      if (archive_entry_filetype(e) != AE_IFREG && !select(name).empty())
        return base::Fail(base::ErrorKind::kCorrupt,
                          "the archive member {} is not a plain file — nothing was installed",
                          base::Quote(name));
      std::string target = select(name);
      if (!target.empty() && !Inside(folder, target))
        return base::Fail(base::ErrorKind::kCorrupt,
                          "the archive member {} would be written outside {} — nothing was installed",
                          base::Quote(name), folder);
    }
    // The loop also ends on a read error, and only a clean end of the archive lets the second pass
    // begin.
    if (rc != ARCHIVE_EOF)
      return base::Fail(base::ErrorKind::kCorrupt, "{}: {}", archive, archive_error_string(r.a));
  }
  ArchiveReader r;
  if (archive_read_open_filename(r.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return base::Fail(base::ErrorKind::kCorrupt, "{}: {}", archive, archive_error_string(r.a));
  int count = 0;
  archive_entry* e = nullptr;
  while (archive_read_next_header(r.a, &e) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string target = select(name);
    if (target.empty()) continue;
    std::error_code ec;
    // Folder members are skipped, so the folders a file needs are made here. Folders without a
    // selected file do not appear.
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec)
      return base::Fail(base::ErrorKind::kIo, "mkdir {}: {}", fs::path(target).parent_path().string(),
                        ec.message());
    // Written under another name and renamed once complete, so the target's name never stands for
    // a file cut short by an error.
    std::string part = target + ".part";
    auto f = base::FileWriter::Create(part, 0755);
    if (!f) return base::Fail(f.error());
    base::Status st;
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(r.a, buf, sizeof buf)) > 0)
      if (st = (*f)->Write(std::as_bytes(std::span<const char>(buf, static_cast<size_t>(n)))); !st) break;
    if (st && n < 0) st = base::Fail(base::ErrorKind::kCorrupt, "{}", archive_error_string(r.a));
    // Close runs even after a failed write, and its own error counts only when nothing failed
    // before it. The first cause is the one reported.
    if (auto cst = (*f)->Close(); st && !cst) st = cst;
    if (st) {
      fs::remove(target, ec);
      fs::rename(part, target, ec);
      if (ec) st = base::Fail(base::ErrorKind::kIo, "{}", ec.message());
    }
    if (!st) {
      fs::remove(part, ec);
      return base::Fail(base::Wrap(st.error(), "{}", target));
    }
    ++count;
  }
  BRV_TRY(Say(out, fmt::format("unpacked {} file(s)\n", count)));
  // Zero is not an error here; the callers decide that nothing unpacked means the wrong archive.
  return count;
}

base::Result<std::string> InstallRclone(const InstallEnv& env, const std::string& folder) {
  std::string text = BRV_TRY(GetText(env.ctx, env.sites->rclone + "/version.txt"));
  std::vector<std::string> fields;
  {
    std::string w;
    for (char ch : text) {
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        if (!w.empty()) fields.push_back(std::move(w));
        w.clear();
      } else {
        w += ch;
      }
    }
    if (!w.empty()) fields.push_back(w);
  }
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  // The expected text is "rclone v1.68.2": the second word is the version and keeps its "v", which
  // the addresses below need.
  if (fields.size() < 2 || fields[1].empty() || fields[1][0] != 'v')
    return base::Fail(base::ErrorKind::kCorrupt, "unexpected rclone version.txt: {}", base::Quote(trimmed));
  std::string version = fields[1];
  // The version becomes part of addresses and file names: only a plain version is taken.
  if (!SafeVersion(version))
    return base::Fail(base::ErrorKind::kInvalid,
                      "unexpected rclone version {} in version.txt — nothing was installed",
                      base::Quote(version));
  std::string os = env.platform->os, arch = env.platform->arch;
  std::string archive = "rclone-" + version + "-" + os + "-" + arch + ".zip";
  std::string sums = BRV_TRY(GetText(env.ctx, env.sites->rclone + "/" + version + "/SHA256SUMS"));
  std::string checksum;
  {
    size_t start = 0;
    while (start < sums.size()) {
      size_t nl = sums.find('\n', start);
      std::string line = sums.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? sums.size() : nl + 1;
      std::vector<std::string> f;
      std::string w;
      // The added space ends the last word of the line, so no separate step is needed after the
      // loop.
      for (char ch : line + " ") {
        if (ch == ' ' || ch == '\t' || ch == '\r') {
          if (!w.empty()) f.push_back(std::move(w));
          w.clear();
        } else {
          w += ch;
        }
      }
      // Only lines of exactly two words count, and the name must match in full. If the archive is
      // listed twice, the later line wins.
      if (f.size() == 2 && f[1] == archive) checksum = f[0];
    }
  }
  if (checksum.empty())
    return base::Fail(base::ErrorKind::kNotFound, "{} is not listed in rclone's SHA256SUMS", archive);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::ErrorKind::kIo, "mkdir {}: {}", folder, ec.message());
  // Unpacking goes straight into the shared tools folder, without a fresh folder and swap, because
  // that folder also holds the other tools and must not be replaced as a whole.
  std::string part = Joined(folder, ".brevane-" + archive);
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } rm{part};
  BRV_TRY(
      Download(env, env.sites->rclone + "/" + version + "/" + archive, part, checksum, kMaxRcloneArchive));
  int n = BRV_TRY(Unzip(part, folder, RcloneSelector(folder, os), *env.out));
  if (n == 0) return base::Fail(base::ErrorKind::kNotFound, "rclone was not found in the archive");
  return version;
}

base::Status InstallWindows(const InstallEnv& env, const Component& c) {
  const std::string& dir = env.platform->tools_dir;
  if (dir.empty()) return base::Fail(base::ErrorKind::kInvalid, "the tools folder is unknown");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::ErrorKind::kIo, "cannot write to {}: {}", dir, ec.message());
  if (c.kind == "rclone") {
    std::string v = BRV_TRY(InstallRclone(env, dir));
    return Say(*env.out, fmt::format("rclone {} installed in {}\n", v, dir));
  }
  if (c.kind == "mysql-client") {
    if (!SafeVersion(c.version))
      return base::Fail(base::ErrorKind::kInvalid, "invalid MySQL series {}", base::Quote(c.version));
    // MySQL publishes no checksum beside its archives: refused before any probe unless allowed.
    if (!env.allow_unverified)
      return base::Fail(UncheckedRefused("the Windows archive of MySQL " + c.version));
    auto [version, url] = BRV_TRY(MySQLZip(env, c.version));
    // The folder name carries the full version, so 8.4.2 and 8.4.3 can stand side by side.
    std::string folder = Joined(dir, "mysql-" + version);
    return FetchZip(env, url, "", folder, MySQLSelector, "MySQL " + version);
  }
  if (c.kind == "mariadb-client" || c.kind == "mariadb-backup") {
    MariaDBZipInfo z = BRV_TRY(MariaDBZip(env, c.version));
    std::string folder = Joined(dir, "mariadb-" + z.version);
    // The client and the backup tool come from one archive, so whichever is installed second stops
    // here. The file is a sign of a complete folder because FetchZip puts the folder in place only
    // after all of it is unpacked. The release lookup still runs first, since it supplies the
    // version in the folder's name.
    if (fs::exists(fs::path(folder) / "bin" / "mariadb-backup.exe", ec))
      return Say(*env.out, fmt::format("MariaDB {} is already unpacked in {}\n", z.version, folder));
    return FetchZip(env, z.url, z.checksum, folder, MariaDBSelector, "MariaDB " + z.version);
  }
  if (c.kind == "postgresql-client") {
    if (!SafeVersion(c.version))
      return base::Fail(base::ErrorKind::kInvalid, "invalid PostgreSQL major {}", base::Quote(c.version));
    if (!env.allow_unverified)
      return base::Fail(UncheckedRefused("EnterpriseDB's Windows archive of PostgreSQL " + c.version));
    auto [version, url] = BRV_TRY(PGZip(env, c.version));
    // Named by the major alone, so 16.4 replaces 16.3 in postgresql-16 and the path stays the same
    // across minor updates.
    std::string folder = Joined(dir, "postgresql-" + c.version);
    return FetchZip(env, url, "", folder, PostgreSQLSelector, "PostgreSQL " + version);
  }
  return base::Fail(base::ErrorKind::kInvalid, "{} cannot be installed on Windows", c.label);
}

}  // namespace brevane::toolinstall
