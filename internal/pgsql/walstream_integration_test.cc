// WAL streaming against the harness's primary with the real pg_receivewal: the slot made on the
// first session, a segment closed on request and sealed with what it holds, the stored segment
// kept and the next session resuming after it, a copy of the live segment, the refused accounts
// and the refused WAL switch, an earlier stream on the slot ended by the session and by Release,
// a slot the server gave up on (lost) or that was dropped behind the stream's back made anew while
// the staged WAL is set aside, and staged WAL of another timeline.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "internal/base/filecopy.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/pgsql/walstream.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::WaitFor;

constexpr uint64_t k16M = 16777216;

base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(60)); }

std::string RandomHex(size_t n) {
  std::random_device rd;
  std::mt19937_64 g(rd() ^ static_cast<uint64_t>(::getpid()));
  std::string out;
  while (out.size() < n) out += fmt::format("{:x}", g() & 0xf);
  return out;
}

// One row of one column, or "<none>"/"<error: …>".
std::string Value(const store::Server& s, const std::string& q, const std::vector<std::string>& params = {}) {
  auto c = Connect(Ctx(), s, "");
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q, params);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

void Exec(const store::Server& s, const std::string& q, const std::vector<std::string>& params = {}) {
  auto c = Connect(Ctx(), s, "");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto r = (*c)->Query(Ctx(), q, params);
  ASSERT_TRUE(r.has_value()) << q << ": " << r.error().Message();
}

// A job's stream over a staging folder of the test, with the archiver's side played by the test:
// the status under a lock, kicks counted, the session on a thread of its own.
class Archiving {
 public:
  // tune changes the stream's pacing before it is made.
  Archiving(const store::Server& server, std::string uuid,
            const std::function<void(engine::LogHost&)>& tune = {})
      : server_(server) {
    stage_ = (dir_.path() / "wal").string();
    fs::create_directories(stage_);
    auto log = tasklog::Logger::Open((dir_.path() / "wal.log").string());
    EXPECT_TRUE(log.has_value());
    log_ = std::move(*log);
    log_->Redact(server.password);
    tools_ = engine::NewTools(nullptr);
    engine::LogHost h;
    h.job_id = 900000 + ::getpid() % 100000;
    h.job_uuid = std::move(uuid);
    h.dir = stage_;
    h.log = log_.get();
    h.tools = tools_.get();
    h.update = [this](const std::function<void(engine::LogStatus&)>& f) {
      std::lock_guard lock(mu_);
      f(st_);
    };
    h.status = [this] {
      std::lock_guard lock(mu_);
      return st_;
    };
    h.kick = [this] { ++kicks; };
    if (tune) tune(h);
    s = std::make_unique<walStream>(h);
  }
  ~Archiving() {
    (void)Stop();
    Drop(server_, s->slot());
  }
  // Drops the slot, ending whatever holds it.
  static void Drop(const store::Server& root, const std::string& slot) {
    auto c = Connect(Ctx(), root, "");
    if (!c) return;
    for (int i = 0; i < 20; ++i) {
      (void)(*c)->Query(
          Ctx(),
          "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = $1 "
          "AND active_pid IS NOT NULL",
          {slot});
      auto r = (*c)->Query(Ctx(),
                           "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE "
                           "slot_name = $1",
                           {slot});
      if (r) return;
      std::this_thread::sleep_for(200ms);
    }
  }

