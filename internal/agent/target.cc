// Database addresses as an agent dials them, and the agent's allow list of them.

#include <algorithm>
#include <cctype>

#include "internal/agent/agent.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace brevane::agent {

namespace {

// Works on views without copying, so the result points into the caller's text and must not outlive
// it. The casts matter because isspace is undefined for a negative char.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits "host:port" and "[v6]:port" with the rules and texts of the usual host:port splitter.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::ErrorKind::kInvalid, "address {}: {}", hp, why);
  };
  // The last colon marks the port. An unbracketed host that still has a colon is refused below, so
  // an IPv6 address needs its brackets.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // Where the searches for stray brackets begin: j past the opening bracket, k past the closing
  // one. For "[::1]:3306" end is 4 and i is 5, which gives host "::1", j 1 and k 5.
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must follow the ']' directly. "[::1]:80:90" has a colon at 5 but its last at
    // 8, so it has too many; "[::1]x:80" has no port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace

std::string Target::String() const { return net == "unix" ? "unix:" + addr : addr; }

// Gives each address one spelling, so that the allow list can compare targets by plain equality.
// An empty network counts as tcp.
base::Result<Target> NormalizeTarget(std::string_view network, std::string_view address) {
  if (network.empty() || network == "tcp") {
    auto hp = splitHostPort(address);
    if (!hp) {
      return base::Fail(base::Error::WithText(
          hp.error(), fmt::format("invalid address {}: {}", base::Quote(address), hp.error().Message())));
    }
    auto [host, port] = *hp;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
    // Lower-casing comes before the localhost test, so "LocalHost" matches too.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // No name is looked up here: "localhost" becomes the IPv4 loopback, while "[::1]" stays a
    // different target.
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    // The check is for digits, not for range, so port 99999 passes.
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid port in {}", base::Quote(address));
    }
    // The split removed the brackets; a host with a colon gets them back so that the port stays
    // separable.
    Target t{"tcp", host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port};
    return t;
  }
  if (network == "unix") {
    if (address.empty() || (address.front() != '/' && address.find(":\\") == std::string_view::npos)) {
      return base::Fail(base::ErrorKind::kInvalid, "socket path must be absolute: {}", base::Quote(address));
    }
    // Backslashes are turned before CleanPath runs: "C:\ProgramData\mysql.sock" becomes
    // "C:/ProgramData/mysql.sock".
    std::string path(address);
    std::replace(path.begin(), path.end(), '\\', '/');
    return Target{"unix", base::CleanPath(path)};
  }
  return base::Fail(base::ErrorKind::kInvalid, "unknown network {}", base::Quote(network));
}

base::Result<Target> ParseTarget(std::string_view text) {
  text = trimBlank(text);
  // Tested before the tcp fallback, which would read "unix" as a host and refuse the path as a
  // port.
  if (text.starts_with("unix:")) return NormalizeTarget("unix", text.substr(5));
  if (text.starts_with("/")) return NormalizeTarget("unix", text);
  return NormalizeTarget("tcp", text);
}

// A "*" entry answers before the address is normalised. Otherwise an address that fails to
// normalise is simply not allowed.
bool AllowList::Allows(std::string_view network, std::string_view address) const {
  if (any_) return true;
  auto t = NormalizeTarget(network, address);
  return t && targets_.contains(*t);
}

// One malformed entry refuses the whole list, even after a "*". Blank entries are skipped, so a
// list of blanks counts as empty.
base::Result<AllowList> ParseAllowList(const std::vector<std::string>& entries) {
  AllowList l;
  for (const auto& raw : entries) {
    std::string_view e = trimBlank(raw);
    if (e.empty()) continue;
    if (e == "*") {
      l.any_ = true;
      l.list_.push_back("*");
      continue;
    }
    auto t = ParseTarget(e);
    if (!t) return base::Fail(std::move(t).error());
    // The set serves the lookups and list_ keeps the order for display; a target already in the
    // set is not listed again.
    if (l.targets_.insert(*t).second) l.list_.push_back(t->String());
  }
  if (!l.any_ && l.targets_.empty()) return base::Fail(base::ErrorKind::kInvalid, "the allow list is empty");
  return l;
}

const std::vector<std::string>& DefaultAllowList() {
  static const std::vector<std::string> list = {
      "127.0.0.1:3306",
      "[::1]:3306",
      "unix:/var/run/mysqld/mysqld.sock",
      "unix:/run/mysqld/mysqld.sock",
      "unix:/var/lib/mysql/mysql.sock",
      "unix:/tmp/mysql.sock",
  };
  return list;
}

}  // namespace brevane::agent
