/*
 * Exercises the registry's search rules on fake drivers, so the expected answers depend on the
 * lists written here and not on the real engines. The fixture builds three fakes and a registry of
 * their addresses, and its tests look up engines and method ids and compare the returned pointers
 * with those addresses. One test builds a second registry with a duplicate engine to show that
 * list order decides. The last test leaves the fakes and checks the process's registry against its
 * own list.
 */
#include <gtest/gtest.h>

#include "internal/drivers/drivers.h"
#include "internal/engine/fake_driver_test.h"

namespace brevane::drivers {
namespace {

using engine::fakes::FakeArchiverDriver;
using engine::fakes::FakeDriver;
using engine::fakes::MethodWithID;

// Three engines in the registry's order, with the method ids of the real ones.
class FakeRegistryTest : public ::testing::Test {
 protected:
  FakeArchiverDriver mysql{
      "mysql",
      {MethodWithID("mysqldump", true), MethodWithID("mydumper", true), MethodWithID("physical", true)},
      {"time", "gtid", "position", "latest"}};
  FakeDriver postgres{"postgres", {MethodWithID("pg_dump"), MethodWithID("pg_basebackup", true)}};
  FakeDriver mssql{"mssql", {MethodWithID("mssql_native", true)}};
  // Declared after the drivers because it keeps only their addresses: members are destroyed in
  // reverse order, so the registry goes first.
  Registry registry{{&mysql, &postgres, &mssql}};
};

store::Server ServerOf(std::string engine) {
  store::Server s;
  s.name = "db";
  s.engine = std::move(engine);
  return s;
}

TEST_F(FakeRegistryTest, ForServerMatchesTheEngineExactly) {
  const std::vector<std::pair<std::string, const engine::Driver*>> cases = {
      {"", &mysql},          {"mysql", &mysql},   {"postgres", &postgres}, {"mssql", &mssql},
      {"MySQL", nullptr},    {" mysql", nullptr}, {"mysql ", nullptr},     {"mariadb", nullptr},
      {"POSTGRES", nullptr}, {"oracle", nullptr},
  };
  for (const auto& [engine_id, want] : cases) {
    EXPECT_EQ(registry.ForServer(ServerOf(engine_id)), want) << "engine \"" << engine_id << "\"";
  }
  // The same driver value every time.
  EXPECT_EQ(registry.ForServer(ServerOf("")), registry.ForServer(ServerOf("mysql")));
}

TEST_F(FakeRegistryTest, ForMethodAndMethod) {
  const std::vector<std::pair<std::string, const engine::Driver*>> cases = {
      {"pg_dump", &postgres},       {"mssql_native", &mssql}, {"physical", &mysql}, {"mysqldump", &mysql},
      {"pg_basebackup", &postgres}, {"PHYSICAL", nullptr},    {"", nullptr},        {"xtrabackup", nullptr},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(registry.ForMethod(id), want) << id;
    MethodMatch m = registry.Method(id);
    EXPECT_EQ(m.driver, want) << id;
    EXPECT_EQ(m.found, want != nullptr) << id;
    // The record is compared only for ids that should be found; for the others the next test
    // checks that it is empty.
    if (want) {
      EXPECT_EQ(m.method.id, id);
      EXPECT_EQ(m.method.title, "title of " + id) << "a copy of the driver's record";
    }
  }
  EXPECT_TRUE(registry.Method("pg_basebackup").method.log_archive);
  EXPECT_FALSE(registry.Method("pg_dump").method.log_archive);
}

TEST_F(FakeRegistryTest, UnknownMethodGivesAnEmptyRecord) {
  MethodMatch m = registry.Method("nope");
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.driver, nullptr);
  EXPECT_EQ(m.method, engine::Method{}) << "every flag false, every text empty";
}

// Two drivers here claim "mysql" and "mysqldump". The search stops at the first match, so the one
// at index 1 answers and the one at index 2 is reachable only through All().
TEST_F(FakeRegistryTest, FirstInListOrderWinsAndAllKeepsTheOrder) {
  FakeDriver second_mysql{"mysql", {MethodWithID("mysqldump")}};
  Registry r{{&postgres, &mysql, &second_mysql}};
  EXPECT_EQ(r.ForServer(ServerOf("mysql")), &mysql);
  EXPECT_EQ(r.ForMethod("mysqldump"), &mysql);
  ASSERT_EQ(r.All().size(), 3u);
  EXPECT_EQ(r.All()[0], &postgres);
  EXPECT_EQ(r.All()[2], &second_mysql);

  // The optional interfaces are asked of the driver the registry gives.
  EXPECT_NE(engine::As<engine::LogArchiver>(registry.ForMethod("physical")), nullptr);
  EXPECT_EQ(engine::As<engine::LogArchiver>(registry.ForMethod("pg_dump")), nullptr);
  // ForMethod gives null here, so this also pins that As takes a null driver and answers null.
  EXPECT_EQ(engine::As<engine::LogArchiver>(registry.ForMethod("nope")), nullptr);
}

TEST(DefaultRegistryTest, LookupsAgreeWithItsList) {
  // Built once: the same object on every call.
  EXPECT_EQ(&Default(), &Default());
  for (const auto* d : All()) {
    ASSERT_NE(d, nullptr);
    // Since the first match wins, getting d back also proves that no earlier driver has the same
    // engine name; the loop below proves the same for method ids.
    EXPECT_EQ(ForServer(ServerOf(d->Engine())), d);
    for (const auto& m : d->Methods()) {
      EXPECT_EQ(ForMethod(m.id), d) << m.id;
      EXPECT_TRUE(Method(m.id).found) << m.id;
    }
  }
  EXPECT_EQ(ForMethod("no-such-method"), nullptr);
}

}  // namespace
}  // namespace brevane::drivers
