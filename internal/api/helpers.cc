// Request helpers shared by every handler: JSON bodies and answers, path ids and query numbers,
// the caller's address and scheme, audit entries and the JSON error answer.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace brevane::api {

namespace {
// The request value under this key must be an AuthInfo: SetAuth stores it and AuthFrom reads it
// back by exact type.
constexpr std::string_view kAuthKey = "brevane.api.auth";

// The buffer has the size of an IPv6 address, which also holds the shorter IPv4 form. Only bare
// addresses pass; a port, brackets or a host name make both calls fail.
bool ParsesAsIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string_view Described(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// Turns the short type names used by callers into words for the error text. A name not listed is
// returned unchanged, so a caller may pass its own phrase.
std::string_view Wanted(std::string_view want) {
  if (want == "string") return "a string";
  if (want == "bool") return "true or false";
  if (want == "int") return "a whole number";
  if (want == "object") return "an object";
  if (want == "list") return "a list";
  if (want == "map") return "an object of strings";
  return want;
}

base::Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return JSONTypeError(v, key, want);
}

// Writes one JSON value through the typed pointer held in the field. Null counts as absent and
// leaves the target alone, so an optional target stays empty unless the client sent a real value.
// There are three branches: text, bool, and whole numbers for any other target type.
base::Status Assign(const Json& v, std::string_view key, const Field& f) {
  return std::visit(
      [&](auto* dst) -> base::Status {
        using T = std::remove_pointer_t<decltype(dst)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
          if (v.is_null()) return {};
          if (!v.is_string()) return base::Fail(TypeError(v, key, "string"));
          *dst = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          if (v.is_null()) return {};
          if (!v.is_boolean()) return base::Fail(TypeError(v, key, "bool"));
          *dst = v.get<bool>();
        } else {
          if (v.is_null()) return {};
          if (!v.is_number_integer() && !v.is_number_unsigned()) return base::Fail(TypeError(v, key, "int"));
          // JSON numbers above INT64_MAX arrive as unsigned and would wrap to negative in an
          // int64_t, so 9223372036854775808 is refused here.
          if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
            return base::Fail(TypeError(v, key, "int"));
          *dst = v.get<int64_t>();
        }
        return {};
      },
      f.dst);
}
}  // namespace

base::Error JSONError(std::string_view what) { return HttpError(400, fmt::format("invalid JSON: {}", what)); }

base::Error JSONTypeError(const Json& v, std::string_view key, std::string_view want) {
  std::string_view got = Described(v);
  // Without this a fraction would read "must be a whole number, not a number". For 1.5 under
  // "threads" the text becomes "threads must be a whole number, not a number out of range or with
  // a fraction".
  if (v.is_number() && want == "int") got = "a number out of range or with a fraction";
  return JSONError(fmt::format("{} must be {}, not {}", key, Wanted(want), got));
}

base::Error JSONNotObject(const Json& v) {
  return JSONError(fmt::format("the body must be an object, not {}", Described(v)));
}

// Renames keys that differ only in letter case to the given spelling, so that later code can look
// them up exactly. When the exact key is already there it wins, and a differently cased one stays
// beside it untouched.
void CanonicalKeys(Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return;
  for (std::string_view key : keys) {
    const std::string k(key);
    if (obj.contains(k)) continue;
    const std::string want = ToLower(key);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (ToLower(it.key()) == want) {
        // The value is moved out before the erase, which destroys the entry, and the loop is left
        // right after, because the iterator is no longer valid.
        Json v = std::move(it.value());
        obj.erase(it);
        obj[k] = std::move(v);
        break;
      }
    }
  }
}

// The status travels with the error and is found again by FindHttpError. Codes from 500 up get the
// internal kind, lower ones the invalid kind.
base::Error HttpError(int code, std::string msg) {
  return base::Error(code >= 500 ? base::ErrorKind::kInternal : base::ErrorKind::kInvalid, std::move(msg))
      .WithHttpStatus(code);
}

base::Error Bad(std::string msg) { return HttpError(400, std::move(msg)); }

// Recognises a broken uniqueness rule by the word UNIQUE in the store's message, so it depends on
// that wording. Any other error is handed back unchanged.
base::Error UniqueOr(const base::Error& e, std::string_view what) {
  if (e.Message().find("UNIQUE") != std::string::npos) {
    return Bad(fmt::format("a {} with this name already exists", what));
  }
  return e;
}

