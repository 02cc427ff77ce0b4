// The SQL Server connections, inspection and native full and differential backups against the
// stand-in server, through the real client. Statement texts are checked exactly; the stand-in fails
// any statement it was not scripted for and the test checks that nothing unexpected arrived.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/io.h"
#include "internal/engine/testing.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/mssql.h"
#include "internal/tasklog/tasklog.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace si = mssqlstandin;
namespace fs = std::filesystem;

// Compression chosen for the sinks in these tests. It concerns the stored copy and is separate
// from SQL Server's own COMPRESSION option, which the jobs set through native_compression.
pipeline::ChainOptions Zstd() {
  pipeline::ChainOptions o;
  o.compression = "zstd";
  return o;
}

// Sorted, because directory_iterator yields names in no defined order. The folder must exist: the
// iterator throws otherwise.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class NativeBackupTest : public ::testing::Test {
 protected:
  // Must run before anything else in a test, since it creates the backup folder, opens the port
  // and fills server_ and log_. The ASSERT at its end leaves only this function, not the calling
  // test.
  void Start(si::Options o = {}, si::Instance facts = {}) {
    fs::create_directories(folder_);
    o.backup_dir_local = folder_.string();
    // A test that passes its own logins keeps them; otherwise the account matches the user name
    // and password put into server_ below.
    if (o.logins.empty()) o.logins = {{"sa", "Secret-pass-1"}};
    srv_ = std::make_unique<si::Server>(o);
    srv_->AddDatabase({.name = "Sales"});
    srv_->AddDatabase({.name = "Stock"});
    si::ScriptInspection(*srv_, facts);
    // Row counts: Sales has two tables, Stock none.
    srv_->OnPattern(
        R"(SELECT s\.name, t\.name, SUM\(p\.rows\) FROM \[Sales\]\.sys\.tables t JOIN \[Sales\]\.sys\.schemas s .*)",
        si::Reply::Rows(si::ResultSet{.columns = {{"name", si::Type::kNVarChar},
                                                  {"name", si::Type::kNVarChar},
                                                  {"", si::Type::kBigInt}},
                                      .rows = {{"dbo", "orders", "12"}, {"sales", "lines", "30"}}}));
    // Stock answers with an empty result set rather than with nothing: without this script the row
    // count query would be an unexpected statement and TearDown would fail.
    srv_->OnPattern(R"(SELECT s\.name, t\.name, SUM\(p\.rows\) FROM \[Stock\]\.sys\.tables .*)",
                    si::Reply::Rows(si::ResultSet{.columns = {{"name", si::Type::kNVarChar},
                                                              {"name", si::Type::kNVarChar},
                                                              {"", si::Type::kBigInt}},
                                                  .rows = {}}));
    srv_->Start();
    server_.engine = "mssql";
    server_.name = "standin";
    server_.host = "127.0.0.1";
    server_.port = srv_->port();
    server_.username = "sa";
    server_.password = "Secret-pass-1";
    // Encrypts without checking the certificate, so the backup tests need no CA in the record. The
    // certificate checks are covered by ConnectTest.
    server_.tls_mode = "required";
    // The folder as the server sees it and the folder as this process sees it are the same here,
    // which lets Listing() look directly at what the server wrote.
    server_.backup_dir = folder_.string();
    server_.backup_dir_local = folder_.string();
    auto log = tasklog::Logger::Open((dir_.path() / "task.log").string());
    ASSERT_TRUE(log);
    log_ = std::move(*log);
  }
  // Makes the exact-statement rule hold for the whole fixture: a statement without a script fails
  // the test even when the driver coped with the error. srv_ is null if a test ended before
  // Start() created it.
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(srv_->UnexpectedReport(), "");
      srv_->Stop();
    }
  }

  // Passes the logger as a plain pointer that log_ keeps owning, so an Env must not outlive the
  // fixture. Tests that cancel pass their own context.
  engine::Env Env(base::ContextPtr ctx = base::Background()) {
    engine::Env env;
    env.ctx = std::move(ctx);
    env.log = log_.get();
    env.tmp_dir = dir_.path().string();
    return env;
  }

  // A valid request for both databases on two threads. Tests change one thing at a time from here;
  // with two threads the order in which the BACKUP statements arrive is open.
  engine::BackupSpec Spec(store::RunType type = store::RunType::kFull) {
    engine::BackupSpec spec;
    spec.server = server_;
    spec.job.name = "Nightly";
    spec.job.method = "mssql_native";
    spec.job.threads = 2;
    spec.type = type;
    spec.databases = {{.name = "Sales"}, {.name = "Stock"}};
    return spec;
  }

  // An unreadable log becomes an empty string, so a search in it fails in the test's own
  // expectation instead of here.
  std::string LogText() {
    auto t = base::ReadFile((dir_.path() / "task.log").string());
    return t ? *t : std::string();
  }

  // The BACKUP statements the server received, in order.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& t : srv_->Texts()) {
      if (t.starts_with("BACKUP ")) out.push_back(t);
    }
    return out;
  }

  // Declared before folder_ and out_ on purpose: members are initialized in declaration order, and
  // both paths are built from dir_.
  testutil::TempDir dir_;
  fs::path folder_ = dir_.path() / "bak";
  fs::path out_ = dir_.path() / "out";
  std::unique_ptr<si::Server> srv_;
  store::Server server_;
  std::unique_ptr<tasklog::Logger> log_;
  Driver d_;
};

