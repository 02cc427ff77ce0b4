#pragma once
// Binary logs through the binary-log utility (mysqlbinlog or mariadb-binlog): the command lines
// that copy a server's binary logs into a local folder, and the replay of local binary-log files
// into a server, one utility run per step writing into one client session, with a line filter for
// a renamed database and for MariaDB GTIDs that must not be kept. Also the guard every binary-log
// name from a server or a user passes before it becomes a file name or an argument.
//
// Threads: the functions keep no shared state. ApplyBinlogs runs its steps on the caller's thread
// and waits for the client on one extra thread. A ReplayFilter belongs to one utility run.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/env.h"
#include "internal/store/servers.h"

namespace brevane::engine {
class Tools;
}

namespace brevane::mysql {

// One run of the binary-log utility over one local file.
struct BinlogStep {
  std::string file{};        // path of the local binary-log file
  int64_t start_pos = 0;     // 0 (or anything up to 4): from the first event
  int64_t stop_pos = 0;      // events from here on are not replayed; 0: to the end of the file
  std::string database{};    // the only database replayed; empty: every database
  std::string target_db{};   // the name database is replayed under; empty or equal: no renaming
};

struct ReplayOptions {
  std::string tool{};       // "mysqlbinlog" or "mariadb-binlog"
  std::string flavor{};     // the target's flavour: "mariadb" picks the mariadb client, else mysql
  bool no_binlog = false;   // the replayed changes stay out of the target's own binary log
  bool skip_gtids = false;  // the changes get new GTIDs on the target
  std::function<void(size_t)> on_step{};  // called with a step's index after it was applied
};

// The stand-in database that MySQL's utility moves events of a database named like the target to,
// so that its database filter drops them.
inline constexpr std::string_view kSkipDatabase = "__brevane_skip__";

// The arguments that copy binary logs from a server into out_dir under the server's file names,
// from first_file on; following, the utility stays connected as a replica with server_id.
std::vector<std::string> BinlogStreamArgs(engine::Tools& tools, std::string_view utility, const std::string& cnf_path,
                                          const std::string& out_dir, const std::string& first_file,
                                          uint32_t server_id, bool follow);

// The arguments of one replay run of the utility over a local file.
std::vector<std::string> BinlogReplayArgs(const std::string& file, int64_t start_pos, int64_t stop_pos,
                                          const std::string& database, const std::string& target_db,
                                          bool mariadb_utility, bool skip_gtids);

// Refuses a step that replays one database, or renames one, when its part of the file holds a
// statement that changes rows, or a DDL statement naming the database in front of an object (in a
// renamed replay, or with another default database): the utility's --database and --rewrite-db
// act on the default database of statement events and never on qualified names, so such a replay
// could miss the change or write it into the original database. Steps of whole-instance replays
// always pass.
base::Status CheckRowOnly(const BinlogStep& step);

// Replays the steps in order into the target server through one client session. Every step that
// replays one database is checked with CheckRowOnly before anything starts.
base::Status ApplyBinlogs(const engine::Env& env, const store::Server& target, const std::vector<BinlogStep>& steps,
                          const ReplayOptions& opts);

// Fails with "invalid binlog name: <quoted name>" unless the name has the form of a binary-log file
// name (base name, dot, six or more digits; binlog::CheckName): only such names may become a path
// or a command-line argument.
base::Status CheckBinlogName(std::string_view name);

// The line filter between one utility run and the client's input: drops MariaDB's GTID lines when
// strip_gtid is set, and with from/to set rewrites database DDL lines naming from to name to (and
// those naming another database to "DO 0"). A line is held back at most 64 bytes before it is
// decided, except database DDL lines, which are collected whole.
class ReplayFilter final : public base::Writer {
 public:
  ReplayFilter(base::Writer& dst, bool strip_gtid, std::string from, std::string to);
  base::Status Write(std::span<const std::byte> data) override;
  // Decides a last line without a line feed (or one being collected) and writes it.
  base::Status Flush();

 private:
  enum Mode { kDeciding = 0, kPassing = 1, kDropping = 2, kCollecting = 3 };
  Mode Decide(std::string_view head) const;
  std::string RewriteDDL(std::string_view line) const;
  base::Status Act(Mode m, std::string_view line);

  base::Writer& dst_;
  bool strip_gtid_;
  std::string from_;
  std::string to_;
  std::string pend_;
  Mode mode_ = kDeciding;
};

}  // namespace brevane::mysql
