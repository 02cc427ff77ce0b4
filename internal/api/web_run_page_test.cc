// A run's page lists its chain (the run and its parents up to the full run, oldest first, at most
// 500) and the live runs that depend on it exactly as a walk from parent to parent over whole
// runs finds them: long chains, differentials, a missing or zero parent, cycles, texts that name
// no type or status, and dependents of every status.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

class RunPageTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    auto raw = store::Conn::Open((dir_ / "brevane.db").string());
    ASSERT_TRUE(raw.has_value());
    raw_ = std::move(*raw);
    ASSERT_TRUE(raw_->Exec("PRAGMA busy_timeout = 15000"));
  }

  // A run row as another program may have written it.
  void AddRun(int64_t id, const std::string& type, const std::string& status, const std::string& parent,
              const std::string& base = "NULL", int64_t started = 0) {
    const std::string sql = fmt::format(
        "INSERT INTO runs(id,uuid,method,type,status,parent_id,base_id,started_at,dir_name) "
        "VALUES({0},'u{0}','physical','{1}','{2}',{3},{4},{5},'dir-{0}')",
        id, type, status, parent, base, started ? started : 1000 + id);
    auto st = raw_->Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }

  // What the page showed before its chain was read in one statement: parents read one by one.
  Json WalkedChain(int64_t id) {
    std::vector<store::Run> chain{store_->GetRun(id).value()};
    while (chain.size() < 500 && chain.front().parent_id) {
      auto parent = store_->GetRun(*chain.front().parent_id);
      if (!parent) break;
      chain.insert(chain.begin(), std::move(*parent));
    }
    Json list = Json::array();
    for (const auto& c : chain)
      list.push_back(
          Json{{"id", c.id}, {"type", c.type.text()}, {"dir_name", c.dir_name}, {"status", c.status.text()}});
    return list;
  }
  Json WholeDependents(int64_t id) {
    Json list = Json::array();
    const std::vector<store::Run> deps = store_->Dependents(id).value();
    for (const auto& d : deps) list.push_back(d.id);
    return list;
  }

  SessionCreds viewer_;
  std::unique_ptr<store::Conn> raw_;
};

TEST_F(RunPageTest, ChainAndDependentsAsAWalkOverWholeRunsFindsThem) {
  AddRun(1, "full", "success", "NULL");
  // Fifteen incrementals on it, one of them failed and one deleted.
  for (int64_t i = 2; i <= 16; ++i)
    AddRun(i, "incremental", i == 7 ? "failed" : i == 9 ? "deleted" : "success", std::to_string(i - 1), "1");
  AddRun(17, "differential", "success", "1", "1");
  // Children of the full run in every state, two of them started in the same second.
  AddRun(18, "incremental", "canceled", "1", "1");
  AddRun(19, "incremental", "running", "1", "NULL", 1017);
  AddRun(20, "incremental", "partial", "999");  // its parent is gone
  AddRun(21, "incremental", "success", "20");
  AddRun(30, "incremental", "success", "30");  // its own parent
  AddRun(31, "incremental", "success", "32");
  AddRun(32, "differential", "failed", "31");
  AddRun(41, "weird", "odd", "NULL");
  AddRun(42, "incremental", "queued", "41");
  AddRun(50, "incremental", "success", "0");
  AddRun(51, "differential", "success", "NULL");

  struct Case {
    int64_t run;
    size_t chain;  // its length, 0 for none shown
  };
  for (const Case& c : std::vector<Case>{{1, 0},
                                         {2, 2},
                                         {8, 8},
                                         {16, 16},
                                         {17, 2},
                                         {18, 2},
                                         {20, 1},
                                         {21, 2},
                                         {30, 500},
                                         {31, 500},
                                         {32, 500},
                                         {41, 0},
                                         {42, 2},
                                         {50, 1},
                                         {51, 1}}) {
    auto res = Do("GET", "/api/runs/" + std::to_string(c.run), "", {viewer_.cookie});
    ASSERT_EQ(res.status, 200) << c.run << ": " << res.body;
    Json page = res.JSON();
    EXPECT_EQ(page["run"]["id"], c.run);
    EXPECT_EQ(page["dependents"], WholeDependents(c.run)) << c.run;
    if (c.chain == 0) {
      EXPECT_FALSE(page.contains("chain")) << c.run;
      continue;
    }
    EXPECT_EQ(page["chain"].size(), c.chain) << c.run;
    EXPECT_EQ(page["chain"], WalkedChain(c.run)) << c.run;
  }
  // The full run's dependents: the live children and the runs based on it, by start then id.
  auto full = Do("GET", "/api/runs/1", "", {viewer_.cookie}).JSON();
  EXPECT_EQ(full["dependents"], Json::array({2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 15, 16, 17, 19}));
  EXPECT_EQ(Do("GET", "/api/runs/77", "", {viewer_.cookie}).status, 404);
}

}  // namespace
}  // namespace brevane::api::testing
