// Runs, restores, the run file download, the dashboard and /metrics over real HTTP, with runs and
// their files seeded on local storages.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "internal/api/web_services_test.h"
#include "internal/monitor/checker.h"
#include "internal/notify/digest.h"
#include "internal/notify/notify.h"

namespace brevane::api::testing {
namespace {

// Seeds users, a server, a local storage, a job and finished runs with real files, then asks a
// live server about them and checks both the answers and what the store holds afterwards. The
// fixture's Configure hands the server a checker, fed by an idle FakeSource, and a notifier; both
// work on the fixture's own store. SetUp starts the server, signs in one session per role and
// creates the job that the seeded runs belong to. Most requests go through Do, while RawAnswer
// reads a socket directly where a broken transfer has to be seen byte for byte.
class FakeSource final : public monitor::Source {
 public:
  std::vector<monitor::ArchiverStatus> ArchiverStatuses() override { return {}; }
  bool IsJobRunning(int64_t) override { return false; }
  // A fixed zone keeps whatever is derived from it the same on every machine.
  base::Zone Location() override { return base::Zone::UTC(); }
  std::vector<monitor::TaskInfo> Tasks() override { return {}; }
};

// The answer exactly as sent (chunked framing kept) and whether the peer closed.
std::string RawAnswer(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty answer stands for a failed connect; the callers' check for an HTTP status line then
    // fails.
    return {};
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  // Reads until the peer closes or an error occurs, so the request has to ask for "Connection:
  // close"; on a connection kept open this loop would wait on.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return raw;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // Two digits per byte with the leading zero kept (10 gives "0a"), so a digest is 64 characters
  // long.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Fixture for every test below. It owns the checker, its source and the notifier, and the server
// is given plain pointers to them, so they have to stay alive while the server may use them.
class RunsAPITest : public ServicesTest {
 protected:
  // Needs store_ to exist already, since the checker and the notifier both take its raw pointer.
  void Configure(Server& s) override {
    ServicesTest::Configure(s);
    checker_.store = store_.get();
    checker_.runner = &source_;
    // The flag is read here and nowhere else, so a derived fixture has to change it before calling
    // this method.
    if (with_monitor_) s.monitor = &checker_;
    notifier_ = std::make_unique<notify::Notifier>(store_.get());
    s.notifier = notifier_.get();
  }
  // Order matters: the base sets up first, and the job comes last because it refers to the ids of
  // the server and the storage.
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
    op_ = MakeSession(MakeUser("olga", "operator"));
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    server_ = MakeServer("db1");
    st_ = LocalStorage("one");
    job_.name = "Shop";
    job_.uuid = "00000000-0000-4000-8000-000000000001";
    job_.server_id = server_.id;
    job_.method = "mysqldump";
    job_.schedule = "";
    job_.targets = {store::JobTarget{st_.id, "", "", std::nullopt}};
    ASSERT_TRUE(store_->CreateJob(job_).has_value());
    // Read back so that the tests seed runs from the job as the store holds it, not as it was
    // filled in above.
    job_ = store_->GetJob(job_.id).value();
  }
  // Both headers go with every request: reads need the cookie alone, but a changing request by
  // session is refused without the CSRF header.
  std::vector<std::string> As(const SessionCreds& c) { return {c.cookie, c.csrf}; }
  // `rest` is empty or starts with its own slash: run 7 with "/log?tail=1" gives
  // "/api/runs/7/log?tail=1".
  std::string Path(const store::Run& r, const std::string& rest) {
    return "/api/runs/" + std::to_string(r.id) + rest;
  }

  bool with_monitor_ = true;
  std::unique_ptr<notify::Notifier> notifier_;
  // Declared before checker_, which points to it, so it is destroyed after it.
  FakeSource source_;
  monitor::Checker checker_;
  SessionCreds admin_, op_, viewer_;
  store::Server server_;
  store::Storage st_;
  store::Job job_;
};

TEST_F(RunsAPITest, ListFiltersPagesAndCounts) {
  // The first of the six runs is marked deleted, which is what separates the live count of 5 from
  // the full count of 6.
  for (int i = 0; i < 6; ++i)
    MakeRun(job_, st_, {{"a.sql", "x"}}, i == 0 ? store::RunStatus::kDeleted : store::RunStatus::kSuccess);
  struct Case {
    std::string query;
    size_t items;
    int64_t total;
  };
  // `total` counts the whole filter and not the page, so limit=2&offset=1 gives 2 items of 6. A
  // limit of 0 or 5000 still lists all six, only live=1 (not "true") hides the deleted run, and
  // the spaces around the search text are trimmed.
  for (const Case& c : std::vector<Case>{{"", 6, 6},
                                         {"?limit=5000", 6, 6},
                                         {"?limit=0", 6, 6},
                                         {"?limit=2&offset=1", 2, 6},
                                         {"?live=1", 5, 5},
                                         {"?live=true", 6, 6},
                                         {"?status=deleted", 1, 1},
                                         {"?q=%20%20Shop%20", 6, 6},
                                         {"?q=nomatch", 0, 0},
                                         {"?job_id=999", 0, 0}}) {
    Json j = Do("GET", "/api/runs" + c.query, "", As(viewer_)).JSON();
    EXPECT_EQ(j["items"].size(), c.items) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
  }
  Json first = Do("GET", "/api/runs?limit=1", "", As(viewer_)).JSON()["items"][0];
  // The key itself must be missing from a listed run, not just blank.
  EXPECT_FALSE(first.contains("passphrase"));
}

TEST_F(RunsAPITest, DetailChainDependentsAndLogs) {
  store::Run full = MakeRun(job_, st_, {{"a.sql", "x"}});
  // The last argument is the parent's id, which makes this run an incremental on the full one.
  store::Run inc = MakeRun(job_, st_, {{"b.sql", "y"}}, store::RunStatus::kSuccess, "", full.id);
  Json d = Do("GET", Path(full, ""), "", As(viewer_)).JSON();
  EXPECT_EQ(d["run"]["id"], full.id);
  EXPECT_EQ(d["dependents"], Json::array({inc.id}));
  // A run without a parent has no chain to show, so the key is left out instead of holding a list
  // of one.
  EXPECT_FALSE(d.contains("chain"));
  Json di = Do("GET", Path(inc, ""), "", As(viewer_)).JSON();
  ASSERT_EQ(di["chain"].size(), 2u);
  // Oldest first: the full run leads and the run asked for ends the chain.
  EXPECT_EQ(di["chain"][0]["id"], full.id);
  EXPECT_EQ(di["chain"][1]["id"], inc.id);
  EXPECT_EQ(Do("GET", "/api/runs/77777", "", As(viewer_)).status, 404);

  // Logs: a missing file is empty; the tail is the last 200 KiB; a chunk holds at most 512 KiB.
  Json none = Do("GET", "/api/runs/77777/log", "", As(viewer_)).JSON();
  // The log route does not look for the run: an unknown id simply has no file, so it answers with
  // empty data where the detail route above gives 404.
  EXPECT_EQ(none, (Json{{"data", ""}, {"next", 0}}));
  // 1 MiB is larger than both limits, so the tail and the chunk are each really cut.
  std::string log(1 << 20, 'l');
  std::filesystem::create_directories(std::filesystem::path(runner_->RunLogPath(full.id)).parent_path());
  // The temporary stream closes at the end of the statement, so the whole log is on disk before
  // the first request reads it.
  std::ofstream(runner_->RunLogPath(full.id), std::ios::binary) << log;
  Json tail = Do("GET", Path(full, "/log?tail=1"), "", As(viewer_)).JSON();
  EXPECT_EQ(tail["data"].get<std::string>().size(), 204800u);
  // After a tail, `next` is the end of the file (1048576) and not the size of the data, so a
  // reader that follows the log goes on from there.
  EXPECT_EQ(tail["next"], 1 << 20);
  Json head = Do("GET", Path(full, "/log?offset=0"), "", As(viewer_)).JSON();
  EXPECT_EQ(head["data"].get<std::string>().size(), 524288u);
  // From offset 0 the next offset equals the bytes returned: 0 + 524288.
  EXPECT_EQ(head["next"], 524288);
}

TEST_F(RunsAPITest, CancelDeleteAndRestoreRefusals) {
  store::Run full = MakeRun(job_, st_, {{"a.sql", "x"}});
  MakeRun(job_, st_, {{"b.sql", "y"}}, store::RunStatus::kSuccess, "", full.id);
  MakeRun(job_, st_, {{"c.sql", "z"}}, store::RunStatus::kSuccess, "", full.id);

  // Seeded runs were never started by the runner, so there is nothing to cancel. A restore id that
  // does not exist gets the same answer.
  Response c = Do("POST", Path(full, "/cancel"), "", As(op_));
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.Error(), "the task is no longer running");
  EXPECT_EQ(Do("POST", "/api/restores/5/cancel", "", As(op_)).Error(), "the task is no longer running");