  void Start(const store::Server& as) {
    ASSERT_FALSE(th_.joinable());
    ctx_ = base::WithCancel(base::Background());
    done_ = false;
    th_ = std::thread([this, as] {
      auto r = s->Session(ctx_, store::Job{}, as, rotate);
      std::lock_guard lock(mu_);
      res_ = r;
      done_ = true;
    });
  }
  // Ends the session; its result.
  base::Status Stop() {
    if (!th_.joinable()) return base::Ok();
    ctx_->Cancel();
    th_.join();
    std::lock_guard lock(mu_);
    return *res_;
  }
  // The session's result once it ended by itself (waits at most 60 seconds).
  std::optional<base::Status> Ended() {
    if (!WaitFor([&] { return done(); }, 60s)) return std::nullopt;
    th_.join();
    std::lock_guard lock(mu_);
    return res_;
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  engine::LogStatus Status() {
    std::lock_guard lock(mu_);
    return st_;
  }
  std::string Log() const { return testutil::ReadFile(dir_.path() / "wal.log"); }
  // Waits until the log holds text at least n times.
  bool Logged(const std::string& text, std::chrono::milliseconds most = 60s, int n = 1) const {
    return WaitFor(
        [&] {
          const std::string l = Log();
          int seen = 0;
          for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++seen;
          return seen >= n;
        },
        most);
  }
  tasklog::Logger& log() { return *log_; }
  const std::string& stage() const { return stage_; }
  fs::path scratch() const { return dir_.path(); }
  engine::Tools& tools() { return *tools_; }

  std::unique_ptr<walStream> s;
  engine::WakeQueue rotate;
  std::atomic<int> kicks{0};

 private:
  store::Server server_;
  testutil::TempDir dir_;
  std::string stage_;
  std::unique_ptr<tasklog::Logger> log_;
  std::unique_ptr<engine::Tools> tools_;
  std::mutex mu_;
  engine::LogStatus st_;
  base::ContextPtr ctx_;
  std::thread th_;
  std::optional<base::Status> res_;
  bool done_ = false;
};

// pg_receivewal started by hand on a slot: an earlier stream that still holds it.
class HandStream {
 public:
  HandStream(engine::Tools& tools, const store::Server& server, const std::string& slot, const fs::path& dir)
      : ctx_(base::WithCancel(base::Background())) {
    fs::create_directories(dir);
    auto tool = tools.PGFor("pg_receivewal", 0);
    EXPECT_TRUE(tool.has_value());
    auto pass = WritePassFile((dir / ".conn").string(), server);
    auto info = ConnInfo(server, "postgres", (dir / ".conn").string(), tool->major);
    EXPECT_TRUE(pass && info);
    cmd_ = std::make_unique<execx::Cmd>(
        ctx_, tool->path,
        std::vector<std::string>{"--directory=" + dir.string(), "--slot=" + slot, "--no-loop",
                                 "--no-password", "--dbname=" + *info});
    auto env = execx::Environ();
    env.insert(env.end(), pass->begin(), pass->end());
    cmd_->SetEnv(env);
    EXPECT_TRUE(cmd_->Start().has_value());
    waiter_ = std::thread([this] {
      (void)cmd_->Wait();
      ended_ = true;
    });
  }
  ~HandStream() {
    ctx_->Cancel();
    waiter_.join();
  }
  bool ended() const { return ended_; }

 private:
  base::ContextPtr ctx_;
  std::unique_ptr<execx::Cmd> cmd_;
  std::thread waiter_;
  std::atomic<bool> ended_{false};
};

std::string SlotActive(const store::Server& root, const std::string& slot) {
  return Value(root, "SELECT active::text FROM pg_replication_slots WHERE slot_name = $1", {slot});
}

std::string SegName(uint32_t tli, uint64_t segno) {
  return fmt::format("{:08X}{:08X}{:08X}", tli, segno / 256, segno % 256);
}

class WALStreamIT : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = testenv::Load();
    BRV_REQUIRE_PG(h_);
    // A slot of these tests must not meet the lost-slot test's small max_slot_wal_keep_size, which
    // takes the turn alone.
    if (std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()) !=
        "LostSlotIsMadeAnewAndTheStagedWALSetAside")
      turn_.emplace(testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
    table_ = "brv_walstream_" + RandomHex(8);
    Exec(h_.root, "CREATE TABLE " + table_ + " (id serial PRIMARY KEY, v text)");
  }
  void TearDown() override {
    if (h_.ok) Exec(h_.root, "DROP TABLE IF EXISTS " + table_);
  }
  // An idle server writes WAL only every few seconds, and pg_receivewal opens the next segment only
  // once WAL reaches it: a small write at most once a second keeps waits short.
  void Nudge() {
    const auto now = std::chrono::steady_clock::now();
    if (now - nudged_ < 1s) return;
    nudged_ = now;
    Write(1);
  }
  void Write(int rows = 50) {
    Exec(h_.root,
         fmt::format("INSERT INTO {} (v) SELECT md5(g::text) FROM generate_series(1, {}) g", table_, rows));
  }

  // A frozen pg_receivewal ends its session once the stall limit has passed.
  void StallEndsTheSession(bool before_its_first_bytes);

  testenv::Harness h_;
  std::string table_;
  std::chrono::steady_clock::time_point nudged_{};
  std::optional<testutil::HarnessTurn> turn_;
};

