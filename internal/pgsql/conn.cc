/*
 * Turns a stored server record into an address, TLS settings and credentials, in two forms: a
 * conninfo string plus password file for command-line tools, and keyword arrays for connections
 * opened in this process through libpq. Both forms start from EndpointOf, so they agree on host,
 * port and socket. Open drives the handshake under the caller's context and a 20-second limit and
 * hands out a Conn, whose queries pass through Collect to become Rows or an error. While a query
 * runs, a CancelGuard links the end of the context to a cancel request. The quoting helpers serve
 * different syntaxes and cannot stand in for one another.
 */
#include "internal/pgsql/conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/pgsql/driver.h"

namespace brevane::pgsql {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Returns a view into s, so s must outlive it. Text made of white space alone gives an empty view,
// which is how a blank CA certificate comes to count as not set.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Bytes are read as unsigned so that UTF-8 bytes from 128 up pass; as signed chars they would be
// negative and fall under the 32 limit.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// Whether the PEM text holds at least one certificate.
bool ParsesAsCA(std::string_view pem) {
  // The BIO reads pem in place without copying it, so the text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = x != nullptr;
  // X509_free accepts null, so a failed parse needs no branch of its own.
  X509_free(x);
  BIO_free(bio);
  return ok;
}

// The old file is unlinked first because the 0600 mode applies only to a file that open creates,
// and O_EXCL fails if something else turns up at path in between. After a failed write the partial
// file is still there, which is why Open unlinks it.
base::Status WritePrivate(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OsError("create", path, errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off until the whole text is
  // out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(base::OsError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::OsError("close", path, errno));
  return base::Ok();
}

}  // namespace

std::string SystemCAFile() {
  // The first readable bundle wins. With none readable the first path is returned anyway, and a
  // verify-full connection then fails on the missing file instead of going on unverified.
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (::access(p, R_OK) == 0) return p;
  }
  return "/etc/ssl/certs/ca-certificates.crt";
}

// libpq wants a socket's folder and port and builds the file name itself, while the stored socket
// may name either the folder or the file. A socket of /var/run/postgresql/.s.PGSQL.5433 is split
// into host /var/run/postgresql and port 5433; a plain folder is kept as given, with the server's
// port.
base::Result<Endpoint> EndpointOf(const store::Server& server) {
  store::ServerAddr addr = BRV_TRY(server.Addr());
  Endpoint ep;
  ep.tunneled = server.Tunneled();
  if (!addr.socket.empty()) {
    std::string path = addr.socket;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    int port = server.port;
    if (last.starts_with(".s.PGSQL.")) {
      ep.host = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
      std::string num = last.substr(9);
      int v = 0;
      // At most eight digits keeps std::stoi from overflowing. A suffix that is not a plain
      // number, such as 5432.lock, falls back to the server's port.
      bool digits =
          !num.empty() && num.find_first_not_of("0123456789") == std::string::npos && num.size() < 9;
      if (digits) v = std::stoi(num);
      port = digits ? v : server.port;
    } else {
      ep.host = addr.socket;
    }
    ep.port = port == 0 ? 5432 : port;
    ep.socket = true;
  } else {
    ep.host = addr.host;
    ep.port = addr.port == 0 ? 5432 : addr.port;
  }
  // The name the certificate is checked against, which can differ from the dialled host. Without a
  // usable name in the record both are the same, and no separate hostaddr is passed on.
  ep.server_name = (server.host.empty() || server.host == "localhost") ? ep.host : server.host;
  return ep;
}

