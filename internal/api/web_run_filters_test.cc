// The run list's filters by server, storage, type and date range over HTTP: each passes through to
// the catalogue alone and mixed with the older ones, and a bad value is a 400 that says what to use.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

constexpr int64_t kFilterBase = 1'793'491'200;  // 2026-11-01T00:00:00Z

class RunFiltersAPITest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    for (const char* name : {"db-a", "db-b"}) {
      store::Server s;
      s.name = name;
      s.host = "127.0.0.1";
      s.port = 1;
      s.username = "root";
      ASSERT_TRUE(store_->CreateServer(s).has_value());
      servers_.push_back(s.id);
    }
    for (const char* name : {"disk", "cloud"}) {
      store::Storage s;
      s.name = name;
      s.type = "local";
      s.config["path"] = (dir_ / name).string();
      ASSERT_TRUE(store_->CreateStorage(s).has_value());
      storages_.push_back(s.id);
    }
    // Ten runs, one every six hours from the base: on server a the even ones, full every third,
    // copies on disk for all but the last two, on cloud for every other one, one run failed.
    for (int i = 0; i < 10; ++i) {
      store::Run r;
      r.uuid = fmt::format("run-{}", i);
      r.job_name = i % 2 ? "Orders" : "Shop";
      r.server_id = servers_[static_cast<size_t>(i % 2)];
      r.server_name = i % 2 ? "db-b" : "db-a";
      r.method = "mysqldump";
      r.type = i % 3 == 0 ? store::RunType::kFull : store::RunType::kIncremental;
      r.status = i == 4 ? store::RunStatus::kFailed : store::RunStatus::kSuccess;
      r.started_at = TimePoint(std::chrono::seconds(kFilterBase + i * 6 * 3600));
      r.finished_at = r.started_at + std::chrono::minutes(5);
      r.dir_name = fmt::format("dir-{}", i);
      ASSERT_TRUE(store_->CreateRun(r).has_value());
      ids_.push_back(r.id);
      for (size_t s = 0; s < storages_.size(); ++s) {
        if ((s == 0 && i >= 8) || (s == 1 && i % 2)) continue;
        store::RunLocation l;
        l.run_id = r.id;
        l.storage_id = storages_[s];
        l.path = r.dir_name;
        l.status = store::LocationStatus::kOk;
        ASSERT_TRUE(store_->AddLocation(l).has_value());
      }
    }
  }

  // The ids of the runs numbered in `runs`, newest first as the list orders them.
  std::vector<int64_t> IdsOf(std::vector<int> runs) const {
    std::sort(runs.rbegin(), runs.rend());
    std::vector<int64_t> out;
    for (int i : runs) out.push_back(ids_[static_cast<size_t>(i)]);
    return out;
  }

  SessionCreds viewer_;
  std::vector<int64_t> servers_, storages_, ids_;
};

TEST_F(RunFiltersAPITest, FiltersPassThroughAndBadValuesAreRefused) {
  struct Case {
    std::string query;  // with {a}, {b} for the servers and {disk}, {cloud} for the storages
    std::vector<int> runs;
    int64_t total;  // of the whole filter, beyond the page
  };
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"server_id={a}", {0, 2, 4, 6, 8}, 5},
      {"server_id={b}", {1, 3, 5, 7, 9}, 5},
      {"server_id=0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"storage_id={disk}", {0, 1, 2, 3, 4, 5, 6, 7}, 8},
      {"storage_id={cloud}", {0, 2, 4, 6, 8}, 5},
      {"storage_id=999", {}, 0},
      {"type=full", {0, 3, 6, 9}, 4},
      {"type=incremental", {1, 2, 4, 5, 7, 8}, 6},
      {"type=differential", {}, 0},
      // Since is inclusive, until exclusive.
      {"since=2026-11-01T12:00:00Z", {2, 3, 4, 5, 6, 7, 8, 9}, 8},
      {"until=2026-11-01T12:00:00Z", {0, 1}, 2},
      {"since=2026-11-01T06:00:00Z&until=2026-11-02T00:00:00Z", {1, 2, 3}, 3},
      {"since=2026-11-01T07:00:00%2B01:00&until=2026-11-02T01:00:00%2B01:00", {1, 2, 3}, 3},
      {"since=2026-11-02T00:00:00Z&until=2026-11-02T00:00:00Z", {}, 0},
      {"server_id={a}&storage_id={cloud}&type=incremental", {2, 4, 8}, 3},
      {"storage_id={disk}&status=failed", {4}, 1},
      {"server_id={b}&since=2026-11-02T00:00:00Z&limit=1&offset=1", {7}, 3},
      {"storage_id={disk}&type=full&job_id=0&q=Shop", {0, 6}, 2},
  };
  auto fill = [&](std::string q) {
    const std::pair<std::string, int64_t> names[] = {
        {"{a}", servers_[0]}, {"{b}", servers_[1]}, {"{disk}", storages_[0]}, {"{cloud}", storages_[1]}};
    for (const auto& [k, v] : names) {
      for (size_t at; (at = q.find(k)) != std::string::npos;) q.replace(at, k.size(), std::to_string(v));
    }
    return q;
  };
  for (const Case& c : cases) {
    const std::string target = "/api/runs" + (c.query.empty() ? "" : "?" + fill(c.query));
    Response r = Do("GET", target, "", {viewer_.cookie});
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    Json j = r.JSON();
    std::vector<int64_t> got;
    for (const auto& item : j["items"]) got.push_back(item["id"].get<int64_t>());
    EXPECT_EQ(got, IdsOf(c.runs)) << target;
    EXPECT_EQ(j["total"], c.total) << target;
  }

  struct Bad {
    std::string query;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"server_id=abc", "invalid server_id \"abc\" \xe2\x80\x94 use a whole number of 0 or more"},
      {"server_id=-3", "invalid server_id \"-3\" \xe2\x80\x94 use a whole number of 0 or more"},
      {"storage_id=1.5", "invalid storage_id \"1.5\" \xe2\x80\x94 use a whole number of 0 or more"},
      {"type=FULL", "invalid type \"FULL\" \xe2\x80\x94 use one of full, incremental, differential"},
      {"type=snapshot", "invalid type \"snapshot\" \xe2\x80\x94 use one of full, incremental, differential"},
      {"since=yesterday",
       "invalid since \"yesterday\" \xe2\x80\x94 use an RFC 3339 time such as 2026-12-01T00:00:00Z"},
      {"until=2026-11-01",
       "invalid until \"2026-11-01\" \xe2\x80\x94 use an RFC 3339 time such as 2026-12-01T00:00:00Z"},
      {"since=2026-11-03T00:00:00Z&until=2026-11-02T00:00:00Z",
       "invalid date range: since \"2026-11-03T00:00:00Z\" is after until \"2026-11-02T00:00:00Z\""},
  };
  for (const Bad& b : bad) {
    Response r = Do("GET", "/api/runs?" + b.query, "", {viewer_.cookie});
    EXPECT_EQ(r.status, 400) << b.query << " " << r.body;
    EXPECT_EQ(r.Error(), b.error) << b.query;
  }
}

}  // namespace
}  // namespace brevane::api::testing
