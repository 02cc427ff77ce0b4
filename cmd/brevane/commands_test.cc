// The program's commands run as the real program, against real tools (zstd, age, curl, openssl).

#include "cmd/brevane/commands.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/brevane/serve.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line; stdin_text is fed to it.
Ran Sh(const std::string& cmdline, const std::string& stdin_text = "") {
  testutil::TempDir tmp;
  std::string in = (tmp / "in").string(), out = (tmp / "out").string(), err = (tmp / "err").string();
  testutil::WriteFile(in, stdin_text);
  testutil::WriteFile(tmp / "cmd.sh", cmdline + "\n");
  std::string full = "bash " + (tmp / "cmd.sh").string() + " < " + in + " > " + out + " 2> " + err;
  int rc = std::system(full.c_str());
  Ran r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = testutil::ReadFile(out);
  r.err = testutil::ReadFile(err);
  return r;
}

std::string Bin() { return BREVANE_BIN; }

// Runs age through a pseudo-terminal, answering every passphrase prompt with pass.
int AgeWithPassphrase(const std::string& args, const std::string& pass) {
  std::string py =
      "import os,pty,sys\n"
      "pid,fd=pty.fork()\n"
      "if pid==0:\n"
      "  os.execvp('sh',['sh','-c',sys.argv[1]])\n"
      "buf=b''\n"
      "while True:\n"
      "  try: d=os.read(fd,1024)\n"
      "  except OSError: break\n"
      "  if not d: break\n"
      "  buf+=d\n"
      "  if b'passphrase' in buf.lower() and buf.rstrip().endswith(b':'):\n"
      "    os.write(fd,sys.argv[2].encode()+b'\\n'); buf=b''\n"
      "_,st=os.waitpid(pid,0)\n"
      "sys.exit(os.waitstatus_to_exitcode(st))\n";
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "age.py", py);
  std::string cmd = "python3 " + (tmp / "age.py").string() + " '" + args + "' '" + pass + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(Decode, MatchesZstdAndAgeAndLeavesNothingOnFailure) {
  testutil::TempDir dir;
  std::string plain = (dir / "plain.sql").string();
  {
    std::ofstream f(plain, std::ios::binary);
    for (int i = 0; i < 200000; ++i) f << "INSERT INTO t VALUES (" << i << ", 'row " << i * 7919 << "');\n";
  }
  std::string zst = (dir / "db.sql.zst").string();
  ASSERT_EQ(Sh("zstd -q -3 " + plain + " -o " + zst).status, 0);
  std::string age_file = (dir / "db.sql.zst.age").string();
  ASSERT_EQ(AgeWithPassphrase("age -p -o " + age_file + " " + zst, "correct horse"), 0);
  ASSERT_TRUE(fs::exists(age_file));

  // Reference outputs of the standard tools.
  ASSERT_EQ(Sh("zstd -q -d " + zst + " -o " + (dir / "ref.sql").string()).status, 0);
  std::string ref_zst = (dir / "ref.sql.zst").string();
  ASSERT_EQ(AgeWithPassphrase("age -d -o " + ref_zst + " " + age_file, "correct horse"), 0);
  std::string ref = testutil::ReadFile(dir / "ref.sql");
  ASSERT_EQ(ref, testutil::ReadFile(plain));

  // .zst.age with the passphrase from the environment: db.sql, byte for byte, mode 0600.
  Ran r = Sh("BREVANE_PASSPHRASE='correct horse' " + Bin() + " decode -in " + age_file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Wrote db.sql (" + std::to_string(ref.size()) + " bytes)\n");
  EXPECT_TRUE(testutil::ReadFile(dir / "db.sql") == ref);
  EXPECT_EQ(fs::status(dir / "db.sql").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An existing output is refused before anything is written.
  r = Sh("BREVANE_PASSPHRASE='correct horse' " + Bin() + " decode -in " + age_file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + (dir / "db.sql").string() + " already exists\n");

  // The passphrase from a file (its line end dropped); the reference is age -d, then zstd -d.
  ASSERT_EQ(Sh("zstd -q -d " + ref_zst + " -o " + (dir / "ref2.sql").string()).status, 0);
  testutil::WriteFile(dir / "pass.txt", "correct horse\r\n");
  r = Sh(Bin() + " decode -in " + age_file + " -passphrase-file " + (dir / "pass.txt").string() + " -out " +
         (dir / "other.sql").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testutil::ReadFile(dir / "other.sql") == testutil::ReadFile(dir / "ref2.sql"));
  r = Sh(Bin() + " decode -in " + zst + " -out -");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == ref);
  EXPECT_EQ(r.err, "");

  // A truncated stream fails and leaves no output, partial or temporary.
  std::string cut = (dir / "cut" / "db.sql.zst").string();
  std::string whole = testutil::ReadFile(zst);
  testutil::WriteFile(cut, whole.substr(0, whole.size() / 2));
  r = Sh(Bin() + " decode -in " + cut);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cut"), fs::directory_iterator()), 1);

  // A wrong passphrase, an empty passphrase file, nothing to decode, no -in.
  r = Sh("BREVANE_PASSPHRASE=wrong " + Bin() + " decode -in " + age_file + " -out " + (dir / "x").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: decryption failed (wrong passphrase?)")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x"));
  testutil::WriteFile(dir / "empty.txt", "\n");
  r = Sh(Bin() + " decode -in " + age_file + " -passphrase-file " + (dir / "empty.txt").string() + " -out " +
         (dir / "y").string());
  EXPECT_EQ(r.err, "error: the backup is encrypted but no passphrase is available\n");
  r = Sh(Bin() + " decode -in " + plain);
  EXPECT_EQ(r.err, "error: file is neither compressed nor encrypted — nothing to decode\n");
  r = Sh(Bin() + " decode");
  EXPECT_EQ(r.err, "error: -in FILE is required\n");
}

