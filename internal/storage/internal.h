#pragma once
// The storage package's own declarations, shared between its files and its tests; not for other packages.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/oauth.h"
#include "internal/storage/storage.h"
#include "internal/storage/types.h"
#include "internal/store/servers.h"

namespace brevane::execx {
class Cmd;
}

namespace brevane::storage {

// ASCII white space removed at both ends.
std::string TrimSpace(std::string_view s);
// "1", "on", "yes" or "true" after trimming, in any letter case.
bool on(std::string_view value);
bool isTrue(std::string_view value);
// Whether a field's conditions hold for the settings.
bool Applies(const Field& f, const Settings& settings);
// A size for messages: "512 B", "1.5 KiB", "1024.0 KiB".
std::string humanBytes(int64_t n);

// Trimmed and compacted as JSON; when that fails the text with carriage returns and line feeds removed.
std::string compactJSON(std::string_view text);
// The `expiry` of an OAuth token text; the zero time (the epoch value) when it cannot be read.
std::chrono::system_clock::time_point tokenExpiry(std::string_view token);

// One HTTP exchange bound to ctx (the body of the answer is limited to 1 MiB).
struct HttpResponse {
  long status = 0;
  std::string body;
};
base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const std::string& method,
                                  const std::string& url, const std::vector<std::string>& headers,
                                  const std::string& body);
// Go-compatible query escaping and parsing (form encoding: blanks as "+").
std::string QueryEscape(std::string_view s);
base::Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view query);
// The OneDrive lookup against a given Graph address.
base::Result<OneDriveInfo> DiscoverOneDriveAt(const base::ContextPtr& ctx, const std::string& url,
                                              const std::string& access_token);

// The local-folder backend of a settings map ("no path configured" without a path).
base::Result<std::unique_ptr<Backend>> newLocal(const Settings& settings);

// Keeps the last max bytes written to it; thread-safe.
class TailBuffer final : public base::Writer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  base::Status Write(std::span<const std::byte> data) override;
  // The kept bytes trimmed of white space.
  std::string String() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::string buf_;
};

// "rclone: <failure>", or with the last six lines of the error output: "rclone: <failure>: a | b | c".
base::Error rcloneErr(const base::Error& failure, std::string_view tail);
// rclone's answers for a missing file or folder.
bool isNotFound(const base::Error& err);
bool isNotFound(const base::Status& st);
// The percentage of the last progress statistic in a block of rclone's error output.
std::optional<int> lastProgress(std::string_view block);
// The bytes transferred so far in one of rclone's one-line statistics lines ("... NOTICE:   1.5 MiB /
// 3 MiB, 50%, ..."), as rclone rounds them; none for any other line.
std::optional<int64_t> statsTransferred(std::string_view line);

// What an rclone backend and the streams it opened share; kept alive by whichever lives longest.
struct RcloneShared {
  RcloneShared(Manager& manager, store::Storage record, Manager::Section sec, std::string program)
      : m(manager),
        st(std::move(record)),
        section(std::move(sec.entries)),
        root(std::move(sec.root)),
        bin(std::move(program)) {}

  // The rclone path of a storage path ("brevane:bucket/prefix/x"); "invalid path" for a path that
  // cannot name a file.
  base::Result<std::string> remote(std::string_view path) const;
  // Writes the section into a new private file in the manager's folder; its path.
  base::Result<std::string> writeConfig();
  // Takes over a token that rclone refreshed in the file, when it is newer than the stored one.
  void syncToken(const std::string& config_file);
  // A copy of the section's entries.
  std::map<std::string, std::string> Section() const;
  // The storage's secrets as they could show up in rclone's output.
  std::vector<std::string> Secrets() const;
  // rcloneErr with the secrets masked out of the tail.
  base::Error Failure(const base::Error& failure, const TailBuffer& tail) const;

  Manager& m;
  const store::Storage st;
  std::map<std::string, std::string> section;  // guarded by the manager's sync_mu
  const std::string root;
  const std::string bin;
};

// The rclone backend: one rclone process per operation, with the section written to a private file.
class RcloneBackend final : public Backend {
 public:
  RcloneBackend(Manager& m, store::Storage st, Manager::Section section, std::string bin)
      : s_(std::make_shared<RcloneShared>(m, std::move(st), std::move(section), std::move(bin))) {}

  base::Result<Usage> About(const base::ContextPtr& ctx) override;
  base::Status DeleteDir(const base::ContextPtr& ctx, const std::string& dir) override;
  base::Status DeleteFile(const base::ContextPtr& ctx, const std::string& path) override;
  std::string Describe() const override;
  base::Result<int64_t> DirSize(const base::ContextPtr& ctx, const std::string& dir) override;
  base::Status Download(const base::ContextPtr& ctx, const std::string& path, const std::string& local_file,
                        const Op* op) override;
  base::Result<std::vector<Entry>> FindFiles(const base::ContextPtr& ctx, const std::string& dir,
                                             const std::string& name, int max_depth) override;
  bool IsLocal() const override { return false; }
  base::Result<std::vector<Entry>> List(const base::ContextPtr& ctx, const std::string& dir) override;
  std::string LocalPath(const std::string&) const override { return {}; }
  base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::ContextPtr& ctx,
                                                       const std::string& path) override;
  base::Status PutStream(const base::ContextPtr& ctx, const std::string& path, base::Reader& src,
                         const Op* op) override;
  base::Result<std::string> ReadFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<std::string> Test(const base::ContextPtr& ctx) override;
  std::string Type() const override { return s_->st.type; }
  base::Status UploadDir(const base::ContextPtr& ctx, const std::string& local_dir, const std::string& dir,
                         const Op* op) override;

  RcloneShared& shared() { return *s_; }

  // One prepared rclone call: the command, its error-output tail and its clean-up.
  struct Prepared;
  base::Result<std::unique_ptr<Prepared>> prepare(const base::ContextPtr& ctx, const Op* op, bool progress,
                                                  std::vector<std::string> args);
  // Runs an rclone call to its end; its standard output.
  base::Result<std::string> run(const base::ContextPtr& ctx, const Op* op, bool progress,
                                std::vector<std::string> args);

 private:
  base::Result<std::vector<Entry>> ListJSON(const base::ContextPtr& ctx, const std::string& dir,
                                            std::vector<std::string> extra);

  std::shared_ptr<RcloneShared> s_;
};

}  // namespace brevane::storage
