// No secret leaves through MCP: a catalogue that holds every kind of secret (server passwords, a
// job's passphrase and commands, every secret field of every storage type, a channel's webhook,
// WireGuard keys, API tokens, credentials inside errors and logs) is read and changed with every
// tool, and no answer holds any of them; the storage types still name every setting.

#include <gtest/gtest.h>

#include <fstream>

#include "internal/api/mcp.h"
#include "internal/api/web_services_test.h"
#include "internal/storage/types.h"

namespace brevane::api::testing {
namespace {

// Plants a distinct marker for each secret in the catalogue, calls the tools over HTTP and
// searches the raw answers for the markers. Secret() makes and records a marker; Tool() sends a
// call, searches its body for what is recorded so far and notes the tool's name. A marker
// therefore has to be recorded before the call that could leak it. At the end the noted names must
// equal those of tools/list, so a tool added without a call here fails the test. The store is then
// read directly to see that the secrets are still there.
class McpSecretsTest : public ServicesTest {
 protected:
  // A secret value that no answer may hold; each is unique, so a leak names its source.
  std::string Secret(const std::string& what) {
    // The number is the size of secrets_ before this one is added: the first call with "psk" gives
    // Zq0xpskKw, the next with "pw" Zq1xpwKw. The x behind the number keeps marker 1 from being
    // found inside marker 11.
    std::string s = "Zq" + std::to_string(secrets_.size()) + "x" + what + "Kw";
    // Dots and slashes become y, so a marker stays one unbroken word inside URLs, paths and log
    // lines: "a.b" ends up as "ayb".
    for (char& c : s)
      if (c == '.' || c == '/') c = 'y';
    secrets_.push_back(s);
    return s;
  }

