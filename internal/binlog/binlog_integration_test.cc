// The reader against binary logs written by the harness's MariaDB server, checked event by event
// against what mariadb-binlog prints of the same files.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/binlog/binlog.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "tests/testutil.h"

namespace brevane::binlog {
namespace {

namespace fs = std::filesystem;
namespace testenv = dbconn::testenv;

// Each call starts its own 120 seconds, so the limit applies to one statement or tool run and not
// to the whole test.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(120)); }

// One event as mariadb-binlog prints it: "# at <offset>", then the header comment
// "#YYMMDD HH:MM:SS server id N  end_log_pos E ... <description>".
struct Printed {
  int64_t offset = 0;
  int64_t end = 0;
  uint32_t timestamp = 0;
  uint32_t server_id = 0;
  std::string what;
  std::string gtid;
};

// Without err_out the tool has to succeed. A caller that passes it expects a possible failure and
// judges the exit code and messages itself.
std::string RunBinlogTool(const std::string& path, std::string* err_out = nullptr, int* code = nullptr) {
  auto ctx = Ctx();
  execx::Cmd cmd(ctx, "mariadb-binlog", {"--no-defaults", path});
  std::vector<std::string> env = execx::Environ();
  // The tool prints times in the local zone, while ParsePrinted reads them as UTC; without this,
  // timestamps would differ by the zone's offset.
  env.push_back("TZ=UTC");
  cmd.SetEnv(env);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  if (code) *code = cmd.ExitCode();
  if (err_out) *err_out = err.str;
  if (!err_out) { EXPECT_TRUE(st) << err.str; }
  return out.str;
}

std::vector<Printed> ParsePrinted(const std::string& text) {
  static const std::regex at(R"(^# at (\d+)$)");
  static const std::regex head(
      R"(^#(\d\d)(\d\d)(\d\d) +(\d{1,2}):(\d\d):(\d\d) server id (\d+) +end_log_pos (\d+) (?:CRC32 0x[0-9a-f]+)?\s*(.*)$)");
  static const std::regex gtid(R"(^GTID (\d+-\d+-\d+)\b)");
  // The tool may print several offset lines in a row before the headers they belong to, as it does
  // for grouped row events. The queue pairs them first to first.
  std::deque<int64_t> pending;
  std::vector<Printed> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, at)) {
      pending.push_back(std::stoll(m[1]));
      continue;
    }
    // A header-like line with no offset waiting is not an event; nor is any other line of the
    // decoded output.
    if (pending.empty() || !std::regex_match(line, m, head)) continue;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so a printed year 25 becomes 125, which is
    // 2025.
    tm.tm_year = 100 + std::stoi(m[1]);
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    Printed p;
    p.offset = pending.front();
    pending.pop_front();
    p.timestamp = uint32_t(timegm(&tm));
    p.server_id = uint32_t(std::stoul(m[7]));
    p.end = std::stoll(m[8]);
    p.what = m[9];
    std::smatch g;
    // Stays empty for other events, just as Event::gtid does, so the two can be compared directly.
    if (std::regex_search(p.what, g, gtid)) p.gtid = g[1];
    out.push_back(p);
  }
  return out;
}

// Scans from the start and copies each event, because the scanner reuses a single one. A caller
// that cares how the scan ended passes end_out; without it the status is dropped.
std::vector<Event> ReadEvents(const std::string& path, ScanEnd* end_out = nullptr) {
  auto f = base::FileReader::Open(path);
  EXPECT_TRUE(f);
  std::vector<Event> evs;
  ScanEnd end = Scan(**f, 0, [&](const Event& ev) -> base::Result<Next> {
    evs.push_back(ev);
    return Next::kContinue;
  });
  if (end_out) *end_out = end;
  return evs;
}

class BinlogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testenv::Root();
    BRV_REQUIRE_MARIADB(server_);
    // The variable names something inside the server's log directory; only the directory is used.
    // The test reads the logs straight from disk, so it has to run where they are visible.
    binlog_dir_ = fs::path(testutil::RequireEnv("BRV_MARIADB_BINLOG")).parent_path();
    auto pool = dbconn::Open(Ctx(), server_, "");
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = testenv::Unique("brv_binlog");
  }
  void TearDown() override {
    // The pool is missing when SetUp gave up early, and the database may already be gone because
    // the test drops it itself.
    if (pool_) (void)pool_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + dbconn::QuoteName(db_));
  }

  void Exec(dbconn::Querier& q, const std::string& sql) {
    auto r = q.Exec(Ctx(), sql);
    // A failed assertion leaves only this helper; the test that called it goes on and is marked as
    // failed.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string CurrentFile(dbconn::Querier& q) {
    auto r = q.Query(Ctx(), "SHOW MASTER STATUS");
    EXPECT_TRUE(r && !r->rows.empty());
    if (!r || r->rows.empty()) return "";
    return r->rows[0][0].value_or("");
  }

  store::Server server_;
  fs::path binlog_dir_;
  std::unique_ptr<dbconn::Pool> pool_;
  std::string db_;
  testutil::TempDir tmp_;
};

