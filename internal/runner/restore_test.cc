// Restore requests without a database server: the request's JSON, the checks before anything is
// recorded, the folders of physical restores, the source-server test, the backup chain and the
// verified reading of stored files from a local storage.

#include "internal/runner/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/engine/testing.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(RestoreRequestJSON, KeysAreExactAndThePassphraseOnlyWhenSet) {
  RestoreRequest r;
  r.location_id = 3;
  r.target_server_id = 4;
  r.databases = {"a"};
  r.rename = {{"a", "b"}};
  r.fast_mode = true;
  r.threads = 2;
  nlohmann::ordered_json j = r;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // ElementsAre checks the order too, so a new or moved field has to be entered here at its place.
  // The passphrase is missing because it is still empty.
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "location_id", "target_server_id", "databases", "rename", "drop_existing",
                        "no_binlog", "fast_mode", "restore_users", "threads", "strip_definer",
                        "convert_collations", "skip_gtid_purged", "no_owner", "no_privileges", "target_dir",
                        "apply", "service_name", "datadir", "move_back", "use_memory", "os_user"));
  r.passphrase = "secret";
  // The same object is written again, now with the key, and then read back to show that the values
  // survive the round trip.
  j = r;
  EXPECT_EQ(j["passphrase"], "secret");
  auto back = j.get<RestoreRequest>();
  EXPECT_EQ(back.passphrase, "secret");
  EXPECT_EQ(back.rename.at("a"), "b");
  EXPECT_TRUE(back.fast_mode);
  EXPECT_EQ(back.location_id, 3);
  // Keys of the wrong type are refused, not read as something else.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"threads":"4"})").get<RestoreRequest>(),
               nlohmann::json::exception);
  // A single string is not accepted as a list of one database.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"databases":"a"})").get<RestoreRequest>(),
               nlohmann::json::exception);
}

// Gives the tests a local storage and a server record that nothing answers for. A request that
// passes the checks therefore starts and fails at its first connection, which tells acceptance
// from refusal without a database.
class RestoreStart : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Storage local;
  store::Server server;

  void SetUp() override {
    local = f.LocalStorage("local");
    server.name = "nowhere";
    server.host = "127.0.0.1";
    server.port = 1;  // nothing listens: a restore that starts fails at its first connection
    server.username = "u";
    server.password = "server-secret";
    ASSERT_TRUE(f.db->CreateServer(server));
  }

  // Stores a successful run of three databases with one good copy. The change function runs before
  // the run is saved, so what it sets is in the database too.
  store::Run Run(std::function<void(store::Run&)> change = nullptr) {
    store::Run run;
    run.uuid = newUUID();
    run.job_name = "Nightly";
    run.job_slug = "nightly-1";
    run.dir_name = "20250101-000000-full";
    run.method = "mysqldump";
    run.status = store::RunStatus::kSuccess;
    // Three names matter to the single-file cases: a request for two of them is refused, and a
    // request for three is accepted.
    for (std::string name : {"shop", "blog", "crm"}) {
      store::DBEntry d;
      d.name = name;
      run.databases.push_back(d);
    }
    if (change) change(run);
    EXPECT_TRUE(f.db->CreateRun(run));
    store::RunLocation loc;
    // The copy is added after CreateRun because it needs the id that the run received there.
    loc.run_id = run.id;
    loc.storage_id = local.id;
    loc.storage_name = local.name;
    loc.storage_type = "local";
    loc.path = run.RelDir();
    loc.status = store::LocationStatus::kOk;
    EXPECT_TRUE(f.db->AddLocation(loc));
    // Read again so that the returned run carries the copy just added; SourceTest takes it from
    // locations.
    auto got = f.db->GetRun(run.id);
    return got ? *got : run;
  }
  RestoreRequest Req() {
    RestoreRequest r;
    r.target_server_id = server.id;
    return r;
  }
  store::Restore Wait(int64_t id) {
    // 1200 rounds of 25 ms make a limit of about 30 seconds.
    for (int i = 0; i < 1200; ++i) {
      auto got = f.db->GetRestore(id);
      // Waits for the task to go as well as for the final status, so that checks made afterwards
      // do not race with the end of the task.
      if (got && got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id))) {
        return *got;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "restore did not end";
    return {};
  }
};

