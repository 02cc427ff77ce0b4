#pragma once
// The rows of the route table (routes_table.cc), in registration order.

#include <array>
#include <string_view>

#include "internal/api/internal.h"

namespace brevane::api {

struct RouteRow {
  std::string_view pattern;  // "METHOD /path"
  std::string_view role;     // minimum role word; empty: no authentication
  Web::HandlerFunc fn;       // nullptr: served by a later resource's handler
};
inline constexpr size_t kRouteCount = 131;
const std::array<RouteRow, kRouteCount>& RouteRows();

}  // namespace brevane::api
