// An agent's own update: the release staged beside its program file and the swap into it.

#include "internal/update/agent_swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brevane::update {

namespace {

// The struct's own probe wins. Without one the hook is looked up at call time, so a ProbeHook set
// after the Swap was built still counts.
base::Status RunProbe(const Swap& s, const base::ContextPtr& ctx, const std::string& path,
                      const std::string& version) {
  if (s.probe) return s.probe(ctx, path, version);
  return ProbeHook()(ctx, path, version);
}

}  // namespace

std::string Swap::Problem() const {
  if (dir.empty()) return "it has no state directory to keep updates in";
  if (keys.empty())
    return "this build trusts no release signing key, and agents only install signed releases";
  std::error_code ec;
  std::filesystem::create_directories(Dir(dir), ec);
  if (ec) return "it cannot write its state directory (" + ec.message() + ")";
  ::chmod(Dir(dir).c_str(), 0700);
  // The test is made on the staging path beside exe, where Stage puts the download, not on exe
  // itself.
  if (auto st = Writable(NewPath(exe)); !st)
    return "it cannot replace its binary (" + st.error().Message() + ")";
  return {};
}

base::Result<Staged> Swap::Stage(const base::ContextPtr& ctx, const std::string& server,
                                 const std::string& version,
                                 const std::function<void(int64_t, int64_t)>& progress,
                                 const std::vector<std::string>& candidates) const {
  if (keys.empty())
    return base::Fail(base::ErrorKind::kPermission,
                      "only signed releases are installed, and this build trusts no release signing key");
  std::string want = NormalizeVersion(version);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(c, ec)) continue;
    // A candidate that fails its probe is passed over without an error. The first that passes ends
    // the work with an empty new_exe, which makes Apply and Discard do nothing.
    if (RunProbe(*this, ctx, c, want)) return Staged{want, "", ""};
  }
  Release rel = BRV_TRY(via.FetchVersion(ctx, server, want, keys));
  if (rel.signed_by.empty())
    return base::Fail(base::ErrorKind::kPermission, "release {} refused: its signature was not verified",
                      rel.version);
  File f = BRV_TRY(rel.For(kPlatform));
  std::string dest = NewPath(exe);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
  BRV_TRY(via.Download(ctx, f.url, f.sha256, f.size, dest, progress));
  if (auto st = RunProbe(*this, ctx, dest, want); !st) {
    ::unlink(dest.c_str());
    return base::Fail(st.error());
  }
  return Staged{want, rel.signed_by, dest};
}

// The program file is replaced last: by then the old program is kept and the pending record is on
// disk, so the first start of the new version finds the record in Boot::Start and can count its
// attempts. Each failure on the way deletes the staged file.
base::Status Swap::Apply(const Staged& s, const std::string& by) const {
  if (s.new_exe.empty()) return base::Ok();
  if (auto st = SavePrevious(dir, running.empty() ? exe : running, version); !st) {
    ::unlink(s.new_exe.c_str());
    return st;
  }
  // db_path and snapshot stay empty, so Boot::Fail skips its snapshot check and rolls back the
  // program alone.
  Pending p;
  p.kind = "update";
  p.from_version = version;
  p.to_version = s.version;
  p.exe = exe;
  p.new_exe = s.new_exe;
  p.previous = PreviousExe(dir);
  p.by = by;
  p.started_at = std::chrono::system_clock::now();
  if (auto st = SavePending(dir, p); !st) {
    ::unlink(s.new_exe.c_str());
    return st;
  }
  if (auto st = ReplaceBinary(exe, s.new_exe); !st) {
    // Without this, the next start of the old version would find a record for an update that was
    // already reported as failed here.
    ClearPending(dir);
    ::unlink(s.new_exe.c_str());
    return base::Fail(base::Wrap(st.error(), "replacing {}", exe));
  }
  return base::Ok();
}

void Swap::Discard(const Staged& s) const {
  if (!s.new_exe.empty()) ::unlink(s.new_exe.c_str());
}

}  // namespace brevane::update
