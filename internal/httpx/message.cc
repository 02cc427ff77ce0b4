// Header maps, query values, escaping, cookies, requests and the in-memory response recorder.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "internal/base/quote.h"
#include "internal/httpx/httpx.h"

namespace brevane::httpx {
namespace {

// ASCII only, whatever the locale: header names and schemes are ASCII tokens.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Lengths are compared first, so the loop can index both strings with one counter. Only ASCII
// letters fold; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Accepts the characters HTTP allows in a token. Header names and cookie names are both checked
// with it, so widening the set changes both.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value is 0 to 15, and -1 marks a non-hex character, which lets Unescape test for failure
// with a simple sign check.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Upper-cases the first letter and each letter after a dash, and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". A name holding any non-token byte comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // Tests the character just written, so a dash makes the next one upper case.
    upper = c == '-';
  }
  return out;
}

// ---- HeaderMap ----

std::string HeaderMap::Get(std::string_view name) const {
  // Returns the first match in insertion order. A missing field and a field with an empty value
  // both give an empty string; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

// Removes every field with this name in any case before appending, so duplicates collapse into one
// and the field moves to the end of the order.
void HeaderMap::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// Keeps existing fields of the same name, which repeated headers such as Set-Cookie rely on.
void HeaderMap::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  // Keys are compared byte for byte here, unlike header names, so "A" and "a" are different keys.
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

// Replaces every pair with this key by a single one at the end, which is also where Encode will
// write it.
void Values::Set(std::string_view key, std::string value) {
  Del(key);
  pairs_.emplace_back(std::string(key), std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  pairs_.emplace_back(std::string(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == key; });
}

// Writes pairs in insertion order, not sorted by key. A key with an empty value still gets its
// equals sign, as in "a=&b=1".
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Decodes percent escapes in one pass and fails on the first malformed one, returning no partial
// text. Decoded bytes are not checked further, so the result may hold zero bytes or invalid UTF-8.
base::Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The bounds checks turn a cut-off escape into -1, so "%4" at the end of the input fails the
      // same way as "%zz".
      int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The quoted excerpt is at most three characters and shorter near the end of the input.
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Fail(base::ErrorKind::kInvalid, "invalid URL escape {}", base::Quote(bad));
      }
      // For "%2F", hi is 2 and lo is 15, giving 47, the slash. The index then skips the two
      // digits, so a decoded percent sign is never decoded again: "%2541" yields "%41".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// The query flag picks the rules: a query turns a space into a plus and escapes separators such as
// & and =, while a path keeps those and writes a space as %20. A slash is escaped in both modes,
// so PathEscape suits one path segment rather than a whole path.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a signed byte above 0x7F would be negative, and the shift below
  // would then index outside kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == '!' ||
                          c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Returns every pair that parsed along with the first error, so one bad part does not discard the
// others. For "a=1&b;c=2&d" the result holds a=1 and d with an empty value, plus the semicolon
// error.
std::pair<Values, std::optional<base::Error>> ParseQuery(std::string_view raw) {
  Values v;
  std::optional<base::Error> first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // Splitting happens before decoding, so an escaped %26 stays inside its key or value. With no
    // ampersand left, substr takes the whole remainder.
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = base::Error(base::ErrorKind::kInvalid, "invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto val = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !val) {
      // The key's error wins when both halves fail, and a later part never replaces the first
      // recorded error.
      if (!first) first = !key ? key.error() : val.error();
      continue;
    }
    v.Add(*key, std::move(*val));
  }
  return {std::move(v), std::move(first)};
}

// Drops the parse error and keeps the valid pairs; callers that must reject a malformed query need
// ParseQuery itself. Each call parses again.
Values URL::Query() const { return ParseQuery(raw_query).first; }

std::string URL::RequestURI() const {
  // Prefers the raw path so that the original escaping survives; the decoded path is only a
  // fallback.
  std::string out = raw_path.empty() ? path : raw_path;
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

// ---- Cookies ----

namespace {
// Formats in GMT whatever the local time zone, for example "Thu, 01 Jan 1970 00:00:00 GMT".
// gmtime_r fills a local struct, so concurrent calls share no buffer.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Shared by both directions of cookie handling: String drops bytes that fail this test, while
// Request::Cookies skips the whole cookie. Spaces and commas pass.
bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}
}  // namespace

std::string Cookie::String() const {
  std::string out = name;
  out += '=';
  for (unsigned char c : value) {
    if (ValidCookieValueByte(c)) out += static_cast<char>(c);
  }
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + HttpDate(*expires);
  // Zero means no Max-Age attribute at all. A negative value is sent as Max-Age=0, which tells the
  // browser to delete the cookie at once.
  if (max_age > 0) out += fmt::format("; Max-Age={}", max_age);
  if (max_age < 0) out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    // Writes no attribute, leaving the choice to the browser's default.
    case SameSite::kDefault:
      break;
  }
  return out;
}

