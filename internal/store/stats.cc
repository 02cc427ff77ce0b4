// The dashboard's counters and its chart of backups per day (read-only queries).

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "internal/store/store.h"

namespace brevane::store {

namespace {

// Runs one counting statement and hands its single row to fill; any failure leaves the counters
// alone and clears ok.
template <class Fill, class... A>
void CountInto(Conn& c, bool& ok, std::string_view sql, const Fill& fill, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) {
    ok = false;
    return;
  }
  if constexpr (sizeof...(A) > 0) st->Args(args...);
  auto row = st->Step();
  if (row && *row)
    fill(*st);
  else
    ok = false;
}

std::string DayText(const cctz::civil_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
}

}  // namespace

void to_json(Json& j, const Stats& s) {
  j = Json::object();
  j["jobs"] = s.jobs;
  j["jobs_enabled"] = s.jobs_enabled;
  j["servers"] = s.servers;
  j["storages"] = s.storages;
  j["runs_24h"] = s.runs_24h;
  j["success_24h"] = s.success_24h;
  j["failed_24h"] = s.failed_24h;
  j["backups"] = s.backups;
  j["stored_bytes"] = s.stored_bytes;
  j["last_success_at"] = s.last_success_at;
}

void to_json(Json& j, const DayStat& d) {
  j = Json::object();
  j["day"] = d.day;
  j["success"] = d.success;
  j["failed"] = d.failed;
  j["bytes"] = d.bytes;
}

store::Stats Store::Stats() {
  store::Stats s;
  auto rd = Reading();
  if (!rd) return s;
  Conn& c = rd->conn();
  const int64_t cutoff = Now() - 24 * 3600;
  const uint64_t epoch = rd->epoch();
  if (epoch != 0) {
    std::lock_guard lk(stats_cache_->mu);
    if (stats_cache_->stats_epoch == epoch && stats_cache_->stats_cutoff == cutoff)
      return stats_cache_->stats;
  }
  bool ok = true;
  CountInto(c, ok, "SELECT COUNT(*), COALESCE(SUM(enabled),0) FROM jobs", [&](const Stmt& st) {
    s.jobs = st.Int(0);
    s.jobs_enabled = st.Int(1);
  });
  CountInto(c, ok, "SELECT COUNT(*) FROM servers", [&](const Stmt& st) { s.servers = st.Int(0); });
  CountInto(c, ok, "SELECT COUNT(*) FROM storages", [&](const Stmt& st) { s.storages = st.Int(0); });
  CountInto(
      c, ok,
      "SELECT COUNT(*), COALESCE(SUM(status IN ('success')),0), COALESCE(SUM(status IN "
      "('failed','partial')),0) "
      "FROM runs WHERE started_at>=? AND status NOT IN ('queued','running')",
      [&](const Stmt& st) {
        s.runs_24h = st.Int(0);
        s.success_24h = st.Int(1);
        s.failed_24h = st.Int(2);
      },
      cutoff);
  CountInto(c, ok, "SELECT COUNT(*) FROM runs WHERE status IN ('success','partial')",
            [&](const Stmt& st) { s.backups = st.Int(0); });
  CountInto(c, ok,
            "SELECT COALESCE(SUM(l.size_bytes),0) FROM run_locations l JOIN runs r ON r.id=l.run_id "
            "WHERE l.status='ok' AND r.status IN ('success','partial')",
            [&](const Stmt& st) { s.stored_bytes = st.Int(0); });
  CountInto(c, ok, "SELECT COALESCE(MAX(finished_at),0) FROM runs WHERE status='success'",
            [&](const Stmt& st) { s.last_success_at = st.Int(0); });
  if (ok && epoch != 0) {
    std::lock_guard lk(stats_cache_->mu);
    stats_cache_->stats_epoch = epoch;
    stats_cache_->stats_cutoff = cutoff;
    stats_cache_->stats = s;
  }
  return s;
}

std::vector<DayStat> Store::DailyStats(int days, const std::optional<base::Zone>& zone) {
  if (days <= 0) return {};
  const cctz::time_zone tz = zone ? zone->tz() : base::Zone::Local().tz();
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const cctz::civil_day first = cctz::civil_day(cctz::convert(now, tz)) - (days - 1);
  const int64_t start = cctz::convert(cctz::civil_second(first), tz).time_since_epoch().count();

  std::vector<DayStat> out(static_cast<size_t>(days));
  for (int i = 0; i < days; ++i) out[static_cast<size_t>(i)].day = DayText(first + i);

  auto rd = Reading();
  if (!rd) return out;
  const uint64_t epoch = rd->epoch();
  const std::string key = fmt::format("{} {} {}", days, start, tz.name());
  if (epoch != 0) {
    std::lock_guard lk(stats_cache_->mu);
    if (stats_cache_->daily_epoch == epoch && stats_cache_->daily_key == key) return stats_cache_->daily;
  }
  auto st = rd->conn().Prepare(
      "SELECT started_at, status, size_bytes FROM runs WHERE started_at>=? AND status NOT IN "
      "('queued','running')");
  if (!st) return out;
  st->Args(start);
  for (;;) {
    auto row = st->Step();
    if (!row) return out;  // a failed read is not kept
    if (!*row) break;
    const std::chrono::system_clock::time_point started{std::chrono::seconds(st->Int(0))};
    const auto idx = cctz::civil_day(cctz::convert(started, tz)) - first;
    if (idx < 0 || idx >= days) continue;  // a start time later than today
    DayStat& d = out[static_cast<size_t>(idx)];
    const std::string status = st->Text(1);
    if (status == "success" || status == "deleted") {
      d.success++;
      d.bytes += st->Int(2);
    } else if (status == "partial") {
      d.failed++;
      d.bytes += st->Int(2);
    } else if (status == "failed") {
      d.failed++;
    }
  }
  if (epoch != 0) {
    std::lock_guard lk(stats_cache_->mu);
    stats_cache_->daily_epoch = epoch;
    stats_cache_->daily_key = key;
    stats_cache_->daily = out;
  }
  return out;
}

}  // namespace brevane::store