TEST_F(WALStreamIT, StreamsSealsKeepsAndResumes) {
  Archiving a(h_.root, RandomHex(32));
  const std::string slot = a.s->slot();
  a.Start(h_.root);
  ASSERT_TRUE(a.Logged("Created replication slot " + slot + " at ")) << a.Log();
  ASSERT_TRUE(a.Logged("through slot " + slot + ", from the slot")) << a.Log();
  ASSERT_TRUE(WaitFor([&] { return SlotActive(h_.root, slot) == "true"; })) << a.Log();
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return !a.s->Current().name.empty();
  })) << a.Log();
  EXPECT_EQ(a.Status().state, "streaming");
  EXPECT_EQ(a.Status().slot, slot);
  EXPECT_GE(a.kicks.load(), 1);  // the first segment seen wakes the uploader

  Write();
  const std::string point = "brv-ws-" + RandomHex(6);
  const std::string point_lsn = Value(h_.root, "SELECT pg_create_restore_point($1)::text", {point});
  Write();
  // The segment that holds the point, from the server: other tests write to it too, and a segment
  // they filled may have closed since the stream's last look.
  const std::string first = Value(h_.root, "SELECT pg_walfile_name($1::pg_lsn)", {point_lsn});
  a.rotate.Post();
  ASSERT_TRUE(a.Logged("Asked the server to close the current WAL segment (on request)")) << a.Log();
  ASSERT_TRUE(WaitFor([&] {
    auto c = a.s->Closed();
    return std::find(c.begin(), c.end(), first) != c.end();
  })) << a.Log();
  EXPECT_TRUE(a.Status().rotated_at.has_value());

  auto sealed = a.s->Seal(nullptr, {}, first);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  const uint64_t segno =
      std::stoull(first.substr(8, 8), nullptr, 16) * 256 + std::stoull(first.substr(16), nullptr, 16);
  EXPECT_EQ(sealed->name, first);
  EXPECT_EQ(sealed->seq, static_cast<int64_t>(segno));
  EXPECT_EQ(sealed->size, static_cast<int64_t>(k16M));
  EXPECT_NE(sealed->first, base::TimePoint{});
  EXPECT_GE(sealed->last, sealed->first);
  const auto& m = sealed->meta;
  EXPECT_EQ(m.at("tli"), std::stoul(first.substr(0, 8), nullptr, 16));
  EXPECT_EQ(m.at("segno"), segno);
  EXPECT_EQ(m.at("system_id"), Value(h_.root, "SELECT system_identifier::text FROM pg_control_system()"));
  EXPECT_EQ(m.at("seg_size"), k16M);
  EXPECT_EQ(m.at("start"), LSN{segno * k16M}.String());
  EXPECT_EQ(m.at("switch"), true);
  EXPECT_FALSE(m.contains("partial"));
  ASSERT_TRUE(m.contains("points")) << store::Json(m).dump();
  // The server answers with the end of the restore point's record; the point is listed at its start.
  bool found = false;
  for (const auto& p : m.at("points")) {
    auto at = ParseLSN(p.at("lsn").get<std::string>());
    if (p.at("name") == point && at && *at < *ParseLSN(point_lsn) && *at >= LSN{segno * k16M}) found = true;
  }
  EXPECT_TRUE(found) << m.at("points").dump() << " " << point_lsn;

  // Stored: the newest complete segment stays in the folder and is no longer offered.
  a.s->Archived(first);
  EXPECT_EQ(a.s->kept(), first);
  EXPECT_TRUE(fs::exists(fs::path(a.stage()) / first));
  auto closed = a.s->Closed();
  EXPECT_EQ(std::find(closed.begin(), closed.end(), first), closed.end());

  // Caught up: the live copy is level with the server.
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return a.s->Current().name != first;
  })) << a.Log();
  ASSERT_TRUE(WaitFor([&] {
    auto st = a.Status();
    return st.Level(a.s->Current().name, 60s) && st.caught_up_at.has_value();
  })) << a.Log();
  // Other tests write to the same server, so a segment may complete between the two calls: the
  // snapshot then names the segment received after it, which the next check reports as current.
  engine::LogCurrent live;
  std::optional<base::Result<engine::LogSnapshot>> snap;
  ASSERT_TRUE(WaitFor([&] {
    live = a.s->Current();
    snap = a.s->Snapshot((a.scratch() / "pitr" / ".partial" / live.name).string());
    return !*snap || (*snap)->name == live.name;
  })) << a.Log();
  EXPECT_NE(live.name, first);
  ASSERT_TRUE(snap->has_value()) << (*snap).error().Message();
  EXPECT_EQ((*snap)->name, live.name);
  EXPECT_TRUE((*snap)->caught_up);
  EXPECT_EQ((*snap)->meta.at("partial"), true);
  EXPECT_TRUE(fs::exists(a.scratch() / "pitr" / ".partial" / live.name));

  // A real segment under another segment's name, and one cut to half its size.
  {
    Archiving other(h_.root, RandomHex(32));
    const std::string wrong = SegName(1, segno + 3);
    ASSERT_TRUE(
        base::CopyFile((fs::path(a.stage()) / first).string(), (fs::path(other.stage()) / wrong).string()));
    auto r = other.s->Seal(nullptr, {}, wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), fmt::format("the file does not hold segment {} (it starts at {})", wrong,
                                               LSN{segno * k16M}.String()));
    ASSERT_TRUE(
        base::CopyFile((fs::path(a.stage()) / first).string(), (fs::path(other.stage()) / first).string()));
    fs::resize_file(fs::path(other.stage()) / first, 8388608);
    r = other.s->Seal(nullptr, {}, first);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "incomplete segment (8388608 of 16777216 bytes)");
  }

  // The session ends with its context; the password folder goes with it.
  auto stopped = a.Stop();
  EXPECT_FALSE(stopped.has_value());
  EXPECT_FALSE(fs::exists(fs::path(a.stage()) / ".conn"));

  // The next session resumes where the staged WAL ends, not at the slot.
  const auto [resume, tli] = a.s->resumePoint();
  ASSERT_NE(resume, LSN{});
  a.Start(h_.root);
  ASSERT_TRUE(a.Logged("through slot " + slot + ", from " + resume.String())) << a.Log();
  EXPECT_EQ(a.Log().find("Created replication slot " + slot, a.Log().find("from the slot")),
            std::string::npos);
  (void)a.Stop();

  // Release drops the slot once; a second Release finds nothing and says nothing.
  a.s->Release(Ctx(), h_.root, a.log());
  EXPECT_EQ(SlotActive(h_.root, slot), "<none>");
  EXPECT_TRUE(a.Logged("WAL archiving is off: dropped replication slot " + slot +
                           ", the server no longer keeps WAL "
                           "for Brevane",
                       1s));
  const auto before = a.Log().size();
  a.s->Release(Ctx(), h_.root, a.log());
  EXPECT_EQ(a.Log().size(), before);
}

