/*
 * Orders binary-log positions by file sequence and then by offset, reduces a map of start
 * positions to its earliest and latest, and converts a position to and from JSON.
 */
#include <nlohmann/json.hpp>

#include "internal/base/json_number.h"
#include "internal/binlog/binlog.h"
#include "internal/mysql/backup.h"

namespace brevane::mysql {

PosOrder PosCompare(const BinlogPos& a, const BinlogPos& b) {
  auto na = binlog::SplitName(a.file);
  auto nb = binlog::SplitName(b.file);
  // Names that do not split, or that differ in base, have no order, so callers test comparable
  // before they read order.
  if (!na || !nb || na->base != nb->base) return {};
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  int order = cmp(na->seq, nb->seq);
  if (order == 0) order = cmp(a.pos, b.pos);
  return PosOrder{order, true};
}

std::optional<PosRange> StartRange(const std::map<std::string, BinlogPos>& starts) {
  std::optional<PosRange> out;
  for (const auto& [name, pos] : starts) {
    if (!out) {
      out = PosRange{pos, pos};
      continue;
    }
    // Starts at 000007:500 and 000008:4 give those two as earliest and latest, since the file
    // outranks the offset. A start that cannot be compared leaves both bounds alone.
    if (auto o = PosCompare(pos, out->earliest); o.comparable && o.order < 0) out->earliest = pos;
    if (auto o = PosCompare(pos, out->latest); o.comparable && o.order > 0) out->latest = pos;
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const BinlogPos& p) {
  j = nlohmann::ordered_json{{"file", p.file}, {"pos", p.pos}};
}

void from_json(const nlohmann::ordered_json& j, BinlogPos& p) {
  p.file = j.value("file", std::string());
  p.pos = base::IntegerOr(j, "pos", int64_t{0});
}

}  // namespace brevane::mysql
