// libcurl transfers bound to a context. Each call uses its own easy handle, so calls share nothing
// but libcurl's global state, set up once.

#include "internal/httpc/httpc.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace brevane::httpc {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  base::ContextPtr ctx;
  std::string body;
  size_t max = 0;
  // Upload side (SMTP).
  const std::string* upload = nullptr;
  size_t sent = 0;
  // Streaming side.
  CURL* easy = nullptr;
  const Request* req = nullptr;
  bool started = false;
  std::optional<base::Error> stream_error;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  // The final answer's status line after the protocol ("404 Not Found").
  std::string status_line;
};

std::string_view TrimHeaderText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (an interim answer before the final one) starts the fields afresh.
  if (line.starts_with("HTTP/")) {
    if (t->headers) t->headers->clear();
    std::string_view text = TrimHeaderText(line);
    auto sp = text.find(' ');
    t->status_line = sp == std::string_view::npos ? std::string() : std::string(text.substr(sp + 1));
  } else if (t->headers == nullptr) {
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers->emplace_back(std::string(TrimHeaderText(line.substr(0, colon))),
                             std::string(TrimHeaderText(line.substr(colon + 1))));
  }
  return size * n;
}

// The first call of a streamed answer: its status and announced length.
bool StartStream(Transfer* t) {
  t->started = true;
  if (!t->req || !t->req->on_head) return true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::string text = t->status_line.empty() ? std::to_string(status) : t->status_line;
  if (auto st = t->req->on_head(status, text, static_cast<int64_t>(length)); !st) {
    t->stream_error = st.error();
    return false;
  }
  return true;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req != nullptr && t->req->on_data) {
    if (!t->started && !StartStream(t)) return 0;
    if (auto st = t->req->on_data(std::string_view(data, len)); !st) {
      t->stream_error = st.error();
      return 0;
    }
    return len;
  }
  if (t->body.size() < t->max) t->body.append(data, std::min(len, t->max - t->body.size()));
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = std::min(size * n, t->upload->size() - t->sent);
  std::copy_n(t->upload->data() + t->sent, len, buf);
  t->sent += len;
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Owns one easy handle and its lists.
// The fingerprint as lower-case hexadecimal digits without separators; empty when it is not 64 of
// them.
std::string NormalPin(const std::string& pin) {
  std::string hex;
  for (char ch : pin) {
    if (ch == ':' || std::isspace(static_cast<unsigned char>(ch))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  return hex.size() == 64 ? hex : "";
}

// Replaces OpenSSL's chain and name checks: the server's own certificate must have the pinned
// fingerprint, whoever issued it.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const std::string& want = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), md, &len) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) {
    got.push_back(kHex[md[i] >> 4]);
    got.push_back(kHex[md[i] & 0xf]);
  }
  if (got != want) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode PinContext(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), VerifyPinned, arg);
  return CURLE_OK;
}

