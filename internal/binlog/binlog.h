#pragma once
// Reader of MySQL and MariaDB binary-log files, as the server writes them and as the archiving
// stream copies them byte for byte. It walks the chain of event headers and reads only the GTID
// out of GTID events; every other body is skipped unread and checksums are not verified. On that
// basis it summarises a file (size of its usable part, time span, transactions, closed, torn end),
// follows a growing file, finds the stop point of a point-in-time recovery, and handles binary-log
// names and GTIDs.
//
// Threads: the free functions are pure and safe from any thread. A Tail or a Stopper keeps state
// and belongs to one task at a time; its owner serialises the calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::binlog {

// ---- Events ----

// Event types the reader tells apart.
inline constexpr uint8_t kStopEvent = 3;
inline constexpr uint8_t kRotateEvent = 4;
inline constexpr uint8_t kQueryEvent = 2;
inline constexpr uint8_t kFormatDescriptionEvent = 15;
inline constexpr uint8_t kXidEvent = 16;
inline constexpr uint8_t kHeartbeatEvent = 27;
inline constexpr uint8_t kMySQLGTIDEvent = 33;
inline constexpr uint8_t kMySQLAnonymousGTIDEvent = 34;
inline constexpr uint8_t kPreviousGTIDsEvent = 35;
inline constexpr uint8_t kHeartbeatEvent2 = 41;
inline constexpr uint8_t kMariaDBCheckpointEvent = 161;
inline constexpr uint8_t kMariaDBGTIDEvent = 162;
inline constexpr uint8_t kMariaDBGTIDListEvent = 163;
inline constexpr uint8_t kMariaDBStartEncryptionEvent = 164;

// Size of the common event header and of the magic at the start of every file.
inline constexpr int64_t kHeaderSize = 19;
inline constexpr int64_t kMagicSize = 4;

enum class Role {
  kHousekeeping,  // never part of a transaction: stop, rotate, format description, heartbeats, GTID lists …
  kTrxStart,      // a GTID event (MySQL, MySQL anonymous, MariaDB)
  kContent,       // every other type
};
Role RoleOf(uint8_t type);
inline bool IsHousekeeping(uint8_t type) { return RoleOf(type) == Role::kHousekeeping; }

using Seconds = std::chrono::sys_seconds;

// One event header as read.
struct Event {
  int64_t offset = 0;      // file position of the header's first byte
  int64_t size = 0;        // from the size field: header, body and checksum
  uint8_t type = 0;
  uint32_t timestamp = 0;  // Unix seconds
  uint32_t server_id = 0;
  std::string gtid{};      // "domain-server-seq" or "uuid:n"; empty unless a GTID event with a readable GTID

  Seconds Time() const { return Seconds(std::chrono::seconds(timestamp)); }
};

// The summary of a file.
struct Info {
  int64_t size = 0;        // the file position just after the last complete event
  Seconds first_ts{};      // earliest and latest event time over all complete events (the epoch when none)
  Seconds last_ts{};
  int64_t events = 0;      // count of complete events
  bool has_trx = false;    // at least one event that is not housekeeping
  bool closed = false;     // the last complete event is a stop or rotate event
  bool truncated = false;  // the file ends inside an event

  // Folds one complete event into the summary (closed and truncated are not touched).
  void Observe(const Event& ev);
};

// The end of input inside an event (inside a header, a GTID body or a skipped body): not a fault of
// the file but a write still in progress or a cut copy. Recognised by identity with base::Is.
const base::Error& ErrTornEnd();

// Texts of the other faults of a file:
//   "not a binlog file (missing magic header)"             the first 4 bytes are not FE 'b' 'i' 'n'
//   "corrupt event at position <offset> (size <size>)"      an event's size field is below 19
// Both have kind kCorrupt. A read error of the source (not its end) is never a torn end: it is
// returned as an error of kind kIo, so a failing disk read cannot shorten a file that is cut at the
// reported size.

// What an observer answers for one event.
enum class Next { kContinue, kStop };
using Observer = std::function<base::Result<Next>(const Event&)>;

// Where a scan ended.
struct ScanEnd {
  int64_t offset = 0;  // the position just after the last complete event handed to the observer
                       // (with an observer's error: the offset of the event it failed on)
  base::Status status{};
  bool Torn() const { return !status && base::Is(status.error(), ErrTornEnd()); }
};

// Reads events from src. Start offset 0: src is at the beginning of a file and the magic is read
// first; another start offset: src is already positioned there and no magic is read. The source is
// read through a buffer of 256 KiB; bodies are skipped, never kept.
ScanEnd Scan(base::Reader& src, int64_t start, const Observer& observe);

// The summary of a whole file. A torn end sets truncated and is not an error; other faults are.
base::Result<Info> ScanFile(const std::string& path);

