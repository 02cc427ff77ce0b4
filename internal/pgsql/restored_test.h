#pragma once
// For the tests of physical restores: PostgreSQL started on a restored folder with pg_ctl, as the
// cluster's OS user (when the tests run as root), on a free loopback port, and stopped again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/physical.h"
#include "internal/store/servers.h"
#include "tests/testutil.h"

namespace brevane::pgsql::testenv {

class RestoredServer {
 public:
  // as: the account to connect with (its port is replaced); major: the server programs' version.
  RestoredServer(std::string folder, store::Server as, int major = 15)
      : folder_(std::move(folder)), server_(std::move(as)), user_(RecoveryUser("")) {
    tools_ = engine::NewTools(nullptr);
    auto ctl = tools_->PGExact("pg_ctl", major);
    auto port = FreePort();
    EXPECT_TRUE(ctl.has_value() && port.has_value());
    if (!ctl || !port) return;
    ctl_ = ctl->path;
    server_.port = *port;
    log_ = folder_ + ".server.log";
    testutil::WriteFile(log_, "");
    ::chmod(log_.c_str(), 0666);
    started_ = Ctl({"start", "-D", folder_, "-w", "-t", "60", "-l", log_, "-o", "-p " + std::to_string(*port)});
  }
  ~RestoredServer() {
    if (started_) Ctl({"stop", "-D", folder_, "-m", "fast", "-w"});
  }
  RestoredServer(const RestoredServer&) = delete;
  RestoredServer& operator=(const RestoredServer&) = delete;

  // The account on the started server.
  const store::Server& Server() const { return server_; }
  std::string Log() const { return testutil::ReadFile(log_); }

 private:
  bool Ctl(std::vector<std::string> args) {
    auto w = AsUser(user_, ctl_, std::move(args));
    EXPECT_TRUE(w.has_value());
    if (!w) return false;
    execx::Cmd cmd(base::Background(), w->first, w->second);
    base::StringWriter out;
    cmd.SetStdout(&out);
    cmd.SetStderr(&out);
    auto st = cmd.Run();
    EXPECT_TRUE(st.has_value()) << out.str << Log();
    return st.has_value();
  }

  std::string folder_;
  store::Server server_;
  std::string user_;
  std::unique_ptr<engine::Tools> tools_;
  std::string ctl_, log_;
  bool started_ = false;
};

}  // namespace brevane::pgsql::testenv
