// The WAL reader against WAL that the harness's primary cluster wrote (tests/harness/postgres.sh):
// pgbench and marked transactions, a restore point and a switch, and a promoted copy of the
// cluster on timeline 2; every finding is compared with pg_waldump of the same segments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "internal/base/io.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/pgsql/wal.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(180)); }

// The primary as its superuser, and the folder of the server programs.
struct PG {
  bool ok = false;
  store::Server root;
  std::string bin;
};

PG LoadPG() {
  auto h = testenv::Load();
  PG p;
  p.root = h.root;
  p.bin = testutil::RequireEnv("BRV_PG_BIN");
  p.ok = h.ok && !p.bin.empty();
  return p;
}

std::string One(Conn& c, const std::string& q, const std::vector<std::string>& params = {}) {
  auto r = c.Query(Ctx(), q, params);
  EXPECT_TRUE(r.has_value()) << q << ": " << (r ? "" : r.error().Message());
  if (!r || r->rows.empty() || r->rows[0].empty()) return "";
  return r->rows[0][0].value_or("");
}

struct Ran {
  base::Status status;
  std::string out, err;
};
Ran RunTool(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {}) {
  execx::Cmd cmd(Ctx(), program, args);
  auto env = execx::Environ();
  env.insert(env.end(), {"TZ=UTC", "LC_ALL=C", "LANG=C"});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.SetEnv(env);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  Ran r;
  r.status = cmd.Run();
  r.out = out.str;
  r.err = err.str;
  return r;
}

// One record as pg_waldump describes it.
struct Dumped {
  std::string rmgr, desc;
};

// pg_waldump's records of the segments from first to last in dir, by start position.
std::map<uint64_t, Dumped> WalDump(const PG& pg, const std::string& dir, const std::string& first,
                                   const std::string& last) {
  auto r = RunTool(pg.bin + "/pg_waldump", {"--path=" + dir, first, last});
  // pg_waldump ends with an error where the valid WAL ends, unless the last segment closed with a
  // switch.
  std::map<uint64_t, Dumped> out;
  static const std::regex line(R"(^rmgr: (\S+)\s.*lsn: ([0-9A-F]+/[0-9A-F]+), prev [0-9A-F]+/[0-9A-F]+, desc: (.*)$)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    auto at = ParseLSN(m[2].str());
    EXPECT_TRUE(at.has_value()) << l;
    if (at) out[at->value] = Dumped{m[1].str(), m[3].str()};
  }
  EXPECT_FALSE(out.empty()) << r.out.substr(0, 2000) << r.err;
  return out;
}

// The time of a transaction end that pg_waldump prints ("COMMIT 2026-12-17 10:36:21.123456 UTC…").
std::optional<WALTime> DumpedTime(const Dumped& d) {
  static const std::regex t(R"(^(COMMIT|ABORT) (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) UTC)");
  std::smatch m;
  if (d.rmgr != "Transaction" || !std::regex_search(d.desc, m, t)) return std::nullopt;
  using namespace std::chrono;
  auto day = sys_days(year(std::stoi(m[2])) / month(unsigned(std::stoi(m[3]))) / unsigned(std::stoi(m[4])));
  return WALTime(day) + hours(std::stoi(m[5])) + minutes(std::stoi(m[6])) + seconds(std::stoi(m[7])) +
         microseconds(std::stoi(m[8]));
}

// What the reader found in the same segments, compared with pg_waldump's records.
void CompareWithWalDump(const PG& pg, const std::string& dir, const std::vector<std::string>& names,
                        uint64_t seg_size, SegInfo* info_out = nullptr,
                        std::vector<walRecord>* records_out = nullptr) {
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(dir + "/" + n);
  std::vector<walRecord> recs;
  auto scan = scanSegments(paths, seg_size, [&](const walRecord& r) {
    recs.push_back(r);
    return base::Ok();
  });
  ASSERT_TRUE(scan.status.has_value()) << scan.status.error().Message();
  auto dumped = WalDump(pg, dir, names.front(), names.back());
  ASSERT_EQ(recs.size(), dumped.size());
  int64_t commits = 0;
  for (const auto& r : recs) {
    auto it = dumped.find(r.lsn.value);
    ASSERT_NE(it, dumped.end()) << "pg_waldump has no record at " << r.lsn.String();
    const Dumped& d = it->second;
    auto t = DumpedTime(d);
    EXPECT_EQ(r.commit, t.has_value()) << r.lsn.String() << " " << d.rmgr << " " << d.desc;
    if (t) {
      EXPECT_EQ(r.time, t) << r.lsn.String() << " " << d.desc;
      ++commits;
    }
    if (d.rmgr == "XLOG" && d.desc.starts_with("RESTORE_POINT ")) {
      EXPECT_EQ(r.point, d.desc.substr(14)) << r.lsn.String();
    } else {
      EXPECT_TRUE(r.point.empty()) << r.lsn.String() << " " << d.desc;
    }
    EXPECT_EQ(r.wal_switch, d.rmgr == "XLOG" && d.desc.starts_with("SWITCH")) << r.lsn.String();
  }
  EXPECT_GT(commits, 0);
  if (info_out) *info_out = scan.info;
  if (records_out) *records_out = recs;
}

class WalRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = LoadPG();
    BRV_REQUIRE_PG(pg_);
    auto c = AdminConn(Ctx(), pg_.root);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    conn_ = std::move(*c);
    tag_ = "brv_walread_" + std::to_string(getpid());
    // The slot keeps the segments the test reads from being recycled by a checkpoint of another
    // test before they are copied.
    ASSERT_TRUE(conn_->Query(Ctx(), "SELECT pg_create_physical_replication_slot($1, true)", {tag_}).has_value());
    datadir_ = One(*conn_, "SHOW data_directory");
    seg_size_ = std::stoull(One(*conn_, "SELECT setting FROM pg_settings WHERE name = 'wal_segment_size'"));
    ASSERT_TRUE(conn_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + QuoteIdent(tag_) + " WITH (FORCE)").has_value());
    ASSERT_TRUE(conn_->Exec(Ctx(), "CREATE DATABASE " + QuoteIdent(tag_)).has_value());
  }
  void TearDown() override {
    if (!conn_) return;
    (void)conn_->Query(Ctx(), "SELECT pg_drop_replication_slot($1)", {tag_});
    (void)conn_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + QuoteIdent(tag_) + " WITH (FORCE)");
  }

  // Copies the segments from the one holding from to the one holding the byte before to.
  std::vector<std::string> CopySegments(const std::string& tli, LSN from, LSN to) {
    std::vector<std::string> names;
    for (uint64_t s = from.Segment(seg_size_); s <= LSN(to.value - 1).Segment(seg_size_); ++s) {
      std::string n = SegFileName(uint32_t(std::stoul(tli, nullptr, 16)), s, seg_size_);
      fs::copy_file(fs::path(datadir_) / "pg_wal" / n, work_ / n);
      names.push_back(n);
    }
    return names;
  }
  LSN Now() { return ParseLSN(One(*conn_, "SELECT pg_current_wal_insert_lsn()")).value_or(LSN{}); }

  PG pg_;
  std::unique_ptr<Conn> conn_;
  std::string tag_, datadir_;
  uint64_t seg_size_ = 0;
  testutil::TempDir work_;
};

TEST_F(WalRealTest, TheReaderAgreesWithPgWaldumpOnPgbenchWAL) {
  LSN from = Now();
  std::string tli = One(*conn_, "SELECT substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8)");

  auto penv = WritePassFile(work_.str(), pg_.root);
  ASSERT_TRUE(penv.has_value());
  auto ci = ConnInfo(pg_.root, tag_, work_.str(), 15);
  ASSERT_TRUE(ci.has_value());
  for (std::vector<std::string> args : {std::vector<std::string>{"-i", "-s", "1", "-q"},
                                        std::vector<std::string>{"-c", "2", "-t", "300"}}) {
    args.push_back(*ci);
    auto r = RunTool(pg_.bin + "/pgbench", args, *penv);
    ASSERT_TRUE(r.status.has_value()) << r.err;
  }
  auto db = Connect(Ctx(), pg_.root, tag_);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE marks (n int)").has_value());
  ASSERT_TRUE((*db)->Exec(Ctx(), "BEGIN; INSERT INTO marks VALUES (1); ROLLBACK").has_value());  // an abort
  ASSERT_TRUE((*db)->Exec(Ctx(), "INSERT INTO marks VALUES (2)").has_value());
  std::string point = tag_ + " point";
  LSN rp = ParseLSN(One(*conn_, "SELECT pg_create_restore_point($1)", {point})).value_or(LSN{});
  ASSERT_TRUE((*db)->Exec(Ctx(), "INSERT INTO marks VALUES (3)").has_value());
  LSN to = ParseLSN(One(*conn_, "SELECT pg_switch_wal()")).value_or(LSN{});
  ASSERT_GT(to, from);

  auto names = CopySegments(tli, from, to);
  ASSERT_GE(names.size(), 2u);
  SegInfo info;
  CompareWithWalDump(pg_, work_.str(), names, seg_size_, &info);
  EXPECT_TRUE(info.wal_switch);
  EXPECT_EQ(info.seg_size, seg_size_);
  EXPECT_EQ(std::to_string(info.sys_id), One(*conn_, "SELECT system_identifier::text FROM pg_control_system()"));
  // The restore point ends where pg_create_restore_point said, and is listed with its name.
  bool found = false;
  for (const auto& p : info.points) {
    if (p.name != point) continue;
    found = true;
    auto at = ParseLSN(p.lsn);
    ASSERT_TRUE(at.has_value());
    EXPECT_LT(at->value, rp.value);
  }
  EXPECT_TRUE(found);

  // The last segment alone: closed by the switch, its end at the next segment.
  auto last = ScanSegment((work_ / names.back()).string());
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->wal_switch);
  EXPECT_EQ(last->end, LSN((LSN(to.value - 1).Segment(seg_size_) + 1) * seg_size_));
  EXPECT_EQ(last->start, LSN(LSN(to.value - 1).Segment(seg_size_) * seg_size_));
}


