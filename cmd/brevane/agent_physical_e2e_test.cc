// Physical backups through an agent, with both programs real: `brevane agent -allow-physical
// -datadir` beside the harness MariaDB runs mariabackup there and streams its xbstream into the
// server's chain and storages (a local folder and an `rclone serve sftp` remote); the stored
// full and incrementals unpack, prepare and start with mariadbd. Cancelling a run stops the tool
// on the agent within a second and leaves no work folder on either side. The XtraBackup branch
// runs a small stand-in script that takes the real tool's arguments and prints "completed OK!".

#if defined(BREVANE_HAVE_AGENT)

#include <dirent.h>

#include <algorithm>

#include "cmd/brevane/agent_e2e.h"
#include "internal/mysql/physical_fixture_test.h"
#include "internal/storage/testing/servers.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

namespace fs = std::filesystem;

// The files below dir whose names begin with prefix, sorted.
std::vector<std::string> PhysFilesNamed(const fs::path& dir, const std::string& prefix) {
  // The match is on the beginning of the name, so "backup.xbstream" also finds files with a
  // further ending after it. Folders and other non-regular entries are left out.
  std::vector<std::string> out;
  std::error_code ec;
  // Both the opening and the stepping report through ec instead of throwing: a folder that does
  // not exist gives an empty list, and an error on the way ends the walk with what was found so
  // far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().starts_with(prefix))
      out.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the result the same from call to call.
  std::sort(out.begin(), out.end());
  return out;
}

// Finds leftover work folders by the beginnings of their names, at any depth below dir. The tests
// use it in both directions: not empty while a tool runs, empty once the run is over. A missing
// dir also gives an empty list.
std::vector<std::string> PhysWorkFolders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Either prefix counts, so one check serves both the agent's temporary folder and the server's
    // data folder.
    if (it->is_directory() && (n.starts_with("brevane-physical-") || n.starts_with("work-backup-")))
      out.push_back(it->path().string());
  }
  return out;
}

// The child processes of parent that are alive (not yet reaped zombies excluded).
std::vector<pid_t> PhysChildren(pid_t parent) {
  // Walks /proc and keeps the processes whose parent field is the given pid. Direct children only:
  // a process started by a child is not listed.
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    // Entries of /proc that are not processes, such as "self" or "meminfo", are passed over here,
    // which also keeps std::stoi below from throwing.
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string stat = testutil::ReadProcFile(e.path() / "stat");
    // The second field of stat is the program's name in parentheses, and that name may itself hold
    // spaces or ')'. Searching from the end finds the one that really closes it.
    size_t close = stat.rfind(')');
    // A process can end between the listing and the read; text without a name field has nothing to
    // parse and is skipped.
    if (close == std::string::npos) continue;
    // Skips ") " to reach the state and the parent. For "4711 (mariabackup) S 4700 ..." the stream
    // starts at "S 4700", which gives state "S" and ppid 4700.
    std::istringstream f(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    f >> state >> ppid;
    // A zombie has stopped running and only waits for its parent to collect it, so a killed tool
    // counts as gone from that moment.
    if (ppid == parent && state != "Z") out.push_back(std::stoi(pid));
  }
  return out;
}

