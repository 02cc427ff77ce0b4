/*
 * Turns a server record into a temporary option file that MySQL and MariaDB programs read at
 * start-up, so that credentials stay off the command line. WriteCnf does the work: it creates the
 * folder, turns away records with line breaks, builds the whole text in memory, then writes it
 * under a fresh random name. The quoting helpers decide how each value looks in the file. A
 * password that MySQL syntax can't carry is left out of the text and returned as an environment
 * entry, so a caller must pass both path and env to the program.
 */
#include "internal/mysql/optfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "internal/base/io.h"

namespace brevane::mysql {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 makes the NUL byte part of the set; without it the view would end before
  // the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Creates dir and its missing parents with permissions 0700.
base::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::OsError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // The recursion ends at an existing directory, an empty string or a leading slash: "/a/b" first
  // handles "/a", whose only slash is at position 0.
  if (slash != std::string::npos && slash > 0) BRV_TRY(MkdirAll(dir.substr(0, slash)));
  // EEXIST counts as success because another task may create the directory after the stat above,
  // and because "a/b/" has already been made as "a/b".
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::OsError("mkdir", dir, errno));
  return base::Ok();
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may accept only part of the data: if 4 of 10 bytes go out, the loop goes on with the
  // other 6.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Writes the CA certificate beside the option file; errors are the caller's to ignore.
base::Status WriteCA(const std::string& path, const std::string& pem) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OsError("open", path, errno));
  // The mode given to open applies only to a new file, so an older ca.pem needs its permissions
  // set here.
  fchmod(fd, 0600);
  base::Status st = WriteAll(fd, pem, path);
  // An earlier write error is kept; the close error is reported only when the writing went well.
  if (close(fd) != 0 && st) st = base::Fail(base::OsError("close", path, errno));
  return st;
}

// Gives nine digits, three from each random value, lowest digit first: 1234 yields "432".
std::string RandomPart() {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 3; ++j) {
      out += kDigits[v % 10];
      v /= 10;
    }
  }
  return out;
}

// The TLS lines of the client section.
std::vector<std::string_view> TLSLines(const std::string& mode, bool mariadb) {
  if (mariadb) {
    if (mode == "verify") return {"ssl", "ssl-verify-server-cert"};
    if (mode == "required") return {"ssl", "skip-ssl-verify-server-cert"};
    if (mode == "disabled") return {"skip-ssl"};
    return {"skip-ssl-verify-server-cert"};
  }
  if (mode == "verify") return {"ssl-mode=VERIFY_IDENTITY"};
  if (mode == "required") return {"ssl-mode=REQUIRED"};
  if (mode == "disabled") return {"ssl-mode=DISABLED"};
  return {};
}

// Whether the MySQL option-file syntax can carry the password: its parser ends a value at a line
// break, and a double quote inside a quoted value ends the quoting early so that a later "#"
// starts a comment.
bool CnfCanHold(std::string_view password) {
  if (password.find_first_of("\r\n") != std::string_view::npos) return false;
  // Either character alone is fine, so a"b and a#b pass, while a text with both fails whatever
  // their order.
  return !(password.find('"') != std::string_view::npos && password.find('#') != std::string_view::npos);
}

}  // namespace

bool CnfSafe(std::string_view s) {
  if (s.empty()) return true;
  if (Trim(s).size() != s.size()) return false;
  // The length 10 takes in the literal's closing NUL, so a text with a NUL byte is unsafe too.
  // Trim above adds vertical tabs and form feeds, but only at the ends.
  return s.find_first_of(std::string_view("#;'\"\\\n\r\t ", 10)) == std::string_view::npos;
}

// For example a\b c becomes "a\\b c". Line breaks pass through unescaped, which is why WriteCnf
// checks for them before it calls this.
std::string CnfQuoted(std::string_view s) {
  if (CnfSafe(s)) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string GlibEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // GLib drops blanks before a value, so the first one must be written as \s; it then shields
  // those after it, and two blanks become "\s" and a plain blank.
  if (!out.empty() && out[0] == ' ') out = "\\s" + out.substr(1);
  return out;
}

base::Result<CnfFile> WriteCnf(const std::string& folder, const store::Server& server,
                               const std::vector<std::string>& mysql_sections,
                               const std::vector<std::string>& glib_sections, bool tls, bool mariadb_client) {
  BRV_TRY(MkdirAll(folder));
  store::ServerAddr addr = BRV_TRY(server.Addr());
  if (HasLineBreak(server.username) || HasLineBreak(server.host) || HasLineBreak(server.socket) ||
      HasLineBreak(addr.host) || HasLineBreak(addr.socket)) {
    return base::Fail(base::ErrorKind::kInvalid, "server {}: the user, host or socket contains a line break",
                      server.name);
  }

  // Decided once, because the section text and the MYSQL_PWD entry at the end must agree: the
  // password goes to one or the other.
  const bool password_in_file = CnfCanHold(server.password);
  auto connection_lines = [&](bool glib) {
    std::string s;
    if (!server.username.empty()) s += "user=" + CnfQuoted(server.username) + "\n";
    if (!server.password.empty()) {
      if (glib) {
        s += "password=" + GlibEscaped(server.password) + "\n";
      } else if (password_in_file) {
        s += "password=" + CnfQuoted(server.password) + "\n";
      }
    }
    if (!addr.socket.empty()) {
      s += "socket=" + CnfQuoted(addr.socket) + "\n";
      if (server.host == "localhost") s += "host=localhost\n";
    } else {
      s += "host=" + CnfQuoted(addr.host) + "\n";
      s += "port=" + std::to_string(addr.port) + "\n";
    }
    return s;
  };

  std::string ca_path = folder + "/ca.pem";
  std::string text = "# generated by Brevane, removed after use\n";
  for (const auto& name : mysql_sections) {
    text += "[" + name + "]\n";
    text += connection_lines(false);
    if (name == "client" && tls) {
      for (auto line : TLSLines(server.tls_mode, mariadb_client)) {
        text += line;
        text += '\n';
      }
      // The certificate is stored in each mode but named only for "verify". With "required" a
      // certificate that doesn't match the server therefore can't stop the connection.
      if (!Trim(server.ca_cert).empty()) {
        (void)WriteCA(ca_path, server.ca_cert);
        if (server.tls_mode == "verify") text += "ssl-ca=" + CnfQuoted(ca_path) + "\n";
      }
    }
  }
  for (const auto& name : glib_sections) {
    text += "[" + name + "]\n";
    text += connection_lines(true);
  }

  CnfFile out;
  int fd = -1;
  // O_EXCL makes open fail on a taken name, so no existing file is overwritten. Only that failure
  // leads to another name, at most 100 times.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    out.path = folder + "/conn-" + RandomPart() + ".cnf";
    fd = open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(base::OsError("open", out.path, errno));
  }
  if (fd < 0) return base::Fail(base::OsError("open", out.path, EEXIST));
  base::Status st = WriteAll(fd, text, out.path);
  if (close(fd) != 0 && st) st = base::Fail(base::OsError("close", out.path, errno));
  if (!st) return base::Fail(st.error());

  // GLib sections always hold the escaped password, so a call with only those needs no variable.
  if (!server.password.empty() && !password_in_file && !mysql_sections.empty())
    out.env.push_back("MYSQL_PWD=" + server.password);
  return out;
}

}  // namespace brevane::mysql
