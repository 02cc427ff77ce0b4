// The mysqldump backup method: the dump program's SQL streams into the sink while a head buffer
// catches the binary-log position (and the moment it was printed), a tail buffer the completion
// line and a row counter the rows of every table.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "internal/dbconn/mysql.h"
#include "internal/engine/args.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/rowcount.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {

namespace {

// Builds the dump command, runs it once for the whole backup or once per database in parallel, and
// stores what it prints. In DumpFile the output passes through Decoupled, which shows it to the
// head and queues it, then DumpOutput, which feeds the sink file, the tail and the row counter.
// Once the program has ended and the queue is drained, the head and tail are parsed for log
// positions. Mysqldump merges these outcomes into the result, and RunStarts later reads them back
// from a stored run as start positions.
constexpr size_t kHeadBytes = 65536;
// Enough for the completion line and MariaDB's closing GTID comment with many domains.
constexpr size_t kTailBytes = 16384;
// Common ending of MASTER_LOG_POS= and SOURCE_LOG_POS=, so one mark serves both spellings.
constexpr std::string_view kHeadMark = "_LOG_POS=";
constexpr std::string_view kCompleted = "Dump completed";
constexpr std::string_view kAllDatabases = "all-databases.sql";
constexpr std::string_view kUsersFile = "_users.sql";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts the text just when it is a whole number that fits; empty, overflowing or partly numeric
// input gives nothing.
std::optional<int64_t> ParseInt64(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Matches one of the words at s[i], advancing i past it.
bool EatOneOf(std::string_view s, size_t& i, std::initializer_list<std::string_view> words) {
  // Leaves i unchanged when no word fits, so the caller can go on from the same place.
  for (std::string_view w : words) {
    if (s.substr(i).starts_with(w)) {
      i += w.size();
      return true;
    }
  }
  return false;
}

// The first "(MASTER|SOURCE)_LOG_FILE='<file>',<blanks>(MASTER|SOURCE)_LOG_POS=<digits>".
bool FindLogPosition(std::string_view head, std::string& file, std::string& pos) {
  // For "MASTER_LOG_FILE='binlog.000011', MASTER_LOG_POS=893;" this gives binlog.000011 and 893.
  // Any mismatch on the way, such as an empty name or no digits, restarts the search one byte
  // later; file and pos are written on success alone.
  for (size_t at = 0; at < head.size(); ++at) {
    size_t i = at;
    if (!EatOneOf(head, i, {"MASTER_LOG_FILE='", "SOURCE_LOG_FILE='"})) continue;
    size_t quote = head.find('\'', i);
    if (quote == std::string_view::npos || quote == i) continue;
    std::string_view name = head.substr(i, quote - i);
    i = quote + 1;
    if (i >= head.size() || head[i] != ',') continue;
    ++i;
    while (i < head.size() && IsBlank(head[i])) ++i;
    if (!EatOneOf(head, i, {"MASTER_LOG_POS=", "SOURCE_LOG_POS="})) continue;
    size_t digits = i;
    while (i < head.size() && IsDigit(head[i])) ++i;
    if (i == digits) continue;
    file = std::string(name);
    pos = std::string(head.substr(digits, i - digits));
    return true;
  }
  return false;
}

// The quoted text right at s[i] ("'...'"), or nothing.
std::optional<std::string_view> QuotedAt(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '\'') return std::nullopt;
  // A set whose closing quote lies beyond the buffer counts as not found, so a cut-off set is not
  // reported.
  size_t end = s.find('\'', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return s.substr(i + 1, end - i - 1);
}

// The set of the first "GTID_PURGED=" followed by an optional version comment "/*!<digits> '+'*/"
// and blanks, then a quoted set.
std::optional<std::string_view> FindGtidPurged(std::string_view head) {
  constexpr std::string_view kKey = "GTID_PURGED=";
  for (size_t at = head.find(kKey); at != std::string_view::npos; at = head.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    if (head.substr(i).starts_with("/*!")) {
      size_t j = i + 3;
      size_t digits = j;
      while (j < head.size() && IsDigit(head[j])) ++j;
      if (j > digits && head.substr(j).starts_with(" '+'*/")) {
        j += 6;
        while (j < head.size() && head[j] == ' ') ++j;
        if (auto set = QuotedAt(head, j)) return set;
      }
    }
    if (auto set = QuotedAt(head, i)) return set;
  }
  return std::nullopt;
}

engine::FileOpts SQLFile(const std::string& database) {
  engine::FileOpts o;
  o.kind = std::string(engine::kFileSQL);
  o.database = database;
  return o;
}

engine::FileOpts UsersFile() {
  engine::FileOpts o;
  o.kind = std::string(engine::kFileUsers);
  return o;
}

// What one dumped file gives back.
// What one dump file tells about the backup: the positions and GTID found in its first and last
// bytes (read as soon as the dump has ended, so that no head outlives its worker) and when the
// consistent snapshot was taken.
struct FileOutcome {
  engine::Meta found;
  // Stays at the default value when the mark was not seen; callers test for that before using it.
  base::TimePoint marked_at{};
};

// Hands every write to the sink file, and to the tail and the row counter on a thread of their
// own at the same time: a block costs the slower of the two, not their sum. Write returns once
// both have taken the block. Called by one thread at a time.
class DumpOutput final : public base::Writer {
 public:
  DumpOutput(base::Writer& file, engine::Tail& tail, RowCounter& counter)
      : file_(file), tail_(tail), counter_(counter) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      // Without a thread the object still works: Write then does both jobs one after the other on
      // the caller's thread.
      direct_ = true;
    }
  }
  ~DumpOutput() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  DumpOutput(const DumpOutput&) = delete;
  DumpOutput& operator=(const DumpOutput&) = delete;

