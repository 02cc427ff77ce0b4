// The runner's side of a point-in-time recovery with a fake engine: the choice of the base, the
// archived files offered to the engine, fetching a stored file from the first storage that holds
// it intact, and the pins of a restore whose file being received was closed meanwhile.

#include "internal/runner/pitr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/engine/logarchive.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

using testutil::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TimePoint TimeAt(int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

// Makes a successful run with its consistency point in meta, in seconds, where
// engine::ConsistentAt finds it. The start is set 10 seconds earlier, so RunAt(2, 300) starts at
// 290. A non-empty refuse text is stored in meta too and makes FakeArchiver::Base reject the run
// with that text.
store::Run RunAt(int64_t id, int64_t consistent, std::string refuse = "") {
  store::Run r;
  r.id = id;
  r.status = store::RunStatus::kSuccess;
  r.started_at = TimeAt(consistent - 10);
  r.meta["consistent_at"] = consistent;
  if (!refuse.empty()) r.meta["refuse"] = refuse;
  return r;
}

// What the fakes and the test tell each other. The runner gets its streams and checks from the
// factory methods of FakeArchiver and the test never holds them, so whatever they observe has to
// land here. The counters are atomic because a restore goes on after StartRestore has returned.
struct Shared {
  Runner* r = nullptr;
  store::Store* db = nullptr;
  // The test sets it as a template before the restore starts. Snapshot then replaces it with the
  // record it added, so afterwards its id is the one to look for in the checks and the pins.
  std::optional<store::LogFile> late;  // recorded when the snapshot finds the file closed
  std::atomic<int> plans{0};
  std::atomic<int> snapshots{0};
  std::atomic<bool> late_pinned{false};
  std::atomic<int> late_added{0};
};

// A log stream without a server: a file the test writes into the staging directory counts as
// closed, is sealed from its size on disk, and is deleted once the runner reports it archived.
class FakeStream final : public engine::LogStream {
 public:
  FakeStream(engine::LogHost h, Shared& s) : s_(s), h_(std::move(h)) {}
  void Archived(const std::string& name) override {
    // Removing the file is what keeps Closed from offering it again. A failed removal is ignored.
    std::error_code ec;
    fs::remove(fs::path(h_.dir) / name, ec);
  }
  std::vector<std::string> Closed() override {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms turn a missing or unreadable directory into a shorter or empty list
    // instead of an exception. Names with a leading dot are passed over, and the sort below is
    // needed because directory order is unspecified.
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (!n.starts_with(".") && it->is_regular_file()) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  engine::LogCurrent Current() override {
    // A fixed name, which the first plan takes as its partial file and under which Snapshot later
    // records the closed file.
    return engine::LogCurrent{.name = "f.000009", .size = 10, .events = true};
  }
  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger&) override {}
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr&, const store::Job&,
                                         const std::string& name) override {
    // The file must still be in the staging directory, since file_size throws otherwise. The times
    // are constants 60 seconds apart, whatever the content.
    const auto size = static_cast<int64_t>(fs::file_size(fs::path(h_.dir) / name));
    return engine::LogFileInfo{.seq = 1, .first = TimeAt(1700000000), .last = TimeAt(1700000060), .size = size};
  }
  base::Status Session(const base::ContextPtr& ctx, const store::Job&, const store::Server&,
                       engine::WakeQueue&) override {
    // Reports streaming at once and then blocks until the context ends, so the session lasts as
    // long as the runner wants it and writes no log file itself.
    h_.update([](engine::LogStatus& s) { s.state = engine::kArchiverStreaming; });
    ctx->Wait();
    return ctx->Err();
  }
  // The file being received was closed and archived just now: the catalogue gets a new record.
  base::Result<engine::LogSnapshot> Snapshot(const std::string&) override {
    ++s_.snapshots;
    if (s_.late) {
      store::LogFile f = *s_.late;
      // The ids of the record and of its locations are cleared so that the catalogue takes them as
      // new. Path, checksums and storages stay those of the template, so fetching this record
      // reads the bytes already stored for f.000001.
      f.id = 0;
      f.file_name = "f.000009";
      for (auto& l : f.locations) l.id = 0;
      EXPECT_TRUE(s_.db->AddLogFile(f));
      s_.late = f;
      ++s_.late_added;
    }
    // The name has moved on from f.000009, the partial file of the first plan, which shows that
    // the planned file is no longer the one being received.
    return engine::LogSnapshot{.name = "f.000010"};
  }

 private:
  Shared& s_;
  engine::LogHost h_;
};

