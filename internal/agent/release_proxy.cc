// The release proxy: an agent fetches the files of its self-update through its server, which
// relays them from the release server it is configured with. The agent needs no route to the
// internet and verifies what it gets exactly as if it came from the release server.

#include <cctype>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/httpc/httpc.h"
#include "internal/httpx/httpx.h"
#include "internal/update/update.h"

namespace brevane::agent {

namespace {

constexpr int64_t kReleaseFileLimit = 512LL << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }

// One or more digits from i; false when there is none.
bool Digits(std::string_view s, size_t& i) {
  size_t from = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > from;
}

// "brevane-" os "-" processor, each lower-case letters and digits, with an optional ".exe".
bool ProgramFileName(std::string_view s) {
  if (!s.starts_with("brevane-")) return false;
  s.remove_prefix(8);
  if (s.ends_with(".exe")) s.remove_suffix(4);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != dash && !IsLowerAlnum(s[i])) return false;
  return true;
}

}  // namespace

// latest.json and its signature; under a version folder (an optional "v", three numbers joined
// by dots, then letters, digits and ".+-") that version's release.json, its signature and the
// program files. Nothing with "..".
bool ReleaseFileName(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  if (name == "latest.json" || name == "latest.json.sig") return true;
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view folder = name.substr(0, slash), file = name.substr(slash + 1);
  size_t i = 0;
  if (i < folder.size() && folder[i] == 'v') ++i;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= folder.size() || folder[i] != '.') return false;
      ++i;
    }
    if (!Digits(folder, i)) return false;
  }
  for (; i < folder.size(); ++i) {
    char c = folder[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) return false;
  }
  return file == "release.json" || file == "release.json.sig" || ProgramFileName(file);
}

base::Result<std::string> ReleaseUpstreamURL(const std::string& release_server, std::string_view name) {
  auto manifest = BRV_TRY(update::ManifestURL(release_server));
  std::string url;
  if (name == "latest.json") {
    url = manifest;
  } else if (name == "latest.json.sig") {
    url = update::SignatureURL(manifest);
  } else {
    auto parts = BRV_TRY(httpc::ParseURL(manifest));
    std::string folder = parts.path.substr(0, parts.path.rfind('/') + 1);
    // The name passed the pattern: no "..", no "//", nothing to clean but what it joins.
    url = BRV_TRY(httpc::WithPath(manifest, folder + std::string(name)));
  }
  // The query is dropped: versioned files are looked up beside the manifest, whatever it carries.
  return httpc::WithPath(url, BRV_TRY(httpc::ParseURL(url)).path);
}

void Manager::ServeRelease(httpx::ResponseWriter& w, httpx::Request& r, const std::string& file,
                           const std::function<std::string()>& release_url) {
  auto id = Authenticate(w, r);
  if (!id) return;
  if (!ReleaseFileName(file)) {
    httpx::Error(w, "not a release file", 404);
    return;
  }
  std::string server = release_url ? release_url() : std::string();
  if (server.empty()) {
    httpx::Error(w, "no release server is configured on the Brevane server (Settings \xe2\x86\x92 Updates)",
                 503);
    return;
  }
  auto upstream = ReleaseUpstreamURL(server, file);
  if (!upstream) {
    httpx::Error(w, upstream.error().Message(), 502);
    return;
  }
  const bool program = file.find("/brevane-") != std::string::npos;
  httpc::Request req;
  req.method = "GET";
  req.url = *upstream;
  req.headers = {{"Cache-Control", "no-cache"}};
  req.ca_file = release_ca_file;
  req.timeout = std::chrono::milliseconds(0);
  bool started = false, too_large = false;
  int64_t sent = 0;
  req.on_head = [&](long status, const std::string&, int64_t length) -> base::Status {
    if (length > kReleaseFileLimit) {
      too_large = true;
      return base::Fail(base::ErrorKind::kInvalid, "the release file is too large");
    }
    if (program && status == 200) {
      if (logf) logf(fmt::format("agent #{} downloads {} through Brevane", *id, file));
    }
    std::string_view n(file);
    w.Header().Set("Content-Type", n.ends_with(".json") ? "application/json" : "application/octet-stream");
    if (length >= 0) w.Header().Set("Content-Length", std::to_string(length));
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(static_cast<int>(status));
    started = true;
    return base::Ok();
  };
  req.on_data = [&](std::string_view chunk) -> base::Status {
    if (sent + static_cast<int64_t>(chunk.size()) > kReleaseFileLimit)
      return base::Fail(base::ErrorKind::kInvalid, "the release file is too large");
    sent += static_cast<int64_t>(chunk.size());
    return w.Write(chunk);
  };
  auto res = httpc::Do(r.Context(), req);
  if (started) {
    // Cut after the header: the agent sees a broken transfer, never a whole file.
    if (!res) w.Abort();
    return;
  }
  if (!res) {
    if (too_large) {
      httpx::Error(w, "the release file is too large", 502);
      return;
    }
    httpx::Error(w, "cannot reach the release server: " + res.error().Message(), 502);
  }
}

}  // namespace brevane::agent