// Each case spoils one thing in the run or in the request. The refusal must come before a restore
// is recorded, a task started or the run held.
TEST_F(RestoreStart, RefusalsLeaveNothingBehind) {
  // Used by the engine case: a valid server, but one that a mysqldump backup cannot be restored
  // onto.
  store::Server pg;
  pg.name = "pg";
  pg.engine = "postgres";
  pg.host = "127.0.0.1";
  ASSERT_TRUE(f.db->CreateServer(pg));
  // A null function leaves the run or the request as the fixture made it.
  struct Case {
    std::string what;
    std::function<void(store::Run&)> run;
    std::function<void(RestoreRequest&)> req;
    std::string error;
  } cases[] = {
      {"failed", [](store::Run& r) { r.status = store::RunStatus::kFailed; }, nullptr,
       "only successful backups can be restored"},
      {"running", [](store::Run& r) { r.status = store::RunStatus::kRunning; }, nullptr,
       "only successful backups can be restored"},
      {"queued", [](store::Run& r) { r.status = store::RunStatus::kQueued; }, nullptr,
       "only successful backups can be restored"},
      {"canceled", [](store::Run& r) { r.status = store::RunStatus::kCanceled; }, nullptr,
       "only successful backups can be restored"},
      {"deleted", [](store::Run& r) { r.status = store::RunStatus::kDeleted; }, nullptr,
       "only successful backups can be restored"},
      {"encrypted", [](store::Run& r) { r.encrypted = true; }, nullptr,
       "the backup is encrypted: a passphrase is required"},
      {"method", [](store::Run& r) { r.method = "tape"; }, nullptr, "unknown backup method \"tape\""},
      {"no target", nullptr, [](RestoreRequest& r) { r.target_server_id = 0; }, "no target server selected"},
      {"missing target", nullptr, [](RestoreRequest& r) { r.target_server_id = 999; }, "target server: "},
      {"engine", nullptr, [&](RestoreRequest& r) { r.target_server_id = pg.id; },
       "a MySQL backup restores onto a MySQL server: pg is not one"},
      {"single file subset", [](store::Run& r) { r.meta["single_file"] = true; },
       [](RestoreRequest& r) {
         // Two names against the three databases of the run, so the request asks for a part of the
         // file.
         r.databases = {"shop", "blog"};
       },
       "a single-file backup can only be restored in full"},
      {"single file rename", [](store::Run& r) { r.meta["single_file"] = true; },
       [](RestoreRequest& r) {
         r.rename = {{"shop", "shop2"}};
       },
       "a single-file backup does not support renaming databases"},
      {"bad name", nullptr,
       [](RestoreRequest& r) {
         // The expected message shows "-x" without the spaces, so the name is trimmed before it is
         // checked, and a leading dash is refused.
         r.rename = {{"shop", "  -x "}};
       },
       "invalid target database name: \"-x\""},
      {"only unknown databases", nullptr,
       [](RestoreRequest& r) {
         // Neither name is in the run. Passing an empty selection on would mean every database to
         // the engine.
         r.databases = {"nope", "nada"};
       },
       "none of the requested databases is in this backup"},
      {"recovery target", nullptr, [](RestoreRequest& r) { r.pitr = engine::PITRTarget{.type = "latest"}; },
       "PITR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = Run(c.run);
    auto req = Req();
    if (c.req) c.req(req);
    auto got = f.r->StartRestore(run.id, req, 0, "");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    // The cases share one database, so the total stays 0 only if none of the refusals so far left
    // a record.
    EXPECT_EQ(f.db->ListRestores(10, 0)->total, 0);
    EXPECT_TRUE(f.r->Tasks().empty());
    EXPECT_FALSE(f.r->runInUse(run.id));
  }
  // While draining, the gate's refusal comes back unchanged.
  f.r->SetDraining(true);
  // The run and the request are both valid here, so nothing but draining can be the reason for the
  // refusal.
  auto drained = f.r->StartRestore(Run().id, Req(), 0, "");
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().Is(ErrDraining()));
  f.r->SetDraining(false);
}

