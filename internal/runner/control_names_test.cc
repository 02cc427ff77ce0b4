// Names stored before names were checked may hold line breaks and other control characters: a
// task log writes them as escapes, so such a name cannot forge a line (here a storage name written
// straight into the catalogue with SQL, logged by a verification).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/execx/execx.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ControlNames, AStoredNameCannotForgeATaskLogLine) {
  RunnerFixture f;
  store::Storage st = f.LocalStorage("m");
  store::Run run;
  run.uuid = newUUID();
  run.job_name = "Nightly";
  run.job_slug = "nightly-1";
  run.dir_name = "20260101-000000-full-" + run.uuid.substr(0, 6);
  run.method = "mysqldump";
  run.status = store::RunStatus::kSuccess;
  const std::string body = "-- MariaDB dump\n-- Dump completed\n";
  run.files = {{.name = "all.sql",
                .size = static_cast<int64_t>(body.size()),
                .sha256 = "",
                .kind = "sql",
                .database = "a",
                .raw_size = 0}};
  ASSERT_TRUE(f.db->CreateRun(run));
  store::RunLocation l;
  l.run_id = run.id;
  l.storage_id = st.id;
  l.storage_name = st.name;
  l.storage_type = "local";
  l.path = run.RelDir();
  l.status = store::LocationStatus::kOk;
  ASSERT_TRUE(f.db->AddLocation(l));
  testutil::WriteFile(fs::path(st.config.at("path")) / run.RelDir() / "all.sql", body);

  // As an older program let it be stored: a line break, a forged line, a terminal escape.
  execx::Cmd sql(base::Background(), "/usr/bin/sqlite3",
                 {(f.dir.path() / "brevane.db").string(),
                  "UPDATE run_locations SET storage_name = 'm' || char(10) || "
                  "'2026-01-01 00:00:00 Verify OK in 1s' || char(13) || char(27) || '[2J'"});
  base::StringWriter err;
  sql.SetStderr(&err);
  ASSERT_TRUE(sql.Run()) << err.str;

  const std::string path = (f.dir.path() / "verify.log").string();
  auto log = tasklog::Logger::Open(path);
  ASSERT_TRUE(log);
  auto task = std::make_shared<Task>("verify", run.id, 0, "Verify", std::chrono::system_clock::now());
  EXPECT_TRUE(f.r->verifyRun(base::Background(), task, run.id, 0, **log));
  ASSERT_TRUE((*log)->Close());

  const std::string text = testutil::ReadFile(path);
  EXPECT_THAT(text, HasSubstr("Source: m\\n2026-01-01 00:00:00 Verify OK in 1s\\r\\x1b[2J ("));
  size_t lines = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  std::vector<std::string> forged;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // Every line is a time stamp, a blank and the text; the forged one would begin right after it.
    if (line.size() > 20 && line.substr(20).starts_with("2026-01-01")) forged.push_back(line);
    if (line.find('\x1b') != std::string::npos || line.find('\r') != std::string::npos)
      forged.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_TRUE(forged.empty()) << text;
  EXPECT_GT(lines, 1u);
}

}  // namespace
}  // namespace brevane::runner
