// The e-mail page, the MIME message and the weekly digest, rendered from fixed records: the
// formats by table, the plain text written out in full, the HTML and the whole messages against
// golden files in testdata/.

#include "internal/notify/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/golden.h"

namespace brevane::notify {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;
using notify::testing::ExpectGolden;

// The dereference needs the zone to be available on the test machine. Berlin is two hours ahead of
// UTC in May, so a date written in the wrong zone shows up in the expected strings.
base::Zone Berlin() { return *base::LoadZone("Europe/Berlin"); }

// Seconds and the last field are zero; a test that needs seconds adds a duration to the result.
TimePoint At(int y, int mo, int d, int h, int mi, const base::Zone& z) {
  return base::FromCivil(base::CivilTime{y, mo, d, h, mi, 0, 0}, z);
}

// A stand-in logo: 100 bytes, so its base64 runs over two lines.
std::string Logo() {
  // The PNG signature holds no zero byte, so building the string from a literal keeps all 8 bytes.
  // The filler takes it to 100 bytes, which is 34 base64 groups or 136 characters: one line of 76
  // and one of 60.
  std::string s = "\x89PNG\r\n\x1a\n";
  while (s.size() < 100) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

// The purpose is part of the token, so the boundaries and the Message-ID of one message stay
// distinct while remaining the same from run to run.
TokenSource Fixed() {
  return [](std::string_view purpose) { return "fixed-" + std::string(purpose); };
}

// The values are chosen to need care: markup characters and quotes for escaping, a "name=status"
// list for colouring, blanks around the error and the brand name, and an error of two lines.
// Changing one changes the golden event files.
Event FixedEvent() {
  Event e;
  e.kind = "backup";
  e.status = "partial";
  e.title = "Backup of <sales> & co";
  e.Add("Job", "sales");
  e.Add("Storages", "local=ok, offsite=failed");
  e.Add("Size", "1.50 GiB");
  e.Add("Note", "said \"hi\" & left");
  e.error = "  upload to offsite failed\nsecond line  ";
  e.url = "https://backup.example.com/#/runs/7";
  e.time = At(2026, 5, 4, 3, 0, Berlin()) + 12s;
  e.zone = Berlin();
  e.brand.name_setting = " Lab ";
  e.brand.logo = Logo();
  return e;
}

// One record that reaches most branches of the renderers. Its totals are 5 ok and 1 failed
// backups, and 3 ok and 1 failed checks, which the expected texts below repeat.
Digest FixedDigest() {
  base::Zone z = Berlin();
  Digest d;
  d.zone = z;
  d.from = At(2026, 5, 4, 8, 0, z);
  // The digest's time equals the end of the period, so the ages below can be read off directly: to
  // minus 72h is "3d ago".
  d.to = d.time = At(2026, 5, 11, 8, 0, z);
  // Initialised by position: name, server, ok, failed, verify_ok, verify_failed, size, prev_size,
  // last success, overdue. Reordering the integer fields of DigestJob would still compile and
  // shift these values. A previous size of 0 makes the growth "new".
  DigestJob hr{"hr-archive", "db2", 2, 1, 1, 1, 1048575, 0, d.to - 72h, true};
  DigestJob sales{"sales", "db1", 3, 0, 2, 0, 1536, 1000, d.to - 5h, false};
  // A job with no runs, no checks and no size, for the "none", "—" and "never" forms. Its first
  // letter takes two bytes, which checks that names are padded by characters.
  DigestJob ubung{"Übung", "db3", 0, 0, 0, 0, 0, 0, std::nullopt, false};
  d.jobs = {hr, sales, ubung};
  d.overdue = {{"hr-archive", d.to - 72h, d.to - 24h}};
  // The local storage has 10 of 40 GiB free, 25%. The second has no total and so no free space to
  // show.
  d.storages = {{"local", "local", 5, int64_t{5} << 30, int64_t{10} << 30, int64_t{40} << 30},
                {"offsite", "s3", 1, 1234, 0, 0}};
  // The first drill needs escaping in its name and has an error with blanks and a second line, of
  // which only "restore failed: table x" may appear. The second rounds up from 59.5 s to "1m00s".
  d.drills = {
      {"nightly <check>", "sales", 2, 1, "failed", 2h + 5min + 40s, "  restore failed: table x\nmore  "},
      {"quick", "hr-archive", 1, 0, "passed", 59500ms, ""}};
  d.written = 10000;
  d.prev_written = 1000;
  d.url = "https://backup.example.com/#/dashboard";
  d.brand.name_setting = "Lab";
  d.brand.logo = Logo();
  return d;
}

TEST(DigestFormatTest, Formats) {
  // The values sit on the edges: 1023 is the last plain byte count, 1048575 rounds up within its
  // unit, and INT64_MAX reaches the last unit letter.
  struct Bytes {
    int64_t n;
    std::string want;
  } bytes[] = {{512, "512 B"},           {-5, "-5 B"},
               {1023, "1023 B"},         {1536, "1.50 KiB"},
               {1048575, "1024.00 KiB"}, {int64_t{1} << 30, "1.00 GiB"},
               {INT64_MAX, "8.00 EiB"}};
  for (const auto& c : bytes) EXPECT_EQ(FmtBytes(c.n), c.want) << c.n;

  // 10004 and 9996 lie 0.04% either side of 10000, inside the band shown as "±0%". A fall to
  // nothing is a real −100.0%, unlike growth from nothing.
  struct Grow {
    int64_t cur, prev;
    std::string want;
  } grows[] = {{0, 0, ""},           {5, 0, "new"},          {10004, 10000, "±0%"},
               {9996, 10000, "±0%"}, {1250, 1000, "+25.0%"}, {750, 1000, "−25.0%"},
               {0, 1000, "−100.0%"}};
  for (const auto& c : grows) EXPECT_EQ(Growth(c.cur, c.prev), c.want) << c.cur << "/" << c.prev;

  TimePoint now = At(2026, 5, 11, 8, 0, base::Zone::UTC());
  // Covers each change of unit from both sides, and a time in the future, which is held at zero
  // minutes.
  struct AgoCase {
    std::optional<TimePoint> t;
    std::string want;
  } agos[] = {{std::nullopt, "never"},        {now - 59min, "59m ago"}, {now - 1h, "1h ago"},
              {now - 47h - 59min, "47h ago"}, {now - 48h, "2d ago"},    {now - 95h, "3d ago"},
              {now + 5min, "0m ago"}};
  for (const auto& c : agos) EXPECT_EQ(Ago(c.t, now), c.want) << c.want;

  // 59500ms and 3599600ms must move to the next unit after rounding; 59400ms must not.
  struct Dur {
    std::chrono::nanoseconds d;
    std::string want;
  } durs[] = {{59500ms, "1m00s"},         {59400ms, "59s"}, {3599600ms, "1h00m"},
              {2h + 5min + 40s, "2h05m"}, {0s, "0s"},       {61s, "1m01s"}};
  for (const auto& c : durs) EXPECT_EQ(RoundDur(c.d), c.want) << c.want;

  EXPECT_EQ(Plural(0, "backup", "backups"), "0 backups");
  EXPECT_EQ(Plural(1, "backup", "backups"), "1 backup");
  EXPECT_EQ(Plural(2, "backup", "backups"), "2 backups");
  EXPECT_EQ(FirstLine("  one\ntwo "), "one");

  // One byte free of three: 100 / 3 truncates to 33. The same record then loses its total to reach
  // the dash.
  DigestStorage s{"x", "local", 0, 0, 1, 3};
  EXPECT_EQ(s.Free(), "1 B (33%)");
  s.total = 0;
  EXPECT_EQ(s.Free(), "—");
  EXPECT_EQ((DigestJob{.verify_ok = 2}).Checks(), "2 ok");
  EXPECT_EQ((DigestJob{.verify_ok = 0, .verify_failed = 1}).Checks(), "0 ok, 1 failed");
  EXPECT_EQ(DigestJob{}.Checks(), "—");
  EXPECT_EQ(DigestJob{}.Backups(), "none");
  EXPECT_EQ((DigestDrill{.passed = 3, .failed = 1}).Results(), "3 passed, 1 failed");
}

TEST(DigestFormatTest, PeriodAcrossMonthsAndYears) {
  base::Zone z = Berlin();
  Digest d;
  d.zone = z;
  struct Case {
    TimePoint from, to;
    std::string want;
  } cases[] = {
      {At(2026, 5, 4, 8, 0, z), At(2026, 5, 10, 8, 0, z), "4 – 10 May 2026"},
      {At(2026, 4, 28, 8, 0, z), At(2026, 5, 4, 8, 0, z), "28 Apr – 4 May 2026"},
      {At(2025, 12, 28, 8, 0, z), At(2026, 1, 3, 8, 0, z), "28 Dec 2025 – 3 Jan 2026"},
      // 23:30 UTC is already the next day in Berlin: the settings' zone decides.
      {At(2026, 4, 30, 23, 30, base::Zone::UTC()), At(2026, 5, 7, 23, 30, base::Zone::UTC()),
       "1 – 8 May 2026"},
  };
  // The digest is reused and only its two ends change, so each case depends on nothing but the
  // dates and the zone.
  for (const auto& c : cases) {
    d.from = c.from;
    d.to = c.to;
    EXPECT_EQ(d.Period(), c.want);
  }
}

TEST(DigestTest, SummaryTitlesAndStatus) {
  Digest d;
  d.zone = base::Zone::UTC();
  // A digest without any jobs: nothing ran, yet nothing failed or is overdue, so the status stays
  // "success".
  EXPECT_EQ(d.SummaryEvent().title, "No backups ran this week");
  EXPECT_EQ(d.SummaryEvent().status, "success");
  EXPECT_EQ(d.SummaryEvent().kind, "digest");

  d.jobs = {DigestJob{.name = "a", .ok = 1}};
  EXPECT_EQ(d.SummaryEvent().title, "All 1 backups succeeded");
  // The surrounding line breaks pin the whole line, so "1 of 1 backup" cannot pass as the start of
  // "1 of 1 backups".
  EXPECT_NE(d.Text("h").find("\n  Succeeded  1 of 1 backup\n"), std::string::npos);

  d.jobs = {DigestJob{.name = "a", .ok = 3}, DigestJob{.name = "b", .ok = 2, .failed = 1}};
  EXPECT_EQ(d.SummaryEvent().title, "5 of 6 backups succeeded");
  EXPECT_EQ(d.SummaryEvent().status, "partial");
  EXPECT_NE(d.Text("h").find("\n  Succeeded  5 of 6 backups\n"), std::string::npos);

  // Each of these alone makes the week partial.
  Digest clean;
  // The base has one good backup and nothing else. Each copy adds a single problem, so a status of
  // "partial" can only come from that one.
  clean.jobs = {DigestJob{.name = "a", .ok = 1}};
  Digest v = clean, o = clean, dr = clean;
  v.jobs[0].verify_failed = 1;
  o.overdue = {DigestOverdue{.job = "a"}};
  dr.drills = {DigestDrill{.name = "x", .last_status = "failed"}};
  EXPECT_EQ(clean.SummaryEvent().status, "success");
  for (const Digest* p : {&v, &o, &dr}) EXPECT_EQ(p->SummaryEvent().status, "partial");
  dr.drills[0].last_status = "passed";
  dr.drills[0].failed = 2;  // older failures alone do not
  EXPECT_EQ(dr.SummaryEvent().status, "success");
}

TEST(DigestTest, PlainTextInFull) {
  // Written out as a literal rather than read from a file, so that column padding and blank lines
  // can be seen here. Names are padded to the longest in their own section: 10 characters for the
  // jobs, 15 for the drills.
  EXPECT_EQ(
      FixedDigest().Text("db1"),
      "📊 Weekly digest: 5 of 6 backups succeeded\n"
      "4 – 11 May 2026\n"
      "\n"
      "  Succeeded  5 of 6 backups\n"
      "  Failed     1\n"
      "  Written    9.77 KiB (+900.0% vs last week)\n"
      "  Integrity  3 ok, 1 failed\n"
      "\n"
      "Overdue\n"
      "  hr-archive — last successful backup 8 May, 08:00 (3d ago), a new one was due by 10 May, 08:00\n"
      "\n"
      "Jobs\n"
      "  hr-archive  backups 2 ok, 1 failed · size 1024.00 KiB (new) · checks 1 ok, 1 failed · last success "
      "3d ago\n"
      "  sales       backups 3 ok · size 1.50 KiB (+53.6%) · checks 2 ok · last success 5h ago\n"
      "  Übung       backups none · size — · checks — · last success never\n"
      "\n"
      "Restore drills\n"
      "  nightly <check>  sales · 2 passed, 1 failed · restore 2h05m · last run FAILED: restore failed: "
      "table x\n"
      "  quick            hr-archive · 1 passed · restore 1m00s\n"
      "\n"
      "Storage (5.00 GiB in total)\n"
      "  local    5 backups · 5.00 GiB · free 10.00 GiB (25%)\n"
      "  offsite  1 backup · 1.21 KiB · free —\n"
      "\n"
      "Open in Lab: https://backup.example.com/#/dashboard\n"
      "\n"
      "-- \n"
      "Lab on db1 · 11 May 2026, 08:00 CEST\n");

  // With every list empty and no link, the optional sections vanish together with their headings
  // and blank lines. Without a name setting the brand reads "Brevane".
  Digest empty;
  empty.zone = base::Zone::UTC();
  empty.from = At(2026, 5, 4, 8, 0, empty.zone);
  empty.to = empty.time = At(2026, 5, 11, 8, 0, empty.zone);
  empty.written = 2048;  // growth "new" is not shown
  EXPECT_EQ(empty.Text("h"),
            "📊 Weekly digest: No backups ran this week\n"
            "4 – 11 May 2026\n"
            "\n"
            "  Succeeded  0 of 0 backups\n"
            "  Failed     0\n"
            "  Written    2.00 KiB\n"
            "  Integrity  0 ok, 0 failed\n"
            "\n"
            "-- \n"
            "Brevane on h · 11 May 2026, 08:00 UTC\n");
}

TEST(DigestTest, DrillErrorIsCutAt200Characters) {
  Digest d;
  d.zone = base::Zone::UTC();
  d.drills = {
      DigestDrill{.name = "x", .job = "j", .last_status = "failed", .last_error = std::string(300, 'e')}};
  std::string text = d.Text("h");
  // The ellipsis counts as the 200th character, hence 199 letters before it. The line break after
  // it, and the "<" in the page, show that nothing follows the cut.
  EXPECT_NE(text.find("FAILED: " + std::string(199, 'e') + "…\n"), std::string::npos);
  std::string html = d.HTML("h");
  EXPECT_NE(html.find("Last run failed: " + std::string(199, 'e') + "…<"), std::string::npos);
}

TEST(DigestTest, HTMLGoldenAndItsRules) {
  Digest d = FixedDigest();
  std::string html = d.HTML("db1");
  // The golden files pin every byte, so a deliberate change of layout needs them updated; the
  // checks below name the properties that must survive such a change.
  ExpectGolden("digest.html", html);
  ExpectGolden("digest.txt", d.Text("db1"));
  // The structure the page promises, checked apart from the golden bytes.
  EXPECT_NE(html.find("src=\"cid:logo@brevane\""), std::string::npos);
  EXPECT_NE(html.find("Weekly digest · 4 – 11 May 2026"), std::string::npos);
  // The preheader, joined from the title, the bytes written and the number of overdue jobs.
  EXPECT_NE(html.find("5 of 6 backups succeeded · 9.77 KiB written · 1 overdue"), std::string::npos);
  EXPECT_NE(html.find("nightly &lt;check&gt;"), std::string::npos);
  // The escaped name was found above; this makes sure the raw form appears nowhere else in the
  // page.
  EXPECT_EQ(html.find("<check>"), std::string::npos);
  // The settings link is not a field of the digest: it comes from the dashboard link, with what
  // follows "/#/" replaced.
  EXPECT_NE(html.find("href=\"https://backup.example.com/#/notifications\""), std::string::npos);
  EXPECT_NE(html.find("Open in Lab →"), std::string::npos);
  EXPECT_NE(html.find("1 failed</div>"), std::string::npos);  // the Integrity tile
  EXPECT_NE(html.find("1 of 4 checks"), std::string::npos);
  // The remote storage has no free line; the local one has.
  EXPECT_NE(html.find("free 10.00 GiB (25%)"), std::string::npos);
  // The page leaves the line out, while the plain text prints "free —" for the same storage.
  EXPECT_EQ(html.find("free —"), std::string::npos);

  // Without a link the button and the settings link must both go, from a record that is otherwise
  // unchanged.
  d.url.clear();
  html = d.HTML("db1");
  EXPECT_EQ(html.find("Open in"), std::string::npos);
  EXPECT_EQ(html.find("Notification settings"), std::string::npos);
  EXPECT_EQ(d.Text("db1").find("Open in"), std::string::npos);
  EXPECT_NE(html.find("height:18px"), std::string::npos);  // the spacer in the button's place
}

TEST(DigestTest, MessageGolden) {
  Digest d = FixedDigest();
  std::string m =
      d.EmailMessage("brevane@example.org", {"ops@example.org", "dba@example.org"}, "db1", Fixed());
  // Comparing a whole message works only because Fixed replaces the random boundaries and
  // Message-ID and the date comes from the record.
  ExpectGolden("digest.eml", m);
  // The subject starts with an emoji, so it has to be sent as an encoded word.
  EXPECT_TRUE(
      m.starts_with("From: brevane@example.org\r\nTo: ops@example.org, dba@example.org\r\n"
                    "Subject: =?utf-8?q?"));
  // The date is written in the digest's zone: 08:00 in Berlin with the summer offset +0200.
  EXPECT_NE(m.find("\r\nDate: Mon, 11 May 2026 08:00:00 +0200\r\nMessage-ID: <fixed-message-id@brevane>\r\n"),
            std::string::npos);
}

TEST(EmailTest, EventPageGolden) {
  Event e = FixedEvent();
  std::string html = EmailHTML(e, "db1");
  ExpectGolden("event.html", html);
  EXPECT_NE(html.find("<title>Backup of &lt;sales&gt; &amp; co</title>"), std::string::npos);
  // The preheader: the first three values shorter than 60 bytes.
  EXPECT_NE(html.find(">sales · local=ok, offsite=failed · 1.50 GiB</div>"), std::string::npos);
  // Quotes are escaped as well as angle brackets and ampersands.
  EXPECT_NE(html.find("said &#34;hi&#34; &amp; left"), std::string::npos);
  // "offsite=failed" is split at the equals sign, and only the status is coloured.
  EXPECT_NE(html.find(">offsite</span> <span style=\"color:#cf222e;\">failed</span>"), std::string::npos);
  EXPECT_NE(html.find(">!</div>"), std::string::npos);
  EXPECT_NE(html.find("Sent by Lab on db1 · 4 May 2026, 03:00 CEST<br>"), std::string::npos);

  std::string m = EmailMessage(e, "brevane@example.org", {"ops@example.org"}, "db1", Fixed());
  ExpectGolden("event.eml", m);
}

TEST(EmailTest, PageRules) {
  Event e;
  e.kind = "backup";
  e.status = "failed";
  e.title = "t";
  e.zone = base::Zone::UTC();
  // Too long for the preheader, so it is passed over and A, B and C fill the three places; D comes
  // too late.
  e.Add("Long", std::string(80, 'x'));
  e.Add("A", "a");
  e.Add("B", "b");
  e.Add("C", "c");
  e.Add("D", "d");
  e.error = std::string(5000, 'E');
  std::string html = EmailHTML(e, "h");
  EXPECT_NE(html.find(">a · b · c</div>"), std::string::npos);  // never more than three
  // The page cuts the error to 4000 characters, the ellipsis included. The plain text below keeps
  // all 5000.
  EXPECT_NE(html.find(">" + std::string(3999, 'E') + "…</pre>"), std::string::npos);
  EXPECT_EQ(html.find(std::string(4000, 'E')), std::string::npos);
  EXPECT_NE(e.Text("h").find(std::string(5000, 'E')), std::string::npos);
  EXPECT_NE(html.find(">✕</div>"), std::string::npos);
  EXPECT_NE(html.find("height:18px"), std::string::npos);  // no link: the spacer
  EXPECT_EQ(html.find("Notification settings"), std::string::npos);

  // A link that is not http: no button, but the plain text still names it.
  e.url = "ftp://x/#/runs/1";
  EXPECT_EQ(EmailHTML(e, "h").find("Open in"), std::string::npos);
  EXPECT_NE(e.Text("h").find("Open in Brevane: ftp://x/#/runs/1"), std::string::npos);
  // A link without "/#/": a button but no settings link.
  e.url = "https://x/runs/1";
  html = EmailHTML(e, "h");
  EXPECT_NE(html.find("Open in Brevane →"), std::string::npos);
  EXPECT_EQ(html.find("Notification settings"), std::string::npos);
  // A quote or angle bracket in the link cannot leave the attribute.
  e.url = "https://x/#/a\"onmouseover=alert(1)<b>";
  html = EmailHTML(e, "h");
  EXPECT_NE(html.find("href=\"https://x/#/a%22onmouseover=alert%281%29%3Cb%3E\""), std::string::npos);
  // The settings link keeps only the part before "/#/", so the odd characters after it do not
  // reach it.
  EXPECT_NE(html.find("href=\"https://x/#/notifications\""), std::string::npos);
}

TEST(EmailTest, Encodings) {
  // Quoted-printable: 76-character lines, "=" and trailing blanks encoded, CRLF line breaks.
  std::string qp = QuotedPrintable(std::string(100, 'a') + "\nx = y \nü");
  // A soft break is a "=" at the end of the line: 75 letters and the sign make 76, and the other
  // 25 follow. The blank before the line break becomes "=20", and the text's own breaks become
  // CRLF.
  EXPECT_EQ(qp, std::string(75, 'a') + "=\r\n" + std::string(25, 'a') + "\r\nx =3D y=20\r\n=C3=BC");
  std::string long_utf8;
  // Each "é" takes six characters once encoded, so 60 of them fill 360 characters and must be
  // broken over several lines.
  for (int i = 0; i < 60; ++i) long_utf8 += "é";
  const std::string qp_utf8 = QuotedPrintable(long_utf8);
  // Walks the lines by cutting at each CRLF; the last piece has none and ends the loop.
  for (std::string_view rest = qp_utf8; !rest.empty();) {
    auto nl = rest.find("\r\n");
    EXPECT_LE(rest.substr(0, nl).size(), 76u);
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 2);
  }

  EXPECT_EQ(EncodeHeaderText("plain subject"), "plain subject");
  // In an encoded word a blank is written as "_", so a real underscore, "=" and "?" have to be
  // encoded themselves.
  EXPECT_EQ(EncodeHeaderText("[Lab] ⚠️ a_b=c?"), "=?utf-8?q?[Lab]_=E2=9A=A0=EF=B8=8F_a=5Fb=3Dc=3F?=");
  // A line break in a title becomes encoded text: no header can be injected through it.
  std::string inj = EncodeHeaderText("x\r\nBcc: evil@example.org");
  EXPECT_EQ(inj.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(inj, "=?utf-8?q?x=0D=0ABcc:_evil@example.org?=");
  // Long subjects are split into words of at most 75 characters, never inside a character.
  std::string subj;
  for (int i = 0; i < 40; ++i) subj += "ü";
  std::string enc = EncodeHeaderText(subj);
  // The pattern accepts only whole "=C3=BC" pairs. A word that split a character would not match,
  // and the count below would fall short.
  std::regex word(R"(=\?utf-8\?q\?((=C3=BC)+)\?=)");
  size_t words = 0;
  for (std::sregex_iterator it(enc.begin(), enc.end(), word), end; it != end; ++it) {
    EXPECT_LE(it->length(), 75);
    ++words;
  }
  // The frame "=?utf-8?q?" and "?=" takes 12 characters, so ten letters make 72 and an eleventh
  // would make 78, above the limit of 75.
  EXPECT_EQ(words, 4u);  // 40 × 6 characters, 10 to a word
  // Words after the first are folded: every line break is followed by a blank.
  for (size_t at = enc.find("\r\n"); at != std::string::npos; at = enc.find("\r\n", at + 2))
    EXPECT_EQ(enc.substr(at, 3), "\r\n ");
  // Four words need three folds, and no break may follow the last one.
  EXPECT_EQ(std::count(enc.begin(), enc.end(), '\n'), 3);

  // A logo whose base64 fills whole lines ends with that line and no empty one.
  std::string logo(57, 'x');  // 76 base64 characters
  std::string m =
      MimeMessage("a@b.c", {"d@e.f"}, "s", "t", TimePoint{}, base::Zone::UTC(), "<p>", logo, Fixed());
  std::string line;
  // Three "x" bytes encode to "eHh4", so 57 bytes give 19 such groups, exactly 76 characters.
  for (int i = 0; i < 19; ++i) line += "eHh4";
  // After the data comes its own line break and then the one that belongs to the closing boundary.
  // An empty line in between would add a third CRLF and the search would fail.
  EXPECT_NE(m.find("\r\n\r\n" + line + "\r\n\r\n--fixed-inner--\r\n"), std::string::npos) << m;
}

}  // namespace
}  // namespace brevane::notify
