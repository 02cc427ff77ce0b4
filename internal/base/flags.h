#pragma once
// Command-line flags with the conventions of every command of the program: "-name value",
// "-name=value", and the same with two dashes; a switch alone means true and never takes the next
// argument; parsing stops at the first argument that is not a flag, or after "--"; "-h", "-help"
// and their double-dash forms ask for help. Also Go-style durations ("1h30m", "250ms").
// A FlagSet is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::base {

// Returned by Parse when the command line asks for help ("flag: help requested").
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition binds a flag to a variable that the caller keeps alive while parsing; the
  // variable's current value is the flag's default. Defining a name twice is a programming error.
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void Int(const std::string& name, int64_t* target, const std::string& usage);
  void Duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& usage);

  // Parses args (without the program or command name). May be called again with the arguments
  // that remain after a positional one; flags given in any call count as set.
  // Errors: ErrHelp() for -h/-help; "flag provided but not defined: -x"; "flag needs an argument: -x";
  // "invalid value \"v\" for flag -x: parse error"; "invalid boolean value \"v\" for -x: parse error";
  // "bad flag syntax: ---x".
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  const std::string& name() const { return name_; }

  // The list of flags in name order, each as "  -name type\n    \tusage (default ...)\n"
  // (a one-letter switch keeps its usage on the same line after a tab).
  std::string Usage() const;
  // Replaces what PrintUsage writes (by default "Usage of <name>:\n" and Usage(), to standard error).
  void SetUsage(std::function<void()> usage) { custom_usage_ = std::move(usage); }
  void PrintUsage() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
  };
  void Define(const std::string& name, Kind kind, void* target, const std::string& usage,
              std::string default_text);
  Status Set(const std::string& name, Flag& flag, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
  std::function<void()> custom_usage_;
};

// For commands: parses; on ErrHelp prints the usage and ends the process with status 0; on any
// other error prints the error's text and the usage and ends with status 2. Both go to standard
// error, as the usage printer of every command does.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args);

// Go's duration syntax: an optional sign and a sequence of decimal numbers with optional fractions
// and units ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "1h30m", "1.5s", "-250ms"; "0" alone.
// Errors read like Go's: "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Go's Duration.String(): "1h2m3s", "1.5s", "250ms", "1.2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.ParseInt(s, 0, 64): optional sign, base prefixes 0x/0o/0b, a leading 0 for octal,
// underscores between digits. Errors are "parse error" or "value out of range" (kind kInvalid).
Result<int64_t> ParseInt(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace brevane::base
