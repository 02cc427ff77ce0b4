// Sealing a staged log backup against a real catalogue: its first time is the last time of the
// newest earlier log backup of the same database, found with one query however many files the job
// has archived (other databases' files and later ones do not count).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const base::TimePoint kT0 = base::TimePoint{} + std::chrono::seconds(1'700'000'000);

TEST(MssqlSeal, FirstTimeComesFromTheNewestEarlierFileOfTheSameDatabase) {
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  key.fill(3);
  auto opened = store::Store::Open((dir.path() / "brevane.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& st = **opened;
  const std::string uuid = "job-seal";
  auto add = [&](int64_t seq, const std::string& db, base::TimePoint last) {
    Header h;
    h.database = db;
    h.type = "log";
    h.first_lsn = std::to_string(seq * 100);
    h.last_lsn = std::to_string(seq * 100 + 100);
    store::LogFile f;
    f.job_uuid = uuid;
    f.file_name = fmt::format("{:08d}-{}.trn", seq, db);
    f.seq = seq;
    f.last_ts = last;
    f.encrypted = true;
    f.passphrase = "secret-" + std::to_string(seq);
    f.path = "trn/" + f.file_name;
    f.meta = HeaderMeta(h);
    ASSERT_TRUE(st.AddLogFile(f));
  };
  add(1, "Sales", kT0 + 1min);
  add(2, "Sales", kT0 + 2min);
  add(3, "Other", kT0 + 3min);   // a newer file of another database
  add(4, "Sales ", kT0 + 4min);  // another name that differs only by a blank
  add(9, "Sales", kT0 + 9min);   // later than the file being sealed (staged again after a restart)

  fs::path staging = dir.path() / "staging";
  fs::create_directories(staging);
  Header h;
  h.database = "Sales";
  h.type = "log";
  h.first_lsn = "300";
  h.last_lsn = "400";
  h.start = kT0 + 5min;
  const std::string name = "00000005-Sales.trn";
  std::ofstream(staging / name) << "log";
  std::ofstream(staging / (name + ".json")) << nlohmann::ordered_json(h).dump();

  engine::LogHost host;
  host.job_uuid = uuid;
  host.dir = staging.string();
  host.store = &st;
  Driver d;
  auto stream = d.NewStream(host);
  store::Job job;
  job.uuid = uuid;
  auto info = stream->Seal(base::Background(), job, name);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->seq, 5);
  EXPECT_EQ(info->first, kT0 + 2min);
  EXPECT_EQ(info->last, kT0 + 5min);
  EXPECT_EQ(info->size, 3);

  // The first file of a database starts at its own backup time.
  Header other = h;
  other.database = "Web";
  const std::string web = "00000006-Web.trn";
  std::ofstream(staging / web) << "log";
  std::ofstream(staging / (web + ".json")) << nlohmann::ordered_json(other).dump();
  auto first = stream->Seal(base::Background(), job, web);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->first, kT0 + 5min);
  ASSERT_TRUE(st.Close());
}

}  // namespace
}  // namespace brevane::mssql