// A stand-in for xtrabackup (not installed here) in bin: it answers --version, records its
// arguments and the number of [xtrabackup] groups of its option file in record, writes
// checkpoint files into --extra-lsndir and a stream (with the xbstream magic) to its output, and ends as the
// real tool does: "completed OK!" last, or (fail) an error line and exit status 1.
void PhysFakeXtrabackup(const fs::path& bin, const fs::path& record, bool fail) {
  fs::create_directories(bin);
  const std::string end = fail ? "echo 'xtrabackup: Error: failed to read the redo log' >&2\nexit 1\n"
                               : "echo '231217 22:00:00 completed OK!' >&2\n";
  // The --version branch exits before the record is touched, so asking for the version leaves no
  // trace in it. A backup call empties the record first, then writes one argument per line and the
  // group count last; it thus describes the latest backup only. The option file is taken from $1,
  // so --defaults-extra-file must be the first argument. Messages go to stderr because stdout is
  // the backup stream itself.
  testutil::WriteFile(
      bin / "xtrabackup",
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then\n"
      "  echo 'xtrabackup version 8.0.35-30 based on MySQL server 8.0.35 Linux (x86_64)' >&2\n"
      "  exit 0\nfi\n"
      ": > '" +
          record.string() +
          "'\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
          record.string() +
          "'; done\n"
          "cnf=${1#--defaults-extra-file=}\n"
          "grep -c '^\\[xtrabackup\\]$' \"$cnf\" >> '" +
          record.string() +
          "'\n"
          "for a in \"$@\"; do case $a in --extra-lsndir=*) lsn=${a#--extra-lsndir=};; esac; done\n"
          "printf 'backup_type = full-backuped\\nfrom_lsn = 0\\nto_lsn = 4242\\nlast_lsn = 4242\\n' "
          "> \"$lsn/xtrabackup_checkpoints\"\n"
          // The stream begins as every xbstream does: the server checks that much.
          "printf 'XBSTCK01 stream of the stand-in\\n'\n"
          "echo 'xtrabackup: Transaction log of lsn (4242) to (4242) was copied.' >&2\n" +
          end);
  // Without the execute bit the script could not be started from a PATH lookup.
  fs::permissions(bin / "xtrabackup", fs::perms(0755));
}

