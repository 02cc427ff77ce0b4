// OAuth 2.0 authorisation of the cloud drives: sessions, PKCE, the code exchange and the Graph lookup.

#include "internal/storage/oauth.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/storage/internal.h"

namespace brevane::storage {

namespace {

using Json = nlohmann::ordered_json;

// Signs a user in to a cloud drive and yields the token text that rclone stores. Start opens a
// session under a random state and returns the provider's address; ParseCallback takes code and
// state out of what comes back; Exchange trades the code for a token and, for OneDrive, looks up
// the drive; Result tells a waiting page how it went. mu_ guards the session map and the outcome
// in each session, and is not held during HTTP requests. The free functions hold the URL and token
// formats that these steps share.
constexpr auto kSessionLife = std::chrono::minutes(30);
// One limit for the whole exchange: the token request and the OneDrive lookup draw on the same 30
// seconds.
constexpr auto kExchangeLimit = std::chrono::seconds(30);
constexpr const char* kGraphDrive = "https://graph.microsoft.com/v1.0/me/drive";
constexpr const char* kDriveScopePrefix = "https://www.googleapis.com/auth/";

struct Provider {
  std::string auth_url;
  std::string token_url;
  // A function, not a list, because the Google scope depends on the storage's settings.
  std::function<std::vector<std::string>(const std::map<std::string, std::string>&)> scopes;
  std::string default_redirect;
  // Extra parameters for the address the browser opens; they are not sent with the token request.
  std::vector<std::pair<std::string, std::string>> params;
};

const Provider* FindProvider(const std::string& type) {
  // Built on the first call, which C++ guarantees to happen once even with several threads. The
  // table does not change afterwards, so the returned pointers stay valid until the program ends.
  static const std::map<std::string, Provider> table = [] {
    std::map<std::string, Provider> t;
    // access_type=offline asks Google for a refresh token, and prompt=consent makes it issue one
    // again for an account that has agreed before. Without a refresh token the storage would stop
    // working when the first access token runs out.
    t["gdrive"] = Provider{"https://accounts.google.com/o/oauth2/auth",
                           "https://oauth2.googleapis.com/token",
                           [](const std::map<std::string, std::string>& s) {
                             auto it = s.find("scope");
                             std::string scope = it == s.end() ? std::string() : TrimSpace(it->second);
                             if (scope.empty()) scope = "drive";
                             return std::vector<std::string>{kDriveScopePrefix + scope};
                           },
                           "http://127.0.0.1:53682/",
                           {{"access_type", "offline"}, {"prompt", "consent"}}};
    t["onedrive"] = Provider{"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                             "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                             [](const std::map<std::string, std::string>&) {
                               // offline_access is the scope that makes Microsoft return a refresh
                               // token; the others grant access to files and sites.
                               return std::vector<std::string>{"Files.Read",     "Files.ReadWrite",
                                                               "Files.Read.All", "Files.ReadWrite.All",
                                                               "Sites.Read.All", "offline_access"};
                             },
                             "http://localhost:53682/",
                             {{"prompt", "select_account"}}};
    t["dropbox"] = Provider{"https://www.dropbox.com/oauth2/authorize",
                            "https://api.dropboxapi.com/oauth2/token",
                            [](const std::map<std::string, std::string>&) {
                              return std::vector<std::string>{"files.metadata.write", "files.content.write",
                                                              "files.content.read", "account_info.read"};
                            },
                            "http://localhost:53682/",
                            {{"token_access_type", "offline"}}};
    return t;
  }();
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

std::string Encode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // sorted by key, as url.Values.Encode writes them
    if (!out.empty()) out += '&';
    // Keys and values are escaped separately, so "&" or "=" within them cannot split a pair: a =
    // "x y" and b = "1&2" give a=x+y&b=1%262.
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not a hex digit. Callers test for a negative number, since 0 is a valid digit.
  return -1;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A missing digit at the end of the text is given the same -1 as a wrong one, so "%4" and
      // "%zz" fail alike and nothing is read past the end.
      int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Shows the percent sign and at most two characters after it, fewer when the text ends
        // sooner.
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Fail(base::ErrorKind::kInvalid, "invalid URL escape {}", base::Quote(bad));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The step of 2 lands on the last digit, and the loop
      // then moves past it.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The text of a failed token request, in the OAuth client's words.
std::string TokenError(const HttpResponse& r) {
  try {
    auto j = base::ParseJSON<Json>(r.body);
    // The standard OAuth error answer. A body that is not JSON, or has no text under "error",
    // falls through to the general message with the status.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      std::string msg = fmt::format("oauth2: {}", base::Quote(j["error"].get<std::string>()));
      if (j.contains("error_description") && j["error_description"].is_string()) {
        msg += " " + base::Quote(j["error_description"].get<std::string>());
      }
      return msg;
    }
  } catch (...) {
  }
  std::string body = TrimSpace(r.body);
  // An error page can be long; 256 bytes are enough for a message.
  if (body.size() > 256) body = body.substr(0, 256) + "...";
  return fmt::format("oauth2: cannot fetch token: HTTP {}: {}", r.status, body);
}

base::Result<OAuthToken> ParseToken(const HttpResponse& r, base::TimePoint now) {
  if (r.status < 200 || r.status > 299) return base::Fail(base::ErrorKind::kInvalid, "{}", TokenError(r));
  OAuthToken t;
  try {
    auto j = base::ParseJSON<Json>(r.body);
    if (!j.is_object()) throw std::runtime_error("not an object");
    // Fields are taken only when they are text. A wrong type leaves the field empty and does not
    // throw, and a missing access_token is caught at the end.
    if (auto it = j.find("access_token"); it != j.end() && it->is_string())
      t.access_token = it->get<std::string>();
    if (auto it = j.find("token_type"); it != j.end() && it->is_string())
      t.token_type = it->get<std::string>();
    if (auto it = j.find("refresh_token"); it != j.end() && it->is_string())
      t.refresh_token = it->get<std::string>();
    // A lifetime past ten years is taken as ten years: the clock's range ends near 2262, and
    // casting a float such as 1e300 to an integer is undefined.
    constexpr int64_t kLongest = int64_t{10} * 366 * 86400;
    // Zero, negative and not-a-number values all fail d > 0 and become 0, which means that no
    // lifetime was given.
    auto lifetime = [](double d) -> int64_t { return d > 0 ? (d >= kLongest ? kLongest : int64_t(d)) : 0; };
    int64_t expires = 0;
    if (auto it = j.find("expires_in"); it != j.end()) {
      if (it->is_number()) expires = lifetime(it->get<double>());
      // Some servers send the number as text: "3600" reads as 3600, and text that does not begin
      // with a number reads as 0.
      if (it->is_string()) expires = lifetime(std::strtod(it->get<std::string>().c_str(), nullptr));
    }
    // The answer holds a duration, so it is added to the time of the exchange: 3600 received at
    // 12:00 expires at 13:00. Without a lifetime, expiry keeps its zero value, which RcloneToken
    // writes in a special form.
    if (expires > 0) t.expiry = now + std::chrono::seconds(expires);
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kCorrupt, "oauth2: cannot parse json: {}", e.what());
  }
  // A success status alone is not enough; without this check an empty token would be stored as a
  // working one.
  if (t.access_token.empty())
    return base::Fail(base::ErrorKind::kCorrupt, "oauth2: server response missing access_token");
  return t;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that bytes above 127 give a table index from 0 to 15 and a value isalnum
  // accepts. The two UTF-8 bytes of "é" become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  // Holds the first error while the loop goes on. The pairs read so far are not returned with it:
  // one bad pair fails the whole query.
  std::optional<base::Error> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Split before unescaping, so an "&" written as %26 stays part of its value.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = base::Error(base::ErrorKind::kInvalid, "invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives a with the value "b=c", and "flag" alone gives
    // flag with an empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = !key ? key.error() : value.error();
      continue;
    }
    out.emplace(std::move(*key), std::move(*value));
  }
  if (first) return base::Fail(*first);
  return out;
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest is encoded as its 32 raw bytes, not as hex text; a provider that compares the
  // challenge with the verifier expects that form.
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return base::Base64Encode(base::kRawURLBase64, std::as_bytes(std::span<const unsigned char>(md, n)));
}

