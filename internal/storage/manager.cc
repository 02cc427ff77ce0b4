// The storage manager: backends from catalogue records, and the cache of obscured passwords.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/auth/auth.h"
#include "internal/execx/execx.h"
#include "internal/storage/internal.h"
#include "internal/store/store.h"

namespace brevane::storage {

// Turns catalogue records into backends and keeps obscured passwords so that rclone need not run
// again for the same secret. NewManager prepares a private temporary folder, clearing remains from
// it, before the manager exists. Get then picks the local backend or one driven by rclone, for
// which it needs the program's path and a finished config section. obs_mu_ guards obs_cache_ and
// is not held while rclone runs.
Manager::Manager(store::Store* catalogue, std::string tmp_dir, RcloneFn rclone, FlagsFn flags)
    : store_(catalogue), tmp_dir_(std::move(tmp_dir)), rclone_(std::move(rclone)), flags_(std::move(flags)) {}

std::unique_ptr<Manager> NewManager(store::Store* catalogue, std::string folder, Manager::RcloneFn rclone,
                                    Manager::FlagsFn flags) {
  std::error_code ec;
  // Missing folders are made private; the folder itself is made private even when it existed, since
  // the files in it hold credentials while rclone runs.
  std::vector<std::filesystem::path> missing;
  // Climbs from the folder to the first parent that exists. The test against parent_path ends the
  // climb at the root, which is its own parent.
  for (std::filesystem::path p = std::filesystem::absolute(folder, ec);
       !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Collected innermost first, so made in reverse: a folder needs its parent.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  if (DIR* d = ::opendir(folder.c_str())) {
    // Names are gathered first and removed after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.starts_with("op-")) stale.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : stale) std::filesystem::remove_all(std::filesystem::path(folder) / n, ec);
  }
  return std::make_unique<Manager>(catalogue, std::move(folder), std::move(rclone), std::move(flags));
}

base::Result<std::unique_ptr<Backend>> Manager::Get(const store::Storage& st) {
  // Decided before rclone is looked up, so local storages work without it installed.
  if (st.type == "local") return newLocal(st.config);
  std::string bin = rclone_ ? rclone_() : std::string();
  if (bin.empty()) {
    return base::Fail(base::ErrorKind::kUnavailable,
                      "rclone is not installed — it is required for storage type {} (see the System page)",
                      st.type);
  }
  auto section = BRV_TRY(buildSection(st.type, st.config, bin));
  return std::unique_ptr<Backend>(
      std::make_unique<RcloneBackend>(*this, st, std::move(section), std::move(bin)));
}

base::Result<std::string> Manager::obscure(const std::string& rclone_path, const std::string& secret) {
  if (secret.empty()) return std::string();
  std::string key = rclone_path;
  // The zero byte keeps the two parts apart: "/a" with "bc" and "/ab" with "c" would otherwise
  // share a key. The hash then keeps the plain secret out of the cache's keys.
  key.push_back('\0');
  key += secret;
  key = auth::SHA256Hex(key);
  {
    std::lock_guard lock(obs_mu_);
    if (auto it = obs_cache_.find(key); it != obs_cache_.end()) return it->second;
  }
  // The secret goes to rclone on its standard input, never on its command line.
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  execx::Cmd cmd(ctx, rclone_path, {"obscure", "-"});
  auto in = base::StringReader(secret);
  base::StringWriter out;
  cmd.SetStdin(in.get());
  cmd.SetStdout(&out);
  cmd.SetWaitDelay(std::chrono::seconds(15));
  if (auto st = cmd.Run(); !st) return base::Fail(base::Wrap(st.error(), "rclone obscure"));
  std::string result = TrimSpace(out.str);
  // An empty answer is an error and is not cached, so the next call tries again.
  if (result.empty()) return base::Fail(base::ErrorKind::kToolFailed, "rclone obscure: empty output");
  std::lock_guard lock(obs_mu_);
  // Two callers may have run rclone for the same secret at once; the later result simply replaces
  // the earlier one.
  obs_cache_[key] = result;
  return result;
}

}  // namespace brevane::storage