// A growing file followed incrementally: each Update reads only what was appended since the
// previous call. A torn end is not an error (a later call reads the event again once it is
// complete). closed and truncated of info are not maintained.
class Tail {
 public:
  explicit Tail(std::string path) : path_(std::move(path)) {}
  base::Status Update();
  const std::string& path() const { return path_; }
  const Info& info() const { return info_; }

 private:
  std::string path_;
  Info info_{};
  int64_t next_ = 0;
};

// ---- Statement events ----

// An event that applies a change to rows as an SQL statement.
struct StatementEvent {
  int64_t offset = 0;
  uint8_t type = 0;
  std::string text{};  // the statement's first 100 bytes; empty for an event that is not a query
};

// The first event at or after start and before stop (0: to the end of the file) that applies a
// change as an SQL statement the caller cannot accept: a query event for whose statement text and
// default database (empty when the session had none) test answers true, and every event that only statement-format logging writes (the integer, random and user
// variables of a statement, LOAD DATA blocks, and compressed query events, whose text is not
// read). nullopt when there is none. The file's faults are errors, a torn end too.
using StatementTest = std::function<bool(std::string_view sql, std::string_view default_db)>;
base::Result<std::optional<StatementEvent>> FindStatement(const std::string& path, int64_t start, int64_t stop,
                                                          const StatementTest& test);

// FindStatement with IsDataStatement: the first statement that changes rows. Replayed, such events
// act on whatever database is the session's default and their qualified names are never
// rewritten, so a replay filtered to one database or renamed is not correct for them.
base::Result<std::optional<StatementEvent>> FirstDataStatement(const std::string& path, int64_t start,
                                                               int64_t stop);

// Whether a statement names an object of database db qualified ("db.t", "`db`.`t`"; the name
// compared without regard to case). A renamed replay cannot move such a statement to the new name.
bool NamesQualified(std::string_view sql, std::string_view db);

// Whether a statement changes data: its first keyword (after blanks and comments) is none of
// CREATE, ALTER, DROP, RENAME, TRUNCATE, GRANT, REVOKE, ANALYZE, OPTIMIZE, REPAIR, FLUSH, INSTALL,
// UNINSTALL (DDL and maintenance) and BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, XA
// (transaction control). A statement that begins with an executable comment counts as a change.
bool IsDataStatement(std::string_view sql);

// ---- Stop points of a point-in-time recovery ----

// The offset at which a replay must stop, and whether a stop was found.
struct Stop {
  int64_t offset = 0;
  bool found = false;
};

// Finds where a recovery must stop for a time target (no event at or after it is replayed, and a
// transaction only when all its events lie before it) or a GTID target (the transaction with that
// GTID is not replayed), over a sequence of files. Call StartFile before each file, Feed for each
// event of the file in order, and EndFile after its last event when no stop was found.
class Stopper {
 public:
  Stopper(std::optional<Seconds> time, std::string gtid) : time_(time), gtid_(std::move(gtid)) {}
  void StartFile(int64_t offset);
  Stop Feed(const Event& ev);
  Stop EndFile();

 private:
  bool Late(uint32_t ts) const;
  std::optional<Seconds> time_;
  std::string gtid_;
  int64_t start_ = 0;
  int64_t began_ = 0;
  uint32_t latest_ = 0;
  bool open_ = false;
};

// ---- Names and GTIDs ----

// A binary-log file name split as base name and sequence number: "mysql-bin.000123" gives
// ("mysql-bin", 123). At least six digits; the base is everything before the last dot.
struct Name {
  std::string base;
  int64_t seq = 0;
};
std::optional<Name> SplitName(std::string_view name);

// The only names that may become a path or a command-line argument: a base name of letters,
// digits, '_', '-' and '.' that does not begin with '-' or '.' and holds no "..", a dot, and six or
// more digits. Anything else fails with "invalid binlog name: \"<name>\"" (kind kInvalid).
base::Status CheckName(std::string_view name);

// A GTID as typed by a user, in its canonical form: MariaDB "domain-server-seq", or MySQL
// "uuid:number" with the UUID lower-cased and grouped 8-4-4-4-12. Fails with
// "invalid GTID: \"<text>\" (MariaDB: domain-server-seq, MySQL: uuid:number)".
base::Result<std::string> NormalizeGTID(std::string_view text);

// Whether gtid lies inside a backup's GTID set ("0-1-100,1-1-50" or "uuid:1-5:7-9,…").
struct Included {
  bool included = false;
  bool ok = false;  // false when the set is empty or the GTID has neither form: no answer
};
Included GTIDIncluded(std::string_view set, std::string_view gtid);

}  // namespace brevane::binlog
