// The storage list, written as text, answers storage by storage the single storage's view without
// its settings, with the names of the jobs that target it, and follows changes at once.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class StorageListTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
    server_ = MakeServer("db1");
  }
  void NewJob(const std::string& name, const std::vector<int64_t>& storages) {
    Json targets = Json::array();
    for (int64_t id : storages) targets.push_back(Json{{"storage_id", id}});
    Json body{{"name", name},     {"server_id", server_.id}, {"method", "mysqldump"},
              {"db_mode", "all"}, {"schedule", "0 2 * * *"}, {"targets", targets},
              {"enabled", true}};
    Response r = Do("POST", "/api/jobs", body.dump(), {admin_.cookie, admin_.csrf});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The list as the single views would make it: each without its settings.
  Json Expected(const std::vector<int64_t>& ids) {
    Json out = Json::array();
    for (int64_t id : ids) {
      Response one = Do("GET", "/api/storages/" + std::to_string(id), "", {admin_.cookie, admin_.csrf});
      EXPECT_EQ(one.status, 200) << one.body;
      Json v = one.JSON();
      v.erase("config");
      out.push_back(v);
    }
    return out;
  }
  void ExpectList(const std::vector<int64_t>& ids) {
    Response list = Do("GET", "/api/storages", "", {admin_.cookie, admin_.csrf});
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(list.Header("Cache-Control"), "no-store");
    const Json parsed = list.JSON();
    EXPECT_EQ(parsed, Expected(ids)) << list.body;
    // Compact, in the views' order of members, one line end: the dump of its own value.
    EXPECT_EQ(list.body, store::DumpJSON(parsed) + "\n");
  }
  SessionCreds admin_;
  store::Server server_;
};

TEST_F(StorageListTest, EachStorageOfTheListIsItsViewWithTheJobsThatTargetIt) {
  Response empty = Do("GET", "/api/storages", "", {admin_.cookie, admin_.csrf});
  EXPECT_EQ(empty.body, "[]\n");

  store::Storage b = LocalStorage("b-disk");
  store::Storage a = LocalStorage("a-disk");
  store::Storage spare = LocalStorage("c-spare");
  // A storage whose backend cannot be made shows its error.
  store::Storage broken;
  broken.name = "d-broken";
  broken.type = "s3";
  ASSERT_TRUE(store_->CreateStorage(broken).has_value());
  ASSERT_TRUE(store_->UpdateStorageTest(a.id, false, "write \"check\" failed\ncaf\xc3\xa9").has_value());
  NewJob("nightly \"main\"", {a.id, b.id});
  NewJob("caf\xc3\xa9 hourly", {a.id});
  NewJob("weekly\\archive", {b.id});

  ExpectList({a.id, b.id, spare.id, broken.id});
  Response list = Do("GET", "/api/storages", "", {admin_.cookie, admin_.csrf});
  EXPECT_EQ(list.JSON()[0]["in_use"], Json({"nightly \"main\"", "caf\xc3\xa9 hourly"}));
  EXPECT_EQ(list.JSON()[2]["in_use"], Json::array());
  EXPECT_TRUE(list.JSON()[3].contains("config_error"));
  EXPECT_FALSE(list.JSON()[0].contains("config"));

  // A change is in the next answer.
  NewJob("later", {spare.id});
  ExpectList({a.id, b.id, spare.id, broken.id});
  EXPECT_EQ(Do("GET", "/api/storages", "", {admin_.cookie, admin_.csrf}).JSON()[2]["in_use"],
            Json({"later"}));
}

}  // namespace
}  // namespace brevane::api::testing