// ---- Request ----

namespace {
// Stands in wherever a request has no body, so readers get an immediate end of input (a count of
// 0) instead of having to test for null.
class EmptyBody final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(std::span<std::byte>) override { return 0; }
  base::Status Close() override { return base::Ok(); }
};

class StringBody final : public base::ReadCloser {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // Once everything has been read, the second term is 0, so further reads return 0, which means
    // the end. An empty buffer also returns 0.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};
}  // namespace

Request::Request() : method("GET"), body_(std::make_unique<EmptyBody>()), ctx_(base::Background()) {
  url.path = "/";
  url.raw_path = "/";
}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

// Hands ownership to the caller and leaves an empty body behind, so a second call gets an empty
// body rather than null.
std::unique_ptr<base::ReadCloser> Request::TakeBody() {
  auto b = std::move(body_);
  body_ = std::make_unique<EmptyBody>();
  return b;
}

void Request::SetBody(std::unique_ptr<base::ReadCloser> body) {
  // A null argument becomes an empty body, keeping body_ usable by later readers.
  body_ = body ? std::move(body) : std::make_unique<EmptyBody>();
}

void Request::SetContext(base::ContextPtr ctx) { ctx_ = ctx ? std::move(ctx) : base::Background(); }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Overwrites an existing name in place, so names stay unique and PathValue's first match is the
// only one.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

void Request::SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

// Null means the key was never set. The pointer refers to the stored entry, so a later SetValue on
// the same key changes what it points to.
const std::any* Request::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Parses every Cookie header line and keeps the order and any duplicates. Malformed entries are
// skipped without an error, and only name and value are filled in.
std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // Skips empty parts, parts without an equals sign and parts with an empty name. A further
      // equals sign belongs to the value, so "a=b=c" gives the value "b=c".
      if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      // One surrounding pair of quotes is removed before the byte check below, which would
      // otherwise reject the value for containing quotes. The size test stops a lone quote from
      // counting as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!std::all_of(name.begin(), name.end(),
                       [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
        continue;
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return ValidCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      Cookie c;
      c.name = name;
      c.value = value;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> Request::CookieNamed(std::string_view name) const {
  for (auto& c : Cookies()) {
    // Moving is fine because the vector is a temporary made by this call. With duplicate names the
    // first one wins.
    if (c.name == name) return std::move(c);
  }
  return std::nullopt;
}

std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string body) {
  auto r = std::make_unique<Request>();
  r->method = method;
  // Only the first question mark splits the target, so later ones stay in the query: "/a?b?c" has
  // the query "b?c".
  size_t q = target.find('?');
  r->url.raw_path = target.substr(0, q);
  if (r->url.raw_path.empty()) r->url.raw_path = "/";
  if (q != std::string_view::npos) r->url.raw_query = target.substr(q + 1);
  auto path = Unescape(r->url.raw_path);
  // A path with a bad escape is kept in its raw form instead of failing the request.
  r->url.path = path ? *path : r->url.raw_path;
  r->host = "example.com";
  r->content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) r->SetBody(std::make_unique<StringBody>(std::move(body)));
  return r;
}

// Returns text as it is only when it is non-empty printable ASCII without spaces, quotes or
// backslashes. Anything else is quoted, so a line break cannot start a new log line and an empty
// value stays visible.
std::string LogSafe(std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain ? std::string(text) : base::Quote(text);
}

// ---- ResponseWriter defaults and helpers ----

base::Status ResponseWriter::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) {
  return base::Fail(base::ErrorKind::kUnavailable, "this response writer cannot set a read deadline");
}

base::Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() {
  return base::Fail(base::ErrorKind::kUnavailable, "this response writer cannot hand over its connection");
}

// Copies the source to Write in chunks of up to 64 KiB until Pull returns 0. On a failure in
// either Pull or Write it calls Abort before returning the error, as part of the body may already
// have been written.
base::Status ResponseWriter::Stream(std::unique_ptr<BodySource> src) {
  std::vector<std::byte> buf(64 << 10);
  while (true) {
    auto n = src->Pull(buf);
    if (!n) {
      Abort();
      return base::Fail(n.error());
    }
    if (*n == 0) return base::Ok();
    if (auto st = Write(std::span<const std::byte>(buf.data(), *n)); !st) {
      Abort();
      return st;
    }
  }
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins; later calls are ignored.
  if (wrote_header) return;
  wrote_header = true;
  code = status;
  // Copies the headers at this moment, so changes to header_ made afterwards do not show up in
  // result_header.
  result_header = header_;
}

