// Instance branding: the name in the index page and the sign-in screen, and the custom logo.

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/api/internal.h"
#include "internal/api/logo_check.h"

namespace brevane::api {

namespace {

// The brand name is read from the settings and the logo from a copy cached in Web, and both are
// written into the index page and the JSON view. Changes to the logo go to the catalogue first,
// then to the cache under logo_mu, then to the audit log, so a failed write leaves the served logo
// as it was. The logo's content hash ties the parts together: it is the version in the logo's URL
// and its ETag, and it decides how long browsers may keep the image. Text is HTML-escaped before
// it enters the page.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// A new image changes the hash and so the URL, which gets round copies that browsers hold for a
// year.
std::string LogoURL(const std::optional<store::Logo>& l) { return l ? "/api/branding/logo?v=" + l->hash : ""; }

// Every match of the pattern replaced by the literal text.
std::string ReplaceAllLiteral(std::string page, const RE2& re, const std::string& with) {
  std::string escaped;
  for (char c : with) {
    // RE2 reads a backslash in the replacement as a group reference. A name such as A\1 is passed
    // as A\\1 and comes out as typed.
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  RE2::GlobalReplace(&page, re, escaped);
  return page;
}

}  // namespace

// The separate flag lets "no logo" be cached too. Holding the lock during the first read keeps
// concurrent callers from each querying the catalogue.
std::optional<store::Logo> Web::Logo() {
  std::lock_guard lock(logo_mu);
  if (!logo_loaded) {
    logo_cache = s.store->GetLogo();
    logo_loaded = true;
  }
  return logo_cache;
}

void Web::SetLogo(std::optional<store::Logo> logo) {
  std::lock_guard lock(logo_mu);
  logo_cache = std::move(logo);
  logo_loaded = true;
}

Json Web::BrandView() {
  std::string name = s.store->GetSettings().Brand();
  Json j = Json::object();
  j["name"] = name;
  j["custom_name"] = name != "Brevane";
  j["logo"] = LogoURL(Logo());
  return j;
}

// Both patterns need the exact markup, including the attribute order of the icon link; a page that
// differs is left unchanged there.
std::string Web::BrandIndex(std::string page) {
  static const RE2 title("<title>[^<]*</title>");
  static const RE2 icon(R"re(<link rel="icon" href="[^"]*" type="[^"]*">)re");
  std::string name = s.store->GetSettings().Brand();
  if (name != "Brevane") page = ReplaceAllLiteral(std::move(page), title, "<title>" + EscapeHTML(name) + "</title>");
  if (auto l = Logo()) {
    page = ReplaceAllLiteral(std::move(page), icon,
                             fmt::format(R"(<link rel="icon" href="{}" type="{}">)", EscapeHTML(LogoURL(l)),
                                         EscapeHTML(l->type)));
  }
  return page;
}

base::Status Web::LogoGet(ResponseWriter& w, Request& r) {
  auto l = Logo();
  if (!l) {
    // A temporary redirect, so browsers ask again and find a logo uploaded later.
    httpx::Redirect(w, r, "/assets/favicon.svg", 302);
    return {};
  }
  auto& h = w.Header();
  h.Set("Content-Type", l->type);
  // An SVG can carry scripts; this policy stops them when the logo is opened as a page of its own.
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox");
  std::string file = l->type == "image/png" ? "logo.png" : l->type == "image/webp" ? "logo.webp" : "logo.svg";
  h.Set("Content-Disposition", "inline; filename=\"" + file + "\"");
  // Only a URL naming the current hash may be kept for the year. An old or missing "v" must be
  // checked again through the ETag.
  h.Set("Cache-Control", r.url.Query().Get("v") == l->hash ? "public, max-age=31536000, immutable" : "no-cache");
  std::string etag = "\"" + l->hash + "\"";
  h.Set("ETag", etag);
  if (r.header.Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return {};
  }
  h.Set("Content-Length", std::to_string(l->data.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(l->data);
  return {};
}

base::Status Web::LogoPut(ResponseWriter& w, Request& r) {
  std::string data;
  BRV_TRY(ReadJSON(w, r, {{"data", &data}}));
  if (data.starts_with("data:")) {
    size_t comma = data.find(',');
    // Everything up to the first comma is dropped, media type included; the stored type comes from
    // CheckLogo's look at the bytes.
    data = comma == std::string::npos ? std::string() : data.substr(comma + 1);
  }
  // The size is estimated before decoding, 3 bytes for 4 characters. A logo of 262144 bytes
  // encodes to 349528 characters, counted as 262146, so the extra 3 leaves room for padding.
  if (data.size() / 4 * 3 > kMaxLogoBytes + 3) return base::Fail(HttpError(400, "the logo must be at most 256 KB"));
  auto bytes = Base64Decode(TrimSpace(data));
  if (!bytes) return base::Fail(HttpError(400, "the logo is not valid base64"));
  auto type = CheckLogo(*bytes);
  if (!type) return base::Fail(HttpError(400, type.error().Message()));
  store::Logo l;
  l.type = *type;
  l.data = std::move(*bytes);
  l.hash = auth::SHA256Hex(l.data).substr(0, 16);
  if (auto st = s.store->SetLogo(l); !st) return base::Fail(HttpError(500, st.error().Message()));
  const size_t n = l.data.size();
  SetLogo(l);
  Audit(r, "branding_logo", "settings", fmt::format("{}, {} bytes", *type, n));
  WriteJSON(w, 200, BrandView());
  return {};
}

base::Status Web::LogoDelete(ResponseWriter& w, Request& r) {
  if (auto st = s.store->DeleteLogo(); !st) return base::Fail(HttpError(500, st.error().Message()));
  // Caches the absence, so later requests do not query the catalogue again.
  SetLogo(std::nullopt);
  Audit(r, "branding_logo_reset", "settings", "");
  WriteJSON(w, 200, BrandView());
  return {};
}

std::string Web::RenderIndex(std::string page) {
  if (!NoIndex()) {
    const std::string tag = R"(<meta name="robots" content="noindex, nofollow">)";
    // The 3 extra characters are the newline and two spaces, so the whole line goes. The next
    // search removes a tag that is laid out differently.
    if (size_t p = page.find("\n  " + tag); p != std::string::npos) page.erase(p, tag.size() + 3);
    if (size_t p = page.find(tag); p != std::string::npos) page.erase(p, tag.size());
  }
  return BrandIndex(std::move(page));
}

// With indexing allowed, only /api/ stays closed to crawlers. HEAD gets the headers without the
// body.
void Web::RobotsTxt(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  (void)w.Write(NoIndex() ? "User-agent: *\nDisallow: /\n" : "User-agent: *\nDisallow: /api/\n");
}

}  // namespace brevane::api