// The temporary name of a BACKUP statement: "…TO DISK = N'<folder>/brevane-…-<db>.bak' WITH …".
std::string TempOf(const std::string& stmt) {
  // Takes the first N'…' literal, which is the DISK path; the NAME literal comes later. For "TO
  // DISK = N'/t/bak/brevane-1-Sales.bak' WITH …" the start is the slash after the quote, and the
  // cut ends before the next quote. The path itself must hold no quote.
  const size_t a = stmt.find("N'") + 2;
  return stmt.substr(a, stmt.find('\'', a) - a);
}

// Walks one chain from start to end: a full backup of two databases, the check that it can still
// serve as a base, then the differential on top of it.
TEST_F(NativeBackupTest, FullThenDifferentialWithExactStatements) {
  Start();
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto full = d_.Backup(Env(), Spec(), sink);
  ASSERT_TRUE(full) << full.error().Message() << "\n" << LogText();
  auto stmts = Backups();
  ASSERT_EQ(stmts.size(), 2u);
  // Two threads may send the statements in either order. Sorting settles it, as "[Sa" comes before
  // "[St".
  std::sort(stmts.begin(), stmts.end());  // [Sales] first
  for (const auto& [stmt, db] :
       std::vector<std::pair<std::string, std::string>>{{stmts[0], "Sales"}, {stmts[1], "Stock"}}) {
    const std::string temp = TempOf(stmt);
    EXPECT_TRUE(temp.starts_with(folder_.string() + "/brevane-")) << temp;
    EXPECT_TRUE(temp.ends_with("-" + db + ".bak")) << temp;
    // The path is copied from the statement under test, so this pins everything but the changing
    // middle of the file name; the two checks above cover that name's beginning and end.
    EXPECT_EQ(stmt,
              "BACKUP DATABASE [" + db + "] TO DISK = N'" + temp +
                  "' WITH CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, COMPRESSION, NAME = N'Brevane Nightly'");
  }
  // One stored file per database; nothing left in the backup folder.
  std::vector<std::string> names;
  for (const auto& f : sink.Files()) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("Sales.bak")) << names[0];
  EXPECT_TRUE(names[1].starts_with("Stock.bak")) << names[1];
  // The server writes its .bak here and the driver must remove it once its content went to the
  // sink.
  EXPECT_TRUE(Listing(folder_).empty());
  ASSERT_EQ(full->databases.size(), 2u);
  // The result lists the databases in the order of the request, whichever thread finished first,
  // and names the file exactly; the sink's own names are compared by prefix only.
  EXPECT_EQ(full->databases[0].file, "Sales.bak");
  EXPECT_EQ(full->databases[1].file, "Stock.bak");
  // Row counts per table.
  ASSERT_TRUE(full->tables);
  EXPECT_EQ(full->tables->at("Sales"),
            (std::map<std::string, int64_t>{{"dbo.orders", 12}, {"sales.lines", 30}}));
  EXPECT_TRUE(full->tables->at("Stock").empty());
  // 42 is 12 rows of dbo.orders plus 30 of sales.lines, the two rows scripted in Start().
  EXPECT_EQ(full->databases[0].rows, 42);
  EXPECT_EQ(full->databases[0].tables, 2);
  // Metadata: the headers as SQL Server reported them.
  auto headers = HeadersOf(full->meta);
  ASSERT_TRUE(headers);
  ASSERT_TRUE(headers->contains("Sales"));
  const Header& h = headers->at("Sales");
  EXPECT_EQ(h.type, "full");
  EXPECT_EQ(h.database, "Sales");
  // The set's GUID is compared by value further down, where the differential must name it as its
  // base. Here it only has to be present.
  EXPECT_FALSE(h.backup_set_guid.empty());
  EXPECT_FALSE(h.first_lsn.empty());
  EXPECT_TRUE(h.checksums);
  EXPECT_TRUE(full->meta.at("native_compression").get<bool>());
  EXPECT_FALSE(full->meta.at("copy_only").get<bool>());
  EXPECT_TRUE(full->meta.contains("consistent_at"));
  const std::string log = LogText();
  // Progress messages of the server reach the task log with the database in brackets, so lines of
  // parallel backups can be told apart.
  EXPECT_NE(log.find("[Sales] 10 percent processed."), std::string::npos) << log;
  EXPECT_NE(log.find("BACKUP DATABASE: full, checksums, compressed by SQL Server"), std::string::npos);
  EXPECT_NE(log.find("Finished Sales: "), std::string::npos);

  // The differential follows it: DIFFERENTIAL first, and its base is the full backup's set.
  store::Run parent;
  // The parent run needs just its id, used in messages, and the metadata with the recorded
  // headers.
  parent.id = 7;
  parent.meta = full->meta;
  // Texts() gathers everything since the last clearing. Without it, the loop over Backups() below
  // would meet the two full statements and compare them with the differential text.
  srv_->ClearJournal();
  ASSERT_TRUE(
      d_.DifferentialBase(base::Background(), server_, parent, {{.name = "Sales"}, {.name = "Stock"}}));
  srv_->ClearJournal();
  auto spec = Spec(store::RunType::kDifferential);
  spec.parent = parent;
  // "off" yields an explicit NO_COMPRESSION, while the unset option in the first run gave
  // COMPRESSION.
  spec.job.options.native_compression = "off";
  // The blanks at both ends are deliberate: the expected statement has the extra options trimmed
  // and placed last, after NAME.
  spec.job.options.extra_args = " BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304 ";
  engine::DirSink sink2((dir_.path() / "out2").string(), Zstd());
  fs::create_directories(dir_.path() / "out2");
  auto diff = d_.Backup(Env(), spec, sink2);
  ASSERT_TRUE(diff) << diff.error().Message();
  for (const auto& stmt : Backups()) {
    // Statements are not sorted here, so the database is read from the bracketed name in the text.
    const std::string db = stmt.find("[Sales]") != std::string::npos ? "Sales" : "Stock";
    EXPECT_EQ(
        stmt,
        "BACKUP DATABASE [" + db + "] TO DISK = N'" + TempOf(stmt) +
            "' WITH DIFFERENTIAL, CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, NO_COMPRESSION, NAME = N'Brevane "
            "Nightly', BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304");
  }
  const auto dh = HeadersOf(diff->meta)->at("Sales");
  EXPECT_EQ(dh.type, "differential");
  // This link makes the chain restorable: the differential names the GUID of the very full backup
  // recorded in the parent.
  EXPECT_EQ(dh.differential_base_guid, h.backup_set_guid);
  EXPECT_TRUE(Listing(folder_).empty());
}

