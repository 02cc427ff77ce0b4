// Requests to the vendors' sites: small texts, existence probes and downloads checked by SHA-256.

#include "internal/toolinstall/fetch.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/base/stall.h"
#include "internal/httpc/httpc.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace {

// Fetches from vendor sites in three ways: GetText returns a small body in memory, Exists and
// FirstExisting probe with HEAD, and Download streams a file to disk while hashing it. All of them
// turn away an address that SafeURL rejects. Download sends one request per redirect hop so it can
// check where each leads, while the others leave redirects to httpc. Its callbacks share one
// buffer, file and set of counters, and a failed transfer or a hash mismatch deletes the target.
constexpr size_t kChunk = 256 * 1024;
// The answer limit for GetText, 8 MiB; downloads use the caller's max_bytes instead.
constexpr size_t kMaxText = 8 << 20;

std::string LastElement(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  return path.substr(path.rfind('/') + 1);
}

// Hashes data piece by piece. It owns the OpenSSL context and frees it once, which is why copying
// is forbidden. Call Hex one time, after the last Add, because it finalises the digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    // Two digits per byte keep the leading zero: 10 becomes "0a". Without it the text could be
    // shorter than 64 digits and never match.
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Counts in units of 1048576 bytes, so 1572864 is shown as "1.5 MB".
std::string MB(int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }

using base::StallGuard;

}  // namespace

base::Status Say(base::Writer& out, std::string_view text) { return base::WriteString(out, text); }