// Fixture for the physical tests. SetUp makes a database with one table on the harness server; a
// test then calls Start, which brings up server and agent and sets agent_id_, before Server, whose
// record names that agent. Storage and Job build on the ids returned, and RunJob, or StartRun with
// WaitRun, drives the backup.
class AgentPhysicalE2ETest : public AgentE2ETest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, but TearDown still runs; db_port_ is then still 0, which tells
    // it that there is nothing to drop.
    if (Env("BRV_MARIADB_NOTLS_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
    // The whole data directory is copied: the physical tests take turns on a server of their own.
    turn_.emplace("physical");
    db_port_ = std::stoi(Env("BRV_MARIADB_NOTLS_PORT"));
    // The process id in the name keeps test processes that run side by side apart.
    db_ = "brv_agent_phys_" + std::to_string(::getpid());
    // The DROP comes first because an earlier process with the same id may have left its database
    // behind.
    Mariadb(db_port_, "DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ + "; CREATE TABLE " +
                          db_ + ".t (id INT PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB");
  }
  void TearDown() override {
    if (db_port_) Mariadb(db_port_, "DROP DATABASE IF EXISTS " + db_);
  }
  // Fills the table from MariaDB's sequence engine, where a table name such as seq_1_to_1000
  // yields the numbers 1 to 1000, both ends included. Insert(1, 1000) adds "row 1" to "row 1000".
  // Ranges must not overlap within a test, as id is the primary key.
  void Insert(int from, int to) {
    Mariadb(db_port_, "INSERT INTO " + db_ + ".t SELECT seq, CONCAT('row ', seq) FROM " + db_ + ".seq_" +
                          std::to_string(from) + "_to_" + std::to_string(to));
  }
  // A server with an agent that may run physical backups of the no-TLS harness server; env and
  // extra for the agent.
  void Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    StartServer(false);
    // The agent gets a temporary folder of its own through TMPDIR, so that whatever a run leaves
    // there can be seen and is not mixed with other programs' files.
    agent_tmp_ = work_ / "agent-tmp";
    fs::create_directories(agent_tmp_);
    json created = Call("POST", "/agents", json{{"name", "db-phys"}});
    ASSERT_TRUE(created.contains("key")) << created.dump();
    agent_id_ = created["agent"]["id"];
    std::vector<std::string> args = {"-allow-physical", "-datadir", Env("BRV_MARIADB_NOTLS_DATADIR")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> e = {"TMPDIR=" + agent_tmp_.string()};
    e.insert(e.end(), env.begin(), env.end());
    // The address allowed to the agent is the same host and port that Server() puts into its
    // record.
    StartAgent(agent_, created["key"], args, "127.0.0.1:" + std::to_string(db_port_), e);
    // Orders can reach the agent only over its connection, so a test goes on once the server
    // reports it online.
    ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }))
        << testutil::ReadFile(work_ / "agent.log");
  }
  // Creates the server record that is reached through the agent; Start must have run, or agent_id_
  // is still 0. Its datadir is the one the agent was started with.
  int64_t Server(const std::string& flavor = "") {
    json body{{"name", "behind-phys"},
              {"host", "127.0.0.1"},
              {"port", db_port_},
              {"username", Env("BRV_MARIADB_BACKUP_USER")},
              {"password", Env("BRV_MARIADB_BACKUP_PASSWORD")},
              {"tls_mode", ""},
              {"datadir", Env("BRV_MARIADB_NOTLS_DATADIR")},
              {"agent_id", agent_id_}};
    // Left out when empty, so that the request carries no flavor at all rather than an empty one.
    if (!flavor.empty()) body["flavor"] = flavor;
    json srv = Call("POST", "/servers", body);
    // Takes the id from either form of answer, {"server": {"id": ...}} or a bare {"id": ...}. An
    // error answer has neither and gives 0, which the check below reports with the answer's text.
    int64_t id = srv.contains("server") ? srv["server"]["id"].get<int64_t>() : srv.value("id", int64_t{0});
    EXPECT_GT(id, 0) << srv.dump();
    return id;
  }
  int64_t Storage(const json& body) {
    json st = Call("POST", "/storages", body);
    int64_t id = st.contains("storage") ? st["storage"]["id"].get<int64_t>() : st.value("id", int64_t{0});
    EXPECT_GT(id, 0) << st.dump();
    return id;
  }
  // Returns the API path of the new job, such as "/jobs/7", to which "/run" is appended, or an
  // empty string if the job was refused. With zstd set, the tests unpack the stored files with
  // zstd before reading the stream; keep_last 7 is above the three backups the longest test makes.
  std::string Job(int64_t server_id, const std::vector<int64_t>& storages, const std::string& extra = "") {
    json targets = json::array();
    for (int64_t s : storages) targets.push_back({{"storage_id", s}});
    json job = Call("POST", "/jobs",
                    json{{"name", "physical-through-agent"},
                         {"method", "physical"},
                         {"schedule", "0 2 * * *"},
                         {"compression", "zstd"},
                         {"threads", 2},
                         {"retention", {{"keep_last", 7}}},
                         {"enabled", true},
                         {"server_id", server_id},
                         {"options", {{"extra_args", extra}}},
                         {"targets", targets}});
    EXPECT_TRUE(job.contains("job")) << job.dump();
    return job.contains("job") ? "/jobs/" + std::to_string(job["job"]["id"].get<int64_t>()) : "";
  }
  // Returns as soon as the run is accepted, which lets a test act while the backup is still going
  // on.
  json StartRun(const std::string& job_path, const std::string& type) {
    return Call("POST", job_path + "/run", json{{"type", type}});
  }
  // Polls until the run has left "queued" and "running". After 240 seconds it returns the run as
  // last seen, so the caller's check of the status fails and prints it.
  json WaitRun(int64_t id) {
    json run;
    Until(240s, [&] {
      json r = Call("GET", "/runs/" + std::to_string(id));
      run = r.contains("run") ? r["run"] : r;
      std::string status = run.value("status", "");
      // An answer without a status is not taken for an end; polling goes on.
      return status != "queued" && status != "running" && !status.empty();
    });
    return run;
  }
  json RunJob(const std::string& job_path, const std::string& type) {
    json started = StartRun(job_path, type);
    // A refused start has no id to wait for. Its answer goes back as it is, and the caller's
    // status check shows it.
    if (!started.contains("id")) return started;
    return WaitRun(started["id"]);
  }

  // Taken in SetUp and held until the fixture is destroyed, so the turn still covers the DROP in
  // TearDown. Being declared first, it outlives the other members here, agent_ among them.
  std::optional<testutil::HarnessTurn> turn_;
  int db_port_ = 0;
  std::string db_;
  int64_t agent_id_ = 0;
  Child agent_;
  fs::path agent_tmp_;
};

