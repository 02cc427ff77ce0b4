/*
 * Tests the metrics text at two levels. The first tests fill Metrics and Family by hand and check
 * number formatting, escaping and buffered writing. The others run a Checker over a seeded store,
 * a fake runner and a clock the test moves, then compare the resulting text with a golden file,
 * with a checker that has kept nothing, or with the short list of families an empty catalogue
 * gives. Where the exposition syntax matters, the text also goes through promtool, which must be
 * installed for those tests to pass.
 */
#include "internal/monitor/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "internal/monitor/checker.h"
#include "internal/monitor/fake_source_test.h"
#include "internal/store/record_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::monitor {
namespace {

// promtool (Debian's prometheus package) accepts the exposition: syntax, names, HELP and TYPE
// lines, escaping; its lint warnings fail the check too.
void ExpectPromtoolAccepts(const std::string& text) {
  testutil::TempDir dir;
  std::string path = (dir / "metrics.txt").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before promtool opens it. Passing the text through a file also spares it from shell quoting.
  std::ofstream(path) << text;
  // popen reads standard output only, so standard error is joined to it; otherwise promtool's
  // complaints would be missing from the failure message.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not an exit code, hence the two macros. If promtool is not
  // installed, the shell exits with 127 and the check fails instead of being skipped.
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << "\n" << text;
}

TEST(MetricsTest, ValuesAndEscaping) {
  struct Case {
    double x;
    std::string want;
  } cases[] = {
      {1, "1"},           {0.2, "0.2"},          {1e6, "1e+06"},     {123456, "123456"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},    {-2.5, "-2.5"},     {1777856412.5, "1.7778564125e+09"},
      {0, "0"},           {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  // Compared as text, so the NaN row works although NaN never equals itself. The rows 123456
  // (decimal exponent 5) and 1e6 (exponent 6) sit on either side of the switch to exponent form,
  // as do 0.0001 and 0.00001.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.x), c.want);

  Metrics m;
  m.Gauge("brevane_job_enabled", "1 when the job \"runs\"\\ on\nits schedule.")
      .Bool(true, {"job", "a\"b\\c\nd", "server", "s"});
  m.Gauge("brevane_empty", "never written");
  // Help text and label values are escaped differently: both turn a backslash into two and a line
  // feed into \n, but only the label value gets its double quotes escaped. The family without
  // samples leaves not even its HELP and TYPE lines.
  EXPECT_EQ(m.Text(),
            "# HELP brevane_job_enabled 1 when the job \"runs\"\\\\ on\\nits schedule.\n"
            "# TYPE brevane_job_enabled gauge\n"
            "brevane_job_enabled{job=\"a\\\"b\\\\c\\nd\",server=\"s\"} 1\n");
}

TEST(MetricsTest, BuildInfoHasTheRealPlatformAndPromtoolAcceptsIt) {
  Metrics m;
  // The start time is 1777856412500 ms, that is 1777856412.5 s, so the half second must survive as
  // 1.7778564125e+09 in the text.
  AddBuildInfo(m, "1.11.1", base::TimePoint(std::chrono::milliseconds(1777856412500)));
  m.Gauge("brevane_job_stale", "1 when the job has no successful backup within its expected window.")
      .Bool(false, {"job", "we\"ird\\\nname", "server", "db1", "method", "logical"});
  std::string text = m.Text();
  EXPECT_NE(text.find("os=\"linux\""), std::string::npos) << text;
  EXPECT_EQ(text.find("windows"), std::string::npos);
  EXPECT_NE(text.find("arch=\"" + RuntimeArch() + "\""), std::string::npos);
  EXPECT_NE(text.find("brevane_start_time_seconds 1.7778564125e+09\n"), std::string::npos);

  ExpectPromtoolAccepts(text);
}

// A writer that keeps what it gets in chunks and can fail from a given call on.
class ChunkWriter final : public base::Writer {
 public:
  // The index of the first call to refuse, counted from 0; -1 matches no chunk count, so every
  // call succeeds.
  int fail_at = -1;
  std::vector<std::string> chunks;
  base::Status Write(std::span<const std::byte> data) override {
    // The count is cast to int because a comparison with -1 in an unsigned type would turn it into
    // a huge number. A refused call stores no chunk, so the count stays at fail_at and the calls
    // after it are refused too.
    if (static_cast<int>(chunks.size()) == fail_at) return base::Fail(base::ErrorKind::kIo, "disk full");
    if (fail_at >= 0 && static_cast<int>(chunks.size()) > fail_at) ADD_FAILURE() << "written after a failure";
    chunks.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Ok();
  }
};

TEST(MetricsTest, WriteGoesThroughABufferAndStopsAtTheFirstError) {
  Metrics m;
  Family& f = m.Gauge("brevane_job_enabled", "1 when the job runs on its schedule.");
  // These lines come to about 19 KB and the label below adds 9,000 bytes, so the output spans
  // several chunks and also holds one line that cannot fit the buffer whole.
  for (int i = 0; i < 500; ++i) f.Add(i, {"job", "job-" + std::to_string(i)});
  m.Gauge("brevane_long", "a label longer than the buffer").Add(1, {"job", std::string(9000, 'x')});
  ChunkWriter w;
  ASSERT_TRUE(m.Write(w));
  std::string joined;
  for (const auto& c : w.chunks) joined += c;
  // Wherever the chunks are cut, joining them must give the text back with nothing lost, repeated
  // or reordered.
  EXPECT_EQ(joined, m.Text());
  EXPECT_GT(w.chunks.size(), 3u);
  EXPECT_LT(w.chunks.size(), 12u);  // buffered, not one write per line

  ChunkWriter bad;
  bad.fail_at = 1;
  auto st = m.Write(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(bad.chunks.size(), 1u);
}

using namespace std::chrono_literals;
using store::RunStatus;

class MetricsBuildTest : public store::recfix::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    clock_ = base::FromCivil(base::CivilTime{2026, 12, 14, 12, 0, 0, 0}, base::Zone::UTC());
    c_.store = store_.get();
    c_.runner = &src_;
    // The checker reads clock_ at each call, so a test moves time just by assigning to it.
    c_.now = [this] { return clock_; };
    c_.logf = [](const std::string&) {};
  }
  store::Job Job(const std::string& name, const std::string& schedule, bool enabled = true) {
    store::Job j = MakeJob(name);
    j.schedule = schedule;
    j.enabled = enabled;
    EXPECT_TRUE(store_->UpdateJob(j));
    // The creation time is set by SQL to 48 hours before the test clock, which makes the job older
    // than the runs the tests add (the oldest starts 30 hours back). The job is then read again,
    // since j does not hold that time.
    Sql("UPDATE jobs SET created_at=" + std::to_string(store::recfix::Unix(clock_ - 48h)) +
        " WHERE id=" + std::to_string(j.id));
    return *store_->GetJob(j.id);
  }
  int64_t AddRun(const store::Job& j, TimePoint start, RunStatus st, int64_t secs, int64_t size,
                 int64_t raw) {
    Run r = NewRun("r" + std::to_string(++n_), j.id, store::recfix::Unix(start), st);
    r.method = j.method;
    // The duration family reports finish minus start, so secs is the value expected there for a
    // finished run.
    r.finished_at = start + std::chrono::seconds(secs);
    r.size_bytes = size;
    r.raw_bytes = raw;
    return Create(r);
  }
  std::string Build(const MetricSources& src) { return c_.Metrics(src).Text(); }

  testing::FakeSource src_;
  // Holds a pointer to src_, so it is declared after it and destroyed before it.
  Checker c_;
  TimePoint clock_;
  int n_ = 0;
};

// Every family from a seeded catalogue, with an escaped job name, compared with the whole text.
TEST_F(MetricsBuildTest, GoldenFamilies) {
  store::Job sales = Job("sales", "0 2 * * *");
  store::Job weird = Job("we\"ird\\\nname", "", true);  // never ran, no schedule
  store::Job off = Job("zeta", "0 2 * * *", false);
  // The newest good run and the newest finished run differ on purpose: success time and sizes come
  // from this one, while status and duration come from the failed run eight hours later.
  int64_t good = AddRun(sales, clock_ - 10h, RunStatus::kSuccess, 90, 1000, 4000);
  AddRun(sales, clock_ - 2h, RunStatus::kFailed, 30, 0, 0);
  Sql("UPDATE runs SET verify_status='ok', verified_at=" + std::to_string(store::recfix::Unix(clock_ - 9h)) +
      " WHERE id=" + std::to_string(good));
  AddRun(off, clock_ - 30h, RunStatus::kPartial, 60, 10, 20);
  AddRun(off, clock_ - 1h, RunStatus::kRunning, 0, 0, 0);
  // The running family asks the runner and not the catalogue, so the run stored as running above
  // does not by itself set it to 1.
  src_.running = {off.id};
  // Backup, restore and verify start at zero and other kinds are added as they turn up, in sorted
  // order: backup 2, copy 1, restore 0, verify 1.
  src_.tasks = {{"verify"}, {"backup"}, {"copy"}, {"backup"}};
  src_.statuses = {{sales.id, "sales", "srv-sales", "", "streaming", 12.5, 3, clock_ - 1min, "", "",
                    "binlogs b.000011 → b.000012 are missing"}};
  ASSERT_TRUE(store_->SetKV("monitor_incidents",
                            R"([{"kind":"stale","job_id":)" + std::to_string(off.id) +
                                R"(,"job":"zeta","since":"2026-12-13T03:00:00Z","notified":true}])"));
  int64_t local = AddStorage("disk");
  int64_t blank = AddStorage("blank");
  AddStorage("remote", "s3");
  store::Storage st = *store_->GetStorage(local);
  // The path is trimmed before the disk is asked, so this becomes /srv/backups. The blank one
  // below trims to nothing and gets no free or total sample.
  st.config = {{"path", "  /srv/backups \n"}};
  ASSERT_TRUE(store_->UpdateStorage(st));
  st = *store_->GetStorage(blank);
  st.config = {{"path", "  "}};
  ASSERT_TRUE(store_->UpdateStorage(st));
  AddLoc(good, local, store::LocationStatus::kOk, 1000);
  std::vector<std::string> asked;
  c_.disk = [&](const std::string& path) -> base::Result<DiskSpace> {
    // Records every path asked for, so the test can check which file systems were queried and in
    // what order.
    asked.push_back(path);
    if (path == "/data") return DiskSpace{5000, 1250};
    return DiskSpace{8000, 2000};
  };
  auto agent = [](const char* name, const char* key) {
    store::Agent a;
    a.name = name;
    a.key_prefix = key;
    a.key_hash = key;
    return a;
  };
  store::Agent edge = agent("edge", "k1"), never = agent("never", "k2");
  ASSERT_TRUE(store_->CreateAgent(edge));
  ASSERT_TRUE(store_->CreateAgent(never));
  ASSERT_TRUE(store_->AgentSeen(edge.id, clock_ - 5min, "10.0.0.2", "1.0", "edge-host", "linux"));
  auto peer = [](const char* name, const char* key, const char* addr) {
    store::WGPeer p;
    p.name = name;
    p.public_key = key;
    p.address = addr;
    return p;
  };
  store::WGPeer p1 = peer("laptop", "k1", "10.66.0.2"), p2 = peer("phone", "k2", "10.66.0.3");
  ASSERT_TRUE(store_->CreateWGPeer(p1));
  ASSERT_TRUE(store_->CreateWGPeer(p2));

  MetricSources src;
  src.version = "1.2.3";
  src.started = clock_ - 1h;
  src.data_dir = "/data";
  src.agent_online = [&](int64_t id) { return id == edge.id; };
  src.wireguard = [&] {
    MetricSources::WireGuardState wg;
    wg.up = true;
    // Only the laptop has a state. The phone falls back to a default PeerState, which gives an
    // online sample of 0 and no handshake sample.
    wg.peers[p1.id] = {true, clock_ - 30s};
    return wg;
  };
  std::string text = Build(src);
  std::string info = "brevane_build_info{version=\"1.2.3\",compiler=\"gcc " __VERSION__ "\",os=\"" +
                     RuntimeOS() + "\",arch=\"" + RuntimeArch() + "\"} 1\n";
  ASSERT_NE(text.find(info), std::string::npos) << text;
  // The build information depends on the compiler and machine, so it is checked separately and the
  // golden file covers only what follows it.
  std::string rest = text.substr(text.find(info) + info.size());
  std::ifstream golden(testutil::SourceDir() + "/internal/monitor/testdata/metrics.golden");
  ASSERT_TRUE(golden.is_open());
  std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, want);
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/backups", "/data"}));
  ExpectPromtoolAccepts(text);
}

// The per-job samples that the catalogue decides are kept from one request to the next while its
// content stays the same, and the text answered last while every sample does; after every kind of
// change (a write of each thing they are made of, the clock, the runner's state and zone) the
// answer is the one a checker that keeps nothing makes.
TEST_F(MetricsBuildTest, KeptSamplesAnswerAsAFreshBuildAfterEveryChange) {
  store::Job sales = Job("sales", "0 2 * * *");
  store::Job hourly = Job("hourly", "5 * * * *");
  store::Job off = Job("zeta", "0 2 * * *", false);
  const int64_t good = AddRun(sales, clock_ - 10h, RunStatus::kSuccess, 90, 1000, 4000);
  AddRun(hourly, clock_ - 30min, RunStatus::kSuccess, 20, 10, 40);
  // The first read after a commit carries no epoch (it cannot tell that the content is one); the
  // next one does. Without an epoch nothing would be kept.
  store_->ContentEpoch();
  ASSERT_NE(store_->ContentEpoch(), 0u);
  MetricSources src;
  // What a checker that has kept nothing yet answers.
  auto fresh = [&] {
    // A new Checker has no kept samples or text, yet it shares the store, runner and clock with
    // c_, so any difference comes from what c_ kept.
    Checker c;
    c.store = store_.get();
    c.runner = &src_;
    c.now = [this] { return clock_; };
    c.logf = [](const std::string&) {};
    return c.Metrics(src).Text();
  };
  src.version = "1.2.3";
  const std::string hourly_stale =
      "brevane_job_stale{job=\"hourly\",server=\"srv-hourly\",method=\"" + hourly.method + "\"} ";
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  // The changes add up: each is made on top of those before it, and the lambdas capture by
  // reference, so they see the clock and ids as they are when run.
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"a newer good run", [&] { AddRun(sales, clock_ - 1h, RunStatus::kSuccess, 60, 2000, 8000); }},
      {"a failed run", [&] { AddRun(hourly, clock_ - 10min, RunStatus::kFailed, 5, 0, 0); }},
      {"a verification", [&] {
         Sql("UPDATE runs SET verify_status='failed', verified_at=" +
             std::to_string(store::recfix::Unix(clock_ - 5min)) + " WHERE id=" + std::to_string(good));
       }},
      {"the clock past a due time", [&] { clock_ += 3h; }},
      {"a backup starting", [&] { src_.running = {sales.id}; }},
      {"the runner's zone", [&] { src_.zone = *base::LoadZone("Asia/Kolkata"); }},
      {"the grace period", [&] {
         store::Settings s = store_->GetSettings();
         s.stale_grace_minutes = 240;
         ASSERT_TRUE(store_->SaveSettings(s));
       }},
      {"a job renamed and enabled", [&] {
         store::Job j = *store_->GetJob(off.id);
         // The labels are kept already escaped with each job, so a new name, here with quotes,
         // must reach every per-job line and not just the enabled one.
         j.name = "zeta \"two\"";
         j.enabled = true;
         ASSERT_TRUE(store_->UpdateJob(j));
       }},
      {"a job's schedule", [&] {
         store::Job j = *store_->GetJob(hourly.id);
         j.schedule = "*/10 * * * *";
         ASSERT_TRUE(store_->UpdateJob(j));
       }},
      {"a run deleted", [&] { Sql("DELETE FROM runs WHERE id=" + std::to_string(good)); }},
      {"a new job", [&] { Job("new", "0 3 * * *"); }},
      {"a backup ending", [&] { src_.running = {}; }},
  };
  EXPECT_EQ(Build(src), fresh());
  for (const Change& change : changes) {
    change.make();
    // Three times: the answers made while the content is new, and those made from what they kept.
    const std::string want = fresh();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Build(src), want) << "answer " << i << " after " << change.what;
      // Compares the strings and not the pointers: MetricsText may return the text it made before
      // when every sample is the same.
      EXPECT_EQ(*c_.MetricsText(src), want) << "shared answer " << i << " after " << change.what;
    }
    if (change.what == "the clock past a due time") {
      // The change seen: the hourly job's newest good backup is now overdue.
      EXPECT_NE(want.find(hourly_stale + "1\n"), std::string::npos) << want;
    }
    if (change.what == "a backup starting") {
      EXPECT_NE(want.find("brevane_job_running{job=\"sales\",server=\"srv-sales\",method=\"" + sales.method + "\"} 1\n"),
                std::string::npos)
          << want;
    }
  }
}

