/*
 * Turns command-line arguments into values written straight into the caller's variables, and
 * prints the matching help text. The definers store an untyped pointer, its kind and the default
 * as text in a name-sorted map, so they must run before Parse. Parse walks the arguments, looks
 * each name up there and hands the value to Set, which converts it by kind. ParseOrExit maps the
 * outcome to a return or an exit status. The number and boolean parsers hold no state and work
 * without a FlagSet.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace brevane::base {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Sets bit 0x20, which turns 'B' (0x42) into 'b' (0x62). Other characters change too ('_' becomes
// 0x7F), so the result is good only for comparing with lower-case letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores of a number literal only ever separate digits (or follow a base prefix).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or the prefix right before it: "0x_1f" passes, while "_1" and
      // "1__0" fail.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Reads an unsigned number whose base comes from its prefix. A sign is not accepted, so ParseInt
// strips one first and "+-5" fails at the '-'.
Result<uint64_t> ParseUintBase0(std::string_view s, uint64_t max) {
  const std::string_view whole = s;
  if (s.empty()) return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls to the octal branch, where
    // 'x' is digit 33 and fails as too large for base 8.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  // Smallest n for which n * base no longer fits in 64 bits. In base 10 it is 1844674407370955162;
  // twenty nines stop at the last digit, because the nineteen before it already exceed that.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
    }
    if (d >= base) return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
    if (n >= cutoff) return Fail(Error(ErrorKind::kInvalid, std::string(kRangeError)));
    n *= base;
    uint64_t n1 = n + d;
    // The product fitted, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
    if (n1 < n || n1 > max) return Fail(Error(ErrorKind::kInvalid, std::string(kRangeError)));
    n = n1;
  }
  // The check needs the text with its prefix: "0x_1f" is valid, but the remaining "_1f" would be
  // refused.
  if (underscores && !UnderscoresOk(whole)) return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
  return n;
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = Error::Sentinel(ErrorKind::kInvalid, "flag: help requested");
  return e;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << 63;
  auto un = ParseUintBase0(digits, std::numeric_limits<uint64_t>::max());
  if (!un) return Fail(un.error());
  if (!neg && *un >= limit) return Fail(Error(ErrorKind::kInvalid, std::string(kRangeError)));
  if (neg && *un > limit) return Fail(Error(ErrorKind::kInvalid, std::string(kRangeError)));
  // 2^63 gets here only when negative; 0 minus it is again 2^63 in unsigned arithmetic, and the
  // cast gives INT64_MIN.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Error(ErrorKind::kInvalid, std::string(kParseError)));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Define(const std::string& name, Kind kind, void* target, const std::string& usage,
                     std::string default_text) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  BRV_ASSERT(target != nullptr);
  flags_.emplace(name, Flag{kind, target, usage, std::move(default_text)});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  Define(name, Kind::kString, target, usage, *target);
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  Define(name, Kind::kBool, target, usage, *target ? "true" : "false");
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& usage) {
  Define(name, Kind::kInt, target, usage, std::to_string(*target));
}

void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& usage) {
  Define(name, Kind::kDuration, target, usage, FormatDuration(*target));
}

bool FlagSet::IsSet(const std::string& name) const { return set_.contains(name); }

Status FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) {
  // The kind decides the cast of the untyped target, so each definer must pass the kind that
  // matches its pointer. A failed conversion returns before the target is written.
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return Ok();
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return Fail(ErrorKind::kInvalid, "invalid boolean value {} for -{}: {}", Quote(value), name, b.error());
      *static_cast<bool*>(flag.target) = *b;
      return Ok();
    }
    case Kind::kInt: {
      auto n = ParseInt(value);
      if (!n) return Fail(ErrorKind::kInvalid, "invalid value {} for flag -{}: {}", Quote(value), name, n.error());
      *static_cast<int64_t*>(flag.target) = *n;
      return Ok();
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      // ParseDuration's own message is dropped for the fixed text, so a bad duration reads like a
      // bad integer.
      if (!d) return Fail(ErrorKind::kInvalid, "invalid value {} for flag -{}: {}", Quote(value), name, kParseError);
      *static_cast<std::chrono::nanoseconds*>(flag.target) = *d;
      return Ok();
    }
  }
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Parsing stops at the first error; Args() then holds what was not consumed.
  auto finish = [&](Status st) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return st;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(Fail(ErrorKind::kInvalid, "bad flag syntax: {}", s));
    }
    // Counts the flag as consumed before it is looked up, so after an unknown flag Args() starts
    // behind it; after bad syntax it starts at the bad argument.
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first '=': "-listen=a=b" gives listen the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for names not in the map, so a command can define h or help for itself.
      if (name == "help" || name == "h") return finish(Fail(ErrHelp()));
      return finish(Fail(ErrorKind::kInvalid, "flag provided but not defined: -{}", name));
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      if (!has_value) value = "true";
    } else {
      if (!has_value && i < args.size()) {
        // Takes the next argument whatever it looks like, so "-listen -v" sets listen to "-v".
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return finish(Fail(ErrorKind::kInvalid, "flag needs an argument: -{}", name));
    }
    if (auto st = Set(name, flag, value); !st) return finish(st);
    // Marked only after a successful conversion; entries stay across Parse calls.
    set_[name] = true;
  }
  return finish(Ok());
}

std::string FlagSet::Usage() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A word in back quotes in the usage names the value; otherwise the type does.
    std::string usage = flag.usage;
    std::string value_name;
    switch (flag.kind) {
      case Kind::kString: value_name = "string"; break;
      case Kind::kBool: break;
      case Kind::kInt: value_name = "int"; break;
      case Kind::kDuration: value_name = "duration"; break;
    }
    if (size_t open = usage.find('`'); open != std::string::npos) {
      // Needs a closing quote too; with just one the text is left as it is. "data `folder` of"
      // gives the value name folder and the text "data folder of".
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // Four characters are the two spaces, the dash and a one-letter name with no value name, as in
    // "  -v".
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Defaults equal to the type's zero value are not printed. They are compared as text, so these
    // literals must match what the definers store.
    bool zero = false;
    switch (flag.kind) {
      case Kind::kString: zero = flag.default_text.empty(); break;
      case Kind::kBool: zero = flag.default_text == "false"; break;
      case Kind::kInt: zero = flag.default_text == "0"; break;
      case Kind::kDuration: zero = flag.default_text == "0s"; break;
    }
    if (!zero) {
      line += " (default ";
      line += flag.kind == Kind::kString ? Quote(flag.default_text) : flag.default_text;
      line += ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const {
  if (custom_usage_) {
    custom_usage_();
    return;
  }
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args) {
  Status st = fs.Parse(args);
  if (st) return;
  // Help is told apart by the sentinel, since ordinary parse errors share its kind kInvalid.
  if (Is(st.error(), ErrHelp())) {
    fs.PrintUsage();
    ExitProcess(0);
  }
  std::string line = st.error().Message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  fs.PrintUsage();
  ExitProcess(2);
}

}  // namespace brevane::base