void to_json(nlohmann::ordered_json& j, const OAuthResult& r) {
  j = nlohmann::ordered_json::object();
  // The token is JSON text held in a string, so it appears quoted inside this object and can be
  // put into the rclone config as it is.
  j["token"] = r.token;
  if (!r.drive_id.empty()) j["drive_id"] = r.drive_id;
  if (!r.drive_type.empty()) j["drive_type"] = r.drive_type;
  if (!r.account.empty()) j["account"] = r.account;
}

std::string RcloneToken(const OAuthToken& token) {
  Json j = Json::object();
  j["access_token"] = token.access_token;
  // A provider may leave the type out; Bearer is then what the token is used as.
  j["token_type"] = token.token_type.empty() ? "Bearer" : token.token_type;
  if (!token.refresh_token.empty()) j["refresh_token"] = token.refresh_token;
  // The zero time of Go, in which rclone is written; its OAuth client takes it to mean that the
  // token does not expire. A date in 1970 would read as long expired.
  j["expiry"] = token.expiry == base::TimePoint{} ? std::string("0001-01-01T00:00:00Z")
                                                  : base::FormatRFC3339Nano(token.expiry, base::Zone::UTC());
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string AccessTokenFrom(std::string_view text) {
  try {
    auto j = base::ParseJSON<Json>(NormalizeToken(text));
    // Calling find on something that is not an object gives end(), so the order of the tests does
    // no harm. Text without a usable token gives an empty string, not an error.
    if (auto it = j.find("access_token"); j.is_object() && it != j.end() && it->is_string()) {
      return it->get<std::string>();
    }
  } catch (...) {
  }
  return {};
}

base::Result<Callback> ParseCallback(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return base::Fail(base::ErrorKind::kInvalid, "empty input");
  // With neither marker present the text is taken as the bare code. It brings no state, so the
  // caller has to know the session from elsewhere.
  if (t.find("code=") == std::string::npos && t.find("error=") == std::string::npos) return Callback{t, ""};
  std::string_view q(t);
  if (size_t qm = q.find('?'); qm != std::string_view::npos) q = q.substr(qm + 1);
  if (size_t hash = q.find('#'); hash != std::string_view::npos) q = q.substr(0, hash);
  auto values = BRV_TRY(ParseQuery(q));
  auto first = [&](const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  // Looked at before the code: when the user declines, the provider's own words are more use than
  // a complaint about a missing code.
  if (std::string err = first("error"); !err.empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "the provider returned an error: {} {}", err,
                      first("error_description"));
  }
  return Callback{first("code"), first("state")};
}

base::Result<OneDriveInfo> DiscoverOneDriveAt(const base::ContextPtr& ctx, const std::string& url,
                                              const std::string& access_token) {
  auto r = BRV_TRY(
      HttpDo(ctx, "GET", url, {"Authorization: Bearer " + access_token, "Accept: application/json"}, ""));
  if (r.status != 200) return base::Fail(base::ErrorKind::kUnavailable, "graph: HTTP {}", r.status);
  try {
    auto j = base::ParseJSON<Json>(r.body);
    OneDriveInfo info;
    // value() gives the default for a missing key but throws for a wrong type or a body that is
    // not an object; the handler below turns that into an error result.
    info.drive_id = j.value("id", std::string());
    info.drive_type = j.value("driveType", std::string());
    // The owner may be missing or be something other than a user; the account name then stays
    // empty and the drive is still returned.
    if (auto o = j.find("owner"); o != j.end() && o->is_object()) {
      if (auto u = o->find("user"); u != o->end() && u->is_object()) {
        info.account = u->value("displayName", std::string());
      }
    }
    return info;
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kCorrupt, "graph: {}", e.what());
  }
}