TEST_F(WALStreamIT, EndsAnEarlierStreamThatHoldsTheSlot) {
  Archiving a(h_.root, RandomHex(32));
  const std::string slot = a.s->slot();
  Exec(h_.root, "SELECT pg_create_physical_replication_slot($1, true)", {slot});
  {
    HandStream earlier(a.tools(), h_.root, slot, a.scratch() / "earlier");
    ASSERT_TRUE(WaitFor([&] { return SlotActive(h_.root, slot) == "true"; }));
    a.Start(h_.root);
    ASSERT_TRUE(a.Logged("Slot " + slot + " is still in use by an earlier stream of this job (process "))
        << a.Log();
    ASSERT_TRUE(a.Logged("through slot " + slot)) << a.Log();
    EXPECT_TRUE(WaitFor([&] { return earlier.ended(); }));
    EXPECT_EQ(a.Log().find("Created replication slot"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] {
      Nudge();
      return !a.s->Current().name.empty();
    })) << a.Log();
    (void)a.Stop();
  }
  // Release while a walsender still holds the slot ends it in the fourth pass, then drops the slot.
  HandStream again(a.tools(), h_.root, slot, a.scratch() / "again");
  ASSERT_TRUE(WaitFor([&] { return SlotActive(h_.root, slot) == "true"; }));
  const auto began = std::chrono::steady_clock::now();
  a.s->Release(Ctx(), h_.root, a.log());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(SlotActive(h_.root, slot), "<none>") << a.Log();
  EXPECT_TRUE(a.Logged("WAL archiving is off: dropped replication slot " + slot, 1s)) << a.Log();
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(WaitFor([&] { return again.ended(); }));
}

