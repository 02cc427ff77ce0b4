#pragma once
// The log archiving tests' fixture: a stand-in with a FULL, a SIMPLE and an OFFLINE database, a job
// that includes them and one more, a staging folder and the archiver's host hooks, and the log
// stream's session on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/mssql/standin_record_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {

namespace fs = std::filesystem;
namespace si = mssqlstandin;

inline std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code overloads keep a missing folder from throwing: it lists as empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory order is unspecified, so sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "backup");
    fs::create_directories(root_ / "staging");
    si::Options o;
    o.backup_dir_local = (root_ / "backup").string();
    srv_ = std::make_unique<si::Server>(o);
    si::Database sales{.name = "Sales"};
    sales.chain_lsn = sales.lsn;  // a full backup started its log chain
    srv_->AddDatabase(sales);
    srv_->AddDatabase(si::Database{.name = "Simple", .recovery = "SIMPLE"});
    srv_->AddDatabase(si::Database{.name = "Arch", .state = "OFFLINE"});
    srv_->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));  // the pool's round trip on opening
    si::ScriptInspection(*srv_);
    srv_->Start();

    server_ = StandinRecord(srv_->port(), "standin", o.backup_dir_local);

    job_.uuid = "6d1f0b9e-job";
    job_.method = "mssql_native";
    job_.db_mode = store::JobDBMode::kInclude;
    job_.databases = {"Sales", "Simple", "Arch", "Gone"};
    job_.options.binlog_rotate_minutes = 60;

    auto log = tasklog::Logger::Open((root_ / "archiver.log").string());
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    host_.job_id = 1;
    host_.job_uuid = job_.uuid;
    host_.dir = (root_ / "staging").string();
    host_.log = log_.get();
    host_.update = [this](const std::function<void(engine::LogStatus&)>& fn) {
      std::lock_guard lock(mu_);
      fn(status_);
    };
    host_.status = [this] {
      std::lock_guard lock(mu_);
      return status_;
    };
    host_.kick = [this] {
      std::lock_guard lock(mu_);
      ++kicks_;
    };
    host_.gap = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      breaks_.push_back(what);
    };
    stream_ = d_.NewStream(host_);
  }
  void TearDown() override {
    // The join comes first so that no session is still using the server when it is checked and
    // stopped, even after a failed assertion left the test early.
    stop();
    EXPECT_EQ(srv_->UnexpectedReport(), "");
    srv_->Stop();
  }

  void start() {
    ctx_ = base::WithCancel(base::Background());
    ended_ = false;
    // An earlier session must be joined by now: assigning over a joinable std::thread terminates
    // the process.
    session_ = std::thread([this] {
      result_ = stream_->Session(ctx_, job_, server_, rotate_);
      // Set after result_, so a test that sees true can rely on the result being written.
      ended_ = true;
    });
  }
  base::Status stop() {
    // After an earlier join this only returns the stored result, so TearDown can call it again.
    if (session_.joinable()) {
      ctx_->Cancel();
      session_.join();
    }
    return result_;
  }
  // Waits without cancelling, so it suits only sessions that end by themselves; one that keeps
  // streaming would block here forever.
  base::Status awaitEnd() {
    if (session_.joinable()) session_.join();
    return result_;
  }
  Header sidecar(const std::string& name) {
    std::ifstream in(root_ / "staging" / (name + ".json"));
    // A missing or malformed sidecar throws, which fails the test.
    return nlohmann::ordered_json::parse(in).get<Header>();
  }
  std::string logText() {
    std::string all;
    for (const auto& l : log_->Tail(500)) all += l + "\n";
    return all;
  }

  testutil::TempDir root_;
  std::unique_ptr<si::Server> srv_;
  store::Server server_;
  store::Job job_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::LogHost host_;
  std::mutex mu_;
  engine::LogStatus status_;
  int kicks_ = 0;
  std::vector<std::string> breaks_;  // what the gap hook reported
  Driver d_;
  // Declared after d_, host_ and mu_, so it is destroyed before them.
  std::unique_ptr<engine::LogStream> stream_;
  engine::WakeQueue rotate_;
  base::ContextPtr ctx_;
  std::thread session_;
  base::Status result_ = base::Ok();
  std::atomic<bool> ended_{false};  // the session returned
};

}  // namespace brevane::mssql