TEST_F(AgentPhysicalE2ETest, AFullAndTwoIncrementalsGoToBothStoragesAndRestoreToTheLastRows) {
  Start();
  json st = AgentStatus();
  // The capabilities come from the agent's status, so this shows that -allow-physical and -datadir
  // took effect before a job depends on them.
  ASSERT_TRUE(st["caps"]["physical"]["allowed"].get<bool>()) << st.dump();
  EXPECT_EQ(st["caps"]["physical"]["datadir"], Env("BRV_MARIADB_NOTLS_DATADIR")) << st.dump();
  EXPECT_FALSE(st["caps"]["physical"].contains("datadir_error")) << st.dump();

  const int64_t server_id = Server();
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  fs::create_directories(work_ / "sftp");
  storage::testing::ChildServer sftp;
  ASSERT_TRUE(storage::testing::StartRcloneSftp(sftp, (work_ / "sftp").string(), "brv", "sftp-pass-1",
                                                (work_ / "sftp-cache").string()))
      << sftp.Output();
  const int64_t remote = Storage(json{{"name", "remote"},
                                      {"type", "sftp"},
                                      {"config",
                                       {{"host", "127.0.0.1"},
                                        {"port", std::to_string(sftp.port())},
                                        {"user", "brv"},
                                        {"pass", "sftp-pass-1"},
                                        {"folder", "phys"}}}});
  const std::string job = Job(server_id, {local, remote});
  ASSERT_FALSE(job.empty());

  std::vector<std::string> stored;
  // Rows 1 to 1000 go into the full, 1001 to 2000 into the first incremental and 2001 to 3000 into
  // the second, so the restored table tells which parts of the chain were applied.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Insert(i * 1000 + 1, i * 1000 + 1000);
    json run = RunJob(job, i == 0 ? "full" : "incremental");
    ASSERT_EQ(run.value("status", ""), "success") << run.dump() << AllLogs();
    // Guards against an incremental that was quietly run as a full: the restore below would then
    // prove nothing about the chain.
    EXPECT_EQ(run.value("type", ""), i == 0 ? "full" : "incremental") << run.dump();
    auto files = PhysFilesNamed(work_ / "store", "backup.xbstream");
    ASSERT_EQ(files.size(), static_cast<size_t>(i + 1));
    for (const auto& f : files) {
      // Appends just the new file of this round. stored is therefore in the order of the backups,
      // which sorting by path would not guarantee and which the restore below relies on.
      if (std::find(stored.begin(), stored.end(), f) == stored.end()) stored.push_back(f);
    }
  }
  // Rows written after the last backup must not come back.
  Insert(9001, 9010);
  // The remote holds the same files, byte for byte.
  auto remote_files = PhysFilesNamed(work_ / "sftp", "backup.xbstream");
  ASSERT_EQ(remote_files.size(), 3u);
  std::set<std::string> local_sums, remote_sums;
  // sha256sum reads from standard input, so its output holds "-" in place of a path and equal
  // contents give equal lines in both sets.
  for (const auto& f : stored) local_sums.insert(Sh("sha256sum < '" + f + "'").out);
  for (const auto& f : remote_files) remote_sums.insert(Sh("sha256sum < '" + f + "'").out);
  EXPECT_EQ(local_sums, remote_sums);

  // The password travelled in the order only: no log of either program shows it.
  const std::string logs = AllLogs();
  EXPECT_EQ(logs.find(Env("BRV_MARIADB_BACKUP_PASSWORD")), std::string::npos);
  // Shows that the backup ran on the agent, not on the server beside it.
  EXPECT_NE(testutil::ReadFile(work_ / "agent.log").find("physical backup of 127.0.0.1:"), std::string::npos);
  // Nothing of the runs is left in the agent's temporary folder.
  EXPECT_TRUE(PhysWorkFolders(agent_tmp_).empty());

  // Unpack, prepare (full, then each incremental in turn) and start the result.
  const fs::path restore = work_ / "restore";
  // Yields the folders full, inc1 and inc2; mbstream needs its target folder to exist.
  for (size_t i = 0; i < stored.size(); ++i) {
    fs::path dest = restore / (i == 0 ? std::string("full") : "inc" + std::to_string(i));
    fs::create_directories(dest);
    Shell x = Sh("zstd -dc '" + stored[i] + "' | mbstream -x -C '" + dest.string() + "'");
    ASSERT_EQ(x.status, 0) << x.out;
  }
  Shell p = Sh("mariabackup --prepare --target-dir='" + (restore / "full").string() + "'");
  ASSERT_EQ(p.status, 0) << p.out;
  // Both incrementals are applied to the same target, in order: inc2 starts at the log position
  // where inc1 ended, so it does not fit a full that has not taken inc1 yet.
  for (int k = 1; k <= 2; ++k) {
    p = Sh("mariabackup --prepare --target-dir='" + (restore / "full").string() + "' --incremental-dir='" +
           (restore / ("inc" + std::to_string(k))).string() + "'");
    ASSERT_EQ(p.status, 0) << p.out;
  }
  mysql::physfix::DataDirServer server((restore / "full").string(), (work_ / "run").string());
  ASSERT_TRUE(server.Ok()) << server.ErrorLog();
  // 3000 and not 3010: the ten rows from 9001 on were written after the last backup.
  EXPECT_EQ(server.Query("SELECT COUNT(*) FROM " + db_ + ".t"), "3000");
  EXPECT_EQ(server.Query("SELECT v FROM " + db_ + ".t WHERE id = 3000"), "row 3000");
}

