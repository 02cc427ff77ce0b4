// The text exposition.

#include "internal/monitor/metrics.h"

#include <sys/utsname.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace brevane::monitor {

void Family::Add(double value, std::vector<std::string> labels) {
  samples_.push_back({std::move(labels), value});
}

Family& Metrics::Gauge(std::string name, std::string help) {
  families_.emplace_back();
  Family& f = families_.back();
  f.name = std::move(name);
  f.help = std::move(help);
  return f;
}

std::string FormatValue(double x) {
  if (std::isnan(x)) return "NaN";
  if (x > std::numeric_limits<double>::max()) return "+Inf";
  if (x < -std::numeric_limits<double>::max()) return "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-1.2345e+06"
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp > 5) return sci;
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return neg ? "-" + out : out;
}

namespace {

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
std::string EscapeLabel(std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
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
  return out;
}

}  // namespace

void Metrics::Render(const std::function<void(std::string_view)>& out) const {
  std::string line;
  for (const auto& f : families_) {
    if (f.samples_.empty()) continue;
    out("# HELP " + f.name + " " + EscapeHelp(f.help) + "\n# TYPE " + f.name + " " + f.type + "\n");
    for (const auto& s : f.samples_) {
      line = f.name;
      // Pairs of name and value; a last name without a value is dropped.
      if (s.labels.size() >= 2) {
        line += "{";
        for (size_t i = 0; i + 1 < s.labels.size(); i += 2) {
          if (i > 0) line += ",";
          line += s.labels[i] + "=\"" + EscapeLabel(s.labels[i + 1]) + "\"";
        }
        line += "}";
      }
      line += " " + FormatValue(s.value) + "\n";
      out(line);
    }
  }
}

std::string Metrics::Text() const {
  std::string text;
  Render([&](std::string_view s) { text += s; });
  return text;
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
    if (buf.size() + s.size() > kBuffer) flush();
    if (s.size() >= kBuffer) {
      if (st) st = w.Write(std::as_bytes(std::span(s.data(), s.size())));
      return;
    }
    buf += s;
  });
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
  if (started != base::TimePoint{}) {
    double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count());
    m.Gauge("brevane_start_time_seconds", "When Brevane started (Unix time).").Add(ms / 1000);
  }
}

}  // namespace brevane::monitor