  base::Status Write(std::span<const std::byte> data) override {
    if (direct_) {
      // In this branch a failed file write returns before the block is counted.
      BRV_TRY(file_.Write(data));
      Count(data);
      return base::Ok();
    }
    {
      std::lock_guard lock(mu_);
      // A view of the caller's bytes, not a copy, and the reason for the wait below.
      block_ = data;
      pending_ = true;
    }
    cv_.notify_all();
    base::Status st = file_.Write(data);
    std::unique_lock lock(mu_);
    // Waits even if the file write failed, because the other thread may still be reading the
    // caller's buffer, which can be reused once Write returns.
    cv_.wait(lock, [&] { return !pending_; });
    return st;
  }

 private:
  // Both results are dropped, so trouble in the tail or the counter does not fail the dump itself.
  void Count(std::span<const std::byte> data) {
    (void)tail_.Write(data);
    (void)counter_.Write(data);
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stop_; });
      // Reached without a pending block just when stop_ is set, so a block already handed over is
      // counted before the thread ends.
      if (!pending_) return;
      std::span<const std::byte> data = block_;
      // Counting runs without the lock; pending_ stays true until it is done, which keeps Write
      // from returning early.
      lock.unlock();
      Count(data);
      lock.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  base::Writer& file_;
  engine::Tail& tail_;
  RowCounter& counter_;
  bool direct_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> block_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Takes the dump program's output off its pipe at once and hands it to out on a thread of its
// own, through a bounded queue of blocks: the program never waits while a block is compressed,
// encrypted, hashed, written or counted, only when the queue is full. The head sees the bytes
// here, as they arrive, so the moment of its mark is the moment the program printed it.
// Write is called by one thread (the process runner's copier); Finish by the owner afterwards.
class Decoupled final : public base::Writer {
 public:
  // Blocks of 1 MiB, of which 8 may wait, so about 8 MiB is queued besides the block being filled
  // and the one being written.
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kQueued = 8;