// These requests pass the checks, are recorded and run in the background until the connection
// fails. The failure has to show up in the record, the log and the notification alike, with no
// secret in the log or the stored options.
TEST_F(RestoreStart, AcceptedRequestsAreRecordedWithoutThePassphraseAndEndInTheRecord) {
  struct Case {
    std::string what;
    std::function<void(store::Run&)> run;
    std::function<void(RestoreRequest&)> req;
  } cases[] = {
      {"partial", [](store::Run& r) { r.status = store::RunStatus::kPartial; }, nullptr},
      {"stored passphrase",
       [](store::Run& r) {
         // Both the run and the request carry a passphrase, which makes this the case that could
         // leak one into the options or the log.
         r.encrypted = true;
         r.passphrase = "stored-pw";
       },
       [](RestoreRequest& r) { r.passphrase = "asked-pw"; }},
      {"single file, any three names", [](store::Run& r) { r.meta["single_file"] = true; },
       [](RestoreRequest& r) {
         // None of the names is in the run, but there are three of them for three databases, and a
         // single-file backup is restored in full anyway. Renaming to the same name or to an empty
         // one changes nothing, so it is not refused.
         r.databases = {"x", "y", "z"};
         r.rename = {{"shop", "shop"}, {"blog", ""}};
       }},
      {"blank rename is not checked", nullptr,
       [](RestoreRequest& r) {
         // Nothing is left after trimming, so this counts as no rename, unlike "  -x " in the
         // refusals.
         r.rename = {{"shop", "   "}};
       }},
  };
  // Counts the notifications expected so far, one for each finished case.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = Run(c.run);
    auto req = Req();
    if (c.req) c.req(req);
    auto got = f.r->StartRestore(run.id, req, 0, "bob");
    ASSERT_TRUE(got) << got.error().Message();
    // StartRestore returns while the restore is still under way, so the connection failure is not
    // its error.
    EXPECT_EQ(got->status, store::RestoreStatus::kRunning);
    EXPECT_EQ(got->target_server_name, "nowhere");
    auto opts = nlohmann::ordered_json::parse(got->options);
    EXPECT_FALSE(opts.contains("passphrase"));
    auto done = Wait(got->id);
    EXPECT_EQ(done.status, store::RestoreStatus::kFailed);
    EXPECT_THAT(done.error, HasSubstr("could not connect to the target server"));
    // Holds because Wait returns only after the task has gone; the run must be free again even
    // after a failure.
    EXPECT_FALSE(f.r->runInUse(run.id));
    std::string log = testutil::ReadFile(f.r->RestoreLogPath(got->id));
    EXPECT_THAT(log, HasSubstr("RESTORE FAILED: could not connect to the target server"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("stored-pw")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("server-secret")));
    // The notification may come after the record has its final status, so it is waited for and not
    // just read.
    ASSERT_TRUE(f.notes.WaitFor(++n));
    auto ev = f.notes.Events().back();
    EXPECT_EQ(ev.kind, "restore");
    EXPECT_EQ(ev.status, "failed");
    EXPECT_EQ(ev.title, "Restore FAILED: Nightly");
    std::vector<std::string> fields;
    for (const auto& [k, v] : ev.fields) fields.push_back(k);
    // Names and order are both fixed by this check.
    EXPECT_THAT(fields, ::testing::ElementsAre("Backup", "Target server", "User", "Duration"));
    EXPECT_EQ(*ev.Field("User"), "bob");
    EXPECT_EQ(ev.url, "");
  }
}