std::string TrimText(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // If b is npos the text is all blanks and the length is never computed. Otherwise e is the last
  // kept character, hence the + 1: in "  ab\n" b is 2 and e is 3, giving 2 characters.
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

std::string LowerText(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only builds the error; the caller decides when it applies. Download uses it when there is no
// checksum and allow_unverified is off.
base::Error UncheckedRefused(std::string_view what) {
  return base::Errorf(
      base::ErrorKind::kPermission,
      "the vendor publishes no checksum or signature for {}: it is not installed unchecked — an admin "
      "may allow an unverified download of this component",
      what);
}

base::Result<std::string> GetText(const base::ContextPtr& ctx, const std::string& url) {
  if (!SafeURL(url))
    return base::Fail(base::ErrorKind::kInvalid, "refusing to fetch {}: not a plain https address", url);
  auto c = base::WithTimeout(ctx, std::chrono::seconds(60));
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", "Brevane"}};
  req.timeout = std::chrono::seconds(60);
  req.max_answer = kMaxText;
  req.follow_redirects = true;
  auto r = httpc::Do(c, req);
  if (!r) {
    // Asks the caller's context and not c, so a cancelled caller gets its own error while the 60
    // second limit shows up as the request's error.
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    return base::Fail(r.error());
  }
  if (r->status != 200) return base::Fail(base::ErrorKind::kUnavailable, "{}: HTTP {}", url, r->status);
  return std::move(r->body);
}

// False also covers a rejected address, a cancelled context and a network failure, so it does not
// prove that the file is absent.
bool Exists(const base::ContextPtr& ctx, const std::string& url) {
  if (!SafeURL(url) || ctx->Done()) return false;
  auto c = base::WithTimeout(ctx, std::chrono::seconds(15));
  httpc::Request req;
  req.method = "HEAD";
  req.url = url;
  req.headers = {{"User-Agent", "Brevane"}};
  req.timeout = std::chrono::seconds(15);
  req.follow_redirects = true;
  auto r = httpc::Do(c, req);
  return r && r->status == 200;
}

// The order of urls is the order of preference: every probe is awaited, so a quick answer further
// down cannot win over a slower one above it. If 0 is missing and 1 and 2 exist, the result is 1.
// An empty list starts no thread and gives -1.
int FirstExisting(const base::ContextPtr& ctx, const std::vector<std::string>& urls) {
  // Chars and not vector<bool>, which packs neighbours into one word, so threads writing different
  // slots would race.
  std::vector<char> hit(urls.size(), 0);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // Eight probes at a time, each writing only its own slot.
  for (int w = 0; w < 8 && w < static_cast<int>(urls.size()); ++w)
    workers.emplace_back([&] {
      // The atomic counter hands each index to exactly one worker. After a cancel the remaining
      // slots are set to 0 without a request, so the workers finish soon.
      for (size_t i = next++; i < urls.size(); i = next++)
        hit[i] = !ctx->Done() && Exists(ctx, urls[i]) ? 1 : 0;
    });
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < urls.size(); ++i)
    if (hit[i]) return static_cast<int>(i);
  return -1;
}

// Refusals that need no network come first, before the target is touched. An empty checksum means
// none was published; a malformed one is an error and is not treated as absent, even when
// unverified downloads are allowed.
base::Status Download(const InstallEnv& env, const std::string& url, const std::string& target,
                      const std::string& checksum, int64_t max_bytes) {
  base::Writer& out = *env.out;
  const std::string name = LastElement(url);
  if (!SafeURL(url))
    return base::Fail(base::ErrorKind::kInvalid,
                      "refusing to download {}: not a plain https address — nothing was installed", url);
  if (!checksum.empty() && !SafeSHA256(checksum))
    return base::Fail(base::ErrorKind::kInvalid,
                      "the published SHA-256 of {} is not a SHA-256 — nothing was installed", name);
  if (checksum.empty() && !env.allow_unverified) return base::Fail(UncheckedRefused(name));
  std::unique_ptr<base::FileWriter> file;
  Sha256 sum;
  // A length of -1 means not announced. received counts bytes already written, not those still
  // waiting in buf.
  int64_t length = -1, received = 0;
  int next_mark = 10;
  std::string buf;
  // These keep the exact error raised inside a callback, so it can be returned as it is once
  // httpc::Do has failed.
  std::optional<base::Error> write_error, refused;
  auto too_large = [&] {
    return base::Errorf(base::ErrorKind::kInvalid,
                        "download of {} stopped: it is larger than {}, more than it can plausibly be — "
                        "nothing was installed",
                        name, MB(max_bytes));
  };
  // Writes the first n bytes of the buffer (the whole buffer when n is 0) as one chunk.
  auto flush = [&](size_t n = 0) -> base::Status {
    if (buf.empty()) return {};
    if (n == 0 || n > buf.size()) n = buf.size();
    std::string_view chunk(buf.data(), n);
    if (auto st = file->Write(base::AsBytes(chunk)); !st) {
      write_error = st.error();
      return st;
    }
    // Hashes the same bytes in the same order as they were written, so after the last flush the
    // sum covers the whole file.
    sum.Add(chunk);
    received += static_cast<int64_t>(n);
    buf.erase(0, n);
    // Also keeps an unknown or zero length out of the division.
    if (length > 0) {
      int pct = static_cast<int>(received * 100 / length);
      // Prints at most one line per chunk. For a 1 MiB file the chunks give 25, 50, 75 and 100%,
      // and each is shown, as the mark moves to 35, 60 and 85. With smaller steps, lines come at
      // least 10 points apart.
      if (pct >= next_mark) {
        BRV_TRY(Say(out, fmt::format("  {}% ({} of {})\n", pct, MB(received), MB(length))));
        next_mark = pct + 10;
      }
    }
    return {};
  };
  auto fail = [&](base::Error e) -> base::Status {
    // Removes the target only if this call opened it, so a refusal before that leaves an existing
    // file alone.
    if (file) {
      (void)file->Close();
      ::unlink(target.c_str());
    }
    return base::Fail(std::move(e));
  };
  // Requests run under the guard's context, so a stall ends them; env.ctx stays separate, which
  // lets the error handling tell a stall from a cancel.
  StallGuard guard(env.ctx, env.stall);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    bool redirect = false;
    httpc::Request req;
    req.method = "GET";
    req.url = current;
    req.headers = {{"User-Agent", "Brevane"}};
    req.timeout = std::chrono::milliseconds(0);
    req.follow_redirects = false;
    req.on_head = [&](long status, const std::string&, int64_t len) -> base::Status {
      guard.Tick();
      // A redirect only sets the flag, so no file is opened for it and its body is discarded in
      // on_data.
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        redirect = true;
        return {};
      }
      if (status != 200)
        return base::Fail(base::ErrorKind::kUnavailable, "download failed: {}: HTTP {}", current, status);
      // Catches an oversized file before any of it is stored. A site that announces no length
      // passes here and is held to the limit in on_data.
      if (len > max_bytes) {
        refused = base::Errorf(base::ErrorKind::kInvalid,
                               "refusing {}: the site announces {}, more than the {} it can plausibly be — "
                               "nothing was installed",
                               name, MB(len), MB(max_bytes));
        return base::Fail(*refused);
      }
      auto f = base::FileWriter::Create(target, 0644);
      if (!f) {
        write_error = f.error();
        return base::Fail(f.error());
      }
      file = std::move(*f);
      length = len;
      BRV_TRY(Say(out, fmt::format("downloading {} ({})\n", current,
                                   len > 0 ? MB(len) : std::string("size unknown"))));
      return {};
    };
    req.on_data = [&](std::string_view piece) -> base::Status {
      // An empty piece is not progress and must not put off the stall limit.
      if (!piece.empty()) guard.Tick();
      if (redirect) return {};
      buf.append(piece);
      // Written plus waiting bytes make up everything that has arrived, and the check comes before
      // the flush, so the file never grows past max_bytes. With a limit of 1000000, 786432 written
      // and 213568 waiting still pass; one byte more is refused.
      if (received + static_cast<int64_t>(buf.size()) > max_bytes) {
        refused = too_large();
        return base::Fail(*refused);
      }
      while (buf.size() >= kChunk) BRV_TRY(flush(kChunk));
      return {};
    };
    auto r = httpc::Do(guard.ctx(), req);
    if (!r) {
      // The order matters because all these causes arrive as a failed request: the caller's cancel
      // first, then a stall, then the errors kept by the callbacks, and only then the transport's
      // own.
      if (env.ctx->Done()) return fail(env.ctx->Err().error());
      if (guard.Stalled())
        return fail(base::Errorf(base::ErrorKind::kDeadline,
                                 "download of {} stalled: no data from {} for {} s — nothing was installed",
                                 name, httpc::Origin(current), env.stall.count()));
      if (refused) return fail(*refused);
      if (write_error) return fail(*write_error);
      // Recognises the HTTP status error from on_head by its opening words and returns it without
      // a second prefix. If that text changes there, it must change here too.
      if (r.error().own_text().rfind("download failed", 0) == 0) return fail(r.error());
      return fail(base::Wrap(r.error(), "download of {} failed", name));
    }
    if (!redirect) break;
    // A redirect: followed by hand, so that where it leads is checked and logged.
    std::string location = r->Header("Location");
    auto next = location.empty() ? base::Result<std::string>(std::unexpected(
                                       base::Errorf(base::ErrorKind::kInvalid, "no Location")))
                                 : httpc::ResolveURL(current, location);
    if (!next)
      return fail(base::Errorf(base::ErrorKind::kInvalid,
                               "download of {} failed: {} answered a redirect without a usable address", name,
                               httpc::Origin(current)));
    auto from = httpc::ParseURL(current), to = httpc::ParseURL(*next);
    // hop starts at 0, so ten redirects are followed and the eleventh is refused.
    if (!from || !to || hop >= 10)
      return fail(base::Errorf(base::ErrorKind::kInvalid, "download of {} failed: too many redirects", name));
    // Applies even with a checksum. It comes before the SafeURL check so that the message can name
    // the downgrade.
    if (from->scheme == "https" && to->scheme != "https")
      return fail(base::Errorf(base::ErrorKind::kPermission,
                               "refusing {}: {} redirects it to plain http ({}) — nothing was installed",
                               name, httpc::Origin(current), httpc::Origin(*next)));
    // With a checksum the content is verified, so another host may serve it. Without one, each hop
    // must keep the host and port of the hop before, which ties the whole chain to the first site.
    if ((to->host != from->host || to->port != from->port) && checksum.empty())
      return fail(base::Errorf(
          base::ErrorKind::kPermission,
          "refusing {}: {} redirects it to another site ({}), and a download that no published checksum "
          "checks is taken only from the vendor's own site — nothing was installed",
          name, httpc::Origin(current), httpc::Origin(*next)));
    if (!SafeURL(*next))
      return fail(base::Errorf(base::ErrorKind::kInvalid,
                               "refusing {}: it is redirected to {}, not a plain https address — nothing was "
                               "installed",
                               name, httpc::Origin(*next)));
    BRV_TRY(Say(out, fmt::format("(redirected to {})\n", *next)));
    current = *next;
  }
  if (!file)
    return fail(base::Errorf(base::ErrorKind::kUnavailable, "download of {} failed: no answer", name));
  // Writes the tail shorter than a chunk: of 600 KiB, two chunks of 256 are already written and 88
  // KiB remain. This has to happen before Close and before the hash is finalised.
  if (auto st = flush(); !st) return fail(st.error());
  // Close can still report a failed write. The file is deleted directly here because fail would
  // close it a second time.
  if (auto st = file->Close(); !st) {
    ::unlink(target.c_str());
    return base::Fail(st.error());
  }
  std::string got = sum.Hex();
  if (!checksum.empty()) {
    // A published sum may be in capitals, while Hex gives lower case.
    if (LowerText(checksum) != got) {
      ::unlink(target.c_str());
      return base::Fail(base::ErrorKind::kCorrupt,
                        "SHA-256 mismatch for {}: expected {}, got {} — nothing was installed", name,
                        checksum, got);
    }
    return Say(out, fmt::format("SHA-256 OK ({})\n", got));
  }
  // The computed sum is printed even though nothing was compared, so the output records which file
  // was received.
  return Say(out,
             fmt::format("SHA-256 {} (the vendor publishes no checksum for this file; an admin allowed the "
                         "download unverified)\n",
                         got));
}

}  // namespace brevane::toolinstall
