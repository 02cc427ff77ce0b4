/*
 * Supplies the engine-neutral half of log archiving: wake-ups between threads, lag arithmetic, the
 * JSON form of the records and the rules for recovery targets. Control reaches an engine in one
 * place only, NormalizeTarget, which settles "latest" and "time" itself and hands other listed
 * types to the archiver's CheckTarget. Engine facts arrive as loosely typed JSON in a run's meta;
 * MetaInt turns them into integers, and ConsistentAt builds on it. The one piece of shared mutable
 * state is WakeQueue's flag, guarded by its mutex; the rest works on the values it is given.
 */
#include "internal/engine/logarchive.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/store/json.h"

namespace brevane::engine {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using store::Json;
using store::ReadKey;

// How far ahead of now a recovery time may lie (clocks of browser and server differ a little).
constexpr seconds kFutureSlack{60};
// A server check younger than this confirms a stream that reports no byte lag.
constexpr seconds kFreshCheck{120};
// The last second of the year 9999: meta times beyond it are not real times.
constexpr int64_t kMaxUnixSeconds = 253402300799;

std::string Civil(base::TimePoint t, const base::Zone& zone) {
  return base::FormatTime(t, "%E4Y-%m-%d %H:%M:%S", zone);
}

// Go's strconv.ParseInt(text, 10, 64): an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is stripped here. The second
  // check is needed because "+-5" would otherwise be left as "-5" and parse.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The end check refuses trailing characters, so "12x" gives nothing rather than 12; a number too
  // large for int64 is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json OptTime(const std::optional<base::TimePoint>& t) { return store::TimeJson(t); }

}  // namespace

// The static is built on the first call, which C++ makes happen once even with several threads,
// and later calls return a reference to the same object.
const base::Error& ErrNotArchived() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kNotFound, "has not been archived");
  return e;
}

const base::Error& ErrNoNewData() {
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kUnavailable, "no new data although the server kept writing — reconnecting");
  return e;
}

// ---- WakeQueue ----

