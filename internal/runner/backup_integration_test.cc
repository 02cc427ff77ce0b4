// Backup runs end to end against the real MariaDB harness, real mariadb-dump and mydumper, a local
// folder and `rclone serve sftp` remotes, checked with the real zstd, age (through a pseudo-terminal)
// and mariadb client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/pipeline/test_support.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using storage::testing::ChildServer;

// Runs real backups through the fixture's runner and judges each by its run record, log,
// notifications and the files at the targets. The tests share one lazily built World with an SFTP
// server and two source databases, while each test has its own RunnerFixture. A test creates
// storages and a job, stores option changes with UpdateJob, starts a run and waits for its end
// before reading results. Content is proved by decoding and reloading a copy, failures by what is
// left behind. Job gives this passphrase to its jobs and Decode enters it into age, so both must
// use the same one.
constexpr const char* kPass = "correct horse battery";

// Runs the mariadb client; the output of a query in batch form.
std::string Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "",
                    const std::string& input = "") {
  // -N drops the column names and -B prints plain tab-separated rows, so the returned text holds
  // values only and can be compared as it is.
  std::vector<std::string> args = {"--host=" + s.host, "--port=" + std::to_string(s.port), "--user=" + s.username,
                                   "--password=" + s.password, "-N", "-B"};
  // With an empty sql the client gets no --execute and reads its statements from stdin; the reload
  // of a dump uses this by passing "" and the dump's path as input.
  if (!sql.empty()) args.push_back("--execute=" + sql);
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  // The command gets a raw pointer to this reader, so it is declared outside the if block and
  // lives until Run has returned.
  std::unique_ptr<base::FileReader> in;
  if (!input.empty()) {
    auto f = base::FileReader::Open(input);
    EXPECT_TRUE(f);
    in = std::move(*f);
    cmd.SetStdin(in.get());
  }
  // A client failure is recorded as a test failure but does not stop the caller, which still gets
  // whatever reached stdout.
  auto st = cmd.Run();
  EXPECT_TRUE(st) << "mariadb " << sql << ": " << err.str;
  return out.str;
}

// What every test of this program shares: the sftp server and the source databases.
struct World {
  testutil::TempDir dir;
  const std::string user = "brv";
  // Random for each process, so finding it in a run log can only mean that the log leaked the
  // password.
  const std::string pass = "pw-" + auth::RandomToken(12);
  std::unique_ptr<ChildServer> sftp;
  // src_db is small and holds t1 and t2, the tables Checksums compares. big_db holds 24000 rows of
  // eight 32-character digests, about 6 MB. Hex digits carry four bits each, so compression cannot
  // bring it much below half, and a bandwidth limit then makes a run last for seconds.
  std::string src_db, big_db;
  // Set as the last step of Setup: a Setup that stopped early is tried again by the next test, and
  // Stop drops the databases only after a complete one.
  bool ready = false;
  std::mutex mu;

  std::string Served() const { return (dir.path() / "sftp").string(); }

  // The first caller builds everything and later callers return at once. False makes the calling
  // test skip; if the cause was the SFTP server, a failure has been recorded as well, so that case
  // does not pass unnoticed.
  bool Setup() {
    std::lock_guard lock(mu);
    if (ready) return true;
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    // An empty name is taken to mean that no harness is running, which skips the tests instead of
    // failing them.
    if (root.name.empty()) return false;
    fs::create_directories(Served());
    sftp = std::make_unique<ChildServer>();
    if (!storage::testing::StartRcloneSftp(*sftp, Served(), user, pass, (dir.path() / "sftp-cache").string())) {
      ADD_FAILURE() << "rclone serve sftp did not start: " << sftp->Output();
      return false;
    }
    src_db = dbconn::testenv::Unique("rt_src");
    big_db = dbconn::testenv::Unique("rt_big");
    Mariadb(root, "CREATE DATABASE " + src_db + "; CREATE DATABASE " + big_db);
    // The seq_1_to_N tables belong to MariaDB's Sequence engine and produce rows without a loop.
    // The é and the fractions from seq / 7 are values that a wrong character set or a lossy number
    // format would alter, which the checksum comparison would show. The fixed DATETIME keeps the
    // data independent of the clock.
    Mariadb(root,
            "CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64), n DOUBLE);"
            "CREATE TABLE t2 (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT, at DATETIME);"
            "INSERT INTO t1 SELECT seq, CONCAT('row-', seq, '-é'), seq / 7 FROM seq_1_to_3000;"
            "INSERT INTO t2 (body, at) SELECT REPEAT(MD5(seq), 5), '2024-01-02 03:04:05' FROM seq_1_to_800;",
            src_db);
    // Incompressible enough that a bandwidth-limited upload takes several seconds.
    Mariadb(root,
            "CREATE TABLE big (id INT PRIMARY KEY, b TEXT);"
            "INSERT INTO big SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()),"
            " MD5(RAND()), MD5(RAND()), MD5(RAND())) FROM seq_1_to_24000;",
            big_db);
    ready = true;
    return true;
  }
  void Stop() {
    std::lock_guard lock(mu);
    // The pointer is null when no test got as far as starting the server, for instance when all
    // were skipped.
    if (sftp) sftp->Stop();
    if (ready) {
      store::Server root = dbconn::testenv::Root(Instance::kPrimary);
      Mariadb(root, "DROP DATABASE IF EXISTS " + src_db + "; DROP DATABASE IF EXISTS " + big_db);
    }
  }
};

// The object is built on the first call and never destroyed, so its server and databases are taken
// down by StopWorld and not during static destruction. Building it starts nothing; that is left to
// Setup.
World& TheWorld() {
  static World* w = new World();
  return *w;
}

