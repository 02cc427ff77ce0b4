#pragma once
// File-system care shared by the engines: the guard that decides whether a physical restore may
// replace a database's data directory in place, and the directory archives that pack a folder's
// files into one tar stream and unpack such a stream without letting an entry escape its folder.
//
// Threads: every function is independent of the others and safe from any thread; a stream passed
// in is used only by the calling thread.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::engine {

// No error when datadir may be replaced: service and os_user must be safe names, datadir a clean
// absolute path that is no system directory and neither lies inside nor contains own_data_dir
// (this program's data directory; empty skips that check), and a datadir that exists and is not
// empty must hold an entry named like one of markers. product names the engine in the message
// ("MySQL/MariaDB", "PostgreSQL").
base::Status CheckDatadir(const std::string& datadir, const std::string& service, const std::string& os_user,
                          const std::string& own_data_dir, const std::vector<std::string>& markers,
                          const std::string& product);

// Writes a tar stream (ustar, with extended headers only where a name or value does not fit) of the
// regular files below folder to out, depth first and in name order, named by their paths relative
// to folder; folders, links, devices, pipes and sockets are left out. out is not closed.
base::Status TarDir(const std::string& folder, base::Writer& out);

// Unpacks the regular-file entries of a tar stream below folder (parent folders 0750, files 0640)
// and sets files to how many were written (also when it fails). Entries of other kinds (folders,
// symbolic and hard links, devices, pipes) are skipped. An entry whose name is absolute or leads
// outside folder (or to folder itself) stops the extraction with "invalid path in tar: <name>";
// nothing is ever written outside folder, not even through a symbolic link already present inside
// it. Files written before an error stay; errors of the stream come back as they are.
base::Status UntarTo(base::Reader& in, const std::string& folder, int64_t& files);

}  // namespace brevane::engine