// The value is quoted whatever it holds, so spaces and empty text need no special case. The text
// a'b becomes 'a\'b'.
std::string ConninfoValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A colon separates the fields of a password file, so a:b has to be written a\:b; a backslash is
// escaped for the same reason.
std::string PassFileValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The E form is used only when there is a backslash, so the literal means the same whether or not
// standard_conforming_strings is on: it's becomes 'it''s', and a\b becomes E'a\\b'.
std::string QuoteLiteral(std::string_view text) {
  bool backslash = text.find('\\') != std::string_view::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (backslash && c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Inside double quotes PostgreSQL keeps upper case and accepts reserved words and spaces; a quote
// within the name is doubled.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Splits at the first dot only, so app.log.old means schema app and table log.old. The quotes also
// keep pg_dump from folding case or reading * and ? as wildcards.
std::string ExcludeTablePattern(std::string_view table) {
  const size_t dot = table.find('.');
  if (dot == std::string_view::npos) return QuoteIdent(table);
  return QuoteIdent(table.substr(0, dot)) + "." + QuoteIdent(table.substr(dot + 1));
}

// The password is not in the string; WritePassFile carries it. With a custom CA the string names a
// file in dir, so dir has to last as long as the tool that uses the string.
base::Result<std::string> ConnInfo(const store::Server& server, const std::string& database,
                                   const std::string& dir, int tool_major) {
  Endpoint ep = BRV_TRY(EndpointOf(server));
  if (HasControl(server.username) || HasControl(database) || HasControl(ep.host)) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "server {}: the user, host or database name contains a control character", server.name);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // libpq dials hostaddr but checks the certificate against host. With only the tunnel's end as
  // host, verify-full would compare the certificate with the wrong name and refuse the connection.
  if (ep.tunneled && server.tls_mode == "verify" && !ep.socket && ep.server_name != ep.host) {
    pairs.emplace_back("host", ep.server_name);
    pairs.emplace_back("hostaddr", ep.host);
  } else {
    pairs.emplace_back("host", ep.host);
  }
  pairs.emplace_back("port", std::to_string(ep.port));
  pairs.emplace_back("user", server.username);
  pairs.emplace_back("dbname", database);
  pairs.emplace_back("connect_timeout", "15");
  pairs.emplace_back("application_name", "brevane");
  // libpq does not use TLS over a Unix socket, so the TLS settings are left out there.
  if (!ep.socket) {
    const std::string& m = server.tls_mode;
    // A tls_mode other than the three named, empty included, becomes prefer, which tries TLS and
    // falls back to plain text.
    pairs.emplace_back("sslmode", m == "verify"     ? "verify-full"
                                  : m == "required" ? "require"
                                  : m == "disabled" ? "disable"
                                                    : "prefer");
    if (m == "verify") {
      if (!Trim(server.ca_cert).empty()) {
        std::error_code ec;
        // The error code is not looked at because a missing folder makes WritePrivate fail right
        // after.
        std::filesystem::create_directories(dir, ec);
        std::string path = (std::filesystem::path(dir) / "pg-ca.pem").string();
        BRV_TRY(WritePrivate(path, server.ca_cert));
        pairs.emplace_back("sslrootcert", path);
      } else {
        // Programs built on libpq before 16 read "system" as a file name and fail.
        pairs.emplace_back("sslrootcert", tool_major >= 16 ? std::string("system") : SystemCAFile());
      }
    }
  }
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += ' ';
    out += k + "=" + ConninfoValue(v);
  }
  return out;
}

// Gives the environment entries that make libpq tools log in with this server's password.
// PassFileGuard takes the same entries and removes the file afterwards.
base::Result<std::vector<std::string>> WritePassFile(const std::string& dir, const store::Server& server) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::ErrorKind::kIo, "create {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  // In libpq a non-empty PGPASSWORD wins over the password file, while an empty one counts as not
  // set.
  std::vector<std::string> env{"PGPASSWORD="};
  if (server.password.empty()) {
    // Names a file that is not created here, which keeps libpq from turning to the OS user's own
    // password file.
    env.push_back("PGPASSFILE=" + (std::filesystem::path(dir) / "no-pgpass").string());
    return env;
  }
  // Both values share one line of the file, so a break in either would cut the entry in two.
  auto line_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (line_break(server.password) || line_break(server.username)) {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "server {}: the password contains a line break, which PostgreSQL's password file cannot hold",
        server.name);
  }
  std::string tmpl = (std::filesystem::path(dir) / "pgpass-XXXXXX").string();
  // mkstemp fills the X's in tmpl in place, giving each call its own file. The mode matters too:
  // libpq ignores a password file that group or others can access.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::OsError("create", tmpl, errno));
  ::fchmod(fd, 0600);
  // Host, port and database are wildcards, so the entry matches however the server is dialled.
  // User bob with password a:b gives *:*:*:bob:a\:b.
  std::string line = "*:*:*:" + PassFileValue(server.username) + ":" + PassFileValue(server.password) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int werr = errno;
  if (n != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    return base::Fail(base::OsError("write", tmpl, n < 0 ? werr : EIO));
  }
  if (::close(fd) != 0) return base::Fail(base::OsError("close", tmpl, errno));
  env.push_back("PGPASSFILE=" + tmpl);
  return env;
}