  // The last good copy named by its id is as needed by the incrementals as every copy is.
  const std::string want = "2 incremental backup(s) depend on this one — choose to delete the whole chain";
  for (const Json& body : {Json::object(), Json{{"location_id", full.locations[0].id}}}) {
    Response r = Do("POST", Path(full, "/delete"), body.dump(), As(op_));
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.Error(), want);
  }
  // The refusals must come before anything is removed: the single copy is still listed.
  EXPECT_EQ(store_->GetRun(full.id).value().locations.size(), 1u);
  EXPECT_EQ(Do("POST", "/api/runs/77777/delete", "", As(op_)).status, 404);

  // Restore refusals come before the runner is asked.
  Response conf =
      Do("POST", Path(full, "/restore"),
         Json{{"target_server_id", server_.id}, {"drop_existing", true}, {"confirm", "restore"}}.dump(),
         As(op_));
  EXPECT_EQ(conf.status, 400);
  // The word is compared with its case: "restore" does not confirm.
  EXPECT_EQ(conf.Error(), "type RESTORE to confirm the overwrite");
  Response dir = Do("POST", Path(full, "/restore"), Json{{"target_dir", "/tmp/x"}}.dump(), As(op_));
  // A matter of role, hence 403 where the malformed requests get 400.
  EXPECT_EQ(dir.status, 403);
  EXPECT_EQ(dir.Error(), "only admins can choose a custom extraction directory");
  Response bad = Do("POST", Path(full, "/restore"), Json{{"databases", "shop"}}.dump(), As(op_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Do("POST", Path(full, "/copy"), "", As(op_)).status, 400);  // the body is required
  EXPECT_EQ(Do("POST", Path(full, "/restore-check"), "", As(op_), false).status, 415);
  // None of the refused requests may leave a restore record behind.
  EXPECT_TRUE(store_->ListRestores(50, 0).value().items.empty());

  // Cascade deletes the chain.
  Response cas = Do("POST", Path(full, "/delete"), R"({"cascade":true})", As(op_));
  EXPECT_EQ(cas.status, 200) << cas.body;
  // Counted with live=1 because a deleted run still shows in the unfiltered list.
  EXPECT_EQ(Do("GET", "/api/runs?live=1", "", As(viewer_)).JSON()["total"], 0);
}

TEST_F(RunsAPITest, OneCopyOfANeededRunGoesOnlyWhileAnotherGoodCopyStays) {
  store::Run full = MakeRun(job_, st_, {{"a.sql", "x"}});
  MakeRun(job_, st_, {{"b.sql", "y"}}, store::RunStatus::kSuccess, "", full.id);
  store::Storage other = LocalStorage("two");
  store::RunLocation second;
  second.run_id = full.id;
  second.storage_id = other.id;
  second.path = full.RelDir();
  // The status makes this a good copy, which is what allows one of the two to go.
  second.status = store::LocationStatus::kOk;
  ASSERT_TRUE(store_->AddLocation(second).has_value());
  // AddLocation only writes the catalogue row, so the folder is made by hand to give the deletion
  // something to remove.
  std::filesystem::create_directories(std::filesystem::path(other.config.at("path")) / full.RelDir());

  Response first = Do("POST", Path(full, "/delete"), Json{{"location_id", second.id}}.dump(), As(op_));
  EXPECT_EQ(first.status, 200) << first.body;
  // The last good copy is refused like the whole run, and stays.
  Response last =
      Do("POST", Path(full, "/delete"), Json{{"location_id", full.locations[0].id}}.dump(), As(op_));
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.Error(), "1 incremental backup(s) depend on this one — choose to delete the whole chain");
  // One location is left: the second copy went, and the refused deletion kept the first.
  EXPECT_EQ(store_->GetRun(full.id).value().locations.size(), 1u);
}