TEST_F(AgentPhysicalE2ETest, CancellingTheRunStopsTheToolOnTheAgentWithinASecond) {
  Start();
  const int64_t server_id = Server();
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  // One I/O operation a second keeps the copy running long enough to be cancelled.
  const std::string job = Job(server_id, {local}, "--throttle=1");
  ASSERT_FALSE(job.empty());
  json started = StartRun(job, "full");
  ASSERT_TRUE(started.contains("id")) << started.dump();
  // The tool is the agent's child while it runs.
  ASSERT_TRUE(Until(60s, [&] {
    // The log line ties the child process to a backup that has really begun.
    return !PhysChildren(agent_.pid).empty() &&
           testutil::ReadFile(work_ / "agent.log").find("physical backup of") != std::string::npos;
  })) << AllLogs();
  // The folder must be there now, or finding none at the end would say nothing about its removal.
  ASSERT_FALSE(PhysWorkFolders(agent_tmp_).empty());
  json cancel =
      Call("POST", "/runs/" + std::to_string(started["id"].get<int64_t>()) + "/cancel", json::object());
  // The clock starts when the cancel call has returned, so the time of the request itself is not
  // counted.
  auto cancelled_at = std::chrono::steady_clock::now();
  // The wait is longer than the second allowed, so a slow stop fails below with its measured time.
  bool gone = Until(10s, [&] { return PhysChildren(agent_.pid).empty(); });
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(gone) << cancel.dump() << AllLogs();
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  json run = WaitRun(started["id"]);
  EXPECT_EQ(run.value("status", ""), "canceled") << run.dump();
  EXPECT_TRUE(Until(10s, [&] {
    return testutil::ReadFile(work_ / "agent.log").find("canceled after") != std::string::npos;
  })) << testutil::ReadFile(work_ / "agent.log");
  // Removing the folders comes after the tool's end, so it is waited for, on the agent's side and
  // in the server's data folder.
  EXPECT_TRUE(
      Until(10s, [&] { return PhysWorkFolders(agent_tmp_).empty() && PhysWorkFolders(data_).empty(); }))
      << ::testing::PrintToString(PhysWorkFolders(agent_tmp_))
      << ::testing::PrintToString(PhysWorkFolders(data_));
}