  Decoupled(base::Writer& out, engine::Head& head) : out_(out), head_(head) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      direct_ = true;  // no thread to spare: write on the caller's thread
    }
  }
  // Joins the thread if nobody called Finish; after an explicit Finish it does nothing more. The
  // references held here must outlive this object.
  ~Decoupled() override { (void)Finish(); }
  Decoupled(const Decoupled&) = delete;
  Decoupled& operator=(const Decoupled&) = delete;

  base::Status Write(std::span<const std::byte> data) override {
    (void)head_.Write(data);
    if (direct_) return out_.Write(data);
    std::unique_lock lock(mu_);
    // A write error on the other thread surfaces here, on a later Write than the one that supplied
    // the block.
    if (err_) return base::Fail(*err_);
    cur_.insert(cur_.end(), data.begin(), data.end());
    // Small writes are gathered, so Ok means accepted, not yet written; Finish tells whether the
    // bytes arrived.
    if (cur_.size() < kBlock) return base::Ok();
    // The one place where the dump program is held back. The error is part of the condition
    // because after a failure nobody drains the queue any more.
    cv_.wait(lock, [&] { return queue_.size() < kQueued || err_; });
    if (err_) return base::Fail(*err_);
    queue_.push_back(std::move(cur_));
    cur_ = TakeFree();
    cv_.notify_all();
    return base::Ok();
  }

  // Hands over what is left, waits until out has taken everything and returns its first error.
  base::Status Finish() {
    if (!direct_ && thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        // Adds the last, partly filled block without waiting for room, so the queue may briefly
        // hold one more than kQueued.
        if (!cur_.empty()) queue_.push_back(std::move(cur_));
        cur_.clear();
        closed_ = true;
        cv_.notify_all();
      }
      // Ends once the queue is empty or a write has failed. The lock must be released first, since
      // the thread needs it to finish.
      thread_.join();
    }
    std::lock_guard lock(mu_);
    // In direct mode err_ is not set, because Write has already returned the error to its caller.
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

 private:
  std::vector<std::byte> TakeFree() {
    std::vector<std::byte> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
    b.clear();
    // A block is below 1 MiB before its last insert, so the extra 64 KiB lets a write of up to
    // that size fit without moving the buffer.
    b.reserve(kBlock + (64 << 10));
    return b;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // closed_ alone does not end the loop: blocks still queued are written first.
      if (queue_.empty()) return;
      std::vector<std::byte> block = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      // Writing happens without the lock, so the producer can queue further blocks meanwhile.
      lock.unlock();
      base::Status st = out_.Write(block);
      lock.lock();
      if (!st) {
        err_ = st.error();
        // Blocks not yet written are dropped, since the file already misses one; the notification
        // frees a producer waiting for room.
        queue_.clear();
        cv_.notify_all();
        return;
      }
      // Keeps at most 8 used buffers for TakeFree, which saves allocating a new block each time.
      if (free_.size() < kQueued) free_.push_back(std::move(block));
    }
  }

  base::Writer& out_;
  engine::Head& head_;
  bool direct_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> queue_;
  std::vector<std::vector<std::byte>> free_;
  std::vector<std::byte> cur_;
  bool closed_ = false;
  std::optional<base::Error> err_;
  std::thread thread_;
};

// What every dump of one backup shares.
struct DumpJob {
  const engine::Env& env;
  engine::Sink& sink;
  engine::Tool tool;
  std::vector<std::string> base_args;
  std::vector<std::string> extra_env;
  std::mutex mu;  // guards tables
  store::TableStats tables;
};