// restoreDir turns the request's text into an absolute path, and keptDir decides whether that path
// is allowed. The cases reach the outside by climbing, by an absolute path and through a symbolic
// link.
TEST_F(RestoreStart, PhysicalFoldersStayInsideTheRestoreFolders) {
  auto run = Run();
  const fs::path root = fs::absolute(fs::path(f.r->data_dir) / "restore");
  fs::create_directories(root / "inside");
  fs::path outside = f.dir.path() / "elsewhere";
  fs::create_directories(outside);
  // The link lies inside the restore folder but leads out of it, so a check of the path's text
  // alone would let it pass.
  fs::create_symlink(outside, root / "link-out");
  fs::path admin = f.dir.path() / "admin-restores";
  // This folder is not created on disk, yet a path below it has to be accepted.
  f.r->restore_roots = {admin.string()};
  // "mine/../../x" climbs one level above the restore folder and is refused although it starts
  // inside. The root itself is refused too: a restore needs a folder below it. An empty entry
  // takes the default folder.
  struct Case {
    std::string target_dir;
    bool ok;
  } cases[] = {
      {"", true},
      {"  mine  ", true},
      {(root / "inside" / "x").string(), true},
      {(admin / "x").string(), true},
      {"../../elsewhere", false},
      {"mine/../../x", false},
      {(root / "link-out" / "x").string(), false},
      {"link-out", false},
      {root.string(), false},
      {"/etc", false},
      {outside.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_dir);
    auto dir = restoreDir(*f.r, run, c.target_dir);
    // Succeeds for the forbidden folders too, because refusing them is left to keptDir.
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_TRUE(fs::path(*dir).is_absolute());
    auto kept = keptDir(*f.r, *dir);
    EXPECT_EQ(kept.has_value(), c.ok) << *dir;
    if (!c.ok) {
      EXPECT_THAT(kept.error().Message(), HasSubstr("is outside the allowed restore folders"));
    }
  }
  // The default folder joins the job slug and the run's folder name with a dash, here nightly-1
  // and 20250101-000000-full.
  EXPECT_EQ(*restoreDir(*f.r, run, ""),
            (root / "nightly-1-20250101-000000-full").lexically_normal().string());
  EXPECT_EQ(*restoreDir(*f.r, run, " mine "), (root / "mine").string());
  // Separators of both kinds and the parent folder must not get into the default name.
  for (std::string slug : {"a/b", "..", "x\\y"}) {
    store::Run bad = run;
    bad.job_slug = slug;
    // With the folder name kept, the slug ".." would merely begin an ordinary name,
    // "..-20250101-000000-full", and prove nothing.
    bad.dir_name = slug == ".." ? "" : bad.dir_name;
    auto dir = restoreDir(*f.r, bad, "");
    ASSERT_FALSE(dir) << slug;
    EXPECT_THAT(dir.error().Message(), HasSubstr("invalid backup directory name"));
  }
}