TEST_F(WALStreamIT, RefusesAccountsAndSwitchesItMayNotMake) {
  // An account without REPLICATION is refused before any slot is made; its name is quoted in the advice.
  const std::string role = "brv_NoRepl_" + RandomHex(6);
  Exec(h_.root, "CREATE ROLE " + QuoteIdent(role) + " LOGIN PASSWORD 'w s'");
  {
    store::Server plain = h_.root;
    plain.username = role;
    plain.password = "w s";
    Archiving a(h_.root, RandomHex(32));
    a.Start(plain);
    auto r = a.Ended();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().Message(),
              fmt::format("the account {} needs the REPLICATION attribute (ALTER ROLE \"{}\" "
                          "REPLICATION) to archive WAL",
                          role, role));
    EXPECT_EQ(SlotActive(h_.root, a.s->slot()), "<none>");
  }
  Exec(h_.root, "DROP ROLE " + QuoteIdent(role));

  // No server there.
  {
    store::Server gone = h_.root;
    gone.name = "nowhere";
    gone.port = 1;
    Archiving a(h_.root, RandomHex(32));
    a.Start(gone);
    auto r = a.Ended();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().Message().starts_with("cannot connect to nowhere: ")) << r->error().Message();
  }

  // The backup account may stream but not switch: the refusal is logged and the session goes on.
  Archiving a(h_.root, RandomHex(32));
  a.Start(h_.backup);
  ASSERT_TRUE(a.Logged("through slot " + a.s->slot())) << a.Log();
  a.rotate.Post();
  ASSERT_TRUE(
      a.Logged("Cannot close the current WAL segment (pg_switch_wal() needs a superuser or GRANT EXECUTE ON "
               "FUNCTION pg_switch_wal() TO the account): "))
      << a.Log();
  EXPECT_FALSE(a.Status().rotated_at.has_value());
  EXPECT_FALSE(a.done());
  EXPECT_EQ(a.Log().find(h_.backup.password), std::string::npos);
}