struct Easy {
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* rcpt = nullptr;
  char err[CURL_ERROR_SIZE] = {0};
  Easy() {
    if (c != nullptr) curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  }
  ~Easy() {
    if (c != nullptr) curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    curl_slist_free_all(rcpt);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  std::string Reason(CURLcode rc) const {
    return err[0] != 0 ? std::string(err) : std::string(curl_easy_strerror(rc));
  }
};

void Bind(Easy& e, Transfer& t, std::chrono::milliseconds limit) {
  curl_easy_setopt(e.c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e.c, CURLOPT_XFERINFODATA, &t);
  if (auto deadline = t.ctx->Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    limit = limit.count() > 0 ? std::min(limit, left) : left;
  }
  if (limit.count() > 0)
    curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
}

// The context's error when it ended during the transfer, else none.
std::optional<base::Error> Ended(const Transfer& t) {
  if (auto st = t.ctx->Err(); !st) return st.error();
  return std::nullopt;
}

bool IsLocal(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

bool IsUnknownAuthority(const base::Error& err) {
  const std::string& m = err.Message();
  return m.find("SSL certificate problem") != std::string::npos &&
         (m.find("self-signed") != std::string::npos || m.find("self signed") != std::string::npos ||
          m.find("issuer") != std::string::npos || m.find("unknown ca") != std::string::npos);
}

std::string Origin(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "(invalid URL)";
  auto rest = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, rest);
  // Credentials in the authority part stay out as well.
  if (auto at = origin.rfind('@'); at != std::string::npos && at > scheme_end)
    origin = origin.substr(0, scheme_end + 3) + origin.substr(at + 1);
  return origin;
}

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::string Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

base::Result<Url> Parsed(const std::string& url) {
  Url u(curl_url());
  if (!u) return base::Fail(base::ErrorKind::kInternal, "out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return base::Fail(base::ErrorKind::kInvalid, "invalid URL");
  return u;
}

std::string Whole(CURLU* u) { return Part(u, CURLUPART_URL); }

}  // namespace

std::string Redacted(const std::string& url) {
  auto u = Parsed(url);
  if (!u || Part(u->get(), CURLUPART_PASSWORD).empty()) return url;
  curl_url_set(u->get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return Whole(u->get());
}

base::Result<URLParts> ParseURL(const std::string& url) {
  if (HasLineBreak(url) || url.find(' ') != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "invalid URL");
  auto u = BRV_TRY(Parsed(url));
  URLParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.host = Part(u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  return p;
}

base::Result<std::string> ResolveURL(const std::string& base_url, const std::string& ref) {
  if (HasLineBreak(ref)) return base::Fail(base::ErrorKind::kInvalid, "invalid URL");
  auto u = BRV_TRY(Parsed(base_url));
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return base::Fail(base::ErrorKind::kInvalid, "invalid URL");
  return Whole(u.get());
}

base::Result<std::string> WithPath(const std::string& url, const std::string& path) {
  auto u = BRV_TRY(Parsed(url));
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
    return base::Fail(base::ErrorKind::kInvalid, "invalid URL");
  return Whole(u.get());
}

base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req) {
  GlobalInit();
  BRV_TRY(ctx->Err());
  std::string where = req.method + " " + Origin(req.url);
  if (HasLineBreak(req.url) || HasLineBreak(req.method))
    return base::Fail(base::ErrorKind::kInvalid, "{}: invalid URL", where);
  for (const auto& [k, v] : req.headers)
    if (HasLineBreak(k) || HasLineBreak(v) || k.find(':') != std::string::npos)
      return base::Fail(base::ErrorKind::kInvalid, "{}: invalid header {}", where,
                        HasLineBreak(k) ? std::string("name") : k);
  Easy e;
  if (e.c == nullptr) return base::Fail(base::ErrorKind::kInternal, "{}: cannot start a transfer", where);
  Response r;
  Transfer t{ctx, {}, req.max_answer, nullptr, 0, e.c, &req, false, std::nullopt, &r.headers, {}};
  for (const auto& [k, v] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // No "Expect: 100-continue" pause before the body.
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.c, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e.c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!req.ca_file.empty()) {
    // Only the given certificates: neither the system's bundle nor its folder of authorities.
    curl_easy_setopt(e.c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(e.c, CURLOPT_CAPATH, nullptr);
  }
  if (!req.pinned_key.empty()) {
    // The key itself is the proof: a self-signed certificate of this machine names no authority
    // and perhaps not the host it is reached by.
    curl_easy_setopt(e.c, CURLOPT_PINNEDPUBLICKEY, req.pinned_key.c_str());
    curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Outlives the transfer: the TLS set-up of every connection it makes reads it.
  const std::string pin = req.pin_sha256.empty() ? std::string() : NormalPin(req.pin_sha256);
  if (!req.pin_sha256.empty()) {
    if (pin.empty())
      return base::Fail(base::ErrorKind::kInvalid,
                        "{}: the pinned fingerprint is not the 64 hexadecimal digits of a SHA-256", where);
    // The peer check stays on so that a refused certificate ends the handshake; what it checks
    // is the fingerprint alone, and a session is never resumed without that check.
    curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e.c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e.c, CURLOPT_SSL_CTX_FUNCTION, PinContext);
    curl_easy_setopt(e.c, CURLOPT_SSL_CTX_DATA, &pin);
  }
  curl_easy_setopt(e.c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "POST" || req.method == "PUT" || !req.body.empty()) {
    curl_easy_setopt(e.c, CURLOPT_POST, 1L);
    curl_easy_setopt(e.c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method == "HEAD")
    curl_easy_setopt(e.c, CURLOPT_NOBODY, 1L);
  else if (req.method != "POST" && req.method != "GET")
    curl_easy_setopt(e.c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.follow_redirects) {
    curl_easy_setopt(e.c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.c, CURLOPT_MAXREDIRS, 10L);
    bool tls = req.url.rfind("https://", 0) == 0;
    curl_easy_setopt(e.c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  }
  Bind(e, t, req.timeout);
  CURLcode rc = curl_easy_perform(e.c);
  if (t.stream_error) return base::Fail(*t.stream_error);
  if (rc == CURLE_OK && req.on_data && !t.started && !StartStream(&t)) return base::Fail(*t.stream_error);
  if (rc != CURLE_OK) {
    if (auto err = Ended(t)) return base::Fail(*err);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return base::Fail(base::ErrorKind::kDeadline, "{}: no answer within {} ms", where, req.timeout.count());
    return base::Fail(base::ErrorKind::kUnavailable, "{}: {}", where, e.Reason(rc));
  }
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &r.status);
  r.status_text = t.status_line.empty() ? std::to_string(r.status) : t.status_line;
  r.body = std::move(t.body);
  return r;
}

base::Status SendMail(const base::ContextPtr& ctx, const Mail& m) {
  GlobalInit();
  BRV_TRY(ctx->Err());
  // Everything that goes into a command line of the conversation is checked here, so that no
  // value can add a command of its own.
  for (const std::string* s : {&m.host, &m.port, &m.username, &m.password, &m.from})
    if (HasLineBreak(*s)) return base::Fail(base::ErrorKind::kInvalid, "line break in an SMTP setting");
  for (const auto& r : m.to)
    if (HasLineBreak(r)) return base::Fail(base::ErrorKind::kInvalid, "line break in a recipient");
  bool local = IsLocal(m.host);
  bool auth = !m.username.empty();
  long use_ssl = CURLUSESSL_TRY;
  const char* scheme = "smtp";
  if (m.security == "tls") {
    scheme = "smtps";
    use_ssl = CURLUSESSL_ALL;
  } else if (m.security == "starttls") {
    use_ssl = CURLUSESSL_ALL;
  } else if (m.security == "none") {
    use_ssl = CURLUSESSL_NONE;
    if (auth && !local) return base::Fail(base::ErrorKind::kPermission, "unencrypted connection");
  } else if (auth && !local) {
    // STARTTLS when offered; credentials then need it, so it becomes a condition.
    use_ssl = CURLUSESSL_ALL;
  }
  std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
  // The path of an SMTP URL is the name the client introduces itself with.
  std::string url = std::string(scheme) + "://" + host + ":" + m.port + "/localhost";
  Easy e;
  if (e.c == nullptr) return base::Fail(base::ErrorKind::kInternal, "cannot start an SMTP session");
  Transfer t{ctx, {}, 0, &m.message, 0, e.c, nullptr, false, std::nullopt, nullptr, {}};
  curl_easy_setopt(e.c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e.c, CURLOPT_USE_SSL, use_ssl);
  curl_easy_setopt(e.c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYPEER, m.insecure ? 0L : 1L);
  curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYHOST, m.insecure ? 0L : 2L);
  curl_easy_setopt(e.c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m.connect_timeout.count()));
  if (auth) {
    curl_easy_setopt(e.c, CURLOPT_USERNAME, m.username.c_str());
    curl_easy_setopt(e.c, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(e.c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  std::string from = "<" + m.from + ">";
  curl_easy_setopt(e.c, CURLOPT_MAIL_FROM, from.c_str());
  for (const auto& r : m.to) e.rcpt = curl_slist_append(e.rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(e.c, CURLOPT_MAIL_RCPT, e.rcpt);
  curl_easy_setopt(e.c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e.c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(e.c, CURLOPT_READDATA, &t);
  curl_easy_setopt(e.c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.message.size()));
  Bind(e, t, std::chrono::milliseconds(0));
  // libcurl waits for each SMTP reply up to its own limit (120 s by default), and once more for
  // the QUIT reply when the handle is closed: no reply wait may outlast the context's deadline.
  auto reply_limit = [&] {
    long secs = 120;
    if (auto deadline = ctx->Deadline()) {
      auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - base::Context::Clock::now()).count();
      secs = static_cast<long>(std::clamp<int64_t>(left, 1, 120));
    }
    curl_easy_setopt(e.c, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  };
  reply_limit();
  CURLcode rc = curl_easy_perform(e.c);
  if (rc == CURLE_OK) {
    reply_limit();  // what is left for the QUIT reply
    return base::Ok();
  }
  // A failed conversation is not ended politely: the QUIT of the handle's close would wait for a
  // server that may be the very reason of the failure.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(e.c, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
    ::shutdown(sock, SHUT_RDWR);
  if (auto err = Ended(t)) return base::Fail(*err);
  if (rc == CURLE_USE_SSL_FAILED) {
    if (m.security == "starttls")
      return base::Fail(base::ErrorKind::kUnavailable, "the server does not support STARTTLS");
    return base::Fail(base::ErrorKind::kPermission, "unencrypted connection");
  }
  long code = 0;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 400) return base::Fail(base::ErrorKind::kUnavailable, "smtp {}: {}", code, e.Reason(rc));
  return base::Fail(base::ErrorKind::kUnavailable, "smtp: {}", e.Reason(rc));
}

}  // namespace brevane::httpc
