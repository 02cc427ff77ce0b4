// One running agent Client: its order threads, its dialler and the handlers of the orders it
// serves (forwarded connections in client.cc, physical backups in physical_agent.cc, the SQL
// Server backup folder in folder_agent.cc). Internal to the agent package.
//
// Threads: session() runs on Run's thread; every order runs on a thread of Orders, which Run
// joins after cancelling ctx. The tool registry is safe from any thread.

#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/client_config.h"
#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/engine/tools.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

class SelfUpdater;

// Order threads and the forwarded connections they started, for Run to end them.
struct Orders {
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::list<Task> tasks;
  std::set<std::shared_ptr<httpx::WebSocket>> streams;

  template <class F>
  void Start(F&& f) {
    std::lock_guard lk(mu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::thread([f = std::forward<F>(f), done] {
                           try {
                             f();
                           } catch (...) {
                             // An order reports its own failures to the server.
                           }
                           *done = true;
                         }),
                         done});
  }

  void EndAll() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu);
      all.swap(tasks);
    }
    for (auto& t : all) t.thread.join();
    std::set<std::shared_ptr<httpx::WebSocket>> open;
    {
      std::lock_guard lk(mu);
      open.swap(streams);
    }
    for (auto& ws : open) ws->Close();
  }
};

struct ClientRun {
  Client& c;
  base::Clock& clock;
  base::ContextPtr ctx;
  // Shared with the completions of spliced connections, which may run after Run has returned.
  std::shared_ptr<Orders> orders = std::make_shared<Orders>();
  SelfUpdater* self = nullptr;
  // The physical backup tools of this host, looked up afresh at every hello.
  std::unique_ptr<engine::Tools> tools = engine::NewTools(nullptr);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (c.logf) c.logf(fmt::format(f, std::forward<Args>(args)...));
  }

  base::Result<std::shared_ptr<httpx::WebSocket>> dial(std::string_view path, std::string_view query);
  // The stream connection of an order's stream id, with binary payloads.
  base::Result<std::shared_ptr<httpx::WebSocket>> stream(const std::string& id);

  base::Status session();
  Caps caps();
  PhysicalCaps physicalCaps();
  FolderCaps folderCaps();
  void open(const Message& m, const std::shared_ptr<httpx::WebSocket>& control);
  void physical(const Message& m, const std::shared_ptr<httpx::WebSocket>& control);
  void file(const Message& m, const std::shared_ptr<httpx::WebSocket>& control);
};

// Sends the "error" control message of a refused order (the control connection may have ended
// meanwhile: then the server has given up anyway).
void RefuseOrder(httpx::WebSocket& control, const std::string& id, const std::string& text);
// Removes the work folders of physical backups that no running backup holds (left by an agent that
// was killed mid-backup: their option files hold the database password), logging each one.
void RemoveStalePhysicalFolders(const Logf& logf);

// The physical part of the "connected to" log line, and the folder part.
std::string DescribePhysical(const PhysicalCaps& p);
std::string DescribeFolder(const FolderCaps& f);

// The agent's checks of a physical order, exposed for the unit tests.
base::Status CheckDatadir(const std::string& dir);
// The folder file-name rule: the path of name inside folder, or why it is refused.
base::Result<std::string> FolderFile(const std::string& folder, const std::string& name);
base::Status CheckFolder(const std::string& folder);
// The operating-system user the agent runs as; empty when it cannot be looked up.
std::string CurrentUserName();

}  // namespace brevane::agent