TEST_F(WALStreamIT, LostSlotIsMadeAnewAndTheStagedWALSetAside) {
  Archiving a(h_.root, RandomHex(32));
  const std::string slot = a.s->slot();
  // While it streams, the slot must not meet another test's small max_slot_wal_keep_size: the
  // turn is shared until the slot is given up on, here, with the turn alone.
  std::optional<testutil::HarnessTurn> streaming(std::in_place, testenv::kWALTurn,
                                                 testutil::HarnessTurn::Mode::kShared);
  a.Start(h_.root);
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return !a.s->Current().name.empty();
  })) << a.Log();
  Write();
  // The segment just written to, from the server: other tests write to it too, and a segment they
  // filled may have closed since the stream's last look.
  const std::string first = Value(h_.root, "SELECT pg_walfile_name(pg_current_wal_lsn())", {});
  a.rotate.Post();
  ASSERT_TRUE(WaitFor([&] {
    auto c = a.s->Closed();
    return std::find(c.begin(), c.end(), first) != c.end();
  })) << a.Log();
  a.s->Archived(first);
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return a.s->Current().name != first && !a.s->Current().name.empty();
  })) << a.Log();
  (void)a.Stop();
  streaming.reset();
  const auto [staged_end, staged_tli] = a.s->resumePoint();
  ASSERT_NE(staged_end, LSN{});

  {
    // The server gives up on the slot: WAL beyond max_slot_wal_keep_size is removed at a checkpoint.
    testutil::HarnessTurn turn(testenv::kWALTurn);
    Exec(h_.root, "ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'");
    Exec(h_.root, "SELECT pg_reload_conf()");
    const bool lost = WaitFor(
        [&] {
          for (int i = 0; i < 3; ++i) {
            Write(200);
            Exec(h_.root, "SELECT pg_switch_wal()");
          }
          Exec(h_.root, "CHECKPOINT");
          return Value(h_.root, "SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot}) ==
                 "lost";
        },
        60s);
    Exec(h_.root, "ALTER SYSTEM RESET max_slot_wal_keep_size");
    Exec(h_.root, "SELECT pg_reload_conf()");
    ASSERT_TRUE(lost) << Value(h_.root, "SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1",
                               {slot});
  }

  streaming.emplace(testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  a.Start(h_.root);
  ASSERT_TRUE(a.Logged("WARNING: the server removed WAL that replication slot " + slot +
                       " still needed (max_slot_wal_keep_size) — the archive has a gap"))
      << a.Log();
  ASSERT_TRUE(a.Logged("Created replication slot " + slot)) << a.Log();
  ASSERT_TRUE(a.Logged("WARNING: the server no longer has the WAL from " + staged_end.String() +
                       " (the slot starts at "))
      << a.Log();
  ASSERT_TRUE(a.Logged("through slot " + slot + ", from the slot", 60s, 2)) << a.Log();
  // The kept segment was stored already and is gone; the rest waits in hold to be stored.
  EXPECT_FALSE(fs::exists(fs::path(a.stage()) / first));
  EXPECT_EQ(a.s->kept(), "") << a.Log();
  bool held = false;
  for (const auto& n : a.s->Closed())
    if (n.starts_with("hold/")) held = true;
  EXPECT_TRUE(held);
  EXPECT_TRUE(WaitFor([&] { return SlotActive(h_.root, slot) == "true"; })) << a.Log();
}

// An administrator ends the stream and drops the slot while the session runs: the session ends
// with pg_receivewal's exit, and the next one makes the slot anew, resuming where the staged WAL
// ends unless the new slot no longer covers it.
TEST_F(WALStreamIT, SlotDroppedBehindItsBack) {
  Archiving a(h_.root, RandomHex(32));
  const std::string slot = a.s->slot();
  a.Start(h_.root);
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return !a.s->Current().name.empty();
  })) << a.Log();
  const std::string live = a.s->Current().name;
  Archiving::Drop(h_.root, slot);
  ASSERT_EQ(SlotActive(h_.root, slot), "<none>");
  auto ended = a.Ended();
  ASSERT_TRUE(ended.has_value()) << a.Log();
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().Message().starts_with("pg_receivewal stopped")) << ended->error().Message();

  const auto [resume, tli] = a.s->resumePoint();
  ASSERT_NE(resume, LSN{});
  Write();
  a.Start(h_.root);
  ASSERT_TRUE(a.Logged("Created replication slot " + slot, 60s, 2)) << a.Log();
  // When the new slot's oldest WAL lies in the staged partial segment (or before it), the server still
  // has that segment and streaming resumes there; otherwise the staged WAL is set aside with the gap
  // named.
  std::optional<LSN> restart;
  ASSERT_TRUE(WaitFor([&] {
    auto l = ParseLSN(
        Value(h_.root, "SELECT restart_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}));
    if (l) restart = *l;
    return l.has_value();
  }));
  if (LSN{restart->Segment(k16M) * k16M} <= resume) {
    ASSERT_TRUE(a.Logged("through slot " + slot + ", from " + resume.String())) << a.Log();
    EXPECT_EQ(a.Log().find("WARNING: the server no longer has the WAL"), std::string::npos) << a.Log();
    EXPECT_FALSE(fs::exists(fs::path(a.stage()) / "hold"));
  } else {
    ASSERT_TRUE(a.Logged("WARNING: the server no longer has the WAL from " + resume.String())) << a.Log();
    ASSERT_TRUE(a.Logged("through slot " + slot + ", from the slot", 60s, 2)) << a.Log();
    EXPECT_TRUE(fs::exists(fs::path(a.stage()) / "hold" / (live + ".partial")) ||
                fs::exists(fs::path(a.stage()) / "hold" / live))
        << a.Log();
  }
  EXPECT_TRUE(WaitFor([&] { return SlotActive(h_.root, slot) == "true"; })) << a.Log();
}

// The pid of the process whose command line holds text; 0 when none.
pid_t ProcessWith(const std::string& text) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testutil::ReadProcFile(it->path() / "cmdline");
    if (cmd.find(text) != std::string::npos && cmd.find("gtest") == std::string::npos) return std::stoi(name);
  }
  return 0;
}