// Google Test calls TearDown once after the last test, so the server and databases outlive the
// individual tests that share them.
class StopWorld : public ::testing::Environment {
 public:
  void TearDown() override { TheWorld().Stop(); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. Google Test takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const stop_world = ::testing::AddGlobalTestEnvironment(new StopWorld);

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper function it would leave only the helper and SetUp would carry on.
#define BRV_REQUIRE_WORLD()                                                              \
  do {                                                                                   \
    if (!TheWorld().Setup()) GTEST_SKIP() << "the MariaDB harness is not running";        \
  } while (0)

class BackupIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  // The catalogue row that jobs refer to. It uses the harness's backup account, while the tests
  // create and reload databases with the root account.
  store::Server server;

  void SetUp() override {
    BRV_REQUIRE_WORLD();
    server = dbconn::testenv::Backup(Instance::kPrimary);
    // Zero marks the row as new; after CreateServer the same object holds the id that Job copies
    // into server_id.
    server.id = 0;
    server.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server));
    // A short poll keeps runs from waiting long for a slot. The test that measures the slot delay
    // sets its own value.
    f.r->slot_poll = 100ms;
  }

  // Port 0 means the shared server; another port addresses a server the test runs itself, or none
  // at all. Without a folder a random one is chosen, so storages in the same served tree do not
  // see each other's run folders.
  store::Storage Sftp(const std::string& name, int port = 0, const std::string& folder = "") {
    auto& w = TheWorld();
    store::Storage s;
    s.name = name;
    s.type = "sftp";
    s.config = {{"host", "127.0.0.1"},
                {"port", std::to_string(port ? port : w.sftp->port())},
                {"user", w.user},
                {"pass", w.pass},
                {"folder", folder.empty() ? "f-" + auth::RandomToken(6) : folder}};
    EXPECT_TRUE(f.db->CreateStorage(s));
    return s;
  }
  // Valid only for storages on the shared server, because it starts from that server's root. A
  // storage on another port must be looked up under the folder that its own server serves.
  std::string SftpFolderOf(const store::Storage& s) const { return TheWorld().Served() + "/" + s.config.at("folder"); }

  // Stores an encrypted zstd job limited to the listed databases, or to src_db when the list is
  // empty. StartBackup is given just the job's id, so options changed on the returned copy have no
  // effect until UpdateJob has stored them.
  store::Job Job(const std::string& name, const std::string& method, std::vector<store::Storage> targets,
                 std::vector<std::string> dbs = {}) {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = server.id;
    job.method = method;
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = dbs.empty() ? std::vector<std::string>{TheWorld().src_db} : dbs;
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = kPass;
    job.threads = 2;
    job.notify_failure = true;
    job.notify_success = true;
    // The order of the targets matters, as tests later pick run.locations by the same index.
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  // Starts a run and waits until its task has ended (mydumper's rare failures on the shared test
  // servers are retried once by the fixture).
  store::Run RunNow(const store::Job& job, std::chrono::seconds limit = 180s) { return f.RunBackup(job, "full", limit); }
  // Polls against the steady clock, so a change of the wall clock cannot shorten or stretch the
  // limit. Reaching the limit is recorded as a failure but returns normally, and the caller then
  // reads an unfinished run.
  void WaitDone(int64_t job_id, std::chrono::seconds limit = 180s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (f.r->IsJobRunning(job_id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(f.r->IsJobRunning(job_id));
  }
  std::string Log(const store::Run& run) { return testutil::ReadFile(f.r->RunLogPath(run.id)); }

  // Decodes a stored file with the standard tools: age -d, then zstd -d.
  std::string Decode(const std::string& stored, const std::string& out) {
    // The suffix decides how many steps are needed. For a name ending in .sql.zst.age and out
    // dump.sql, age writes dump.sql.zst and zstd turns that into dump.sql; without .zst, age
    // writes straight to out.
    bool zst = stored.ends_with(".zst.age");
    auto a = pipeline::testing::RunWithPassphrase({"age", "-d", "-o", zst ? out + ".zst" : out, stored}, kPass);
    EXPECT_EQ(a.exit_code, 0) << a.output;
    if (!zst) return out;
    auto z = pipeline::testing::RunTool({"zstd", "-d", "-q", "-f", "-o", out, out + ".zst"});
    EXPECT_EQ(z.exit_code, 0) << z.output;
    return out;
  }

  // CHECKSUM TABLE prints the qualified table name before each sum. The database name is replaced
  // by DB, so rt_src....t1 and rt_reload....t1 both become DB.t1 and the two outputs are equal
  // exactly when the sums are.
  std::string Checksums(const store::Server& s, const std::string& db) {
    std::string out = Mariadb(s, "CHECKSUM TABLE " + db + ".t1, " + db + ".t2");
    return std::regex_replace(out, std::regex(db + "\\."), "DB.");
  }
};

// The manifest's members, in order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  // ordered_json keeps the members as they stand in the text. The plain json type would sort them
  // by name and the order could not be checked.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(BackupIT, EveryMethodAndModeStoresWhatReloadsIdentically) {
  struct Case {
    std::string method;
    std::string mode;  // direct, streamed, staged
  } cases[] = {{"mysqldump", "direct"}, {"mysqldump", "streamed"}, {"mysqldump", "staged"},
               {"mydumper", "direct"},  {"mydumper", "streamed"},  {"mydumper", "staged"}};
  store::Server target = dbconn::testenv::Root(Instance::kSecond);
  store::Server source = dbconn::testenv::Root(Instance::kPrimary);
  // Taken once, since the source tables do not change while the cases run; each reload is compared
  // with this same text.
  const std::string want = Checksums(source, TheWorld().src_db);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.mode);
    std::vector<store::Storage> targets;
    // The mode follows from the targets and one option: a local folder beside an SFTP target for
    // direct, two SFTP targets for the others, and stream_upload to tell streamed from staged.
    if (c.mode == "direct") {
      targets = {f.LocalStorage("local-" + std::to_string(n)), Sftp("sftp-" + std::to_string(n))};
    } else {
      targets = {Sftp("sftpA-" + std::to_string(n)), Sftp("sftpB-" + std::to_string(n))};
    }
    auto job = Job(fmt::format("E2E {} {}", c.method, c.mode), c.method, targets);
    if (c.mode == "streamed") {
      job.options.stream_upload = true;
      ASSERT_TRUE(f.db->UpdateJob(job));
    }
    // Raised only after the names are built, so the first case uses local-0 and sftp-0, the names
    // expected in its notification below.
    ++n;
    auto run = RunNow(job);
    ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << Log(run);
    ASSERT_EQ(run.locations.size(), 2u);
    for (const auto& l : run.locations) EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
    EXPECT_FALSE(run.files.empty());
    EXPECT_GT(run.size_bytes, 0);
    std::string log = Log(run);
    EXPECT_THAT(log, HasSubstr("RESULT: SUCCESS"));
    // Neither the encryption passphrase nor the SFTP password may reach the log, whichever tool
    // printed its arguments or errors.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kPass)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(TheWorld().pass)));
    // Only a staged run is expected to use a staging folder, so its removal is checked here; the
    // work folder is checked for all modes.
    if (c.mode == "staged") {
      EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("stage-backup-" + std::to_string(run.id))));
    }
    EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("work-backup-" + std::to_string(run.id))));

    // Both copies hold the manifest and every file.
    std::vector<std::string> folders;
    // Keeps the order of targets. The manifest is read from the second copy and the dump from the
    // first, so the contents of both are used.
    for (const auto& s : targets) {
      folders.push_back(s.type == "local" ? s.config.at("path") + "/" + run.RelDir()
                                          : SftpFolderOf(s) + "/" + run.RelDir());
    }
    for (const auto& folder : folders) {
      ASSERT_TRUE(fs::exists(folder + "/manifest.json")) << folder;
      for (const auto& file : run.files) EXPECT_TRUE(fs::exists(folder + "/" + file.name)) << file.name;
    }
    auto m = nlohmann::ordered_json::parse(testutil::ReadFile(folders[1] + "/manifest.json"));
    // An exact list in exact order: a member added, dropped or moved in the manifest fails here
    // and must be changed here too.
    EXPECT_THAT(Keys(m), ElementsAre("format", "app_version", "engine", "uuid", "job_uuid", "job_name", "job_slug",
                                     "dir_name", "method", "type", "started_at", "finished_at", "server",
                                     "compression", "encryption", "databases", "files", "raw_bytes", "size_bytes",
                                     "meta", "tables"));
    EXPECT_EQ(m["format"], "brevane-backup/1");
    EXPECT_EQ(m["uuid"], run.uuid);
    EXPECT_EQ(m["encryption"], "age-scrypt");
    EXPECT_EQ(m["engine"], "mysql");
    EXPECT_EQ(m["files"].size(), run.files.size());
    EXPECT_THAT(Keys(m["server"]), ElementsAre("name", "host", "port", "version", "flavor"));

    // Decode with the standard tools and reload into the second server.
    std::string reload_db = dbconn::testenv::Unique("rt_reload");
    // A new database for each case, so tables left by an earlier reload cannot make the checksums
    // match.
    Mariadb(target, "CREATE DATABASE " + reload_db);
    testutil::TempDir tmp;
    if (c.method == "mysqldump") {
      // A mysqldump run may store several files, so the one for src_db is looked up by its
      // database field. The mydumper branch expects a single archive.
      auto it = std::find_if(run.files.begin(), run.files.end(),
                             [&](const store::BackupFile& b) { return b.database == TheWorld().src_db; });
      ASSERT_NE(it, run.files.end());
      EXPECT_TRUE(it->name.ends_with(".sql.zst.age")) << it->name;
      std::string plain = Decode(folders[0] + "/" + it->name, (tmp.path() / "dump.sql").string());
      // mysqldump writes this line at the very end, so finding it shows that the dump was not cut
      // short.
      EXPECT_THAT(testutil::ReadFile(plain), HasSubstr("Dump completed"));
      Mariadb(target, "", reload_db, plain);
    } else {
      ASSERT_EQ(run.files.size(), 1u);
      std::string plain = Decode(folders[0] + "/" + run.files[0].name, (tmp.path() / "dump.tar").string());
      fs::create_directories(tmp.path() / "x");
      auto t = pipeline::testing::RunTool({"tar", "-xf", plain, "-C", (tmp.path() / "x").string()});
      ASSERT_EQ(t.exit_code, 0) << t.output;
      ASSERT_TRUE(fs::exists(tmp.path() / "x" / "metadata"));
      // The dump carries the source database's name; --source-db selects it and --database loads
      // its tables under the new name.
      auto load = pipeline::testing::RunTool(
          {"myloader", "--host=" + target.host, "--port=" + std::to_string(target.port), "--user=" + target.username,
           "--password=" + target.password, "--directory=" + (tmp.path() / "x").string(), "--source-db=" +
           TheWorld().src_db, "--database=" + reload_db, "--overwrite-tables"});
      ASSERT_EQ(load.exit_code, 0) << load.output;
    }
    // Compares the rows themselves, so a dump that loads without error but lost or changed data
    // still fails.
    EXPECT_EQ(Checksums(target, reload_db), want);
    Mariadb(target, "DROP DATABASE " + reload_db);
  }
  // Every run was notified as a success with the event's fields (a mydumper run made once more
  // by the fixture also notified its failure).
  auto all = f.notes.Events();
  decltype(all) events;
  for (const auto& e : all) {
    if (e.status == "success") events.push_back(e);
  }
  ASSERT_EQ(events.size(), std::size(cases));
  // A mydumper run repeated by the fixture leaves a failed event beside its success; up to two of
  // these are tolerated across the three mydumper cases.
  EXPECT_LE(all.size() - events.size(), 2u) << "failures other than a retried mydumper run";
  // The cases run one after another and mysqldump direct is the first, so the first success
  // belongs to it.
  EXPECT_EQ(events[0].kind, "backup");
  EXPECT_EQ(events[0].status, "success");
  EXPECT_THAT(events[0].title, ::testing::StartsWith("Backup succeeded: E2E mysqldump direct"));
  std::vector<std::string> names;
  for (const auto& [k, v] : events[0].fields) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("Server", "Method", "Duration", "Size", "Storage"));
  EXPECT_EQ(*events[0].Field("Method"), "mysqldump / full");
  EXPECT_EQ(*events[0].Field("Storage"), "local-0=ok, sftp-0=ok");
  EXPECT_EQ(events[0].url, "");
}

