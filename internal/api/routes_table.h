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
  // A body larger than this is refused with 413 before it is read; -1: the JSON reader's limit
  // holds, and the handler answers a larger body itself.
  int64_t refuse_over = -1;
};
inline constexpr size_t kRouteCount = 131;
const std::array<RouteRow, kRouteCount>& RouteRows();

}  // namespace brevane::api
