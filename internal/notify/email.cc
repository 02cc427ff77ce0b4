// E-mail: the addresses, the fixed page every message is drawn on, the event's content block, the
// MIME message (plain text and HTML alternatives with the logo inline) and its delivery through
// httpc's SMTP client.

#include <fmt/format.h>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

// Turns an event into a finished e-mail and hands it to the SMTP client. SendEmail reads the
// settings map, checks the addresses and then calls a builder with the parsed sender and
// recipients. For an event that builder is EmailMessage, which draws the HTML page, takes the
// plain text from the event and passes both to MimeMessage. Values are escaped where they enter
// the markup, so EventContent hands RenderPage finished table rows. The logo's content id ties the
// page to the image part that MimeMessage attaches.
constexpr char kHex[] = "0123456789ABCDEF";

// A missing key and an empty value look the same to the caller, which suits SendEmail: it treats
// both as "not set".
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Base64 in lines of 76 characters, each ended by CRLF.
std::string Base64Lines(std::string_view data) {
  std::string b = base::Base64Encode(base::kStdBase64, data);
  std::string out;
  // CRLF adds 2 bytes per 76, or one in 38, and the last 2 cover a short final line. 100
  // characters reserve 100 + 2 + 2 = 104, exactly what two lines need.
  out.reserve(b.size() + b.size() / 38 + 2);
  for (size_t i = 0; i < b.size(); i += 76) {
    // append stops at the end of b, so the last line may be shorter than 76. Empty data gives no
    // line.
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

// A supplied source decides every token, which lets a caller get the same message twice. Without
// one, the tokens are random and the purpose only separates the message id from the boundaries.
std::string Token(const TokenSource& tokens, std::string_view purpose) {
  if (tokens) return tokens(purpose);
  if (purpose == "message-id") return auth::RandomToken(12);
  // 30 random bytes in URL-safe base64: letters, digits, "-" and "_", all allowed in a boundary,
  // and too many of them for the text to hold by chance.
  return "brv-" + auth::RandomToken(30);
}

// The key and value cells of one row; rows after the first get the separating line.
std::string Row(const std::string& k, const std::string& v, bool first) {
  // The line is drawn as the top border of both cells, so the first row must leave it out or the
  // table would open with a stray rule.
  std::string sep = first ? "" : "border-top:1px solid #eeede8;";
  std::string value;
  // Chips returns entries only when the whole value is a list such as "db1=ok, db2=failed", which
  // becomes two pills here. Any other value comes back empty and is shown as ordinary escaped
  // text.
  auto chips = Chips(v);
  if (chips.empty()) {
    value = HTMLEsc(v);
  } else {
    for (const auto& c : chips)
      value +=
          "<span class=\"chip\" style=\"display:inline-block;border:1px solid #e3e2dd;border-radius:999px;"
          "background:#f6f6f3;padding:2px 9px;margin:0 4px 4px 0;font-size:12.5px;font-weight:600;"
          "white-space:nowrap;\"><span class=\"ink\" style=\"color:#0e1116;\">" +
          HTMLEsc(c.name) + "</span> <span style=\"color:" + HTMLEsc(c.color) + ";\">" + HTMLEsc(c.status) +
          "</span></span>";
  }
  return "<tr><td class=\"k muted cell\" width=\"32%\" style=\"width:32%;" + sep +
         "padding:10px 12px 10px 0;font-size:13px;color:#6b6963;vertical-align:top;\">" + HTMLEsc(k) +
         "</td><td class=\"ink cell\" style=\"" + sep +
         "padding:10px 0;font-size:14px;font-weight:600;color:#0e1116;vertical-align:top;"
         "word-break:break-word;overflow-wrap:anywhere;\">" +
         value + "</td></tr>\n";
}

// Returns bare table rows, not a complete table: they are valid only inside the card table that
// RenderPage opens before the content and closes after it.
std::string EventContent(const Event& e) {
  std::string h;
  if (!e.order.empty()) {
    h += "<tr><td class=\"px\" style=\"padding:8px 28px 0;\">\n"
         "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n";
    bool first = true;
    for (const auto& n : e.order) {
      // A name listed in the order but absent from the fields still gets its row, with an empty
      // value cell.
      auto it = e.fields.find(n);
      h += Row(n, it == e.fields.end() ? std::string() : it->second, first);
      first = false;
    }
    h += "</table>\n</td></tr>\n";
  }
  // Trimming first keeps surrounding blanks out of the 4000 code points and makes an error of
  // blanks alone count as none. Escaping comes after the cut, so an entity such as "&lt;" can't be
  // split.
  std::string err = Shorten(Trim(e.error), 4000);
  if (!err.empty())
    h += "<tr><td class=\"px\" style=\"padding:16px 28px 0;\">\n"
         "<div class=\"err\" style=\"border:1px solid #f4c7c3;background:#fff6f5;border-radius:10px;"
         "padding:12px 14px;\">\n"
         "<div class=\"errh\" style=\"font-size:12px;font-weight:700;text-transform:uppercase;"
         "letter-spacing:.06em;color:#a32424;margin:0 0 6px;\">Error</div>\n"
         "<pre class=\"errt\" style=\"margin:0;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"
         "'Liberation Mono',monospace;font-size:12.5px;line-height:1.55;color:#5c1a1a;white-space:pre-wrap;"
         "word-break:break-word;overflow-wrap:anywhere;\">" +
         HTMLEsc(err) + "</pre>\n</div>\n</td></tr>\n";
  return h;
}

// Control characters written out as visible escapes (\r, \n, \t, \xNN): a subject is one line,
// and a name stored before names were checked may hold a line break that a mail program would
// show, or a relay re-fold, as a header of its own.
std::string ShowControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20. As unsigned
    // values they pass through, which leaves UTF-8 text whole for EncodeHeaderText.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Two hex digits, high half first: the escape character 0x1B gives 1 and 11, so it is
        // written as \x1B.
        out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

// ---- addresses ----

base::Result<std::string> ParseAddress(std::string_view text) {
  // Accepts a bare address only. A form with a display name and angle brackets is refused, because
  // blanks and "<" are among the forbidden characters. Blanks around the address are dropped
  // before the checks.
  std::string a = Trim(text);
  // Trimming has already removed breaks at the ends, so this catches one inside the address. The
  // address ends up in a header line, where a break would start a new header; this message, unlike
  // the others, leaves the text out.
  if (a.find_first_of("\r\n") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "line break in an e-mail address");
  // At least one character must stand on both sides of the last "@", so "@host" and "user@" are
  // refused.
  auto at = a.rfind('@');
  if (a.empty() || at == std::string::npos || at == 0 || at + 1 == a.size() ||
      a.find_first_of(" \t<>,;\"()[]\\") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "invalid e-mail address \"{}\"", a);
  // Refuses the control characters the list above doesn't name. Bytes from 0x80 up are accepted,
  // since the loop variable is unsigned.
  for (unsigned char c : a)
    if (c < 0x21 || c == 0x7f)
      return base::Fail(base::ErrorKind::kInvalid, "invalid e-mail address \"{}\"", a);
  return a;
}

// Empty entries are skipped, so "a@x, ,b@y," gives two addresses. Blank text gives an empty list
// rather than an error, which SendEmail reports as a missing setting. Duplicates are kept, and one
// bad address fails the whole list.
base::Result<std::vector<std::string>> ParseRecipients(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size after a trailing comma. With "a@x," it becomes 4, the remaining item is
  // empty and skipped, and the missing next comma ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item =
        Trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) out.push_back(BRV_TRY(ParseAddress(item)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// ---- encodings ----

std::string QuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t col = 0;
  // Writes one token whole, either a single character or a three-character escape. An escape must
  // not be cut by a soft break, so the break goes in front of it: at column 73 an escape would
  // reach 76, and it moves to the next line.
  auto put = [&](const char* tok, size_t n) {
    if (col + n > 75) {  // the soft break "=" is the line's 76th character
      out += "=\r\n";
      col = 0;
    }
    out.append(tok, n);
    col += n;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // LF and CRLF both come out as CRLF, a real line break that resets the column. A CR with no LF
    // after it isn't a break and is encoded as =0D below.
    if (c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      col = 0;
      continue;
    }
    // Blanks before a line break (or at the very end) would be lost in transit: encode them.
    bool eol =
        i + 1 == s.size() || s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n');
    // "=" has to be encoded because it introduces escapes and soft breaks; it becomes =3D.
    // Non-ASCII text is encoded byte by byte, so "é" becomes =C3=A9.
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !eol)) {
      char ch = static_cast<char>(c);
      put(&ch, 1);
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(enc, 3);
    }
  }
  return out;
}

// lead is the number of characters already on the line, field name, colon and blank included. It
// shortens only the first encoded word.
std::string EncodeHeaderText(std::string_view s, size_t lead) {
  bool plain = true;
  // Printable ASCII is returned unchanged, so such a subject stays readable in the raw message.
  // Empty text also counts as plain, which is why the code below can rely on at least one
  // character.
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7e) && c != '\t') plain = false;
  if (plain) return std::string(s);
  // Encoded words of at most 75 characters; a character's bytes never straddle two words.
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  // The opening takes 10 characters and the closing 2, which leaves 63 for the encoded text.
  constexpr size_t kRoom = 75 - kOpen.size() - kClose.size();
  // The first word shares its line with the field name; every later line starts with one blank.
  constexpr size_t kOverhead = kOpen.size() + kClose.size();
  // With lead 9 the first word gets min(63, 76 - 9 - 12) = 55 characters, and 9 + 10 + 55 + 2
  // fills the line to 76. The extra 12 in the test ensures that the reduced room still holds a
  // four-byte character, which takes 12 characters once encoded.
  const size_t first_room = lead + kOverhead + 12 < 76 ? std::min(kRoom, 76 - lead - kOverhead) : kRoom;
  std::string out, word;
  size_t i = 0;
  while (i < s.size()) {
    // n grows over the UTF-8 continuation bytes (10xxxxxx), so one pass handles one whole
    // character: for "é" n is 2 and enc is "=C3=A9".
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    std::string enc;
    for (size_t k = i; k < i + n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      // Inside an encoded word "_" stands for a blank, so a real "_" must be encoded, as must "="
      // and "?", which mark escapes and the word's end.
      if (c == ' ')
        enc += '_';
      else if (c >= 0x21 && c <= 0x7e && c != '=' && c != '?' && c != '_')
        enc += static_cast<char>(c);
      else
        enc += {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // out is empty until the first word has been written, which selects the smaller first room.
    // The check on word keeps an empty encoded word from being written.
    if (!word.empty() && word.size() + enc.size() > (out.empty() ? first_room : kRoom)) {
      // Folded: each further word on a continuation line, so no header line grows too long.
      out += (out.empty() ? "" : "\r\n ") + std::string(kOpen) + word + std::string(kClose);
      word.clear();
    }
    word += enc;
    i += n;
  }
  // Writes the word still being filled. It can't be empty, because each pass adds its character
  // after any flush. Decoders drop the line break and blank between neighbouring encoded words, so
  // the pieces join without a gap.
  out += (out.empty() ? "" : "\r\n ") + std::string(kOpen) + word + std::string(kClose);
  return out;
}

// Works in two layers: percent-encoding for the URL, then HTML escaping for the attribute. "a b&c"
// first becomes "a%20b&c" and then "a%20b&amp;c".
std::string HrefAttr(std::string_view url) {
  // Characters that belong in a URL stay (a "%" too: the link is taken as already encoded);
  // everything else, quotes, blanks and non-ASCII bytes included, is percent-encoded.
  std::string n;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values other
  // than EOF.
  for (unsigned char c : url) {
    if (std::isalnum(c) ||
        std::string_view("!#$&*+,/:;=?@[]-._~%").find(static_cast<char>(c)) != std::string_view::npos) {
      n += static_cast<char>(c);
    } else {
      n += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return HTMLEsc(n);
}

// ---- the page ----

std::string Mark(const Event& e) {
  // An unknown status falls through to the cross, matching LookOf, which shows such an event as
  // failed.
  if (e.status == "partial") return "!";
  if (e.status == "success" || e.status == "recovered") return "✓";
  return "✕";
}

// Page fields are plain text and are escaped here, so callers must not escape them beforehand.
// content is markup and goes in as it is.
std::string RenderPage(const Page& p, std::string_view content) {
  std::string h;
  h.reserve(8192 + content.size());
  // Colours are written inline for mail programs that drop the style block. Inline styles outrank
  // class rules, so the dark-mode and narrow-screen rules need !important to take effect. A new
  // coloured element needs both its inline colour and a matching class.
  h +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<meta name=\"supported-color-schemes\" content=\"light dark\">\n"
      "<title>" +
      HTMLEsc(p.title) +
      "</title>\n"
      "<style>\n"
      "@media (prefers-color-scheme: dark) {\n"
      "  .bg { background: #0d0e10 !important; }\n"
      "  .card { background: #16181c !important; border-color: #2b2e34 !important; }\n"
      "  .ink { color: #eef0f3 !important; }\n"
      "  .muted { color: #9aa0a8 !important; }\n"
      "  .cell { border-color: #2b2e34 !important; }\n"
      "  .band { background: #1d2026 !important; border-color: #2b2e34 !important; }\n"
      "  .chip { background: #23262c !important; border-color: #33373e !important; }\n"
      "  .err { background: #2a1717 !important; border-color: #5c2a2a !important; }\n"
      "  .errt { color: #f5b4b4 !important; }\n"
      "  .errh { color: #ff8f8f !important; }\n"
      "  .warn { background: #2a2312 !important; border-color: #5c4a1c !important; }\n"
      "  .warnt { color: #f2d38a !important; }\n"
      "}\n"
      "@media only screen and (max-width: 620px) {\n"
      "  .px { padding-left: 20px !important; padding-right: 20px !important; }\n"
      "  .k { width: 38% !important; }\n"
      "  .hs { display: none !important; }\n"
      "}\n"
      "</style>\n</head>\n"
      "<body style=\"margin:0;padding:0;\">\n"
      "<div style=\"display:none;max-height:0;height:0;overflow:hidden;opacity:0;mso-hide:all;\">" +
      HTMLEsc(p.preheader) +
      "</div>\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "class=\"bg\" style=\"background:#f6f6f3;\">\n"
      "<tr><td align=\"center\" style=\"padding:24px 12px;\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"max-width:600px;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,"
      "Arial,sans-serif;\">\n"
      "<tr><td class=\"px\" style=\"padding:0 4px 16px;\">\n"
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>\n"
      "<td style=\"vertical-align:middle;\"><img src=\"cid:logo@brevane\" width=\"36\" height=\"36\" alt=\"" +
      HTMLEsc(p.brand) +
      "\" style=\"display:block;width:36px;height:36px;border:0;border-radius:8px;\"></td>\n"
      "<td style=\"vertical-align:middle;padding-left:10px;\">"
      "<div class=\"ink\" style=\"font-size:16px;font-weight:700;color:#0e1116;line-height:1.25;\">" +
      HTMLEsc(p.brand) +
      "</div><div class=\"muted\" style=\"font-size:12px;color:#6b6963;line-height:1.4;\">"
      "MySQL · MariaDB · PostgreSQL</div></td>\n"
      "</tr></table>\n</td></tr>\n"
      "<tr><td>\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "class=\"card\" style=\"background:#ffffff;border:1px solid #e3e2dd;border-radius:14px;"
      "border-collapse:separate;overflow:hidden;\">\n"
      "<tr><td class=\"band px\" style=\"background:" +
      HTMLEsc(p.tint) + ";border-bottom:1px solid " + HTMLEsc(p.line) +
      ";padding:20px 28px;border-radius:14px 14px 0 0;\">\n"
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>\n"
      "<td style=\"vertical-align:middle;\"><div style=\"width:30px;height:30px;line-height:30px;"
      "border-radius:50%;background:" +
      HTMLEsc(p.color) + ";color:#ffffff;font-weight:700;font-size:16px;text-align:center;\">" +
      HTMLEsc(p.mark) +
      "</div></td>\n"
      "<td style=\"vertical-align:middle;padding-left:12px;\">"
      "<div style=\"font-size:11px;font-weight:700;letter-spacing:.06em;text-transform:uppercase;color:" +
      HTMLEsc(p.color) + ";\">" + HTMLEsc(p.label) +
      "</div><div class=\"ink\" style=\"font-size:20px;font-weight:700;color:#0e1116;line-height:1.3;"
      "margin-top:2px;\">" +
      HTMLEsc(p.title) +
      "</div></td>\n"
      "</tr></table>\n</td></tr>\n";
  // Inserted without escaping, since it consists of table rows; EventContent has already escaped
  // the names, values and error text in them.
  h += content;
  // Without a link, an 18-pixel spacer row replaces the button so that the card doesn't end right
  // against the last row.
  if (!p.url.empty())
    h += "<tr><td class=\"px\" style=\"padding:22px 28px 26px;\">"
         "<a href=\"" +
         HrefAttr(p.url) +
         "\" style=\"display:inline-block;background:#2368c4;color:#ffffff;text-decoration:none;"
         "font-size:14px;font-weight:600;padding:11px 20px;border-radius:8px;\">Open in " +
         HTMLEsc(p.brand) + " →</a></td></tr>\n";
  else
    h += "<tr><td style=\"height:18px;line-height:18px;font-size:0;\">&nbsp;</td></tr>\n";
  h += "</table>\n</td></tr>\n"
       "<tr><td align=\"center\" class=\"muted\" style=\"padding:18px 12px 0;font-size:12px;color:#8a8882;"
       "line-height:1.6;\">Sent by " +
       HTMLEsc(p.brand) + " on " + HTMLEsc(p.host) + " · " + HTMLEsc(p.when);
  if (!p.manage.empty())
    h += "<br><a href=\"" + HrefAttr(p.manage) +
         "\" style=\"color:#8a8882;text-decoration:underline;\">Notification settings</a>";
  h += "</td></tr>\n</table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  return h;
}

std::string EmailHTML(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  Page p;
  p.title = e.title;
  p.label = l.kind + " · " + l.status;
  p.mark = Mark(e);
  p.color = l.color;
  p.tint = l.tint;
  p.line = l.line;
  // The preheader is the hidden text that inboxes show beside the subject. It takes the first
  // three values shorter than 60 bytes, in field order: with "shop", a 70-byte path, "12 GB" and
  // "3 min" it reads "shop · 12 GB · 3 min".
  int shown = 0;
  for (const auto& n : e.order) {
    if (shown == 3) break;
    auto it = e.fields.find(n);
    if (it == e.fields.end() || it->second.size() >= 60) continue;
    p.preheader += (shown == 0 ? "" : " · ") + it->second;
    ++shown;
  }
  p.brand = e.brand.Name();
  p.host = std::string(host);
  p.when = e.When();
  p.manage = e.ManageURL();
  // The page draws a button for any non-empty url, so the http check has to happen here.
  if (e.HasLink()) p.url = e.url;
  return RenderPage(p, EventContent(e));
}

// ---- the message ----

std::string MimeMessage(const std::string& from, const std::vector<std::string>& to, std::string_view subject,
                        std::string_view text, base::TimePoint time, const base::Zone& zone,
                        std::string_view html, std::string_view logo, const TokenSource& tokens) {
  // The tokens are requested in this order, which matters to a source that counts its calls. The
  // two boundaries must differ, or a reader couldn't tell the end of the nested part from the end
  // of the message.
  std::string outer = Token(tokens, "outer");
  std::string inner = Token(tokens, "inner");
  std::string id = Token(tokens, "message-id");
  std::string joined;
  for (const auto& r : to) joined += (joined.empty() ? "" : ", ") + r;
  std::string m;
  // An estimate that avoids regrowth: a tenth extra for quoted-printable, 4/3 for base64 and 2048
  // bytes for headers.
  m.reserve(html.size() * 11 / 10 + text.size() * 11 / 10 + logo.size() * 4 / 3 + 2048);
  // Sender and recipients are written as given, so they must be free of line breaks. SendEmail
  // ensures that by passing addresses that went through ParseAddress.
  m += "From: " + from + "\r\n";
  m += "To: " + joined + "\r\n";
  // Control characters must become visible text before encoding; otherwise EncodeHeaderText would
  // carry them along in encoded form. 9 is the length of "Subject: ".
  m += "Subject: " + EncodeHeaderText(ShowControls(subject), 9) + "\r\n";
  // The date comes from the time argument, and EmailMessage passes the event's time rather than
  // the time of sending.
  m += "Date: " + base::FormatTime(time, "%a, %d %b %Y %H:%M:%S %z", zone) + "\r\n";
  m += "Message-ID: <" + id + "@brevane>\r\n";
  // Tells automatic responders, such as absence notices, not to answer.
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  // Readers show the last alternative they can handle, so the plain text must come before the
  // HTML. The boundary is unquoted, so a token may hold only characters that are legal without
  // quotes.
  m += "Content-Type: multipart/alternative; boundary=" + outer + "\r\n\r\n";
  // Each part's header lines are sorted by name; a delimiter after a part begins with its CRLF.
  m += "--" + outer + "\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
  m += QuotedPrintable(text);
  m += "\r\n--" + outer + "\r\n";
  // The HTML and its logo are nested in one related part, which lets the page refer to the image
  // and makes both count as a single alternative to the plain text.
  m += "Content-Type: multipart/related; type=\"text/html\"; boundary=" + inner + "\r\n\r\n";
  m += "--" + inner + "\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
  m += QuotedPrintable(html);
  m += "\r\n--" + inner + "\r\n";
  // The Content-Id must equal the name in the page's "cid:logo@brevane" image source. If only one
  // of them changes, the logo no longer shows.
  m += "Content-Disposition: inline; filename=\"brevane.png\"\r\nContent-Id: <logo@brevane>\r\n"
       "Content-Transfer-Encoding: base64\r\nContent-Type: image/png\r\n\r\n";
  m += Base64Lines(logo);
  // The trailing "--" closes a multipart. The inner one has to be closed before the outer one.
  m += "\r\n--" + inner + "--\r\n";
  m += "\r\n--" + outer + "--\r\n";
  return m;
}

std::string EmailMessage(const Event& e, const std::string& from, const std::vector<std::string>& to,
                         std::string_view host, const TokenSource& tokens) {
  std::string html = EmailHTML(e, host);
  Look l = LookOf(e);
  // Trim removes the blank left behind when the title is empty. A renamed brand adds its name in
  // front, for example "[Ops] ✅ Backup done".
  std::string subject = e.brand.Subject(Trim(l.icon + " " + e.title));
  return MimeMessage(from, to, subject, e.Text(host), e.time, e.zone, html, e.brand.EmailLogo(), tokens);
}

// ---- delivery ----

base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& c,
                       const MessageBuilder& build) {
  // The password and the security mode are taken exactly as stored, while the other text settings
  // are trimmed: blanks may be part of a password.
  httpc::Mail mail;
  mail.host = Trim(Get(c, "host"));
  mail.port = Trim(Get(c, "port"));
  // 587 is the standard port for mail submission.
  if (mail.port.empty()) mail.port = "587";
  mail.security = Get(c, "security");
  mail.username = Trim(Get(c, "username"));
  mail.password = Get(c, "password");
  mail.insecure = Get(c, "insecure") == "true";
  std::string from = Trim(Get(c, "from"));
  auto to = ParseRecipients(Get(c, "to"));
  // A missing setting is reported before a malformed recipient. The list is read only if parsing
  // succeeded, because a failed result holds no list.
  if (mail.host.empty() || from.empty() || (to && to->empty()))
    return base::Fail(base::ErrorKind::kInvalid, "host/from/to is missing");
  if (!to) return base::Fail(to.error());
  mail.from = BRV_TRY(ParseAddress(from));
  mail.to = *to;
  // Only digits pass, so "smtp" and "-1" are refused before any connection is attempted.
  if (mail.port.find_first_not_of("0123456789") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "invalid SMTP port \"{}\"", mail.port);
  // The SMTP client sends a finished message, so it is built before the conversation begins.
  mail.message = build(mail.from, mail.to);
  return httpc::SendMail(ctx, mail);
}

base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& c,
                       const Event& e, std::string_view host) {
  // Capturing by reference works because the other overload calls the builder before it returns,
  // while e and host are still alive.
  return SendEmail(ctx, c, [&](const std::string& from, const std::vector<std::string>& to) {
    return EmailMessage(e, from, to, host);
  });
}

}  // namespace brevane::notify