// pg_receivewal frozen while the server goes on writing: nothing new arrives although the server
// is ahead, and once the stall limit has passed (not before) the session gives up so that a new
// one can reconnect. The limit is shortened from its 180 seconds so the test waits seconds. It is
// frozen either once its segment file is there, or as soon as it runs: a receiver that hangs before
// its first bytes has made a file with no page in it, or none at all, and must be caught as well.
void WALStreamIT::StallEndsTheSession(bool before_its_first_bytes) {
  constexpr auto kLimit = 12s;
  constexpr auto kCheckEvery = 1s;
  Archiving a(h_.root, RandomHex(32), [&](engine::LogHost& h) {
    h.check_every = kCheckEvery;
    h.stall_limit = kLimit;
  });
  a.Start(h_.root);
  pid_t pid = 0;
  if (before_its_first_bytes) {
    ASSERT_TRUE(WaitFor([&] { return (pid = ProcessWith("--slot=" + a.s->slot())) > 0; }, 60s)) << a.Log();
  } else {
    ASSERT_TRUE(WaitFor([&] {
      Nudge();
      return !a.s->Current().name.empty();
    })) << a.Log();
    pid = ProcessWith("--slot=" + a.s->slot());
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        Nudge();
        return a.Status().lag_bytes > 0;
      },
      30s))
      << a.Log();
  EXPECT_FALSE(a.done());
  std::optional<base::Status> ended;
  ASSERT_TRUE(WaitFor(
      [&] {
        Nudge();
        return a.done();
      },
      kLimit + 60s))
      << a.Log();
  ended = a.Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().Is(engine::ErrNoNewData())) << ended->error().Message();
  EXPECT_EQ(ended->error().Message(), "no new data although the server kept writing — reconnecting");
  // The limit runs from the last check that saw the stream grow, which may come up to one check
  // before the freeze.
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, kLimit - kCheckEvery);
  EXPECT_TRUE(WaitFor([&] { return ProcessWith("--slot=" + a.s->slot()) == 0; }, 20s));
}

TEST_F(WALStreamIT, AStalledStreamEndsTheSession) { StallEndsTheSession(false); }
TEST_F(WALStreamIT, AStreamStalledBeforeItsFirstBytesEndsTheSession) { StallEndsTheSession(true); }

// Runs a program to its end; its output and error output joined.
std::pair<bool, std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra_env = {}) {
  execx::Cmd cmd(Ctx(), program, args);
  auto env = execx::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.SetEnv(env);
  base::StringWriter out;
  cmd.SetStdout(&out);
  cmd.SetStderr(&out);
  const bool ok = cmd.Run().has_value();
  return {ok, out.str};
}

