#include "internal/agent/client_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "internal/base/quote.h"

namespace brevane::agent {

namespace {

struct ServerURL {
  std::string scheme;  // lower case
  std::string host;    // as written, with brackets for IPv6 and the port when one is given
  std::string name;    // the host without brackets and port
  std::string path;    // without trailing slashes
};

std::string lowerText(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

base::Result<ServerURL> parseServerURL(const std::string& configured) {
  auto invalid = [&] {
    return base::Fail(base::ErrorKind::kInvalid, "invalid server URL {} (expected https://host[:port])",
                      base::Quote(configured));
  };
  std::string_view s = configured;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t colon = s.find("://");
  if (colon == std::string_view::npos) return invalid();
  ServerURL u;
  u.scheme = lowerText(s.substr(0, colon));
  if (u.scheme != "https" && u.scheme != "http") return invalid();
  s.remove_prefix(colon + 3);
  // The fragment and the query are not part of an endpoint's URL.
  s = s.substr(0, s.find('#'));
  s = s.substr(0, s.find('?'));
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(s.substr(slash));
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  // A user name in the URL would travel in the clear to every proxy log; the key is the credential.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();
  for (char ch : authority) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '\\') return invalid();
  }
  std::string_view name = authority, port;
  if (authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return invalid();
    name = authority.substr(1, end - 1);
    std::string_view rest = authority.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port = rest.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      name = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (name.find(':') != std::string_view::npos) return invalid();
    }
  }
  if (name.empty()) return invalid();
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return invalid();
  u.host = std::string(authority);
  u.name = std::string(name);
  return u;
}

// Whether name is written as a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z). A name is
// not: it is looked up through the system's resolver, whose answer anyone who can change it picks.
bool isLoopbackAddress(const std::string& name) {
  std::string n = lowerText(name);
  in_addr a4{};
  if (inet_pton(AF_INET, n.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, n.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<std::string> normalPin(const std::string& pin) {
  std::string hex;
  for (char ch : pin) {
    if (ch == ':' || std::isspace(static_cast<unsigned char>(ch))) continue;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(ch); })) {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "invalid certificate fingerprint {} (expected the 64 hexadecimal digits of its SHA-256)",
        base::Quote(pin));
  }
  return hex;
}

}  // namespace

base::Result<DialConfig> MakeDialConfig(const Client& c, std::string_view path, std::string_view query) {
  auto u = BRV_TRY(parseServerURL(c.server));
  if (u.scheme == "http") {
    // The name localhost itself means this host: it is dialled as 127.0.0.1, never looked up, so
    // that no resolver entry can take the key. Other names (*.localhost too) need https.
    if (lowerText(u.name) == "localhost") {
      u.host = "127.0.0.1" + u.host.substr(u.name.size());
      u.name = "127.0.0.1";
    }
    if (!isLoopbackAddress(u.name)) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the server URL {} uses plain http, which would send the agent key and the database "
                        "passwords unencrypted — use https (plain http is accepted only for a server on this "
                        "host, named by a loopback address such as 127.0.0.1 or [::1], or as localhost)",
                        base::Quote(c.server));
    }
  }
  DialConfig d;
  d.url = (u.scheme == "https" ? "wss://" : "ws://") + u.host + u.path + std::string(path);
  if (!query.empty()) d.url += "?" + std::string(query);
  d.options.headers["Authorization"] = "Bearer " + c.key;
  d.options.headers["User-Agent"] = "brevane-agent/" + c.version;
  d.options.headers["Origin"] = u.scheme + "://" + u.host;
  d.options.timeout = std::chrono::seconds(20);
  d.options.keepalive = std::chrono::seconds(30);
  if (u.scheme == "https") {
    if (!c.ca_file.empty() && !c.pin_sha256.empty()) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "give either a CA file or a certificate fingerprint to trust the server, not both");
    }
    d.options.server_name = u.name;
    d.options.ca_file = c.ca_file;
    if (!c.pin_sha256.empty()) d.options.pin_sha256 = BRV_TRY(normalPin(c.pin_sha256));
  }
  return d;
}

std::chrono::seconds Backoff::Next(std::chrono::nanoseconds lasted) {
  std::chrono::seconds wait = lasted > std::chrono::seconds(60) ? std::chrono::seconds(2) : backoff_;
  backoff_ = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(60));
  return wait;
}

}  // namespace brevane::agent
