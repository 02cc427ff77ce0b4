// The monitor over HTTP: /metrics for a scraper under its own access rule (off, a bearer token
// or this machine only), the creation of that token, and the digest e-mail's preview.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/monitor/checker.h"
#include "internal/notify/digest.h"
#include "internal/notify/notify.h"

namespace brevane::api {

namespace {

void PlainError(ResponseWriter& w, int code, std::string_view msg) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  (void)w.Write(std::string(msg) + "\n");
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 loopback address written in the mapped form.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

std::string AddrHost(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

bool FromLocalhost(const Request& r) {
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (!r.header.Get(h).empty()) return false;
  }
  return IsLoopback(AddrHost(r.remote_addr));
}

void Web::MetricsEndpoint(ResponseWriter& w, Request& r) {
  const std::string access = s.store->GetSettings().metrics_access;
  if (access == "token") {
    const std::string hash = s.store->GetKV("metrics_token_hash").value;
    const std::string header = r.header.Get("Authorization");
    bool ok = false;
    if (!hash.empty() && header.starts_with("Bearer ")) {
      std::string given = auth::SHA256Hex(TrimSpace(std::string_view(header).substr(7)));
      ok = auth::ConstantTimeEqual(given, hash);
    }
    if (!ok) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"Brevane metrics\"");
      PlainError(w, 401, "a valid bearer token is required (Settings → Monitoring)");
      return;
    }
  } else if (access == "localhost") {
    if (!FromLocalhost(r)) {
      PlainError(w, 403, "metrics are only served to this machine (Settings → Monitoring)");
      return;
    }
  } else {
    PlainError(w, 404, "metrics are turned off (Settings → Monitoring)");
    return;
  }
  if (s.monitor == nullptr) {
    PlainError(w, 503, "monitoring is not running");
    return;
  }
  monitor::MetricSources src;
  src.version = s.version;
  src.started = s.started;
  src.data_dir = s.cfg.data_dir;
  // Scrapes that come while the metrics of this content of the catalogue are being made get those;
  // scrapes of the same samples share one text (the monitor keeps what the catalogue's content
  // decides of them and the text made last).
  auto text = shared.GetShared(SharedBuilds::Key("metrics", s.store->ContentEpoch()),
                               [&]() -> base::Result<SharedBuilds::Text> { return s.monitor->MetricsText(src); });
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  if (text) {
    WriteShared(w, std::move(*text));
  } else {
    w.WriteHeader(200);
  }
}

base::Status Web::MetricsTokenCreate(ResponseWriter& w, Request& r) {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(HttpError(500, "random source failed"));
  std::string token =
      "bvm_" +
      base::Base64Encode(base::kRawURLBase64, std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  BRV_TRY(s.store->SetKV("metrics_token_hash", auth::SHA256Hex(token)));
  BRV_TRY(s.store->SetKV("metrics_token_prefix", token.substr(0, 10)));
  Audit(r, "metrics_token", "settings", "");
  WriteJSON(w, 200, Json{{"token", token}, {"prefix", token.substr(0, 10)}});
  return {};
}

base::Result<notify::Digest> Web::LastWeekDigest() {
  if (s.monitor == nullptr) return base::Fail(HttpError(400, "monitoring is not running"));
  const TimePoint now = Now();
  base::CivilTime c = base::ToCivil(now, SettingsZone());
  c.day -= 7;
  return s.monitor->BuildDigest(base::FromCivil(c, SettingsZone()), now);
}

base::Status Web::DigestPreview(ResponseWriter& w, Request&) {
  notify::Digest d = BRV_TRY(LastWeekDigest());
  std::string host;
  if (s.notifier != nullptr) {
    d.brand = s.notifier->CurrentBrand();
    host = s.notifier->Host();
  } else {
    d.brand.name_setting = s.store->GetSettings().instance_name;
    if (auto logo = Logo(); logo && logo->type == "image/png") d.brand.logo = logo->data;
  }
  std::string html = d.HTML(host);
  const std::string data = "data:image/png;base64," + Base64Encode(d.brand.EmailLogo());
  const std::string cid = "cid:logo@brevane";
  for (size_t at = html.find(cid); at != std::string::npos; at = html.find(cid, at + data.size()))
    html.replace(at, cid.size(), data);
  WriteJSON(w, 200, Json{{"html", html}});
  return {};
}

}  // namespace brevane::api