class FakeCheck final : public engine::LogCheck {
 public:
  FakeCheck(Shared& s, engine::LogPlan p) : s_(s), plan_(std::move(p)) {}
  base::Result<bool> Add(const engine::LocalLog& log) override {
    // The pin has to be sampled here, while the restore is still running, because it is gone once
    // the restore ends. log.file is tested first since a local log may come without a catalogue
    // record.
    if (log.file && s_.late && log.file->id == s_.late->id) s_.late_pinned = s_.r->logFileInUse(log.file->id);
    files_.push_back(log);
    return false;
  }
  base::Result<engine::Replay> Finish() override {
    return engine::Replay{.plan = plan_, .files = files_, .stop = "end"};
  }

 private:
  Shared& s_;
  engine::LogPlan plan_;
  std::vector<engine::LocalLog> files_;
};

// The engine side the runner sees. It holds no state of its own, so its const methods can still
// count and record through the reference to Shared.
class FakeArchiver final : public engine::LogArchiver {
 public:
  explicit FakeArchiver(Shared& s) : s_(s) {}
  base::Result<engine::LogBase> Base(const store::Run& run, const engine::PITRTarget&) const override {
    // The refusal text becomes the whole error message, which lets the test of the base choice
    // tell which refusal was reported.
    if (auto it = run.meta.find("refuse"); it != run.meta.end())
      return base::Fail(base::ErrorKind::kInvalid, "{}", it->second.get<std::string>());
    return engine::LogBase{.run = run, .from = "f.000001:4", .consistent_at = engine::ConsistentAt(run)};
  }
  base::Status CheckTarget(engine::PITRTarget&) const override { return base::Ok(); }
  engine::LogInfo LogInfo() const override {
    return engine::LogInfo{
        .name = "fake log", .file = "f", .files = "fs", .prefix = "fake", .targets = {"latest"}};
  }
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env&, const engine::LogPlan& plan) const override {
    return std::make_unique<FakeCheck>(s_, plan);
  }
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override {
    return std::make_unique<FakeStream>(host, s_);
  }
  // Every file on offer; the file being received only on the first plan.
  base::Result<engine::LogPlan> Plan(const engine::PlanInput& in) const override {
    engine::LogPlan p{.target = in.target, .base = in.base, .files = in.files};
    // The counter goes up on every call, even without a current file, because it stands first in
    // the condition. Call one sees 0 and sets partial to f.000009; call two sees 1 and leaves it
    // empty, so the restore has nothing more to snapshot and cannot plan in circles.
    if (s_.plans++ == 0 && !in.current.name.empty()) p.partial = in.current.name;
    for (const auto& f : p.files) p.bytes += f.size_bytes;
    return p;
  }
  base::Status Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const override {
    // Nothing is applied to a server: these tests cover planning, fetching and pins, not the
    // replayed rows.
    return base::Ok();
  }

 private:
  Shared& s_;
};

