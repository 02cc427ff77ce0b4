#pragma once
// The server's start-up configuration: where it listens, where its data directory is, how it serves
// TLS, whether it trusts a reverse proxy, which master key it uses and where it also writes its log.
// It is fixed for the life of the process. Precedence, lowest first: the defaults, the env file
// (which sets only variables not already in the environment), the environment, the command line.
//
// The program entry's calling order: Default(); take the env file from a -config argument when one is
// given; LoadEnvFile (a failure is only logged, as "cannot read <path>: <error>"); ApplyEnv();
// BindFlags() plus the entry's own -config flag; parse the command line; Normalize() (a failure stops
// the program).
//
// Threads: a Config is a plain value. LoadEnvFile and ApplyEnv read and change the process
// environment and belong to start-up, before other threads run.

#include <cstddef>
#include <initializer_list>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::base {
class FlagSet;
}

namespace brevane::config {

inline constexpr std::string_view kDefaultListen = ":6369";
// The two forwarding headers that may carry the client's address, as client_ip_header spells them.
inline constexpr std::string_view kRealIPHeader = "X-Real-IP";
inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";
// The longest env file line, its line break included.
inline constexpr size_t kMaxEnvLine = 65536;

// The elements joined with "/" (empty ones skipped) and cleaned lexically: repeated slashes, "." and
// resolvable ".." removed, no trailing slash; "." for nothing.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Addresses and networks of reverse proxies ("192.0.2.7", "10.0.0.0/8", "::1", "fd00::/8"),
// separated by commas or blanks. A value type; safe to read from several threads.
class ProxyList {
 public:
  // Fails (kInvalid) on an entry that is not an address or a network with a valid prefix length.
  static base::Result<ProxyList> Parse(std::string_view list);
  // 127.0.0.0/8 and ::1.
  static ProxyList Loopback();
  void Add(const ProxyList& other);
  // Whether ip (an address without a port; "[::1]" and IPv4-mapped IPv6 addresses too) is in the list.
  bool Contains(std::string_view ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 as its IPv4-mapped IPv6 form
    int bits = 128;                  // of the 16 bytes
    bool v4 = false;
  };
  std::vector<Net> nets_;
};

struct Config {
  std::string listen;        // BREVANE_LISTEN, -listen
  std::string data_dir;      // BREVANE_DATA_DIR, -data-dir
  std::string base_url;      // BREVANE_BASE_URL, -base-url; without a trailing slash
  std::string tls_cert;      // BREVANE_TLS_CERT, -tls-cert
  std::string tls_key;       // BREVANE_TLS_KEY, -tls-key
  bool tls_auto = false;     // BREVANE_TLS_AUTO, -tls-auto: HTTPS with a generated certificate
  bool trust_proxy = false;  // BREVANE_TRUST_PROXY, -trust-proxy: the proxy on this machine (loopback)
  // BREVANE_TRUSTED_PROXIES, -trusted-proxies: further proxies (see ProxyList).
  std::string trusted_proxies;
  // BREVANE_CLIENT_IP_HEADER, -client-ip-header: the one forwarding header the trusted proxies
  // write, "X-Real-IP" or "X-Forwarded-For" (Normalize spells it so); empty reads both.
  std::string client_ip_header;
  std::string master_key;    // BREVANE_MASTER_KEY only: never part of a command line
  std::string log_file;      // BREVANE_LOG_FILE, -log-file
  // BREVANE_RESTORE_DIRS, -restore-dirs: absolute folders, separated by ":", that physical restores
  // may extract into besides the data directory's "restore" folder. Set where the server is
  // installed, not through the web interface, so that no web account can widen it.
  std::string restore_dirs;
  std::string env_file;      // the env file that was read (-config, added by the program entry)

  // Each variable that is set to a non-empty text overwrites its field: texts as they are,
  // BREVANE_BASE_URL without trailing slashes, the two switches on for "1", "on", "yes" or "true"
  // (trimmed, any case) and off for any other word.
  void ApplyEnv();

  // Defines -listen, -data-dir, -base-url, -tls-cert, -tls-key, -tls-auto, -trust-proxy,
  // -trusted-proxies, -client-ip-header, -log-file and -restore-dirs,
  // each writing straight into its field, with the field's current value as its default. The
  // Config must outlive the parsing.
  void BindFlags(base::FlagSet& fs);

  // Makes data_dir absolute against the working folder (on an error nothing changes), removes
  // trailing slashes from base_url, spells client_ip_header as its header is spelt and refuses a
  // restore folder that is relative or the root, a trusted proxy that is no address or network and
  // a client address header other than the two forwarding headers.
  base::Status Normalize();

  // The restore folders of restore_dirs, each trimmed and cleaned, empty entries left out.
  std::vector<std::string> RestoreDirs() const;

  // The peers whose X-Forwarded-For, X-Real-IP and X-Forwarded-Proto are believed: loopback with
  // trust_proxy, and the trusted_proxies list.
  ProxyList TrustedProxies() const;

  // True with automatic TLS, or with both a certificate and a key file.
  bool TLSEnabled() const;

  // data_dir joined with the elements, cleaned ("a/./b/../c" is "a/c").
  template <class... P>
  std::string Path(const P&... elements) const {
    return JoinPath({std::string_view(data_dir), std::string_view(elements)...});
  }
};

// The program root. On Linux: $ProgramData/Brevane when ProgramData is set, else /var/lib/brevane
// for root, else $XDG_DATA_HOME/brevane (by default ~/.local/share/brevane).
std::string WindowsRoot();
// brevane.env in the program root.
std::string DefaultEnvFile();
// listen ":6369", data_dir the root's "data" folder, env_file DefaultEnvFile(); the rest empty.
Config Default();

// Puts the env file's assignments into the process environment, but only for variables that are not
// set yet (set even to the empty text counts). A missing file is no error; any other open or read
// error, or a line over kMaxEnvLine bytes, ends the reading with an error (assignments read before
// it stay applied). The format, line by line: a UTF-8 byte-order mark is dropped and the line
// trimmed; empty lines and lines beginning with "#" are skipped; a leading "export " is dropped;
// lines without "=" are skipped; key and value are trimmed; a value of two or more characters that
// begins and ends with the same quote (" or ') loses that one pair. Nothing else is unescaped.
// Also used for the agent's and the MCP bridge's env files.
base::Status LoadEnvFile(const std::string& path);

}  // namespace brevane::config
