// The push payloads (ntfy, Gotify, Pushover) and the PagerDuty incident events.

#include <fmt/format.h>

#include <chrono>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

namespace {

using J = nlohmann::json;

// Any status besides these two counts as trouble, an unknown one included: it gets a higher
// priority and opens an incident instead of resolving one.
bool Good(const Event& e) { return e.status == "success" || e.status == "recovered"; }

std::string LinkLabel(const Event& e) { return "Open in " + e.brand.Name(); }

// Three backticks inside the error would close the code block PushBody puts round it. They become
// three apostrophes of the same length, so the search can go on three bytes further.
std::string NoFences(std::string s) {
  for (size_t pos = 0; (pos = s.find("```", pos)) != std::string::npos; pos += 3) s.replace(pos, 3, "'''");
  return s;
}

// The format ends in a literal Z, so the time must be converted in UTC and not in the event's own
// zone.
std::string UTC(const Event& e) {
  return base::FormatTime(std::chrono::floor<std::chrono::seconds>(e.time), "%Y-%m-%dT%H:%M:%SZ",
                          base::Zone::UTC());
}

}  // namespace

std::string PushBody(const Event& e, std::string_view host, size_t n) {
  Look l = LookOf(e);
  std::string out = "_" + l.kind + " · " + l.status + "_\n\n";
  // The value is cut to 300 code points before it is escaped, so the limit counts the raw text.
  // The two blanks at the end are Markdown's forced line break.
  for (const auto& name : e.order)
    out += "**" + MdEsc(name) + "**: " + MdEsc(Shorten(FieldValue(e, name), 300)) + "  \n";
  // The error may take half of the budget, 1750 for ntfy's 3500 and 4000 for Gotify's 8000, which
  // leaves room for the fields.
  if (!e.error.empty()) out += "\n**Error**\n\n```\n" + NoFences(ErrText(e, n / 2)) + "\n```\n";
  out += "\n" + MdEsc(Footer(e, host));
  // The fields have no joint limit, so the whole text is cut once more; the footer, being last,
  // goes first.
  return Shorten(out, n);
}

J NtfyMessage(const Event& e, std::string_view host) {
  bool partial = e.status == "partial";
  // ntfy shows these tags as emoji beside the title, so the title carries no icon, unlike
  // Gotify's. 3 is ntfy's default priority and 4 is high.
  J j = {{"title", Shorten(e.title, 200)},
         {"message", PushBody(e, host, 3500)},
         {"markdown", true},
         {"priority", Good(e) ? 3 : 4},
         {"tags", J::array({Good(e)   ? "white_check_mark"
                            : partial ? "warning"
                                      : "x"})}};
  if (e.HasLink()) {
    j["click"] = e.url;
    j["actions"] = J::array({{{"action", "view"}, {"label", Shorten(LinkLabel(e), 40)}, {"url", e.url}}});
  }
  return j;
}

J GotifyMessage(const Event& e, std::string_view host) {
  J extras = {{"client::display", {{"contentType", "text/markdown"}}}};
  if (e.HasLink()) extras["client::notification"] = {{"click", {{"url", e.url}}}};
  return {{"title", LookOf(e).icon + " " + Shorten(e.title, 200)},
          {"message", PushBody(e, host, 8000)},
          {"priority", Good(e)                 ? 2
                       : e.status == "partial" ? 5
                                               : 8},
          {"extras", extras}};
}