TEST_F(AgentPhysicalE2ETest, ALostConnectionStopsTheToolAndRemovesTheWorkFolder) {
  Start();
  const int64_t server_id = Server();
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  const std::string job = Job(server_id, {local}, "--throttle=1");
  ASSERT_FALSE(job.empty());
  json started = StartRun(job, "full");
  ASSERT_TRUE(started.contains("id")) << started.dump();
  ASSERT_TRUE(Until(60s, [&] {
    return !PhysChildren(agent_.pid).empty() &&
           testutil::ReadFile(work_ / "agent.log").find("physical backup of") != std::string::npos;
  })) << AllLogs();
  // The server dies without a word: the agent's stream fails under the running tool.
  ::kill(server_.pid, SIGKILL);
  int status = 0;
  ::waitpid(server_.pid, &status, 0);
  // The process has been waited for and its pid may be given to another one; the fixture must not
  // signal or wait for it again.
  server_.pid = -1;
  EXPECT_TRUE(Until(10s, [&] { return PhysChildren(agent_.pid).empty(); })) << AllLogs();
  // Just the agent's side is checked: a server killed with SIGKILL has no chance to clean up its
  // own.
  EXPECT_TRUE(Until(10s, [&] { return PhysWorkFolders(agent_tmp_).empty(); }))
      << ::testing::PrintToString(PhysWorkFolders(agent_tmp_));
  EXPECT_TRUE(Until(10s, [&] {
    return testutil::ReadFile(work_ / "agent.log").find("canceled after") != std::string::npos;
  })) << testutil::ReadFile(work_ / "agent.log");
}

TEST_F(AgentPhysicalE2ETest, AJobBehindTheAgentIsSavedOnlyWithOptionsOfItsAllowList) {
  Start();
  const int64_t server_id = Server();
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  // An abbreviated name (--ho for --host), a refused option behind an allowed one, a full name and
  // a different letter case: one such option is enough to refuse the whole job.
  for (const std::string extra :
       {"--ho=evil.example", "--no-lock --po=3307", "--user=root", "--Parallel=8"}) {
    SCOPED_TRACE(extra);
    json targets = json::array({{{"storage_id", local}}});
    // Posted directly because Job() expects success. The lengths 17, 19, 11 and 12 give the four
    // jobs different names, so none can be refused as a duplicate.
    json job = Call("POST", "/jobs",
                    json{{"name", "refused-" + std::to_string(extra.size())},
                         {"method", "physical"},
                         {"schedule", "0 2 * * *"},
                         {"server_id", server_id},
                         {"options", {{"extra_args", extra}}},
                         {"targets", targets}});
    EXPECT_FALSE(job.contains("job")) << job.dump();
    // The message makes sure that the option was the reason, not some other field of the request.
    EXPECT_NE(job.dump().find("the agent does not pass"), std::string::npos) << job.dump();
  }
  // The same kind of request with permitted options is accepted, which shows that the refusals
  // above were not caused by the rest of the body.
  json ok = Call("POST", "/jobs",
                 json{{"name", "allowed"},
                      {"method", "physical"},
                      {"schedule", "0 2 * * *"},
                      {"server_id", server_id},
                      {"options", {{"extra_args", "--no-lock --throttle=10"}}},
                      {"targets", json::array({{{"storage_id", local}}})}});
  EXPECT_TRUE(ok.contains("job")) << ok.dump();
}

