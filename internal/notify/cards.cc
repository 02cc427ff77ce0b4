// The chat-card payloads of the further chat services: Teams, Google Chat, Mattermost,
// Rocket.Chat, Matrix, Lark, DingTalk, WeCom and Zalo, with the small helpers they share with the
// push payloads.

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

using J = nlohmann::json;

// A backslash goes before each byte found in special. Working byte by byte suits UTF-8 here,
// because the sets passed in are ASCII and no byte of a multi-byte character falls in that range.
// Both sets hold the backslash itself, so one already in the text is doubled and cannot cancel the
// escape that follows it.
std::string Escape(std::string_view s, std::string_view special) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The search resumes behind the inserted text, so what was put in is not matched again. The
// pattern must not be empty: it would match at every position and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// A recovery counts as a success, so ByStatus gives the end of an alert the same colour as a
// successful run.
bool Good(const Event& e) { return e.status == "success" || e.status == "recovered"; }

// One word per status: success or recovery, partial, anything else.
const char* ByStatus(const Event& e, const char* good, const char* partial, const char* bad) {
  if (Good(e)) return good;
  return e.status == "partial" ? partial : bad;
}

// Empty parts are kept: "a\n" gives "a" and "", and an empty text gives one empty line, so the
// result holds at least one entry. A caller that wants no blank lines has to drop them, as
// ZaloText does.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = s.find('\n', pos);
    out.emplace_back(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string LinkLabel(const Event& e) { return "Open in " + e.brand.Name(); }

// Look-alike quotation marks replace the angle brackets, so that event text cannot form a tag such
// as <font> in a WeCom message. The number of characters stays the same, but each replaced one
// grows from 1 to 3 bytes, which counts against that message's byte limit.
std::string Angles(std::string_view s) {
  return ReplaceAll(ReplaceAll(std::string(s), "<", "‹"), ">", "›");
}

// The Mattermost / Rocket.Chat fields; null without fields.
J AttachmentFields(const Event& e, bool escape) {
  if (e.order.empty()) return nullptr;
  J out = J::array();
  for (const auto& n : e.order) {
    std::string v = FieldValue(e, n);
    std::string cut = Shorten(v, 1000);
    // The width test takes the bytes of the uncut value: 40 plain letters are short, 41 are not,
    // nor are 21 two-byte letters (42 bytes). Escaping follows the cut, so a cut cannot fall
    // between a backslash and its character; the escaped value may then be longer than 1000.
    out.push_back({{"short", v.size() <= 40}, {"title", n}, {"value", escape ? MdEsc(cut) : cut}});
  }
  return out;
}

// Three backticks inside the error would close the code block around it and let the rest render as
// Markdown, so they become three apostrophes. The length does not change, and the cut to 3500
// still holds.
std::string CodeBlockError(const Event& e) { return ReplaceAll(ErrText(e, 3500), "```", "'''"); }

}  // namespace

// A name without an entry and an entry with an empty value both give a dash, so a listed field
// keeps its row in each card.
std::string FieldValue(const Event& e, const std::string& name) {
  auto it = e.fields.find(name);
  if (it == e.fields.end() || it->second.empty()) return "—";
  return it->second;
}

std::string Footer(const Event& e, std::string_view host) {
  return e.brand.Name() + " on " + std::string(host) + " · " + e.When();
}

// Trimming comes first, so surrounding blank space uses up none of the n characters. The ellipsis
// of a cut text is counted in n.
std::string ErrText(const Event& e, size_t n) { return Shorten(Trim(e.error), n); }

std::string MdEsc(std::string_view s) { return Escape(s, "\\`*_{}[]()<>#+-.!|~"); }
// The braces are in the set because ZaloText writes its colours as {red}…{/red}; a brace from an
// event must not open or close one.
std::string ZaloEsc(std::string_view s) { return Escape(s, "\\*_~`{}"); }

// Makes inline code that stays on one line. Backticks are replaced rather than escaped, since one
// would end the code early, and a CRLF becomes a single space because the CR is dropped. The
// result is at most two characters longer than the input, which ZaloText relies on when it counts
// its room.
std::string ZaloCode(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '`') out += '\'';
    else if (c == '\n') out += ' ';
    else if (c != '\r') out += c;
  }
  return out + "`";
}

