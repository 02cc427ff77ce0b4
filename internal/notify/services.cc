// Delivery to the further services: the one outbound request of the notifier, the services'
// endpoints and signatures, their answer checks, and the chats a Telegram or Zalo bot has seen.

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"

namespace brevane::notify {

namespace {

using J = nlohmann::json;

// A missing key and an empty value look the same to the callers, which treat both as not set.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "content-type" -> "Content-Type".
std::string Canonical(std::string_view name) {
  // Request compares header names in this form, so "x-gotify-KEY" and "X-Gotify-Key" count as the
  // same header. The casts are needed because toupper and tolower are undefined for negative char
  // values.
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives %C3%A9. The
// characters in keep pass unchanged in addition to the unreserved ones.
std::string Percent(std::string_view s, std::string_view keep, bool plus_for_space) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first, then the low four: ':' is 0x3A and gives %3A.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Base64 signatures need this form: a bare + in a query would be read as a blank, so "a+b=" is
// sent as "a%2Bb%3D".
std::string QueryEscape(std::string_view s) { return Percent(s, "", true); }
// A slash is not kept, so the text stays one path segment. The Matrix room "!abc:example.org"
// becomes "%21abc:example.org".
std::string PathSegment(std::string_view s) { return Percent(s, "$&+:=@", false); }

std::string Base64HMAC(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kEmpty = 0;
  // An empty view may hold a null pointer, so the address of a static byte is passed with length 0
  // instead. LarkSign relies on this for its empty message. The result is 32 bytes, or 44 Base64
  // characters.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.empty() ? &kEmpty : message.data()), message.size(), mac, &len);
  return base::Base64Encode(base::kStdBase64, std::string_view(reinterpret_cast<const char*>(mac), len));
}

// What an error may quote of an answer body.
std::string Quote(std::string_view body) {
  // A blank body gives the bare word empty, any other its first 200 code points in quotes. A cut
  // quote therefore ends in the ellipsis and a quotation mark, one of the two endings Scrub looks
  // for.
  std::string t = Trim(body);
  return t.empty() ? "empty" : "\"" + Shorten(t, 200) + "\"";
}

// A success answer must be the service's JSON object: an HTML page or a proxy's text with status
// 200 means the message went somewhere else.
base::Result<J> AnswerObject(std::string_view answer) {
  // One test covers text that does not parse and JSON of another type such as an array, so the
  // checks can look up members without testing again.
  J j = base::ParseJSONOrDiscarded<J>(answer);
  if (!j.is_object()) return base::Fail(base::ErrorKind::kUnavailable, "unexpected answer: {}", Quote(answer));
  return j;
}

base::Status Unexpected(std::string_view answer) {
  return base::Fail(base::ErrorKind::kUnavailable, "unexpected answer: {}", Quote(answer));
}

// The text member, or "" when absent or of another type.
std::string Text(const J& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The integer member, or nothing when absent or not an integer.
std::optional<int64_t> Int(const J& j, const char* key) {
  auto it = j.find(key);
  // The text "0" or the number 0.0 counts as absent, so a check reports an unexpected answer and
  // does not take it for the code 0 of a success.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Puts "…" in place of every occurrence of the pieces in the text, and of the start of a piece
// that a cut to length left just before the closing "…".
std::string Scrub(std::string text, const std::vector<std::string>& pieces) {
  static const std::string kEll = "…";
  for (const auto& p : pieces) {
    // Pieces under four bytes are skipped, since replacing them would eat into ordinary words.
    if (p.size() < 4) continue;
    // The search goes on after the inserted ellipsis, so the replacement itself is not searched
    // again.
    for (size_t pos = 0; (pos = text.find(p, pos)) != std::string::npos; pos += kEll.size())
      text.replace(pos, p.size(), kEll);
  }
  // Shorten may have cut a secret in two, and the remaining start no longer matches the whole
  // piece. The longest start is tried first, down to four bytes: with the piece "123456:ABCDEF", a
  // text ending in "/bot123456:AB…" loses nine bytes and ends in "/bot…".
  for (const std::string& end : {kEll, kEll + "\""})
    for (const auto& p : pieces)
      for (size_t k = p.size(); k-- > 4;)
        if (text.ends_with(p.substr(0, k) + end)) {
          text.erase(text.size() - end.size() - k, k);
          break;
        }
  return text;
}

// The parts of a request that may carry a credential: the URL's path and query and their pieces,
// and the extra header values with their last word.
std::vector<std::string> SecretsOf(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  auto scheme = url.find("://");
  // The search starts after "://", so the scheme's slashes are not taken for the path. A URL with
  // nothing after its host adds no piece here.
  auto start = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (start != std::string::npos) {
    std::string rest = url.substr(start);
    out.push_back(rest);
    size_t b = 0;
    // The loop runs one step past the end to close the last piece. Of "/bot123:ABC/sendMessage" it
    // keeps "bot123:ABC", ten bytes with digits, but not "sendMessage", eleven bytes without any.
    // The whole path is in the list already.
    for (size_t i = 0; i <= rest.size(); ++i)
      if (i == rest.size() || std::string_view("/?&=#").find(rest[i]) != std::string_view::npos) {
        // Tokens and keys are long or hold digits; words such as "sendMessage" stay readable.
        std::string piece = rest.substr(b, i - b);
        bool digits = piece.find_first_of("0123456789") != std::string::npos;
        if (piece.size() >= 16 || (piece.size() >= 6 && digits)) out.push_back(piece);
        b = i + 1;
      }
  }
  for (const auto& [k, v] : headers) {
    // These two values hold no credential, and replacing them would blank out ordinary text in an
    // error. The exact comparison works because Request stores the names in canonical form.
    if (k == "Content-Type" || k == "User-Agent") continue;
    out.push_back(v);
    // "Bearer abcd" is listed whole and as "abcd", since an answer may quote the token without the
    // scheme word.
    if (auto sp = v.rfind(' '); sp != std::string::npos) out.push_back(v.substr(sp + 1));
  }
  // Longest first, so a piece of a longer secret does not leave the rest behind.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

base::Error Scrubbed(const base::Error& err, const std::vector<std::string>& secrets) {
  std::string msg = err.Message();
  std::string clean = Scrub(msg, secrets);
  // An error that needs no change is passed on as it is. A changed one is built anew from the kind
  // and the cleaned text, so callers can still tell the kinds apart.
  if (clean == msg) return err;
  return base::Error(err.kind(), clean);
}

}  // namespace

// ---- signatures ----

std::string LarkSign(std::string_view timestamp, std::string_view secret) {
  // Timestamp and secret together form the key, and the message is empty. DingTalk works the other
  // way round, so the two functions cannot share their arguments.
  return Base64HMAC(std::string(timestamp) + "\n" + std::string(secret), "");
}

// The secret is used twice, as the key and as the second line of the message. The timestamp must
// be the very text that goes into the URL.
std::string DingTalkSign(std::string_view timestamp, std::string_view secret) {
  return Base64HMAC(secret, std::string(timestamp) + "\n" + std::string(secret));
}

// ---- answer checks ----

base::Status CheckOK(std::string_view answer) {
  auto j = BRV_TRY(AnswerObject(answer));
  auto ok = j.find("ok");
  // Only a real boolean is accepted: "ok" as a text or a number is reported as an unexpected
  // answer, neither a success nor a refusal.
  if (ok == j.end() || !ok->is_boolean()) return Unexpected(answer);
  if (ok->get<bool>()) return base::Ok();
  std::string desc = Text(j, "description");
  if (desc.empty()) desc = "request refused";
  // The number is added when it is there and not zero: error_code 401 with the description
  // "Unauthorized" gives "Unauthorized (error 401)".
  if (auto code = Int(j, "error_code"); code && *code != 0)
    return base::Fail(base::ErrorKind::kUnavailable, "{} (error {})", desc, *code);
  return base::Fail(base::ErrorKind::kUnavailable, "{}", desc);
}

base::Status CheckSuccess(std::string_view answer) {
  auto j = BRV_TRY(AnswerObject(answer));
  auto ok = j.find("success");
  if (ok == j.end() || !ok->is_boolean()) return Unexpected(answer);
  if (ok->get<bool>()) return base::Ok();
  std::string err = Text(j, "error");
  return base::Fail(base::ErrorKind::kUnavailable, "{}", err.empty() ? "request refused" : err);
}

// WeCom and DingTalk report a refusal inside an answer with HTTP status 200, so without this check
// a message they turned down would count as delivered.
base::Status CheckErrcode(std::string_view answer) {
  auto j = BRV_TRY(AnswerObject(answer));
  auto code = Int(j, "errcode");
  if (!code) return Unexpected(answer);
  if (*code == 0) return base::Ok();
  return base::Fail(base::ErrorKind::kUnavailable, "{} (errcode {})", Text(j, "errmsg"), *code);
}

base::Status CheckLark(std::string_view answer) {
  auto j = BRV_TRY(AnswerObject(answer));
  auto code = Int(j, "code");
  auto status = Int(j, "StatusCode");
  // Either member is enough, and code decides when both are present. Once this line has passed, a
  // missing code means that status has a value, so reading it below is valid.
  if (!code && !status) return Unexpected(answer);
  if (code && *code != 0) return base::Fail(base::ErrorKind::kUnavailable, "{} (code {})", Text(j, "msg"), *code);
  if (!code && *status != 0) return base::Fail(base::ErrorKind::kUnavailable, "status {}", *status);
  return base::Ok();
}

// Success is the number 1 here, not 0 as with the codes above. The texts in errors are joined with
// "; ", and entries that are not texts are skipped.
base::Status CheckPushover(std::string_view answer) {
  auto j = BRV_TRY(AnswerObject(answer));
  auto status = Int(j, "status");
  if (!status) return Unexpected(answer);
  if (*status == 1) return base::Ok();
  std::string joined;
  if (auto it = j.find("errors"); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) joined += (joined.empty() ? "" : "; ") + e.get<std::string>();
  return base::Fail(base::ErrorKind::kUnavailable, "Pushover: {}", joined);
}

// ---- chats ----

base::Result<std::vector<Chat>> TelegramChatsOf(std::string_view answer) {
  J j = base::ParseJSONOrDiscarded<J>(answer);
  if (!j.is_object() || !j.contains("result") || !j["result"].is_array())
    return base::Fail(base::ErrorKind::kUnavailable, "cannot read the bot's updates: {}", Quote(answer));
  std::vector<Chat> out;
  for (const auto& u : j["result"]) {
    if (!u.is_object()) continue;
    // A chat can show up in any of these members, depending on whether it is a private chat, a
    // group or a channel, or the bot's own membership changed. Malformed entries are passed over
    // so that one of them does not hide the others.
    for (const char* member : {"message", "edited_message", "channel_post", "my_chat_member"}) {
      auto m = u.find(member);
      if (m == u.end() || !m->is_object()) continue;
      auto c = m->find("chat");
      if (c == m->end() || !c->is_object()) continue;
      auto id = c->find("id");
      if (id == c->end() || !id->is_number_integer()) continue;
      bool readable = true;
      // A name of the wrong type drops this chat but not the whole list; null counts as absent.
      for (const char* key : {"type", "title", "username", "first_name", "last_name"})
        if (auto it = c->find(key); it != c->end() && !it->is_string() && !it->is_null()) readable = false;
      auto n = id->get<int64_t>();
      if (!readable || n == 0) continue;
      std::string sid = std::to_string(n);
      bool seen = false;
      // A chat appears once however many updates mention it, with the name from the first of them.
      // Comparing each with the whole list is cheap, as FindChats asks for at most 100 updates.
      for (const auto& have : out) seen |= have.id == sid;
      if (seen) continue;
      std::string name = Text(*c, "title");
      // Private chats have no title, so the person's names are used. Trim removes the blank left
      // by a missing part: first name "Ops" and user name "ops1" give "Ops (@ops1)", the user name
      // alone "(@ops1)".
      if (name.empty()) name = Trim(Text(*c, "first_name") + " " + Text(*c, "last_name"));
      if (std::string user = Text(*c, "username"); !user.empty()) name = Trim(name + " (@" + user + ")");
      out.push_back({sid, name, Text(*c, "type")});
    }
  }
  return out;
}

// The answer holds a single message, so the list has one chat or none. Unlike the Telegram reader,
// this one fails on a member of the wrong type, as there is no other entry to fall back on.
base::Result<std::vector<Chat>> ZaloChatsOf(std::string_view answer) {
  J j = base::ParseJSONOrDiscarded<J>(answer);
  auto fail = [&] {
    return base::Fail(base::ErrorKind::kUnavailable, "cannot read the bot's updates: {}", Quote(answer));
  };
  if (!j.is_object()) return fail();
  // Each level may be missing (no message arrived); one of another type cannot be read.
  auto object = [](const J& parent, const char* key, const J*& out) {
    out = nullptr;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    out = &*it;
    return true;
  };
  auto text = [](const J* parent, const char* key, std::string& out) {
    if (parent == nullptr) return true;
    auto it = parent->find(key);
    if (it == parent->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const J *result = nullptr, *message = nullptr, *from = nullptr, *chat = nullptr;
  // Each level is looked up only when its parent exists, and a failure stops at once. For an
  // answer without a message the pointers stay null and the text lookups leave the chat empty.
  if (!object(j, "result", result)) return fail();
  if (result != nullptr && !object(*result, "message", message)) return fail();
  if (message != nullptr && (!object(*message, "from", from) || !object(*message, "chat", chat))) return fail();
  Chat c;
  if (!text(chat, "id", c.id) || !text(chat, "chat_type", c.kind) || !text(from, "display_name", c.name)) return fail();
  // No ID means that no message arrived while the bot was waiting. That is a successful lookup
  // with an empty list, not an error.
  if (c.id.empty()) return std::vector<Chat>{};
  // "GROUP" becomes "group", the spelling Telegram's chat types use, so callers see one form for
  // both services.
  for (auto& ch : c.kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::vector<Chat>{c};
}

// ---- the request ----

base::Status Notifier::Request(const base::ContextPtr& ctx, std::string method, const std::string& raw_url,
                               std::string content_type, const std::string& body, const Headers& extra,
                               const Check& check, std::chrono::milliseconds timeout) {
  // A channel saved without its webhook URL ends here, before anything is sent.
  std::string url = Trim(raw_url);
  if (url.empty()) return base::Fail(base::ErrorKind::kInvalid, "URL is missing");
  httpc::Request req;
  req.method = method.empty() ? "POST" : std::move(method);
  req.url = url;
  req.body = body;
  req.timeout = timeout.count() > 0 ? timeout : opt_.request_timeout;
  req.max_answer = 65536;
  // Replaces a header of the same name instead of adding a second one. The extra headers are set
  // last, so a caller can override the content type and the user agent.
  auto set = [&](const std::string& name, const std::string& value) {
    std::string k = Canonical(Trim(name));
    for (auto& [hk, hv] : req.headers)
      if (hk == k) {
        hv = value;
        return;
      }
    req.headers.emplace_back(k, value);
  };
  set("Content-Type", content_type.empty() ? "application/json" : content_type);
  set("User-Agent", "Brevane");
  for (const auto& [k, v] : extra) set(k, v);
  // This has to follow the last header, or a credential among the extra ones would be missing from
  // the list.
  auto secrets = SecretsOf(url, req.headers);
  // The transfer's own errors name the scheme and host only; the answer's text is scrubbed as
  // well, since services and proxies like to quote the path (and so the token) back.
  auto resp = httpc::Do(ctx, req);
  if (!resp) return base::Fail(Scrubbed(resp.error(), secrets));
  // A redirect that reaches this point counts as a failure too. The body is shortened first and
  // scrubbed afterwards, since the cut can leave the start of a secret at the end, which Scrub
  // then removes.
  if (resp->status >= 300)
    return base::Fail(base::ErrorKind::kUnavailable, "HTTP {}: {}", resp->status,
                      Scrub(Shorten(Trim(resp->body), 512), secrets));
  if (check)
    if (auto st = check(resp->body); !st) return base::Fail(Scrubbed(st.error(), secrets));
  return base::Ok();
}

// ---- the further services ----

base::Status Notifier::DeliverMore(const base::ContextPtr& ctx, const store::NotifyChannel& ch, const Event& e) {
  const auto& c = ch.config;
  const std::string& t = ch.type;
  // Without a check any answer with a status below 300 counts as delivered; with one, the body
  // must confirm it as well.
  auto json = [&](const std::string& url, const J& body, const Check& check = {}) {
    return Request(ctx, "POST", url, "application/json", Encode(body), {}, check);
  };
  base::Status st = base::Ok();
  if (t == "teams") {
    st = json(Get(c, "webhook_url"), TeamsCard(e, host_));
  } else if (t == "googlechat") {
    st = json(Get(c, "webhook_url"), GoogleChatCard(e, host_));
  } else if (t == "mattermost") {
    st = json(Get(c, "webhook_url"), MattermostMessage(e, host_, Trim(Get(c, "channel"))));
  } else if (t == "rocketchat") {
    st = json(Get(c, "webhook_url"), RocketChatMessage(e, host_), CheckSuccess);
  } else if (t == "wecom") {
    st = json(Get(c, "webhook_url"), WeComMessage(e, host_), CheckErrcode);
  } else if (t == "lark") {
    J body = LarkCard(e, host_);
    if (std::string secret = Trim(Get(c, "secret")); !secret.empty()) {
      auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      std::string ts = std::to_string(now.time_since_epoch().count());
      // The body must carry the same timestamp text that was signed, in seconds; DingTalk below
      // counts in milliseconds.
      body["timestamp"] = ts;
      body["sign"] = LarkSign(ts, secret);
    }
    st = json(Get(c, "webhook_url"), body, CheckLark);
  } else if (t == "dingtalk") {
    std::string url = Trim(Get(c, "webhook_url"));
    // An empty URL is left empty so that Request reports it as missing; with the signature
    // appended it would no longer look empty.
    if (std::string secret = Trim(Get(c, "secret")); !secret.empty() && !url.empty()) {
      auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      std::string ts = std::to_string(now.time_since_epoch().count());
      // DingTalk's webhook URLs usually carry the access token in the query already, and then the
      // signature is joined with "&" and not "?".
      url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "timestamp=" + ts +
             "&sign=" + QueryEscape(DingTalkSign(ts, secret));
    }
    st = json(url, DingTalkMessage(e, host_), CheckErrcode);
  } else if (t == "zalo") {
    J body = {{"chat_id", Trim(Get(c, "chat_id"))}, {"text", ZaloText(e, host_)}, {"parse_mode", "markdown"}};
    st = json(opt_.zalo_api + "/bot" + Trim(Get(c, "bot_token")) + "/sendMessage", body,
              [](std::string_view answer) -> base::Status {
                if (auto r = CheckOK(answer); !r) return base::Fail(base::Error::Wrap(r.error(), "zalo"));
                return base::Ok();
              });
  } else if (t == "matrix") {
    st = SendMatrix(ctx, c, e);
  } else if (t == "ntfy") {
    st = SendNtfy(ctx, c, e);
  } else if (t == "gotify") {
    std::string server = TrimSlashes(Trim(Get(c, "server")));
    // This must be tested here: with "/message" appended the URL is no longer empty, and Request
    // would not notice the missing server.
    if (server.empty()) return base::Fail(base::ErrorKind::kInvalid, "server URL is missing");
    st = Request(ctx, "POST", server + "/message", "application/json", Encode(GotifyMessage(e, host_)),
                 {{"X-Gotify-Key", Trim(Get(c, "token"))}}, {});
  } else if (t == "pushover") {
    auto form = PushoverForm(e, host_);
    form["token"] = Trim(Get(c, "token"));
    form["user"] = Trim(Get(c, "user"));
    // Without this member Pushover sends to all of the user's devices, so an empty setting is left
    // out.
    if (std::string device = Trim(Get(c, "device")); !device.empty()) form["device"] = device;
    std::string body;
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
    st = Request(ctx, "POST", opt_.pushover_api + "/1/messages.json", "application/x-www-form-urlencoded", body, {},
                 CheckPushover);
  } else if (t == "pagerduty") {
    // Exactly "eu" selects the European service; an empty or any other value goes to the US one.
    std::string base = Get(c, "region") == "eu" ? opt_.pagerduty_eu : opt_.pagerduty_us;
    auto pd = PagerDutyEvent(e, host_, Trim(Get(c, "routing_key")));
    st = json(base + pd.path, pd.body);
  } else {
    return base::Fail(base::ErrorKind::kInvalid, "unsupported channel type \"{}\"", t);
  }
  return st;
}

// Request has already scrubbed what it found in the URL and the headers. This second pass takes
// the secrets from the channel's settings, which also covers those sent in the body, such as the
// Pushover token.
base::Status Notifier::Deliver(const base::ContextPtr& ctx, const store::NotifyChannel& ch, const Event& e) {
  auto st = Dispatch(ctx, ch, e);
  if (st) return st;
  // A service may quote a credential of the request back (a bot token, Pushover's user key).
  std::vector<std::string> secrets;
  // The values are trimmed because most requests send them trimmed; with outer blanks they would
  // not match the quoted text.
  for (const auto& key : SecretKeys(ch.type))
    if (std::string v = Trim(Get(ch.config, key)); !v.empty()) secrets.push_back(v);
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return base::Fail(Scrubbed(st.error(), secrets));
}

base::Status Notifier::SendMatrix(const base::ContextPtr& ctx, const std::map<std::string, std::string>& c,
                                  const Event& e) {
  std::string server = TrimSlashes(Trim(Get(c, "homeserver")));
  std::string room = Trim(Get(c, "room_id"));
  if (server.empty() || room.empty()) return base::Fail(base::ErrorKind::kInvalid, "homeserver or room ID is missing");
  // Room addresses such as "#ops:example.org" are refused here with a hint, before a request is
  // made.
  if (!room.starts_with("!"))
    return base::Fail(base::ErrorKind::kInvalid, "use the internal room ID (it starts with !), not the room address");
  // Matrix takes a repeated transaction ID for a resend of the same message and does not post it
  // again, so each event needs a fresh one: eight random bytes, written as 16 hex digits.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1)
    return base::Fail(base::ErrorKind::kInternal, "no random bytes for the transaction ID");
  static const char* hex = "0123456789abcdef";
  std::string txn;
  for (unsigned char b : rnd) {
    txn += hex[b >> 4];
    txn += hex[b & 15];
  }
  std::string url = server + "/_matrix/client/v3/rooms/" + PathSegment(room) + "/send/m.room.message/brevane-" + txn;
  return Request(ctx, "PUT", url, "application/json", Encode(MatrixMessage(e, host_)),
                 {{"Authorization", "Bearer " + Trim(Get(c, "access_token"))}}, {});
}

base::Status Notifier::SendNtfy(const base::ContextPtr& ctx, const std::map<std::string, std::string>& c,
                                const Event& e) {
  std::string server = TrimSlashes(Trim(Get(c, "server")));
  // An empty server setting means the public ntfy service, where Gotify treats it as an error.
  if (server.empty()) server = opt_.ntfy_server;
  J body = NtfyMessage(e, host_);
  // ntfy takes JSON messages at the server's root address, so the topic goes into the body and not
  // into the path.
  body["topic"] = Trim(Get(c, "topic"));
  Headers headers;
  // A token wins over a user name, and with neither the message goes out without credentials. The
  // password is not trimmed, since blanks can be part of it.
  if (std::string token = Trim(Get(c, "token")); !token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + token);
  } else if (std::string user = Trim(Get(c, "username")); !user.empty()) {
    headers.emplace_back("Authorization", "Basic " + base::Base64Encode(base::kStdBase64, user + ":" + Get(c, "password")));
  }
  return Request(ctx, "POST", server + "/", "application/json", Encode(body), headers, {});
}

// ---- chat discovery ----

base::Result<std::string> Notifier::GetUpdates(const base::ContextPtr& ctx, const std::string& url,
                                               const std::string& body, std::chrono::milliseconds timeout) {
  std::string kept;
  // Request returns a status but not the body, so the check copies the answer out while judging
  // it. The copy is made before the verdict, yet it reaches the caller only when the request and
  // the check succeed.
  BRV_TRY(Request(ctx, "POST", url, "application/json", body, {},
                  [&](std::string_view answer) {
                    kept = std::string(answer);
                    return CheckOK(answer);
                  },
                  timeout));
  return kept;
}

base::Result<std::vector<Chat>> Notifier::FindChats(const base::ContextPtr& ctx, const store::NotifyChannel& ch) {
  std::string token = Trim(Get(ch.config, "bot_token"));
  if (token.empty()) return base::Fail(base::ErrorKind::kInvalid, "enter the bot token first");
  if (ch.type == "zalo") {
    // The bot waits up to 15 seconds for a message, so the request gets 35: 20 seconds remain for
    // the connection and the answer. Someone has to write to the bot in that time for a chat to be
    // found.
    auto answer = BRV_TRY(GetUpdates(ctx, opt_.zalo_api + "/bot" + token + "/getUpdates", R"({"timeout":"15"})",
                                     std::chrono::seconds(35)));
    return ZaloChatsOf(answer);
  }
  if (ch.type == "telegram") {
    // No wait is asked for, so Telegram answers at once with what it holds. No offset is sent
    // either, so the updates are not confirmed and a second lookup can still find the same chats.
    auto answer = BRV_TRY(GetUpdates(ctx, opt_.telegram_api + "/bot" + token + "/getUpdates", R"({"limit":100})",
                                     std::chrono::seconds(20)));
    return TelegramChatsOf(answer);
  }
  return base::Fail(base::ErrorKind::kInvalid, "only Telegram and Zalo channels have a chat ID to find");
}

}  // namespace brevane::notify