// The processes whose parent is pid right now.
std::set<int> ChildrenOf(int pid) {
  std::set<int> out;
  std::string self = std::to_string(pid);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also has entries that are not processes, such as meminfo; process folders have purely
    // numeric names.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = testutil::ReadProcFile(e.path() / "stat");
    // The line reads "pid (name) state ppid ...", and the name may itself contain spaces and
    // parentheses, so the last ")" is the one that ends it. From "42 (a) b) S 7 1" the rest is "S
    // 7 1", giving state S and parent 7.
    size_t close = stat.rfind(')');
    // A process can end between the listing and the read; text without the closing parenthesis is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.insert(std::stoi(name));
  }
  return out;
}

// The processes this test program has as children right now (servers it started included).
std::set<int> Children() { return ChildrenOf(getpid()); }

// A process and all its descendants, parents first.
std::vector<int> Tree(int pid) {
  // The list grows while it is walked, so the loop uses an index: an iterator would become invalid
  // when push_back reallocates. If 10 has children 11 and 12, and 11 has 13, the result is 10, 11,
  // 12, 13.
  std::vector<int> out = {pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (int c : ChildrenOf(out[i])) out.push_back(c);
  }
  return out;
}

// Waits until the task is dumping and has stored at least bytes.
bool WaitDumping(Runner& r, int64_t run_id, int64_t bytes, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The task is looked up anew on each pass and may be absent before it starts or after it ends.
    // A run that ends too early is therefore seen as the limit running out and false.
    auto t = r.Task("backup:" + std::to_string(run_id));
    if (t && t->phase == "dump" && t->out_bytes >= bytes) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until the files below dir hold at least bytes: an upload is then writing its data, past
// the point where rclone could still reconnect and start the stream afresh.
bool WaitServedBytes(const fs::path& dir, std::uintmax_t bytes, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::uintmax_t total = 0;
    std::error_code ec;
    // The folder may not exist yet and files come and go while the server writes, so the
    // error-code forms are used instead of throwing ones. An error ends this pass, and the next
    // poll counts again from zero.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
    }
    if (total >= bytes) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Port 0 lets the system pick a free port, which the caller reads from port(); a later call can
// pass that number to bring the server back. User and password are those of the shared server,
// which Sftp writes into its storages. The empty config keeps rclone from using a configuration of
// the machine.
bool StartSftpAt(ChildServer& s, const std::string& dir, int port) {
  auto& w = TheWorld();
  return s.Start("/usr/bin/rclone",
                 {"serve", "sftp", dir, "--addr", "127.0.0.1:" + std::to_string(port), "--user", w.user, "--pass",
                  w.pass, "--config", "/dev/null"},
                 "SFTP server listening on ");
}

TEST_F(BackupIT, StreamedTargetStoppedMidRunEndsPartialAndLeavesNoFolder) {
  testutil::TempDir served;
  ChildServer second;
  ASSERT_TRUE(StartSftpAt(second, served.str(), 0)) << second.Output();
  int port = second.port();
  auto a = Sftp("steady");
  auto b = Sftp("flaky", port, "fl");
  auto job = Job("Stream cut", "mysqldump", {a, b}, {TheWorld().big_db});
  job.options.stream_upload = true;
  // Stretches the upload over several seconds. Without the limit both copies could be complete
  // before the server is stopped.
  job.options.bwlimit = "600k";
  ASSERT_TRUE(f.db->UpdateJob(job));
  // StartBackup returns while the run is still going, unlike RunNow, which lets the test interfere
  // in the middle of it.
  auto started = f.r->StartBackup(job.id, "full", "manual", "t");
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitDumping(*f.r, started->id, 256 * 1024));
  // Stopped only once the flaky copy's data is arriving: a stop before rclone has begun writing is
  // survived by reconnecting, and the copy then rightly ends "ok".
  ASSERT_TRUE(WaitServedBytes(served.path(), 512 * 1024));
  second.Stop();
  // The server comes back a moment later, so the failed copy's folder can be removed.
  std::this_thread::sleep_for(1500ms);
  ChildServer again;
  // The storage row keeps the old port number, so the new server has to listen on that port and
  // serve the same folder for the clean-up to reach the partial copy.
  ASSERT_TRUE(StartSftpAt(again, served.str(), port)) << again.Output();
  WaitDone(job.id);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, store::RunStatus::kPartial) << Log(*run);
  // Failed copies over all targets: one of two. Since one copy is good, the run is partial and not
  // failed.
  EXPECT_EQ(run->error, "1/2 storages failed");
  ASSERT_EQ(run->locations.size(), 2u);
  EXPECT_EQ(run->locations[0].status, store::LocationStatus::kOk);
  EXPECT_EQ(run->locations[1].status, store::LocationStatus::kFailed);
  EXPECT_FALSE(run->locations[1].error.empty());
  EXPECT_THAT(Log(*run), HasSubstr("Storage flaky: FAILED "));
  EXPECT_FALSE(fs::exists(served.path() / "fl" / run->RelDir())) << "the failed target keeps the run folder";
  EXPECT_TRUE(fs::exists(SftpFolderOf(a) + "/" + run->RelDir() + "/manifest.json"));
  auto events = f.notes.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "partial");
  EXPECT_EQ(events[0].title, "Backup partially completed: Stream cut");
  EXPECT_EQ(*events[0].Field("Storage"), "steady=ok, flaky=failed");
  EXPECT_EQ(events[0].error, "1/2 storages failed");
}