TEST(UserAndSetupToken, ManageAccountsInTheCatalogue) {
  testutil::TempDir dir;
  std::string dd = " -data-dir " + dir.str() + " -config " + (dir / "none.env").string();
  Ran r = Sh(Bin() + " setup-token" + dd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "error: no setup token yet: start Brevane, it creates one when it starts while no account exists\n");
  testutil::WriteFile(dir / "setup-token", "  tok-123\n");
  r = Sh(Bin() + " setup-token" + dd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tok-123\n");

  r = Sh(Bin() + " user add -u bob -r Admin -p password1" + dd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid role"), std::string::npos) << r.err;
  // The password from the first line of a pipe, without a repeat.
  r = Sh(Bin() + " user add -u alice" + dd, "s3cret-password\nignored\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created user alice (admin)\n");
  EXPECT_FALSE(fs::exists(dir / "setup-token"));
  r = Sh(Bin() + " setup-token" + dd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("an account already exists"), std::string::npos);

  r = Sh(Bin() + " user add -u viewer1 -r viewer -p short" + dd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("password must be at least 8 characters"), std::string::npos) << r.err;
  ASSERT_EQ(Sh(Bin() + " user add -u viewer1 -r viewer -p longenough" + dd).status, 0);
  r = Sh(Bin() + " user disable -u viewer1" + dd);
  EXPECT_EQ(r.out, "OK\n");
  r = Sh(Bin() + " user list" + dd);
  EXPECT_EQ(r.out,
            fmt::format("{:<24} {:<9}\n{:<24} {:<9} disabled\n", "alice", "admin", "viewer1", "viewer"));
  r = Sh(Bin() + " user passwd -u viewer1 -p another-password" + dd);
  EXPECT_EQ(r.out, "OK\n");
  r = Sh(Bin() + " user list" + dd);
  EXPECT_EQ(r.out.find("disabled"), std::string::npos);
  r = Sh(Bin() + " user reset-2fa -u nobody" + dd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("user not found: nobody"), std::string::npos);
  r = Sh(Bin() + " user frobnicate" + dd);
  EXPECT_EQ(r.status, 2);
  r = Sh(Bin() + " user");
  EXPECT_EQ(r.status, 2);
}

TEST(Dispatch, CommandsAndStatuses) {
  Ran r = Sh(Bin() + " version");
  EXPECT_EQ(r.out, std::string("Brevane ") + kVersion + "\n");
  r = Sh(Bin() + " ''");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  r = Sh(Bin() + " help");
  EXPECT_EQ(r.status, 0);
  r = Sh(Bin() + " -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("-tls-auto"), std::string::npos);
  r = Sh(Bin() + " -no-such-flag");
  EXPECT_EQ(r.status, 2);
  r = Sh(Bin() + " tools frobnicate");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("brevane tools install --recommended"), std::string::npos) << r.err;
}

// Makes a certificate whose validity ended yesterday, with its key.
void WriteExpiredPair(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 10 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(cert), now - 86400);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string Serial(const std::string& cert_path) {
  return Sh("openssl x509 -in " + cert_path + " -noout -serial").out;
}

TEST(SelfSigned, MakesReusesAndReplacesThePair) {
  testutil::TempDir dir;
  std::string tls = (dir / "tls").string();
  auto pair = EnsureSelfSigned(tls);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(fs::status(tls).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(pair->second).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(testutil::ReadFile(pair->second).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  Ran text = Sh("openssl x509 -in " + pair->first + " -noout -text");
  EXPECT_NE(text.out.find("O = Brevane, CN = Brevane "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.out.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos);
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.out.find("ASN1 OID: prime256v1"), std::string::npos);
  std::string serial = Serial(pair->first);

  ASSERT_TRUE(EnsureSelfSigned(tls).has_value());
  EXPECT_EQ(Serial(pair->first), serial);  // reused unchanged

  fs::remove(pair->second);  // key gone: both made anew
  ASSERT_TRUE(EnsureSelfSigned(tls).has_value());
  std::string serial2 = Serial(pair->first);
  EXPECT_NE(serial2, serial);

  // A key that belongs to another certificate, and an expired certificate, are replaced.
  testutil::TempDir other;
  auto pair2 = EnsureSelfSigned(other.str());
  ASSERT_TRUE(pair2.has_value());
  fs::copy_file(pair2->second, pair->second, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(EnsureSelfSigned(tls).has_value());
  EXPECT_NE(Serial(pair->first), serial2);
  EXPECT_EQ(Sh("openssl x509 -in " + pair->first + " -noout -pubkey | cmp - <(openssl pkey -in " +
               pair->second + " -pubout) && echo same")
                .status,
            0);
  WriteExpiredPair(pair->first, pair->second);
  ASSERT_TRUE(EnsureSelfSigned(tls).has_value());
  EXPECT_EQ(Sh("openssl x509 -in " + pair->first + " -noout -checkend 86400").status, 0);
}

TEST(SelfSigned, ExactlyOneConfiguredFileIsRefused) {
  config::Config cfg;
  cfg.data_dir = "/nonexistent";
  cfg.tls_cert = "/etc/cert.pem";
  auto c = ChooseTLS(cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("TLS needs both a certificate and a key"), std::string::npos);
  cfg.tls_cert.clear();
  cfg.tls_key = "/etc/key.pem";
  EXPECT_FALSE(ChooseTLS(cfg).has_value());
  cfg.tls_cert = "/etc/cert.pem";
  cfg.tls_auto = true;  // configured files win over automatic TLS
  auto both = ChooseTLS(cfg);
  ASSERT_TRUE(both.has_value());
  EXPECT_FALSE(both->self_signed);
  EXPECT_EQ(both->cert, "/etc/cert.pem");
  EXPECT_EQ(DisplayAddr(":6369"), "0.0.0.0:6369");
  EXPECT_EQ(DisplayAddr("127.0.0.1:8080"), "127.0.0.1:8080");
}

int FreePort() { return testutil::FreeLoopbackPort(); }

pid_t StartServe(const std::string& dir, int port, const std::string& log) {
  std::string listen = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(log.c_str(), "a", stderr)) _exit(126);
    execl(BREVANE_BIN, BREVANE_BIN, "serve", "-data-dir", dir.c_str(), "-listen", listen.c_str(), "-tls-auto",
          "-config", "/nonexistent.env", nullptr);
    _exit(127);
  }
  return pid;
}

TEST(Serve, ServesHTTPSThatCurlAcceptsAndStopsInOrder) {
  testutil::TempDir dir;
  int port = FreePort();
  std::string log = (dir / "serve.log").string();
  pid_t pid = StartServe(dir.str(), port, log);
  std::string cert = (dir / "tls/cert.pem").string();
  std::string url = "https://localhost:" + std::to_string(port) + "/api/auth/status";
  Ran r;
  for (int i = 0; i < 100; ++i) {
    r = Sh("curl -sS -o /dev/null -w '%{http_code}' --cacert " + cert + " " + url);
    if (r.status == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 0) << r.err << testutil::ReadFile(log);
  EXPECT_EQ(r.out, "200");
  r = Sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + cert +
         " 2>/dev/null");
  EXPECT_NE(r.out.find("subject=O = Brevane, CN = Brevane "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos);
  EXPECT_EQ(fs::status(dir / "control.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testutil::ReadFile(dir / "control.token").size(), 43u);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "control.token"));
  std::string text = testutil::ReadFile(log);
  EXPECT_NE(
      text.find("listening on https://127.0.0.1:" + std::to_string(port) + " (self-signed certificate)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("received terminated, shutting down..."), std::string::npos);
  // Not a console: the log names the setup-token file and never holds the token.
  std::string token = testutil::ReadFile(dir / "setup-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find((dir / "setup-token").string()), std::string::npos);

  // After SIGKILL the next start recovers (same certificate, a new control token).
  std::string serial = Serial(cert);
  pid = StartServe(dir.str(), port, log);
  for (int i = 0; i < 100 && !fs::exists(dir / "control.token"); ++i) std::this_thread::sleep_for(50ms);
  std::string first_token = testutil::ReadFile(dir / "control.token");
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(fs::exists(dir / "control.token"));
  pid = StartServe(dir.str(), port, log);
  for (int i = 0; i < 100; ++i) {
    r = Sh("curl -sS -o /dev/null -w '%{http_code}' --cacert " + cert + " " + url);
    if (r.status == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(Serial(cert), serial);
  EXPECT_NE(testutil::ReadFile(dir / "control.token"), first_token);
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "control.token"));

  // Exactly one TLS file refuses to start.
  r = Sh(Bin() + " serve -data-dir " + dir.str() + " -listen 127.0.0.1:" + std::to_string(port) +
         " -tls-cert " + cert + " -config /nonexistent.env");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("TLS needs both a certificate and a key: only the certificate (BREVANE_TLS_CERT) is set"),
      std::string::npos)
      << r.err;
}

// serve wires the runner to the notifier: a failed backup of a job that notifies on failure reaches
// a webhook channel, signed with the channel's secret; a channel that does not want failures and a
// disabled one get nothing.
TEST(Serve, AFailedBackupReachesTheWebhookChannel) {
  notify::testing::CaptureServer hook;
  testutil::TempDir dir;
  config::Config cfg;
  cfg.data_dir = dir.str();
  cfg.listen = "127.0.0.1:" + std::to_string(FreePort());
  int64_t job_id = 0;
  {
    auto st = OpenStoreErr(cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store::Store& s = **st;
    store::Server server;
    server.engine = "mysql";
    server.name = "db1";
    server.host = "127.0.0.1";
    server.port = 1;  // nothing listens: the backup fails
    server.username = "root";
    ASSERT_TRUE(s.CreateServer(server));
    store::Storage local;
    local.name = "local";
    local.type = "local";
    local.config = {{"path", (dir / "backups").string()}};
    ASSERT_TRUE(s.CreateStorage(local));
    store::Job job;
    job.uuid = "job-nightly";
    job.name = "nightly";
    job.server_id = server.id;
    job.method = "mysqldump";
    job.notify_failure = true;
    job.targets = {{local.id, "", "", std::nullopt}};
    ASSERT_TRUE(s.CreateJob(job));
    job_id = job.id;
    auto channel = [&](const std::string& name, const std::string& path, bool enabled, bool on_failure) {
      store::NotifyChannel c;
      c.name = name;
      c.type = "webhook";
      c.config = {{"url", hook.URL(path)}, {"secret", "s3cret"}};
      c.enabled = enabled;
      c.on_success = true;
      c.on_failure = on_failure;
      ASSERT_TRUE(s.SaveChannel(c));
    };
    channel("ops", "/hooks/ops", true, true);
    channel("successes", "/hooks/successes", true, false);
    channel("off", "/hooks/off", false, true);
    ASSERT_TRUE(s.Close());
  }

  auto stop = base::WithCancel(base::Background());
  std::optional<base::Result<store::Run>> started;
  ServeHooks hooks;
  hooks.handler = [&](WebParts& p) {
    EXPECT_NE(p.notifier, nullptr);
    EXPECT_NE(p.monitor, nullptr);
    started = p.runner->StartBackup(job_id, "full", "manual", "test");
    return httpx::Handler();
  };
  base::Status served;
  std::thread serving([&] { served = Serve(cfg, stop, hooks); });
  auto got = hook.WaitFor(1, 60s);
  std::this_thread::sleep_for(300ms);  // a wrongly chosen second channel would show up by now
  stop->Cancel();
  serving.join();
  EXPECT_TRUE(served) << served.error().Message();
  ASSERT_TRUE(started.has_value() && started->has_value());
  got = hook.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/hooks/ops");
  EXPECT_EQ(got[0].headers["x-brevane-signature"], notify::Signature(got[0].body, "s3cret"));
  auto body = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(body["kind"], "backup");
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["title"], "Backup FAILED: nightly");
  EXPECT_EQ(body["fields"]["Server"], "db1") << got[0].body;
  EXPECT_EQ(body["fields"]["Method"], "mysqldump / full") << got[0].body;
  EXPECT_FALSE(body["error"].get<std::string>().empty()) << got[0].body;
}

// The pass after start-up waits its 120 s on the clock it is given, runs once, and never runs when
// the server stops first.
TEST(Serve, HousekeepingAfterStartWaitsItsTime) {
  struct Case {
    std::chrono::seconds advance;
    bool cancel;
    int passes;
  } cases[] = {{119s, true, 0}, {120s, false, 1}, {600s, false, 1}, {0s, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advance.count());
    base::FakeClock clock(base::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)));
    auto ctx = base::WithCancel(base::Background());
    std::atomic<int> passes = 0;
    std::thread t = HousekeepAfterStart(clock, ctx, [&] { ++passes; });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(c.advance);
    if (c.cancel) {
      EXPECT_EQ(clock.Sleepers(), 1u);  // still waiting
      ctx->Cancel();
    }
    t.join();
    EXPECT_EQ(passes.load(), c.passes);
  }
}

// Served for real: a failed run a minute short of the 90-day history is still there at start-up
// and gone once the clock passes the 120 s, with its log; the configured restore folders reach the
// runner.
TEST(Serve, HousekeepingRunsTwoMinutesAfterStart) {
  testutil::TempDir dir;
  config::Config cfg;
  cfg.data_dir = dir.str();
  cfg.listen = "127.0.0.1:" + std::to_string(FreePort());
  cfg.restore_dirs = (dir / "big-disk").string() + ":" + (dir / "other").string();
  const base::TimePoint start(std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + 10h);
  base::FakeClock clock(start);
  int64_t old_id = 0, young_id = 0;
  {
    auto st = OpenStoreErr(cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store::Settings set = (*st)->GetSettings();
    set.history_days = 90;
    set.timezone = "UTC";
    ASSERT_TRUE((*st)->SaveSettings(set));
    auto add = [&](std::chrono::minutes age) {
      store::Run r;
      r.uuid = "hk-" + std::to_string(age.count());
      r.job_name = "hk";
      r.job_slug = "hk-1";
      r.method = "mysqldump";
      r.status = store::RunStatus::kFailed;
      r.started_at = start - age;
      r.dir_name = "run-" + std::to_string(age.count());
      EXPECT_TRUE((*st)->CreateRun(r));
      return r.id;
    };
    old_id = add(std::chrono::hours(24 * 90) - 1min);
    young_id = add(std::chrono::hours(24 * 90) - 3min);
    ASSERT_TRUE((*st)->Close());
  }
  auto stop = base::WithCancel(base::Background());
  store::Store* catalogue = nullptr;
  runner::Runner* tasks = nullptr;
  ServeHooks hooks;
  hooks.clock = &clock;
  hooks.handler = [&](WebParts& p) {
    catalogue = p.store;
    tasks = p.runner;
    return httpx::Handler();
  };
  base::Status served;
  std::thread serving([&] { served = Serve(cfg, stop, hooks); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  for (int i = 0; i < 600 && tasks == nullptr; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(tasks->restore_roots,
            (std::vector<std::string>{(dir / "big-disk").string(), (dir / "other").string()}));
  fs::create_directories(fs::path(tasks->RunLogPath(old_id)).parent_path());
  testutil::WriteFile(tasks->RunLogPath(old_id), "log");
  EXPECT_TRUE(catalogue->GetRun(old_id).has_value());
  clock.Advance(kHousekeepingAfterStart);
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !catalogue->GetRun(old_id).has_value();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the run 90 days and a minute old is still there";
  EXPECT_FALSE(fs::exists(tasks->RunLogPath(old_id)));
  EXPECT_TRUE(catalogue->GetRun(young_id).has_value());
  stop->Cancel();
  serving.join();
  EXPECT_TRUE(served) << served.error().Message();
}

TEST(Serve, SetupTokenBannerOnlyOnAConsole) {
  testutil::TempDir dir;
  std::string path = (dir / "setup-token").string();
  // Not a console: one log line naming the file, never the token.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  ShowSetupToken("TOKEN-XYZ", path, "", "/usr/bin/brevane", false);
  ShowSetupToken("TOKEN-ABC", path, "", "/usr/bin/brevane", true);
  dup2(saved, 2);
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  size_t split = got.find("====");
  ASSERT_NE(split, std::string::npos) << got;
  std::string log_part = got.substr(0, split), banner = got.substr(split);
  EXPECT_EQ(log_part.find("TOKEN-XYZ"), std::string::npos);
  EXPECT_NE(log_part.find(path), std::string::npos);
  EXPECT_NE(log_part.find("/usr/bin/brevane setup-token"), std::string::npos);
  EXPECT_NE(banner.find("     TOKEN-ABC\n"), std::string::npos);
  EXPECT_NE(banner.find(" Show it again with: /usr/bin/brevane setup-token\n"), std::string::npos);
}

}  // namespace
}  // namespace brevane::cmd