  // Sends one tools/call and returns its result member. HTTP 200 is expected even when the tool
  // itself fails, since that failure is told inside the result; a caller that needs success tests
  // the result with Failed().
  Json Tool(const std::string& token, const std::string& name, const Json& args) {
    Json msg = {{"jsonrpc", "2.0"},
                {"id", ++id_},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    Response r = Do("POST", "/api/mcp", msg.dump(), {token});
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    // The search runs over the raw body, not over chosen members, so it also covers error texts,
    // links and next steps.
    for (const auto& s : secrets_) EXPECT_EQ(r.body.find(s), std::string::npos) << name << " leaks " << s;
    for (const auto& t : tokens_) EXPECT_EQ(r.body.find(t), std::string::npos) << name << " leaks its token";
    called_.insert(name);
    return r.JSON()["result"];
  }
  static bool Failed(const Json& result) { return result.contains("isError") && result["isError"] == true; }

  // Besides being the list Tool() searches for, its length numbers the next marker, so entries
  // must not be removed during the test.
  std::vector<std::string> secrets_;
  std::vector<std::string> tokens_;
  // A set, because the storage tools are called once per storage type and must still compare equal
  // to the list of distinct names.
  std::set<std::string> called_;
  int id_ = 0;
};

TEST_F(McpSecretsTest, NoToolAnswerHoldsASecretAndTheStorageTypesNameEverySetting) {
  Start();
  const store::User admin = MakeUser("ada", "admin");
  const std::string manage = MakeToken(admin, "manage");
  // MakeToken gives a whole header line, which Tool() needs as it is. A leak would show the bare
  // token, so the prefix is cut off before it is recorded.
  tokens_.push_back(manage.substr(std::string("Authorization: Bearer ").size()));

  store::WGPeer peer;
  peer.name = "branch";
  peer.public_key = "bWFkZS11cC1wdWJsaWMta2V5LWZvci10aGUtcGVlcjE=";
  peer.preshared_key = Secret("psk");
  peer.address = "10.77.0.2";
  peer.networks = {"10.78.0.0/24"};
  ASSERT_TRUE(store_->CreateWGPeer(peer));

  store::Server sv;
  sv.name = "db1";
  sv.engine = "mysql";
  sv.host = "127.0.0.1";
  sv.port = 1;
  sv.username = "backup";
  sv.password = Secret("pw");
  sv.restore_username = "restorer";
  sv.restore_password = Secret("rpw");
  ASSERT_TRUE(store_->CreateServer(sv));

  // Every storage type with every setting it has, its secrets set.
  std::vector<int64_t> storage_ids;
  for (const storage::TypeDef& t : storage::Types()) {
    store::Storage st;
    st.name = "st-" + t.type;
    st.type = t.type;
    for (const storage::Field& f : t.fields) {
      // The order of these branches matters: a secret gets its marker even if it also has options
      // or a number type. The key "config" gets a small text of several lines, so that the marker
      // sits inside a larger value instead of being the whole of it.
      if (f.secret)
        st.config[f.key] =
            f.key == "config" ? "type = smb\npass = " + Secret(t.type + f.key) : Secret(t.type + f.key);
      else if (!f.options.empty())
        st.config[f.key] = f.options.back().value;
      else if (f.type == "number")
        st.config[f.key] = "22";
      else if (f.type == "bool")
        st.config[f.key] = "false";
      else
        st.config[f.key] = "plain-" + f.key;
    }
    // The filler "plain-path" is replaced by a directory that exists below the test's own folder.
    if (t.type == "local") {
      st.config["path"] = (dir_ / "st-local").string();
      std::filesystem::create_directories(st.config["path"]);
    }
    ASSERT_TRUE(store_->CreateStorage(st)) << t.type;
    storage_ids.push_back(st.id);
  }
  // storage_ids follows the order of storage::Types(), on which the loop over stored secrets near
  // the end relies. The first one serves as the target of the jobs.
  const int64_t local_id = storage_ids[0];

  store::NotifyChannel ch;
  ch.name = "hook";
  ch.type = "webhook";
  ch.config = {{"url", "https://hooks.example/in/" + Secret("hook")}};
  ASSERT_TRUE(store_->SaveChannel(ch));

  store::Job job;
  job.uuid = auth::RandomToken(16);
  job.name = "nightly";
  job.server_id = sv.id;
  job.method = "mysqldump";
  job.encrypt = true;
  job.passphrase = Secret("pass");
  // These three options hold credentials inside free text. The job tools do not offer them, so the
  // test later checks that update_job left them as they were.
  job.options.pre_command = "curl -u me:" + Secret("pre") + " https://x.example";
  job.options.post_command = "notify " + Secret("post");
  job.options.extra_args = "--password=" + Secret("extra");
  job.targets = {store::JobTarget{local_id, "", "", std::nullopt}};
  ASSERT_TRUE(store_->CreateJob(job));

  store::Run run;
  run.uuid = auth::RandomToken(12);
  run.job_id = job.id;
  run.job_name = job.name;
  run.job_uuid = job.uuid;
  run.job_slug = "nightly";
  run.server_id = sv.id;
  run.server_name = sv.name;
  run.method = "mysqldump";
  run.status = store::RunStatus::kFailed;
  run.error = "cannot reach mysql://backup:" + Secret("err") + "@db1:3306/shop";
  run.dir_name = "2026-12-01_full";
  ASSERT_TRUE(store_->CreateRun(run));
  std::filesystem::create_directories(std::filesystem::path(runner_->RunLogPath(run.id)).parent_path());
  // The temporary stream closes at the end of the statement, so the log is on disk before get_log
  // reads it. The age key needs its own prefix to be recognized, so its tail is written by hand
  // and recorded separately below.
  std::ofstream(runner_->RunLogPath(run.id))
      << "start\nPGPASSWORD=" << Secret("log") << " pg_dump\nsent Authorization: Bearer " << Secret("bearer")
      << "\nage key AGE-SECRET-KEY-1"
      << "QQQ7ABCDEF"
      << "\nend\n";
  secrets_.push_back("QQQ7ABCDEF");

  store::Drill drill;
  drill.job_id = job.id;
  drill.name = "weekly";
  drill.target_server_id = sv.id;
  ASSERT_TRUE(store_->CreateDrill(drill));

  // Every tool, read and change alike.
  Tool(manage, "get_overview", Json::object());
  Tool(manage, "get_monitoring", Json::object());
  Tool(manage, "list_servers", Json::object());
  Tool(manage, "get_server", {{"server_id", sv.id}, {"check_connection", true}});
  Tool(manage, "list_jobs", Json::object());
  Tool(manage, "get_job", {{"job_id", job.id}});
  Tool(manage, "list_backups", Json::object());
  Tool(manage, "get_backup", {{"backup_id", run.id}});
  Json log = Tool(manage, "get_log", {{"kind", "backup"}, {"id", run.id}});
  // Finding no marker would also be true of an empty log. This shows that the line did arrive,
  // with its name kept and its value replaced.
  EXPECT_NE(log["structuredContent"]["log"].get<std::string>().find("PGPASSWORD=[redacted]"),
            std::string::npos)
      << log.dump();
  Tool(manage, "list_restores", Json::object());
  // No restore has been created, so the result is not tested for success; the call still counts as
  // made and its answer is still searched.
  Tool(manage, "get_restore", {{"restore_id", 1}});
  Tool(manage, "list_drills", Json::object());
  Tool(manage, "list_drill_runs", Json::object());
  Tool(manage, "get_drill_run", {{"drill_run_id", 1}});
  Tool(manage, "plan_pitr", {{"job_id", job.id}, {"target_type", "latest"}});
  Tool(manage, "run_backup", {{"job_id", job.id}});
  Tool(manage, "verify_backup", {{"backup_id", run.id}});
  Tool(manage, "start_drill", {{"drill_id", drill.id}});
  Tool(manage, "list_storages", Json::object());
  for (int64_t id : storage_ids) {
    Json g = Tool(manage, "get_storage", {{"storage_id", id}});
    EXPECT_FALSE(Failed(g)) << g.dump();
    // Most settings are made up, so a storage test may fail; what matters is that its error text
    // holds no marker. Reading and renaming, in contrast, must succeed for each type.
    Tool(manage, "test_storage", {{"storage_id", id}});
    Json u = Tool(manage, "update_storage", {{"storage_id", id}, {"name", "renamed-" + std::to_string(id)}});
    EXPECT_FALSE(Failed(u)) << u.dump();
  }
  Json types = Tool(manage, "list_storage_types", Json::object());
  Tool(manage, "preview_schedule", {{"expr", "0 3 * * *"}});
  Json made = Tool(manage, "create_server", {{"name", "db2"}, {"host", "127.0.0.1"}, {"username", "u"}});
  EXPECT_FALSE(Failed(made)) << made.dump();
  Json us = Tool(manage, "update_server", {{"server_id", sv.id}, {"notes", "moved racks"}});
  EXPECT_FALSE(Failed(us)) << us.dump();
  Tool(manage, "create_storage",
       {{"name", "more"}, {"type", "local"}, {"config", {{"path", (dir_ / "more").string()}}}});
  Json cj = Tool(manage, "create_job",
                 {{"name", "second"},
                  {"server_id", sv.id},
                  {"method", "mysqldump"},
                  {"targets", Json::array({{{"storage_id", local_id}}})}});
  EXPECT_FALSE(Failed(cj)) << cj.dump();
  // One option is given out of many. The checks on the stored job below show that it was merged
  // into the options rather than replacing them.
  Json uj = Tool(manage, "update_job", {{"job_id", job.id}, {"options", {{"bwlimit", "10M"}}}});
  EXPECT_FALSE(Failed(uj)) << uj.dump();
  Tool(manage, "create_drill", {{"name", "other"}, {"job_id", job.id}, {"target_server_id", sv.id}});
  Json ud = Tool(manage, "update_drill", {{"drill_id", drill.id}, {"enabled", false}});
  EXPECT_FALSE(Failed(ud)) << ud.dump();

  std::set<std::string> every;
  Response list = Do("POST", "/api/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {manage});
  EXPECT_EQ(list.status, 200) << list.body.substr(0, 300);
  const Json listed = list.JSON();
  for (const auto& t : listed["result"]["tools"]) every.insert(t["name"].get<std::string>());
  // Adding or removing a tool needs this number changed as well as the calls above.
  EXPECT_EQ(every.size(), 31u);
  EXPECT_EQ(called_, every);

  // The secrets MCP kept stay stored, untouched by the changes it made.
  auto after = store_->GetJob(job.id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->passphrase, job.passphrase);
  EXPECT_EQ(after->options.pre_command, job.options.pre_command);
  EXPECT_EQ(after->options.extra_args, job.options.extra_args);
  EXPECT_EQ(after->options.bwlimit, "10M");
  // Index i pairs a storage with its type, as both lists were filled in the same order. The rename
  // sent no secret, so each secret setting must still hold a value.
  for (size_t i = 0; i < storage_ids.size(); ++i) {
    auto st = store_->GetStorage(storage_ids[i]);
    ASSERT_TRUE(st.has_value());
    for (const storage::Field& f : storage::Types()[i].fields)
      if (f.secret) {
        EXPECT_FALSE(st->config[f.key].empty()) << st->type << " lost " << f.key;
      }
  }

  // list_storage_types names every setting of every type as the table has it.
  ASSERT_FALSE(Failed(types)) << types.dump();
  const Json& got = types["structuredContent"]["types"];
  // The sizes are asserted before the loops index both sides. Types and fields are compared by
  // position, so their order in the answer has to be that of the table.
  ASSERT_EQ(got.size(), storage::Types().size());
  for (size_t i = 0; i < got.size(); ++i) {
    const storage::TypeDef& t = storage::Types()[i];
    EXPECT_EQ(got[i]["type"], t.type);
    ASSERT_EQ(got[i]["fields"].size(), t.fields.size()) << t.type;
    for (size_t k = 0; k < t.fields.size(); ++k) {
      EXPECT_EQ(got[i]["fields"][k]["key"], t.fields[k].key) << t.type;
      EXPECT_EQ(got[i]["fields"][k]["secret"], t.fields[k].secret) << t.type << "." << t.fields[k].key;
    }
  }
}

}  // namespace
}  // namespace brevane::api::testing