TEST_F(BackupIT, TimeoutAndCancelLeaveNoChildAndNoOutput) {
  // Taken before the runs because the shared SFTP server is itself a child of this program, so the
  // set is compared for equality and not expected to be empty.
  const auto before = Children();
  for (std::string which : {"timeout", "cancel"}) {
    SCOPED_TRACE(which);
    auto target = Sftp("slow-" + which);
    auto job = Job("Slow " + which, "mysqldump", {target}, {TheWorld().big_db});
    job.options.stream_upload = true;
    job.options.bwlimit = "300k";
    if (which == "timeout") job.timeout_minutes = 1;
    ASSERT_TRUE(f.db->UpdateJob(job));
    // The length of one timeout minute. With timeout_minutes at 1 the run is stopped after about
    // four seconds, while the limited upload of big_db needs roughly ten, so the limit falls
    // within the dump.
    f.r->timeout_unit = 4000ms;
    auto started = f.r->StartBackup(job.id, "full", "manual", "t");
    ASSERT_TRUE(started);
    if (which == "cancel") {
      // Waits for stored data so that the cancellation hits a dump in progress and not a task that
      // is still queued.
      ASSERT_TRUE(WaitDumping(*f.r, started->id, 64 * 1024));
      EXPECT_TRUE(f.r->Cancel("backup:" + std::to_string(started->id)));
    }
    WaitDone(job.id, 120s);
    auto run = f.db->GetRun(started->id);
    ASSERT_TRUE(run);
    if (which == "timeout") {
      EXPECT_EQ(run->status, store::RunStatus::kFailed) << Log(*run);
      EXPECT_EQ(run->error, "Time limit exceeded (timeout)");
    } else {
      EXPECT_EQ(run->status, store::RunStatus::kCanceled) << Log(*run);
      EXPECT_EQ(run->error, "Canceled");
    }
    EXPECT_THAT(Log(*run), HasSubstr("FAILED: " + run->error));
    EXPECT_THAT(Log(*run), HasSubstr("Starting mysqldump..."));  // it ended during the dump
    ASSERT_EQ(run->locations.size(), 1u);
    EXPECT_EQ(run->locations[0].status, store::LocationStatus::kFailed);
    // The copy gets its own general reason, while the timeout or the cancellation is named in the
    // run's error.
    EXPECT_EQ(run->locations[0].error, "backup failed");
    EXPECT_FALSE(fs::exists(SftpFolderOf(target) + "/" + run->RelDir())) << "partial output stays";
    // Both the dump tool and the upload must be gone by the time the run counts as ended, not some
    // time later.
    EXPECT_EQ(Children(), before) << "a child process outlived the run";
  }
  // The timeout is notified as a failure; the cancellation is not notified.
  auto events = f.notes.Events();
  // Both runs report to the same recorder, so a single event shows that the cancelled run sent
  // none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "failed");
  EXPECT_EQ(events[0].error, "Time limit exceeded (timeout)");
  EXPECT_EQ(*events[0].Field("Storage"), "slow-timeout=failed");
  EXPECT_FALSE(events[0].Field("Size"));
}