TEST_F(RunsAPITest, DownloadDecodedAndAsStored) {
  std::string plain;
  // More than 3 MiB of varied rows. Multiplying by 7919 modulo 100003 scatters the values (1 gives
  // 7919, 13 gives 2944), so the text does not shrink to almost nothing when compressed.
  for (int i = 0; plain.size() < (3 << 20); ++i)
    plain += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
  const std::string stored = Encode(plain, "zstd", "passphrase-1");
  store::Run run = MakeRun(job_, st_, {{"shop.sql.zst.age", stored}, {"sub/dir/x y.sql", "hello"}},
                           store::RunStatus::kSuccess, "passphrase-1");
  // Written straight into the run's folder and not passed to MakeRun, yet it can be downloaded,
  // unlike other.sql below.
  std::ofstream(std::filesystem::path(st_.config.at("path")) / run.RelDir() / "manifest.json")
      << R"({"m":1})";

  Response dec = Do("GET", Path(run, "/download?file=shop.sql.zst.age&decode=1"), "", As(op_));
  ASSERT_EQ(dec.status, 200) << dec.body.substr(0, 200);
  // A plain comparison inside EXPECT_TRUE keeps megabytes of text out of the failure message.
  EXPECT_TRUE(dec.body == plain);
  // The decoded size is not declared: the body is produced while it is sent.
  EXPECT_EQ(dec.Header("Content-Length"), "");
  EXPECT_EQ(dec.Header("Content-Type"), "application/octet-stream");
  // Decoding also drops ".zst.age" from the offered name, since the content is neither compressed
  // nor encrypted any more.
  EXPECT_EQ(dec.Header("Content-Disposition"), "attachment; filename=shop_" + run.dir_name + "_shop.sql");

  Response raw = Do("GET", Path(run, "/download?file=shop.sql.zst.age"), "", As(op_));
  ASSERT_EQ(raw.status, 200);
  // Comparing digests keeps binary data out of a failure message.
  EXPECT_EQ(Sha256Hex(raw.body), Sha256Hex(stored));
  EXPECT_EQ(raw.Header("Content-Length"), std::to_string(stored.size()));

  Response sub = Do("GET", Path(run, "/download?file=sub/dir/x%20y.sql"), "", As(op_));
  EXPECT_EQ(sub.body, "hello");
  // Only the last part of the path goes into the name, and the space in it calls for quotes.
  EXPECT_EQ(sub.Header("Content-Disposition"), "attachment; filename=\"shop_" + run.dir_name + "_x y.sql\"");

  Response man = Do("GET", Path(run, "/download?file=manifest.json&decode=1"), "", As(op_));
  // decode=1 leaves a file alone that is neither compressed nor encrypted.
  EXPECT_EQ(man.body, R"({"m":1})");

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{Path(run, "/download?file=other.sql"), 404, "file is not part of this backup"},
                         {Path(run, "/download?file=shop.sql.zst.age&location_id=999"), 404,
                          "no available storage location"},
                         {"/api/runs/0/download?file=a", 400, "invalid id"},
                         {"/api/runs/5555/download?file=a", 404, "not found"}}) {
    Response r = Do("GET", c.target, "", As(op_));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Error(), c.error) << c.target;
  }
  EXPECT_EQ(Do("GET", Path(run, "/download?file=shop.sql.zst.age"), "", As(viewer_)).status, 403);
  // One audit entry per download, with the name after decoding.
  auto audit = store_->ListAudit(100, 0, "").value().entries;
  int downloads = 0;
  for (const auto& e : audit) downloads += e.action == "run_download";
  // The four are the decoded, stored, nested and manifest downloads; refused requests leave no
  // entry of this action.
  EXPECT_EQ(downloads, 4);
}