// With nothing in the catalogue and no managers: only the families that always have samples.
TEST_F(MetricsBuildTest, EmptyCatalogue) {
  MetricSources src;
  src.version = "1.2.3";
  std::string text = Build(src);
  std::vector<std::string> names;
  // The marker is 7 characters long, so the name starts at at + 7 and ends at the next space;
  // stepping on by 7 keeps the search from finding the same marker again.
  for (size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; at += 7)
    names.push_back(text.substr(at + 7, text.find(' ', at + 7) - at - 7));
  // The per-job, storage and log archive families are created too, but without samples they are
  // not written. The start time is missing because started is zero.
  EXPECT_EQ(names, (std::vector<std::string>{"brevane_build_info", "brevane_catalog_backups",
                                             "brevane_tasks_running", "brevane_alerts_open"}));
  EXPECT_NE(text.find("brevane_tasks_running{kind=\"backup\"} 0\nbrevane_tasks_running{kind=\"restore\"} 0\n"
                      "brevane_tasks_running{kind=\"verify\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("brevane_alerts_open{kind=\"binlog_lag\"} 0\nbrevane_alerts_open{kind=\"stale\"} 0\n"),
            std::string::npos);
  // A failing disk leaves the data-directory families out.
  c_.disk = [](const std::string&) -> base::Result<DiskSpace> {
    return base::Fail(base::ErrorKind::kIo, "no");
  };
  // Both are needed to reach the failing call: with an empty data_dir the disk is not asked at
  // all, as in the first build.
  src.data_dir = "/data";
  EXPECT_EQ(Build(src).find("brevane_data_dir"), std::string::npos);
  ExpectPromtoolAccepts(text);
}

}  // namespace
}  // namespace brevane::monitor