TEST_F(BackupIT, HooksGetTheirVariablesAndLogLines) {
  testutil::TempDir out;
  auto local = f.LocalStorage("hooked");
  auto job = Job("Hooked", "mysqldump", {local});
  // Builds a shell command that writes six of the hook's variables to a file, separated by bars,
  // so one string comparison checks them all and an empty variable shows as two bars in a row.
  auto vars = [&](const std::string& file) {
    return "printf '%s|%s|%s|%s|%s|%s\\n' \"$BREVANE_RUN_ID\" \"$BREVANE_JOB\" \"$BREVANE_STATUS\" "
           "\"$BREVANE_METHOD\" \"$BREVANE_TYPE\" \"$BREVANE_DIR\" > " +
           (out.path() / file).string();
  };
  // The :-none form prints "none" when the variable is unset or empty, so the log line tells
  // whether the hook's environment held the key set below.
  job.options.pre_command = vars("pre.txt") + "; echo hello from pre; echo key=${BREVANE_MASTER_KEY:-none}";
  ::setenv("BREVANE_MASTER_KEY", "bWMkwVDcOUvtrR8lc3CsxSwvZRmnb9berFPelR==", 1);
  // Writes to stderr on purpose: the log must take a hook's error output as well as its standard
  // output.
  job.options.post_command = vars("post.txt") + "; echo hello from post >&2";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto run = RunNow(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << Log(run);
  std::string id = std::to_string(run.id);
  // Before the run the status is empty, hence the two bars in a row, and the directory is just the
  // job's folder with a trailing slash, because the run's own folder has no name yet. The
  // post-command gets the full relative folder.
  EXPECT_EQ(testutil::ReadFile(out.path() / "pre.txt"),
            id + "|Hooked||mysqldump|full|" + run.job_slug + "/\n");
  EXPECT_EQ(testutil::ReadFile(out.path() / "post.txt"),
            id + "|Hooked|success|mysqldump|full|" + run.RelDir() + "\n");
  std::string log = Log(run);
  EXPECT_THAT(log, HasSubstr("Running pre-command"));
  EXPECT_THAT(log, HasSubstr("[hook] hello from pre"));
  EXPECT_THAT(log, HasSubstr("[hook] hello from post"));
  EXPECT_THAT(log, HasSubstr("[hook] key=none"));  // the master key never reaches a hook
  ::unsetenv("BREVANE_MASTER_KEY");
  // find gives the first position of each text, so this checks that the result was logged before
  // the post-command started.
  EXPECT_LT(log.find("RESULT: SUCCESS"), log.find("Running post-command"));

  // A failing pre-command fails the run before anything is dumped, and no post-command runs.
  fs::remove(out.path() / "post.txt");
  // The exit code comes back in the run's error as "exit status 3". The post-command is still set
  // on the job, so the missing post.txt, removed just before, shows that it was skipped.
  job.options.pre_command = "echo nope; exit 3";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto failed = RunNow(job);
  EXPECT_EQ(failed.status, store::RunStatus::kFailed);
  EXPECT_EQ(failed.error, "pre-command failed: exit status 3");
  EXPECT_FALSE(fs::exists(out.path() / "post.txt"));
  EXPECT_THAT(Log(failed), HasSubstr("[hook] nope"));
  // The run ended before any copy was begun, so it records no locations at all, not even failed
  // ones.
  EXPECT_TRUE(failed.locations.empty());

  // After a failed upload the post-command still runs, with the final status.
  auto dead = Sftp("dead", 1);
  // The storage points at port 1 on this machine, where no server is expected, so the dump
  // succeeds and only the upload fails.
  auto job2 = Job("Hooked dead", "mysqldump", {dead});
  job2.options.post_command = vars("post2.txt");
  ASSERT_TRUE(f.db->UpdateJob(job2));
  auto bad = RunNow(job2);
  EXPECT_EQ(bad.status, store::RunStatus::kFailed) << Log(bad);
  EXPECT_EQ(bad.error, "the backup could not be stored on any storage");
  EXPECT_THAT(testutil::ReadFile(out.path() / "post2.txt"), HasSubstr("|failed|mysqldump|full|" + bad.RelDir()));
  EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("stage-backup-" + std::to_string(bad.id))));
  EXPECT_THAT(Log(bad), HasSubstr("Upload to dead FAILED: "));
}