// Three text blocks are present for any event: title, kind with status, and footer. Facts, error
// and the link button are added only when the event has them, in that order on the card.
J TeamsCard(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  J body = J::array();
  body.push_back({{"type", "TextBlock"},
                  {"text", l.icon + " " + Shorten(e.title, 300)},
                  {"weight", "Bolder"},
                  {"size", "Medium"},
                  {"wrap", true},
                  {"color", ByStatus(e, "Good", "Warning", "Attention")}});
  body.push_back({{"type", "TextBlock"},
                  {"text", l.kind + " · " + l.status},
                  {"isSubtle", true},
                  {"spacing", "None"},
                  {"wrap", true}});
  if (!e.order.empty()) {
    J facts = J::array();
    for (const auto& n : e.order) facts.push_back({{"title", n}, {"value", Shorten(FieldValue(e, n), 1000)}});
    body.push_back({{"type", "FactSet"}, {"facts", facts}});
  }
  if (!e.error.empty()) {
    body.push_back({{"type", "TextBlock"},
                    {"text", "Error"},
                    {"weight", "Bolder"},
                    {"color", "Attention"},
                    {"spacing", "Medium"}});
    body.push_back({{"type", "TextBlock"},
                    {"text", ErrText(e, 4000)},
                    {"wrap", true},
                    {"fontType", "Monospace"},
                    {"spacing", "Small"}});
  }
  body.push_back({{"type", "TextBlock"},
                  {"text", Footer(e, host)},
                  {"isSubtle", true},
                  {"size", "Small"},
                  {"wrap", true},
                  {"spacing", "Medium"}});
  J card = {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
            {"type", "AdaptiveCard"},
            {"version", "1.4"},
            {"msteams", {{"width", "Full"}}},
            {"body", body}};
  if (e.HasLink())
    card["actions"] = J::array({{{"type", "Action.OpenUrl"}, {"title", LinkLabel(e)}, {"url", e.url}}});
  // J::array states that attachments is a list even with one card in it, instead of leaving the
  // nested braces to the JSON library's own choice between object and array. The card travels
  // inline, hence the null contentUrl.
  return {{"type", "message"},
          {"attachments", J::array({{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                     {"contentUrl", nullptr},
                                     {"content", card}}})}};
}

J GoogleChatCard(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  J card = {{"header", {{"title", l.kind + " · " + l.status}, {"subtitle", Footer(e, host)}}}};
  J sections = J::array();
  if (!e.order.empty()) {
    J widgets = J::array();
    for (const auto& n : e.order)
      widgets.push_back({{"decoratedText",
                          {{"topLabel", n}, {"text", HTMLEsc(Shorten(FieldValue(e, n), 1000))}, {"wrapText", true}}}});
    sections.push_back({{"widgets", widgets}});
  }
  if (!e.error.empty()) {
    // Escaping has to come before the line breaks are turned into <br>; the other way round the
    // tags would be escaped too and show up as text.
    std::string text = "<font color=\"#cf222e\">" + ReplaceAll(HTMLEsc(ErrText(e, 3000)), "\n", "<br>") + "</font>";
    sections.push_back({{"header", "Error"}, {"widgets", J::array({{{"textParagraph", {{"text", text}}}}})}});
  }
  if (e.HasLink()) {
    J button = {{"text", LinkLabel(e)}, {"onClick", {{"openLink", {{"url", e.url}}}}}};
    sections.push_back({{"widgets", J::array({{{"buttonList", {{"buttons", J::array({button})}}}}})}});
  }
  // A card with no fields, error or link gets no sections key at all, rather than an empty list.
  if (!sections.empty()) card["sections"] = sections;
  return {{"text", l.icon + " *" + Shorten(e.title, 300) + "*"},
          {"cardsV2", J::array({{{"cardId", "brevane-event"}, {"card", card}}})}};
}

// An empty channel leaves the key out, and the webhook then posts to its own channel. The fallback
// carries the whole title, while the visible title is cut to 250 characters.
J MattermostMessage(const Event& e, std::string_view host, std::string_view channel) {
  Look l = LookOf(e);
  std::string text = l.kind + " · " + l.status;
  if (!e.error.empty()) text += "\n**Error**\n```\n" + CodeBlockError(e) + "\n```";
  J a = {{"fallback", l.icon + " " + e.title},
         {"color", l.slack},
         {"title", l.icon + " " + Shorten(e.title, 250)},
         {"text", text},
         {"fields", AttachmentFields(e, true)},
         {"footer", Footer(e, host)}};
  if (e.HasLink()) a["title_link"] = e.url;
  J out = {{"username", e.brand.Name()}, {"attachments", J::array({a})}};
  if (!channel.empty()) out["channel"] = std::string(channel);
  return out;
}