TEST(PitrBase, TheLatestConsistentUsableRunWinsAndRefusalsAreReported) {
  Shared s;
  FakeArchiver fake(s);
  const engine::PITRTarget latest{.type = "latest"};
  struct Case {
    std::string name;
    std::vector<store::Run> runs;
    int64_t want_id;  // 0: an error
    std::string error;
  };
  // Its consistency point is later than that of every other run in the table, so only its status
  // can keep it from being chosen.
  store::Run failed = RunAt(9, 5000);
  failed.status = store::RunStatus::kFailed;
  // The runs are listed as the runner would pass them, newest first. With consistency points 100,
  // 300 and 200 for ids 3, 2 and 1, run 2 wins although it is neither first nor last; at 300
  // against 300 the one listed first, 5, stays. When all are refused, the text in parentheses
  // comes from the last run asked.
  const std::vector<Case> cases = {
      {"none", {}, 0, "no backup can be used as a base"},
      {"only a failed run", {failed}, 0, "no backup can be used as a base"},
      {"latest consistency wins", {RunAt(3, 100), RunAt(2, 300), RunAt(1, 200)}, 2, ""},
      {"a tie keeps the newer", {RunAt(5, 300), RunAt(4, 300)}, 5, ""},
      {"refused runs skipped", {RunAt(7, 900, "too new"), RunAt(6, 100)}, 6, ""},
      {"every run refused: the last refusal",
       {RunAt(8, 900, "first refusal"), RunAt(7, 800, "oldest refusal")},
       0,
       "no backup can be used as a base (oldest refusal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = selectPITRBase(fake, c.runs, nullptr, latest);
    if (c.want_id == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->run.id, c.want_id);
    }
  }
  // The usable filter passes a run over before its engine is asked.
  auto filtered = selectPITRBase(
      fake, {RunAt(2, 300), RunAt(1, 200)}, [](const store::Run& r) { return r.id != 2; }, latest);
  // Without the filter run 2 would win with 300 against 200, so getting run 1 shows that the
  // filter was applied.
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->run.id, 1);
}

TEST(PitrFiles, OnlyFilesWithAnOkCopyOnAnExistingStorageAreOffered) {
  // Builds a file from pairs of storage id and status; a missing id stands for a copy whose
  // storage no longer exists.
  auto file = [](int64_t id, std::vector<std::pair<std::optional<int64_t>, std::string>> locs) {
    store::LogFile f;
    f.id = id;
    for (auto& [sid, st] : locs) {
      store::LogLocation l;
      l.storage_id = sid;
      l.status = st;
      f.locations.push_back(l);
    }
    return f;
  };
  auto out = offeredLogFiles({file(1, {{7, "ok"}}), file(2, {{std::nullopt, "ok"}}), file(3, {{7, "failed"}}),
                              file(4, {{7, "failed"}, {8, "ok"}}), file(5, {})});
  std::vector<int64_t> ids;
  for (const auto& f : out) ids.push_back(f.id);
  // File 2 has an ok copy but no storage, file 3 only a failed copy, file 5 none at all. File 4
  // stays in because one ok copy is enough, and the input order is kept.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4}));
}

// A job archiving through the fake engine onto two local storages, with one archived file.
struct PitrWorld {
  RunnerFixture f;
  Shared s;
  FakeArchiver fake{s};
  store::Server server;
  store::Storage a, b;
  store::Job job;
  store::LogFile rec;