// Each case stores two separate records, so the match has to come from route, socket, host and
// port and not from the id.
TEST_F(RestoreStart, SameServerMatchesOneServerWrittenTwoWays) {
  auto with = [&](std::function<void(store::Server&)> change) {
    store::Server s;
    // A part of a fresh UUID gives the two records of a case different names.
    s.name = "s-" + newUUID().substr(0, 8);
    change(s);
    EXPECT_TRUE(f.db->CreateServer(s));
    return s;
  };
  struct Case {
    std::string what;
    std::function<void(store::Server&)> src, dst;
    bool same;
  } cases[] = {
      {"socket, empty host and localhost", [](store::Server& s) { s.socket = "/run/mysqld.sock"; },
       [](store::Server& s) {
         // The source has an empty host and this one says localhost. Both count as this machine,
         // so the equal socket paths decide.
         s.host = "localhost";
         s.socket = "/run/mysqld.sock";
       },
       true},
      {"other socket", [](store::Server& s) { s.socket = "/run/a.sock"; },
       [](store::Server& s) { s.socket = "/run/b.sock"; }, false},
      {"host letter case",
       [](store::Server& s) {
         // Differs from the target's host in letter case only; HostKey lowers both.
         s.host = "DB1.example";
         s.port = 3307;
       },
       [](store::Server& s) {
         s.host = "db1.example";
         s.port = 3307;
       },
       true},
      {"port 0 is the default port", [](store::Server& s) { s.host = "db1"; },
       [](store::Server& s) {
         // The source leaves its port at 0, which becomes 3306 for MySQL and so equals the port
         // given here.
         s.host = "db1";
         s.port = 3306;
       },
       true},
      {"other port",
       [](store::Server& s) {
         // Same host, but 3307 and 3308 are two instances.
         s.host = "db1";
         s.port = 3307;
       },
       [](store::Server& s) {
         s.host = "db1";
         s.port = 3308;
       },
       false},
      {"localhost and loopback",
       [](store::Server& s) {
         // Both hosts become "localhost", and the target's unset port becomes 3306.
         s.host = "localhost";
         s.port = 3306;
       },
       [](store::Server& s) { s.host = "127.0.0.1"; }, true},
      {"other host", [](store::Server& s) { s.host = "db1"; }, [](store::Server& s) { s.host = "db2"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = with(c.src);
    auto dst = with(c.dst);
    auto run = Run([&](store::Run& r) { r.server_id = src.id; });
    EXPECT_EQ(sameServer(*f.db, run, dst), c.same);
    // The run's own source record matches by its id, before any of the addresses are compared.
    EXPECT_TRUE(sameServer(*f.db, run, src));
  }
  auto run = Run();  // no source server
  EXPECT_FALSE(sameServer(*f.db, run, server));
}

// Walks a chain of three runs back to its full backup, then breaks it in three ways: no parent id,
// a parent that does not exist and a parent that was deleted.
TEST_F(RestoreStart, BackupChainsGoBackToTheirFullBackup) {
  auto full = Run();
  auto inc1 = Run([&](store::Run& r) {
    r.type = store::RunType::kIncremental;
    r.parent_id = full.id;
  });
  auto inc2 = Run([&](store::Run& r) {
    r.type = store::RunType::kIncremental;
    r.parent_id = inc1.id;
  });
  auto chain = backupChain(*f.db, inc2);
  ASSERT_TRUE(chain) << chain.error().Message();
  std::vector<int64_t> ids;
  for (const auto& c : *chain) ids.push_back(c.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(full.id, inc1.id, inc2.id));
  // A full backup has nothing to walk back to, so its chain is just itself.
  EXPECT_EQ(backupChain(*f.db, full)->size(), 1u);

  // A differential backup needs a parent as much as an incremental one does.
  auto orphan = Run([](store::Run& r) { r.type = store::RunType::kDifferential; });
  EXPECT_EQ(backupChain(*f.db, orphan).error().Message(), fmt::format("backup #{} has no parent", orphan.id));
  auto lost = Run([](store::Run& r) {
    r.type = store::RunType::kIncremental;
    r.parent_id = 123456;
  });
  EXPECT_EQ(backupChain(*f.db, lost).error().Message(), "parent backup #123456 not found");
  // The walk from inc2 passes the good inc1 before it meets the deleted full backup, so the status
  // check has to be made at every step and the error has to name the right run.
  full.status = store::RunStatus::kDeleted;
  ASSERT_TRUE(f.db->UpdateRun(full));
  EXPECT_EQ(backupChain(*f.db, inc2).error().Message(),
            fmt::format("parent backup #{} is no longer available (deleted)", full.id));
}

// Files written by the real backup chain into a local storage's run folder.
class SourceTest : public RestoreStart {
 protected:
  store::Run run;
  std::shared_ptr<storage::Backend> backend;
  std::string folder;

  // Writes two files through the real compression and, if asked, encryption, and keeps their names
  // and digests in run.files. The ASSERT checks in here leave this function only, not the calling
  // test.
  void Write(bool encrypt) {
    run = Run([&](store::Run& r) {
      r.encrypted = encrypt;
      r.passphrase = encrypt ? "pw" : "";
    });
    // Must be the folder that the run's copy points to, since the source opens files by that path
    // on the storage.
    folder = local.config.at("path") + "/" + run.RelDir();
    fs::create_directories(folder);
    pipeline::ChainOptions chain;
    chain.compression = "zstd";
    if (encrypt) chain.passphrase = "pw";
    engine::DirSink sink(folder, chain);
    // shop.sql decodes to 200,000 letters plus "end", far more than one 4096-byte read, so a
    // reader can stop early. empty.sql has no content and serves the Preflight test.
    for (auto [name, text] :
         {std::pair<std::string, std::string>{"shop.sql", std::string(200000, 'a') + "end"},
          {"empty.sql", ""}}) {
      auto w = sink.Create(name, engine::FileOpts{});
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->Write(std::as_bytes(std::span(text))));
      ASSERT_TRUE((*w)->Close());
    }
    // Asked for after both writers are closed. The list is set on the run in memory and not saved
    // to the database.
    run.files = sink.Files();
    auto b = f.mgr->Get(local);
    ASSERT_TRUE(b);
    backend = std::move(*b);
  }
  // Passes no task and no log, so these tests also cover the paths that work without them. The
  // object is built directly in the caller's variable, without a move.
  restoreSource Source(const store::Run& r) {
    return restoreSource(nullptr, r, r.locations.at(0), backend, r.passphrase, nullptr);
  }
  // Reads one file, wholly or only its first bytes, and completes it with done(true).
  base::Status ReadFile(restoreSource& src, const store::BackupFile& file, bool whole,
                        std::string* out = nullptr) {
    // A failed open or read returns its error at once without calling done; the open file is then
    // given up by its destructor.
    auto opened = BRV_TRY(src.Open(base::Background(), file));
    std::array<std::byte, 4096> buf;
    std::string got;
    for (;;) {
      auto n = BRV_TRY(opened.reader->Read(buf));
      if (n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), n);
      // Stops after the first piece of at most 4096 bytes but still completes with true, which
      // makes Done read the rest of the stored file for the digest.
      if (!whole) break;
    }
    if (out) *out = got;
    return opened.done(true);
  }
};

