/*
 * Turns defaults, an env file, process variables and command line flags into one Config. The
 * layers meet in the process environment: LoadEnvFile writes the file's assignments there, and
 * ApplyEnv later copies the variables it knows into the fields. The order of calls therefore
 * decides the result, since LoadEnvFile must run before ApplyEnv and each later layer overwrites
 * the fields of the earlier one. Normalize comes last, because values from variables and flags are
 * stored almost raw and are checked and cleaned only there. Paths pass through JoinPath or Clean,
 * which work on the text alone.
 */
#include "internal/base/path.h"
#include "internal/base/io.h"
#include "internal/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/flags.h"

namespace brevane::config {
namespace {

// A fixed ASCII set instead of isspace: no locale matters, and bytes above 0x7F, as in UTF-8 text,
// are not taken for blanks.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A text made only of slashes becomes empty.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// " YeS " is trimmed and lowered to "yes" and gives true; "enabled" gives false, so an unknown
// word switches off a setting that was on.
bool EnvBool(std::string_view v) {
  std::string s(Trim(v));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The variable's value when it is set and not empty.
const char* NonEmptyEnv(const char* name) {
  // The pointer leads into the environment itself, so callers copy the text before a later setenv
  // can disturb it.
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

using base::ErrnoText;

// The kind lets callers tell a missing file and a refused one from other failures without reading
// the message.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  base::ErrorKind kind = err == ENOENT                     ? base::ErrorKind::kNotFound
                         : (err == EACCES || err == EPERM) ? base::ErrorKind::kPermission
                                                           : base::ErrorKind::kIo;
  return base::Error(kind, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

std::string Clean(std::string_view path) { return base::CleanPath(path); }

std::string HomeDir() {
  if (const char* h = NonEmptyEnv("HOME")) return h;
  // sysconf may return -1 when there is no fixed limit; the buffer then gets 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The effective user counts, as in WindowsRoot. A failed lookup and an account without a home
  // folder both end in the empty text.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so it is copied into the returned string before buf is freed.
    return found->pw_dir;
  }
  return "";
}

// Applies one env file line.
void ApplyLine(std::string_view line) {
  // The mark goes before trimming, because its bytes are not blanks and would shield any blanks
  // behind it.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  line = Trim(line);
  if (line.empty() || line.front() == '#') return;
  if (line.starts_with("export ")) line.remove_prefix(7);
  // The first "=" splits the line, so "A=b=c" gives the key "A" and the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(Trim(line.substr(0, eq)));
  std::string_view value = Trim(line.substr(eq + 1));
  // The length test keeps a lone quote, which is its own first and last character, from being cut
  // as a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // This also settles duplicates within the file: the first assignment sets the variable and later
  // ones find it set.
  if (std::getenv(key.c_str()) != nullptr) return;             // the environment wins, even when empty
  (void)::setenv(key.c_str(), std::string(value).c_str(), 1);  // an unusable key is ignored
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping empty elements keeps a relative path relative: "" and "a" give "a", not "/a".
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

// Root is tested before XDG_DATA_HOME, so a root process that inherited a user's variable still
// gets the system folder. That folder is also the last resort when no home folder is known.
std::string WindowsRoot() {
  if (const char* pd = NonEmptyEnv("ProgramData")) return JoinPath({pd, "Brevane"});
  if (::geteuid() == 0) return "/var/lib/brevane";
  const char* xdg = NonEmptyEnv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return JoinPath({xdg, "brevane"});  // relative ones are invalid
  std::string home = HomeDir();
  if (!home.empty()) return JoinPath({home, ".local/share/brevane"});
  return "/var/lib/brevane";
}

std::string DefaultEnvFile() { return JoinPath({WindowsRoot(), "brevane.env"}); }

Config Default() {
  Config c;
  c.listen = std::string(kDefaultListen);
  c.data_dir = JoinPath({WindowsRoot(), "data"});
  c.env_file = DefaultEnvFile();
  return c;
}

base::Status LoadEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return base::Ok();
    return base::Fail(PathError("open", path, err));
  }
  // Closes the descriptor on every way out below, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Holds the bytes not yet applied; a line cut by the end of a block waits here for the next
  // read.
  std::string buf;
  std::vector<char> block(64 * 1024);
  int line_no = 0;
  auto too_long = [&] {
    return base::Fail(base::ErrorKind::kInvalid, "line {} is longer than {} bytes", line_no + 1, kMaxEnvLine);
  };
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    buf.append(block.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The 1 counts the line break: 65535 characters and a break just fit.
      if (nl - start + 1 > kMaxEnvLine) return too_long();
      ApplyLine(std::string_view(buf).substr(start, nl - start));
      ++line_no;
    }
    buf.erase(0, start);
    // Stops an endless line before its break is seen, so buf cannot grow with the file's size.
    if (buf.size() > kMaxEnvLine) return too_long();
  }
  // A last line without a line break is still applied.
  if (!buf.empty()) ApplyLine(buf);
  return base::Ok();
}

// An empty variable leaves its field alone, so it cannot clear a default.
void Config::ApplyEnv() {
  if (const char* v = NonEmptyEnv("BREVANE_LISTEN")) listen = v;
  if (const char* v = NonEmptyEnv("BREVANE_DATA_DIR")) data_dir = v;
  if (const char* v = NonEmptyEnv("BREVANE_BASE_URL")) base_url = std::string(TrimTrailingSlashes(v));
  if (const char* v = NonEmptyEnv("BREVANE_TLS_CERT")) tls_cert = v;
  if (const char* v = NonEmptyEnv("BREVANE_TLS_KEY")) tls_key = v;
  if (const char* v = NonEmptyEnv("BREVANE_TLS_AUTO")) tls_auto = EnvBool(v);
  if (const char* v = NonEmptyEnv("BREVANE_TRUST_PROXY")) trust_proxy = EnvBool(v);
  if (const char* v = NonEmptyEnv("BREVANE_TRUSTED_PROXIES")) trusted_proxies = v;
  if (const char* v = NonEmptyEnv("BREVANE_CLIENT_IP_HEADER")) client_ip_header = v;
  if (const char* v = NonEmptyEnv("BREVANE_MASTER_KEY")) master_key = v;
  if (const char* v = NonEmptyEnv("BREVANE_LOG_FILE")) log_file = v;
  if (const char* v = NonEmptyEnv("BREVANE_RESTORE_DIRS")) restore_dirs = v;
}

void Config::BindFlags(base::FlagSet& fs) {
  fs.String("listen", &listen, "listen address (env BREVANE_LISTEN)");
  fs.String("data-dir", &data_dir, "data directory (env BREVANE_DATA_DIR)");
  fs.String("base-url", &base_url, "public base URL, e.g. https://backup.example.com (env BREVANE_BASE_URL)");
  fs.String("tls-cert", &tls_cert, "TLS certificate file (env BREVANE_TLS_CERT)");
  fs.String("tls-key", &tls_key, "TLS key file (env BREVANE_TLS_KEY)");
  fs.Bool("tls-auto", &tls_auto,
          "serve HTTPS with an auto-generated self-signed certificate (env BREVANE_TLS_AUTO)");
  fs.Bool("trust-proxy", &trust_proxy,
          "trust X-Forwarded-* headers from a reverse proxy on this machine (loopback) (env "
          "BREVANE_TRUST_PROXY)");
  fs.String("trusted-proxies", &trusted_proxies,
            "trust X-Forwarded-* headers from these proxy addresses or networks, separated by commas "
            "(env BREVANE_TRUSTED_PROXIES)");
  fs.String("client-ip-header", &client_ip_header,
            "the one header the trusted proxies write the client's address into, X-Real-IP or "
            "X-Forwarded-For; by default both are read (env BREVANE_CLIENT_IP_HEADER)");
  fs.String("log-file", &log_file,
            "also write the log to this file, rotated at 20 MB (env BREVANE_LOG_FILE)");
  fs.String("restore-dirs", &restore_dirs,
            "further folders for physical restores, separated by \":\" (env BREVANE_RESTORE_DIRS)");
}

std::vector<std::string> Config::RestoreDirs() const {
  std::vector<std::string> out;
  std::string_view rest = restore_dirs;
  for (;;) {
    size_t colon = rest.find(':');
    // Without a further colon the count is npos, which takes all that is left. "/srv/r/ ::/mnt/x"
    // gives "/srv/r" and "/mnt/x".
    std::string_view part = Trim(rest.substr(0, colon));
    if (!part.empty()) out.push_back(Clean(part));
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

base::Status Config::Normalize() {
  // Checked first, so that a refusal changes nothing.
  for (const auto& dir : RestoreDirs()) {
    if (dir.front() != '/') {
      return base::Fail(base::ErrorKind::kInvalid, "restore folder {} is not an absolute path", dir);
    }
    // The entries are already cleaned, so a spelling such as "//.." is caught here too.
    if (dir == "/") {
      return base::Fail(base::ErrorKind::kInvalid, "restore folder / would open every folder of the machine");
    }
  }
  // Only the validity matters here; the parsed list is dropped and trusted_proxies stays as text.
  if (auto proxies = ProxyList::Parse(trusted_proxies); !proxies) return base::Fail(proxies.error());
  // Worked out in a local and stored only after the last step that can fail.
  std::string header(Trim(client_ip_header));
  for (char& c : header) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (header == "x-real-ip") {
    header = std::string(kRealIPHeader);
  } else if (header == "x-forwarded-for") {
    header = std::string(kForwardedForHeader);
  } else if (!header.empty()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "client address header {}: name X-Real-IP or X-Forwarded-For, the one your proxy "
                      "writes (or leave it empty to read both)",
                      std::string(Trim(client_ip_header)));
  }
  if (data_dir.empty() || data_dir.front() != '/') {
    std::vector<char> wd(4096);
    // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and so on; any other
    // error is final.
    while (::getcwd(wd.data(), wd.size()) == nullptr) {
      if (errno != ERANGE) {
        return base::Fail(base::ErrorKind::kIo, "data directory {}: cannot find the working folder: {}",
                          data_dir, ErrnoText(errno));
      }
      wd.resize(wd.size() * 2);
    }
    // An empty data_dir becomes the working folder itself, since JoinPath skips it.
    data_dir = JoinPath({wd.data(), data_dir});
  } else {
    data_dir = Clean(data_dir);
  }
  base_url = std::string(TrimTrailingSlashes(base_url));
  client_ip_header = std::move(header);
  return base::Ok();
}

bool Config::TLSEnabled() const { return tls_auto || (!tls_cert.empty() && !tls_key.empty()); }

}  // namespace brevane::config