TEST_F(RunsAPITest, DownloadThatFailsNeverLooksComplete) {
  std::string plain;
  // The unsigned product wraps at 2^32 (row 2 gives 1013904226), so the numbers look random and
  // compress badly. The stored file stays large, and half of it still decodes to plenty of data.
  for (int i = 0; plain.size() < (4 << 20); ++i) plain += fmt::format("row {} {}\n", i, i * 2654435761u);
  const std::string stored = Encode(plain, "zstd", "");
  store::Run run = MakeRun(job_, st_, {{"shop.sql.zst", stored}, {"gone.sql", "abc"}, {"enc.sql.age", "x"}});
  // The stored copy lost its second half; the catalogue still lists the whole size.
  const auto folder = std::filesystem::path(st_.config.at("path")) / run.RelDir();
  std::filesystem::resize_file(folder / "shop.sql.zst", stored.size() / 2);
  std::filesystem::remove(folder / "gone.sql");

  // A missing stored file is an error answer, not an empty success.
  Response gone = Do("GET", Path(run, "/download?file=gone.sql"), "", As(op_));
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(gone.Error(), "");

  // Encrypted without a passphrase: refused before any byte.
  Response enc = Do("GET", Path(run, "/download?file=enc.sql.age&decode=1"), "", As(op_));
  EXPECT_EQ(enc.status, 400);
  EXPECT_EQ(enc.Error(), "the backup is encrypted but no passphrase is available");

  // The cookie is already a complete header line. "Connection: close" is what ends RawAnswer's
  // read loop.
  const std::string creds = op_.cookie + "\r\nConnection: close\r\n";
  // Decoded: the decompressor fails half way; the chunked answer ends without its final chunk.
  std::string dec = RawAnswer(port_, "GET " + Path(run, "/download?file=shop.sql.zst&decode=1") +
                                         " HTTP/1.1\r\nHost: x\r\n" + creds + "\r\n");
  ASSERT_TRUE(dec.starts_with("HTTP/1.1 200")) << dec.substr(0, 200);
  EXPECT_NE(dec.find("Transfer-Encoding: chunked"), std::string::npos);
  // "0\r\n\r\n" ends a complete chunked body. By then the 200 has been sent, so leaving it out is
  // the only sign to the client that the download broke off.
  EXPECT_FALSE(dec.ends_with("0\r\n\r\n"));
  // More than 256 KiB arrived, so the failure came in mid-stream and not before the first data.
  EXPECT_GT(dec.size(), 256u << 10);
  // As stored: fewer bytes than the declared length, then the connection is closed.
  std::string raw = RawAnswer(
      port_, "GET " + Path(run, "/download?file=shop.sql.zst") + " HTTP/1.1\r\nHost: x\r\n" + creds + "\r\n");
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 200"));
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(stored.size())), std::string::npos);
  // `raw` includes the headers, so the body is shorter still than the declared length.
  EXPECT_LT(raw.size(), stored.size());
}