base::Status ResponseRecorder::Write(std::span<const std::byte> data) {
  // Writing a body without choosing a status implies 200, and this also takes the header snapshot.
  if (!wrote_header) WriteHeader(200);
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  return base::Ok();
}

base::Status ResponseRecorder::Flush() {
  if (!wrote_header) WriteHeader(200);
  flushed = true;
  return base::Ok();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted code gives empty text, so callers must handle that case.
      return "";
  }
}

void Error(ResponseWriter& w, std::string_view message, int code) {
  auto& h = w.Header();
  // A length set earlier would describe a different body than the message written below. All
  // header changes come before WriteHeader, since the recorder, for one, copies them there.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(message) + "\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  std::string loc(location);
  // A location with neither a scheme nor a leading slash is resolved against the directory of the
  // request path: from "/a/b", "c" becomes "/a/c". An empty location gives "/a/". Dot segments
  // such as ".." are not collapsed.
  if (loc.find("://") == std::string::npos && (loc.empty() || loc[0] != '/')) {
    std::string dir = r.url.path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    loc = dir + loc;
  }
  w.Header().Set("Location", loc);
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Sends the status and headers only; no body is written here.
  w.WriteHeader(code);
}

// Uses Add so that several cookies each keep their own Set-Cookie field; Set would leave only the
// last.
void SetCookie(ResponseWriter& w, const Cookie& cookie) { w.Header().Add("Set-Cookie", cookie.String()); }

// ---- Body limits ----

const base::Error& ErrBodyTooLarge() {
  // Built once on first use and shared by all callers. It carries status 413, so code that maps
  // errors to responses can read the status from the error.
  static const base::Error e =
      std::move(base::Error::Sentinel(base::ErrorKind::kInvalid, "http: request body too large"))
          .WithHttpStatus(413);
  return e;
}

namespace detail {
// Set by the server's own writer: marks the connection to close after the answer.
void MarkBodyCut(ResponseWriter& w);
}  // namespace detail

namespace {
// Passes reads through until the limit is exceeded, then fails every later read. It holds the
// writer by reference, so the writer must outlive this body.
class MaxBytesBody final : public base::ReadCloser {
 public:
  MaxBytesBody(ResponseWriter& w, std::unique_ptr<base::ReadCloser> body, int64_t limit, int64_t declared)
      : w_(w), body_(std::move(body)), left_(limit), declared_over_(declared > limit) {}

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // A declared length over the limit fails the first read, before anything is taken from the
    // inner body.
    if (failed_ || declared_over_) return Cut();
    if (buf.empty()) return 0;
    // Read one byte more than allowed so that a body of exactly the limit ends cleanly.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_ + 1));
    auto n = body_->Read(buf.first(want));
    if (!n) return n;
    // With a limit of 10 and 12 bytes arriving through an 8-byte buffer, the first read leaves
    // left_ at 2. The second asks for 3; if it gets 3, it reports only 2 and sets failed_, and the
    // third read returns the error. The allowed bytes are thus delivered before the failure.
    if (static_cast<int64_t>(*n) > left_) {
      size_t ok = static_cast<size_t>(left_);
      left_ = 0;
      if (ok > 0) {
        failed_ = true;
        return ok;
      }
      return Cut();
    }
    left_ -= static_cast<int64_t>(*n);
    return n;
  }
  base::Status Close() override { return body_->Close(); }

 private:
  // Each failing read ends here, so the connection is marked for closing whenever the caller sees
  // the error.
  base::Result<size_t> Cut() {
    failed_ = true;
    detail::MarkBodyCut(w_);
    return base::Fail(ErrBodyTooLarge());
  }

  ResponseWriter& w_;
  std::unique_ptr<base::ReadCloser> body_;
  int64_t left_;
  bool declared_over_;
  bool failed_ = false;
};
}  // namespace

std::unique_ptr<base::ReadCloser> MaxBytesReader(ResponseWriter& w, std::unique_ptr<base::ReadCloser> body,
                                                 int64_t limit) {
  // The -1 stands for no declared length, so the limit is enforced only by counting the bytes
  // read.
  return std::make_unique<MaxBytesBody>(w, std::move(body), limit, -1);
}

void LimitBody(ResponseWriter& w, Request& r, int64_t limit) {
  // Wraps the request's current body in place and passes its content length, so an oversized
  // declared body fails on the first read. Calling it again nests the limits, and the smaller one
  // takes effect.
  r.SetBody(std::make_unique<MaxBytesBody>(w, r.TakeBody(), limit, r.content_length));
}

}  // namespace brevane::httpx