// Dumps into one sink file and reports its positions. env is passed apart from job because a
// parallel worker has its own context; job is shared between workers, and its table map needs the
// mutex.
base::Result<FileOutcome> DumpFile(DumpJob& job, const engine::Env& env, const std::string& name,
                                   std::vector<std::string> extra, const std::string& database) {
  std::vector<std::string> args = job.base_args;
  for (std::string& a : extra) args.push_back(std::move(a));

  auto file = BRV_TRY(job.sink.Create(name, SQLFile(database)));
  engine::Head head(kHeadBytes, std::string(kHeadMark));
  engine::Tail tail(kTailBytes);
  RowCounter counter(database);
  DumpOutput out(*file, tail, counter);
  // Declared after the objects it points to, so it is destroyed, and its thread joined, before
  // they go.
  Decoupled decoupled(out, head);

  auto cmd = env.Command(job.tool.path, std::move(args), job.extra_env);
  cmd->SetStdout(&decoupled);
  base::Status st = env.RunCmd(*cmd, fmt::format("[{}] ", job.tool.name));
  // Everything the program wrote reaches the file before it is checked and closed.
  if (auto flushed = decoupled.Finish(); st && !flushed) st = flushed;
  // A zero exit status is not enough: without the completion line in the last 16 KiB the dump
  // counts as failed.
  if (st && tail.String().find(kCompleted) == std::string::npos) {
    st = base::Fail(base::ErrorKind::kToolFailed, "dump {} did not complete (missing 'Dump completed' line)",
                    name);
  }
  // The status goes into Finish, so the sink file is also closed after a failure; the rows below
  // are then not added.
  BRV_TRY(engine::Finish(*file, std::move(st)));

  store::TableStats counted = counter.Tables();
  {
    std::lock_guard lock(job.mu);
    // Replaces the entry of a database instead of adding to it.
    for (auto& [db, per_table] : counted) job.tables[db] = std::move(per_table);
  }
  FileOutcome outcome{.found = {}, .marked_at = head.MarkedAt()};
  ParseDumpEnds(head.String(), tail.String(), outcome.found);
  return outcome;
}

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Per-database file names: the safe name + ".sql", "_<n>" added when an earlier database (or the
// accounts file) already has it.
std::vector<std::string> FileNames(const std::vector<dbconn::DBInfo>& databases) {
  // Reserving the accounts file first means a database with the safe name "_users" becomes
  // "_users_2.sql". Two databases that share the safe name "a_b" become "a_b.sql" and "a_b_2.sql".
  std::set<std::string> taken{std::string(kUsersFile)};
  std::vector<std::string> out;
  for (const auto& db : databases) {
    std::string safe = engine::SafeFileName(db.name);
    std::string name = safe + ".sql";
    for (int n = 2; taken.contains(name); ++n) name = fmt::format("{}_{}.sql", safe, n);
    taken.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Keeps the order of the input, which lets Mysqldump address entries by database index. File, rows
// and positions are left for the backup methods to fill.
std::vector<store::DBEntry> DumpEntries(const std::vector<dbconn::DBInfo>& databases) {
  std::vector<store::DBEntry> out;
  for (const auto& db : databases) {
    store::DBEntry e;
    e.name = db.name;
    e.charset = db.charset;
    e.collation = db.collation;
    e.size_bytes = db.size_bytes;
    e.tables = db.tables;
    out.push_back(std::move(e));
  }
  return out;
}

void ParseBinlogHeader(std::string_view head, engine::Meta& meta) {
  std::string file;
  std::string pos;
  if (FindLogPosition(head, file, pos)) {
    meta["binlog_file"] = file;
    // The file name is kept even if the number does not fit, in which case the position is
    // missing.
    if (auto n = ParseInt64(pos)) meta["binlog_pos"] = *n;
  }
  if (auto set = FindGtidPurged(head)) {
    std::string gtid;
    for (char c : *set) {
      // A set may be spread over lines: "a:1-5,\nb:1-7" is stored as "a:1-5,b:1-7".
      if (!IsBlank(c)) gtid.push_back(c);
    }
    meta["gtid"] = gtid;
    return;
  }
  constexpr std::string_view kSlavePos = "gtid_slave_pos=";
  // Reached when no purged set was found. For "gtid_slave_pos='0-1-25'" it stores 0-1-25; mentions
  // not directly followed by a quoted value are passed over.
  for (size_t at = head.find(kSlavePos); at != std::string_view::npos; at = head.find(kSlavePos, at + 1)) {
    if (auto set = QuotedAt(head, at + kSlavePos.size())) {
      meta["gtid"] = std::string(*set);
      return;
    }
  }
}

// The head has priority and the tail is asked for a GTID alone: a log position found at the end is
// not copied to meta.
void ParseDumpEnds(std::string_view head, std::string_view tail, engine::Meta& meta) {
  ParseBinlogHeader(head, meta);
  if (meta.contains("gtid")) return;
  engine::Meta end;
  ParseBinlogHeader(tail, end);
  if (auto it = end.find("gtid"); it != end.end()) meta["gtid"] = it->second;
}

std::vector<std::string> MysqldumpArgs(const engine::Env& env, std::string_view tool,
                                       const std::string& cnf_path, const engine::BackupSpec& spec) {
  const store::JobOptions& o = spec.job.options;
  engine::Tools& tools = *env.tools;
  // The option file must come first, as the MySQL programs accept --defaults-extra-file in that
  // place alone. --single-transaction gives a consistent InnoDB snapshot without table locks, and
  // --quick streams rows instead of holding whole tables in memory.
  std::vector<std::string> args = {
      "--defaults-extra-file=" + cnf_path,
      "--single-transaction",
      "--quick",
      "--skip-lock-tables",
      "--hex-blob",
      "--default-character-set=utf8mb4",
      "--max-allowed-packet=1G",
      "--no-tablespaces",
  };
  if (o.routines) args.emplace_back("--routines");
  // Triggers are dumped by default, so leaving them out takes an explicit option, unlike routines
  // and events.
  args.emplace_back(o.triggers ? "--triggers" : "--skip-triggers");
  if (o.events) args.emplace_back("--events");
  // Newer clients otherwise query a statistics table that older servers do not have, and the dump
  // would fail.
  if (tools.HasFlag(tool, "column-statistics")) args.emplace_back("--column-statistics=0");
  if (tools.HasFlag(tool, "set-gtid-purged")) {
    std::string v = Upper(o.gtid_purged);
    // Anything but ON or AUTO, including an empty setting, becomes OFF.
    if (v != "ON" && v != "AUTO") v = "OFF";
    args.push_back("--set-gtid-purged=" + v);
  }
  if (o.record_binlog) {
    if (tools.HasFlag(tool, "source-data")) {
      // The value 2 writes the position as an SQL comment: a restore does not execute it, but
      // ParseBinlogHeader still finds it, as it searches the text wherever it stands.
      args.emplace_back("--source-data=2");
    } else if (tools.HasFlag(tool, "master-data")) {
      args.emplace_back("--master-data=2");
    }
    if (spec.flavor == "mariadb" && tools.HasFlag(tool, "gtid")) args.emplace_back("--gtid");
  }
  if (!o.extra_args.empty()) {
    for (std::string& a : execx::SplitArgs(o.extra_args)) args.push_back(std::move(a));
  }
  return args;
}

base::Status DumpUsers(const engine::Env& env, const engine::BackupSpec& spec, engine::Sink& sink) {
  // The script is fetched before the file is created, so a failed query leaves no accounts file in
  // the sink.
  dbconn::UsersScript users = BRV_TRY(dbconn::DumpUsers(env.ctx, spec.server));
  auto file = BRV_TRY(sink.Create(std::string(kUsersFile), UsersFile()));
  BRV_TRY(engine::Finish(*file, base::WriteString(*file, users.script)));
  env.log->Printf("Dumped {} accounts (users & grants)", users.accounts);
  return base::Ok();
}

base::Result<engine::Result> Mysqldump(const engine::Env& env, const engine::BackupSpec& spec,
                                       engine::Sink& sink) {
  BRV_TRY(engine::CheckExtraArgs("mysqldump", spec.job.options.extra_args));
  const std::string tool_name = spec.flavor == "mariadb" ? "mariadb-dump" : "mysqldump";
  engine::Tool tool = env.tools->Get(tool_name);
  BRV_TRY(engine::RequireTool(tool));
  env.log->Printf("Tool: {} ({})", tool.path, tool.version);

  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, spec.server, {"client"}, {}, true, tool.mariadb));
  // The option file must exist until the last dump has started, so this guard lives for the whole
  // function.
  RemoveOnExit remove_cnf(cnf.path);

  DumpJob job{
      .env = env, .sink = sink, .tool = tool, .base_args = {}, .extra_env = cnf.env, .mu = {}, .tables = {}};
  job.base_args = MysqldumpArgs(env, tool_name, cnf.path, spec);

  engine::Result result;
  result.meta["tool"] = tool.version;
  result.databases = DumpEntries(spec.databases);
  // Needed before the code below, which clamps the workers to a range of 1 to n and reads
  // outcomes[0].
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases to back up");

  if (spec.job.options.single_file) {
    std::vector<std::string> extra;
    for (const auto& db : spec.databases) {
      for (const std::string& t : engine::TablesFor(spec.job.exclude_tables, db.name)) {
        extra.push_back(fmt::format("--ignore-table={}.{}", db.name, t));
      }
    }
    extra.emplace_back("--databases");
    // Ends the options, so a database name that starts with a dash is taken as a name.
    extra.emplace_back("--");
    for (const auto& db : spec.databases) extra.push_back(db.name);
    env.log->Printf("Dumping {} database(s) into one consistent file (single snapshot)",
                    spec.databases.size());
    // The database is empty because the file covers several; one snapshot also means one position
    // for the whole run.
    FileOutcome outcome = BRV_TRY(DumpFile(job, env, std::string(kAllDatabases), std::move(extra), ""));
    for (auto& entry : result.databases) entry.file = std::string(kAllDatabases);
    result.meta["single_file"] = true;
    for (auto& [k, v] : outcome.found) result.meta[k] = v;
    if (outcome.marked_at != base::TimePoint{}) result.meta["consistent_at"] = UnixSeconds(outcome.marked_at);
  } else {
    const int n = static_cast<int>(spec.databases.size());
    // With 3 databases, 8 threads become 3 workers and 0 becomes 1.
    const int workers = std::clamp(spec.job.threads, 1, n);
    if (workers > 1) env.log->Printf("Dumping {} databases, {} in parallel", n, workers);
    std::vector<std::string> names = FileNames(spec.databases);
    for (size_t i = 0; i < names.size(); ++i) result.databases[i].file = names[i];

    // One slot per database, sized in advance: each worker writes its own element, so no lock is
    // needed.
    std::vector<std::optional<FileOutcome>> outcomes(spec.databases.size());
    BRV_TRY(engine::ParallelIndexes(
        env.ctx, workers, spec.databases.size(), [&](const base::ContextPtr& ctx, size_t i) -> base::Status {
          const std::string& db = spec.databases[i].name;
          engine::Env worker = env;
          // Uses the context handed to this task, so a dump is tied to the parallel group and not
          // just to the backup.
          worker.ctx = ctx;
          std::vector<std::string> extra;
          for (const std::string& t : engine::TablesFor(spec.job.exclude_tables, db)) {
            extra.push_back(fmt::format("--ignore-table={}.{}", db, t));
          }
          extra.emplace_back("--");
          extra.push_back(db);
          worker.log->Printf("Dumping database {}", db);
          auto outcome = DumpFile(job, worker, names[i], std::move(extra), db);
          if (!outcome) return base::Fail(base::Wrap(outcome.error(), "database {}", db));
          outcomes[i] = std::move(*outcome);
          worker.log->Printf("Finished database {}", db);
          return base::Ok();
        }));

    // The run as a whole takes the first database's position; the others keep theirs in their own
    // entries, because separate dumps have separate snapshots.
    if (outcomes[0]) {
      for (auto& [k, v] : outcomes[0]->found) result.meta[k] = v;
    }
    base::TimePoint latest{};
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) continue;
      const engine::Meta& own = outcomes[i]->found;
      if (auto it = own.find("binlog_file"); it != own.end()) {
        result.databases[i].binlog_file = it->second.get<std::string>();
        // A missing position is stored as 0, which RunStarts treats as no position.
        result.databases[i].binlog_pos = engine::MetaInt(own, "binlog_pos").value_or(0);
      }
      // The latest mark is used because by then the snapshots of the marked dumps had been taken.
      latest = std::max(latest, outcomes[i]->marked_at);
    }
    if (latest != base::TimePoint{}) result.meta["consistent_at"] = UnixSeconds(latest);
  }

  {
    std::lock_guard lock(job.mu);
    result.SetRows(job.tables);
  }

  if (spec.job.options.include_users) {
    // A failure here is logged and does not undo the finished dumps.
    if (auto st = DumpUsers(env, spec, sink); !st) {
      env.log->Printf("WARNING: could not dump users/grants: {}", st.error().Message());
    }
  }
  return result;
}

