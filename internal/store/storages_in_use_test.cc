// The names of the jobs that target each storage, read for every storage at once, are those read
// storage by storage, in the same order.

#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store::recfix {
namespace {

class StoragesInUseTest : public RecordTest {};

TEST_F(StoragesInUseTest, EveryStorageAtOnceIsEachStorageAlone) {
  const int64_t a = AddStorage("a"), b = AddStorage("b"), spare = AddStorage("spare");
  const int64_t srv = AddServer("db");
  // Names out of the order of their ids, and targets written in no order of either.
  std::vector<int64_t> jobs;
  for (const char* name : {"zeta", "Alpha", "mid \"quoted\"", "caf\xc3\xa9", "beta"})
    jobs.push_back(MakeJob(name, srv).id);
  auto target = [&](int64_t job, int64_t storage, int position) {
    Sql("INSERT INTO job_targets(job_id,storage_id,position) VALUES(" + std::to_string(job) + "," +
        std::to_string(storage) + "," + std::to_string(position) + ")");
  };
  target(jobs[3], a, 1);
  target(jobs[0], b, 0);
  target(jobs[0], a, 1);
  target(jobs[4], a, 0);
  target(jobs[1], b, 0);
  target(jobs[2], a, 0);

  auto all = store_->StoragesInUse();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  for (int64_t id : {a, b, spare}) {
    const std::vector<std::string> alone = store_->StorageInUse(id).value();
    auto it = all->find(id);
    EXPECT_EQ(it == all->end() ? std::vector<std::string>{} : it->second, alone) << id;
  }
  EXPECT_EQ((*all)[a], (std::vector<std::string>{"zeta", "mid \"quoted\"", "caf\xc3\xa9", "beta"}));
  EXPECT_FALSE(all->contains(spare));
}

}  // namespace
}  // namespace brevane::store::recfix