// The order of steps matters: the server has no full backup at first, then gets one that becomes
// the parent, then returns altered headers, and last has its base moved by a further full backup.
TEST_F(NativeBackupTest, ForeignBaseDamagedHeaderAndMissingBaseAreRefused) {
  Start();
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto spec = Spec();
  spec.databases = {{.name = "Sales"}};
  // A differential without a full backup in SQL Server's eyes: 3035.
  auto no_base = Spec(store::RunType::kDifferential);
  no_base.databases = {{.name = "Sales"}};
  store::Run empty_parent;
  // An empty run still counts as a parent, which gets the request past the check that a
  // differential has one (see RefusalsBeforeAnyStatement) and on to the server.
  no_base.parent = empty_parent;
  auto r0 = d_.Backup(Env(), no_base, sink);
  ASSERT_FALSE(r0);
  // The middle of the message, in parentheses, is the server's own wording, so just the beginning
  // and the end are compared.
  EXPECT_TRUE(r0.error().Message().starts_with(
      "database Sales: SQL Server has no full backup to base a differential on ("))
      << r0.error().Message();
  EXPECT_TRUE(r0.error().Message().ends_with("): run a full backup"));

  auto full = d_.Backup(Env(), spec, sink);
  ASSERT_TRUE(full) << full.error().Message();
  store::Run parent;
  parent.id = 3;
  parent.meta = full->meta;

  auto diff = Spec(store::RunType::kDifferential);
  diff.databases = {{.name = "Sales"}};
  diff.parent = parent;
  // The BACKUP statement itself succeeds; only the header read afterwards is altered. The refusal
  // must therefore come from comparing the base GUID with the parent's recorded one.
  srv_->TweakNextBackup("Sales", [](si::BackupHeader& h) {
    h.differential_base_guid = "11111111-2222-3333-4444-555555555555";
  });
  auto foreign = d_.Backup(Env(), diff, sink);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(
      foreign.error().Message(),
      "database Sales: the differential follows a full backup that is not Brevane's (backup set "
      "11111111-2222-3333-4444-555555555555): another tool took a full backup meanwhile — run a full backup");

  // Again a successful statement with a bad header: success of BACKUP alone does not make the run
  // succeed.
  srv_->TweakNextBackup("Sales", [](si::BackupHeader& h) { h.damaged = true; });
  auto damaged = d_.Backup(Env(), spec, sink);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "database Sales: SQL Server marks the backup as damaged");
  // Covers the refused runs above as well as the good one: the temporary file has to go on the
  // error paths too.
  EXPECT_TRUE(Listing(folder_).empty());

  // Copy-only parents and a differential base moved by another tool.
  store::Run copy = parent;
  // Sets the same metadata key that a copy-only run writes, on a copy, so that parent stays usable
  // for the checks below.
  copy.meta["copy_only"] = true;
  auto st = d_.DifferentialBase(base::Background(), server_, copy, {{.name = "Sales"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "backup #3 is copy-only: it cannot be the base of a differential");
  // A run without metadata stands for one whose headers were not recorded. It is refused by its
  // own message rather than treated as a missing database.
  store::Run none;
  none.id = 4;
  EXPECT_EQ(d_.DifferentialBase(base::Background(), server_, none, {{.name = "Sales"}}).error().Message(),
            "backup #4 records no backup headers");
  EXPECT_EQ(d_.DifferentialBase(base::Background(), server_, parent, {{.name = "Other"}}).error().Message(),
            "database Other is not in backup #3");
  ASSERT_TRUE(d_.Backup(Env(), spec, sink));  // another full backup moves the base
  // The second full backup came from this same driver, but parent still holds the older header.
  // The base on the server no longer matches it, which is all DifferentialBase can see.
  auto moved = d_.DifferentialBase(base::Background(), server_, parent, {{.name = "Sales"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(),
            "the differential base of database Sales is no longer backup #3: a full backup was taken outside "
            "Brevane "
            "since (a maintenance plan, another tool) — give that one COPY_ONLY");
}

// Guards the order of two steps, cutting and quoting, and the unit in which the length is counted.
TEST_F(NativeBackupTest, NameIsCutAtCharactersAndQuoted) {
  Start();
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto spec = Spec();
  spec.databases = {{.name = "Sales"}};
  std::string name = "O'Neil ";
  // This letter takes two bytes in UTF-8 but one UTF-16 unit. A cut by bytes would leave room for
  // 56 letters and split the next one, instead of the 113 expected below.
  for (int i = 0; i < 200; ++i) name += "Ж";
  spec.job.name = name;
  spec.job.options.native_compression = "on";
  ASSERT_TRUE(d_.Backup(Env(), spec, sink));
  // "Brevane " and "O'Neil " are 15 characters; 113 of the 200 letters fill the 128 that NAME
  // holds (SQL Server counts UTF-16 units, not bytes), and the quote is doubled after the cut.
  std::string want = "Brevane O''Neil ";
  for (int i = 0; i < 113; ++i) want += "Ж";
  ASSERT_EQ(Backups().size(), 1u);
  // The closing quote is part of the search text, so a name that is too long by one letter fails
  // as well.
  EXPECT_NE(Backups()[0].find(", COMPRESSION, NAME = N'" + want + "'"), std::string::npos) << Backups()[0];
}

// Shows that a refused way of reading the header does not fail the run, and that COPY_ONLY and the
// verification reach the server.
TEST_F(NativeBackupTest, CopyOnlyVerifiedWithTheHistoryHeader) {
  // An account that may not create databases cannot run RESTORE HEADERONLY: the header comes from
  // msdb's history of the very file.
  si::Options o;
  o.may_create_databases = false;
  Start(o);
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto spec = Spec();
  spec.databases = {{.name = "Sales"}};
  spec.job.options.copy_only = true;
  spec.job.options.verify_only = true;
  auto r = d_.Backup(Env(), spec, sink);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << LogText();
  ASSERT_EQ(Backups().size(), 1u);
  const std::string temp = TempOf(Backups()[0]);
  EXPECT_EQ(Backups()[0],
            "BACKUP DATABASE [Sales] TO DISK = N'" + temp +
                "' WITH CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, COPY_ONLY, COMPRESSION, NAME = N'Brevane "
                "Nightly'");
  const auto texts = srv_->Texts();
  // The verification must name the same temporary file as the BACKUP, and so has to run before
  // that file is removed.
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "RESTORE VERIFYONLY FROM DISK = N'" + temp + "' WITH CHECKSUM"),
      texts.end());
  // Looks for the join alone, as proof that the history was asked; the expectations on the header
  // below show that its answer was used.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf") != std::string::npos;
  }));
  EXPECT_TRUE(r->meta.at("copy_only").get<bool>());
  const auto h = HeadersOf(r->meta)->at("Sales");
  EXPECT_EQ(h.type, "full");
  EXPECT_TRUE(h.copy_only);
  // The GUID has to be present here as well, although it came by way of the history.
  EXPECT_FALSE(h.backup_set_guid.empty());
  EXPECT_TRUE(Listing(folder_).empty());
}

