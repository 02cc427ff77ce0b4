// The command-line flag parser and its number, switch and duration readers.
//
// The input is a command line, its arguments separated by NUL bytes. A model of the conventions
// ("-name value", "-name=value", the same with two dashes; a switch alone is true and never takes
// the next argument; the flags end at the first argument that is no flag, or after "--"; -h and
// -help ask for help) says what Parse must give: success or failure, the value of every flag, which
// flags count as set and the arguments left. A second Parse over what follows the first positional
// argument goes on from there. Every argument is also read as a number, a switch and a duration:
// a decimal number reads as the standard library reads it, underscores never change a value, a
// number written back in decimal, hexadecimal, octal or binary reads the same, and every duration
// that reads, written back, reads as the same duration (so does the duration of any 64-bit count).

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/flags.h"

namespace brevane::fuzz {
namespace {

using std::chrono::nanoseconds;

enum class Kind { kString, kBool, kInt, kDuration };
const std::map<std::string, Kind>& Defined() {
  static const std::map<std::string, Kind> m = {{"listen", Kind::kString}, {"data-dir", Kind::kString},
                                                {"tls-auto", Kind::kBool},  {"v", Kind::kBool},
                                                {"port", Kind::kInt},       {"timeout", Kind::kDuration}};
  return m;
}

struct Values {
  std::string listen = ":6369", data_dir;
  bool tls_auto = false, v = true;
  int64_t port = 6369;
  nanoseconds timeout = std::chrono::seconds(30);
  bool operator==(const Values&) const = default;
};

void Bind(base::FlagSet& fs, Values& x) {
  fs.String("listen", &x.listen, "listen `address`");
  fs.String("data-dir", &x.data_dir, "data directory");
  fs.Bool("tls-auto", &x.tls_auto, "serve HTTPS\nwith a generated certificate");
  fs.Bool("v", &x.v, "verbose");
  fs.Int("port", &x.port, "port");
  fs.Duration("timeout", &x.timeout, "how long to wait");
}

struct Outcome {
  bool ok = true;
  bool help = false;
  std::vector<std::string> rest;
};

// The conventions, applied to x and set.
Outcome Model(const std::vector<std::string>& args, Values& x, std::map<std::string, bool>& set) {
  Outcome o;
  size_t i = 0;
  auto stop = [&](bool ok) {
    o.ok = ok;
    o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return o;
  };
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return stop(false);
    ++i;
    std::string name(body), value;
    bool has_value = false;
    if (size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
      has_value = true;
    }
    auto def = Defined().find(name);
    if (def == Defined().end()) {
      o.help = name == "h" || name == "help";
      return stop(false);
    }
    if (def->second == Kind::kBool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i == args.size()) return stop(false);
      value = args[i++];
    }
    switch (def->second) {
      case Kind::kString:
        (name == "listen" ? x.listen : x.data_dir) = value;
        break;
      case Kind::kBool: {
        bool b;
        if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True") {
          b = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
                   value == "False") {
          b = false;
        } else {
          return stop(false);
        }
        (name == "v" ? x.v : x.tls_auto) = b;
        break;
      }
      case Kind::kInt: {
        auto n = base::ParseInt(value);
        if (!n) return stop(false);
        x.port = *n;
        break;
      }
      case Kind::kDuration: {
        auto d = base::ParseDuration(value);
        if (!d) return stop(false);
        x.timeout = *d;
        break;
      }
    }
    set[name] = true;
  }
  return stop(true);
}