TEST_F(RunsAPITest, DashboardCountsWarningsAndDays) {
  Json empty = Do("GET", "/api/dashboard", "", As(viewer_)).JSON();
  EXPECT_EQ(empty["recent"], Json::array());
  EXPECT_EQ(empty["warnings"], Json::array());
  EXPECT_EQ(empty["warning_targets"], Json::array());
  EXPECT_EQ(empty["tasks"], Json::array());
  // The list of days has its full length even before the first run.
  EXPECT_EQ(empty["daily"].size(), 14u);
  ASSERT_EQ(empty["jobs"].size(), 1u);
  EXPECT_EQ(empty["jobs"][0]["last_status"], "");
  EXPECT_EQ(empty["stats"]["jobs"], 1);

  store::Run ok = MakeRun(job_, st_, {{"a.sql", "x"}});
  store::Run failed = MakeRun(job_, st_, {{"b.sql", "y"}}, store::RunStatus::kFailed);
  // Sets the error text that the warning below quotes; the status was failed already.
  ASSERT_TRUE(store_->SetRunStatus(failed.id, store::RunStatus::kFailed, "access denied").has_value());
  Json d = Do("GET", "/api/dashboard", "", As(viewer_)).JSON();
  EXPECT_EQ(d["recent"].size(), 2u);
  EXPECT_EQ(d["jobs"][0]["last_status"], "failed");
  // The failure sets the last status but does not move the time of the last success.
  EXPECT_EQ(d["jobs"][0]["last_success_at"], store::FormatTime(ok.started_at));
  EXPECT_EQ(d["warnings"], Json::array({"Job \"Shop\": last run FAILED — access denied"}));
  // Each warning says which job it tells of, for the page's link.
  EXPECT_EQ(d["warning_targets"], Json::array({Json{{"job_id", job_.id}}}));
  EXPECT_EQ(d["stats"]["backups"], store_->Stats().backups);
  // A disabled job gives no warning.
  ASSERT_TRUE(store_->SetJobEnabled(job_.id, false).has_value());
  EXPECT_EQ(Do("GET", "/api/dashboard", "", As(viewer_)).JSON()["warnings"], Json::array());
  EXPECT_EQ(Do("GET", "/api/activity", "", As(viewer_)).JSON(), Json::array());
}

