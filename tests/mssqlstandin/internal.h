#pragma once
// The stand-in's shared state, visible to its own .cc files only.

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/mssqlstandin/standin.h"

namespace brevane::mssqlstandin {

SSL_CTX* MakeTlsContext(const std::string& host, std::string& ca_pem);

// What a built-in answer gives: the reply, and what changes in the model when the reply goes out
// whole (just before its last packet; a cancelled statement changes nothing).
struct Answer {
  Reply reply;
  std::function<void()> commit;
  std::function<void()> abort{};  // the statement was cancelled: undo what it left behind
  bool drop = false;              // commit, then close the connection before any answer
};

struct History {
  int64_t id = 0;
  std::string device;  // the path as given in TO DISK
  BackupHeader header;
  std::string user{};  // the login that took it (backupset.user_name)
};

struct Server::State {
  Options opt;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Rule>> rules;
  bool builtins = true;
  std::vector<Call> journal;
  int connections = 0;
  int cancels = 0;
  std::map<std::string, Database> dbs;  // by lower-case name (names compare as the CI collation does)
  std::map<std::string, std::vector<std::function<void(BackupHeader&)>>> tweaks;
  std::chrono::milliseconds backup_pause{0};
  int device_error = 0;
  bool drop_after_backup = false;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::vector<History> history;
  int64_t next_history = 1;

  SSL_CTX* tls = nullptr;
  std::string ca_pem, ca_file, scratch;

  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::atomic<int> browser_fd{-1};
  int browser_lock = -1;
  std::thread browser;
  std::atomic<int> browser_requests{0};
  std::mutex conns_mu;
  std::vector<std::thread> threads;
  std::vector<int> fds;

  Database* Find(const std::string& name);  // under mu
};

// The built-in answers: nullopt when the statement is not one of theirs. Called without the lock.
std::optional<Answer> Builtin(Server& server, Server::State& s, const Call& call);

std::string Lower(std::string s);
std::string Collapse(const std::string& text);  // trims and turns each white-space run into one blank

}  // namespace brevane::mssqlstandin
