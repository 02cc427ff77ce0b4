#include "internal/drivers/drivers.h"

#include <string>
#include <utility>

#include "internal/mssql/driver.h"
#include "internal/mysql/driver.h"
#include "internal/pgsql/driver.h"

namespace brevane::drivers {

namespace {

// The built-in engines in their fixed order: MySQL and MariaDB, PostgreSQL, SQL Server. Each
// engine package adds its driver value here as it joins the program.
std::vector<const engine::Driver*> BuiltIn() {
  static const mysql::MySQL mysql;
  static const pgsql::Driver postgres;
  static const mssql::Driver sqlserver;
  return {&mysql, &postgres, &sqlserver};
}

}  // namespace

Registry::Registry(std::vector<const engine::Driver*> drivers) : drivers_(std::move(drivers)) {}

const engine::Driver* Registry::ForServer(const store::Server& server) const {
  const std::string name = server.engine.empty() ? std::string("mysql") : server.engine;
  for (const auto* d : drivers_) {
    if (d->Engine() == name) return d;
  }
  return nullptr;
}

const engine::Driver* Registry::ForMethod(std::string_view id) const { return Method(id).driver; }

MethodMatch Registry::Method(std::string_view id) const {
  for (const auto* d : drivers_) {
    for (auto& m : d->Methods()) {
      if (m.id == id) return MethodMatch{.driver = d, .method = std::move(m), .found = true};
    }
  }
  return {};
}

const Registry& Default() {
  static const Registry registry(BuiltIn());
  return registry;
}

}  // namespace brevane::drivers