TEST_F(RunsAPITest, MetricsAccessRules) {
  auto set_access = [&](const std::string& mode) {
    auto s = store_->GetSettings();
    s.metrics_access = mode;
    ASSERT_TRUE(store_->SaveSettings(s).has_value());
  };
  // An unknown mode such as "open" closes the endpoint just as "off" does.
  for (const std::string& mode : {std::string(""), std::string("off"), std::string("open")}) {
    set_access(mode);
    Response r = Do("GET", "/metrics");
    EXPECT_EQ(r.status, 404) << mode;
    EXPECT_EQ(r.body, "metrics are turned off (Settings → Monitoring)\n");
  }
  set_access("token");
  Response none = Do("GET", "/metrics");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Bearer realm=\"Brevane metrics\"");
  Response made = Do("POST", "/api/settings/metrics-token", "", As(admin_));
  ASSERT_EQ(made.status, 200);
  const std::string token = made.JSON()["token"];
  // Four characters of "bvm_" and forty more; the prefix shown to the admin is the first ten, so
  // six of those forty.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_TRUE(token.starts_with("bvm_"));
  EXPECT_EQ(made.JSON()["prefix"], token.substr(0, 10));
  // The store holds the token's hash under this key, so a presented token has to be hashed before
  // it is compared.
  EXPECT_EQ(store_->GetKV("metrics_token_hash").value, auth::SHA256Hex(token));
  EXPECT_EQ(Do("POST", "/api/settings/metrics-token", "", As(op_)).status, 403);

  // Trailing spaces after the token are ignored, but the scheme's case counts: "bearer" below is
  // refused.
  Response ok = Do("GET", "/metrics", "", {"Authorization: Bearer " + token + "   "});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("# TYPE"), std::string::npos);
  EXPECT_EQ(Do("GET", "/metrics", "", {"Authorization: bearer " + token}).status, 401);
  // A new token replaces the old one at once, so one token works at a time.
  const std::string second = Do("POST", "/api/settings/metrics-token", "", As(admin_)).JSON()["token"];
  EXPECT_EQ(Do("GET", "/metrics", "", {"Authorization: Bearer " + token}).status, 401);
  EXPECT_EQ(Do("GET", "/metrics", "", {"Authorization: Bearer " + second}).status, 200);

  set_access("localhost");
  EXPECT_EQ(Do("GET", "/metrics").status, 200);
  // The header alone is enough for a refusal, even though it names the loopback address: a
  // forwarded request is not a local one.
  Response fwd = Do("GET", "/metrics", "", {"X-Forwarded-For: 127.0.0.1"});
  EXPECT_EQ(fwd.status, 403);
  EXPECT_EQ(fwd.body, "metrics are only served to this machine (Settings → Monitoring)\n");

  Json preview = Do("GET", "/api/digest/preview", "", As(admin_)).JSON();
  ASSERT_TRUE(preview["html"].is_string());
  // A "cid:" image refers to a part of an email, which a browser page does not have, so the
  // preview carries the logo inline as data.
  EXPECT_EQ(preview["html"].get<std::string>().find("cid:logo@brevane"), std::string::npos);
  EXPECT_NE(preview["html"].get<std::string>().find("data:image/png;base64,"), std::string::npos);
}

// A gzip stream inflated whole; "<not gzip>" when it is not one.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a bare zlib stream
  // fails too.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Ends on Z_STREAM_END or any error. Truncated input gets there as well: once no progress is
  // possible, inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Bytes left over after the end of the stream count as a failure, not just a stream cut short.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not gzip>";
}

