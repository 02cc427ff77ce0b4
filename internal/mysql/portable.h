#pragma once
// Portable SQL: rewrites of a MySQL or MariaDB dump on its way to another server, line by line and
// without staging it. DEFINER clauses are removed (the accounts may not exist there), collations
// that older servers do not know are mapped to ones they do, the dump's GTID history and its
// switching of binary logging are dropped, and qualified references to the dumped database are
// pointed at the name it is restored under. Insert lines, nearly all of a dump, pass untouched and
// uncopied; memory stays at the 64 KiB read buffer plus at most 16 MiB for one long other line.
//
// Threads: a reader made by PortableSQL belongs to one stream and is read by one thread at a time.
// The functions keep no shared state (the patterns are compiled once and only read).

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/engine.h"

namespace brevane::mysql {

// The rewrite options of a MySQL logical restore.
struct PortableOpts {
  bool strip_definer = false;
  bool convert_collations = false;
  bool skip_gtid_purged = false;
  std::string rename_from;  // database name used in the dump; not in JSON
  std::string rename_to;    // database name to use instead; not in JSON
  bool operator==(const PortableOpts&) const = default;

  // A rename is in force: both names non-empty and different.
  bool Renames() const;
  // Any switch is set or a rename is in force.
  bool Any() const;
  // For the task log: "strip DEFINER", "convert collations", "skip GTID_PURGED" and
  // "names of <from> → <to>", for what is in force, in this order.
  std::vector<std::string> Labels() const;
};
void to_json(nlohmann::ordered_json& j, const PortableOpts& o);
void from_json(const nlohmann::ordered_json& j, PortableOpts& o);

// The three switches of a restore's compatibility options (no rename; ownership and privileges
// have no meaning for MySQL dumps).
PortableOpts Portable(const engine::RestoreOpts& o);

// The input itself when nothing is in force, otherwise a reader that hands out the input rewritten.
// Content never fails the reader: what it cannot rewrite (an insert line, a line longer than
// 16 MiB) passes unchanged; the input's errors come out after every byte read before them.
std::unique_ptr<base::Reader> PortableSQL(std::unique_ptr<base::Reader> in, const PortableOpts& o);
// The same over a reader the caller keeps (it must outlive the result).
std::unique_ptr<base::Reader> PortableSQL(base::Reader& in, const PortableOpts& o);

// Maps the MySQL 8.0 "0900" and MariaDB "uca1400" collations to <charset>_unicode_ci (or _bin for
// accent- or case-sensitive and binary ones) and the "utf8mb3_" collation names to "utf8_".
std::string ConvertCollations(std::string_view text);

// The rename of qualified references (`from`. and a bare from.) to `to`. in one line; empty
// when either name is empty or they are equal.
std::function<std::string(std::string_view)> SchemaRenamer(const std::string& from, const std::string& to);

// Rewrites one file through PortableSQL into dest (decompressing ".zst" and ".gz" sources): the
// new content goes to dest + ".brevane-tmp" and is renamed over dest once complete; the source is
// deleted when it is another file. Either the old or the new file is left, never a partial one.
base::Status RewriteFile(const std::string& source, const std::string& dest, const PortableOpts& o);

// Rewrites every schema file of an extracted mydumper folder (compressed ones become plain files
// without the compression ending); data files are never touched. Nothing when nothing is in
// force. Returns the number of files rewritten; the first failure ends the walk.
base::Result<int> RewriteMydumperSchemas(const std::string& folder, const PortableOpts& o);

// Points the table schema files of each renamed database (source → target; a blank or unchanged
// target renames nothing) at its new name; the database creation files stay as they are. A file
// belongs to the longest source name it starts with. Returns the number of files rewritten.
base::Result<int> RenameMydumperSchemas(const std::string& folder,
                                        const std::map<std::string, std::string>& renames);

}  // namespace brevane::mysql
