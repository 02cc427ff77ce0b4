#pragma once
// Helpers shared by the package's sources.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brevane::notify {

// JSON as the notifier sends it: object members sorted by name (nlohmann::json keeps them in a
// std::map), invalid UTF-8 replaced, and <, > and & written as \u003c, \u003e and \u0026.
std::string Encode(const nlohmann::json& j);
std::string Encode(const nlohmann::ordered_json& j);
std::string Trim(std::string_view s);
size_t CodePoints(std::string_view s);

}  // namespace brevane::notify

#include <functional>
#include <map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/notify/digest.h"

namespace brevane::notify {
struct Event;
struct Look;
// One e-mail address as typed: trimmed, a single addr-spec (local@domain) with no blank, line
// break, angle bracket, comma or quote, or an error naming what is wrong.
base::Result<std::string> ParseAddress(std::string_view text);
// The recipients of a "to" text: comma-separated, trimmed, empty items dropped, each parsed.
base::Result<std::vector<std::string>> ParseRecipients(std::string_view text);

// Quoted-printable (RFC 2045): lines of at most 76 characters with soft breaks, line breaks as CRLF.
std::string QuotedPrintable(std::string_view text);
// A header text as RFC 2047 encoded words (Q encoding, charset utf-8) unless it is plain
// printable ASCII; several words are folded onto continuation lines (CRLF and a blank). lead is
// the length of what precedes the text on its first line ("Subject: "), so that no line of the
// field grows beyond 76 characters.
std::string EncodeHeaderText(std::string_view text, size_t lead = 0);
// A link as it goes into an href: characters outside URLs percent-encoded, then HTML-escaped.
std::string HrefAttr(std::string_view url);

// The fixed page every e-mail is drawn on; content is the HTML of the card's body.
struct Page {
  std::string title;
  std::string label;
  std::string mark;
  std::string color, tint, line;  // from the look
  std::string preheader;
  std::string brand;
  std::string host;
  std::string when;
  std::string manage;  // may be empty
  std::string url;     // empty: no button
};
std::string RenderPage(const Page& p, std::string_view content);
// The badge's sign: "!" partial, "✓" success and recovered, "✕" otherwise.
std::string Mark(const Event& e);

// The event's HTML page and whole message.
std::string EmailHTML(const Event& e, std::string_view host);
std::string EmailMessage(const Event& e, const std::string& from, const std::vector<std::string>& to,
                         std::string_view host, const TokenSource& tokens = {});
// The MIME message shared by events and the digest (time and zone give the Date header).
std::string MimeMessage(const std::string& from, const std::vector<std::string>& to, std::string_view subject,
                        std::string_view text, base::TimePoint time, const base::Zone& zone,
                        std::string_view html, std::string_view logo, const TokenSource& tokens = {});

// Builds the message for the parsed sender and recipients.
using MessageBuilder =
    std::function<std::string(const std::string& from, const std::vector<std::string>& to)>;
// The SMTP delivery of an e-mail channel's configuration.
base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& config,
                       const MessageBuilder& build);
base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& config,
                       const Event& e, std::string_view host);
}  // namespace brevane::notify

// ---- the further services' payloads (cards.cc, push.cc) and answers (services.cc) ----
#include "internal/notify/notify.h"

namespace brevane::notify {

// A field's value, or "—" when it is empty.
std::string FieldValue(const Event& e, const std::string& name);
// "<brand> on <host> · <when>", the line that ends every rendering.
std::string Footer(const Event& e, std::string_view host);
// The error trimmed and cut to n characters.
std::string ErrText(const Event& e, size_t n);
// Markdown escapes: a backslash before each special character.
std::string MdEsc(std::string_view s);
std::string ZaloEsc(std::string_view s);
// The text as one inline code span: backticks become apostrophes, line breaks blanks.
std::string ZaloCode(std::string_view s);

nlohmann::json TeamsCard(const Event& e, std::string_view host);
nlohmann::json GoogleChatCard(const Event& e, std::string_view host);
nlohmann::json MattermostMessage(const Event& e, std::string_view host, std::string_view channel);
nlohmann::json RocketChatMessage(const Event& e, std::string_view host);
nlohmann::json MatrixMessage(const Event& e, std::string_view host);
nlohmann::json LarkCard(const Event& e, std::string_view host);
nlohmann::json DingTalkMessage(const Event& e, std::string_view host);
nlohmann::json WeComMessage(const Event& e, std::string_view host);
std::string ZaloText(const Event& e, std::string_view host);

// The Markdown body the push services share, at most n characters.
std::string PushBody(const Event& e, std::string_view host, size_t n);
nlohmann::json NtfyMessage(const Event& e, std::string_view host);
nlohmann::json GotifyMessage(const Event& e, std::string_view host);
// Form values; the delivery adds the credentials.
std::map<std::string, std::string> PushoverForm(const Event& e, std::string_view host);
// "brevane/<host>/<kind>/<last part of the title>", at most 255 characters: a failure and the
// later success of the same job share it.
std::string IncidentKey(const Event& e, std::string_view host);
struct PagerDutyRequest {
  std::string path;
  nlohmann::json body;
};
PagerDutyRequest PagerDutyEvent(const Event& e, std::string_view host, std::string_view routing_key);

// Signatures of the signing chat bots (standard base64 of an HMAC-SHA256).
std::string LarkSign(std::string_view timestamp, std::string_view secret);
std::string DingTalkSign(std::string_view timestamp, std::string_view secret);

// Answer checks: the error of a refused or unreadable answer, or none.
base::Status CheckOK(std::string_view answer);
base::Status CheckSuccess(std::string_view answer);
base::Status CheckErrcode(std::string_view answer);
base::Status CheckLark(std::string_view answer);
base::Status CheckPushover(std::string_view answer);

// The chats of canned getUpdates answers.
base::Result<std::vector<Chat>> TelegramChatsOf(std::string_view answer);
base::Result<std::vector<Chat>> ZaloChatsOf(std::string_view answer);

}  // namespace brevane::notify
