#pragma once
// The deny list for a job's extra arguments: options that would make a backup tool write or load
// files of the service's choosing (an output or log file over the catalogue, a plugin or shared
// library, a command to run) or read its options from somewhere else. The task runner checks a
// job's extra arguments when it runs, the web API when a job is saved, the agent before it starts
// a tool; all three call the same functions so that they refuse the same texts.
//
// An option is recognised in every spelling the tools accept: "--opt=value" and "--opt value",
// an unambiguous prefix ("--res" for "--result-file"), the option-file spellings of the MySQL
// tools ("--loose-" and "--maximum-" in front, "_" for "-"), and short options alone, with their
// value attached ("-r/x") or inside a cluster ("-qr/x").
//
// Threads: pure functions over constant tables; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::engine {

// Refuses the first argument that names a denied option of the tool (a program name such as
// "mysqldump", "mariadb-dump", "mydumper", "pg_dump"; an unknown name gets the denied options of
// every tool). The error (kind invalid) is "extra argument %q is not allowed: option %s writes or
// loads files or changes where the tool reads its options".
base::Status CheckToolArgs(std::string_view tool, const std::vector<std::string>& args);

// The same for a job's method ("mysqldump", "mydumper", "physical", "pg_dump", "pg_basebackup";
// another gets the denied options of every tool) and its extra-arguments text, split as the
// runner splits it (execx::SplitArgs).
base::Status CheckExtraArgs(std::string_view method, std::string_view extra_args);

// A physical backup that an agent runs on the database host takes only the extra arguments of a
// short allow list of exact, full option names ("--name" or "--name=value", "_" read as "-"):
// the tools accept unambiguous prefixes and read options that name hosts, ports, files and
// modes, and no deny list keeps up with those. A value may hold no "/", "\" or "..". The agent
// checks every argument it is sent; the web API checks a job of a server behind an agent when it
// is saved, so both refuse the same texts: "the agent does not pass %q to the backup tool: extra
// arguments must be --name[=value] options of this list: ..." (kind invalid).
base::Status CheckAgentPhysicalArg(std::string_view arg);
base::Status CheckAgentPhysicalArgs(const std::vector<std::string>& args);
// The allowed option names, without "--".
const std::vector<std::string_view>& AgentPhysicalOptions();

}  // namespace brevane::engine
