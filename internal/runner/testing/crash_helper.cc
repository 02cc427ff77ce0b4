// A small program for the crash tests: it runs one backup of a job in a catalogue and announces the
// moment the run reaches a durability point, then waits there to be killed (SIGKILL) by the test.
//
// Usage: runner_crash_helper <catalogue> <data dir> <rclone ops dir> <job id> <point>
// with point one of "dump", "upload", "copy-ok", "before-result", "verify" (the job's verification
// has begun; any other point runs the backup to its end); or, with a drill id in place of the job
// id, "drill-check" (the drill's checks have begun). Prints "POINT <point>" when it
// is there, "DONE" when the run ended without reaching it.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/engine/tools.h"
#include "internal/runner/runner.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

using namespace brevane;

namespace {
// The whole process stops here, every thread at once: the run's other threads (the dump's reader,
// the other storages' copies) would otherwise go on until the test's kill arrives, which on a busy
// machine can be seconds later and past the next point. Only SIGKILL ends it from here.
[[noreturn]] void Announce(const std::string& point) {
  std::printf("POINT %s\n", point.c_str());
  std::fflush(stdout);
  ::raise(SIGSTOP);
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <catalogue> <data dir> <ops dir> <job id> <point>\n", argv[0]);
    return 2;
  }
  std::string point = argv[5];
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  auto db = store::Store::Open(argv[1], secret::Box::FromKey(key));
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto mgr = storage::NewManager(
      db->get(), argv[3], [] { return std::string("/usr/bin/rclone"); }, nullptr);
  engine::Tools tools;
  runner::Runner r(db->get(), mgr.get(), &tools, nullptr, argv[2], "crash-test");
  r.durability_hook = [&](std::string_view p) {
    if (p == point) Announce(point);
  };
  if (point == "drill-check") {
    // argv[4] is a drill: its run is announced once it checks the restored copies.
    auto dr = r.StartDrill(std::atoll(argv[4]), 0, "manual", "crash");
    if (!dr) {
      std::fprintf(stderr, "start: %s\n", dr.error().Message().c_str());
      return 1;
    }
    std::string drill_key = "drill:" + std::to_string(dr->id);
    for (;;) {
      auto t = r.Task(drill_key);
      if (!t) break;
      if (t->phase == "check") Announce(point);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    r.Shutdown(std::chrono::seconds(30));
    return 0;
  }
  auto run = r.StartBackup(std::atoll(argv[4]), "full", "manual", "crash");
  if (!run) {
    std::fprintf(stderr, "start: %s\n", run.error().Message().c_str());
    return 1;
  }
  std::string key_text = "backup:" + std::to_string(run->id);
  auto upload_seen = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto t = r.Task(key_text);
    if (!t) break;
    if (point == "dump" && t->phase == "dump" && t->out_bytes >= 128 * 1024) Announce(point);
    if (point == "upload" && t->phase == "upload") {
      if (upload_seen == std::chrono::steady_clock::time_point{}) upload_seen = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - upload_seen > std::chrono::milliseconds(700)) Announce(point);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("DONE\n");
  std::fflush(stdout);
  r.Shutdown(std::chrono::seconds(30));
  return 0;
}
