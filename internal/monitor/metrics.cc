// The text exposition.

#include "internal/monitor/metrics.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace brevane::monitor {

// Families are written in the order of these calls. The caller adds the samples through the
// returned reference; a family that gets none is left out of the output, header included.
Family& Metrics::Gauge(std::string name, std::string help) {
  families_.emplace_back();
  Family& f = families_.back();
  f.name = std::move(name);
  f.help = std::move(help);
  return f;
}

// Writes the shortest digits that read back as the same double, plain for exponents from -4 to 5
// and scientific otherwise: 123456 stays as it is, while 1000000 becomes 1e+06.
void AppendValue(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (x > std::numeric_limits<double>::max()) {
    out += "+Inf";
    return;
  }
  if (x < -std::numeric_limits<double>::max()) {
    out += "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);  // "-1.2345e+06"
  const char* e = std::find(buf, r.ptr, 'e');
  const char* p = e + 1;
  const bool neg_exp = *p == '-';
  // The sign is stepped over by hand because std::from_chars does not accept a plus.
  if (*p == '+' || *p == '-') ++p;
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  if (neg_exp) exp = -exp;
  if (exp < -4 || exp > 5) {
    out.append(buf, r.ptr);
    return;
  }
  char digits[32];
  size_t n = 0;
  // Keeps just the digits, without sign or point, so the branches below can place the point anew
  // from the exponent.
  for (const char* c = buf; c < e; ++c)
    if (*c >= '0' && *c <= '9') digits[n++] = *c;
  if (buf[0] == '-') out += '-';
  // For 0.00123 the digits are 123 and the exponent -3, so two zeros go between the point and the
  // digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out.append(digits, n);
    // 1200 has the digits 12 and exponent 3, so it needs four whole digits and gets two zeros.
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    const size_t whole = static_cast<size_t>(exp) + 1;
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, n - whole);
  }
}

std::string FormatValue(double x) {
  std::string out;
  AppendValue(out, x);
  return out;
}