  PitrWorld() {
    // The fakes reach back into this fixture: Snapshot adds to its catalogue and FakeCheck asks
    // its runner about pins.
    s.r = f.r.get();
    s.db = f.db.get();
    // Only this method name is given the fake archiver, so the job below and the run of the
    // restore test both have to use it.
    f.r->log_archiver_of = [this](std::string_view m) -> const engine::LogArchiver* {
      return m == "mysqldump" ? &fake : nullptr;
    };
    // Short, so that the waits in Archive end soon after a file is dropped into the staging
    // directory.
    f.r->archive_upload_every = 50ms;
    server.name = "db1";
    server.engine = "mysql";
    server.host = "127.0.0.1";
    server.port = 1;
    server.password = "pw-secret";
    EXPECT_TRUE(f.db->CreateServer(server));
    a = f.LocalStorage("a");
    b = f.LocalStorage("b");
    job.uuid = newUUID();
    job.name = "Orders";
    job.server_id = server.id;
    job.method = "mysqldump";
    // With compression and encryption on, the stored copy differs from the received bytes, so a
    // fetch has to decode it and the two checksums cover different data.
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = "correct horse";
    job.options.binlog_archive = true;
    // The order matters: the fetch test relies on a being tried before b and on a's copy being the
    // first location.
    for (const auto* st : {&a, &b}) {
      store::JobTarget t;
      t.storage_id = st->id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
  }
  // The prefix has to agree with the one FakeArchiver::LogInfo returns, or the file would be
  // written where no stream looks.
  fs::path Stage() const { return fs::path(f.r->data_dir) / "staging" / ("fake-" + std::to_string(job.id)); }
  // Starts the archiver and has it store one file on both storages.
  void Archive(const std::string& content) {
    f.r->SyncArchivers();
    // The runner creates this directory, so writing before it exists would fail. An ASSERT here
    // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WaitFor([&] { return fs::is_directory(Stage()); }));
    testutil::WriteFile(Stage() / "f.000001", content);
    ASSERT_TRUE(WaitFor([&] {
      auto l = f.db->ListLogFiles(job.uuid);
      return l && l->size() == 1 && l->front().locations.size() == 2 &&
             l->front().locations[0].status == "ok" && l->front().locations[1].status == "ok";
    }));
    // Taken only after both copies are ok, so the record has its final path, checksums and
    // locations.
    rec = f.db->ListLogFiles(job.uuid)->front();
  }
  // Valid only after Archive has filled rec.
  fs::path Copy(const store::Storage& st) const { return fs::path(st.config.at("path")) / rec.path; }
};

// The steps build on each other through the files on disk: first both copies are intact, then a is
// damaged, then both, and at the end a is repaired while b stays damaged.
TEST(PitrFetch, TheFirstIntactCopyIsDecodedAndDamagedCopiesAreNamed) {
  PitrWorld w;
  const std::string content(300000, 'q');
  ASSERT_NO_FATAL_FAILURE(w.Archive(content));
  const std::string out = (w.f.dir.path() / "fetched").string();

  // Both copies intact: decoded to the received bytes with the file's own passphrase.
  ASSERT_TRUE(w.f.r->fetchLogFile(base::Background(), nullptr, w.rec, out, "some other pass"));
  EXPECT_EQ(testutil::ReadFile(out), content);
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0600));

  // The copy on a damaged in its last byte: b delivers.
  std::string stored = testutil::ReadFile(w.Copy(w.a));
  std::string damaged = stored;
  // XOR with a non-zero value changes the byte whatever it was, which writing a fixed value could
  // not promise.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  testutil::WriteFile(w.Copy(w.a), damaged);
  // Without this the next comparison could pass on the file left by the first fetch.
  fs::remove(out);
  ASSERT_TRUE(w.f.r->fetchLogFile(base::Background(), nullptr, w.rec, out, ""));
  EXPECT_EQ(testutil::ReadFile(out), content);

  // Both damaged: the error names the last storage tried.
  testutil::WriteFile(w.Copy(w.b), damaged);
  auto bad = w.f.r->fetchLogFile(base::Background(), nullptr, w.rec, out, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("b: "));

  // A record whose copies are all gone from the catalogue: nothing qualifies.
  store::LogFile none = w.rec;
  none.locations.clear();
  auto nothing = w.f.r->fetchLogFile(base::Background(), nullptr, none, out, "");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "no storage holds this file");

  // A stored copy that decodes but differs from the recorded stored checksum.
  testutil::WriteFile(w.Copy(w.a), stored);
  store::LogFile wrong = w.rec;
  // Keeps only a's copy, since b's is still damaged and would otherwise supply the last error.
  wrong.locations.resize(1);
  wrong.sha256 = std::string(64, '0');
  auto mism = w.f.r->fetchLogFile(base::Background(), nullptr, wrong, out, "");
  ASSERT_FALSE(mism);
  EXPECT_EQ(mism.error().Message(), "a: checksum mismatch of the stored file");
  // The stored checksum is put back so that the fetch gets past it and reaches the comparison of
  // the decoded bytes, where raw_sha256 is now the wrong one.
  wrong.sha256 = w.rec.sha256;
  wrong.raw_sha256 = std::string(64, '1');
  mism = w.f.r->fetchLogFile(base::Background(), nullptr, wrong, out, "");
  ASSERT_FALSE(mism);
  EXPECT_EQ(mism.error().Message(), "a: checksum mismatch of the decoded file");
}

