// The vendors' sites and the strict shapes of the values that come from them.

#include <re2/re2.h>

#include <cstdlib>

#include "internal/base/quote.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace {

bool LoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The host part (with its port) of an http(s) URL; empty when it has another form.
std::string Authority(std::string_view url, bool* tls) {
  std::string_view rest;
  if (url.rfind("https://", 0) == 0) {
    *tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    *tls = false;
    rest = url.substr(7);
  } else {
    return "";
  }
  return std::string(rest.substr(0, rest.find('/')));
}

bool SafeSite(std::string_view base) {
  // A scheme and host, with a port and a path of plain words when needed.
  static const RE2 re(
      R"(^https?://(\[::1\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*$)");
  return RE2::FullMatch(base, re) && SafeURL(std::string(base) + "/");
}

}  // namespace

bool SafeURL(std::string_view url) {
  // Plain characters only: no quotes, blanks, "$", "`", "\", ";" or anything a shell or a
  // package manager could read as more than an address.
  static const RE2 re(
      R"(^https?://(\[::1\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?(/[A-Za-z0-9._~/%+=-]*)?(\?[A-Za-z0-9._~/%+=&-]*)?$)");
  if (!RE2::FullMatch(url, re)) return false;
  bool tls = false;
  std::string auth = Authority(url, &tls);
  std::string host = auth.substr(
      0, auth.rfind(':') == std::string::npos || auth.back() == ']' ? auth.size() : auth.rfind(':'));
  if (host.empty() || host.find("..") != std::string::npos) return false;
  if (url.find("/../") != std::string_view::npos || url.ends_with("/..")) return false;
  return tls || LoopbackHost(host);
}

bool SafeVersion(std::string_view version) {
  static const RE2 re(R"(^v?[0-9]{1,6}(\.[0-9]{1,6}){0,3}$)");
  return RE2::FullMatch(version, re);
}

bool SafeSHA256(std::string_view hex) {
  static const RE2 re(R"(^[0-9A-Fa-f]{64}$)");
  return RE2::FullMatch(hex, re);
}

std::string SiteHost(std::string_view base) {
  bool tls = false;
  std::string auth = Authority(base, &tls);
  return auth.empty() ? std::string(base) : auth;
}

base::Result<Sites> SitesFromEnv() {
  Sites s;
  struct Entry {
    const char* env;
    std::string* field;
  };
  const Entry entries[] = {
      {"BREVANE_TOOLS_SITE_RCLONE", &s.rclone},
      {"BREVANE_TOOLS_SITE_MARIADB", &s.mariadb},
      {"BREVANE_TOOLS_SITE_MYSQL", &s.mysql},
      {"BREVANE_TOOLS_SITE_EDB", &s.edb},
      {"BREVANE_TOOLS_SITE_GITHUB_API", &s.github_api},
      {"BREVANE_TOOLS_SITE_GITHUB", &s.github},
      {"BREVANE_TOOLS_SITE_PERCONA", &s.percona},
      {"BREVANE_TOOLS_SITE_PGDG_APT", &s.pgdg_apt},
      {"BREVANE_TOOLS_SITE_PGDG_ARCHIVE", &s.pgdg_archive},
      {"BREVANE_TOOLS_SITE_PGDG_YUM", &s.pgdg_yum},
      {"BREVANE_TOOLS_SITE_PGDG_WEB", &s.pgdg_web},
  };
  for (const auto& e : entries) {
    const char* v = std::getenv(e.env);
    if (v == nullptr || *v == 0) continue;
    std::string val = v;
    while (!val.empty() && val.back() == '/') val.pop_back();
    if (!SafeSite(val))
      return base::Fail(base::ErrorKind::kInvalid,
                        "{} must be an https address of a site (http only to this machine), not {}", e.env,
                        base::Quote(val));
    *e.field = val;
  }
  if (const char* fp = std::getenv("BREVANE_TOOLS_PGDG_KEY_FINGERPRINT"); fp != nullptr && *fp != 0) {
    static const RE2 re(R"(^[0-9A-F]{40}$)");
    if (!RE2::FullMatch(fp, re))
      return base::Fail(base::ErrorKind::kInvalid,
                        "BREVANE_TOOLS_PGDG_KEY_FINGERPRINT must be 40 upper-case hex digits");
    s.pgdg_key_fingerprint = fp;
  }
  return s;
}

}  // namespace brevane::toolinstall