// The cast drops the started minute and the 1 adds it back, so the result is at least 1 for any
// wait that is not negative: 30 seconds gives 1, 90 seconds gives 2. A wait of exactly 60 seconds
// also gives 2.
int MinutesLeft(auth::Limiter::Duration left) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(left).count()) + 1;
}

// One limiter key is built per address by putting the prefix in front, so different prefixes keep
// their counts apart in the same limiter.
Attempts::Attempts(auth::Limiter& limiter, std::string_view prefix, const std::vector<std::string>& ips)
    : limiter_(limiter) {
  for (const auto& ip : ips) keys_.push_back(std::string(prefix) + ip);
}

// Takes an attempt under every key or under none. Zero means that all were granted; otherwise the
// result is the wait reported by the first key that refused.
auth::Limiter::Duration Attempts::Take() {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (auto left = limiter_.Take(keys_[i]); left > auth::Limiter::Duration::zero()) {
      // Gives back the attempts already taken under the earlier keys, so that a refusal on one
      // address does not use up the others. The refusing key at i is not released, as its own Take
      // did not succeed.
      for (size_t j = 0; j < i; ++j) limiter_.Release(keys_[j]);
      return left;
    }
  }
  return auth::Limiter::Duration::zero();
}

// Meant to follow a Take that returned zero. After a refusal Take has already given back what it
// took, and a further call would release too much.
void Attempts::Release() {
  for (const auto& k : keys_) limiter_.Release(k);
}

void Attempts::Reset() {
  for (const auto& k : keys_) limiter_.Reset(k);
}

base::Status NeedRunner(const Server& s) {
  if (s.runner == nullptr) return base::Fail(HttpError(503, "the task runner is not running"));
  return {};
}

// Walks from the outermost error down its causes and stops at the first one with a status, so a
// status added by a wrapper wins over that of its cause. The text is that link's own.
std::optional<HttpAnswer> FindHttpError(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->http_status() != 0) return HttpAnswer{p->http_status(), p->own_text()};
  }
  return std::nullopt;
}

// Null when no caller was attached to the request, or when the stored value is of another type.
// The pointer refers to the value inside the request and must not outlive it.
const AuthInfo* AuthFrom(const Request& r) {
  const std::any* v = r.Value(kAuthKey);
  if (v == nullptr) return nullptr;
  return std::any_cast<AuthInfo>(v);
}

// For handlers that run only after SetAuth; a request without a caller is a programming error and
// trips the assertion. Code that may run without one uses AuthFrom and checks for null.
const AuthInfo& Caller(const Request& r) {
  const AuthInfo* a = AuthFrom(r);
  BRV_ASSERT(a != nullptr);
  return *a;
}

void SetAuth(Request& r, AuthInfo info) { r.SetValue(std::string(kAuthKey), std::move(info)); }

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text made only of white space has no first character to keep. Past this test the search for
  // the last one must succeed, so the length below cannot underflow.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Changes only the ASCII letters, whatever the locale, so the bytes of UTF-8 characters pass
// through intact. "É" and "é" therefore still count as different.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidUsername(std::string_view name) { return store::ValidUsername(name); }

