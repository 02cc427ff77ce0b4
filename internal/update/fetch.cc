// Release server URLs, manifest fetches with their caps and time limit, and the checked download.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/base/stall.h"
#include "internal/httpc/httpc.h"
#include "internal/update/update.h"

namespace brevane::update {

namespace {

using base::ErrorKind;
using Json = nlohmann::ordered_json;

// A body of exactly 1,048,576 bytes is accepted and one of 1,048,577 is refused; SmallFetch makes
// that comparison.
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kSignatureLimit = 4096;
// 536,870,912 bytes. Download compares it with the expected size before it opens the file, and
// with the bytes counted after each flush.
constexpr int64_t kBinaryLimit = 512LL << 20;
// Download gathers network data up to this size, so disk writes, digest updates and progress calls
// come once per 256 KiB and not once per piece received.
constexpr size_t kChunk = 256 << 10;

// Text of nothing but whitespace gives an empty string. It needs the early return, since substr
// with npos as its start would throw.
std::string TrimText(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Gives error messages a short file name: a path of /r/latest.json yields "latest.json". A URL
// that does not parse is searched as plain text, and text without a slash comes back whole.
std::string LastElement(const std::string& url) {
  auto parts = httpc::ParseURL(url);
  std::string path = parts ? parts->path : url;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Judges the spelling of the host and looks nothing up, so another name that happens to resolve to
// this machine does not count. The host is taken by value because it is lowercased in place.
bool IsLoopbackHost(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  int a, b, c, d;
  // Catches trailing text: four numbers followed by anything more make sscanf return 5, and three
  // numbers make it return 3, so both are refused. %d also reads a minus sign, hence the lower
  // bounds in the check.
  char tail;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b >= 0 && b <= 255 && c >= 0 && c <= 255 && d >= 0 && d <= 255;
  return false;
}

using base::StallGuard;

// Whole seconds print without a fraction: 1000 ms gives "1 s" and 1500 ms gives "1.5 s".
std::string Seconds(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000)
                               : fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// The result of a successful SmallFetch. Its status is then 200, because other answers are turned
// into errors.
struct Small {
  std::string body;
  long status = 0;
};

// One manifest or signature file, at most limit bytes.
base::Result<Small> SmallFetch(const base::ContextPtr& ctx, const Via& via, const std::string& url,
                               size_t limit, long* status) {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  // Asks caches on the way to check with the server first, so that a newly published release is
  // not hidden by a stored copy.
  req.headers = {{"Cache-Control", "no-cache"}};
  // The extra headers are asked for by URL, so the manifest and its signature may be sent
  // different ones.
  if (via.headers)
    for (auto& h : via.headers(url)) req.headers.push_back(std::move(h));
  req.ca_file = via.ca_file;
  if (via.pin) req.pin_sha256 = via.pin(url);
  // The time limit for this request is the one carried by ctx, which Fetch sets from fetch_limit.
  req.timeout = std::chrono::milliseconds(0);
  // One byte more than allowed is let in so that the size check below can tell a full body from an
  // oversized one: with a limit of 4096, a body of 4097 bytes arrives and is refused by name.
  req.max_answer = limit + 1;
  auto r = httpc::Do(ctx, req);
  if (!r) {
    // A cancelled request is passed on as it is, so it does not read as an unreachable server.
    if (base::Is(r.error(), ErrorKind::kCanceled)) return base::Fail(r.error());
    return base::Fail(base::Wrap(r.error(), "cannot reach the release server"));
  }
  *status = r->status;
  // The status has been handed to the caller before this check, so Fetch can recognise a 404
  // although it gets an error. If no answer came, the caller's initial 0 stays.
  if (r->status != 200)
    return base::Fail(ErrorKind::kUnavailable, "release server: {} returned {}", httpc::Redacted(url),
                      r->status_text);
  if (r->body.size() > limit) return base::Fail(ErrorKind::kInvalid, "{} is too large", LastElement(url));
  return Small{std::move(r->body), r->status};
}

}  // namespace

// One shared value for callers to compare with base::Is. Fetch returns it under a longer text, and
// FetchVersion relies on the match still holding.
const base::Error& ErrNoManifest() {
  static const base::Error e = base::Error::Sentinel(ErrorKind::kNotFound, "no such manifest");
  return e;
}

// Plain HTTP goes to this machine only: a release fetched over the network must come over TLS,
// whatever the environment says, since a signature does not keep the download's content private
// and a network path that can be read can also be held up or replayed.
bool PlainHTTPAllowed(const std::string& url) {
  // Looks at the host alone, so callers test the scheme themselves. A URL that cannot be parsed is
  // not allowed.
  auto p = httpc::ParseURL(url);
  return p && IsLoopbackHost(p->host);
}

// Accepts either a folder or the address of a manifest file. FetchVersion depends on the second
// form when it passes a release.json address back through Fetch.
base::Result<std::string> ManifestURL(const std::string& server) {
  std::string s = TrimText(server);
  if (s.empty()) return base::Fail(ErrorKind::kInvalid, "no release server configured");
  auto p = httpc::ParseURL(s);
  // The text must contain "://" itself, so a bare host name is refused whatever the parser makes
  // of it.
  if (!p || p->host.empty() || (p->scheme != "https" && p->scheme != "http") ||
      s.find("://") == std::string::npos)
    return base::Fail(ErrorKind::kInvalid, "invalid release server URL {}", base::Quote(s));
  if (p->scheme == "http" && !PlainHTTPAllowed(s))
    return base::Fail(ErrorKind::kInvalid, "the release server must use HTTPS ({})", s);
  // Only this copy is lowercased, for the suffix test. The returned URL keeps its case, since
  // paths can be case-sensitive: /x/Beta.JSON stays as written.
  std::string lower = p->path;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with(".json")) return httpc::ResolveURL(s, s);
  // Trailing slashes are dropped before the name is added, so /rel and /rel/ both give
  // /rel/latest.json, and a bare / gives /latest.json.
  std::string path = p->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto u = httpc::WithPath(s, path + "/latest.json");
  if (!u) return base::Fail(ErrorKind::kInvalid, "invalid release server URL {}", base::Quote(s));
  return u;
}

// The suffix is added to the path of the URL. Appending to the whole text is the fallback for a
// URL that cannot be parsed or rebuilt.
std::string SignatureURL(const std::string& manifest_url) {
  auto p = httpc::ParseURL(manifest_url);
  if (!p) return manifest_url + ".sig";
  auto u = httpc::WithPath(manifest_url, p->path + ".sig");
  return u ? *u : manifest_url + ".sig";
}

// Keys are written in the order they are set here, because Json is the ordered variant. A
// signature covers the exact bytes, so changing the order or the indentation makes an earlier
// signature of the same release useless. Strings must be valid UTF-8, or dump throws.
std::string EncodeRelease(const Release& r) {
  Json j;
  j["version"] = r.version;
  if (!r.released_at.empty()) j["released_at"] = r.released_at;
  if (!r.notes.empty()) j["notes"] = r.notes;
  if (!r.notes_url.empty()) j["notes_url"] = r.notes_url;
  Json files = Json::object();
  for (const auto& [k, f] : r.files) {
    Json fj{{"url", f.url}, {"sha256", f.sha256}};
    // Zero stands for an unknown size and is left out. Download skips its byte count check for it.
    if (f.size != 0) fj["size"] = f.size;
    files[k] = fj;
  }
  j["files"] = files;
  if (!r.signed_by.empty()) j["signed_by"] = r.signed_by;
  return j.dump(2);
}

// Library exceptions, from bad syntax or a value of the wrong type, become kInvalid errors here,
// so callers handle a Result only. A missing version or file field is no error at this point;
// Fetch and Release::For check those.
base::Result<Release> DecodeRelease(std::string_view text) {
  try {
    Json j = base::ParseJSON<Json>(text);
    if (!j.is_object()) return base::Fail(ErrorKind::kInvalid, "not a JSON object");
    Release r;
    // A null value counts as an absent key. A value of another type, such as the number 5 for a
    // version, throws and ends in the catch below.
    auto str = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    // A "signed_by" in the text is not read. Fetch sets that field from the key that verified the
    // signature, so a manifest cannot name its own signer.
    str("version", r.version);
    str("released_at", r.released_at);
    str("notes", r.notes);
    str("notes_url", r.notes_url);
    if (j.contains("files") && !j["files"].is_null()) {
      for (auto& [k, v] : j["files"].items()) {
        File f;
        if (v.contains("url") && !v["url"].is_null()) f.url = v["url"].get<std::string>();
        if (v.contains("sha256") && !v["sha256"].is_null()) f.sha256 = v["sha256"].get<std::string>();
        if (v.contains("size") && !v["size"].is_null()) f.size = base::IntegerAt<int64_t>(v["size"]);
        r.files[k] = f;
      }
    }
    return r;
  } catch (const std::exception& e) {
    return base::Fail(ErrorKind::kInvalid, "{}", e.what());
  }
}

// With keys given, the signature is checked over the bytes as received, before they are parsed.
// With no keys, no signature is requested and signed_by stays empty.
base::Result<Release> Via::Fetch(const base::ContextPtr& ctx, const std::string& server,
                                 const std::vector<PublicKey>& keys) const {
  auto url = BRV_TRY(ManifestURL(server));
  // Both requests share this one deadline, so a slow manifest leaves less time for the signature.
  auto fctx = base::WithTimeout(ctx, fetch_limit);
  long status = 0;
  auto manifest = SmallFetch(fctx, *this, url, kManifestLimit, &status);
  if (!manifest) {
    // A 404 gets the identity of ErrNoManifest but keeps the full text, so FetchVersion can treat
    // it differently from other failures.
    if (status == 404)
      return base::Fail(
          base::Error::WithText(ErrNoManifest(), "no such manifest: " + manifest.error().Message()));
    return base::Fail(manifest.error());
  }
  std::string signed_by;
  if (!keys.empty()) {
    std::string sig_url = SignatureURL(url);
    long sig_status = 0;
    auto sig = SmallFetch(fctx, *this, sig_url, kSignatureLimit, &sig_status);
    if (!sig) {
      // A missing signature is reported as a refusal, not as a missing manifest; otherwise
      // FetchVersion would carry on to the version's own folder.
      if (sig_status == 404)
        return base::Fail(
            ErrorKind::kPermission,
            "release refused: it is not signed ({} not found) and this installation only accepts "
            "signed releases",
            LastElement(sig_url));
      return base::Fail(sig.error());
    }
    auto key = Verify(manifest->body, sig->body, keys);
    if (!key) return base::Fail(base::Wrap(key.error(), "release refused"));
    signed_by = EncodePublicKey(*key);
  }
  auto rel = DecodeRelease(manifest->body);
  if (!rel) return base::Fail(base::Wrap(rel.error(), "latest.json is not valid JSON"));
  // Normalised before it is checked, so " v1.12.0 " is accepted and stored as "1.12.0".
  rel->version = NormalizeVersion(rel->version);
  if (!ParseVersion(rel->version).ok)
    return base::Fail(ErrorKind::kInvalid, "latest.json has an invalid version {}",
                      base::Quote(rel->version));
  rel->signed_by = signed_by;
  // Release::For resolves relative file URLs against this address.
  rel->manifest_url = url;
  return std::move(*rel);
}

base::Result<Release> Via::FetchVersion(const base::ContextPtr& ctx, const std::string& server,
                                        const std::string& version,
                                        const std::vector<PublicKey>& keys) const {
  std::string want = NormalizeVersion(version);
  // The version becomes a folder name in the URL below, so a separator in it could lead to another
  // path.
  if (!ParseVersion(want).ok || want.find_first_of("/\\") != std::string::npos)
    return base::Fail(ErrorKind::kInvalid, "invalid version {}", base::Quote(want));
  auto latest = Fetch(ctx, server, keys);
  if (latest && Compare(latest->version, want) == 0) return latest;
  // Only a missing latest manifest lets the search go on. A refused signature or a timeout, for
  // example, ends it here.
  if (!latest && !base::Is(latest.error(), ErrNoManifest())) return base::Fail(latest.error());
  auto url = BRV_TRY(ManifestURL(server));
  auto p = BRV_TRY(httpc::ParseURL(url));
  // From /rel/latest.json this keeps /rel/, so version 1.2.3 is looked for at
  // /rel/1.2.3/release.json.
  std::string folder = p.path.substr(0, p.path.rfind('/') + 1);
  auto vurl = BRV_TRY(httpc::WithPath(url, folder + want + "/release.json"));
  auto rel = Fetch(ctx, vurl, keys);
  if (!rel) {
    if (base::Is(rel.error(), ErrNoManifest()) && latest)
      return base::Fail(
          ErrorKind::kNotFound,
          "the release server offers no manifest of Brevane {} (its latest is {}; versions before "
          "1.10.0 have none of their own)",
          want, latest->version);
    return base::Fail(rel.error());
  }
  // A signature shows who signed the manifest, not that it lies in the right folder. Without this
  // check, a validly signed manifest of another version would be taken for the one requested.
  if (Compare(rel->version, want) != 0)
    return base::Fail(ErrorKind::kInvalid, "the manifest of Brevane {} says it is version {}", want,
                      rel->version);
  return rel;
}

// Returns a checked copy, with an absolute URL and a lowercase digest, and leaves the stored entry
// as it was. Download expects the digest in this form, because it compares hex text exactly.
base::Result<File> Release::For(const std::string& platform) const {
  auto it = files.find(platform);
  if (it == files.end() || it->second.url.empty())
    return base::Fail(ErrorKind::kNotFound, "release {} has no build for {}", version, platform);
  File f = it->second;
  f.sha256 = TrimText(f.sha256);
  for (auto& c : f.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool hex = f.sha256.size() == 64 && f.sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return base::Fail(ErrorKind::kInvalid, "release {}: invalid SHA-256 for {}", version, platform);
  // A relative name such as "brevane" in /r/1.11.1/release.json becomes /r/1.11.1/brevane. Without
  // a manifest address the URL must already be absolute, or the host check below refuses it.
  auto resolved =
      manifest_url.empty() ? base::Result<std::string>(f.url) : httpc::ResolveURL(manifest_url, f.url);
  auto parts = resolved ? httpc::ParseURL(*resolved)
                        : base::Result<httpc::URLParts>(std::unexpected(resolved.error()));
  if (!resolved || !parts || parts->host.empty())
    return base::Fail(ErrorKind::kInvalid, "release {}: invalid URL for {}", version, platform);
  // The scheme is judged after resolving, so relative and absolute URLs meet the same rule.
  bool ok = parts->scheme == "https" || (parts->scheme == "http" && PlainHTTPAllowed(*resolved));
  if (!ok) return base::Fail(ErrorKind::kInvalid, "release {}: the download URL must use HTTPS", version);
  f.url = *resolved;
  return f;
}

// Streams the body to dest while hashing it, and reports success only after the length, digest and
// sync have passed. A size of 0 means unknown. Once dest has been opened, any failure removes it.
base::Status Via::Download(const base::ContextPtr& ctx, const std::string& url, const std::string& sha256,
                           int64_t size, const std::string& dest,
                           const std::function<void(int64_t, int64_t)>& progress) const {
  int fd = -1;
  int64_t count = 0, total = -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return base::Fail(ErrorKind::kInternal, "cannot start a SHA-256 digest");
  std::string buffer;
  // Writes the whole buffer, going on after short or interrupted writes, and then adds the same
  // bytes to the digest and the count.
  auto flush = [&]() -> base::Status {
    size_t off = 0;
    while (off < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + off, buffer.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(ErrorKind::kIo, "write {}: {}", dest, std::strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md.get(), buffer.data(), buffer.size());
    count += static_cast<int64_t>(buffer.size());
    buffer.clear();
    // Stops a body that outgrows its announced length, or that had none, at most one chunk past
    // the cap.
    if (count > kBinaryLimit) return base::Fail(ErrorKind::kInvalid, "the release binary is too large");
    if (progress) progress(count, total);
    return base::Ok();
  };
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  if (headers) req.headers = headers(url);
  req.ca_file = ca_file;
  if (pin) req.pin_sha256 = pin(url);
  req.timeout = std::chrono::milliseconds(0);
  // What the sink refused, as opposed to a failure of the transfer itself.
  std::optional<base::Error> refused;
  // Keeps the sink's own error, so that it can be returned below without the wording of a failed
  // transfer.
  auto refuse = [&](base::Error e) -> base::Status {
    refused = e;
    return base::Fail(std::move(e));
  };
  // No fixed time limit fits downloads of very different sizes. The guard ends the transfer when
  // no data arrives for stall_limit.
  StallGuard guard(ctx, stall_limit);
  req.on_head = [&](long status, const std::string& status_text, int64_t length) -> base::Status {
    guard.Tick();
    if (status != 200)
      return refuse(base::Errorf(ErrorKind::kUnavailable, "download failed: {} returned {}", LastElement(url),
                                 status_text));
    // The size from the manifest takes precedence over the length the server announces.
    total = size > 0 ? size : length;
    if (total > kBinaryLimit)
      return refuse(base::Errorf(ErrorKind::kInvalid, "the release binary is too large"));
    // Opened only after a 200 and the size check, so a refused answer does not truncate a file
    // already at dest. The mode makes the result executable, subject to the umask.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return refuse(base::Errorf(ErrorKind::kIo, "open {}: {}", dest, std::strerror(errno)));
    return base::Ok();
  };
  req.on_data = [&](std::string_view chunk) -> base::Status {
    if (!chunk.empty()) guard.Tick();
    while (!chunk.empty()) {
      // The room left is at least one byte here, because a full buffer is flushed at once. With
      // 200 KiB held, a 100 KiB piece is split: 56 KiB completes the chunk and 44 KiB waits.
      size_t take = std::min(chunk.size(), kChunk - buffer.size());
      buffer.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (buffer.size() == kChunk)
        if (auto st = flush(); !st) return refuse(st.error());
    }
    return base::Ok();
  };
  // Every return after the transfer goes through here. A failed close counts only if nothing
  // failed earlier, so the first error is kept, and dest is removed only if this call opened it.
  auto finish = [&](base::Status st) -> base::Status {
    if (fd >= 0) {
      if (::close(fd) != 0 && st) st = base::Fail(ErrorKind::kIo, "close {}: {}", dest, std::strerror(errno));
      fd = -1;
      if (!st) ::unlink(dest.c_str());
    }
    return st;
  };
  auto r = httpc::Do(guard.ctx(), req);
  if (!r) {
    // The order matters: a refusal by the sink also makes Do fail, so it is looked at first. A
    // stall is reported only while the caller's own context is still live; otherwise the
    // cancellation or deadline is reported.
    if (refused) return finish(base::Fail(*refused));
    if (guard.Stalled() && !ctx->Done())
      return finish(base::Fail(ErrorKind::kDeadline,
                               "download failed: {} stalled \xe2\x80\x94 no data from {} for {}, so it was "
                               "not installed",
                               LastElement(url), httpc::Origin(url), Seconds(stall_limit)));
    // The file's name first: the transfer's own error names only the server.
    return finish(base::Fail(base::Wrap(r.error(), "download failed: {}", LastElement(url))));
  }
  // Writes the last, partly filled chunk, which must be in the digest and the count before either
  // is checked.
  if (auto st = buffer.empty() ? base::Ok() : flush(); !st) return finish(st);
  // Checked before the digest, so a short body is reported as incomplete and not as a mismatch.
  if (size > 0 && count != size)
    return finish(base::Fail(ErrorKind::kCorrupt, "download is incomplete: got {} of {} bytes", count, size));
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  std::string hex;
  for (unsigned i = 0; i < dlen; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (hex != sha256)
    return finish(base::Fail(ErrorKind::kCorrupt,
                             "SHA-256 mismatch: expected {}, got {} \xe2\x80\x94 the file was not installed",
                             sha256, hex));
  // Synced before success is reported, so that a write error the system had held back still fails
  // the download.
  if (::fsync(fd) != 0) return finish(base::Fail(ErrorKind::kIo, "sync {}: {}", dest, std::strerror(errno)));
  return finish(base::Ok());
}

}  // namespace brevane::update