base::Result<OneDriveInfo> DiscoverOneDrive(const base::ContextPtr& ctx, const std::string& access_token) {
  return DiscoverOneDriveAt(ctx, kGraphDrive, access_token);
}

OAuthManager::OAuthManager(Options opts) : opts_(std::move(opts)) {}

std::unique_ptr<OAuthManager> NewOAuthManager() { return NewOAuthManager(OAuthManager::Options{}); }
std::unique_ptr<OAuthManager> NewOAuthManager(OAuthManager::Options opts) {
  return std::make_unique<OAuthManager>(std::move(opts));
}

base::Result<OAuthManager::Started> OAuthManager::Start(const std::string& type,
                                                        const std::map<std::string, std::string>& settings,
                                                        const std::string& redirect, int64_t user_id) {
  const Provider* p = FindProvider(type);
  if (p == nullptr) return base::Fail(base::ErrorKind::kInvalid, "type {} does not support OAuth", type);
  auto get = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : TrimSpace(it->second);
  };
  // Shared, because Exchange keeps using a session while another Start may drop it from the map.
  auto s = std::make_shared<Session>();
  s->typ = type;
  s->conf.client_id = get("client_id");
  if (s->conf.client_id.empty()) {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "enter the Client ID (and Client Secret, if any) before authorizing in the browser, or run "
        "rclone authorize and paste the token");
  }
  s->conf.client_secret = get("client_secret");
  s->conf.auth_url = p->auth_url;
  s->conf.token_url = p->token_url;
  // The options can replace both addresses of a provider; scopes, redirect and extra parameters
  // still come from the table.
  if (auto it = opts_.endpoints.find(type); it != opts_.endpoints.end()) {
    s->conf.auth_url = it->second.auth_url;
    s->conf.token_url = it->second.token_url;
  }
  // Kept in the session because the token request has to repeat the very redirect address used
  // here, or the provider refuses the code.
  s->conf.redirect = redirect.empty() ? p->default_redirect : redirect;
  s->conf.scopes = p->scopes(settings);
  // The state travels through the browser and is the key of the session. The verifier stays in the
  // session and goes out only as its hash, so someone who sees the address cannot redeem the code
  // with it.
  const std::string state = auth::RandomToken(24);
  s->verifier = auth::RandomToken(32);
  const base::Clock& clock = opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
  s->created = clock.Now();
  s->user_id = user_id;

  std::map<std::string, std::string> v = {{"response_type", "code"},
                                          {"client_id", s->conf.client_id},
                                          {"redirect_uri", s->conf.redirect},
                                          {"state", state},
                                          {"code_challenge", S256Challenge(s->verifier)},
                                          {"code_challenge_method", "S256"}};
  std::string scope;
  // Scopes are joined by single spaces, as OAuth wants them; Encode later writes those spaces as
  // "+".
  for (const auto& sc : s->conf.scopes) scope += (scope.empty() ? "" : " ") + sc;
  if (!scope.empty()) v["scope"] = scope;
  for (const auto& [k, val] : p->params) v[k] = val;
  // An address from the options may already carry a query, in which case the parameters are added
  // with "&".
  const std::string url =
      s->conf.auth_url + (s->conf.auth_url.find('?') == std::string::npos ? "?" : "&") + Encode(v);

  // Filled before the session is moved into the map, as it still reads the redirect from it.
  Started out{url, state, s->conf.redirect};
  std::lock_guard lock(mu_);
  // Old sessions are cleared when a new one starts, so no timer is needed. Erasing returns the
  // next position, which is why the step forward is in the other branch.
  for (auto it = states_.begin(); it != states_.end();) {
    if (s->created - it->second->created > kSessionLife) {
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
  states_[state] = std::move(s);
  return out;
}

base::Result<OAuthResult> OAuthManager::Exchange(const base::ContextPtr& ctx, const std::string& state,
                                                 const std::string& code, int64_t user_id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(state);
    if (it == states_.end()) {
      return base::Fail(base::ErrorKind::kNotFound,
                        "the authorization session has expired — start the authorization again");
    }
    // The copied pointer lets the lock go before the slow request. What is read without the lock
    // afterwards was set in Start and does not change.
    s = it->second;
  }
  // The state alone does not give access: the code must come from the user who began the session.
  // Neither this refusal nor an empty code is recorded, so the session stays open for its owner.
  if (s->user_id != user_id) {
    return base::Fail(base::ErrorKind::kPermission, "the authorization session belongs to a different user");
  }
  if (code.empty()) return base::Fail(base::ErrorKind::kInvalid, "no authorization code");
  auto limited = base::WithTimeout(ctx, kExchangeLimit);

  std::map<std::string, std::string> form = {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"redirect_uri", s->conf.redirect},
                                             {"code_verifier", s->verifier},
                                             {"client_id", s->conf.client_id}};
  // Clients without a secret leave the field out altogether; the verifier is then what ties the
  // request to this session.
  if (!s->conf.client_secret.empty()) form["client_secret"] = s->conf.client_secret;
  const base::Clock& clock = opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
  // A lambda called on the spot, so that a failed request ends up in token and can be recorded
  // below and does not leave Exchange at once.
  auto token = [&]() -> base::Result<OAuthToken> {
    auto r = BRV_TRY(HttpDo(limited, "POST", s->conf.token_url,
                            {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                            Encode(form)));
    return ParseToken(r, clock.Now());
  }();
  if (!token) {
    {
      std::lock_guard lock(mu_);
      // Recorded for Result, which may be asked from another request while this one is still being
      // answered.
      s->err = token.error().Message();
    }
    return base::Fail(base::Wrap(token.error(), "exchanging the code for a token failed"));
  }
  OAuthResult result;
  result.token = RcloneToken(*token);
  if (s->typ == "onedrive") {
    const std::string graph =
        opts_.graph_drive_url.empty() ? std::string(kGraphDrive) : opts_.graph_drive_url;
    // A failed lookup is passed over: the token is good without it, and the empty drive fields are
    // left out of the JSON.
    if (auto info = DiscoverOneDriveAt(limited, graph, token->access_token)) {
      result.drive_id = info->drive_id;
      result.drive_type = info->drive_type;
      result.account = info->account;
    }
  }
  std::lock_guard lock(mu_);
  s->result = result;
  return result;
}

OAuthManager::Status OAuthManager::Result(const std::string& state, int64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  // An unknown state and a session of another user get the same answer, so a caller cannot learn
  // that a foreign session exists. The last field is true, which tells a waiting page to stop
  // asking.
  if (it == states_.end() || it->second->user_id != user_id)
    return Status{std::nullopt, "authorization session not found", true};
  const Session& s = *it->second;
  // The result is tested before the error, so a second attempt that worked outweighs a failed
  // first one.
  if (s.result) return Status{s.result, "", true};
  if (!s.err.empty()) return Status{std::nullopt, s.err, true};
  // Neither outcome is there yet: the user is still at the provider or the exchange is running, so
  // the caller should ask again.
  return Status{std::nullopt, "", false};
}

}  // namespace brevane::storage
