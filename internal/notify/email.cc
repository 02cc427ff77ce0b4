// E-mail: the addresses, the message of an event (plain text and HTML alternatives with the logo
// inline) and its delivery through httpc's SMTP client.

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Base64 in lines of 76 characters, each ended by CRLF.
std::string Base64Lines(std::string_view data) {
  std::string b = base::Base64Encode(base::kStdBase64, data);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// An RFC 2047 encoded word when the text is not plain printable ASCII.
std::string HeaderText(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) plain = false;
  if (plain) return std::string(s);
  return "=?UTF-8?B?" + base::Base64Encode(base::kStdBase64, s) + "?=";
}

std::string EmailHTML(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string mark = e.status == "partial" ? "!" : (e.status == "success" || e.status == "recovered") ? "✓" : "✕";
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                  HTMLEsc(e.title) + "</title></head><body>\n";
  h += "<table role=\"presentation\" width=\"100%\"><tr><td style=\"background:" + l.tint +
       ";border-bottom:1px solid " + l.line + "\"><img src=\"cid:logo\" width=\"36\" height=\"36\" alt=\"\"> " +
       HTMLEsc(e.brand.Name()) + "</td></tr>\n";
  h += "<tr><td><span style=\"color:" + l.color + "\">" + HTMLEsc(mark) + " " + HTMLEsc(l.kind + " · " + l.status) +
       "</span><h1>" + HTMLEsc(e.title) + "</h1></td></tr>\n";
  for (const auto& n : e.order) {
    auto it = e.fields.find(n);
    std::string v = it == e.fields.end() ? "" : it->second;
    auto chips = Chips(v);
    std::string cell;
    if (chips.empty()) {
      cell = HTMLEsc(v);
    } else {
      for (const auto& c : chips)
        cell += "<span style=\"color:" + c.color + "\">" + HTMLEsc(c.name) + " " + HTMLEsc(c.status) + "</span> ";
    }
    h += "<tr><td><b>" + HTMLEsc(n) + "</b> " + cell + "</td></tr>\n";
  }
  if (!e.error.empty()) h += "<tr><td><pre>" + HTMLEsc(Shorten(Trim(e.error), 4000)) + "</pre></td></tr>\n";
  if (e.HasLink()) h += "<tr><td><a href=\"" + HTMLEsc(e.url) + "\">Open in " + HTMLEsc(e.brand.Name()) + "</a></td></tr>\n";
  h += "<tr><td>" + HTMLEsc(e.brand.Name() + " on " + std::string(host) + " · " + e.When());
  if (std::string m = e.ManageURL(); !m.empty()) h += " · <a href=\"" + HTMLEsc(m) + "\">Notification settings</a>";
  h += "</td></tr></table>\n</body></html>\n";
  return h;
}

}  // namespace

base::Result<std::string> ParseAddress(std::string_view text) {
  std::string a = Trim(text);
  if (a.find_first_of("\r\n") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "line break in an e-mail address");
  auto at = a.rfind('@');
  if (a.empty() || at == std::string::npos || at == 0 || at + 1 == a.size() ||
      a.find_first_of(" \t<>,;\"()[]\\") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "invalid e-mail address \"{}\"", a);
  for (unsigned char c : a)
    if (c < 0x21 || c == 0x7f) return base::Fail(base::ErrorKind::kInvalid, "invalid e-mail address \"{}\"", a);
  return a;
}

base::Result<std::vector<std::string>> ParseRecipients(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = Trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) out.push_back(BRV_TRY(ParseAddress(item)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string EmailMessage(const Event& e, const std::string& from, const std::vector<std::string>& to,
                         std::string_view host) {
  Look l = LookOf(e);
  std::string subject = e.brand.Subject(l.icon + " " + e.title);
  std::string outer = "brv-alt-" + auth::RandomToken(12);
  std::string inner = "brv-rel-" + auth::RandomToken(12);
  std::string joined;
  for (const auto& r : to) joined += (joined.empty() ? "" : ", ") + r;
  std::string m;
  m += "From: " + from + "\r\n";
  m += "To: " + joined + "\r\n";
  m += "Subject: " + HeaderText(subject) + "\r\n";
  m += "Date: " + base::FormatTime(e.time, "%a, %d %b %Y %H:%M:%S %z", e.zone) + "\r\n";
  m += "Message-ID: <" + auth::RandomToken(12) + "@brevane>\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=" + outer + "\r\n\r\n";
  m += "--" + outer + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(e.Text(host));
  m += "--" + outer + "\r\nContent-Type: multipart/related; boundary=" + inner + "\r\n\r\n";
  m += "--" + inner + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(EmailHTML(e, host));
  m += "--" + inner +
       "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <logo>\r\n"
       "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\n";
  m += Base64Lines(e.brand.EmailLogo());
  m += "--" + inner + "--\r\n";
  m += "--" + outer + "--\r\n";
  return m;
}

base::Status SendEmail(const base::ContextPtr& ctx, const std::map<std::string, std::string>& c,
                       const Event& e, std::string_view host) {
  httpc::Mail mail;
  mail.host = Trim(Get(c, "host"));
  mail.port = Trim(Get(c, "port"));
  if (mail.port.empty()) mail.port = "587";
  mail.security = Get(c, "security");
  mail.username = Trim(Get(c, "username"));
  mail.password = Get(c, "password");
  mail.insecure = Get(c, "insecure") == "true";
  std::string from = Trim(Get(c, "from"));
  auto to = ParseRecipients(Get(c, "to"));
  if (mail.host.empty() || from.empty() || (to && to->empty()))
    return base::Fail(base::ErrorKind::kInvalid, "host/from/to is missing");
  if (!to) return base::Fail(to.error());
  mail.from = BRV_TRY(ParseAddress(from));
  mail.to = *to;
  if (mail.port.find_first_not_of("0123456789") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "invalid SMTP port \"{}\"", mail.port);
  mail.message = EmailMessage(e, mail.from, mail.to, host);
  return httpc::SendMail(ctx, mail);
}

}  // namespace brevane::notify
