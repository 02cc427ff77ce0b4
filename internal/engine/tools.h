#pragma once
// The registry of the external programs the engines drive (MySQL and MariaDB dump, client,
// binary-log and physical backup tools, mydumper and myloader, the PostgreSQL programs, rclone):
// where each one is on this host, its version, its help text, and what it is for and how to get it
// when it is missing. Answers are cached per name until Refresh.
//
// Threads: one Tools serves every task at once. One mutex guards the caches and the help texts of
// cached records; it is never held while a program runs or the overrides callback is called.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::engine {

// The distinguished "missing tool" error. Every "missing tool <name> on the server (install:
// <hint>)" error wraps it, so callers recognise a missing program with base::Is.
const base::Error& ErrMissingTool();

// One program as found.
struct Tool {
  std::string name;     // the tool name as asked
  std::string path;     // absolute path of the program; empty when not found
  std::string version;  // first line of its version output, its full path shortened to the file name
  bool found = false;
  bool mariadb = false;  // the version output mentions MariaDB (any letter case)
  std::string purpose;   // what the system uses it for
  std::string hint;      // how to get it on this host
  // Not in JSON: the cached output of its "--help".
  std::string help;
  bool help_ok = false;
};
// The keys name, path, version, found, mariadb, purpose, hint.
void to_json(nlohmann::ordered_json& j, const Tool& t);

// No error when the tool is present and found; otherwise "missing tool <name> on the server
// (install: <hint>)" wrapping ErrMissingTool (name and hint empty for an absent tool).
base::Status RequireTool(const Tool* tool);
inline base::Status RequireTool(const Tool& tool) { return RequireTool(&tool); }

// One installed copy of a PostgreSQL program.
struct PGTool {
  std::string path;
  std::string version;
  int major = 0;
};

// The major version in a PostgreSQL program's version line: the first "(PostgreSQL)" followed by
// white space and digits; 0 when there is none.
int PGMajor(std::string_view version_text);

class Tools {
 public:
  // Tool name → path of the program to use instead of searching.
  using Overrides = std::function<std::map<std::string, std::string>()>;
  // The registry's fixed list, in the order All reports it (20 names).
  static const std::vector<std::string>& Names();

  // Empty caches; overrides (may be empty) is asked on every search.
  explicit Tools(Overrides overrides = nullptr) : overrides_(std::move(overrides)) {}
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The tool, found or not (an unknown name gives a record with only its name, not cached).
  Tool Get(std::string_view name);
  // Its "--help" output (read once and cached), empty when the tool is not found.
  std::string Help(std::string_view name);
  // Whether the help output contains "--" + flag (a leading "--" of flag is taken off first).
  bool HasFlag(std::string_view name, std::string_view flag);
  // Get of every name of Names(), in that order.
  std::vector<Tool> All();
  // mariadb-dump when flavor is exactly "mariadb", else mysqldump.
  Tool DumpTool(std::string_view flavor);
  // Forgets every cached answer.
  void Refresh();

  // Every installed copy of a PostgreSQL program, highest major first (cached, also when empty).
  std::vector<PGTool> PGTools(std::string_view name);
  // The copy to use against a server of that major: the lowest major not older than it (major 0 or
  // less: the highest installed).
  base::Result<PGTool> PGFor(std::string_view name, int major);
  // The copy of exactly that major.
  base::Result<PGTool> PGExact(std::string_view name, int major);

 private:
  std::map<std::string, std::string> CurrentOverrides() const;
  Tool Probe(const std::string& name);
  Tool PGToolRecord(const std::string& name);

  const Overrides overrides_;
  std::mutex mu_;
  std::map<std::string, Tool, std::less<>> cache_;
  std::map<std::string, std::vector<PGTool>, std::less<>> pg_;
};

// A registry with empty caches that asks overrides on every search.
std::unique_ptr<Tools> NewTools(Tools::Overrides overrides);

}  // namespace brevane::engine
