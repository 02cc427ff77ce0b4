// The dashboard's counters and its chart of backups per day (read-only queries).

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/store.h"

namespace brevane::store {

namespace {

// Runs one counting statement and hands its single row to fill; any failure leaves the counters
// alone and clears ok.
template <class Fill, class... A>
void CountInto(Conn& c, bool& ok, std::string_view sql, const Fill& fill, const A&... args) {
  auto st = c.PrepareCached(sql);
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

// The rollup's quarter hours (migrations.cc): a start second belongs to the one that begins at or
// before it.
constexpr int64_t kBucketSeconds = 900;
int64_t BucketOf(int64_t t) { return t - ((t % kBucketSeconds) + kBucketSeconds) % kBucketSeconds; }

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
  // The last 24 hours are the whole quarter hours after the cut-off, from the rollup, and the
  // runs of the cut-off's own quarter hour from and after the cut-off second, counted from runs.
  const int64_t first_full = BucketOf(cutoff) == cutoff ? cutoff : BucketOf(cutoff) + kBucketSeconds;
  constexpr std::string_view k24h =
      "COUNT(*), COALESCE(SUM(status IN ('success')),0), COALESCE(SUM(status IN ('failed','partial')),0)";
  CountInto(
      c, ok,
      "SELECT COALESCE(SUM(runs),0), COALESCE(SUM(CASE WHEN status IN ('success') THEN runs END),0), "
      "COALESCE(SUM(CASE WHEN status IN ('failed','partial') THEN runs END),0) "
      "FROM run_buckets WHERE bucket>=? AND status NOT IN ('queued','running')",
      [&](const Stmt& st) {
        s.runs_24h = st.Int(0);
        s.success_24h = st.Int(1);
        s.failed_24h = st.Int(2);
      },
      first_full);
  CountInto(
      c, ok,
      fmt::format(
          "SELECT {} FROM runs WHERE started_at>=? AND started_at<? AND status NOT IN ('queued','running')",
          k24h),
      [&](const Stmt& st) {
        s.runs_24h += st.Int(0);
        s.success_24h += st.Int(1);
        s.failed_24h += st.Int(2);
      },
      cutoff, first_full);
  CountInto(c, ok,
            "SELECT COALESCE(SUM(runs),0), COALESCE(SUM(stored_bytes),0) FROM run_totals "
            "WHERE status IN ('success','partial')",
            [&](const Stmt& st) {
              s.backups = st.Int(0);
              s.stored_bytes = st.Int(1);
            });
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
  // Whole quarter hours come from the rollup when they lie within one local day; a quarter hour
  // that a day's start cuts (a zone whose offset is no multiple of 15 minutes, or the first day's
  // start itself) is counted from its runs instead.
  auto index_of = [&](int64_t t) -> int64_t {
    const std::chrono::system_clock::time_point tp{std::chrono::seconds(t)};
    return cctz::civil_day(cctz::convert(tp, tz)) - first;
  };
  auto add = [&](int64_t idx, std::string_view status, int64_t runs, int64_t bytes) {
    if (idx < 0 || idx >= days) return;  // a start time later than today
    DayStat& d = out[static_cast<size_t>(idx)];
    if (status == "success" || status == "deleted") {
      d.success += static_cast<int>(runs);
      d.bytes += bytes;
    } else if (status == "partial") {
      d.failed += static_cast<int>(runs);
      d.bytes += bytes;
    } else if (status == "failed") {
      d.failed += static_cast<int>(runs);
    }
  };
  std::vector<int64_t> cut;  // quarter hours to count from their runs
  {
    auto st = rd->conn().PrepareCached(
        "SELECT bucket, status, SUM(runs), SUM(bytes) FROM run_buckets WHERE bucket>=? AND status NOT IN "
        "('queued','running') GROUP BY bucket, status");
    if (!st) return out;
    st->Args(BucketOf(start));
    int64_t last = 0, last_idx = 0;
    bool have = false, last_cut = false;
    for (;;) {
      auto row = st->Step();
      if (!row) return out;  // a failed read is not kept
      if (!*row) break;
      const int64_t bucket = st->Int(0);
      if (!have || bucket != last) {
        have = true;
        last = bucket;
        last_idx = index_of(bucket);
        last_cut = bucket < start || index_of(bucket + kBucketSeconds - 1) != last_idx;
        if (last_cut) cut.push_back(bucket);
      }
      if (!last_cut) add(last_idx, st->Text(1), st->Int(2), st->Int(3));
    }
  }
  for (int64_t bucket : cut) {
    auto st = rd->conn().PrepareCached(
        "SELECT started_at, status, size_bytes FROM runs WHERE started_at>=? AND started_at<? AND status NOT "
        "IN "
        "('queued','running')");
    if (!st) return out;
    st->Args(std::max(bucket, start), bucket + kBucketSeconds);
    for (;;) {
      auto row = st->Step();
      if (!row) return out;
      if (!*row) break;
      add(index_of(st->Int(0)), st->Text(1), 1, st->Int(2));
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