void CheckParse(const std::vector<std::string>& args) {
  base::FlagSet fs("fuzz");
  Values got;
  Bind(fs, got);
  Values want;
  std::map<std::string, bool> set;
  Outcome o = Model(args, want, set);
  base::Status st = fs.Parse(args);
  FUZZ_CHECK(st.has_value() == o.ok, "Parse: {}, the model says {}", st ? "ok" : st.error().Message(),
             o.ok ? "ok" : "an error");
  if (!st) FUZZ_CHECK(base::Is(st.error(), base::ErrHelp()) == o.help, "help: {}", st.error().Message());
  FUZZ_CHECK(got == want, "the flag values differ from the model");
  FUZZ_CHECK(fs.Args() == o.rest, "{} arguments left, the model says {}", fs.Args().size(), o.rest.size());
  for (const auto& [name, kind] : Defined()) {
    FUZZ_CHECK(fs.IsSet(name) == set.contains(name), "IsSet({})", name);
  }
  std::string usage = fs.Usage();
  for (const auto& [name, kind] : Defined()) {
    FUZZ_CHECK(usage.find("  -" + name) != std::string::npos, "usage without -{}", name);
  }

  // Parsing goes on after a positional argument, with the flags of both calls counted as set.
  if (st && fs.Args().size() > 1) {
    std::vector<std::string> more(fs.Args().begin() + 1, fs.Args().end());
    Outcome o2 = Model(more, want, set);
    base::Status st2 = fs.Parse(more);
    FUZZ_CHECK(st2.has_value() == o2.ok, "second Parse: {}", st2 ? "ok" : st2.error().Message());
    FUZZ_CHECK(got == want, "the flag values differ from the model after the second Parse");
    FUZZ_CHECK(fs.Args() == o2.rest, "second Parse left other arguments");
    for (const auto& [name, kind] : Defined()) FUZZ_CHECK(fs.IsSet(name) == set.contains(name), "IsSet({})", name);
  }
}

bool PlainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void CheckNumber(std::string_view s) {
  auto n = base::ParseInt(s);
  if (PlainDecimal(s)) {
    std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    const bool ref_ok = ec == std::errc() && p == digits.data() + digits.size();
    FUZZ_CHECK(n.has_value() == ref_ok, "ParseInt({:?}) disagrees with from_chars", s);
    if (ref_ok) FUZZ_CHECK(*n == v, "ParseInt({:?}) = {}, from_chars {}", s, *n, v);
  }
  if (!n) return;
  const int64_t v = *n;
  if (s.find('_') != std::string_view::npos) {
    std::string plain;
    for (char c : s)
      if (c != '_') plain += c;
    auto p = base::ParseInt(plain);
    FUZZ_CHECK(p && *p == v, "underscores changed the value of {:?}", s);
  }
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const std::string sign = v < 0 ? "-" : "";
  for (const std::string& form : {std::to_string(v), fmt::format("{}0x{:x}", sign, mag), fmt::format("{}0X{:X}", sign, mag),
                                  fmt::format("{}0o{:o}", sign, mag), fmt::format("{}0{:o}", sign, mag),
                                  fmt::format("{}0b{:b}", sign, mag)}) {
    auto back = base::ParseInt(form);
    FUZZ_CHECK(back && *back == v, "{} written as {:?} reads as {}", v, form, back ? std::to_string(*back) : "an error");
  }
}

void CheckDuration(std::string_view s) {
  if (auto d = base::ParseDuration(s)) {
    std::string text = base::FormatDuration(*d);
    auto back = base::ParseDuration(text);
    FUZZ_CHECK(back && *back == *d, "{:?} reads as {} ns, written {:?}, which reads back as {}", s, d->count(), text,
               back ? std::to_string(back->count()) : back.error().Message());
  }
}

void CheckCount(int64_t ns) {
  std::string text = base::FormatDuration(nanoseconds(ns));
  auto back = base::ParseDuration(text);
  FUZZ_CHECK(back && back->count() == ns, "{} ns written {:?} reads back as {}", ns, text,
             back ? std::to_string(back->count()) : back.error().Message());
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevane::fuzz;
  std::string_view in = AsText(data, size);
  std::vector<std::string> args;
  if (!in.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  CheckParse(args);
  for (const std::string& a : args) {
    CheckNumber(a);
    CheckDuration(a);
    (void)brevane::base::ParseBool(a);
  }
  for (size_t i = 0; i + 8 <= size; i += 8) {
    int64_t ns = 0;
    for (size_t j = 0; j < 8; ++j) ns = static_cast<int64_t>((static_cast<uint64_t>(ns) << 8) | data[i + j]);
    CheckCount(ns);
  }
  return 0;
}