// ---- Start positions ----

std::string BinlogPos::String() const { return fmt::format("{}:{}", file, pos); }

// Returns start positions by database name, with the empty name for the run as a whole. A database
// without its own entry has just the run's position to go by.
std::map<std::string, BinlogPos> RunStarts(const store::Run& run) {
  std::map<std::string, BinlogPos> out;
  auto file = run.meta.find("binlog_file");
  // Run metadata is JSON, so the type is checked before get, which throws on a mismatch.
  if (file != run.meta.end() && file->second.is_string() && !file->second.get<std::string>().empty()) {
    if (auto pos = engine::MetaInt(run.meta, "binlog_pos"); pos && *pos > 0) {
      out[""] = BinlogPos{.file = file->second.get<std::string>(), .pos = *pos};
    }
  }
  if (run.method != "mysqldump") return out;
  auto single = run.meta.find("single_file");
  // A single file has one snapshot, so the run's position already holds for each database in it.
  if (single != run.meta.end() && single->second.is_boolean() && single->second.get<bool>()) return out;
  for (const auto& db : run.databases) {
    // Both parts are required; an entry with a file but position 0 is left out.
    if (!db.binlog_file.empty() && db.binlog_pos > 0) {
      out[db.name] = BinlogPos{.file = db.binlog_file, .pos = db.binlog_pos};
    }
  }
  return out;
}

}  // namespace brevane::mysql