// The event title and footer go into the message text, so the attachment's title is free for kind
// and status. Unlike Mattermost, the field values go in unescaped.
J RocketChatMessage(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  J a = {{"title", l.kind + " · " + l.status}, {"color", l.slack}, {"fields", AttachmentFields(e, false)}};
  if (e.HasLink()) a["title_link"] = e.url;
  if (!e.error.empty()) a["text"] = "*Error*\n```\n" + CodeBlockError(e) + "\n```";
  return {{"alias", e.brand.Name()},
          {"text", l.icon + " *" + Shorten(e.title, 250) + "*\n_" + Footer(e, host) + "_"},
          {"attachments", J::array({a})}};
}

// Builds the message twice: body is the plain text from the event, formatted_body the HTML for
// clients that render it. Each piece of event text passes through HTMLEsc before it is joined to
// the tags, and a new piece must do so too.
J MatrixMessage(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string html = "<p><b>" + l.icon + " " + HTMLEsc(e.title) + "</b><br><i>" + HTMLEsc(l.kind) + " · " +
                     HTMLEsc(l.status) + "</i></p>";
  if (!e.order.empty()) {
    html += "<p>";
    for (size_t i = 0; i < e.order.size(); ++i) {
      if (i > 0) html += "<br>";
      html += "<b>" + HTMLEsc(e.order[i]) + "</b>: " + HTMLEsc(FieldValue(e, e.order[i]));
    }
    html += "</p>";
  }
  if (!e.error.empty()) html += "<p><b>Error</b></p><pre><code>" + HTMLEsc(ErrText(e, 3000)) + "</code></pre>";
  if (e.HasLink()) html += "<p><a href=\"" + HTMLEsc(e.url) + "\">" + HTMLEsc(LinkLabel(e)) + " →</a></p>";
  html += "<p><sub>" + HTMLEsc(Footer(e, host)) + "</sub></p>";
  return {{"msgtype", "m.text"}, {"body", e.Text(host)}, {"format", "org.matrix.custom.html"}, {"formatted_body", html}};
}

J LarkCard(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  // Text goes out as plain_text elements, so event text needs no Markdown escaping on this card.
  auto text = [](std::string s) { return J{{"tag", "plain_text"}, {"content", std::move(s)}}; };
  J elements = J::array();
  elements.push_back({{"tag", "div"}, {"text", text(l.kind + " · " + l.status)}});
  if (!e.order.empty()) {
    J fields = J::array();
    for (const auto& n : e.order) {
      std::string v = FieldValue(e, n);
      fields.push_back({{"is_short", v.size() <= 40}, {"text", text(n + ": " + Shorten(v, 1000))}});
    }
    elements.push_back({{"tag", "div"}, {"fields", fields}});
  }
  if (!e.error.empty()) elements.push_back({{"tag", "div"}, {"text", text("Error: " + ErrText(e, 3000))}});
  if (e.HasLink())
    elements.push_back(
        {{"tag", "action"},
         {"actions", J::array({{{"tag", "button"}, {"text", text(LinkLabel(e))}, {"type", "primary"}, {"url", e.url}}})}});
  elements.push_back({{"tag", "note"}, {"elements", J::array({text(Footer(e, host))})}});
  return {{"msg_type", "interactive"},
          {"card",
           {{"config", {{"wide_screen_mode", true}}},
            {"header",
             {{"template", ByStatus(e, "green", "orange", "red")}, {"title", text(l.icon + " " + Shorten(e.title, 200))}}},
            {"elements", elements}}}};
}

J DingTalkMessage(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string md = "#### " + l.icon + " " + MdEsc(Shorten(e.title, 200)) + "\n\n> " + l.kind + " · " + l.status + "\n\n";
  for (const auto& n : e.order) md += "- **" + MdEsc(n) + "**: " + MdEsc(Shorten(FieldValue(e, n), 500)) + "\n";
  if (!e.error.empty()) {
    md += "\n**Error**\n\n";
    // Each line gets its own quote mark, blank ones included, so an error with empty lines stays
    // one quote. The error is cut before it is split and escaped, so the 2500 characters count
    // neither the marks nor the backslashes.
    for (const auto& line : Lines(ErrText(e, 2500))) md += "> " + MdEsc(line) + "\n";
  }
  if (e.HasLink()) md += "\n[" + LinkLabel(e) + "](" + e.url + ")\n";
  md += "\n" + MdEsc(Footer(e, host)) + "\n";
  return {{"msgtype", "markdown"}, {"markdown", {{"title", l.icon + " " + Shorten(e.title, 100)}, {"text", md}}}};
}

