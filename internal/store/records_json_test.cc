// Every record kept in the catalogue is written with a distinct known value in each of its secret
// fields, read back through the Store (single reads and lists), serialised, and the JSON searched
// for those values. The values that the catalogue seals must also never appear in the database
// file or its write-ahead log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::CatalogueTest;

// A session has no JSON form at all: it never reaches a client.
static_assert(!std::is_constructible_v<Json, const Session&>);

// Values the catalogue seals (never stored, never sent in clear).
const std::string kServerPassword = "Sx-server-password-1a2b";
const std::string kRestorePassword = "Sx-restore-password-3c4d";
const std::string kStorageSecret = "Sx-storage-secret-5e6f";
const std::string kChannelSecret = "Sx-channel-token-7a8b";
const std::string kTOTPSecret = "SXTOTPSECRETBASE32AAAA";
const std::string kSSOClientSecret = "Sx-sso-client-secret-9c0d";
const std::string kWGPrivateKey = "Sx-wg-private-key-1e2f";
const std::string kWGPresharedKey = "Sx-wg-preshared-key-3a4b";
const std::string kJobPassphrase = "Sx-job-passphrase-5c6d";
const std::string kRunPassphrase = "Sx-run-passphrase-7e8f";
const std::string kLogPassphrase = "Sx-log-passphrase-9a0b";
const std::string kRestorePassphrase = "Sx-restore-passphrase-1c2d";
// Values stored as they are (hashes, bindings, internal results) but never sent.
const std::string kPasswordHash = "$2b$12$Sx-password-hash-3e4f";
const std::string kSSOSubject = "https://id.example Sx-sso-subject-5a6b";
const std::string kTokenHash = "Sx-token-hash-7c8d";
const std::string kAgentKeyHash = "Sx-agent-key-hash-9e0f";
const std::string kUpdateResult = R"({"message":"Sx-update-result-1a3c"})";

// Holds the secret values and the helpers that search for them. Sealed() feeds the scan of the
// database file, NeverSent() adds the values stored as they are and feeds the JSON searches, and
// checked_ counts those searches so that a dropped one is noticed.
class SecretsOutOfJSONTest : public CatalogueTest {
 protected:
  // Looked for in the JSON and in the raw database bytes alike. kRestorePassphrase belongs here
  // although CreateRestore drops it instead of sealing it: either way its clear text must not be
  // in the file.
  std::vector<std::string> Sealed() const {
    return {kServerPassword, kRestorePassword, kStorageSecret, kChannelSecret,
            kTOTPSecret,     kSSOClientSecret, kWGPrivateKey,  kWGPresharedKey,
            kJobPassphrase,  kRunPassphrase,   kLogPassphrase, kRestorePassphrase};
  }
  // Starts from Sealed(), so a value added there is searched for in the JSON as well without a
  // second edit.
  std::vector<std::string> NeverSent() const {
    std::vector<std::string> all = Sealed();
    // The inner message of kUpdateResult is listed by itself because the whole text stops matching
    // once it is written as a JSON string, where its quotes are escaped with backslashes. The bare
    // message has no quotes and is found either way.
    for (const std::string& s : {kPasswordHash, kSSOSubject, kTokenHash, kAgentKeyHash, kUpdateResult,
                                 std::string("Sx-update-result-1a3c")}) {
      all.push_back(s);
    }
    return all;
  }

