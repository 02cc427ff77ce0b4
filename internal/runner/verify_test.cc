/*
 * Builds a backup run with real files in local storage folders, damages the files or their
 * records, and checks what a verification records, logs and sends. A VerifyWorld is filled in
 * order: files are added, Save stores the run with its locations, and then a verification reads
 * the copies back. Results are taken from the catalogue through Fresh, as the run held in memory
 * does not follow later changes. Direct calls to verifyRun finish before they return, while
 * StartVerify works in the background and has to be waited for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/engine/datadir.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/verify.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Used to write the encrypted files and stored on the run, where the verification takes it from to
// decode them.
constexpr std::string_view kPass = "correct horse battery staple";

// The 2000 rows make about 57 KB, so the middle of the text lies far from the completion line and
// a byte changed there leaves that line readable.
std::string Dump(bool complete) {
  std::string s = "-- MariaDB dump 10.19\nCREATE TABLE t (id INT);\n";
  for (int i = 0; i < 2000; ++i) s += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  if (complete) s += "-- Dump completed on 2026-12-17  1:00:00\n";
  return s;
}

// A backup run of a job with copies on local storages, its files written through the backup chain.
struct VerifyWorld {
  RunnerFixture f;
  store::Server server;
  std::vector<store::Storage> storages;
  store::Job job;
  // Held in memory until Save, so a test can still change its files and their records.
  store::Run run;

  VerifyWorld() {
    server.name = "db";
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which googletest
    // does not support in a constructor.
    EXPECT_TRUE(f.db->CreateServer(server));
    storages = {f.LocalStorage("a"), f.LocalStorage("b")};
    job.name = "Nightly";
    job.server_id = server.id;
    job.method = "mysqldump";
    for (const auto& s : storages) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
    run.uuid = newUUID();
    run.job_id = job.id;
    run.job_name = job.name;
    run.job_slug = "nightly-" + std::to_string(job.id);
    run.dir_name = "20261217-010000-full";
    run.method = job.method;
    // StartVerify accepts good runs only, so the world begins with one.
    run.status = store::RunStatus::kSuccess;
    run.passphrase = std::string(kPass);
    // Set for the run as a whole although some files are stored in the clear; which file gets
    // decrypted is decided by its name.
    run.encrypted = true;
  }

  // Save records the same RelDir as each location's path, so a file altered under this folder is
  // the one a verification opens.
  std::string Folder(const store::Storage& st) const { return st.config.at("path") + "/" + run.RelDir(); }

  // Writes one file through the chain into the first storage's run folder, copies it to the others
  // (as an upload does) and records it.
  void AddFile(const std::string& name, const std::string& kind, const std::function<void(base::Writer&)>& fill) {
    // The verification derives its decoder from the name in the same way, so what is written here
    // matches what is read later.
    auto det = pipeline::DetectFromName(name);
    store::BackupFile file;
    file.name = name;
    file.kind = kind;
    fs::create_directories(Folder(storages[0]));
    auto out = base::FileWriter::Create(Folder(storages[0]) + "/" + name);
    ASSERT_TRUE(out) << out.error().Message();
    pipeline::ChainOptions opts;
    opts.compression = det.compression;
    opts.passphrase = det.encrypted ? std::string(kPass) : "";
    auto chain = pipeline::NewWriteChain(**out, opts);
    ASSERT_TRUE(chain) << chain.error().Message();
    fill(**chain);
    // The chain is closed before the file under it and before its size and checksum are taken,
    // since closing writes the end of the compressed or encrypted stream.
    ASSERT_TRUE((*chain)->Close());
    ASSERT_TRUE((*out)->Close());
    file.size = (*chain)->OutBytes();
    file.sha256 = (*chain)->SHA256();
    // Copied byte for byte and not written again: encrypting twice gives different bytes, and the
    // one recorded checksum has to hold for every copy.
    for (size_t i = 1; i < storages.size(); ++i) {
      fs::create_directories(Folder(storages[i]));
      fs::copy_file(Folder(storages[0]) + "/" + name, Folder(storages[i]) + "/" + name,
                    fs::copy_options::overwrite_existing);
    }
    run.files.push_back(file);
  }
  void AddText(const std::string& name, const std::string& kind, const std::string& content) {
    AddFile(name, kind, [&](base::Writer& w) { ASSERT_TRUE(base::WriteString(w, content)); });
  }
  // Without the metadata entry the archive is still a valid tar, so the missing entry is the one
  // thing wrong with it.
  void AddTar(const std::string& name, bool with_metadata) {
    testutil::TempDir src;
    if (with_metadata) testutil::WriteFile(src / "metadata", "Started dump at: 2026-12-17 01:00:00\n");
    testutil::WriteFile(src / "shop.orders.00000.sql", Dump(true));
    testutil::WriteFile(src / "shop-schema-create.sql", "CREATE DATABASE shop;\n");
    AddFile(name, "tar", [&](base::Writer& w) { ASSERT_TRUE(engine::TarDir(src.str(), w)); });
  }
  // Records the run with one "ok" location per storage.
  void Save() {
    // The run is created first because the locations need its id.
    ASSERT_TRUE(f.db->CreateRun(run));
    for (const auto& st : storages) {
      store::RunLocation l;
      l.run_id = run.id;
      l.storage_id = st.id;
      l.storage_name = st.name;
      l.storage_type = st.type;
      l.path = run.RelDir();
      l.status = store::LocationStatus::kOk;
      ASSERT_TRUE(f.db->AddLocation(l));
    }
    // Loaded again to get the locations with their ids: locations[0] is then the copy on a and
    // locations[1] the one on b.
    run = *f.db->GetRun(run.id);
  }
  // Runs a verification on a task of the test's own.
  bool Verify(int64_t location_id, tasklog::Logger& log) {
    // verifyRun needs a task but neither adds nor removes one. It runs on the calling thread, so
    // the outcome and the events are there when Verify returns.
    auto [task, ctx] = f.r->addTask("verify", run.id, 0, "test");
    bool ok = f.r->verifyRun(ctx, task, run.id, location_id, log);
    f.r->removeTask(task);
    return ok;
  }
  store::Run Fresh() { return *f.db->GetRun(run.id); }
};

// The three kinds of file a MySQL job stores: a zstd dump, an encrypted mydumper archive and a
// gzip accounts file.
void AddGoodFiles(VerifyWorld& w) {
  w.AddText("shop.sql.zst", "sql", Dump(true));
  w.AddTar("mydumper.tar.zst.age", true);
  w.AddText("_users.sql.gz", "users", "CREATE USER 'app'@'%' IDENTIFIED BY PASSWORD '*AB';\n");
}

TEST(Verify, GoodCopiesOnEveryStorage) {
  VerifyWorld w;
  AddGoodFiles(w);
  w.Save();
  auto log = tasklog::Logger::WithoutFile();
  EXPECT_TRUE(w.Verify(0, *log));
  auto r = w.Fresh();
  EXPECT_EQ(r.verify_status, store::VerifyOutcome::kOk);
  // Files are counted once however many copies were read: three files on two storages read as 3,
  // not 6.
  EXPECT_THAT(r.verify_msg, MatchesRegex("3 files OK on 2 storages, [0-9]+s"));
  EXPECT_TRUE(r.verified_at.has_value());
  auto lines = log->Tail(100);
  EXPECT_EQ(lines.front(), "=== INTEGRITY CHECK (verify) ===");
  EXPECT_THAT(lines, ::testing::Contains("Source: a (" + w.run.RelDir() + ")"));
  EXPECT_THAT(lines, ::testing::Contains(MatchesRegex("  \xe2\x9c\x93 shop.sql.zst \\([0-9.]+ (B|KiB)\\) sha256 OK")));
  EXPECT_THAT(lines.back(), MatchesRegex("Verify OK in [0-9]+s"));
  // A pass sends nothing when no incident of the job is open.
  EXPECT_TRUE(w.f.notes.Events().empty());

  // The second copy alone, by its location id.
  auto log2 = tasklog::Logger::WithoutFile();
  // With one location named, the message gives the storage's name and its share of the run's
  // copies.
  EXPECT_TRUE(w.Verify(w.run.locations[1].id, *log2));
  EXPECT_THAT(w.Fresh().verify_msg, MatchesRegex("3 files OK on b \\(1 of 2 copies\\), [0-9]+s"));
}

TEST(Verify, DamagedFilesAreFoundByChecksumAndByKind) {
  VerifyWorld w;
  // No decoder is involved for this file, so a changed byte can be noticed by the checksum alone.
  w.AddText("plain.sql", "sql", Dump(true));          // stored without compression
  w.AddText("truncated.sql.zst", "sql", Dump(false));  // a dump cut short, checksum intact
  w.AddTar("mydumper.tar.zst", false);                 // no metadata file
  w.AddText("shop.sql.zst", "sql", Dump(true));
  w.Save();
  // One byte flipped in the middle of the plain dump (its end still reads "Dump completed") and
  // one inside the compressed data of shop.sql.zst, on storage a only.
  for (const char* name : {"plain.sql", "shop.sql.zst"}) {
    std::fstream io(w.Folder(w.storages[0]) + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(0, std::ios::end);
    auto mid = io.tellg() / 2;
    io.seekg(mid);
    char c = 0;
    io.read(&c, 1);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // past the byte to be changed.
    io.seekp(mid);
    c = static_cast<char>(c ^ 0x20);
    io.write(&c, 1);
  }
  auto log = tasklog::Logger::WithoutFile();
  EXPECT_FALSE(w.Verify(0, *log));
  auto r = w.Fresh();
  EXPECT_EQ(r.verify_status, store::VerifyOutcome::kFailed);
  std::vector<std::string> parts;
  // Splits the recorded message at "; ", the separator verifyRun puts between failures, to check
  // each one with its place in the order.
  for (size_t at = 0; at <= r.verify_msg.size();) {
    size_t semi = r.verify_msg.find("; ", at);
    parts.push_back(r.verify_msg.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
    at = semi + 2;
  }
  // Four faults on a and two on b, in the order of the locations and, within each, of the files.
  ASSERT_EQ(parts.size(), 6u) << r.verify_msg;
  EXPECT_THAT(parts[0], MatchesRegex("a/plain\\.sql: checksum mismatch \\(sha256 [0-9a-f]{12} != [0-9a-f]{12}\\)"));
  EXPECT_EQ(parts[1], "a/truncated.sql.zst: SQL file has no 'Dump completed' line (truncated dump?)");
  EXPECT_EQ(parts[2], "a/mydumper.tar.zst: mydumper metadata file is missing");
  // Where the flipped byte falls in the compressed data decides whether the decoder or the
  // checksum notices it, so both are accepted.
  EXPECT_THAT(parts[3], ::testing::AnyOf(HasSubstr("a/shop.sql.zst: decompression error: "),
                                         MatchesRegex("a/shop\\.sql\\.zst: checksum mismatch .*")));
  // Storage b holds the undamaged copies: only the two faults of the files themselves remain.
  EXPECT_EQ(parts[4], "b/truncated.sql.zst: SQL file has no 'Dump completed' line (truncated dump?)");
  EXPECT_EQ(parts[5], "b/mydumper.tar.zst: mydumper metadata file is missing");
  EXPECT_THAT(log->Tail(100), ::testing::Contains(MatchesRegex("  \xe2\x9c\x97 plain\\.sql: checksum mismatch .*")));
  EXPECT_THAT(log->Tail(1).back(), MatchesRegex("Verify FAILED after [0-9]+s"));
  // Both copies hold damaged files: neither counts any more, and the run is no success.
  for (const auto& l : r.locations) {
    // The copy on b is an exact copy, yet the short dump and the archive without metadata condemn
    // it as well: a kind check counts as proof of damage like a checksum.
    EXPECT_EQ(l.status, store::LocationStatus::kFailed) << l.storage_name;
    EXPECT_THAT(l.error, ::testing::StartsWith("verification failed: ")) << l.storage_name;
  }
  // No ok copy is left, so the run becomes failed and not partial.
  EXPECT_EQ(r.status, store::RunStatus::kFailed);
  EXPECT_EQ(r.error, "every stored copy failed verification");

  auto events = w.f.notes.Events();
  // One verification sends one event, however many faults it found; they are joined in its error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "verify");
  EXPECT_EQ(events[0].status, "failed");
  EXPECT_EQ(events[0].title, "Backup verification FAILED: Nightly");
  EXPECT_EQ(events[0].error, r.verify_msg);
  EXPECT_EQ(events[0].Field("Backup"), w.run.dir_name);
}

// Flips one byte in the middle of a stored file.
void FlipMiddle(const std::string& path) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(0, std::ios::end);
  auto mid = io.tellg() / 2;
  io.seekg(mid);
  char c = 0;
  io.read(&c, 1);
  io.seekp(mid);
  // Flipping a bit changes the byte whatever its value was, so the stored checksum can no longer
  // match.
  c = static_cast<char>(c ^ 0x20);
  io.write(&c, 1);
}

// A verification's events follow the job's failure notices; once a failure was sent, the next
// verification of the job that passes sends the recovery (once); a backup's own verification sends
// nothing of its own (the backup's outcome tells it).
TEST(Verify, EventsFollowTheJobsNoticesAndAPassCarriesTheRecovery) {
  struct Case {
    std::string name;
    bool notices;
    // Passed to verifyRun as its last argument, the way verifyAfterBackup does it for a backup.
    bool own;
    std::vector<std::string> statuses;  // the events: failure, then the pass
  };
  const std::vector<Case> cases = {
      {"on request", true, false, {"failed", "recovered"}},
      {"failure notices off", false, false, {}},
      {"the backup's own verification", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, since an open incident and the recorded events would otherwise
    // carry over into the next.
    VerifyWorld w;
    w.job.notify_failure = c.notices;
    // notifyVerify loads the job from the catalogue, so a change to w.job alone would have no
    // effect.
    ASSERT_TRUE(w.f.db->UpdateJob(w.job));
    w.AddText("shop.sql", "sql", Dump(true));
    w.Save();
    // Storage a alone is damaged: verifying its copy fails and verifying the one on b passes,
    // which gives both outcomes without a repair.
    FlipMiddle(w.Folder(w.storages[0]) + "/shop.sql");
    // VerifyWorld::Verify has no parameter for own, hence a helper here.
    auto verify = [&](int64_t location) {
      auto [task, ctx] = w.f.r->addTask("verify", w.run.id, 0, "test");
      auto log = tasklog::Logger::WithoutFile();
      bool ok = w.f.r->verifyRun(ctx, task, w.run.id, location, *log, c.own);
      w.f.r->removeTask(task);
      return ok;
    };
    // This also marks the copy on a as failed; the one on b stays ok and can be verified below.
    EXPECT_FALSE(verify(w.run.locations[0].id));
    EXPECT_TRUE(verify(w.run.locations[1].id));
    EXPECT_TRUE(verify(w.run.locations[1].id));  // nothing open any more: nothing to send
    std::vector<std::string> got;
    for (const auto& ev : w.f.notes.Events()) {
      EXPECT_EQ(ev.kind, "verify");
      EXPECT_EQ(ev.job_id, w.job.id);
      got.push_back(ev.status);
    }
    EXPECT_EQ(got, c.statuses);
    if (got.size() == 2) {
      EXPECT_EQ(w.f.notes.Events()[1].title, "Backup verification passed again: Nightly");
    }
  }
}

TEST(Verify, SizeMismatchPassphraseAndNoCopy) {
  VerifyWorld w;
  w.AddText("shop.sql.zst.age", "sql", Dump(true));
  w.AddText("empty-record.sql", "sql", Dump(true));
  w.run.files[1].sha256.clear();  // recorded without checksum and size: passes once it decodes
  w.run.files[1].size = 0;
  // Saved after the record was cleared, so the catalogue holds the second file without checksum
  // and size.
  w.Save();
  auto log = tasklog::Logger::WithoutFile();
  // Covers both files in one pass: the encrypted one decodes with the run's passphrase, and the
  // other is accepted on its content.
  EXPECT_TRUE(w.Verify(w.run.locations[0].id, *log)) << w.Fresh().verify_msg;

  // A recorded size that the stored bytes do not have (the record without its checksum, which
  // would be reported first).
  auto runs = w.Fresh();
  runs.files[0].sha256.clear();
  // One more than the stored bytes, so the message below must give the true size first and the
  // recorded one second.
  runs.files[0].size += 1;
  ASSERT_TRUE(w.f.db->UpdateRun(runs));
  EXPECT_FALSE(w.Verify(w.run.locations[0].id, *log));
  EXPECT_EQ(w.Fresh().verify_msg, fmt::format("a/shop.sql.zst.age: size mismatch {} != {}", runs.files[0].size - 1,
                                              runs.files[0].size));

  // Without its passphrase an encrypted file cannot be read.
  auto nopass = w.Fresh();
  nopass.passphrase.clear();
  ASSERT_TRUE(w.f.db->UpdateRun(nopass));
  // Location b this time: the size mismatch has marked the copy on a as failed, so it is no longer
  // available. Decoding is refused before sizes are compared, so the record altered above does not
  // show.
  EXPECT_FALSE(w.Verify(w.run.locations[1].id, *log));
  EXPECT_EQ(w.Fresh().verify_msg,
            "b/shop.sql.zst.age: the backup is encrypted but no passphrase is available");

  // No "ok" copy left: failed, and no notification for it.
  w.f.notes.Clear();
  // Each location is set to failed in the catalogue, where verifyRun looks for available copies.
  for (auto l : w.Fresh().locations) {
    l.status = store::LocationStatus::kFailed;
    ASSERT_TRUE(w.f.db->UpdateLocation(l));
  }
  auto log2 = tasklog::Logger::WithoutFile();
  EXPECT_FALSE(w.Verify(0, *log2));
  EXPECT_EQ(w.Fresh().verify_msg, "no available storage location");
  EXPECT_THAT(log2->Tail(100), ::testing::Contains("Verify error: no available storage location"));
  // The events were cleared before, so an empty list shows that this failure sent none.
  EXPECT_TRUE(w.f.notes.Events().empty());
}

TEST(Verify, StartVerifyRefusalsAndTheTask) {
  VerifyWorld w;
  AddGoodFiles(w);
  w.Save();
  {
    // A task held by the test occupies the run's verification key, so the refusal does not depend
    // on catching a real verification while it runs.
    auto [task, ctx] = w.f.r->addTask("verify", w.run.id, 0, "held");
    auto busy = w.f.r->StartVerify(w.run.id, 0);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Message(), "this backup is already being verified");
    w.f.r->removeTask(task);
  }
  // An id that no run has: the catalogue's error comes through unchanged.
  auto missing = w.f.r->StartVerify(987654, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), store::ErrNotFound()));
  w.f.r->SetDraining(true);
  auto draining = w.f.r->StartVerify(w.run.id, 0);
  ASSERT_FALSE(draining);
  EXPECT_TRUE(base::Is(draining.error(), ErrDraining()));
  // Lifted again, or the starts below would be refused for draining and not for the reason under
  // test.
  w.f.r->SetDraining(false);

  ASSERT_TRUE(w.f.r->StartVerify(w.run.id, 0));
  // Waits up to 6000 times 10 ms, a minute, for the task to go. By then the outcome is recorded
  // and the log closed, so both can be checked without further waiting.
  for (int i = 0; i < 6000 && w.f.r->Task("verify:" + std::to_string(w.run.id)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(w.f.r->Task("verify:" + std::to_string(w.run.id)));
  EXPECT_FALSE(w.f.r->runInUse(w.run.id));  // the pin went with the task
  EXPECT_EQ(w.Fresh().verify_status, store::VerifyOutcome::kOk);
  std::string logtext = testutil::ReadFile(w.f.r->RunLogPath(w.run.id));
  EXPECT_THAT(logtext, HasSubstr("=== INTEGRITY CHECK (verify) ==="));
  EXPECT_THAT(logtext, HasSubstr("Verify OK in "));

  // None of these states counts as good. The status is checked before the task, so no earlier
  // verification affects the refusal.
  for (auto status : {store::RunStatus::kFailed, store::RunStatus::kRunning, store::RunStatus::kCanceled}) {
    auto r = w.Fresh();
    r.status = status;
    ASSERT_TRUE(w.f.db->UpdateRun(r));
    auto st = w.f.r->StartVerify(w.run.id, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "only successful backups can be verified");
  }
  auto partial = w.Fresh();
  // A partial run still has a good copy, so it may be verified.
  partial.status = store::RunStatus::kPartial;
  ASSERT_TRUE(w.f.db->UpdateRun(partial));
  EXPECT_TRUE(w.f.r->StartVerify(w.run.id, 0));
}

TEST(Verify, CopyChoiceAndTheJobsVerificationMode) {
  VerifyWorld w;
  // A remote copy listed first, then the two local ones.
  store::Storage remote;
  remote.name = "remote";
  remote.type = "sftp";
  // Points to a local port where no server is expected: the storage can be set up, but reading
  // from it fails.
  remote.config = {{"host", "127.0.0.1"}, {"user", "u"}, {"port", "1"}};
  ASSERT_TRUE(w.f.db->CreateStorage(remote));
  AddGoodFiles(w);
  // Save is not used because it would record the two local copies alone. The remote storage also
  // stays out of w.storages, so AddGoodFiles does not try to copy files into a folder of it.
  ASSERT_TRUE(w.f.db->CreateRun(w.run));
  std::vector<store::Storage> order = {remote, w.storages[0], w.storages[1]};
  for (const auto& st : order) {
    store::RunLocation l;
    l.run_id = w.run.id;
    l.storage_id = st.id;
    l.storage_name = st.name;
    l.storage_type = st.type;
    l.path = w.run.RelDir();
    l.status = store::LocationStatus::kOk;
    ASSERT_TRUE(w.f.db->AddLocation(l));
  }
  w.run = w.Fresh();
  // The local copy on a is chosen although the remote one comes first in the run.
  EXPECT_EQ(w.f.r->cheapestCopy(w.run.id), w.run.locations[1].id);
  auto picked = w.f.r->pickLocation(w.run, 0);
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->location.id, w.run.locations[1].id);
  EXPECT_TRUE(picked->backend->IsLocal());
  // A location named by id is taken as asked, even though a is the preferred local copy.
  auto exact = w.f.r->pickLocation(w.run, w.run.locations[2].id);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->location.id, w.run.locations[2].id);
  auto none = w.f.r->pickLocation(w.run, 999999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no available storage location for this backup");
  // An unknown run gives 0 and not an error.
  EXPECT_EQ(w.f.r->cheapestCopy(999999), 0);

  // want is a pattern for the message, except for "ALL", a marker for the case in which every copy
  // is read and the remote one fails.
  struct Case {
    std::string mode;
    bool after;
    std::string want;  // verify_msg pattern; empty: no verification
  };
  // The mode decides when it is set: "off" wins over after = true and "all" over after = false.
  // With an empty mode the older switch counts, so true verifies every copy and false none.
  for (const auto& c : std::vector<Case>{
           {"one", false, "3 files OK on a \\(1 of 3 copies\\), [0-9]+s"},
           {"off", true, ""},
           {"", false, ""},
           {"", true, "ALL"},
           {"all", false, "ALL"},
       }) {
    // The previous case's outcome is cleared, so that kNone at the end proves that nothing ran.
    auto r = w.Fresh();
    r.verify_status = store::VerifyOutcome::kNone;
    r.verify_msg.clear();
    ASSERT_TRUE(w.f.db->UpdateRun(r));
    // Changed in memory alone: verifyAfterBackup reads the options of the job it is given.
    w.job.options.verify_mode = c.mode;
    w.job.options.verify_after = c.after;
    auto [task, ctx] = w.f.r->addTask("backup", w.run.id, w.job.id, w.job.name);
    auto log = tasklog::Logger::WithoutFile();
    bool ran = verifyAfterBackup(*w.f.r, ctx, task, w.job, w.run.id, *log);
    EXPECT_EQ(ran, !c.want.empty()) << c.mode << "/" << c.after;
    // "queued" is the phase a new task starts with, so it shows that the phase was left alone.
    EXPECT_EQ(task->Phase(), c.want.empty() ? "queued" : "verify");
    w.f.r->removeTask(task);
    auto after = w.Fresh();
    if (c.want.empty()) {
      EXPECT_EQ(after.verify_status, store::VerifyOutcome::kNone) << c.mode << "/" << c.after;
    } else if (c.want == "ALL") {
      // Every copy, the unreachable remote one included: it fails, the local ones pass.
      EXPECT_EQ(after.verify_status, store::VerifyOutcome::kFailed) << c.mode << "/" << c.after;
      // Failures stand in the order of the locations. The slash shows that the storage was set up
      // and that a file on it failed, since a storage that cannot be set up is reported as
      // "remote: ".
      EXPECT_THAT(after.verify_msg, ::testing::StartsWith("remote/")) << after.verify_msg;
      // The last copy was still read after the remote one had failed.
      EXPECT_THAT(log->Tail(100), ::testing::Contains("Source: b (" + w.run.RelDir() + ")"));
    } else {
      EXPECT_EQ(after.verify_status, store::VerifyOutcome::kOk);
      EXPECT_THAT(after.verify_msg, MatchesRegex(c.want));
    }
  }
}

}  // namespace
}  // namespace brevane::runner