TEST(PitrRestore, AFileClosedMeanwhileIsPlannedAgainAndItsNewFilesArePinned) {
  PitrWorld w;
  ASSERT_NO_FATAL_FAILURE(w.Archive(std::string(1000, 'z')));
  // Set after Archive, because the late record needs the path and locations of a file that is
  // really stored. The first plan has f.000001 with f.000009 as partial; Snapshot then records
  // f.000009 as archived, and the second plan offers both as files.
  w.s.late = w.rec;

  store::Run run;
  run.uuid = newUUID();
  run.job_id = w.job.id;
  run.job_uuid = w.job.uuid;
  run.job_name = w.job.name;
  run.server_id = w.server.id;
  run.method = "mysqldump";
  run.type = store::RunType::kFull;
  run.status = store::RunStatus::kSuccess;
  // Dated an hour before the log file's record, as a base has to come before the logs replayed
  // over it.
  run.started_at = w.rec.created_at - 1h;
  run.finished_at = run.started_at;
  run.dir_name = "20260101-000000-full";
  store::DBEntry shop;
  shop.name = "shop";
  run.databases = {shop};
  ASSERT_TRUE(w.f.db->CreateRun(run));
  store::RunLocation loc;
  loc.run_id = run.id;
  loc.storage_id = w.a.id;
  loc.path = run.RelDir();
  // The catalogue entry alone makes the run restorable here; no dump is written at this path.
  loc.status = store::LocationStatus::kOk;
  ASSERT_TRUE(w.f.db->AddLocation(loc));

  RestoreRequest req;
  req.target_server_id = w.server.id;
  req.pitr = engine::PITRTarget{.type = "latest"};
  auto started = w.f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  // The first plan's archived file is pinned from the start.
  ASSERT_TRUE(WaitFor([&] {
    // Both conditions are needed: the record can show its final status while the task is still
    // finishing, and the log and the released pins are read right after this wait.
    auto got = w.f.db->GetRestore(started->id);
    return got && got->status != store::RestoreStatus::kRunning &&
           !w.f.r->Task(fmt::format("restore:{}", started->id));
  }));
  const std::string log = testutil::ReadFile(w.f.r->RestoreLogPath(started->id));
  // The lone f is the file word from FakeArchiver::LogInfo, and the escaped bytes are a dash in
  // UTF-8.
  EXPECT_THAT(log, HasSubstr("The f being received was just closed \xe2\x80\x94 planning PITR again"));
  // Exactly one, because the second plan has no partial file left to snapshot.
  EXPECT_EQ(w.s.snapshots.load(), 1);
  EXPECT_EQ(w.s.late_added.load(), 1);
  // The file the second plan added was pinned while it was fetched and checked.
  EXPECT_TRUE(w.s.late_pinned.load()) << log;
  // Every pin ends with the restore.
  EXPECT_FALSE(w.f.r->logFileInUse(w.rec.id));
  // By now late holds the record Snapshot added, so this id differs from the one checked just
  // above.
  EXPECT_FALSE(w.f.r->logFileInUse(w.s.late->id));
}

}  // namespace
}  // namespace brevane::runner