TEST_F(SourceTest, StoredFilesAreDecodedAndCheckedAgainstTheirDigest) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    Write(encrypt);
    const store::BackupFile shop = run.files.at(0);
    auto src = Source(run);
    EXPECT_EQ(src.Describe(), "local (" + run.RelDir() + ")");
    // Files is keyed by the name given at writing, while the stored file is opened by file.name.
    EXPECT_TRUE(src.Files().contains("shop.sql"));
    std::string text;
    ASSERT_TRUE(ReadFile(src, shop, true, &text));
    // 200,000 letters and the three of "end".
    EXPECT_EQ(text.size(), 200003u);
    EXPECT_TRUE(ReadFile(src, shop, false));  // stopping early still hashes the whole stored file

    // Another letter case of a correct digest is not the digest.
    store::Run upper = run;
    // The digest is hexadecimal text with small letters, so raising them changes the string but
    // not the number it stands for.
    for (auto& c : upper.files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto usrc = Source(upper);
    EXPECT_THAT(ReadFile(usrc, upper.files[0], true).error().Message(), HasSubstr("checksum mismatch for"));
    // No digest: nothing to compare.
    store::Run none = run;
    none.files[0].sha256.clear();
    auto nsrc = Source(none);
    EXPECT_TRUE(ReadFile(nsrc, none.files[0], true));

    // Bytes added after the stored data: a consumer that stops early never reaches them, yet the
    // digest covers them; a consumer reading to the end fails in the decoder already.
    std::ofstream(folder + "/" + shop.name, std::ios::app | std::ios::binary) << "tail";
    // (In an encrypted file the tail breaks the last chunk's authentication at the first read.)
    auto early = ReadFile(src, shop, false);
    ASSERT_FALSE(early);
    // In the unencrypted file the decoder stops before the four added bytes, so they are found by
    // the digest when Done reads on, which gives exactly this message. For the encrypted file just
    // the failure is checked.
    if (!encrypt) {
      EXPECT_EQ(early.error().Message(),
                "checksum mismatch for " + shop.name +
                    ": the stored file is not the one that was backed up (damaged or "
                    "changed on the storage)");
    }
    // A read to the end has to fail in both forms.
    EXPECT_FALSE(ReadFile(src, shop, true));
  }
}