bool HasControl(std::string_view s) {
  // The bytes are read as unsigned: as signed char, those of UTF-8 characters from 0x80 up would
  // be negative and pass for control characters below 32.
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

base::Status CheckName(std::string_view name, std::string_view what) {
  if (HasControl(name))
    return base::Fail(
        HttpError(400, fmt::format("the {} contains a line break or another control character", what)));
  size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;  // count characters, not UTF-8 bytes
  if (chars > kMaxNameChars)
    return base::Fail(
        HttpError(400, fmt::format("the {} is longer than {} characters", what, kMaxNameChars)));
  return {};
}

std::string Base64Encode(std::string_view in) { return base::Base64Encode(base::kStdBase64, in); }

std::optional<std::string> Base64Decode(std::string_view in) {
  auto out = base::Base64Decode(base::kStdBase64, in);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Returns the raw text of a body after the checks on type, size and emptiness, for callers that
// parse it themselves. ReadJSONValue adds the parsing, and ReadJSON the mapping onto fields.
base::Result<std::string> ReadJSONText(ResponseWriter& w, Request& r) {
  if (!ToLower(r.header.Get("Content-Type")).starts_with("application/json"))
    return base::Fail(HttpError(415, "Content-Type must be application/json"));
  httpx::LimitBody(w, r, kMaxJSONBody);
  auto body = base::ReadAll(r.Body(), kMaxJSONBody + 1);
  if (!body) return base::Fail(JSONError("the body could not be read: " + body.error().Message()));
  // The read above asks for one byte beyond the limit, so an over-long body shows up here instead
  // of being cut silently and parsed as if complete.
  if (body->size() > size_t(kMaxJSONBody)) return base::Fail(JSONError("the body is larger than 4 MiB"));
  if (TrimSpace(*body).empty()) return base::Fail(HttpError(400, "missing JSON body"));
  return std::move(*body);
}

base::Result<Json> ReadJSONValue(ResponseWriter& w, Request& r) {
  std::string body = BRV_TRY(ReadJSONText(w, r));
  return ParseJSONBody(body);
}

base::Result<Json> ParseJSONBody(std::string_view text) {
  // Refused on its bytes: a value this deep would overflow the stack of whatever copies it.
  if (size_t at = base::JSONTooDeepAt(text); at != std::string_view::npos)
    return base::Fail(JSONError(fmt::format("{} at byte {}", base::JSONTooDeepMessage(), at + 1)));
  Json v;
  try {
    v = base::ParseFirstJSON<Json>(text);  // only the first value counts
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's byte count is one past the character it stopped at.
    if (e.byte > text.size()) return base::Fail(JSONError("the body ends before its JSON value is complete"));
    // The count starts at 1, as does the one in the depth message above, where 1 is added to a
    // zero-based offset.
    return base::Fail(JSONError(fmt::format("syntax error at byte {}", e.byte)));
  } catch (const std::exception&) {
    return base::Fail(JSONError("the body is not a JSON value"));
  }
  return v;
}

// Copies the listed keys into their targets, in the order of the list. It stops at the first value
// of the wrong type, with earlier targets already written, so callers must not use them after an
// error. Keys of the body that are not listed are ignored.
base::Status ReadJSON(ResponseWriter& w, Request& r, std::initializer_list<Field> fields) {
  Json v = BRV_TRY(ReadJSONValue(w, r));
  // A literal null body is taken as an object without keys: the targets keep their values.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(JSONNotObject(v));
  for (const Field& f : fields) {
    const Json* found = nullptr;
    // Holds the key as the client spelled it, so the error names what was sent. It is a view into
    // v, which lives until the function returns.
    std::string_view found_key;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == f.key) {
        found = &it.value();
        found_key = it.key();
        break;
      }
    }
    if (found == nullptr) {
      const std::string want = ToLower(f.key);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (ToLower(it.key()) == want) {
          found = &it.value();
          found_key = it.key();
          break;
        }
      }
    }
    if (found != nullptr) BRV_TRY(Assign(*found, found_key, f));
  }
  return {};
}

void WriteJSON(ResponseWriter& w, int status, const Json& v) {
  // Compact output with UTF-8 kept as it is. Invalid bytes are replaced, where the default strict
  // handler would throw; a log chunk cut inside a character can contain such bytes.
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  WriteJSONText(w, status, text);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view text) {
  // Both headers are set before WriteHeader sends the status, since later changes would no longer
  // reach the client. no-store keeps answers out of caches.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

base::Result<int64_t> PathID(const Request& r, std::string_view name) {
  std::string v = r.PathValue(name);
  int64_t id = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  // The number must fill the whole text and be above zero: "12x", "0", "-3" and "+5" are all
  // refused, as from_chars takes no plus sign. A number too large for int64_t sets ec and is
  // refused as well.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || id <= 0)
    return base::Fail(HttpError(400, "invalid id"));
  return id;
}

// Lenient by design of its result: an absent, malformed or overflowing number gives def, not an
// error. Negative numbers are returned as they are, so callers clamp them. StrictQueryNumber is
// the variant that reports bad input.
int64_t QueryInt(const Request& r, std::string_view key, int64_t def) {
  std::string v = r.url.Query().Get(key);
  if (v.empty()) return def;
  std::string_view sv = v;
  // from_chars does not accept a leading plus, so it is removed first. A lone "+" leaves nothing
  // to read and gives def.
  if (sv.front() == '+') sv.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  if (sv.empty() || ec != std::errc() || p != sv.data() + sv.size()) return def;
  return n;
}

base::Result<int64_t> StrictQueryNumber(const Request& r, std::string_view key, int64_t def, int64_t lo,
                                        int64_t hi, std::string_view advice) {
  std::string v = TrimSpace(r.url.Query().Get(key));
  if (v.empty()) return def;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // An hi of 0 or less means no upper bound, which is how ParseListQuery reads the offset. The
  // default is returned without a range check.
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || (hi > 0 && n > hi))
    return base::Fail(HttpError(400, fmt::format("invalid {} {} — {}", key, base::Quote(v), advice)));
  return n;
}

