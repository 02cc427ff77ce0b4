// A page of the job list is the slice of the whole list that the search keeps, whatever the search
// text holds, with the count of every job it keeps.

#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store::recfix {
namespace {

class JobPageTest : public RecordTest {
 protected:
  // The search as the list applies it to the whole list: ASCII letters ignore case, everything
  // else is compared byte for byte, in the job's name or its server's name.
  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  static std::vector<std::string> Names(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.name);
    return out;
  }
};

TEST_F(JobPageTest, EachPageIsTheSliceOfTheSearchedList) {
  const int64_t plain = AddServer("db-Main");
  const int64_t other = AddServer("caf\xc3\xa9-\xc3\x89TAGE");
  const int64_t odd = AddServer("100%_sure");
  const int64_t target = AddStorage("disk");
  struct Spec {
    std::string name;
    int64_t server;
  };
  const std::vector<Spec> specs = {
      {"Nightly", plain},
      {"nightly-B", other},
      {"alpha", odd},
      {"Zulu_1", plain},
      {"zulu%2", other},
      {"MIXED case", odd},
      {"\xc3\x89t\xc3\xa9", plain},
      {"o'quote", other},
      {"back\\slash", odd},
      {"job-00042", plain},
      {"job-00420", other},
      {"job-0042x", odd},
  };
  for (const Spec& sp : specs) {
    Job j = MakeJob(sp.name, sp.server);
    j.targets = {JobTarget{target, "", "", std::nullopt}};
    j.passphrase = sp.name == "alpha" ? "secret words" : "";
    ASSERT_TRUE(store_->UpdateJob(j).has_value());
  }
  const std::vector<Job> all = store_->ListJobs().value();
  ASSERT_EQ(all.size(), specs.size());

  const std::vector<std::string> needles = {
      "",
      "n",
      "nightly",
      "main",
      "db-",
      "%",
      "_",
      "%_",
      "zulu_",
      "'",
      "\\",
      "caf\xc3\xa9",
      "\xc3\xa9",
      "\xc3\x89",
      "tage",
      "job-0042",
      "job-00042",
      "mixed case",
      "nothing like it",
      "\xff",
  };
  for (const std::string& needle : needles) {
    std::vector<Job> kept;
    for (const Job& j : all)
      if (needle.empty() || Lower(j.name).find(needle) != std::string::npos ||
          Lower(j.server_name).find(needle) != std::string::npos)
        kept.push_back(j);
    for (int64_t limit : {1, 2, 5, 50}) {
      for (int64_t offset : {0, 1, 3, 11, 12, 40}) {
        auto page = store_->ListJobsPage(needle, limit, offset);
        ASSERT_TRUE(page.has_value()) << page.error().Message();
        EXPECT_EQ(page->total, static_cast<int64_t>(kept.size())) << needle;
        std::vector<Job> want;
        for (int64_t i = offset; i < static_cast<int64_t>(kept.size()) && i < offset + limit; ++i)
          want.push_back(kept[static_cast<size_t>(i)]);
        ASSERT_EQ(Names(page->items), Names(want)) << "'" << needle << "' " << limit << " " << offset;
        for (size_t i = 0; i < want.size(); ++i) {
          // Read whole, as the list reads it.
          EXPECT_EQ(DumpJSON(Json(page->items[i])), DumpJSON(Json(want[i]))) << want[i].name;
          EXPECT_EQ(page->items[i].passphrase, want[i].passphrase);
          EXPECT_EQ(page->items[i].targets.size(), 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace brevane::store::recfix