  // Serialises the value and fails for every secret found in it.
  template <class T>
  void ExpectClean(const std::string& what, const T& value) {
    // The text is searched for the secrets of all records, not just the one at hand, so a value
    // that strays into another record's JSON is caught too. A plain byte search is enough because
    // the values, apart from kUpdateResult, have no characters that JSON must escape.
    std::string text = Json(value).dump();
    for (const std::string& secret : NeverSent()) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " carries " << secret << ": " << text;
    }
    ++checked_;
  }

  // Unwraps a read. A failure is recorded with EXPECT_TRUE, since the ASSERT macros need a
  // function that returns void, and a default T is handed back so that the caller still has a
  // value to work with.
  template <class T>
  T Must(base::Result<T> r, const std::string& what) {
    EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().Message());
    return r ? std::move(*r) : T{};
  }

  // A failed ASSERT_TRUE returns from this helper only, so the test body goes on with the failure
  // recorded. The streamed message is evaluated only on failure, when there is an error to read.
  void MustOK(base::Status st, const std::string& what) {
    ASSERT_TRUE(st.has_value()) << what << ": " << st.error().Message();
  }

  int checked_ = 0;
};

// Most blocks go the same way: fill a record with its secrets, create it, read it back, check that
// the secret really is in the value read, then search its JSON. The blocks depend on their order,
// as later records use the ids of the server, storage, user, job and run made earlier, and the
// file scan comes last so that the writes are behind it.
TEST_F(SecretsOutOfJSONTest, NoSecretReachesAnyJSONForm) {
  // --- agents, servers, storages, channels ---
  Agent agent;
  agent.name = "agent";
  agent.key_hash = kAgentKeyHash;
  agent.key_prefix = "bva_abcdefgh";
  MustOK(store_->CreateAgent(agent), "agent");
  ExpectClean("Agent by key hash", Must(store_->AgentByKeyHash(kAgentKeyHash), "agent by hash"));
  MustOK(store_->SetAgentUpdateResult(agent.id, kUpdateResult), "agent result");
  agent = Must(store_->GetAgent(agent.id), "agent");
  // These checks give the search its meaning: an agent whose fields came back empty would pass
  // ExpectClean without proving anything.
  EXPECT_EQ(agent.key_hash, kAgentKeyHash);
  EXPECT_EQ(agent.update_result, kUpdateResult);
  ExpectClean("Agent", agent);
  ExpectClean("agent list", Must(store_->ListAgents(), "agents"));

  Server srv;
  srv.name = "db";
  srv.username = "backup";
  srv.password = kServerPassword;
  srv.restore_username = "restorer";
  srv.restore_password = kRestorePassword;
  MustOK(store_->CreateServer(srv), "server");
  Server got_srv = Must(store_->GetServer(srv.id), "get server");
  EXPECT_EQ(got_srv.password, kServerPassword);
  EXPECT_EQ(got_srv.restore_password, kRestorePassword);
  ExpectClean("Server", got_srv);
  // got_srv holds both passwords here, so either one would show if the value from ForRestore()
  // carried it into the JSON.
  ExpectClean("Server for restore", got_srv.ForRestore());
  ExpectClean("server list", Must(store_->ListServers(), "servers"));

  Storage sto;
  sto.name = "offsite";
  sto.type = "s3";
  sto.config = {{"secret_access_key", kStorageSecret}};
  MustOK(store_->CreateStorage(sto), "storage");
  Storage got_sto = Must(store_->GetStorage(sto.id), "get storage");
  EXPECT_EQ(got_sto.config.at("secret_access_key"), kStorageSecret);
  ExpectClean("Storage", got_sto);
  ExpectClean("storage list", Must(store_->ListStorages(), "storages"));

  NotifyChannel ch;
  ch.name = "ops";
  ch.type = "telegram";
  ch.config = {{"bot_token", kChannelSecret}};
  MustOK(store_->SaveChannel(ch), "channel");
  NotifyChannel got_ch = Must(store_->GetChannel(ch.id), "get channel");
  EXPECT_EQ(got_ch.config.at("bot_token"), kChannelSecret);
  ExpectClean("NotifyChannel", got_ch);
  ExpectClean("channel list", Must(store_->ListChannels(), "channels"));

  // --- users, sessions, tokens, single sign-on ---
  User user;
  user.username = "alice";
  user.email = "alice@example.com";
  user.role = "admin";
  user.password_hash = kPasswordHash;
  user.totp_secret = kTOTPSecret;
  user.totp_enabled = true;
  user.sso_subject = kSSOSubject;
  MustOK(store_->CreateUser(user), "user");
  User got_user = Must(store_->GetUser(user.id), "get user");
  EXPECT_EQ(got_user.totp_secret, kTOTPSecret);
  EXPECT_EQ(got_user.password_hash, kPasswordHash);
  ExpectClean("User", got_user);
  ExpectClean("User by name", Must(store_->GetUserByName("alice"), "by name"));
  // The subject is the search key and a NeverSent() value at once: the store must find the user by
  // it while the JSON leaves it out.
  ExpectClean("User by subject", Must(store_->GetUserBySSOSubject(kSSOSubject), "by subject"));
  ExpectClean("users by e-mail", Must(store_->FindUsersByEmail("alice@example.com"), "by e-mail"));
  ExpectClean("user list", Must(store_->ListUsers(), "users"));

  APIToken tok;
  tok.user_id = user.id;
  tok.name = "ci";
  tok.prefix = "vq_abcdefg";
  tok.hash = kTokenHash;
  tok.access = "full";
  MustOK(store_->CreateToken(tok), "token");
  APIToken got_tok = Must(store_->GetTokenByHash(kTokenHash), "token by hash");
  EXPECT_EQ(got_tok.hash, kTokenHash);
  ExpectClean("APIToken", got_tok);
  ExpectClean("token list", Must(store_->ListTokens(user.id), "tokens"));

  SSOConfig sso;
  sso.enabled = true;
  sso.client_secret = kSSOClientSecret;
  MustOK(store_->SaveSSO(sso), "sso");
  EXPECT_EQ(store_->GetSSO().client_secret, kSSOClientSecret);
  // The record's JSON carries its client secret by design (the web layer swaps in a placeholder
  // before sending it); with the placeholder in place nothing else leaks.
  SSOConfig shown = store_->GetSSO();
  // Only this copy changes. The stored configuration keeps kSSOClientSecret, which the file scan
  // at the end still looks for.
  shown.client_secret = "__SECRET_UNCHANGED__";
  ExpectClean("SSOConfig with placeholder", shown);

  // --- agents and WireGuard ---
  WireGuard wg{true, 51820, "10.66.0.1/24", "vpn.example", kWGPrivateKey, "public-key"};
  MustOK(store_->SaveWireGuard(wg), "wireguard");
  WireGuard got_wg = store_->GetWireGuard();
  EXPECT_EQ(got_wg.private_key, kWGPrivateKey);
  ExpectClean("WireGuard", got_wg);

  WGPeer peer;
  peer.name = "branch";
  peer.public_key = "peer-public";
  peer.preshared_key = kWGPresharedKey;
  peer.address = "10.66.0.2";
  peer.networks = {"10.10.0.0/16"};
  MustOK(store_->CreateWGPeer(peer), "peer");
  WGPeer got_peer = Must(store_->GetWGPeer(peer.id), "get peer");
  EXPECT_EQ(got_peer.preshared_key, kWGPresharedKey);
  ExpectClean("WGPeer", got_peer);
  ExpectClean("peer list", Must(store_->ListWGPeers(), "peers"));

  // --- jobs, runs, restores, archived logs ---
  Job job;
  job.uuid = "2b1f4c9e-0000-4000-8000-000000000001";
  job.name = "nightly";
  job.server_id = srv.id;
  job.method = "mysqldump";
  job.encrypt = true;
  job.passphrase = kJobPassphrase;
  JobTarget target;
  target.storage_id = sto.id;
  job.targets = {target};
  MustOK(store_->CreateJob(job), "job");
  Job got_job = Must(store_->GetJob(job.id), "get job");
  EXPECT_EQ(got_job.passphrase, kJobPassphrase);
  ExpectClean("Job", got_job);
  ExpectClean("job list", Must(store_->ListJobs(), "jobs"));

  store::Run run;
  run.uuid = "2b1f4c9e-0000-4000-8000-000000000002";
  run.job_id = job.id;
  run.job_uuid = job.uuid;
  run.job_name = job.name;
  run.server_id = srv.id;
  run.method = "mysqldump";
  run.encrypted = true;
  run.passphrase = kRunPassphrase;
  MustOK(store_->CreateRun(run), "run");
  RunLocation loc;
  loc.run_id = run.id;
  loc.storage_id = sto.id;
  loc.path = "nightly/2024";
  MustOK(store_->AddLocation(loc), "location");
  store::Run got_run = Must(store_->GetRun(run.id), "get run");
  EXPECT_EQ(got_run.passphrase, kRunPassphrase);
  ExpectClean("Run", got_run);
  ExpectClean("Run by UUID", Must(store_->GetRunByUUID(run.uuid), "run by uuid"));
  ExpectClean("run page", Must(store_->ListRuns(RunFilter{}), "runs").items);

  Restore restore;
  restore.run_id = run.id;
  restore.run_uuid = run.uuid;
  // Gives an object with a top-level passphrase and a databases list. CreateRestore removes the
  // passphrase before the insert, so there is no check here that the value can be read back.
  restore.options = R"({"passphrase":")" + kRestorePassphrase + R"(","databases":["shop"]})";
  restore.user_id = user.id;
  restore.username = "alice";
  MustOK(store_->CreateRestore(restore), "restore");
  ExpectClean("Restore", Must(store_->GetRestore(restore.id), "get restore"));
  ExpectClean("restore page", Must(store_->ListRestores(50, 0), "restores").items);

  LogFile log;
  log.job_id = job.id;
  // The three log reads below look the file up by job.uuid, so the record must carry the same one.
  log.job_uuid = job.uuid;
  log.job_name = job.name;
  log.server_id = srv.id;
  log.file_name = "binlog.000042";
  log.seq = 42;
  log.encrypted = true;
  log.passphrase = kLogPassphrase;
  log.path = "nightly/binlogs/binlog.000042.zst.age";
  LogLocation log_loc;
  log_loc.storage_id = sto.id;
  log_loc.status = "ok";
  log.locations = {log_loc};
  MustOK(store_->AddLogFile(log), "log file");
  std::vector<LogFile> logs = Must(store_->ListLogFiles(job.uuid), "log files");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].passphrase, kLogPassphrase);
  ExpectClean("log files", logs);
  ExpectClean("log page", Must(store_->ListLogPage(job.uuid, 10, 0), "log page").items);
  ExpectClean("last log file", store_->LastLogFile(job.uuid).value_or(LogFile{}));

  // The blocks add up to 10 for agents to channels, 8 for users to single sign-on, 3 for WireGuard
  // and its peer, and 10 for jobs to logs. A new ExpectClean call needs this number raised with
  // it.
  EXPECT_EQ(checked_, 31) << "every form above was searched";

  // --- the database file itself holds the sealed values only in sealed form ---
  std::string bytes;
  // With a write-ahead log, a commit can sit in the second file until a checkpoint copies it into
  // the first, so both are read. The log is skipped when it does not exist.
  for (const char* name : {"brevane.db", "brevane.db-wal"}) {
    if (std::filesystem::exists(dir_ / name)) bytes += testutil::ReadFile(dir_ / name);
  }
  ASSERT_FALSE(bytes.empty());
  // A control for the loop below: the key hash is stored as it is, so finding it shows that the
  // bytes read do contain row text and that a secret's absence means something.
  EXPECT_NE(bytes.find(kAgentKeyHash), std::string::npos) << "the file scan must see stored text";
  for (const std::string& secret : Sealed()) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "stored in clear: " << secret;
  }
}

}  // namespace
}  // namespace brevane::store