base::Result<ListQuery> ParseListQuery(const Request& r) {
  const auto q = r.url.Query();
  ListQuery out;
  // A query with none of the three keys leaves paged false and the other members at their
  // defaults, so a handler can tell a plain list request from a paged one. An empty "q=" is enough
  // to ask for pages.
  out.paged = q.Has("q") || q.Has("limit") || q.Has("offset");
  if (!out.paged) return out;
  // Put in lower case here because JobMatches lowers only the names it searches; a needle with
  // capitals would not match there.
  out.needle = ToLower(TrimSpace(q.Get("q")));
  out.limit = BRV_TRY(StrictQueryNumber(r, "limit", 50, 1, kMaxListLimit,
                                        fmt::format("use a whole number from 1 to {}", kMaxListLimit)));
  out.offset = BRV_TRY(StrictQueryNumber(r, "offset", 0, 0, 0, "use a whole number of 0 or more"));
  return out;
}

bool JobMatches(const store::Job& job, std::string_view needle) {
  // An empty needle matches each job. Otherwise it may occur anywhere in the job's name or in that
  // of its server.
  if (needle.empty()) return true;
  return ToLower(job.name).find(needle) != std::string::npos ||
         ToLower(job.server_name).find(needle) != std::string::npos;
}

// The clock can be replaced through s.now; without one the system clock is used.
TimePoint Web::Now() const { return s.now ? s.now() : std::chrono::system_clock::now(); }

namespace {

// The host part of "host:port" or "[v6]:port"; the text unchanged when it has no port.
std::string HostOf(const std::string& ra) {
  // For the bracketed form the search is for "]:", and the host is what lies between the brackets.
  // Brackets without a port are returned as they stand.
  if (!ra.empty() && ra.front() == '[') {
    size_t close = ra.find("]:");
    if (close != std::string::npos) return ra.substr(1, close - 1);
    return ra;
  }
  size_t colon = ra.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, not a host with a port. Cutting
  // "::1" at its last colon would damage it, so it is returned whole.
  if (colon == std::string::npos || ra.find(':') != colon) return ra;
  return ra.substr(0, colon);
}

}  // namespace

namespace {

// The address in one spelling, so that "2001:db8::1" and "2001:DB8:0::1" are one client; the text
// unchanged when it is no address.
std::string CanonicalIP(const std::string& ip) {
  unsigned char buf[sizeof(struct in6_addr)];
  char text[INET6_ADDRSTRLEN] = {};
  // Parsing to bytes and printing again removes differences in case and zero groups. An IPv4
  // address written in its IPv6-mapped form stays IPv6 and does not equal the plain one.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, text, sizeof text) != nullptr)
    return text;
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text) != nullptr)
    return text;
  return ip;
}