int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A copy of the primary made with pg_basebackup, recovered to its consistent point and promoted:
// it runs on timeline 2, forked from timeline 1 where the copy's recovery ended.
TEST_F(WalRealTest, ACopyPromotedToTimelineTwo) {
  std::string pgdir = (work_ / "tl2").string(), sock = (work_ / "sock").string();
  fs::create_directories(sock);
  auto penv = WritePassFile(work_.str(), pg_.root);
  ASSERT_TRUE(penv.has_value());
  auto ci = ConnInfo(pg_.root, "", work_.str(), 15);
  ASSERT_TRUE(ci.has_value());
  // pg_basebackup streams through a temporary slot, which a test that shrinks the slots' WAL
  // allowance could end.
  // A plain-format copy would also collide with a tablespace that another test briefly adds to the
  // primary ("pg-cluster-layout", as the base-backup tests name that turn).
  std::optional<testutil::HarnessTurn> layout_turn, wal_turn;
  layout_turn.emplace("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
  wal_turn.emplace(testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  auto bb = RunTool(pg_.bin + "/pg_basebackup",
                    {"-D", pgdir, "-X", "stream", "-c", "fast", "--no-password", "--dbname=" + *ci}, *penv);
  wal_turn.reset();
  layout_turn.reset();
  ASSERT_TRUE(bb.status.has_value()) << bb.err;
  int port = FreePort();
  {
    std::ofstream conf(pgdir + "/postgresql.auto.conf", std::ios::app);
    conf << "port = " << port << "\nlisten_addresses = ''\nunix_socket_directories = '" << sock
         << "'\nssl = off\ncluster_name = '" << tag_ << "'\nrestore_command = 'false'\n"
         << "recovery_target = 'immediate'\nrecovery_target_action = 'promote'\n";
  }
  testutil::WriteFile(fs::path(pgdir) / "recovery.signal", "");
  fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(pgdir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(RunTool("/bin/chown", {"-R", "postgres:postgres", pgdir, sock}).status.has_value());
  auto as_pg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "postgres", "--"});
    return RunTool("/usr/sbin/runuser", args);
  };
  auto start = as_pg({pg_.bin + "/pg_ctl", "-D", pgdir, "-l", pgdir + "/server.log", "-w", "-t", "90", "start"});
  ASSERT_TRUE(start.status.has_value()) << start.out << start.err << testutil::ReadFile(pgdir + "/server.log");
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] { (void)as_pg({pg_.bin + "/pg_ctl", "-D", pgdir, "-m", "immediate", "-w", "stop"}); }};

  store::Server copy = pg_.root;
  copy.host = "";
  copy.socket = sock;
  copy.port = port;
  std::unique_ptr<Conn> c;
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto r = AdminConn(Ctx(), copy);
    if (!r) return false;
    c = std::move(*r);
    return One(*c, "SELECT pg_is_in_recovery()::text") == "false";
  })) << testutil::ReadFile(pgdir + "/server.log");
  ASSERT_EQ(One(*c, "SELECT timeline_id::text FROM pg_control_checkpoint()"), "2");
  ASSERT_TRUE(c->Exec(Ctx(), "CREATE TABLE tl2 (n int); INSERT INTO tl2 VALUES (1)").has_value());
  ASSERT_TRUE(c->Query(Ctx(), "SELECT pg_create_restore_point('on timeline 2')").has_value());
  LSN to = ParseLSN(One(*c, "SELECT pg_switch_wal()")).value_or(LSN{});

  std::string history = testutil::ReadFile(fs::path(pgdir) / "pg_wal" / HistoryFileName(2));
  auto fork = HistoryFork(history, 1);
  ASSERT_TRUE(fork.has_value()) << history;
  EXPECT_EQ(HistoryFork(history, 2), std::nullopt);
  EXPECT_EQ(HistoryTLI(HistoryFileName(2)), 2u);
  ASSERT_LT(*fork, to);

  std::vector<std::string> names;
  for (uint64_t s = fork->Segment(seg_size_); s <= LSN(to.value - 1).Segment(seg_size_); ++s) {
    names.push_back(SegFileName(2, s, seg_size_));
    fs::copy_file(fs::path(pgdir) / "pg_wal" / names.back(), work_ / names.back());
  }
  SegInfo info;
  std::vector<walRecord> recs;
  CompareWithWalDump(pg_, work_.str(), names, seg_size_, &info, &recs);
  EXPECT_EQ(info.tli, 2u);
  EXPECT_TRUE(info.wal_switch);
  ASSERT_EQ(info.points.size(), 1u);
  EXPECT_EQ(info.points[0].name, "on timeline 2");
  // What timeline 1 wrote before the fork was copied into the first segment of timeline 2 with
  // its pages; every record from the page after the fork on is timeline 2's.
  for (const auto& r : recs) {
    if (r.end.value <= fork->value / 8192 * 8192) {
      EXPECT_EQ(r.tli, 1u) << r.lsn.String();
    }
    if (r.lsn.value >= (fork->value / 8192 + 1) * 8192) {
      EXPECT_EQ(r.tli, 2u) << r.lsn.String();
    }
  }
}

}  // namespace
}  // namespace brevane::pgsql
