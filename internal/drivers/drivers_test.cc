/*
 * Checks the process's own registry, with the real engine drivers in it. The first three tests tie
 * each list position to an engine name, a concrete driver class and, for the later two, a server
 * record and method ids. The last two go the other way, from an engine string or method id to the
 * driver, including spellings that must find nothing. All lookups go through the free functions,
 * so they share the one registry that Default() builds.
 */
#include "internal/drivers/drivers.h"

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/mysql/driver.h"
#include "internal/pgsql/driver.h"

namespace brevane::drivers {
namespace {

TEST(RegistryTest, TheMySQLDriverComesFirst) {
  // An ASSERT, since front() on an empty vector is undefined and the test must stop here.
  ASSERT_FALSE(All().empty());
  EXPECT_EQ(All().front()->Engine(), "mysql");
  EXPECT_NE(dynamic_cast<const mysql::MySQL*>(All().front()), nullptr);
}

TEST(RegistryTest, PostgreSQLComesSecondWithItsMethods) {
  ASSERT_GE(All().size(), 2u);
  EXPECT_EQ(All()[1]->Engine(), "postgres");
  EXPECT_NE(dynamic_cast<const pgsql::Driver*>(All()[1]), nullptr);
  store::Server s;
  s.engine = "postgres";
  EXPECT_EQ(ForServer(s), All()[1]);
  EXPECT_EQ(ForMethod("pg_dump"), All()[1]);
  EXPECT_EQ(ForMethod("pg_basebackup"), All()[1]);
  EXPECT_TRUE(Method("pg_dump").method.drill);
  EXPECT_NE(engine::As<engine::Sandbox>(ForMethod("pg_dump")), nullptr);
}

TEST(RegistryTest, SQLServerComesThirdWithItsOptionalInterfaces) {
  // An exact count, unlike the lower bound in the PostgreSQL test, so adding a fourth engine means
  // changing this line.
  ASSERT_EQ(All().size(), 3u);
  EXPECT_EQ(All()[2]->Engine(), "mssql");
  EXPECT_NE(dynamic_cast<const mssql::Driver*>(All()[2]), nullptr);
  store::Server s;
  s.engine = "mssql";
  EXPECT_EQ(ForServer(s), All()[2]);
  EXPECT_EQ(ForMethod("mssql_native"), All()[2]);
  EXPECT_TRUE(Method("mssql_native").method.differential);
  EXPECT_NE(engine::As<engine::LogArchiver>(All()[2]), nullptr);
  EXPECT_NE(engine::As<engine::Differ>(All()[2]), nullptr);
  EXPECT_NE(engine::As<engine::SandboxChecker>(All()[2]), nullptr);
  EXPECT_EQ(engine::As<engine::PhysicalRestorer>(All()[2]), nullptr);
}

TEST(RegistryTest, ServersFindTheirDriverByExactEngine) {
  struct Case {
    std::string engine;
    bool mysql;
  };
  for (const Case& c : std::vector<Case>{
           {"", true}, {"mysql", true}, {"MySQL", false}, {" mysql", false}, {"oracle", false}}) {
    store::Server s;
    s.engine = c.engine;
    const engine::Driver* d = ForServer(s);
    if (c.mysql) {
      ASSERT_NE(d, nullptr) << c.engine;
      EXPECT_EQ(d->Engine(), "mysql");
    } else {
      // Accepts null or another engine's driver, so the case still holds if an engine of that name
      // joins the list.
      EXPECT_TRUE(d == nullptr || d->Engine() != "mysql") << c.engine;
    }
  }
}

TEST(RegistryTest, MethodsFindTheirDriver) {
  for (const char* id : {"mysqldump", "mydumper", "physical"}) {
    const engine::Driver* d = ForMethod(id);
    ASSERT_NE(d, nullptr) << id;
    EXPECT_EQ(d->Engine(), "mysql");
    MethodMatch m = Method(id);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.driver, d);
    EXPECT_EQ(m.method.id, id);
  }
  EXPECT_TRUE(Method("physical").method.physical);
  EXPECT_TRUE(Method("mysqldump").method.log_archive);
  // Method ids are case-sensitive: one capital letter is enough to find nothing.
  EXPECT_EQ(ForMethod("Mysqldump"), nullptr);
  MethodMatch none = Method("nope");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.driver, nullptr);
  EXPECT_EQ(none.method, engine::Method{});
}

}  // namespace
}  // namespace brevane::drivers