// The client that the X-Forwarded-For lines name; none without a line or when the right-most
// entry is no address.
std::optional<std::string> ForwardedClient(const Request& r, const config::ProxyList& proxies) {
  std::vector<std::string> lines = r.header.Values("X-Forwarded-For");
  if (lines.empty()) return std::nullopt;
  // Each proxy appends the address it received from: walking from the right, the first entry
  // that is not one of our proxies is the client. What lies left of it may be the client's own.
  std::vector<std::string> entries;
  // Header lines are joined in the order received and split at commas, so the last entry is the
  // one added most recently. An empty piece, as after a trailing comma, is kept and later counts
  // as malformed.
  for (const auto& line : lines) {
    size_t at = 0;
    while (true) {
      size_t comma = line.find(',', at);
      entries.push_back(TrimSpace(
          std::string_view(line).substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  std::optional<std::string> client;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!ParsesAsIP(*it)) break;  // a malformed hop: trust stops at the last good one
    // Set before the proxy test, so when every entry is one of our proxies the left-most of them
    // is the result. For "X, A, P" with only P a proxy, the walk sets P, then A, and stops; X is
    // not looked at.
    client = *it;
    if (!proxies.Contains(*it)) break;
  }
  return client;
}

}  // namespace

// Gives one address, or two when the forwarding headers disagree and neither can be ruled out; the
// list is not empty. Attempts takes such a list, so that each address is limited.
std::vector<std::string> Web::ClientIPs(const Request& r) const {
  std::string peer = HostOf(r.remote_addr);
  // Forwarding headers are the peer's word: believed only from a configured proxy, since any
  // other client can write them (and so pass the sign-in limiters and forge audit addresses).
  const config::ProxyList proxies = s.cfg.TrustedProxies();
  if (proxies.empty() || !proxies.Contains(peer)) return {peer};
  // Names the one header to use. Left empty, both are read and compared below.
  const std::string& only = s.cfg.client_ip_header;
  std::vector<std::string> out;
  if (only.empty() || only == config::kForwardedForHeader) {
    if (auto fwd = ForwardedClient(r, proxies)) out.push_back(std::move(*fwd));
  }
  if (only.empty() || only == config::kRealIPHeader) {
    std::string real = TrimSpace(r.header.Get("X-Real-IP"));
    if (ParsesAsIP(real)) out.push_back(std::move(real));
  }
  if (out.size() == 2) {
    // A proxy writes one of the two headers and passes the other on as the client wrote it; which
    // one depends on its set-up, so when they disagree both addresses are the caller's. An address
    // of one of our own proxies names no client (an outer proxy's address in X-Real-IP).
    if (CanonicalIP(out[0]) == CanonicalIP(out[1])) {
      out.pop_back();
    } else if (proxies.Contains(out[1])) {
      // The second address is tested first, so if both are proxies the forwarded one is kept and
      // the list does not become empty.
      out.pop_back();
    } else if (proxies.Contains(out[0])) {
      out.erase(out.begin());
    }
  }
  // A trusted proxy that sent no usable header is itself recorded as the client.
  if (out.empty()) out.push_back(peer);
  return out;
}

std::string Web::ClientIP(const Request& r) const {
  std::vector<std::string> ips = ClientIPs(r);
  return fmt::format("{}", fmt::join(ips, ", "));
}

bool Web::IsHTTPS(const Request& r) const {
  if (r.tls) return true;
  // The header must be exactly "https" apart from letter case; a list of values does not match. It
  // counts only when the direct peer is a configured proxy, as for the address headers in
  // ClientIPs.
  if (ToLower(r.header.Get("X-Forwarded-Proto")) != "https") return false;
  const config::ProxyList proxies = s.cfg.TrustedProxies();
  return !proxies.empty() && proxies.Contains(HostOf(r.remote_addr));
}

// Takes the user from the request and records the action through AuditAs. Without an attached
// caller the entry is still written, with no user id and an empty name.
void Web::Audit(const Request& r, const std::string& action, const std::string& target,
                const std::string& details) {
  const AuthInfo* a = AuthFrom(r);
  std::optional<int64_t> uid;
  std::string name;
  if (a != nullptr) {
    // An id of 0 or less is not a stored user, so the entry keeps only the name.
    if (a->user.id > 0) uid = a->user.id;
    name = a->user.username;
  }
  AuditAs(r, uid, name, action, target, details);
}

// For callers that name the user themselves instead of relying on the request. The address comes
// from ClientIP and can hold two, joined by a comma.
void Web::AuditAs(const Request& r, std::optional<int64_t> user_id, const std::string& username,
                  const std::string& action, const std::string& target, const std::string& details) {
  s.store->Audit(user_id, username, action, target, details, ClientIP(r));
}

// Turns an error into the JSON answer, and the order of the tests decides: a status set through
// HttpError comes first, even if the error also wraps ErrNotFound. Without one, not-found gives
// 404, an update in progress 503 and the rest 500.
void Web::WriteErr(ResponseWriter& w, const base::Error& err) {
  if (auto h = FindHttpError(err)) {
    WriteJSON(w, h->code, Json{{"error", h->msg}});
    return;
  }
  if (base::Is(err, store::ErrNotFound())) {
    WriteJSON(w, 404, Json{{"error", "not found"}});
    return;
  }
  // The marker error may be unset, so it is tested before it is dereferenced.
  if (s.update_in_progress_error && base::Is(err, *s.update_in_progress_error)) {
    WriteJSON(w, 503, Json{{"error", err.Message()}});
    return;
  }
  WriteJSON(w, 500, Json{{"error", err.Message()}});
}

}  // namespace brevane::api
