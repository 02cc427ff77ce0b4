// Excluded tables reach pg_dump as literal names: letter case kept, a schema split off at the
// first dot, pattern characters and quotes taken as they are.

#include <gtest/gtest.h>

#include "internal/pgsql/driver.h"

namespace brevane::pgsql {
namespace {

TEST(ExcludeTablePattern, QuotesSchemaAndTable) {
  struct Case {
    std::string table, want;
  };
  for (const auto& c : std::vector<Case>{
           {"orders", R"("orders")"},
           {"AuditLog", R"("AuditLog")"},
           {"public.AuditLog", R"("public"."AuditLog")"},
           {"Sales.orders", R"("Sales"."orders")"},
           {"app.log.2024", R"("app"."log.2024")"},
           {"log_*", R"("log_*")"},
           {R"(we"ird)", R"("we""ird")"},
       }) {
    EXPECT_EQ(ExcludeTablePattern(c.table), c.want) << c.table;
  }
}

}  // namespace
}  // namespace brevane::pgsql
