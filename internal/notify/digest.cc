// The weekly digest: formats, summary event, period, plain text, HTML page and e-mail message.

#include "internal/notify/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "internal/notify/internal.h"

namespace brevane::notify {

namespace {

using Nanos = std::chrono::nanoseconds;

// Whole seconds, halves away from zero.
int64_t RoundSeconds(Nanos d) {
  // Integer division truncates toward zero, so half a second is added first: 59.5 s becomes
  // 60,000,000,000 / 1,000,000,000 = 60, while 59.4 s stays 59. A negative duration is negated,
  // rounded the same way and negated back, so -1.5 s gives -2.
  int64_t ns = d.count();
  return ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
}

std::string ShortDay(base::TimePoint t, const base::Zone& z) {
  return base::FormatTime(t, "%-d %b, %H:%M", z);
}
std::string ShortDateTime(base::TimePoint t, const base::Zone& z) {
  return base::FormatTime(t, "%-d %b %Y, %H:%M %Z", z);
}

// Width is counted in code points, not bytes: "Übung" is 5 code points but 6 bytes, and a byte
// count would leave its column one blank short. The n >= width test also keeps the unsigned
// subtraction from wrapping.
std::string PadRight(const std::string& s, size_t width) {
  size_t n = CodePoints(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

struct Totals {
  int64_t ok = 0, failed = 0, vok = 0, vfail = 0;
};
// SummaryEvent, Text and HTML each take their totals from here, so the title, the plain text and
// the tiles agree for the same record.
Totals Sum(const std::vector<DigestJob>& jobs) {
  Totals t;
  for (const auto& j : jobs) {
    t.ok += j.ok;
    t.failed += j.failed;
    t.vok += j.verify_ok;
    t.vfail += j.verify_failed;
  }
  return t;
}

// The first line is taken before shortening, so the limit applies only to the text that is shown.
// The result is still plain text; HTML escapes it after the cut, which therefore cannot fall
// inside an entity.
std::string DrillError(const DigestDrill& d) { return Shorten(FirstLine(d.last_error), 200); }

// Section heading inside the card.
std::string Heading(const std::string& text) {
  return "<div class=\"muted\" style=\"font-size:11px;font-weight:700;letter-spacing:.06em;"
         "text-transform:uppercase;color:#6b6963;margin:0 0 6px;\">" +
         HTMLEsc(text) + "</div>\n";
}

constexpr const char* kTable =
    "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n";

// The rule is drawn above a row, so the first row of a table without column headings passes true
// and gets none.
std::string Sep(bool first) { return first ? "" : "border-top:1px solid #eeede8;"; }

}  // namespace

// ---- formats ----

std::string FmtBytes(int64_t n) {
  // Negative values also leave here and print as plain bytes, for example "-5 B".
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // m holds the whole units at the current step. For 1 << 30 it goes 1048576, 1024, 1, so div ends
  // at 2^30 and exp at 2, "G". The unit is chosen before rounding, so 1048575 stays in KiB and
  // prints "1024.00 KiB". The bound on exp keeps the index inside the six letters.
  for (int64_t m = n / 1024; m >= 1024 && exp < 5; m /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.2f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string Growth(int64_t current, int64_t previous) {
  // Handled before the division, which needs a non-zero divisor. Callers test for the empty string
  // to leave the growth out altogether.
  if (previous == 0) return current != 0 ? "new" : "";
  double pct = static_cast<double>(current - previous) / static_cast<double>(previous) * 100.0;
  // This band catches changes that would round to 0.0: 10004 against 10000 is 0.04% and prints
  // "±0%". Below it the sign is written by hand and the positive value formatted, so 750 against
  // 1000 gives "−25.0%" with a real minus sign.
  if (pct > -0.05 && pct < 0.05) return "±0%";
  if (pct > 0) return fmt::format("+{:.1f}%", pct);
  return fmt::format("−{:.1f}%", -pct);
}

std::string Ago(std::optional<base::TimePoint> t, base::TimePoint now) {
  if (!t) return "never";
  auto d = now - *t;
  // A time later than now gives a negative difference, which also lands in this branch; the clamp
  // to 0 turns five minutes ahead into "0m ago".
  if (d < std::chrono::hours(1)) {
    auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    return fmt::format("{}m ago", std::max<int64_t>(m, 0));
  }
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // Hours run up to 47 so that the second day keeps its detail. Both divisions truncate: 48h is
  // "2d ago" and 95h is "3d ago".
  if (h < 48) return fmt::format("{}h ago", h);
  return fmt::format("{}d ago", h / 24);
}

std::string RoundDur(std::chrono::nanoseconds d) {
  // Rounding comes before the unit is chosen, otherwise 59.5 s would print as "60s" instead of
  // "1m00s". From an hour on the seconds are dropped: 2h 5m 40s is 7540 s, giving 7540 / 3600 = 2
  // and 125 % 60 = 5, "2h05m".
  int64_t s = RoundSeconds(d);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s / 60) % 60);
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string FirstLine(std::string_view text) {
  // Trimming the whole text first keeps blanks at its start out of the result: "  one\ntwo " gives
  // "one".
  std::string t = Trim(text);
  auto nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

std::string DigestDrill::Results() const {
  std::string s = fmt::format("{} passed", passed);
  if (failed > 0) s += fmt::format(", {} failed", failed);
  return s;
}

std::string DigestJob::Backups() const {
  // Runs that all failed are still runs: two failures and no success read "0 ok, 2 failed", not
  // "none".
  if (ok + failed == 0) return "none";
  std::string s = fmt::format("{} ok", ok);
  if (failed > 0) s += fmt::format(", {} failed", failed);
  return s;
}

std::string DigestJob::Checks() const {
  if (verify_ok + verify_failed == 0) return "—";
  if (verify_failed != 0) return fmt::format("{} ok, {} failed", verify_ok, verify_failed);
  return fmt::format("{} ok", verify_ok);
}

std::string DigestStorage::Free() const {
  // Also guards the divisions below. For ordinary sizes the multiplication comes first to keep
  // precision: 1 byte free of 3 gives 100 / 3 = 33. The percentage is truncated, not rounded.
  if (total <= 0) return "—";
  // free × 100 would overflow 64 bits beyond 92 PB: divide first for such sizes.
  int64_t pct = free <= INT64_MAX / 100 ? free * 100 / total : free / (total / 100 > 0 ? total / 100 : 1);
  return fmt::format("{} ({}%)", FmtBytes(free), pct);
}

std::string DigestOverdue::Text(base::TimePoint now, const base::Zone& zone) const {
  std::string s = last_success ? "last successful backup " + ShortDay(*last_success, zone) + " (" +
                                     Ago(last_success, now) + ")"
                               : std::string("no successful backup yet");
  return s + ", a new one was due by " + ShortDay(due, zone);
}

// ---- the digest ----

int64_t Digest::Stored() const {
  int64_t n = 0;
  for (const auto& s : storages) n += s.bytes;
  return n;
}

// Only the newest run's status counts. Older failures within the period show up in a drill's
// failed count but do not set this.
bool Digest::DrillsFailed() const {
  return std::any_of(drills.begin(), drills.end(),
                     [](const DigestDrill& d) { return d.last_status == "failed"; });
}

Event Digest::SummaryEvent() const {
  Totals t = Sum(jobs);
  Event e;
  e.kind = "digest";
  e.url = url;
  e.time = time;
  e.zone = zone;
  e.brand = brand;
  // Missing runs alone do not make the week partial: with no jobs at all the status is "success".
  // A backup that should have run counts through the overdue list.
  e.status = (t.failed > 0 || t.vfail > 0 || !overdue.empty() || DrillsFailed()) ? "partial" : "success";
  // The empty case must come first, since zero failures would otherwise read as "All 0 backups
  // succeeded". The title covers backup runs only, so a failed check can give "partial" beside a
  // title saying that all succeeded.
  if (t.ok + t.failed == 0)
    e.title = "No backups ran this week";
  else if (t.failed == 0)
    e.title = fmt::format("All {} backups succeeded", t.ok);
  else
    e.title = fmt::format("{} of {} backups succeeded", t.ok, t.ok + t.failed);
  return e;
}

std::string Digest::Period() const {
  // Both ends are converted in the digest's zone before comparing, because the zone decides the
  // calendar day: 30 April 23:30 UTC is already 1 May in Berlin.
  base::CivilTime f = base::ToCivil(from, zone), t = base::ToCivil(to, zone);
  std::string head;
  // The start drops whatever it shares with the end. The year is compared along with the month, or
  // May of one year to May of the next would lose its first year.
  if (f.year == t.year && f.month == t.month)
    head = base::FormatTime(from, "%-d", zone);
  else if (f.year == t.year)
    head = base::FormatTime(from, "%-d %b", zone);
  else
    head = base::FormatTime(from, "%-d %b %Y", zone);
  return head + " – " + base::FormatTime(to, "%-d %b %Y", zone);
}

std::string Digest::Text(std::string_view host) const {
  Event sum = SummaryEvent();
  Totals t = Sum(jobs);
  // Lines are collected without their breaks and joined at the end. Each optional section adds its
  // own leading blank line, so an empty section leaves no gap.
  std::vector<std::string> l;
  l.push_back("📊 Weekly digest: " + sum.title);
  l.push_back(Period());
  l.push_back("");
  l.push_back(fmt::format("  Succeeded  {} of {}", t.ok, Plural(t.ok + t.failed, "backup", "backups")));
  l.push_back(fmt::format("  Failed     {}", t.failed));
  std::string w = "  Written    " + FmtBytes(written);
  // A previous week of zero gives "new", which would read badly before "vs last week", so it is
  // left out here. The job sizes below do show it.
  if (std::string g = Growth(written, prev_written); !g.empty() && g != "new")
    w += " (" + g + " vs last week)";
  l.push_back(w);
  l.push_back(fmt::format("  Integrity  {} ok, {} failed", t.vok, t.vfail));
  if (!overdue.empty()) {
    l.push_back("");
    l.push_back("Overdue");
    for (const auto& o : overdue) l.push_back("  " + o.job + " — " + o.Text(time, zone));
  }
  if (!jobs.empty()) {
    l.push_back("");
    l.push_back("Jobs");
    // A first pass finds the longest name so that the second can pad every name to one column.
    size_t width = 0;
    for (const auto& j : jobs) width = std::max(width, CodePoints(j.name));
    for (const auto& j : jobs) {
      // Size 0 means there is no full backup, so growth is not asked for either; it would report
      // "−100.0%" against an earlier size.
      std::string size = "—";
      if (j.size > 0) {
        size = FmtBytes(j.size);
        if (std::string g = Growth(j.size, j.prev_size); !g.empty()) size += " (" + g + ")";
      }
      l.push_back("  " + PadRight(j.name, width) + "  backups " + j.Backups() + " · size " + size +
                  " · checks " + j.Checks() + " · last success " + Ago(j.last_success, time));
    }
  }
  if (!drills.empty()) {
    l.push_back("");
    l.push_back("Restore drills");
    size_t width = 0;
    for (const auto& d : drills) width = std::max(width, CodePoints(d.name));
    for (const auto& d : drills) {
      std::string line = "  " + PadRight(d.name, width) + "  " + d.job + " · " + d.Results() + " · restore " +
                         RoundDur(d.rto);
      if (d.last_status == "failed") line += " · last run FAILED: " + DrillError(d);
      l.push_back(line);
    }
  }
  if (!storages.empty()) {
    l.push_back("");
    l.push_back("Storage (" + FmtBytes(Stored()) + " in total)");
    size_t width = 0;
    for (const auto& s : storages) width = std::max(width, CodePoints(s.name));
    for (const auto& s : storages)
      l.push_back("  " + PadRight(s.name, width) + "  " + Plural(s.backups, "backup", "backups") + " · " +
                  FmtBytes(s.bytes) + " · free " + s.Free());
  }
  // Any non-empty link is printed here, while the page shows one only if the summary event's
  // HasLink accepts it.
  if (!url.empty()) {
    l.push_back("");
    l.push_back("Open in " + brand.Name() + ": " + url);
  }
  l.push_back("");
  // The customary mail signature separator; its trailing blank is part of it and must stay.
  l.push_back("-- ");
  l.push_back(brand.Name() + " on " + std::string(host) + " · " + ShortDateTime(time, zone));
  std::string out;
  for (const auto& s : l) out += s + "\n";
  return out;
}

std::string Digest::HTML(std::string_view host) const {
  Event sum = SummaryEvent();
  Totals t = Sum(jobs);
  // The summary event drives the look and the mark, so the page's colours follow the same
  // "partial" or "success" as the title.
  Look look = LookOf(sum);
  Page p;
  p.title = sum.title;
  p.label = "Weekly digest · " + Period();
  p.mark = Mark(sum);
  p.color = look.color;
  p.tint = look.tint;
  p.line = look.line;
  p.preheader = fmt::format("{} · {} written · {} overdue", sum.title, FmtBytes(written), overdue.size());
  p.brand = brand.Name();
  p.host = std::string(host);
  p.when = ShortDateTime(time, zone);
  p.manage = sum.ManageURL();
  // Left empty otherwise, and the page then has no "Open in" button.
  if (sum.HasLink()) p.url = url;

  // An empty color means the default text colour; only failures set one.
  struct Tile {
    std::string k, v, sub, color;
  };
  std::string wg = Growth(written, prev_written);
  Tile tiles[4] = {
      {"Succeeded", std::to_string(t.ok), "of " + Plural(t.ok + t.failed, "backup", "backups"), ""},
      {"Failed", std::to_string(t.failed), "failed or partial", t.failed > 0 ? "#cf222e" : ""},
      {"Written", FmtBytes(written), (!wg.empty() && wg != "new") ? wg + " vs last week" : "this week", ""},
      t.vfail > 0 ? Tile{"Integrity", fmt::format("{} failed", t.vfail),
                         fmt::format("{} of {} checks", t.vfail, t.vfail + t.vok), "#cf222e"}
                  : Tile{"Integrity", fmt::format("{} ok", t.vok), "checks passed", ""}};

  std::string c;
  // border-spacing also adds 8px outside the first and last tile; the negative margin takes it
  // back so the row lines up with the sections below.
  c += "<tr><td class=\"px\" style=\"padding:20px 28px 0;\">\n"
       "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"border-collapse:separate;border-spacing:8px 0;margin:0 -8px;\">\n<tr>\n";
  for (const auto& tile : tiles) {
    std::string vclass = tile.color.empty() ? " class=\"ink\"" : "";
    std::string vcolor = tile.color.empty() ? "#0e1116" : tile.color;
    c += "<td width=\"25%\" class=\"band\" style=\"width:25%;border:1px solid #e3e2dd;border-radius:10px;"
         "background:#f6f6f3;padding:10px 12px;vertical-align:top;\">"
         "<div class=\"muted\" style=\"font-size:10.5px;font-weight:700;letter-spacing:.06em;"
         "text-transform:uppercase;color:#6b6963;\">" +
         HTMLEsc(tile.k) + "</div><div" + vclass +
         " style=\"font-size:19px;font-weight:700;color:" + HTMLEsc(vcolor) +
         ";line-height:1.3;margin-top:2px;\">" + HTMLEsc(tile.v) +
         "</div><div class=\"muted\" style=\"font-size:11.5px;color:#6b6963;\">" + HTMLEsc(tile.sub) +
         "</div></td>\n";
  }
  c += "</tr>\n</table>\n</td></tr>\n";

  // Ages and dates here come from the record's time, not from the clock, so the same record
  // renders the same page.
  if (!overdue.empty()) {
    c += "<tr><td class=\"px\" style=\"padding:16px 28px 0;\">\n"
         "<div class=\"warn\" style=\"border:1px solid #f1dda2;background:#fff8e5;border-radius:10px;"
         "padding:12px 14px;\">\n"
         "<div class=\"warnt\" style=\"font-size:12px;font-weight:700;letter-spacing:.06em;"
         "text-transform:uppercase;color:#9a6700;margin:0 0 6px;\">Overdue</div>\n";
    for (const auto& o : overdue)
      c += "<div class=\"ink\" style=\"font-size:13px;color:#0e1116;line-height:1.5;\"><b>" + HTMLEsc(o.job) +
           "</b> — " + HTMLEsc(o.Text(time, zone)) + "</div>\n";
    c += "</div>\n</td></tr>\n";
  }

  if (!jobs.empty()) {
    c += "<tr><td class=\"px\" style=\"padding:20px 28px 0;\">\n" + Heading("Jobs") + kTable;
    // This fragment leaves the style attribute open: each heading cell may add declarations before
    // it closes the quote.
    std::string th = "padding:0 0 6px;font-size:11px;font-weight:600;color:#6b6963;";
    c += "<tr><td class=\"muted\" style=\"" + th + "\">Job</td><td class=\"muted\" style=\"" + th +
         "\">Backups</td><td class=\"muted\" align=\"right\" style=\"" + th +
         "text-align:right;\">Size</td><td class=\"muted hs\" align=\"right\" style=\"" + th +
         "text-align:right;padding-left:12px;\">Checks</td></tr>\n";
    for (const auto& j : jobs) {
      // The same open style attribute for the row's cells; every use must close the quote. Sep
      // gets false even for the first job because the column headings stand above it.
      std::string td = "class=\"cell\" style=\"" + Sep(false) + "padding:9px 0;vertical-align:top;";
      c += "<tr><td " + td +
           "\"><div class=\"ink\" style=\"font-size:14px;font-weight:700;color:#0e1116;\">" + HTMLEsc(j.name);
      // The badge comes from the job's own flag and the box above from the overdue list. Neither
      // is derived from the other here, so whoever fills the record must keep them in step.
      if (j.overdue) c += " <span style=\"font-size:11px;font-weight:600;color:#9a6700;\">overdue</span>";
      c += "</div><div class=\"muted\" style=\"font-size:12px;color:#6b6963;\">" + HTMLEsc(j.server) +
           " · last success " + HTMLEsc(Ago(j.last_success, time)) + "</div></td>";
      c += "<td " + td + "font-size:13px;\"><div class=\"ink\" style=\"color:#0e1116;\">" +
           std::to_string(j.ok) + " ok</div>";
      if (j.failed != 0)
        c += "<div style=\"font-weight:700;color:#cf222e;\">" + std::to_string(j.failed) + " failed</div>";
      c += "</td>";
      std::string size = j.size > 0 ? FmtBytes(j.size) : "—";
      std::string growth = j.size > 0 ? Growth(j.size, j.prev_size) : "";
      c += "<td " + td +
           "font-size:13px;text-align:right;\" align=\"right\"><div class=\"ink\" "
           "style=\"color:#0e1116;white-space:nowrap;\">" +
           HTMLEsc(size) + "</div>";
      if (!growth.empty())
        c += "<div class=\"muted\" style=\"font-size:12px;color:#6b6963;\">" + HTMLEsc(growth) + "</div>";
      c += "</td>";
      // The cell is written out rather than built from td, as it needs its own left padding and
      // class. The "ink" class is left off when the text is red.
      bool bad = j.verify_failed > 0;
      c += std::string("<td class=\"cell hs") + (bad ? "" : " ink") + "\" align=\"right\" style=\"" +
           Sep(false) + "padding:9px 0 9px 12px;vertical-align:top;font-size:13px;text-align:right;" +
           (bad ? "font-weight:700;color:#cf222e;\">" : "color:#0e1116;\">") + HTMLEsc(j.Checks()) +
           "</td></tr>\n";
    }
    c += "</table>\n</td></tr>\n";
  }

  if (!drills.empty()) {
    c += "<tr><td class=\"px\" style=\"padding:20px 28px 0;\">\n" + Heading("Restore drills") + kTable;
    bool first = true;
    for (const auto& d : drills) {
      std::string td = "class=\"cell\" style=\"" + Sep(first) + "padding:9px 0;vertical-align:top;";
      first = false;
      c += "<tr><td " + td +
           "\"><div class=\"ink\" style=\"font-size:14px;font-weight:700;color:#0e1116;\">" +
           HTMLEsc(d.name) + "</div><div class=\"muted\" style=\"font-size:12px;color:#6b6963;\">" +
           HTMLEsc(d.job) + " · restore " + HTMLEsc(RoundDur(d.rto)) + "</div>";
      if (d.last_status == "failed")
        c += "<div style=\"font-size:12px;color:#cf222e;\">" + HTMLEsc("Last run failed: " + DrillError(d)) +
             "</div>";
      c += "</td><td " + td +
           "font-size:13px;text-align:right;white-space:nowrap;\" align=\"right\">"
           "<div class=\"ink\" style=\"color:#0e1116;\">" +
           std::to_string(d.passed) + " passed</div>";
      if (d.failed != 0)
        c += "<div style=\"font-weight:700;color:#cf222e;\">" + std::to_string(d.failed) + " failed</div>";
      c += "</td></tr>\n";
    }
    c += "</table>\n</td></tr>\n";
  }

  if (!storages.empty()) {
    c += "<tr><td class=\"px\" style=\"padding:20px 28px 0;\">\n" +
         Heading("Storage · " + FmtBytes(Stored()) + " in total") + kTable;
    bool first = true;
    for (const auto& s : storages) {
      std::string td = "class=\"cell\" style=\"" + Sep(first) + "padding:9px 0;vertical-align:top;";
      first = false;
      c += "<tr><td " + td +
           "\"><div class=\"ink\" style=\"font-size:14px;font-weight:700;color:#0e1116;\">" +
           HTMLEsc(s.name) + "</div><div class=\"muted\" style=\"font-size:12px;color:#6b6963;\">" +
           HTMLEsc(s.type) + " · " + HTMLEsc(Plural(s.backups, "backup", "backups")) + "</div></td>";
      c += "<td " + td +
           "font-size:13px;text-align:right;white-space:nowrap;\" align=\"right\">"
           "<div class=\"ink\" style=\"color:#0e1116;\">" +
           HTMLEsc(FmtBytes(s.bytes)) + "</div>";
      // Without a known total the line is left out, where the plain text prints "free —".
      if (s.total > 0)
        c += "<div class=\"muted\" style=\"font-size:12px;color:#6b6963;\">free " + HTMLEsc(s.Free()) +
             "</div>";
      c += "</td></tr>\n";
    }
    c += "</table>\n</td></tr>\n";
  }
  // c must hold complete table rows by now: every section above opens and closes its own row, cell
  // and inner table.
  return RenderPage(p, c);
}

// The parameters from and to are mail addresses and hide the members of the same name. Period is a
// separate method and still reads the digest's dates.
std::string Digest::EmailMessage(const std::string& from, const std::vector<std::string>& to,
                                 std::string_view host, const TokenSource& tokens) const {
  std::string html = HTML(host);
  // The subject is built from the same summary title and period that Text and HTML show, so all
  // three match.
  Event sum = SummaryEvent();
  std::string subject = brand.Subject("📊 Weekly digest: " + sum.title + " (" + Period() + ")");
  return MimeMessage(from, to, subject, Text(host), time, zone, html, brand.EmailLogo(), tokens);
}

}  // namespace brevane::notify
