#pragma once
// For the tests of physical backups and restores: a throwaway mariadbd started on a prepared data
// directory (socket only, no grant tables, no binary log), so a test can read the restored rows.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/execx/execx.h"

namespace brevane::mysql::physfix {

// A mariadbd process over a data directory, stopped when the object goes.
class DataDirServer {
 public:
  // Starts the server with its socket, pid file and error log in run_dir; Ok() tells whether it
  // came up within 90 seconds.
  DataDirServer(const std::string& datadir, const std::string& run_dir) : run_dir_(run_dir) {
    std::filesystem::create_directories(run_dir);
    socket_ = run_dir + "/s.sock";
    cmd_ = std::make_unique<execx::Cmd>(
        base::Background(), "/usr/sbin/mariadbd",
        std::vector<std::string>{"--no-defaults", "--datadir=" + datadir, "--socket=" + socket_,
                                 "--skip-networking", "--skip-grant-tables", "--user=root",
                                 "--pid-file=" + run_dir + "/s.pid", "--log-error=" + run_dir + "/err.log",
                                 "--skip-log-bin", "--innodb-buffer-pool-size=32M"});
    if (!cmd_->Start()) return;
    for (int i = 0; i < 900 && !ok_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ok_ = std::filesystem::exists(socket_) && Query("SELECT 1") == "1";
    }
  }
  ~DataDirServer() {
    if (cmd_ && cmd_->Pid() > 0) {
      ::kill(cmd_->Pid(), SIGTERM);
      (void)cmd_->Wait();
    }
  }
  DataDirServer(const DataDirServer&) = delete;
  DataDirServer& operator=(const DataDirServer&) = delete;

  bool Ok() const { return ok_; }
  std::string ErrorLog() const {
    std::ifstream in(run_dir_ + "/err.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The first column of the first row of a query (trimmed), or "<error: ...>".
  std::string Query(const std::string& sql) const {
    execx::Cmd c(base::WithTimeout(base::Background(), std::chrono::seconds(30)), "/usr/bin/mariadb",
                 {"--no-defaults", "--socket=" + socket_, "-N", "-B", "-e", sql});
    base::StringWriter out, err;
    c.SetStdout(&out);
    c.SetStderr(&err);
    if (!c.Run()) return "<error: " + err.str + ">";
    std::string s = out.str;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
  }

 private:
  std::string run_dir_;
  std::string socket_;
  std::unique_ptr<execx::Cmd> cmd_;
  bool ok_ = false;
};

}  // namespace brevane::mysql::physfix