std::map<std::string, std::string> PushoverForm(const Event& e, std::string_view host) {
  Look l = LookOf(e);
  std::string msg = "<i>" + HTMLEsc(l.kind) + " · " + HTMLEsc(l.status) + "</i>\n";
  for (const auto& n : e.order)
    msg += "<b>" + HTMLEsc(n) + "</b>: " + HTMLEsc(Shorten(FieldValue(e, n), 200)) + "\n";
  if (!e.error.empty()) {
    // The error gets what is left of 944, which is 80 below the final cut at 1024 because its tags
    // and the footer still follow: after 300 code points, 644. The difference is signed, as long
    // fields can push it below zero; with 40 or less the error is left out.
    auto room = 944 - static_cast<int64_t>(CodePoints(msg));
    if (room > 40)
      msg += "<b>Error</b>: <font color=\"#cf222e\">" +
             HTMLEsc(Shorten(Trim(e.error), static_cast<size_t>(room))) + "</font>\n";
  }
  msg += "<small>" + HTMLEsc(Footer(e, host)) + "</small>";
  std::map<std::string, std::string> form = {
      {"title", Shorten(l.icon + " " + e.title, 250)},
      {"message", Shorten(msg, 1024)},
      {"html", "1"},
      {"priority", Good(e)                 ? "-1"
                   : e.status == "partial" ? "0"
                                           : "1"},
      {"timestamp",
       std::to_string(std::chrono::floor<std::chrono::seconds>(e.time).time_since_epoch().count())}};
  if (e.HasLink()) {
    form["url"] = e.url;
    form["url_title"] = Shorten(LinkLabel(e), 100);
  }
  return form;
}

// The key leaves out the status, since a trigger and its later resolve must arrive at the same
// one.
std::string IncidentKey(const Event& e, std::string_view host) {
  // A job's incidents are keyed by its id: names are neither unique nor short enough to tell
  // jobs apart ("eu: sales" and "us: sales", or two long names cut alike).
  if (e.job_id > 0) return Shorten(fmt::format("brevane/{}/{}/job-{}", host, e.kind, e.job_id), 255);
  // Without a job the key takes the title's last part: "No recent backup: job-3" gives "job-3",
  // and a title without ": " is used whole. The resolving event's title must end alike to close
  // the incident.
  auto at = e.title.rfind(": ");
  std::string last = at == std::string::npos ? e.title : e.title.substr(at + 2);
  return Shorten("brevane/" + std::string(host) + "/" + e.kind + "/" + last, 255);
}

PagerDutyRequest PagerDutyEvent(const Event& e, std::string_view host, std::string_view routing_key) {
  J link = {{"href", e.url}, {"text", LinkLabel(e)}};
  J details = J::object();
  for (const auto& n : e.order) {
    auto it = e.fields.find(n);
    details[n] = it == e.fields.end() ? std::string() : it->second;
  }
  if (!e.error.empty()) details["Error"] = ErrText(e, 8000);
  std::string key(routing_key);
  // The test is handled before the status is looked at: it goes out as a change event, so it
  // neither opens nor resolves an incident.
  if (e.kind == "test") {
    J payload = {{"summary", Shorten(e.brand.Name() + ": test notification from " + std::string(host), 1024)},
                 {"source", std::string(host)},
                 {"timestamp", UTC(e)},
                 {"custom_details", details}};
    J body = {{"routing_key", key}, {"payload", payload}};
    if (e.HasLink()) body["links"] = J::array({link});
    return {"/v2/change/enqueue", body};
  }
  if (Good(e))
    return {"/v2/enqueue",
            {{"routing_key", key}, {"event_action", "resolve"}, {"dedup_key", IncidentKey(e, host)}}};
  std::string summary = e.title;
  // Only the error's first line joins the summary; without a line break find gives npos and substr
  // takes it all.
  if (std::string err = Trim(e.error); !err.empty()) summary += " — " + err.substr(0, err.find('\n'));
  const char* severity =
      e.status == "partial" || e.kind == "stale" || e.kind == "binlog_lag" ? "warning" : "error";
  J payload = {{"summary", Shorten(summary, 1024)},
               {"source", std::string(host)},
               {"severity", severity},
               {"component", e.kind},
               {"group", e.brand.Name()},
               {"class", e.kind},
               {"timestamp", UTC(e)},
               {"custom_details", details}};
  J body = {{"routing_key", key},
            {"event_action", "trigger"},
            {"dedup_key", IncidentKey(e, host)},
            {"client", e.brand.Name()},
            {"payload", payload}};
  if (e.HasLink()) {
    body["links"] = J::array({link});
    body["client_url"] = e.url;
  }
  return {"/v2/enqueue", body};
}

}  // namespace brevane::notify