TEST_F(BackupIT, AThirdBackupWaitsForASlotAndStartsSoonAfterOneFrees) {
  // Unlike the short poll from SetUp, this is long enough to show in the measured delay; the bound
  // of 2.5 seconds below allows one poll plus half a second to start.
  f.r->slot_poll = 2000ms;  // the real poll
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 2; });
  testutil::TempDir out;
  std::vector<store::Job> jobs;
  std::vector<int64_t> runs;
  for (int i = 0; i < 3; ++i) {
    auto job = Job("Slot " + std::to_string(i), "mysqldump", {f.LocalStorage("slot" + std::to_string(i))});
    // Each job notes its start, holds its slot for 2, 3 or 0 seconds and notes its end. The first
    // two overlap and fill both slots, and the third has no delay of its own.
    job.options.pre_command = "date +%s.%N > " + (out.path() / "start-").string() + std::to_string(i) +
                              "; sleep " + (i < 2 ? std::to_string(2 + i) : "0") + "; date +%s.%N > " +
                              (out.path() / "end-").string() + std::to_string(i);
    ASSERT_TRUE(f.db->UpdateJob(job));
    jobs.push_back(job);
  }
  for (int i = 0; i < 3; ++i) {
    auto st = f.r->StartBackup(jobs[i].id, "full", "manual", "t");
    ASSERT_TRUE(st);
    runs.push_back(st->id);
    // The pauses let the first two runs take their slots in order before the third is started.
    if (i < 2) std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(500ms);
  auto third = f.r->Task("backup:" + std::to_string(runs[2]));
  ASSERT_TRUE(third);
  // About 1.1 seconds have passed since the first start, less than its sleep of 2 seconds, so both
  // slots are still taken.
  EXPECT_EQ(third->phase, "queued");
  // The first backup gives its slot back when its task ends.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (f.r->IsJobRunning(jobs[0].id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Read from the wall clock, because the hook's date command writes wall-clock seconds; a steady
  // clock value could not be compared with them.
  double freed = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto& j : jobs) WaitDone(j.id);
  auto num = [&](const std::string& name) { return std::stod(testutil::ReadFile(out.path() / name)); };
  double began = num("start-2");
  EXPECT_GT(began, freed);
  EXPECT_LT(began - freed, 2.5) << "the third backup started too late after a slot freed";
  for (auto id : runs) EXPECT_EQ(f.db->GetRun(id)->status, store::RunStatus::kSuccess);
}