// The finished content must fit 4096 bytes, not characters. Head and tail are built first and the
// error gets what they leave, so a long error gives way before the fields, the link or the footer
// do.
J WeComMessage(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string head = "**" + l.icon + " " + Shorten(Angles(e.title), 200) + "**\n<font color=\"" +
                     ByStatus(e, "info", "comment", "warning") + "\">" + l.kind + " · " + l.status + "</font>\n";
  for (const auto& n : e.order) head += "> **" + Angles(n) + "**: " + Shorten(Angles(FieldValue(e, n)), 300) + "\n";
  std::string tail;
  if (e.HasLink()) tail += "[" + LinkLabel(e) + "](" + e.url + ")\n";
  tail += "<font color=\"comment\">" + Angles(Footer(e, host)) + "</font>";
  std::string err;
  if (!e.error.empty()) {
    // Signed arithmetic is needed, because a head with many fields can be larger than 4032 and the
    // budget then goes negative. The 64 bytes between 4032 and 4096 are left for what the budget
    // does not count, such as the error heading and the quote marks.
    int64_t budget = 4032 - static_cast<int64_t>(tail.size()) - static_cast<int64_t>(head.size());
    if (budget > 100) {
      err = "**Error**\n";
      // The budget is in bytes but ErrText counts characters, so a third of it allows three bytes
      // for each. With a head of 70 and a tail of 66 bytes the budget is 3896, and the error is
      // cut to 1298 characters.
      for (const auto& line : Lines(Angles(ErrText(e, static_cast<size_t>(budget / 3))))) err += "> " + line + "\n";
    }
  }
  std::string content = head + err + tail;
  while (content.size() > 4096) content = Shorten(content, CodePoints(content) - 100);
  // The loop above repeats because taking off 100 characters removes an unknown number of bytes.
  // Its subtraction cannot wrap: more than 4096 bytes of UTF-8 are at least 1024 characters.
  return {{"msgtype", "markdown"}, {"markdown", {{"content", content}}}};
}

// The limit here is 2000 characters, so lengths are taken with CodePoints, not size(). As in
// WeComMessage, head and tail are built first and the error lines fill the room between them.
std::string ZaloText(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string color = ByStatus(e, "green", "orange", "red");
  std::string head = "**" + l.icon + " " + ZaloEsc(Shorten(e.title, 200)) + "**\n{" + color + "}" + ZaloEsc(l.kind) +
                     " · " + ZaloEsc(l.status) + "{/" + color + "}\n";
  if (!e.order.empty()) {
    head += "\n";
    for (const auto& n : e.order) head += "**" + ZaloEsc(n) + "**: " + ZaloCode(Shorten(FieldValue(e, n), 300)) + "\n";
  }
  std::string tail;
  if (e.HasLink()) tail += "\n" + ZaloEsc(LinkLabel(e)) + ": " + e.url;
  tail += "\n" + ZaloEsc(Footer(e, host));
  std::string pieces;
  // 1989 is 2000 minus the 11 characters of "\n**Error**\n", which is added later only if a line
  // fits. A negative budget lets no line in.
  int64_t budget = 1989 - static_cast<int64_t>(CodePoints(head)) - static_cast<int64_t>(CodePoints(tail));
  for (const auto& raw : Lines(Trim(e.error))) {
    std::string line = Trim(raw);
    if (line.empty()) continue;
    std::string piece = ZaloCode(Shorten(line, 300)) + "\n";
    auto len = static_cast<int64_t>(CodePoints(piece));
    // A whole line takes at most 303 characters: 300, two backticks and the line break. With less
    // room, the line is cut to budget - 4, which with those three extras stays one below the
    // budget; at the minimum of 13 that leaves 9 characters, the ellipsis included.
    if (len <= budget) {
      pieces += piece;
      budget -= len;
      continue;
    }
    // The first line that no longer fits is cut to the room left, when there is some.
    if (budget >= 13) pieces += ZaloCode(Shorten(line, static_cast<size_t>(budget - 4))) + "\n";
    // Later lines are dropped even if a short one would still fit, so the error shown is its
    // beginning without gaps.
    break;
  }
  if (!pieces.empty()) head += "\n**Error**\n" + pieces;
  // With error lines the sum is already within 2000. This cut matters when head and tail alone are
  // longer, for example with many fields.
  return Shorten(head + tail, 2000);
}

}  // namespace brevane::notify