TEST_F(AgentPhysicalE2ETest, TheXtraBackupBranchRunsTheToolWithItsArgumentsAndOptionFileGroup) {
  const fs::path bin = fs::path(dir_.str()) / "fakebin";
  const fs::path record = fs::path(dir_.str()) / "xtrabackup-args";
  PhysFakeXtrabackup(bin, record, false);
  Start({}, {"PATH=" + bin.string() + ":" + Env("PATH")});
  json st = AgentStatus();
  bool found = false;
  for (const auto& t : st["caps"]["physical"]["tools"])
    if (t["name"] == "xtrabackup") found = t["found"].get<bool>();
  ASSERT_TRUE(found) << st.dump();

  // A record of flavour "mysql" is backed up with xtrabackup.
  const int64_t server_id = Server("mysql");
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  const std::string job = Job(server_id, {local}, "--no-lock --compress-threads=2");
  json run = RunJob(job, "full");
  ASSERT_EQ(run.value("status", ""), "success") << run.dump() << AllLogs();

  std::vector<std::string> args;
  std::istringstream in(testutil::ReadFile(record));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Nine arguments and, as the tenth line, the count of option groups.
  ASSERT_EQ(args.size(), 10u) << testutil::ReadFile(record);
  EXPECT_TRUE(args[0].starts_with("--defaults-extra-file=")) << args[0];
  EXPECT_EQ(args[1], "--backup");
  EXPECT_EQ(args[2], "--stream=xbstream");
  EXPECT_TRUE(args[3].starts_with("--target-dir=") && args[3].ends_with("/xbtmp")) << args[3];
  EXPECT_TRUE(args[4].starts_with("--extra-lsndir=") && args[4].ends_with("/lsn")) << args[4];
  // Comes from the job's "threads": 2.
  EXPECT_EQ(args[5], "--parallel=2");
  EXPECT_EQ(args[6], "--datadir=" + Env("BRV_MARIADB_NOTLS_DATADIR"));
  // The job's extra_args arrive split at the space, in their order, after the agent's own
  // arguments.
  EXPECT_EQ(args[7], "--no-lock");
  EXPECT_EQ(args[8], "--compress-threads=2");
  EXPECT_EQ(args[9], "1");  // one [xtrabackup] group in the option file
  auto files = PhysFilesNamed(work_ / "store", "backup.xbstream");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Sh("zstd -dc '" + files[0] + "'").out, "XBSTCK01 stream of the stand-in\n");
  EXPECT_TRUE(PhysWorkFolders(agent_tmp_).empty());
}

TEST_F(AgentPhysicalE2ETest, TheToolsFailureFailsTheRunWithItsLastLinesAndLeavesNoWorkFolder) {
  const fs::path bin = fs::path(dir_.str()) / "fakebin";
  PhysFakeXtrabackup(bin, fs::path(dir_.str()) / "xtrabackup-args", true);
  Start({}, {"PATH=" + bin.string() + ":" + Env("PATH")});
  const int64_t server_id = Server("mysql");
  fs::create_directories(work_ / "store");
  const int64_t local =
      Storage(json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  json run = RunJob(Job(server_id, {local}), "full");
  EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
  // The tool's stderr on the agent has to reach the run's record on the server, where the user
  // looks for the reason.
  EXPECT_NE(run.dump().find("failed to read the redo log"), std::string::npos) << run.dump();
  EXPECT_TRUE(PhysFilesNamed(work_ / "store", "backup.xbstream").empty());
  EXPECT_TRUE(PhysWorkFolders(agent_tmp_).empty());
  EXPECT_TRUE(Until(10s, [&] {
    return testutil::ReadFile(work_ / "agent.log").find("failed after") != std::string::npos;
  })) << testutil::ReadFile(work_ / "agent.log");
  // Failure output is passed on to the logs and the run, so the password is looked for on this
  // path as well.
  EXPECT_EQ(AllLogs().find(Env("BRV_MARIADB_BACKUP_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace brevane::cmd

#endif
