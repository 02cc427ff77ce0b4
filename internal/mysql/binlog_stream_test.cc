// The MySQL driver as a log archiver without a server: its wording, the target check, and the
// stream's refusal of names that are not plain binary-log names or files without events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/engine/testing.h"
#include "internal/mysql/binlog_stream.h"
#include "internal/mysql/driver.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The target checks run on a MySQL object alone, with no server or job behind it, so wording and
// validation have to work without a connection.
TEST(BinlogArchiver, WordingAndTargets) {
  MySQL d;
  const engine::LogInfo i = d.LogInfo();
  EXPECT_EQ(i.name, "binlog");
  EXPECT_EQ(i.files, "binlogs");
  EXPECT_EQ(i.prefix, "binlog");
  EXPECT_EQ(i.targets, (std::vector<std::string>{"time", "gtid", "position", "latest"}));
  EXPECT_EQ(i.close, "FLUSH BINARY LOGS");
  EXPECT_FALSE(i.recovery);

  struct Case {
    engine::PITRTarget in;
    std::string error;  // empty: accepted
    // Left empty in the refused rows, where it is not compared.
    engine::PITRTarget out;
  };
  // Accepted targets keep only the fields of their type: the gtid row loses its file and the
  // spaces around 0-1-42, the position row loses its gtid. Position 3 is refused because the first
  // event of a binary log starts right after the 4-byte magic header.
  const Case cases[] = {
      {{.type = "gtid", .file = "x.000001", .gtid = " 0-1-42 "}, "", {.type = "gtid", .gtid = "0-1-42"}},
      {{.type = "gtid", .gtid = "nonsense"}, "invalid GTID", {}},
      {{.type = "position", .file = "mysql-bin.000007", .pos = 120, .gtid = "0-1-1"},
       "",
       {.type = "position", .file = "mysql-bin.000007", .pos = 120}},
      {{.type = "position", .file = "mysql-bin.000007", .pos = 3}, "the binlog position must be ≥ 4", {}},
      {{.type = "position", .file = "../etc/passwd.000001", .pos = 4}, "invalid binlog file name: \"../etc/passwd.000001\"", {}},
      {{.type = "position", .file = "mysql-bin", .pos = 4}, "invalid binlog file name", {}},
      {{.type = "mark"}, "invalid recovery target type: \"mark\"", {}},
  };
  for (const auto& c : cases) {
    // CheckTarget rewrites its argument in place, so it gets a copy and that copy is compared with
    // out.
    engine::PITRTarget t = c.in;
    auto st = d.CheckTarget(t);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(t, c.out);
    } else {
      ASSERT_FALSE(st) << c.in.type;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(BinlogStream, SealRefusesUnsafeNamesAndFilesWithoutEvents) {
  testutil::TempDir dir;
  engine::FakeLogHost host(dir.path().string());
  auto stream = NewBinlogStream(host.Host());
  store::Job job;
  // A path, a leading dash, a space and a two-digit suffix each break the name rule. None of these
  // files exists in the folder, so the message shows that the name is judged first.
  for (const std::string name : {"../../etc/passwd.000001", "-rf.000001", "a b.000001", "mysql-bin.12"}) {
    auto r = stream->Seal(base::Background(), job, name);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid binlog name")) << name;
  }
  // Only the magic header: nothing to store.
  testutil::WriteFile(dir.path() / "mysql-bin.000001", std::string("\xfe" "bin", 4));
  // The name is valid and the file exists, so this refusal comes from the content alone.
  auto r = stream->Seal(base::Background(), job, "mysql-bin.000001");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty file");
  // Before any session nothing is closed, whatever lies in the folder.
  EXPECT_TRUE(stream->Closed().empty());
  // Without a session Snapshot has to fail, not succeed with an empty folder.
  EXPECT_EQ(stream->Snapshot((dir.path() / "snap").string()).error().Message(), "no binlog is being received yet");
}

}  // namespace
}  // namespace brevane::mysql