// A mixed workload over several rotations; the files it spans are copied out while no other test
// can rotate or purge them, and each copy is compared event by event with mariadb-binlog's view.
TEST_F(BinlogFiles, ReaderAgreesWithTheServerTool) {
  std::vector<fs::path> copies;
  std::string live_tail_file;
  Info live_info;
  {
    testutil::HarnessTurn turn("binlog-rotation");
    // One connection for the whole workload, since the SET SESSION statements below affect only
    // the session they run in.
    auto conn = pool_->Acquire(Ctx());
    ASSERT_TRUE(conn) << conn.error().Message();
    dbconn::Conn& c = **conn;
    // Starts a new file, so that the first copy begins with this workload's own events.
    Exec(c, "FLUSH BINARY LOGS");
    std::string first = CurrentFile(c);
    ASSERT_TRUE(CheckName(first)) << first;
    std::string q = dbconn::QuoteName(db_);
    Exec(c, "CREATE DATABASE " + q);
    Exec(c, "CREATE TABLE " + q + ".t (id INT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB");
    Exec(c, "CREATE TABLE " + q + ".m (id INT PRIMARY KEY, v TEXT) ENGINE=MyISAM");
    // A growing file followed while it is written.
    Tail tail((binlog_dir_ / first).string());
    ASSERT_TRUE(tail.Update());
    for (int i = 0; i < 20; i++) {
      // Value lengths run from 10 to 10 + 19 * 997 = 18953 bytes, so event borders fall at varying
      // places in the reader's buffer.
      Exec(c, fmt::format("INSERT INTO {}.t VALUES ({}, REPEAT('x', {}))", q, i, 10 + i * 997));
      // Updates after rows 0, 7 and 14 make the tail resume in the middle of the file several
      // times.
      if (i % 7 == 0) { ASSERT_TRUE(tail.Update()); }
    }
    // One row event far larger than the reader's buffer.
    Exec(c, fmt::format("INSERT INTO {}.t VALUES (1000, REPEAT('big', 1200000))", q));
    Exec(c, fmt::format("INSERT INTO {}.m VALUES (1, 'myisam')", q));
    Exec(c, "FLUSH BINARY LOGS");
    // The file is finished by now, so what the tail gathered piece by piece has to equal a single
    // ScanFile over the copy.
    ASSERT_TRUE(tail.Update());
    live_tail_file = first;
    live_info = tail.info();
    // A transaction of several statements, another GTID domain and server id.
    Exec(c, "START TRANSACTION");
    Exec(c, fmt::format("UPDATE {}.t SET v = 'u' WHERE id < 5", q));
    Exec(c, fmt::format("DELETE FROM {}.t WHERE id = 6", q));
    Exec(c, "COMMIT");
    Exec(c, "SET SESSION gtid_domain_id = 7");
    Exec(c, "SET SESSION server_id = 4242");
    Exec(c, fmt::format("INSERT INTO {}.t VALUES (2000, 'other domain')", q));
    Exec(c, "SET SESSION gtid_domain_id = 0");
    // Back to the server's own values, so that the later files do not mix in the foreign domain
    // and server id.
    Exec(c, "SET SESSION server_id = @@global.server_id");
    Exec(c, "FLUSH BINARY LOGS");
    // Statement and mixed format events.
    Exec(c, "SET SESSION binlog_format = 'STATEMENT'");
    Exec(c, fmt::format("INSERT INTO {}.t VALUES (3000, 'statement')", q));
    Exec(c, fmt::format("UPDATE {}.t SET v = CONCAT(v, '!') WHERE id = 3000", q));
    Exec(c, "SET SESSION binlog_format = 'MIXED'");
    // UUID() gives a different value on each run, so in mixed mode this insert is logged as rows
    // and must not be found as a statement later.
    Exec(c, fmt::format("INSERT INTO {}.t VALUES (3001, UUID())", q));
    Exec(c, "SET SESSION binlog_format = 'ROW'");
    Exec(c, "DROP DATABASE " + q);
    Exec(c, "FLUSH BINARY LOGS");
    std::string last = CurrentFile(c);
    auto f = SplitName(first), l = SplitName(last);
    ASSERT_TRUE(f && l);
    // Three flushes follow the first file, hence at least three steps; another rotation in between
    // only adds to them.
    ASSERT_GE(l->seq - f->seq, 3);
    // The last file is left out: the server still has it open, so it has no closing event yet.
    for (int64_t n = f->seq; n < l->seq; n++) {
      std::string name = fmt::format("{}.{:06d}", f->base, n);
      fs::copy_file(binlog_dir_ / name, tmp_ / name);
      copies.push_back(tmp_ / name);
    }
  }

  std::set<int> types_seen;
  int gtids = 0;
  std::set<uint32_t> domains;
  for (const auto& path : copies) {
    SCOPED_TRACE(path.filename().string());
    auto printed = ParsePrinted(RunBinlogTool(path.string()));
    ScanEnd end;
    auto evs = ReadEvents(path.string(), &end);
    ASSERT_TRUE(end.status) << end.status.error().Message();
    EXPECT_EQ(end.offset, int64_t(fs::file_size(path)));
    // The loop below pairs events by index, which makes sense only when both sides have the same
    // number.
    ASSERT_EQ(evs.size(), printed.size());
    for (size_t i = 0; i < evs.size(); i++) {
      const Event& e = evs[i];
      const Printed& p = printed[i];
      EXPECT_EQ(e.offset, p.offset) << i << " " << p.what;
      // The tool prints the end position the server wrote into the header; the reader derives it
      // from offset and size, so this checks the size independently.
      EXPECT_EQ(e.offset + e.size, p.end) << i << " " << p.what;
      EXPECT_EQ(e.timestamp, p.timestamp) << i << " " << p.what;
      EXPECT_EQ(e.server_id, p.server_id) << i << " " << p.what;
      EXPECT_EQ(e.gtid, p.gtid) << i << " " << p.what;
      types_seen.insert(e.type);
      if (!e.gtid.empty()) {
        gtids++;
        // stoul stops at the first hyphen, which leaves the domain number.
        domains.insert(uint32_t(std::stoul(e.gtid)));
      }
      if (p.what.rfind("Gtid list", 0) == 0) { EXPECT_EQ(e.type, kMariaDBGTIDListEvent); }
      if (p.what.rfind("Rotate to", 0) == 0) { EXPECT_EQ(e.type, kRotateEvent); }
    }
    auto info = ScanFile(path.string());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->size, int64_t(fs::file_size(path)));
    EXPECT_EQ(info->events, int64_t(evs.size()));
    // Each copied file was ended by a rotation, so its last event is a rotate event.
    EXPECT_TRUE(info->closed);
    EXPECT_FALSE(info->truncated);
    EXPECT_TRUE(info->has_trx);
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const auto& p : printed) {
      lo = std::min(lo, p.timestamp);
      hi = std::max(hi, p.timestamp);
    }
    EXPECT_EQ(info->first_ts, Seconds(std::chrono::seconds(lo)));
    EXPECT_EQ(info->last_ts, Seconds(std::chrono::seconds(hi)));
    if (path.filename() == live_tail_file) {
      EXPECT_EQ(live_info.size, info->size);
      EXPECT_EQ(live_info.events, info->events);
      EXPECT_EQ(live_info.first_ts, info->first_ts);
      EXPECT_EQ(live_info.last_ts, info->last_ts);
    }
  }
  // The workload reached what it was made for.
  for (uint8_t t : {kFormatDescriptionEvent, kMariaDBGTIDListEvent, kMariaDBCheckpointEvent, kMariaDBGTIDEvent,
                    kRotateEvent, kQueryEvent, kXidEvent}) {
    EXPECT_TRUE(types_seen.count(t)) << int(t);
  }
  EXPECT_TRUE(domains.count(7));
  // The first file alone brings this many: 3 CREATE statements, 20 small inserts, the large one
  // and the MyISAM one make 25.
  EXPECT_GE(gtids, 25);

  // Statement events: the ROW files hold none of this workload's (its DDL does not count); the
  // statement and mixed file holds its INSERT and UPDATE.
  auto mine = [&](const std::string& path) {
    std::vector<StatementEvent> out;
    int64_t from = 0;
    while (true) {
      auto st = FirstDataStatement(path, from, 0);
      EXPECT_TRUE(st) << st.error().Message();
      if (!st || !*st) return out;
      // The server is shared with other tests, whose statements may be in the same files; only
      // those that name this test's database count. The name stands early enough to be within the
      // 100 bytes kept.
      if ((*st)->text.find(db_) != std::string::npos) out.push_back(**st);
      // One byte past the start is enough to exclude the event just found, because start is
      // compared with event offsets and need not be one itself.
      from = (*st)->offset + 1;
    }
  };
  for (size_t i = 0; i + 1 < copies.size(); i++) EXPECT_TRUE(mine(copies[i].string()).empty()) << copies[i];
  auto stmts = mine(copies.back().string());
  // Only the INSERT and the UPDATE made in statement format: the UUID() insert was logged as rows,
  // and DROP DATABASE is DDL.
  ASSERT_EQ(stmts.size(), 2u);
  EXPECT_EQ(stmts[0].text.rfind("INSERT INTO `" + db_ + "`.t VALUES (3000, 'statement')", 0), 0u) << stmts[0].text;
  // The equal length shows that the checksum behind the statement was cut off; left in place, it
  // would add four bytes.
  EXPECT_EQ(stmts[0].text.size(), std::string("INSERT INTO `" + db_ + "`.t VALUES (3000, 'statement')").size());
  EXPECT_EQ(stmts[1].text.rfind("UPDATE `" + db_ + "`.t SET", 0), 0u) << stmts[1].text;
  // Bounded by a stop position before the first of them, none is found.
  auto none = FirstDataStatement(copies.back().string(), stmts[0].offset + 1, stmts[1].offset);
  ASSERT_TRUE(none);
  // Another test's statement may lie between the two, so a result is accepted as long as it does
  // not name this database.
  EXPECT_FALSE(none->has_value() && (*none)->text.find(db_) != std::string::npos);

  // A damaged copy: one event's size field overwritten in the middle of the first file.
  auto evs = ReadEvents(copies[0].string());
  ASSERT_GT(evs.size(), 10u);
  const Event& victim = evs[evs.size() / 2];
  fs::path damaged = tmp_ / "damaged.000001";
  fs::copy_file(copies[0], damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // The size field begins at byte 9 of the header, after the timestamp, type and server id. The
    // value 7 is below the 19 bytes of a header, so it is refused at this event's position.
    f.seekp(victim.offset + 9);
    f.write("\x07\0\0\0", 4);
  }
  auto bad = ScanFile(damaged.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), fmt::format("corrupt event at position {} (size 7)", victim.offset));
  std::string tool_err;
  int code = 0;
  RunBinlogTool(damaged.string(), &tool_err, &code);
  EXPECT_NE(code, 0) << "mariadb-binlog read the damaged file without complaint";

  // Not a binary log at all.
  fs::path notlog = tmp_ / "notlog.000001";
  // The first four bytes are what counts, and "-- M" is not the magic.
  testutil::WriteFile(notlog, "-- MariaDB dump 10.19\n");
  auto nl = ScanFile(notlog.string());
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().Message(), "not a binlog file (missing magic header)");

  // A truncated copy: cut inside the large row event.
  const Event* large = nullptr;
  for (const auto& e : evs)
    if (e.size > 1000000) large = &e;
  ASSERT_NE(large, nullptr);
  fs::path cut = tmp_ / "cut.000001";
  fs::copy_file(copies[0], cut);
  // The header stays whole and half of the body is missing, so the scan runs out while skipping
  // and not while reading a header.
  fs::resize_file(cut, uintmax_t(large->offset + large->size / 2));
  auto info = ScanFile(cut.string());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->truncated);
  EXPECT_FALSE(info->closed);
  // The usable size ends where the cut event began, although the file on disk is longer.
  EXPECT_EQ(info->size, large->offset);
  ScanEnd end;
  ReadEvents(cut.string(), &end);
  EXPECT_TRUE(end.Torn());
  EXPECT_EQ(end.offset, large->offset);
  // mariadb-binlog prints every event before the cut, the same ones the reader hands out.
  auto printed_cut = ParsePrinted(RunBinlogTool(cut.string(), &tool_err, &code));
  size_t before_cut = 0;
  // Adds 1 for each event that starts before the cut one.
  for (const auto& e : evs) before_cut += e.offset < large->offset;
  // The tool may print something for the cut event as well, so more entries are allowed; the last
  // loop checks that those extra ones lie at or after the cut event.
  ASSERT_GE(printed_cut.size(), before_cut);
  for (size_t i = 0; i < before_cut; i++) EXPECT_EQ(printed_cut[i].offset, evs[i].offset);
  for (size_t i = before_cut; i < printed_cut.size(); i++) EXPECT_GE(printed_cut[i].offset, large->offset);
}

}  // namespace
}  // namespace brevane::binlog