// The check before a restore needs only the stored bytes' digest: it never decodes, so even a
// source with the wrong passphrase verifies a sound file, and a changed byte anywhere fails it.
TEST_F(SourceTest, VerifyHashesTheStoredBytesWithoutDecodingThem) {
  Write(true);
  const store::BackupFile shop = run.files.at(0);
  auto src = Source(run);
  // Same stored files but another passphrase, so a Verify that tried to decode would fail with
  // this source.
  auto wrong = restoreSource(nullptr, run, run.locations.at(0), backend, "not-pw", nullptr);
  EXPECT_TRUE(src.Verify(base::Background(), shop));
  EXPECT_TRUE(wrong.Verify(base::Background(), shop));

  // Without a digest the only check left is decoding the file to its end.
  store::Run none = run;
  none.files[0].sha256.clear();
  auto nsrc = Source(none);
  auto nwrong = restoreSource(nullptr, none, none.locations.at(0), backend, "not-pw", nullptr);
  EXPECT_TRUE(nsrc.Verify(base::Background(), none.files[0]));
  // With no digest Verify falls back to decoding, and there the passphrase matters again.
  EXPECT_FALSE(nwrong.Verify(base::Background(), none.files[0]));

  auto ctx = base::WithCancel(base::Background());
  // Canceled before the call, so the check at the top of the read loop returns before anything is
  // read.
  ctx->Cancel();
  auto canceled = src.Verify(ctx, shop);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrorKind::kCanceled));

  store::BackupFile missing = shop;
  missing.name = "gone.sql.zst.age";
  EXPECT_FALSE(src.Verify(base::Background(), missing));

  // One byte changed in the middle of the stored file.
  const std::string path = folder + "/" + shop.name;
  {
    // Opened for reading and writing without truncation, so one byte changes while the length
    // stays the same.
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(shop.size / 2));
    char c = 0;
    io.get(c);
    // Goes back to the same place, since reading the byte moved the position on; a file stream
    // also needs a seek between reading and writing.
    io.seekp(static_cast<std::streamoff>(shop.size / 2));
    // Flipping the lowest bit gives a different byte whatever the old value was.
    io.put(static_cast<char>(c ^ 1));
  }
  auto damaged = src.Verify(base::Background(), shop);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(base::Is(damaged.error(), base::ErrorKind::kCorrupt));
  // The message has to be the same as for a mismatch found while reading, because noted looks for
  // its words.
  EXPECT_EQ(damaged.error().Message(),
            "checksum mismatch for " + shop.name +
                ": the stored file is not the one that was backed up (damaged or changed on the storage)");
}

TEST_F(SourceTest, PreflightOpensAndDecodesEveryFile) {
  Write(true);
  auto src = Source(run);
  EXPECT_TRUE(src.Preflight(base::Background(), {run.files[0]}));
  // The first file passes and the second decodes to nothing, so the error has to begin with the
  // second file's name.
  auto empty = src.Preflight(base::Background(), {run.files[0], run.files[1]});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), ::testing::StartsWith(run.files[1].name + ": could not read data: "));
  store::BackupFile missing = run.files[0];
  missing.name = "gone.sql.zst.age";
  // A file that cannot be opened is reported with "could not open" in front, while decoding errors
  // start with the file's name.
  EXPECT_THAT(src.Preflight(base::Background(), {missing}).error().Message(),
              ::testing::StartsWith("could not open gone.sql.zst.age: "));
  // The wrong passphrase may show when the decoder is built or at the first byte; both messages
  // begin with the file's name, and the test relies on no more than that.
  auto wrong = restoreSource(nullptr, run, run.locations.at(0), backend, "not-pw", nullptr);
  EXPECT_THAT(wrong.Preflight(base::Background(), {run.files[0]}).error().Message(),
              ::testing::StartsWith(run.files[0].name + ": "));
}

}  // namespace
}  // namespace brevane::runner