// A run succeeds as a whole or not at all: the database that went well does not turn the result
// into a partial success.
TEST_F(NativeBackupTest, OneFailingDatabaseFailsTheRunAndLeavesNothing) {
  Start();
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto spec = Spec();
  // One thread fixes the order, so Sales has been through its backup by the time Stock fails, and
  // the clean-up has a finished database to deal with.
  spec.job.threads = 1;  // Sales first, then Stock
  srv_->TweakNextBackup("Stock", [](si::BackupHeader& h) { h.damaged = true; });
  auto r = d_.Backup(Env(), spec, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "database Stock: SQL Server marks the backup as damaged");
  // Both statements ran: the failure came from Stock's header, not from a statement that was
  // skipped.
  EXPECT_EQ(Backups().size(), 2u);
  EXPECT_TRUE(Listing(folder_).empty());  // both temporary files are gone
}

// Requests that are wrong in themselves must be turned down before a BACKUP is sent.
TEST_F(NativeBackupTest, RefusalsBeforeAnyStatement) {
  Start();
  engine::DirSink sink(out_.string(), Zstd());
  // One change to a fresh, valid Spec() and the exact message it must lead to, so that no case can
  // be refused for the reason of another.
  struct Case {
    std::function<void(engine::BackupSpec&)> change;
    std::string error;
  };
  // The cases include a system database in odd spelling, "TempDB", which must be recognized as
  // tempdb, and an extra option that the driver controls itself.
  const std::vector<Case> cases = {
      {[](auto& s) { s.job.method = "pg_dump"; }, "unsupported method: pg_dump"},
      {[](auto& s) { s.databases.clear(); }, "no databases to back up"},
      {[](auto& s) { s.databases.push_back({.name = "TempDB"}); },
       "tempdb cannot be backed up: remove it from the job"},
      {[](auto& s) { s.job.options.extra_args = "COPY_ONLY"; },
       "the extra option COPY_ONLY is set by Brevane or not allowed"},
      {[](auto& s) {
         // Both changes are needed: a full copy-only job is allowed, and a differential without a
         // parent has a message of its own. The copy-only refusal must win over the latter.
         s.type = store::RunType::kDifferential;
         s.job.options.copy_only = true;
       },
       "a copy-only job takes full backups only"},
      {[](auto& s) { s.type = store::RunType::kDifferential; },
       "a differential backup needs its full backup"},
  };
  for (const auto& c : cases) {
    auto spec = Spec();
    c.change(spec);
    auto r = d_.Backup(Env(), spec, sink);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Checked once after the loop, over all cases, because the journal is not cleared in between.
  EXPECT_TRUE(Backups().empty());
}

// Two failures of a running backup: the server cannot use the folder, and the task is cancelled
// midway.
TEST_F(NativeBackupTest, DeviceErrorAdviceAndCancel) {
  Start();
  fs::create_directories(out_);
  engine::DirSink sink(out_.string(), Zstd());
  auto spec = Spec();
  spec.databases = {{.name = "Sales"}};
  // Makes the server report an operating system error for the backup device. The driver must turn
  // it into advice that names the service account and the folder.
  srv_->FailBackupDevice(5);
  auto denied = d_.Backup(Env(), spec, sink);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with(
      "database Sales: SQL Server's service account (mssql) may not use " + folder_.string() +
      ": give it Modify permission"))
      << denied.error().Message();
  // Switches the device failure off again; otherwise the backup below would fail before it could
  // be cancelled.
  srv_->FailBackupDevice(0);

  // A cancelled task stops the running BACKUP and removes what SQL Server had written.
  srv_->SetBackupPause(std::chrono::milliseconds(400));
  auto ctx = base::WithCancel(base::Background());
  std::thread canceller([&] {
    // Waits for the file to appear, so the cancel hits a BACKUP that is already writing and not
    // the log-in or an earlier query.
    testutil::WaitFor([&] { return !Listing(folder_).empty(); }, std::chrono::seconds(20));
    ctx->Cancel();
  });
  auto cancelled = d_.Backup(Env(ctx), spec, sink);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // The kind is what counts, not the text, since callers tell a cancelled task from a failed one
  // by it.
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCanceled)) << cancelled.error().Message();
  EXPECT_TRUE(Listing(folder_).empty());
  // No half-written stream may show up as a stored file.
  EXPECT_TRUE(sink.Files().empty());
}