namespace {

// Help text keeps its quotes as they are, unlike label values, because it is not quoted in the
// format.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The format escapes only backslash, quote and line feed. Any other control character (a name
// stored before names were checked may hold a carriage return, which line readers other than
// Prometheus's take for a line end) is written as the visible text \xNN, its backslash escaped.
void AppendEscapedLabel(std::string& out, std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (char ch : s) {
    // Unsigned, so that the bytes of UTF-8 text, which are negative where char is signed, do not
    // pass for control characters below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '"')
      out += "\\\"";
    else if (c < 0x20 || c == 0x7f)
      out += {'\\', '\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
    else
      out += ch;
  }
}

}  // namespace

// text_ holds finished, escaped text, so a copy can be extended without escaping the earlier
// labels again. The name is written as given.
void Labels::Append(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_ += ',';
  text_ += name;
  text_ += "=\"";
  AppendEscapedLabel(text_, value);
  text_ += '"';
}

Labels::Labels(const std::vector<std::string>& pairs) {
  // Pairs of name and value; a last name without a value is dropped.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) Append(pairs[i], pairs[i + 1]);
}

Labels Labels::With(std::string_view name, std::string_view value) const {
  Labels out = *this;
  out.Append(name, value);
  return out;
}

void Family::Add(double value, const std::vector<std::string>& labels) { Add(value, Labels(labels)); }

// The line is formatted at once, so the family's name must be set before the first sample. Each
// line ends in a line feed, by which Render splits them.
void Family::Add(double value, const Labels& labels) {
  lines_ += name;
  if (!labels.text().empty()) {
    lines_ += '{';
    lines_ += labels.text();
    lines_ += '}';
  }
  lines_ += ' ';
  AppendValue(lines_, value);
  lines_ += '\n';
  ++samples_;
}

// The shared text is written ahead of the family's own lines without being copied. The count must
// be passed along, because a family with zero samples is not written at all.
void Family::Lead(std::shared_ptr<const std::string> lines, size_t samples) {
  lead_ = std::move(lines);
  samples_ += samples;
}

// Appends the other family's samples, its lead first to keep their order, and leaves it empty but
// with its name and help.
void Family::Take(Family& other) {
  if (other.lead_) {
    lines_ += *other.lead_;
    other.lead_.reset();
  }
  if (lines_.empty()) {
    lines_ = std::move(other.lines_);
  } else {
    lines_ += other.lines_;
  }
  samples_ += other.samples_;
  // Swapping with a fresh string gives the buffer's memory back, which clear() need not do.
  std::string().swap(other.lines_);
  other.samples_ = 0;
}

std::string Family::ReleaseLines() {
  std::string out = std::move(lines_);
  lines_ = std::string();
  samples_ = 0;
  return out;
}

// The views handed to out are valid only during the call, so a receiver that keeps the text must
// copy it.
void Metrics::Render(const std::function<void(std::string_view)>& out) const {
  for (const auto& f : families_) {
    if (f.samples_ == 0) continue;
    out("# HELP " + f.name + " " + EscapeHelp(f.help) + "\n# TYPE " + f.name + " " + f.type + "\n");
    // Line by line, as the buffered writer takes them.
    for (std::string_view lines : {f.lead_ ? std::string_view(*f.lead_) : std::string_view(), std::string_view(f.lines_)}) {
      while (!lines.empty()) {
        const size_t end = lines.find('\n');
        const size_t len = end == std::string_view::npos ? lines.size() : end + 1;
        out(lines.substr(0, len));
        lines.remove_prefix(len);
      }
    }
  }
}

// Builds the same text as Render in one string, so a change to the format has to be made in both.
std::string Metrics::Text() const {
  size_t size = 0;
  for (const auto& f : families_)
    size += (f.lead_ ? f.lead_->size() : 0) + f.lines_.size() + 2 * f.name.size() + f.help.size() + 32;
  std::string text;
  text.reserve(size);
  for (const auto& f : families_) {
    if (f.samples_ == 0) continue;
    text += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n# TYPE " + f.name + " " + f.type + "\n";
    if (f.lead_) text += *f.lead_;
    text += f.lines_;
  }
  return text;
}

// Leads are compared by pointer, not by content. True means the text is the same, but false may
// also come from equal leads held in two different strings.
bool Metrics::SameText(const Metrics& other) const {
  if (families_.size() != other.families_.size()) return false;
  for (size_t i = 0; i < families_.size(); ++i) {
    const Family &a = families_[i], &b = other.families_[i];
    if (a.samples_ != b.samples_) return false;
    if (a.samples_ == 0) continue;  // left out of both
    if (a.name != b.name || a.help != b.help || a.type != b.type || a.lead_ != b.lead_ || a.lines_ != b.lines_)
      return false;
  }
  return true;
}

base::Status Metrics::Write(base::Writer& w) const {
  // Through a buffer of 4096 bytes; after the first write error nothing more is written and that
  // error is the answer.
  constexpr size_t kBuffer = 4096;
  std::string buf;
  buf.reserve(kBuffer);
  base::Status st;
  auto flush = [&] {
    if (st && !buf.empty()) st = w.Write(std::as_bytes(std::span(buf.data(), buf.size())));
    buf.clear();
  };
  Render([&](std::string_view s) {
    if (!st) return;
    // Pending text goes out before a piece that does not fit, which also keeps a large piece,
    // written directly below, in its place.
    if (buf.size() + s.size() > kBuffer) flush();
    if (s.size() >= kBuffer) {
      if (st) st = w.Write(std::as_bytes(std::span(s.data(), s.size())));
      return;
    }
    buf += s;
  });
  // Sends the remainder that never filled the buffer.
  flush();
  return st;
}

std::string RuntimeOS() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string s = u.sysname;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// 32-bit ARM names such as armv7l all become "arm"; a machine name not listed here is returned
// unchanged.
std::string RuntimeArch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  // The names the rest of the world's metrics use.
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i686") return "386";
  if (m.starts_with("armv")) return "arm";
  return m;
}

void AddBuildInfo(Metrics& m, const std::string& version, base::TimePoint started) {
  m.Gauge("brevane_build_info", "Brevane version and build (always 1).")
      .Add(1, {"version", version, "compiler", "gcc " __VERSION__, "os", RuntimeOS(), "arch", RuntimeArch()});
  // A start time left at its default means it is not known, and the gauge is then omitted.
  if (started != base::TimePoint{}) {
    double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count());
    // Dividing as a double keeps the milliseconds, so 1700000000500 ms is written as
    // 1.7000000005e+09.
    m.Gauge("brevane_start_time_seconds", "When Brevane started (Unix time).").Add(ms / 1000);
  }
}

}  // namespace brevane::monitor