// Keeps its own copy of the path, so env may go away first. The guard must outlive the tools,
// which read the file when they connect.
PassFileGuard::PassFileGuard(const std::vector<std::string>& env) {
  for (const auto& e : env)
    if (e.starts_with("PGPASSFILE=")) path_ = e.substr(11);
}

PassFileGuard::~PassFileGuard() {
  // For a server without a password the path names a file that was not created; unlink then fails
  // and the result is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// ---- client connections ----

struct Conn::Impl {
  // Owned. PQfinish is needed even for a handle whose connection failed, and the early returns in
  // Open rely on this destructor.
  PGconn* pg = nullptr;
  ~Impl() {
    if (pg) PQfinish(pg);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

bool Conn::TLS() const { return PQsslInUse(impl_->pg) == 1; }

namespace {

std::string PGError(PGconn* pg) {
  std::string msg = PQerrorMessage(pg);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

std::string ResultError(PGresult* r) {
  std::string msg = PQresultErrorMessage(r);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.starts_with("ERROR:  ")) msg = msg.substr(8);
  size_t nl = msg.find('\n');
  if (nl != std::string::npos) msg = msg.substr(0, nl);
  return msg;
}

// Sends a cancel request when ctx ends while a query runs.
class CancelGuard {
 public:
  CancelGuard(const base::ContextPtr& ctx, PGconn* pg) : ctx_(ctx) {
    if (!ctx_) return;
    // libpq allows PQcancel from another thread while the connection is busy, because the PGcancel
    // object holds its own copy of what it needs. It is therefore made before the query starts.
    cancel_ = PQgetCancel(pg);
    PGcancel* c = cancel_;
    id_ = ctx_->OnDone([c] {
      char buf[256];
      if (c) PQcancel(c, buf, sizeof buf);
    });
  }
  ~CancelGuard() {
    // The callback goes first because it holds the raw cancel pointer, which the next line frees.
    if (ctx_) ctx_->RemoveOnDone(id_);
    if (cancel_) PQfreeCancel(cancel_);
  }

 private:
  base::ContextPtr ctx_;
  PGcancel* cancel_ = nullptr;
  base::Context::CallbackId id_ = 0;
};

// Takes ownership of r and clears it on success and failure alike. Commands without rows and empty
// queries succeed with empty Rows.
base::Result<Rows> Collect(const base::ContextPtr& ctx, PGresult* r) {
  std::unique_ptr<PGresult, void (*)(PGresult*)> hold(r, PQclear);
  if (!r) return base::Fail(base::ErrorKind::kUnavailable, "no result from the server");
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    // Once the context has ended, a failed query is most likely the cancel request's doing, so the
    // context's error is reported in place of the server's text.
    if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
    return base::Fail(base::ErrorKind::kUnknown, "{}", ResultError(r));
  }
  Rows rows;
  int nf = PQnfields(r), nt = PQntuples(r);
  for (int f = 0; f < nf; ++f) {
    rows.columns.emplace_back(PQfname(r, f));
    rows.types.push_back(PQftype(r, f));
  }
  rows.rows.reserve(static_cast<size_t>(nt));
  for (int t = 0; t < nt; ++t) {
    std::vector<std::optional<std::string>> row;
    for (int f = 0; f < nf; ++f) {
      // PQgetvalue returns an empty string for NULL, so NULL has to be asked for separately.
      if (PQgetisnull(r, t, f))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r, t, f), static_cast<size_t>(PQgetlength(r, t, f))));
    }
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

base::Result<Rows> Conn::Query(const base::ContextPtr& ctx, const std::string& sql,
                               const std::vector<std::string>& params) {
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
  CancelGuard guard(ctx, impl_->pg);
  std::vector<const char*> values;
  // The pointers refer to the strings in params without copying them. Each value is passed as a C
  // string and ends at its first zero byte.
  for (const auto& p : params) values.push_back(p.c_str());
  // Null types let the server infer each parameter's type, and the last 0 asks for text results.
  // The extended protocol takes one statement per call; several belong in Simple.
  PGresult* r = PQexecParams(impl_->pg, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  if (!r) return base::Fail(base::ErrorKind::kUnavailable, "{}", PGError(impl_->pg));
  return Collect(ctx, r);
}

base::Result<Rows> Conn::Simple(const base::ContextPtr& ctx, const std::string& sql) {
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
  CancelGuard guard(ctx, impl_->pg);
  if (!PQsendQuery(impl_->pg, sql.c_str()))
    return base::Fail(base::ErrorKind::kUnavailable, "{}", PGError(impl_->pg));
  std::optional<base::Result<Rows>> last;
  // libpq accepts no new command until PQgetResult has returned null, so the loop keeps reading
  // after an error.
  while (PGresult* r = PQgetResult(impl_->pg)) {
    auto res = Collect(ctx, r);
    if (!last || last->has_value()) last = std::move(res);  // the first error wins
  }
  if (!last) return base::Fail(base::ErrorKind::kUnavailable, "{}", PGError(impl_->pg));
  return std::move(*last);
}

base::Status Conn::Exec(const base::ContextPtr& ctx, const std::string& sql) {
  BRV_TRY(Simple(ctx, sql));
  return base::Ok();
}

std::string Conn::Scalar(const base::ContextPtr& ctx, const std::string& sql,
                         const std::vector<std::string>& params) {
  auto r = Query(ctx, sql, params);
  // A failure and an empty value look the same to the caller; code that must tell them apart needs
  // Query.
  if (!r || r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) return "";
  return *r->rows[0][0];
}

namespace {

base::Result<std::unique_ptr<Conn>> Open(const base::ContextPtr& ctx, const store::Server& server,
                                         const std::string& database, bool replication) {
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
  Endpoint ep = BRV_TRY(EndpointOf(server));
  // The host pair has to stay first, because the verify branch below rewrites it through kv[0].
  std::vector<std::pair<std::string, std::string>> kv = {
      {"host", ep.host},
      {"port", std::to_string(ep.port)},
      {"user", server.username},
      {"password", server.password},
      {"dbname", database.empty() ? "postgres" : database},
      {"connect_timeout", "15"},
      {"application_name", "brevane"},
      // Never read the OS user's password file or service file.
      {"passfile", "/dev/null"},
      {"keepalives", "1"},
      {"keepalives_idle", "300"},
  };
  // A walsender in physical replication mode, which takes replication commands as simple queries.
  if (replication) kv.emplace_back("replication", "true");
  // libpq reads this file during the handshake, so it must exist until the polling loop ends and
  // is removed on the ways out after that.
  std::string ca_tmp;
  if (!ep.socket) {
    const std::string& m = server.tls_mode;
    kv.emplace_back("sslmode", m == "verify"     ? "verify-full"
                               : m == "required" ? "require"
                               : m == "disabled" ? "disable"
                                                 : "prefer");
    if (m == "verify") {
      if (!Trim(server.ca_cert).empty()) {
        // Checked up front so that a bad certificate is reported as invalid input, not as a failed
        // connection.
        if (!ParsesAsCA(server.ca_cert))
          return base::Fail(base::ErrorKind::kInvalid, "invalid CA certificate");
        char tmpl[] = "/tmp/brevane-pgca-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) return base::Fail(base::OsError("create", tmpl, errno));
        ::close(fd);
        ca_tmp = tmpl;
        auto w = WritePrivate(ca_tmp, server.ca_cert);
        if (!w) {
          ::unlink(ca_tmp.c_str());
          return base::Fail(w.error());
        }
        kv.emplace_back("sslrootcert", ca_tmp);
      } else {
        // The version of the libpq loaded here decides, 160000 being release 16; ConnInfo goes by
        // the tool's version instead.
        kv.emplace_back("sslrootcert", PQlibVersion() >= 160000 ? std::string("system") : SystemCAFile());
      }
      if (ep.server_name != ep.host) {
        // Verify against the server's own name while dialling the endpoint address.
        kv[0] = {"host", ep.server_name};
        kv.emplace_back("hostaddr", ep.host);
      }
    }
  } else {
    kv.emplace_back("sslmode", "disable");
  }
  // These arrays point into the strings of kv, so kv must not change from here on. The null
  // entries added below mark their end for libpq.
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // Non-blocking, so that the caller's context and the 20-second bound of the whole attempt
  // (the TLS try and its plain fallback included) end it.
  PGconn* pg = PQconnectStartParams(keys.data(), vals.data(), 0);
  auto impl = std::make_unique<Conn::Impl>();
  impl->pg = pg;
  auto unlink_ca = [&] {
    if (!ca_tmp.empty()) ::unlink(ca_tmp.c_str());
  };
  if (!pg) {
    unlink_ca();
    return base::Fail(base::ErrorKind::kUnavailable, "out of memory connecting to {}", server.name);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // libpq's rule is to begin as if PQconnectPoll had just asked for writing.
  PostgresPollingStatusType poll_state = PGRES_POLLING_WRITING;
  while (PQstatus(pg) != CONNECTION_BAD && poll_state != PGRES_POLLING_OK &&
         poll_state != PGRES_POLLING_FAILED) {
    struct pollfd pfd {};
    // Fetched anew in each round, because libpq may open another socket when it tries the next
    // address or falls back from TLS.
    pfd.fd = PQsocket(pg);
    pfd.events = poll_state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // Waits of 200 ms let the context and the deadline be checked about five times a second. poll
    // ignores a negative descriptor and would keep returning 0, so that case counts as ready and
    // lets PQconnectPoll move on.
    int ready = pfd.fd < 0 ? 1 : ::poll(&pfd, 1, 200);
    if (ctx && ctx->Done()) {
      unlink_ca();
      return base::Fail(ctx->Err().error());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      unlink_ca();
      return base::Fail(base::ErrorKind::kDeadline, "connecting to {}: no answer within 20 seconds",
                        server.name);
    }
    // PQconnectPoll is due only once the socket is ready. A poll error other than EINTR goes on to
    // it, so that libpq finds the failure.
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    poll_state = PQconnectPoll(pg);
  }
  unlink_ca();
  if (PQstatus(pg) != CONNECTION_OK) return base::Fail(base::ErrorKind::kUnavailable, "{}", PGError(pg));
  // Server notices ("does not exist, skipping") are not errors and stay off the program's stderr.
  PQsetNoticeProcessor(
      pg, [](void*, const char*) {}, nullptr);
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Connect(const base::ContextPtr& ctx, const store::Server& server,
                                            const std::string& database) {
  return Open(ctx, server, database, false);
}

base::Result<std::unique_ptr<Conn>> ReplicationConn(const base::ContextPtr& ctx,
                                                    const store::Server& server) {
  return Open(ctx, server, "postgres", true);
}

// The second attempt follows any failure of the first, a wrong password included, so an
// unreachable server can cost two 20-second limits.
base::Result<std::unique_ptr<Conn>> AdminConn(const base::ContextPtr& ctx, const store::Server& server) {
  auto first = Connect(ctx, server, "postgres");
  if (first) return first;
  auto second = Connect(ctx, server, "template1");
  if (second) return second;
  return base::Fail(first.error());
}

}  // namespace brevane::pgsql
