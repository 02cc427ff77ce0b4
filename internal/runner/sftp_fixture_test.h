#pragma once
// For the runner's tests that store on an `rclone serve sftp` remote on loopback: the folder it
// serves below the fixture's folder, starting it there as user "brv", and sftp storages on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/runner/fixture_test.h"
#include "internal/storage/testing/servers.h"
#include "internal/store/store.h"

namespace brevane::runner::sftpfix {

// The folder the remote serves.
inline std::string Served(const RunnerFixture& f) { return (f.dir.path() / "sftp").string(); }

// Starts s serving Served(f) as "brv" with pass; its output when it does not start.
inline ::testing::AssertionResult Start(const RunnerFixture& f, storage::testing::ChildServer& s,
                                        const std::string& pass) {
  std::filesystem::create_directories(Served(f));
  if (storage::testing::StartRcloneSftp(s, Served(f), "brv", pass, (f.dir.path() / "sc").string()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.Output();
}

// An sftp storage named name on the loopback port as "brv" with pass, in folder, made in the
// fixture's catalogue.
inline store::Storage Storage(RunnerFixture& f, const std::string& name, int port, const std::string& pass,
                              const std::string& folder) {
  store::Storage s;
  s.name = name;
  s.type = "sftp";
  s.config = {{"host", "127.0.0.1"},
              {"port", std::to_string(port)},
              {"user", "brv"},
              {"pass", pass},
              {"folder", folder}};
  EXPECT_TRUE(f.db->CreateStorage(s));
  return s;
}

}  // namespace brevane::runner::sftpfix
