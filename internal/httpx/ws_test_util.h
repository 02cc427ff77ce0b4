// Helpers of the WebSocket and stream tests: a server whose /ws route upgrades, a certificate made
// by the openssl program, the process's thread count.

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"
#include "tests/testutil.h"

namespace brevane::httpx::wstest {

// The threads of this process, from the kernel's own count.
inline int ProcessThreads() { return testutil::ProcessThreads(); }

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl program.
struct CertPair {
  std::string cert, key;
};
inline CertPair MakeCert(const std::string& dir, const std::string& name,
                         const std::string& cn = "localhost") {
  CertPair p{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    p.key + " -out " + p.cert + " -days 2 -subj /CN=" + cn +
                    " -addext subjectAltName=DNS:" + cn + ",IP:127.0.0.1 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return p;
}

// A server on 127.0.0.1 whose GET /ws upgrades and hands the socket to on_ws (or, without one,
// echoes every message); GET /refuse answers 401 "agent key required"; everything else 404.
class WsServer {
 public:
  using OnWS = std::function<void(std::shared_ptr<WebSocket>, Request&)>;
  explicit WsServer(OnWS on_ws, ServerOptions o = {}) : on_ws_(std::move(on_ws)) {
    o.addr = "127.0.0.1:0";
    o.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(std::move(o), [this](ResponseWriter& w, Request& r) { Handle(w, r); });
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~WsServer() { Stop(); }
  void Stop() {
    if (!server_) return;
    server_->Close();
    thread_.join();
    server_.reset();
    std::vector<std::thread> loops;
    {
      std::lock_guard lk(mu_);
      loops.swap(loops_);
    }
    for (auto& t : loops) t.join();
  }
  // Echoes every message on a thread of the test's own until the socket ends.
  void Echo(std::shared_ptr<WebSocket> ws) {
    std::lock_guard lk(mu_);
    loops_.emplace_back([ws] {
      while (true) {
        auto m = ws->Receive();
        if (!m) return;
        if (!ws->Send(m->data, m->binary)) return;
      }
    });
  }
  int port() const { return port_; }
  Server& server() { return *server_; }
  std::string Url(const std::string& scheme = "ws", const std::string& path = "/ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What a failed upgrade returned.
  std::string LastUpgradeError() {
    std::lock_guard lk(mu_);
    return last_error_;
  }

 private:
  void Handle(ResponseWriter& w, Request& r) {
    if (r.url.path == "/refuse") return Error(w, "agent key required", 401);
    if (r.url.path != "/ws") return Error(w, "not found", 404);
    auto ws = UpgradeWebSocket(w, r);
    if (!ws) {
      std::lock_guard lk(mu_);
      last_error_ = ws.error().Message();
      return;
    }
    if (!on_ws_) return Echo(std::move(*ws));
    on_ws_(std::move(*ws), r);
  }

  OnWS on_ws_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string last_error_;
  std::vector<std::thread> loops_;
};

}  // namespace brevane::httpx::wstest