// Inspects with an account of few rights: the lacking rights must come back as warnings in a
// successful result.
TEST_F(NativeBackupTest, InspectionAndProbe) {
  si::Instance facts;
  facts.sysadmin = false;
  // Replaces the full rights of the default instance by a single grant, and takes the backup right
  // away for Stock alone.
  facts.grants = {"VIEW SERVER STATE"};
  facts.no_backup_right = {"Stock"};
  Start({}, facts);
  srv_->SetRecovery("Sales", "SIMPLE");
  auto info = d_.Inspect(base::Background(), server_, true);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->engine, "mssql");
  EXPECT_EQ(info->major, 16);
  EXPECT_EQ(info->minor, 4135);
  EXPECT_EQ(info->backup_dir, folder_.string());
  EXPECT_EQ(info->backup_dir_error, "");
  EXPECT_EQ(info->grants, (std::vector<std::string>{"VIEW SERVER STATE"}));
  std::string warnings;
  // Joined into one text so that the searches below do not depend on the order of the warnings.
  for (const auto& w : info->warnings) warnings += w + "\n";
  EXPECT_NE(warnings.find("The account may not back up Stock: make it a member of db_backupoperator"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("Sales uses the SIMPLE recovery model"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("The account may not create databases"), std::string::npos) << warnings;
  EXPECT_TRUE(Listing(folder_).empty());  // the probe file is gone

  // A folder SQL Server cannot open is the inspection's folder error, not its failure.
  server_.backup_dir = "/var/opt/mssql/elsewhere";
  server_.backup_dir_local = folder_.string();
  auto moved = d_.Inspect(base::Background(), server_, false);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(moved->backup_dir_error.starts_with("SQL Server cannot find /var/opt/mssql/elsewhere/brevane-"))
      << moved->backup_dir_error;
  EXPECT_TRUE(Listing(folder_).empty());
}

class ConnectTest : public ::testing::Test {
 protected:
  // The server must have been started, because its port is read here. The mode is passed
  // unchanged, and an empty one means the default.
  store::Server Record(const si::Server& srv, std::string mode) {
    store::Server s;
    s.engine = "mssql";
    s.name = "standin";
    s.host = "127.0.0.1";
    s.port = srv.port();
    s.username = "sa";
    s.password = "Secret-pass-1";
    s.tls_mode = std::move(mode);
    return s;
  }
};

// Tries the TLS modes first against a server without encryption, then against one that demands it,
// with the right CA, none and a foreign one.
TEST_F(ConnectTest, EncryptionModes) {
  si::Server plain({.encryption = si::Encryption::kNotSupported, .logins = {{"sa", "Secret-pass-1"}}});
  plain.Start();
  // Required never falls back to a plain connection.
  auto req = Open(base::Background(), Record(plain, "required"), "");
  ASSERT_FALSE(req);
  EXPECT_NE(req.error().Message().find("does not support encryption"), std::string::npos)
      << req.error().Message();
  // The default mode does not fall back either: only an explicit "disabled" logs in without TLS.
  auto def = Open(base::Background(), Record(plain, ""), "");
  ASSERT_FALSE(def);
  EXPECT_NE(def.error().Message().find("does not support encryption"), std::string::npos)
      << def.error().Message();
  auto off = Open(base::Background(), Record(plain, "disabled"), "");
  ASSERT_TRUE(off) << off.error().Message();
  (*off)->Close();
  // The refused attempts may have left sessions too, so only those that logged in are examined.
  for (const auto& s : plain.Sessions()) {
    if (s.logged_in) {
      EXPECT_FALSE(s.tls);
    }
  }
  plain.Stop();

  si::Server tls({.encryption = si::Encryption::kRequired, .logins = {{"sa", "Secret-pass-1"}}});
  tls.AddDatabase({.name = "Sales"});
  tls.Start();
  auto verified_rec = Record(tls, "verify");
  verified_rec.ca_cert = tls.CACertPEM();
  // This is the first connection to this server and it names a database; the check of
  // Sessions()[0] further down relies on both.
  auto verified = Open(base::Background(), verified_rec, "Sales");
  ASSERT_TRUE(verified) << verified.error().Message();
  (*verified)->Close();
  // The default mode verifies too: the system's roots do not know the stand-in's CA, the given CA does.
  // The failure says so, and what to do, in place of the client's "connection failed".
  auto untrusted = Open(base::Background(), Record(tls, ""), "");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(),
            "the certificate of SQL Server at 127.0.0.1:" + std::to_string(tls.port()) +
                " is not trusted (unable to get local issuer certificate, checked against the system's "
                "certificate authorities): paste the server's certificate, or the certificate of the CA that "
                "signed it, into the server's CA certificate field, or choose the TLS mode \"Required (no "
                "certificate check)\"");
  auto default_rec = Record(tls, "");
  default_rec.ca_cert = tls.CACertPEM();
  auto by_default = Open(base::Background(), default_rec, "");
  ASSERT_TRUE(by_default) << by_default.error().Message();
  (*by_default)->Close();
  // A CA that did not sign the server's certificate fails the check.
  si::Server other({.encryption = si::Encryption::kRequired});
  other.Start();
  // Reuses the record that connected a moment ago and swaps the CA alone, so nothing else can
  // explain the failure.
  verified_rec.ca_cert = other.CACertPEM();
  auto foreign = Open(base::Background(), verified_rec, "");
  ASSERT_FALSE(foreign);
  // (Both stand-ins' authorities bear the same name: the signature does not check.)
  EXPECT_NE(
      foreign.error().Message().find(
          " is not trusted (certificate signature failure, checked against the server's CA certificate)"),
      std::string::npos)
      << foreign.error().Message();
  other.Stop();
  // Keeps the loop from passing for lack of sessions: at least one must have logged in.
  bool any = false;
  for (const auto& s : tls.Sessions()) {
    if (!s.logged_in) continue;
    any = true;
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.app, "Brevane");
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(tls.Sessions()[0].database, "Sales");

  // A refused login comes back in the server's words.
  auto wrong = Record(tls, "required");
  // The password is the one wrong thing; "required" rules out a certificate failure before the
  // log-in.
  wrong.password = "nope";
  auto refused = Open(base::Background(), wrong, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Login failed for user 'sa'"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(tls.UnexpectedReport(), "");
  tls.Stop();
}

// Covers the lookup of a named instance's port and the refusal of names with control characters.
TEST_F(ConnectTest, NamedInstancesAndRefusedNames) {
  si::Server srv({.encryption = si::Encryption::kOff, .logins = {{"sa", "Secret-pass-1"}}});
  srv.Start();
  ASSERT_TRUE(srv.StartBrowser("SQLEXPRESS"));
  // "localhost\\instance" without a port: 127.0.0.1 and the instance's port from the Browser.
  auto rec = Record(srv, "");
  rec.ca_cert = srv.CACertPEM();
  rec.host = "localhost\\SQLEXPRESS";
  // With port 0 the instance name decides; a port given here would be used directly and the
  // Browser would not be asked.
  rec.port = 0;
  auto pool = Open(base::Background(), rec, "");
  ASSERT_TRUE(pool) << pool.error().Message();
  (*pool)->Close();
  EXPECT_EQ(srv.BrowserRequests(), 1);
  // A user name with a tab is refused before anything is dialled.
  const int sessions = static_cast<int>(srv.Sessions().size());
  rec.username = "s\ta";
  auto tab = Open(base::Background(), rec, "");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().Message(), "server standin: the user or database name contains a control character");
  EXPECT_EQ(static_cast<int>(srv.Sessions().size()), sessions);
  EXPECT_EQ(srv.BrowserRequests(), 1);
  EXPECT_EQ(srv.UnexpectedReport(), "");
  srv.Stop();
}