bool WakeQueue::Post() {
  {
    std::lock_guard lock(mu_);
    // Wake-ups merge: three posts before a Take or Wait count as one, so the consumer must look at
    // all waiting work, not one item per wake-up.
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

bool WakeQueue::Take() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WakeQueue::Wait(const base::ContextPtr& ctx, nanoseconds timeout) {
  // The callback may run at once on this thread when ctx has already ended, so it is registered
  // before the lock is taken, and removed after it is released.
  base::Context::CallbackId id = 0;
  if (ctx) {
    id = ctx->OnDone([this] {
      // Taking the lock before notifying closes a gap: without it ctx could end after the waiter
      // tested the condition but before it slept, and the waiter would then sleep until the
      // timeout.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so a wake-up posted earlier returns at once, and
    // spurious wake-ups go back to waiting for the rest of the timeout.
    cv_.wait_for(lock, timeout, [&] { return pending_ || (ctx && ctx->Done()); });
    // A waiting wake-up wins over an ended ctx: when both hold, the result is true, so callers
    // that must stop have to test ctx themselves. False means that ctx ended or time ran out.
    taken = pending_;
    pending_ = false;
  }
  if (ctx) ctx->RemoveOnDone(id);
  return taken;
}

// ---- LogStatus ----

nanoseconds LogStatus::ArchiveLagAt(base::TimePoint now) const {
  nanoseconds lag{0};
  // The age limit is strict: a check 119 seconds old still gives zero lag, one 120 seconds old
  // does not.
  bool fresh = state == kArchiverStreaming && lag_bytes == 0 && checked_at && now - *checked_at < kFreshCheck;
  if (!fresh) {
    base::TimePoint known = started_at;
    // With a start at 10:00, the last catch-up at 10:05 and now 10:07, the lag is 2 minutes;
    // without a catch-up it would be 7.
    if (caught_up_at && *caught_up_at > known) known = *caught_up_at;
    lag = now - known;
  }
  // Applies to a fresh stream too: bytes that were received but not uploaded are not in the
  // archive yet. A file waiting for 5 minutes gives a lag of at least 5 minutes.
  if (pending_files > 0 && pending_since) lag = std::max<nanoseconds>(lag, now - *pending_since);
  // A clock set back can put now before the stored times, which would make the lag negative.
  return std::max(lag, nanoseconds{0});
}

bool LogStatus::Level(std::string_view name, nanoseconds max_age, base::TimePoint now) const {
  if (state != kArchiverStreaming || lag_bytes != 0 || current_file != name || !checked_at) return false;
  // A max_age of zero or less switches the age test off, but a check time must still be set.
  return max_age <= nanoseconds{0} || now - *checked_at < max_age;
}

void to_json(Json& j, const LogStatus& s) {
  j = Json::object();
  j["job_id"] = s.job_id;
  j["job_name"] = s.job_name;
  j["server_name"] = s.server_name;
  j["log"] = s.log;
  j["state"] = s.state;
  j["error"] = s.error;
  j["error_at"] = OptTime(s.error_at);
  j["next_try"] = OptTime(s.next_try);
  j["since"] = OptTime(s.since);
  j["restarts"] = s.restarts;
  j["current_file"] = s.current_file;
  j["received_bytes"] = s.received_bytes;
  j["received_at"] = OptTime(s.received_at);
  j["server_position"] = s.server_position;
  j["checked_at"] = OptTime(s.checked_at);
  j["lag_bytes"] = s.lag_bytes;
  j["lag_seconds"] = s.lag_seconds;
  j["pending_files"] = s.pending_files;
  j["pending_bytes"] = s.pending_bytes;
  j["upload_error"] = s.upload_error;
  j["last_archived"] = s.last_archived;
  j["archived_at"] = OptTime(s.archived_at);
  j["archived_until"] = OptTime(s.archived_until);
  j["rotated_at"] = OptTime(s.rotated_at);
  j["started_at"] = store::TimeJson(s.started_at);
  j["caught_up_at"] = OptTime(s.caught_up_at);
  j["pending_since"] = OptTime(s.pending_since);
  j["archive_lag_seconds"] = s.archive_lag_seconds;
  if (!s.slot.empty()) j["slot"] = s.slot;
  if (s.slot_retained_bytes != 0) j["slot_retained_bytes"] = s.slot_retained_bytes;
  // The two keys travel together, so a gap_at left over without a gap text is not written.
  if (!s.gap.empty()) {
    j["gap"] = s.gap;
    j["gap_at"] = OptTime(s.gap_at);
  }
}

// The key texts must match those in to_json above, or a field is lost on the way through JSON.
void from_json(const Json& j, LogStatus& s) {
  ReadKey(j, "job_id", s.job_id);
  ReadKey(j, "job_name", s.job_name);
  ReadKey(j, "server_name", s.server_name);
  ReadKey(j, "log", s.log);
  ReadKey(j, "state", s.state);
  ReadKey(j, "error", s.error);
  ReadKey(j, "error_at", s.error_at);
  ReadKey(j, "next_try", s.next_try);
  ReadKey(j, "since", s.since);
  ReadKey(j, "restarts", s.restarts);
  ReadKey(j, "current_file", s.current_file);
  ReadKey(j, "received_bytes", s.received_bytes);
  ReadKey(j, "received_at", s.received_at);
  ReadKey(j, "server_position", s.server_position);
  ReadKey(j, "checked_at", s.checked_at);
  ReadKey(j, "lag_bytes", s.lag_bytes);
  ReadKey(j, "lag_seconds", s.lag_seconds);
  ReadKey(j, "pending_files", s.pending_files);
  ReadKey(j, "pending_bytes", s.pending_bytes);
  ReadKey(j, "upload_error", s.upload_error);
  ReadKey(j, "last_archived", s.last_archived);
  ReadKey(j, "archived_at", s.archived_at);
  ReadKey(j, "archived_until", s.archived_until);
  ReadKey(j, "rotated_at", s.rotated_at);
  ReadKey(j, "started_at", s.started_at);
  ReadKey(j, "caught_up_at", s.caught_up_at);
  ReadKey(j, "pending_since", s.pending_since);
  ReadKey(j, "archive_lag_seconds", s.archive_lag_seconds);
  ReadKey(j, "slot", s.slot);
  ReadKey(j, "slot_retained_bytes", s.slot_retained_bytes);
  ReadKey(j, "gap", s.gap);
  ReadKey(j, "gap_at", s.gap_at);
}

// ---- LogInfo ----

void to_json(Json& j, const LogInfo& i) {
  j = Json::object();
  j["name"] = i.name;
  j["file"] = i.file;
  j["files"] = i.files;
  j["prefix"] = i.prefix;
  j["targets"] = i.targets;
  j["close"] = i.close;
  j["recovery"] = i.recovery;
}

void from_json(const Json& j, LogInfo& i) {
  ReadKey(j, "name", i.name);
  ReadKey(j, "file", i.file);
  ReadKey(j, "files", i.files);
  ReadKey(j, "prefix", i.prefix);
  ReadKey(j, "targets", i.targets);
  ReadKey(j, "close", i.close);
  ReadKey(j, "recovery", i.recovery);
}

// ---- PITRTarget ----

std::string PITRTarget::Describe(const base::Zone& zone) const {
  if (type == kTargetName) return "restore point " + base::Quote(name);
  // A missing time is printed as the Unix epoch instead of failing.
  if (type == kTargetTime) return "time " + Civil(time.value_or(base::TimePoint{}), zone);
  if (type == kTargetGTID) return "just before GTID " + gtid;
  if (type == kTargetMark) return "marked transaction " + base::Quote(name);
  if (type == kTargetPosition) return fmt::format("position {}:{}", file, pos);
  if (type == kTargetLSN) return "LSN " + lsn;
  // Also reached by an unknown type, so a new target type needs its own line above.
  return "the latest archived log";
}

void to_json(Json& j, const PITRTarget& t) {
  j = Json::object();
  j["type"] = t.type;
  // A time at the epoch counts as unset, as it does in NormalizeTarget.
  if (t.time && t.time->time_since_epoch().count() != 0) j["time"] = store::FormatTime(*t.time);
  if (!t.file.empty()) j["file"] = t.file;
  if (t.pos != 0) j["pos"] = t.pos;
  if (!t.gtid.empty()) j["gtid"] = t.gtid;
  if (!t.lsn.empty()) j["lsn"] = t.lsn;
  if (!t.name.empty()) j["name"] = t.name;
}

void from_json(const Json& j, PITRTarget& t) {
  ReadKey(j, "type", t.type);
  ReadKey(j, "time", t.time);
  ReadKey(j, "file", t.file);
  ReadKey(j, "pos", t.pos);
  ReadKey(j, "gtid", t.gtid);
  ReadKey(j, "lsn", t.lsn);
  ReadKey(j, "name", t.name);
}

// ---- LogPlan ----

std::vector<int64_t> LogPlan::FileIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(f.id);
  return ids;
}

// ---- Helpers ----

base::Status NormalizeTarget(const LogArchiver& archiver, PITRTarget& target, base::TimePoint now) {
  const engine::LogInfo info = archiver.LogInfo();
  // This comes first so that even "latest" and "time" are refused when the engine does not list
  // them.
  if (std::find(info.targets.begin(), info.targets.end(), target.type) == info.targets.end()) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid recovery target type: {}",
                      base::Quote(target.type));
  }
  if (target.type == kTargetTime) {
    if (!target.time || target.time->time_since_epoch().count() == 0) {
      return base::Fail(base::ErrorKind::kInvalid, "no recovery time selected");
    }
    // At 12:00:00 a target of 12:01:00 is accepted and 12:01:01 is refused.
    if (*target.time > now + kFutureSlack) {
      return base::Fail(base::ErrorKind::kInvalid, "the recovery time is in the future");
    }
    // Starting from an empty target drops leftovers of another type, such as a file or LSN. The
    // failures above return before target is touched.
    PITRTarget kept;
    kept.type = std::move(target.type);
    kept.time = target.time;
    target = std::move(kept);
    return base::Ok();
  }
  if (target.type == kTargetLatest) {
    PITRTarget kept;
    kept.type = std::move(target.type);
    target = std::move(kept);
    return base::Ok();
  }
  return archiver.CheckTarget(target);
}

base::TimePoint ConsistentAt(const store::Run& run) {
  // A value of zero, below zero or past the year 9999 is treated like a missing one and falls
  // through to the run's own times.
  if (auto v = MetaInt(run.meta, "consistent_at"); v && *v > 0 && *v <= kMaxUnixSeconds) {
    return base::TimePoint(seconds(*v));
  }
  if (run.finished_at) return *run.finished_at;
  return run.started_at;
}

std::optional<int64_t> MetaInt(const Meta& meta, std::string_view key) {
  auto it = meta.find(std::string(key));
  if (it == meta.end()) return std::nullopt;
  const Json& v = it->second;
  // Must come before the integer test, which in nlohmann::json is true for unsigned numbers too; a
  // value above the int64 maximum would then come out negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Truncation makes -3.9 into -3. The range test that follows has to precede the cast, since
    // casting NaN or an out-of-range double to an integer is undefined.
    double d = std::trunc(v.get<double>());
    // The double nearest to 2^63 is 2^63 itself, which no int64 holds.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // "+42" gives 42, while "4.2" and " 42" give nothing: texts are not truncated as real numbers
  // are.
  if (v.is_string()) return ParseDecimal(v.get_ref<const std::string&>());
  // Booleans, null, arrays and objects end here.
  return std::nullopt;
}

// Only words the error; comparing the target with the time reached is left to the caller.
base::Error CoverageError(base::TimePoint reached, const base::Zone& zone, const engine::LogInfo& info) {
  return base::Errorf(base::ErrorKind::kInvalid,
                      "{} are only archived up to {} — pick an earlier time, close the current {} now and "
                      "wait for the upload, or choose 'Latest'",
                      info.files, Civil(reached, zone), info.file);
}

}  // namespace brevane::engine