TEST_F(BackupIT, RunFoldersNeverCollideWithAnotherRunsFolder) {
  auto local = f.LocalStorage("collide");
  auto job = Job("Collide", "mysqldump", {local});
  // Folders named like this run's, made just before it names its own: a run of the same second,
  // or of a repeated hour, or of another time zone setting. The next minute is taken too, as a
  // loaded two-core machine reached the naming more than five seconds after the command ran.
  std::string root = local.config.at("path");
  // Takes the names of 63 consecutive seconds. A hook running at 12:00:00 creates the folders for
  // 11:59:58 to 12:01:00, so the run finds its name taken whichever of these seconds it uses.
  // BREVANE_DIR already ends in a slash, so the time stamp follows it directly.
  job.options.pre_command = "for s in $(seq -2 60); do d=\"" + root +
                            "/$BREVANE_DIR$(date -d \"$s sec\" +%Y%m%d-%H%M%S)-full\"; mkdir -p \"$d\"; "
                            "echo other > \"$d/keep.sql.zst\"; done";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto run = RunNow(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << Log(run);
  // The name taken gets a counter that starts at 2: the folder ending in -full is left alone and
  // this run uses the one ending in -full-2.
  EXPECT_TRUE(run.dir_name.ends_with("-full-2")) << run.dir_name;
  // The other folders are untouched.
  std::string base = run.dir_name.substr(0, run.dir_name.size() - 2);
  // Cutting the last two characters, "-2", gives back the name that was taken. Its file must still
  // hold the hook's text, which shows that the run did not write into that folder.
  EXPECT_EQ(testutil::ReadFile(fs::path(root) / run.job_slug / base / "keep.sql.zst"), "other\n");
  EXPECT_TRUE(fs::exists(fs::path(root) / run.RelDir() / "manifest.json"));
  // A second run in the catalogue with the name taken also moves aside.
  job.options.pre_command.clear();
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto next = RunNow(job);
  ASSERT_EQ(next.status, store::RunStatus::kSuccess);
  EXPECT_NE(next.dir_name, run.dir_name);
}

TEST_F(BackupIT, BadInputEndsInAClearErrorAndTheNextRunWorks) {
  auto local = f.LocalStorage("bad");
  // A wrong password.
  store::Server wrong = server;
  // The copy still carries the id of the good server; zero makes it a new row of its own.
  wrong.id = 0;
  wrong.name = "wrong";
  wrong.password = "not-the-password";
  ASSERT_TRUE(f.db->CreateServer(wrong));
  auto job = Job("Bad server", "mysqldump", {local});
  job.server_id = wrong.id;
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto r1 = RunNow(job);
  EXPECT_EQ(r1.status, store::RunStatus::kFailed);
  EXPECT_THAT(r1.error, ::testing::StartsWith("could not connect to MySQL: "));
  EXPECT_THAT(r1.error, ::testing::Not(HasSubstr("not-the-password")));
  // A missing passphrase of an encrypting job: nothing is written anywhere.
  auto job2 = Job("No passphrase", "mysqldump", {local});
  job2.passphrase.clear();
  ASSERT_TRUE(f.db->UpdateJob(job2));
  auto r2 = RunNow(job2);
  EXPECT_EQ(r2.status, store::RunStatus::kFailed);
  EXPECT_THAT(r2.error, ::testing::StartsWith("this job encrypts its backups but its passphrase cannot be read"));
  // An empty folder name shows that the run was refused before it chose a place to write to.
  EXPECT_TRUE(r2.dir_name.empty());
  // Extra arguments that would make the dump tool write a file of its choosing: refused before
  // the tool starts, so the named file never appears.
  const auto result_file = f.dir.path() / "overwritten";
  auto job4 = Job("Result file", "mysqldump", {local});
  job4.options.extra_args = "--result-file=" + result_file.string();
  ASSERT_TRUE(f.db->UpdateJob(job4));
  auto r4 = RunNow(job4);
  EXPECT_EQ(r4.status, store::RunStatus::kFailed);
  EXPECT_THAT(r4.error, HasSubstr("is not allowed"));
  EXPECT_TRUE(r4.dir_name.empty());
  // The error text alone would not show that the tool never ran, so the file itself is looked for.
  EXPECT_FALSE(std::filesystem::exists(result_file));
  // A storage that refuses writes: its folder is a file.
  store::Storage refusing;
  refusing.name = "refusing";
  refusing.type = "local";
  refusing.config["path"] = (f.dir.path() / "a-file").string();
  // A plain file stands where the storage folder should be, so no folder can be created below it,
  // whatever rights the test runs with.
  testutil::WriteFile(refusing.config["path"], "x");
  ASSERT_TRUE(f.db->CreateStorage(refusing));
  auto job3 = Job("Refused", "mysqldump", {refusing});
  auto r3 = RunNow(job3);
  EXPECT_EQ(r3.status, store::RunStatus::kFailed) << Log(r3);
  EXPECT_FALSE(r3.error.empty());
  ASSERT_EQ(r3.locations.size(), 1u);
  EXPECT_EQ(r3.locations[0].status, store::LocationStatus::kFailed);
  // The same job with a good server and storage works, and earlier runs are untouched.
  job.server_id = server.id;
  // Reuses the job that failed at first, to show that a failed run leaves nothing behind that
  // blocks the next one.
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto ok = RunNow(job);
  EXPECT_EQ(ok.status, store::RunStatus::kSuccess) << Log(ok);
  EXPECT_EQ(f.db->GetRun(r1.id)->status, store::RunStatus::kFailed);
}

TEST_F(BackupIT, AFullStagingDiskFailsTheRunAndLeavesNoStagingFolder) {
  testutil::TempDir mnt;
  // Mounting needs privileges that not every machine gives, hence the skip. The 512 KB are far
  // less than the compressed dump of big_db, so the disk fills during the dump.
  auto m = pipeline::testing::RunTool({"mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", mnt.str()});
  if (m.exit_code != 0) GTEST_SKIP() << "cannot mount a small tmpfs here: " << m.output;
  struct Unmount {
    std::string dir;
    // Runs on every way out of the test, a failed ASSERT included. It is declared after mnt and so
    // destroyed first, which unmounts the disk before the temporary folder is removed; -l detaches
    // it even if something still uses it.
    ~Unmount() { (void)pipeline::testing::RunTool({"umount", "-l", dir}); }
  } unmount{mnt.str()};
  f.SetSettings([&](store::Settings& s) { s.staging_dir = mnt.str(); });
  auto target = Sftp("after-full");
  auto job = Job("Full disk", "mysqldump", {target}, {TheWorld().big_db});
  auto run = RunNow(job);
  EXPECT_EQ(run.status, store::RunStatus::kFailed) << Log(run);
  EXPECT_THAT(run.error, HasSubstr("no space left on device"));
  EXPECT_FALSE(fs::exists(mnt.path() / "brevane-staging" / ("stage-backup-" + std::to_string(run.id))));
  EXPECT_FALSE(fs::exists(mnt.path() / "brevane-staging" / ("work-backup-" + std::to_string(run.id))));
  EXPECT_FALSE(fs::exists(SftpFolderOf(target) + "/" + run.RelDir()));
  // Returns to the default staging place. The small disk is still mounted, so the next run shows
  // that the new setting is picked up and that the failure had no lasting effect.
  f.SetSettings([&](store::Settings& s) { s.staging_dir.clear(); });
  auto next = RunNow(job);
  EXPECT_EQ(next.status, store::RunStatus::kSuccess) << Log(next);
}

// Kills a process that runs one backup (SIGKILL) at each durability point, starts again with the
// recovery of a new process, and checks that the catalogue and the storages agree.
TEST_F(BackupIT, ACrashAtEveryDurabilityPointLeavesCatalogueAndStoragesInAgreement) {
  struct Case {
    // The name is handed to the helper program, which reports reaching the point under that same
    // name.
    std::string point;
    std::string mode;  // direct or staged
    bool big;
  } cases[] = {{"dump", "direct", true},
               {"upload", "staged", true},
               {"copy-ok", "direct", false},
               {"before-result", "direct", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    std::vector<store::Storage> targets;
    std::string tag = std::to_string(n++);
    if (c.mode == "direct") {
      targets = {f.LocalStorage("crash-local-" + tag), Sftp("crash-sftp-" + tag)};
    } else {
      targets = {Sftp("crash-a-" + tag), Sftp("crash-b-" + tag)};
    }
    auto job = Job("Crash " + c.point, "mysqldump", targets,
                   {c.big ? TheWorld().big_db : TheWorld().src_db});
    // Slows the staged upload so that it is still under way when the process is killed.
    if (c.mode == "staged") job.options.bwlimit = "400k";
    ASSERT_TRUE(f.db->UpdateJob(job));

    testutil::TempDir ops;
    auto ctx = base::WithCancel(base::Background());
    // The helper works on the same catalogue and data folder as the fixture's runner, which
    // afterwards plays the part of the restarted service.
    execx::Cmd helper(ctx, BRV_CRASH_HELPER,
                      {(f.dir.path() / "brevane.db").string(), f.r->data_dir, ops.str(), std::to_string(job.id),
                       c.point});
    storage::testing::OutputWatch out;
    helper.SetStdout(&out);
    helper.SetStderr(&out);
    helper.SetWaitDelay(2s);
    ASSERT_TRUE(helper.Start());
    // The helper prints this word and the name of the point once it gets there. Killing it on that
    // signal, and not after a fixed delay, puts each crash at the intended step.
    auto reached = out.WaitFor("POINT ", 120s);
    ASSERT_TRUE(reached) << out.Text();
    EXPECT_EQ(*reached, c.point);
    // The service crashes: the process and the programs it runs die at once (as when the service
    // manager kills the whole control group of a crashed service before it starts it again).
    for (int pid : Tree(helper.Pid())) ::kill(pid, SIGKILL);
    (void)helper.Wait();

    // The next start of the program.
    f.r->RecoverInterrupted();
    f.r->CleanupStaleWork();
    auto rootOf = [&](const store::Storage& s) {
      return s.type == "local" ? s.config.at("path") : SftpFolderOf(s);
    };
    // Returns the first disagreement as text, or an empty string when all agree. It only reads, so
    // it can be repeated while the recovery is still deleting.
    auto check = [&]() -> std::string {
      auto runs = f.db->QueryRuns(" WHERE job_id = ?", {job.id}, "");
      if (!runs) return runs.error().Message();
      if (runs->size() != 1) return "expected one run";
      const auto& run = (*runs)[0];
      if (!store::IsFinished(run.status)) return "the run is still " + std::string(store::ToString(run.status));
      if (store::IsGood(run.status) && run.files.empty()) return "a good run without files";
      for (const auto& s : targets) {
        bool ok = std::any_of(run.locations.begin(), run.locations.end(), [&](const store::RunLocation& l) {
          return l.storage_id == s.id && l.status == store::LocationStatus::kOk;
        });
        fs::path folder = fs::path(rootOf(s)) / run.RelDir();
        // Checked in both directions: a copy recorded as ok must have its manifest, and a copy not
        // recorded as ok must have no run folder.
        if (ok && !fs::exists(folder / "manifest.json")) return "a copy record without its folder on " + s.name;
        if (!ok && fs::exists(folder)) return "a run folder without a record on " + s.name;
        fs::path job_dir = fs::path(rootOf(s)) / run.job_slug;
        std::error_code ec;
        // Nothing but this run's folder may stand in the job's folder. If the job's folder does
        // not exist, the error code is set and the loop is not entered.
        for (auto it = fs::directory_iterator(job_dir, ec); !ec && it != fs::directory_iterator(); ++it) {
          if (it->path().filename() != run.dir_name) return "a stray folder " + it->path().string();
        }
      }
      std::error_code ec;
      // A single entry is already a fault, so the loop returns on the first one; a staging root
      // that does not exist counts as empty.
      for (auto it = fs::directory_iterator(f.r->stagingRoot(), ec); !ec && it != fs::directory_iterator(); ++it) {
        return "a work folder stays: " + it->path().string();
      }
      return "";
    };
    std::string problem;
    // Up to 300 tries 100 ms apart, about 30 seconds. The last problem found is kept, so a timeout
    // reports what still disagreed.
    for (int i = 0; i < 300; ++i) {  // the recovery deletes in the background
      problem = check();
      if (problem.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(problem, "");
    auto run = f.db->QueryRuns(" WHERE job_id = ?", {job.id}, "");
    ASSERT_TRUE(run && run->size() == 1);
    const auto& r = (*run)[0];
    // At these two points no copy was complete, so the run has nothing to keep. At the later ones
    // at least one copy was recorded as ok, and the run stays usable as partial with its file
    // list.
    if (c.point == "dump" || c.point == "upload") {
      EXPECT_EQ(r.status, store::RunStatus::kFailed);
    } else {
      EXPECT_EQ(r.status, store::RunStatus::kPartial);
      EXPECT_FALSE(r.files.empty());
    }
    EXPECT_EQ(r.error, "Interrupted by an application restart");
    // Which copies were finished at the crash may differ, so only those that are not ok are
    // checked for their reason.
    for (const auto& l : r.locations) {
      if (l.status != store::LocationStatus::kOk) {
        EXPECT_EQ(l.error, "interrupted");
      }
    }
  }
}

}  // namespace
}  // namespace brevane::runner
