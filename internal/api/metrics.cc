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
#include "internal/pipeline/codecs.h"

namespace brevane::api {

namespace {

void PlainError(ResponseWriter& w, int code, std::string_view msg) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  (void)w.Write(std::string(msg) + "\n");
}

// Whether an Accept-Encoding value takes gzip: a coding "gzip", "x-gzip" or "*" whose quality is
// not zero ("gzip;q=0" refuses it; the names in any case, spaces around the parts).
bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding = ToLower(TrimSpace(item.substr(0, semi)));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    bool refused = false;
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
         !params.empty();) {
      const size_t next = params.find(';');
      const std::string param = TrimSpace(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() < 2 || ToLower(param.substr(0, 2)) != "q=") continue;
      // A quality is a number from 0 to 1 with up to three decimals: zero when every digit is 0.
      const std::string_view q = std::string_view(param).substr(2);
      refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

// The text as one gzip stream, compressed on a few threads at the fastest level: a fleet's metrics
// are megabytes of repetitive text, which go out in a fraction of their bytes.
base::Result<std::string> Gzip(const std::string& text) {
  base::StringWriter out;
  auto gz = BRV_TRY(pipeline::codec::NewGzipWriter(out, 1, 4));
  BRV_TRY(gz->Write(std::as_bytes(std::span(text.data(), text.size()))));
  BRV_TRY(gz->Close());
  return std::move(out.str);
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
  w.Header().Set("Vary", "Accept-Encoding");
  if (!text) {
    w.WriteHeader(200);
    return;
  }
  // Scrapers take the text gzipped (a fleet's is megabytes, which 64 scrapes at a time could not
  // get through in time): the gzip of the text served last is kept with it, made once per text
  // by one request while the others wait for it. A text that cannot be compressed goes out plain.
  if (AcceptsGzip(r.header.Get("Accept-Encoding"))) {
    SharedBuilds::Text gz;
    {
      std::lock_guard lk(metrics_gzip_mu);
      if (metrics_gzip_of.lock() != *text) {
        metrics_gzip_of.reset();
        metrics_gzip = nullptr;
        if (auto made = Gzip(**text)) {
          metrics_gzip_of = *text;
          metrics_gzip = std::make_shared<const std::string>(std::move(*made));
        }
      }
      gz = metrics_gzip;
    }
    if (gz) {
      w.Header().Set("Content-Encoding", "gzip");
      WriteShared(w, std::move(gz));
      return;
    }
  }
  WriteShared(w, std::move(*text));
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
