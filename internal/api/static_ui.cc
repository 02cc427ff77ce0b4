// The UI file server: build ids, entity tags, build URLs with a year of caching, and the index page
// for every path that names no file (the UI's own router takes over).

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "internal/api/internal.h"
#include "internal/base/timeutil.h"

namespace brevane::api {

namespace {

// Serves the web UI from a file tree that is digested once, when StaticUI is constructed, into one
// entity tag per readable file and one build id for the whole. Index writes that id into the
// page's asset links, and ServeHTTP recognises it in the path, so a new build changes the links
// and long-cached files are no longer asked for. ServeHTTP picks between a file and the index
// page; both answer conditional requests, and files also answer byte ranges. In dev mode entity
// tags and long caching are off, as the digests would go stale when files change.
std::string HexSHA256(std::string_view bytes) { return auth::SHA256Hex(bytes); }

std::string_view ContentType(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
  }};
  // The last dot decides, so "app.js.map" is looked up as ".map". A name without a known ending
  // falls through to the generic binary type.
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = ToLower(path.substr(dot));
    for (auto [e, t] : types) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

// The result is also compared as text with If-Modified-Since, so a change of format would stop
// those requests from matching.
std::string HTTPDate(TimePoint t) {
  static const base::Zone utc = base::LoadZone("UTC").value();
  return base::FormatTime(t, "%a, %d %b %Y %H:%M:%S GMT", utc);
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range within size; none when the header asks for
// several ranges or cannot be read (the whole file is sent then).
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view h, int64_t size, bool& unsatisfiable) {
  // For a size of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" and "bytes=-100" both give 900
  // to 999, and "bytes=1000-" sets unsatisfiable. Both ends of the result are inclusive.
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be a number. The check for a negative value is needed because from_chars
  // accepts a minus sign, as in "bytes=--5".
  auto num = [](std::string_view s, int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && v >= 0;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  int64_t start = 0, end = size - 1;
  if (a.empty()) {
    int64_t n = 0;
    if (!num(b, n)) return std::nullopt;
    if (n == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // Asking for more than there is gives the whole file: the last 500 bytes of 100 start at 0,
    // not at -400.
    start = std::max<int64_t>(0, size - n);
  } else {
    if (!num(a, start)) return std::nullopt;
    if (!b.empty() && !num(b, end)) return std::nullopt;
    if (start >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // An end past the file is cut to the last byte. A reversed range such as 5-3 then counts as
    // unreadable, not as unsatisfiable.
    end = std::min(end, size - 1);
    if (end < start) return std::nullopt;
  }
  return std::pair<int64_t, int64_t>{start, end};
}

}  // namespace

// The length and alphabet must match how the constructor cuts the build id, or ServeHTTP would no
// longer recognise its own links.
bool IsBuild(std::string_view text) {
  return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The quotation marks belong to the entity tag as HTTP defines it, so the value can go into the
// header and be compared as it is.
std::string ETagOf(std::string_view bytes) { return "\"" + HexSHA256(bytes).substr(0, 20) + "\""; }

StaticUI::StaticUI(std::shared_ptr<const FileTree> fs, bool dev) : fs_(std::move(fs)), dev_(dev) {
  // The build id digests every file's name and entity tag, in walking order.
  std::string fed;
  for (const std::string& p : fs_->Files()) {
    auto data = fs_->ReadFile(p);
    if (!data) continue;
    std::string tag = ETagOf(*data);
    etags_[p] = tag;
    fed += p;
    // The zero bytes mark where a name or tag ends, so different names and tags cannot run
    // together into the same input.
    fed += '\0';
    fed += tag;
    fed += '\0';
  }
  build_ = auth::SHA256Hex(fed).substr(0, 12);
}

void StaticUI::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    httpx::Error(w, "method not allowed", 405);
    return;
  }
  std::string_view path = r.url.path;
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.starts_with("assets/")) {
    std::string_view rest = path.substr(7);
    size_t slash = rest.find('/');
    // A first folder that does not look like a build id is treated as part of an ordinary path and
    // handled below.
    if (slash != std::string_view::npos && IsBuild(rest.substr(0, slash))) {
      if (rest.substr(0, slash) == build_) {
        // The build id exists just in the URL, so it is cut out here: "assets/<build>/app.js" is
        // read from "assets/app.js".
        ServeFile(w, r, "assets/" + std::string(rest.substr(slash + 1)), true);
      } else {
        // The refusal must not be cached, and falling through to the index page would hand HTML to
        // a script or style request.
        w.Header().Set("Cache-Control", "no-store");
        httpx::Error(w, "this file belongs to another version of Brevane: reload the page", 404);
      }
      return;
    }
  }
  // The index page is kept away from ServeFile, because it has to pass through Index to get its
  // links rewritten.
  if (!path.empty() && path != "index.html") {
    if (auto st = fs_->Stat(path); st && !st->dir) {
      ServeFile(w, r, std::string(path), false);
      return;
    }
  }
  ServeIndex(w, r);
}

void StaticUI::ServeFile(ResponseWriter& w, Request& r, const std::string& path, bool immutable) const {
  auto st = fs_->Stat(path);
  if (!st || st->dir) {
    httpx::Error(w, "404 page not found", 404);
    return;
  }
  auto& h = w.Header();
  // 31536000 seconds are 365 days. That is acceptable for build URLs since new content gets a new
  // URL; other files are revalidated on each use.
  h.Set("Cache-Control", immutable && !dev_ ? "public, max-age=31536000, immutable" : "no-cache");
  if (!dev_) {
    if (auto it = etags_.find(path); it != etags_.end()) {
      h.Set("ETag", it->second);
      if (r.header.Get("If-None-Match") == it->second) {
        w.WriteHeader(304);
        return;
      }
    }
  }
  auto data = fs_->ReadFile(path);
  if (!data) {
    httpx::Error(w, "404 page not found", 404);
    return;
  }
  h.Set("Content-Type", std::string(ContentType(path)));
  h.Set("Accept-Ranges", "bytes");
  if (st->mtime != TimePoint{}) {
    std::string lm = HTTPDate(st->mtime);
    h.Set("Last-Modified", lm);
    // If-None-Match takes precedence over the date, as HTTP requires, so the date is looked at
    // just when no tag was sent.
    if (!r.header.Has("If-None-Match") && r.header.Get("If-Modified-Since") == lm) {
      w.WriteHeader(304);
      return;
    }
  }
  const int64_t size = static_cast<int64_t>(data->size());
  std::string_view body = *data;
  int status = 200;
  if (std::string range = r.header.Get("Range"); !range.empty()) {
    bool unsatisfiable = false;
    if (auto rg = ParseRange(range, size, unsatisfiable)) {
      status = 206;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", rg->first, rg->second, size));
      // The range is inclusive, hence the added 1: 0 to 499 is 500 bytes.
      body = body.substr(static_cast<size_t>(rg->first), static_cast<size_t>(rg->second - rg->first + 1));
    } else if (unsatisfiable) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      httpx::Error(w, "invalid range: failed to overlap", 416);
      return;
    }
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(body);
}

base::Result<std::string> StaticUI::Index() const {
  std::string page = BRV_TRY(fs_->ReadFile("index.html"));
  std::string out;
  const std::string needle = "=\"/assets/";
  size_t pos = 0;
  // Copies the text before each match, then the prefix with the build id after it. The search
  // resumes behind the match in the original page, so inserted text is never scanned again.
  for (size_t hit; (hit = page.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
    out.append(page, pos, hit - pos);
    out += needle + build_ + "/";
  }
  out.append(page, pos, std::string::npos);
  const std::string charset = "<meta charset=\"utf-8\">";
  if (size_t p = out.find(charset); p != std::string::npos)
    out.insert(p + charset.size(), "\n  <meta name=\"brevane-build\" content=\"" + build_ + "\">");
  // Runs last and sees the finished page. ServeIndex computes the tag from the returned text, so
  // whatever this function changes also changes the tag.
  if (page_fn_) out = page_fn_(std::move(out));
  return out;
}

void StaticUI::ServeIndex(ResponseWriter& w, Request& r) const {
  auto page = Index();
  if (!page) {
    httpx::Error(w, "web UI not found", 500);
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  if (!dev_) {
    std::string tag = ETagOf(*page);
    h.Set("ETag", tag);
    if (r.header.Get("If-None-Match") == tag) {
      w.WriteHeader(304);
      return;
    }
  }
  h.Set("Content-Length", std::to_string(page->size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(*page);
}

}  // namespace brevane::api