// A promoted copy of the primary: it runs on timeline 2, forked from timeline 1 where the copy's
// recovery ended. WAL staged from the primary before that point continues on the copy's
// timeline; WAL staged from the primary after it does not and is set aside with the fork named.
TEST_F(WALStreamIT, StagedWALOfAnotherTimeline) {
  const std::string bin = testutil::RequireEnv("BRV_PG_BIN");
  Archiving before(h_.root, RandomHex(32));
  before.Start(h_.root);
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return !before.s->Current().name.empty();
  })) << before.Log();
  (void)before.Stop();

  // The copy, recovered to its consistent point and promoted.
  testutil::TempDir work;
  const std::string pgdir = (work.path() / "tl2").string(), sock = (work.path() / "sock").string();
  fs::create_directories(sock);
  auto penv = WritePassFile((work.path() / "conn").string(), h_.root);
  auto ci = ConnInfo(h_.root, "", (work.path() / "conn").string(), 15);
  ASSERT_TRUE(penv && ci);
  auto bb = RunTool(bin + "/pg_basebackup",
                    {"-D", pgdir, "-X", "stream", "-c", "fast", "--no-password", "--dbname=" + *ci}, *penv);
  ASSERT_TRUE(bb.first) << bb.second;
  const int port = 5433;  // only names the socket file in the copy's own folder
  testutil::WriteFile(
      fs::path(pgdir) / "postgresql.auto.conf",
      fmt::format("port = {}\nlisten_addresses = ''\nunix_socket_directories = '{}'\nssl = off\n"
                  "restore_command = 'false'\nrecovery_target = 'immediate'\n"
                  "recovery_target_action = 'promote'\n",
                  port, sock));
  testutil::WriteFile(fs::path(pgdir) / "recovery.signal", "");
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(pgdir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(RunTool("/bin/chown", {"-R", "postgres:postgres", pgdir, sock}).first);
  auto as_pg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "postgres", "--"});
    return RunTool("/usr/sbin/runuser", args);
  };
  auto started =
      as_pg({bin + "/pg_ctl", "-D", pgdir, "-l", pgdir + "/server.log", "-w", "-t", "90", "start"});
  ASSERT_TRUE(started.first) << started.second << testutil::ReadFile(fs::path(pgdir) / "server.log");
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] { (void)as_pg({bin + "/pg_ctl", "-D", pgdir, "-m", "immediate", "-w", "stop"}); }};
  store::Server copy = h_.root;
  copy.name = "tl2-copy";
  copy.host = "";
  copy.socket = sock;
  copy.port = port;
  ASSERT_TRUE(WaitFor([&] { return Value(copy, "SELECT pg_is_in_recovery()::text") == "false"; }))
      << testutil::ReadFile(fs::path(pgdir) / "server.log");
  const auto fork = HistoryFork(testutil::ReadFile(fs::path(pgdir) / "pg_wal" / "00000002.history"), 1);
  ASSERT_TRUE(fork.has_value());

  // Staged before the fork: the timeline step moves nothing. The copy's slot is new and starts at its
  // own position, so the gap step sets the staged WAL aside after all.
  const auto [resume, tli] = before.s->resumePoint();
  ASSERT_EQ(tli, 1u);
  ASSERT_LE(resume, *fork);
  before.Start(copy);
  ASSERT_TRUE(before.Logged("timeline 2) through slot " + before.s->slot() + ", from the slot"))
      << before.Log();
  EXPECT_EQ(before.Log().find("The server's timeline"), std::string::npos) << before.Log();
  EXPECT_EQ(before.Log().find("which is not in the history"), std::string::npos) << before.Log();
  EXPECT_TRUE(before.Logged("WARNING: the server no longer has the WAL from " + resume.String(), 1s))
      << before.Log();
  (void)before.Stop();
  Archiving::Drop(copy, before.s->slot());

  // Staged from the primary after the fork, beyond the segment that holds it.
  Archiving after(h_.root, RandomHex(32));
  after.Start(h_.root);
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return !after.s->Current().name.empty();
  })) << after.Log();
  const std::string first = after.s->Current().name;
  Write();
  after.rotate.Post();
  ASSERT_TRUE(WaitFor([&] {
    Nudge();
    return after.s->Current().name != first && !after.s->Current().name.empty();
  })) << after.Log();
  (void)after.Stop();
  const auto [later, later_tli] = after.s->resumePoint();
  ASSERT_GT(later, *fork);
  after.Start(copy);
  ASSERT_TRUE(after.Logged(
      fmt::format("The server's timeline 2 left timeline 1 at {}, before the archived WAL ends ({}) "
                  "— e.g. the cluster was restored to an earlier point: the archive keeps timeline "
                  "1 as it is, streaming continues on timeline 2 from the slot",
                  fork->String(), later.String())))
      << after.Log();
  ASSERT_TRUE(after.Logged("timeline 2) through slot " + after.s->slot() + ", from the slot")) << after.Log();
  EXPECT_TRUE(fs::exists(fs::path(after.stage()) / "hold" / first));
  (void)after.Stop();
  Archiving::Drop(copy, after.s->slot());
}

}  // namespace
}  // namespace brevane::pgsql