// Scrapers that take gzip get the same text gzipped; others, and those that refuse it, get it plain.
TEST_F(RunsAPITest, MetricsGoGzippedToScrapersThatTakeIt) {
  auto s = store_->GetSettings();
  s.metrics_access = "localhost";
  ASSERT_TRUE(store_->SaveSettings(s).has_value());
  // Gives the job a success, so that its timestamp series appears in the text.
  MakeRun(job_, st_, {{"a.sql", "x"}});
  const Response plain = Do("GET", "/metrics");
  ASSERT_EQ(plain.status, 200);
  ASSERT_NE(plain.body.find("brevane_job_last_success_timestamp_seconds{"), std::string::npos);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // Sent with the plain answer too, so that a cache keeps the two forms apart.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  struct Case {
    const char* accept;
    bool gzip;
  };
  // Names match whole and in either case, any weight above zero accepts (0.001 does), and "*"
  // covers gzip. A zero weight in any spelling refuses it, and "gzipped" is a different name.
  for (const Case& c : {Case{"gzip", true}, Case{"gzip, deflate, br", true}, Case{"identity;q=0.5, GZip;q=0.8", true},
                        Case{"x-gzip", true}, Case{"*", true}, Case{" br ; q=1 , gzip ; q=0.001", true},
                        Case{"gzip;q=0", false}, Case{"gzip;q=0.000, deflate", false}, Case{"br, deflate", false},
                        Case{"identity", false}, Case{"gzipped", false}, Case{"", false}}) {
    SCOPED_TRACE(c.accept);
    const Response r = Do("GET", "/metrics", "", {std::string("Accept-Encoding: ") + c.accept});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // Compared with the text fetched before the loop, so the metrics have to stay identical
    // between scrapes while nothing in the store changes.
    EXPECT_EQ(c.gzip ? Gunzip(r.body) : r.body, plain.body);
    if (c.gzip) {
      EXPECT_LT(r.body.size(), plain.body.size());
    }
  }
  // A change of the content gives a new gzipped text, not the one kept for the text before.
  MakeRun(job_, st_, {{"b.sql", "y"}}, store::RunStatus::kFailed);
  const Response now = Do("GET", "/metrics");
  ASSERT_NE(now.body, plain.body);
  EXPECT_EQ(Gunzip(Do("GET", "/metrics", "", {"Accept-Encoding: gzip"}).body), now.body);
}

TEST_F(RunsAPITest, DigestToAChannelAnswersOkFalseWithTheReason) {
  struct Case {
    Json form;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{Json{{"name", "chat"},
                               {"type", "slack"},
                               {"config", {{"webhook_url", "https://hooks.example.com/T/B/X"}}}},
                          "the weekly digest is sent by email only"},
                         {Json{{"name", "odd"}, {"type", "pigeon"}}, "invalid channel type"}}) {
    Response r = Do("POST", "/api/notifications/digest", c.form.dump(), As(admin_));
    // A form that was understood but cannot be sent is still a 200, with the reason in the body;
    // only a body of the wrong shape, such as "[]", is a 400.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON(), (Json{{"ok", false}, {"error", c.error}})) << r.body;
  }
  EXPECT_EQ(Do("POST", "/api/notifications/digest", "[]", As(admin_)).status, 400);
  EXPECT_EQ(Do("POST", "/api/notifications/digest", "{}", As(op_)).status, 403);
  // The form serves the one attempt and is not saved as a channel.
  EXPECT_TRUE(store_->ListChannels().value().empty());
}

class NoMonitorTest : public RunsAPITest {
 protected:
  void Configure(Server& s) override {
    // Has to come before the base call, which reads the flag.
    with_monitor_ = false;
    RunsAPITest::Configure(s);
  }
};

TEST_F(NoMonitorTest, MetricsAndPreviewSayMonitoringIsNotRunning) {
  auto s = store_->GetSettings();
  // Opens the endpoint to local requests, so the 503 below comes from the absent monitor and not
  // from the access rule.
  s.metrics_access = "localhost";
  ASSERT_TRUE(store_->SaveSettings(s).has_value());
  Response r = Do("GET", "/metrics");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "monitoring is not running\n");
  Response p = Do("GET", "/api/digest/preview", "", As(admin_));
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.Error(), "monitoring is not running");
}

}  // namespace
}  // namespace brevane::api::testing
