// The event record, the brand, the look of an event and its plain-text and chat renderings.

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "internal/base/base64.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

// Renders one event for each channel: JSON, plain text, Slack, Discord and Telegram. Add keeps the
// values in a map and the names in a separate order list; the channel renderings walk the list and
// look each value up, so both must stay in step. Except for JSON, they start from LookOf, which
// settles icon, wording and colours. Each format has its own escaping function, and Shorten limits
// lengths in code points so that no UTF-8 character is cut.
template <class J>
std::string EncodeAny(const J& j) {
  // Invalid UTF-8 is replaced, because the default handler would throw and one bad byte in an
  // error text would lose the notification. -1 keeps the output on one line.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These three characters can only occur inside strings of the dumped text.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// ASCII blanks only and independent of the locale, so bytes inside a UTF-8 character are never
// taken for a blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Byte offset of the n-th code point (or the size).
size_t OffsetOf(std::string_view s, size_t n) {
  // Each step takes one byte and then its continuation bytes (10xxxxxx). In "aé€" with n = 2 it
  // passes 1 + 2 bytes and returns 3.
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

// Two overloads, because nlohmann::json sorts its keys while ordered_json keeps the order of
// insertion, which Event::JSON relies on.
std::string Encode(const nlohmann::json& j) { return EncodeAny(j); }
std::string Encode(const nlohmann::ordered_json& j) { return EncodeAny(j); }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The ellipsis counts towards n, so the result has at most n code points: "abcdef" cut to 4 gives
// "abc…".
std::string Shorten(std::string_view s, size_t n) {
  if (CodePoints(s) <= n) return std::string(s);
  // Needed because n - 1 would wrap around to a huge value and keep the whole text.
  if (n == 0) return "";
  return std::string(s.substr(0, OffsetOf(s, n - 1))) + "…";
}

// ---- brand ----

std::string Brand::Name() const {
  // A name setting of blanks counts as unset, so every rendering has a name to show.
  std::string n = Trim(name_setting);
  return n.empty() ? "Brevane" : n;
}

std::string Brand::Subject(std::string_view text) const {
  std::string n = Name();
  // The default name adds no tag; only a renamed installation is marked in the subject.
  if (n == "Brevane") return std::string(text);
  return "[" + n + "] " + std::string(text);
}

std::string Brand::DiscordName() const {
  std::string n = Name();
  std::string lower = n;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Discord refuses webhook names that contain certain words, so a name it might reject gives way
  // to the default rather than costing the message. "everyone" and "here" matter only as the
  // entire name: "Here we go" passes.
  if (CodePoints(n) > 80 || n.find_first_of("@#:`") != std::string::npos ||
      lower.find("discord") != std::string::npos || lower.find("clyde") != std::string::npos ||
      lower == "everyone" || lower == "here")
    return "Brevane";
  return n;
}

// Decoded once, on the first call, and kept for the life of the program, so the returned reference
// stays valid. If decoding fails, the logo is empty.
const std::string& BuiltinLogo() {
  // A 36 by 36 square in the brand's blue.
  static const std::string logo = [] {
    auto png = base::Base64Decode(
        base::kStdBase64,
        "iVBORw0KGgoAAAANSUhEUgAAACQAAAAkCAIAAABuYg/PAAAALUlEQVR42u3NMQ0AAAgDsDlBIsIxgQsO0qR/Uz1nIpPJZDKZTCaTyWQy2Z9sAbcydPr+xlxUAAAAAElFTkSuQmCC");
    return png ? *png : std::string();
  }();
  return logo;
}

// MimeMessage labels whatever this returns as image/png, so a custom logo has to be a PNG.
std::string Brand::EmailLogo() const { return logo.empty() ? BuiltinLogo() : logo; }

// ---- event ----

void Event::Add(std::string_view name, std::string_view value) {
  // Adding a name again replaces its value but keeps its first position, so the order list holds
  // no duplicates from here.
  auto [it, added] = fields.insert_or_assign(std::string(name), std::string(value));
  if (added) order.push_back(it->first);
}

std::string Event::JSON() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["status"] = status;
  j["title"] = title;
  // An event without fields is written as null, not as an empty object. Empty error and url are
  // left out altogether.
  if (order.empty() && fields.empty()) {
    j["fields"] = nullptr;
  } else {
    nlohmann::json f = nlohmann::json::object();
    for (const auto& [k, v] : fields) f[k] = v;
    j["fields"] = f;
  }
  if (!error.empty()) j["error"] = error;
  if (!url.empty()) j["url"] = url;
  std::string t = base::FormatTime(time, "%Y-%m-%dT%H:%M:%E*S%Ez", zone);
  // A zero offset is written in the short form: "10:15:00+00:00" loses its last 6 characters and
  // becomes "10:15:00Z".
  if (t.ends_with("+00:00")) t = t.substr(0, t.size() - 6) + "Z";
  j["time"] = t;
  return Encode(j);
}

// Guards the link buttons: a relative path or an empty url gives no button.
bool Event::HasLink() const { return url.size() >= 4 && url.starts_with("http"); }

std::string Event::When() const { return base::FormatTime(time, "%-d %b %Y, %H:%M %Z", zone); }

std::string Event::ManageURL() const {
  // Keeps what precedes the page's route and swaps the route: a url ending in "/#/runs/7" yields
  // the same start with "/#/notifications". Without "/#/" the result is empty, and the e-mail
  // omits the settings link.
  auto at = url.find("/#/");
  if (at == std::string::npos) return "";
  std::string head = url.substr(0, at);
  if (!head.starts_with("http")) return "";
  return head + "/#/notifications";
}

std::string KindLabel(std::string_view kind) {
  // std::less<> lets find take the string_view directly, without building a string for it.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"backup", "Backup"},          {"restore", "Restore"},
      {"verify", "Integrity check"}, {"binlog", "Log archiving"},
      {"test", "Test notification"}, {"drill", "Restore drill"},
      {"stale", "Backup freshness"}, {"binlog_lag", "Log archiving lag"},
      {"digest", "Weekly digest"},   {"update", "Brevane update"}};
  if (auto it = labels.find(kind); it != labels.end()) return it->second;
  std::string s(kind);
  // An unknown kind is shown under its own name with a capital first letter: "export" becomes
  // "Export".
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Any status not named here is shown as a failure, so a new one must be added both here and in
// Mark. The wording for stale and binlog_lag applies only in that failure branch. The Slack and
// Discord colours repeat one value as text and as a number, so change them together.
Look LookOf(const Event& e) {
  Look l;
  l.kind = KindLabel(e.kind);
  static const Look kGood{"", "", "✅", "#1a7f37", "#eefaf1", "#c4e8cf", "#1a7f37", 0x1A7F37};
  static const Look kBad{"", "Failed", "❌", "#cf222e", "#fff1f0", "#f4c7c3", "#cf222e", 0xCF222E};
  Look base;
  if (e.status == "partial") {
    base = {"", "Partially completed", "⚠️", "#9a6700", "#fff8e5", "#f1dda2", "#d4a72c", 0xD4A72C};
  } else if (e.status == "success" || e.status == "recovered") {
    base = kGood;
    base.status = e.status == "success" ? "Succeeded" : "Recovered";
  } else {
    base = kBad;
    if (e.kind == "stale") {
      base.status = "Overdue";
      base.icon = "⏰";
    } else if (e.kind == "binlog_lag") {
      base.status = "Behind";
      base.icon = "⏳";
    }
  }
  base.kind = l.kind;
  return base;
}

// All or nothing: one entry that doesn't fit the pattern makes the result empty, and the caller
// shows the value as plain text. "db1=ok, db2=failed, db3=skipped" gives green, red and the
// default grey.
std::vector<Chip> Chips(const std::string& value) {
  static const RE2 re("^[^=,]+=[a-z_]+(, [^=,]+=[a-z_]+)*$");
  std::vector<Chip> out;
  if (!RE2::FullMatch(value, re)) return out;
  size_t pos = 0;
  while (pos <= value.size()) {
    // The pattern allows commas only as separators, so splitting at ", " can't cut through a name,
    // and "=" is found in every item.
    size_t end = value.find(", ", pos);
    std::string item = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto eq = item.find('=');
    Chip c{item.substr(0, eq), item.substr(eq + 1), "#6b6963"};
    if (c.status == "ok") c.color = "#1a7f37";
    else if (c.status == "failed" || c.status == "missing") c.color = "#cf222e";
    out.push_back(std::move(c));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

std::string Event::Text(std::string_view host) const {
  Look l = LookOf(*this);
  std::string out = l.icon + " " + title + "\n" + l.kind + " · " + l.status + "\n\n";
  size_t width = 0;
  // Width is counted in code points, since bytes would misalign names with accents. With "Size"
  // and "Duration" it is 8, so "Size" gets 4 blanks of padding before the 2-blank gap.
  for (const auto& n : order) width = std::max(width, CodePoints(n));
  for (const auto& n : order) {
    auto it = fields.find(n);
    out += "  " + n + std::string(width - CodePoints(n), ' ') + "  " +
           (it == fields.end() ? std::string() : it->second) + "\n";
  }
  if (!error.empty()) {
    out += "\nError\n";
    std::string err = Trim(error);
    size_t pos = 0;
    // Indents each line of the error by two blanks. The test comes after the output so that the
    // last line, which has no break after it, is written too.
    while (true) {
      size_t nl = err.find('\n', pos);
      out += "  " + err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  // Plain text shows any non-empty url, while the button versions require HasLink.
  if (!url.empty()) out += "\nOpen in " + brand.Name() + ": " + url + "\n";
  // "-- " with its trailing blank is the line by which mail programs recognise a signature, so the
  // blank must stay.
  out += "\n-- \n" + brand.Name() + " on " + std::string(host) + " · " + When() + "\n";
  return out;
}

// ---- chat payloads ----

std::string SlackEsc(std::string_view s) {
  // These three characters are the ones Slack asks to have escaped; they introduce its links,
  // mentions and entities.
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string DiscordEsc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\*_~`|[]()<>#@-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Both kinds of quote are escaped, so the result also fits inside an attribute. Apply it once
// only: a second pass turns "&lt;" into "&amp;lt;".
std::string HTMLEsc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Event::Slack(std::string_view host) const {
  using J = nlohmann::json;
  Look l = LookOf(*this);
  auto mrkdwn = [](std::string text) { return J{{"type", "mrkdwn"}, {"text", std::move(text)}}; };
  J blocks = J::array();
  blocks.push_back({{"type", "section"},
                    {"text", mrkdwn(l.icon + " *" + SlackEsc(Shorten(title, 200)) + "*\n" +
                                    l.kind + " · " + l.status)}});
  // Slack allows ten fields in a section, so 23 fields become sections of 10, 10 and 3. Without
  // fields no section is added.
  for (size_t i = 0; i < order.size(); i += 10) {
    J group = J::array();
    for (size_t k = i; k < std::min(order.size(), i + 10); ++k) {
      auto it = fields.find(order[k]);
      std::string v = it == fields.end() ? "" : it->second;
      // Shortened before escaping, so the cut can't fall inside an entity such as "&amp;".
      group.push_back(mrkdwn("*" + SlackEsc(order[k]) + "*\n" + SlackEsc(Shorten(v, 1900))));
    }
    blocks.push_back({{"type", "section"}, {"fields", group}});
  }
  if (!error.empty())
    blocks.push_back({{"type", "section"},
                      {"text", mrkdwn("*Error*\n```" + SlackEsc(Shorten(Trim(error), 2800)) + "```")}});
  if (HasLink())
    blocks.push_back(
        {{"type", "actions"},
         {"elements",
          J::array({{{"type", "button"},
                     {"text", {{"type", "plain_text"}, {"text", Shorten("Open in " + brand.Name(), 75)}}},
                     {"url", url}}})}});
  // The date token below takes whole seconds and is shown in the reader's own time zone, with
  // When() as the fallback text. The token stays outside SlackEsc because its angle brackets must
  // survive.
  int64_t unix = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  blocks.push_back(
      {{"type", "context"},
       {"elements", J::array({mrkdwn(SlackEsc(brand.Name()) + " on " + SlackEsc(host) + " · <!date^" +
                                     std::to_string(unix) + "^{date_short_pretty} {time}|" + When() +
                                     ">")})}});
  J j = {{"text", l.icon + " " + SlackEsc(title)},
         {"attachments", J::array({{{"color", l.slack}, {"blocks", blocks}}})}};
  return Encode(j);
}

std::string Event::Discord(std::string_view host) const {
  using J = nlohmann::json;
  Look l = LookOf(*this);
  std::string desc = l.kind + " · " + l.status;
  if (!error.empty()) {
    std::string err = Trim(error);
    std::string clean;
    for (size_t i = 0; i < err.size();) {
      // Three backticks inside the error would close the code block early, so they become three
      // apostrophes. Near the end compare sees fewer than 3 characters, finds no match and the
      // rest is copied.
      if (err.compare(i, 3, "```") == 0) {
        clean += "'''";
        i += 3;
      } else {
        clean += err[i++];
      }
    }
    // The closing fence is added after the cut, so a long error can't lose it.
    desc += "\n**Error**\n```\n" + Shorten(clean, 3500) + "\n```";
  }
  J embed = {{"title", Shorten(l.icon + " " + title, 256)},
             {"description", desc},
             {"color", l.discord},
             {"footer", {{"text", Shorten(brand.Name() + " on " + std::string(host), 2000)}}},
             {"timestamp", base::FormatTime(time, "%Y-%m-%dT%H:%M:%SZ", base::Zone::UTC())}};
  if (HasLink()) embed["url"] = url;
  if (!order.empty()) {
    J fs = J::array();
    // Discord accepts at most 25 fields in an embed; the later ones are left out.
    for (size_t i = 0; i < order.size() && i < 25; ++i) {
      auto it = fields.find(order[i]);
      // Discord refuses an empty field value, so a dash takes its place.
      std::string v = it == fields.end() || it->second.empty() ? "—" : it->second;
      // The value is escaped first and then cut, because the added backslashes count towards
      // Discord's limit of 1024. Values of up to 40 bytes may share a line.
      fs.push_back({{"name", Shorten(order[i], 256)},
                    {"value", Shorten(DiscordEsc(v), 1024)},
                    {"inline", v.size() <= 40}});
    }
    embed["fields"] = fs;
  }
  J j = {{"username", brand.DiscordName()}, {"embeds", J::array({embed})}};
  return Encode(j);
}

std::string Event::Telegram() const {
  Look l = LookOf(*this);
  // Telegram's HTML mode knows only a few tags and has no line-break tag, so lines end in plain
  // newlines.
  std::string out = l.icon + " <b>" + HTMLEsc(title) + "</b>\n<i>" + HTMLEsc(l.kind) + " · " +
                    HTMLEsc(l.status) + "</i>\n";
  if (!order.empty()) {
    out += "\n";
    for (const auto& n : order) {
      auto it = fields.find(n);
      out += "<b>" + HTMLEsc(n) + "</b>  " + HTMLEsc(it == fields.end() ? "" : it->second) + "\n";
    }
  }
  // The error is cut before it is escaped and wrapped, which keeps entities and the closing tag
  // whole.
  if (!error.empty()) out += "\n<b>Error</b>\n<pre>" + HTMLEsc(Shorten(Trim(error), 1500)) + "</pre>\n";
  if (HasLink()) out += "\n<a href=\"" + HTMLEsc(url) + "\">Open in " + HTMLEsc(brand.Name()) + " →</a>";
  return out;
}

}  // namespace brevane::notify