// The message must say which server was tried, not just that the connection failed.
TEST_F(ConnectTest, NobodyListening) {
  si::Server srv;
  srv.Start();
  // The record is made while the server runs, to get a port that was really assigned. Stopping the
  // server then leaves nobody listening there.
  auto rec = Record(srv, "disabled");
  srv.Stop();
  auto r = Open(base::Background(), rec, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("(SQL Server at 127.0.0.1:" + std::to_string(rec.port) + ")"),
            std::string::npos)
      << r.error().Message();
}

// Exercises the statement functions of the client directly: message delivery, error order,
// parameters and the conversion of single values.
TEST_F(ConnectTest, MessagesErrorsAndValues) {
  si::Server srv({.encryption = si::Encryption::kOff});
  si::Reply progress;
  // The second text has blanks around it; the callback is expected to receive it trimmed.
  progress.Add(si::Message{.number = 3211, .severity = 10, .text = "10 percent processed."})
      .Add(si::Message{.number = 3211, .severity = 10, .text = "  20 percent processed. "});
  srv.On("BACKUP DATABASE [x] TO DISK = N'/b'", progress);
  si::Reply failed;
  // SQL Server reports a failed BACKUP with two errors: the cause first, then the general one that
  // the statement ended.
  failed
      .Add(si::Message{.number = 3201,
                       .severity = 16,
                       .state = 1,
                       .text = "Cannot open backup device '/b'. Operating system error 3(The system cannot "
                               "find the path specified.)."})
      .Add(si::Message{
          .number = 3013, .severity = 16, .state = 1, .text = "BACKUP DATABASE is terminating abnormally."});
  srv.On("BACKUP DATABASE [y] TO DISK = N'/b'", failed);
  srv.On("SELECT NULL", si::Reply::Scalar(std::nullopt));
  srv.On("SELECT name FROM sys.databases WHERE name = @p1", si::Reply::Scalar("Ventes ü")).params =
      std::vector<si::Value>{"Ventes ü"};
  // The parameter goes out as a bigint, and the script compares it in text form, hence "41" here
  // and the number 41 in the call below.
  srv.On("SELECT @p1 + 1", si::Reply::Scalar("42", si::Type::kBigInt)).params = std::vector<si::Value>{"41"};
  srv.Start();
  auto pool = Open(base::Background(), Record(srv, "required"), "");
  ASSERT_TRUE(pool) << pool.error().Message();
  std::vector<std::string> lines;
  ASSERT_TRUE(Exec(base::Background(), **pool, "BACKUP DATABASE [x] TO DISK = N'/b'",
                   [&](const std::string& m) { lines.push_back(m); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"10 percent processed.", "20 percent processed."}));
  auto st = Exec(base::Background(), **pool, "BACKUP DATABASE [y] TO DISK = N'/b'");
  ASSERT_FALSE(st);
  // Both errors must survive in the order sent, which requires reading on after the first failed
  // result.
  EXPECT_EQ(ErrorNumbers(st.error()), (std::vector<int>{3201, 3013}));
  // The text leaves out the general 3013 message and keeps the cause.
  EXPECT_EQ(ErrText(st.error()),
            "Cannot open backup device '/b'. Operating system error 3(The system cannot find the path "
            "specified.).");
  // 3 is the number after "Operating system error" in the text of the first message.
  EXPECT_EQ(OSError(st.error()), 3);
  EXPECT_EQ(QueryString(base::Background(), **pool, "SELECT NULL"), "");
  // The two readers differ on NULL: an empty string there, no value here, so that a NULL is not
  // mistaken for 0.
  EXPECT_FALSE(QueryInt(base::Background(), **pool, "SELECT NULL"));
  EXPECT_EQ(QueryString(base::Background(), **pool, "SELECT name FROM sys.databases WHERE name = @p1",
                        {"Ventes ü"}),
            "Ventes ü");
  EXPECT_EQ(QueryInt(base::Background(), **pool, "SELECT @p1 + 1", {41}), 42);
  // A failed query is swallowed by the one-value readers.
  EXPECT_EQ(QueryString(base::Background(), **pool, "SELECT 'not scripted'"), "");
  // Exactly one, the query just sent: it shows both that the failure was real and that the
  // statements before it were scripted.
  ASSERT_EQ(srv.Unexpected().size(), 1u);
  (*pool)->Close();
  srv.Stop();
}

}  // namespace
}  // namespace brevane::mssql
