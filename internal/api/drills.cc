// Restore drills: definitions (validated before they are stored, the scheduler reloaded after every
// change), their views with the last run and the next start, manual starts through the task runner,
// and the drill runs with their live task, log and cancellation.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "internal/api/internal.h"
#include "internal/base/io.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/drill.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/cron.h"
#include "internal/scheduler/scheduler.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::api {

namespace {

// 200 KiB. DrillRunLog passes it negated as the offset when the query has tail=1.
constexpr int64_t kLogTail = 204800;
constexpr int64_t kLogChunk = 524288;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character of valid
// UTF-8 counts once. An "é" is the two bytes C3 A9; A9 masked with C0 gives 80 and is skipped,
// which leaves 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The body as one JSON object (Content-Type application/json, at most 4 MiB); null for an empty
// body when empty_ok is set.
base::Result<Json> ReadBody(ResponseWriter& w, Request& r, bool empty_ok) {
  // Only the start of the header is compared, so a charset parameter after the type is accepted.
  // With empty_ok set, this and each later failure in the function gives null instead of an error:
  // DrillRunNow treats its body as optional and starts the drill without one.
  if (!ToLower(r.header.Get("Content-Type")).starts_with("application/json")) {
    if (empty_ok) return Json();
    return base::Fail(HttpError(415, "Content-Type must be application/json"));
  }
  httpx::LimitBody(w, r, kMaxJSONBody);
  // One byte more than the limit is asked for, so that a body of exactly 4 MiB can be told from a
  // longer one by its size below.
  auto body = base::ReadAll(r.Body(), kMaxJSONBody + 1);
  if (!body) {
    if (empty_ok) return Json();
    return base::Fail(JSONError("the body could not be read: " + body.error().Message()));
  }
  if (TrimSpace(*body).empty()) {
    if (empty_ok) return Json();
    return base::Fail(HttpError(400, "missing JSON body"));
  }
  if (body->size() > size_t(kMaxJSONBody)) {
    if (empty_ok) return Json();
    return base::Fail(JSONError("the body is larger than 4 MiB"));
  }
  auto v = ParseJSONBody(*body);
  if (!v) {
    if (empty_ok) return Json();
    return base::Fail(v.error());
  }
  // A literal null passes here as well as an object. Key finds nothing in a null, so
  // ParseDrillInput then returns its defaults and ApplyDrill refuses the empty name.
  if (!v->is_object() && !v->is_null()) {
    if (empty_ok) return Json();
    return base::Fail(JSONNotObject(*v));
  }
  return std::move(*v);
}

// The value of a key, matched exactly first and then without regard to letter case.
const Json* Key(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over a differently cased one, so a body with both "Name" and "name" yields
  // the value of "name".
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const std::string want = ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

// Copies the value of a key into out and leaves out as it was when the key is absent or null, so
// the defaults of the caller's struct stand. A conversion that throws becomes a 400 that names the
// key and the wanted type.
template <typename T>
base::Status Get(const Json& obj, std::string_view key, T& out) {
  const Json* v = Key(obj, key);
  if (v == nullptr || v->is_null()) return {};
  try {
    v->get_to(out);
  } catch (const std::exception&) {
    // The wanted type for the error text is picked from T at compile time. bool is itself an
    // integral type in C++, hence its exclusion from the "int" case.
    std::string_view want = "object";
    if constexpr (std::is_same_v<T, std::string>) want = "string";
    if constexpr (std::is_same_v<T, bool>) want = "bool";
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) want = "int";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) want = "list";
    return base::Fail(JSONTypeError(*v, key, want));
  }
  return {};
}

// A server stored without an engine counts as mysql, so an empty engine and "mysql" compare equal
// in ApplyDrill.
std::string EngineOf(const store::Server& s) { return s.engine.empty() ? "mysql" : s.engine; }

}  // namespace

// The body of a drill as the API takes it; absent keys stay at their zero values.
struct DrillInput {
  // The texts, here and in the lists below, are held as the client sent them; ApplyDrill does the
  // trimming and the checks.
  std::string name;
  int64_t job_id = 0;
  int64_t target_server_id = 0;
  std::string schedule;
  bool enabled = false;
  std::vector<std::string> databases;
  std::vector<store::DrillAssertion> assertions;
  store::DrillOptions options;
  bool notify_success = false;
  bool notify_failure = false;
};

// Checks only the JSON types and stops at the first key that does not fit. Whether the values make
// sense together, and whether the job and server exist, is left to ApplyDrill.
base::Result<DrillInput> ParseDrillInput(const Json& j) {
  DrillInput in;
  BRV_TRY(Get(j, "name", in.name));
  BRV_TRY(Get(j, "job_id", in.job_id));
  BRV_TRY(Get(j, "target_server_id", in.target_server_id));
  BRV_TRY(Get(j, "schedule", in.schedule));
  BRV_TRY(Get(j, "enabled", in.enabled));
  BRV_TRY(Get(j, "databases", in.databases));
  BRV_TRY(Get(j, "notify_success", in.notify_success));
  BRV_TRY(Get(j, "notify_failure", in.notify_failure));
  if (const Json* a = Key(j, "assertions"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return base::Fail(JSONTypeError(*a, "assertions", "list"));
    // Key finds nothing in an item that is not an object, so such an item becomes a blank
    // assertion, which ApplyDrill drops.
    for (const auto& item : *a) {
      store::DrillAssertion x;
      BRV_TRY(Get(item, "name", x.name));
      BRV_TRY(Get(item, "database", x.database));
      BRV_TRY(Get(item, "sql", x.sql));
      in.assertions.push_back(std::move(x));
    }
  }
  if (const Json* o = Key(j, "options"); o != nullptr && o->is_object()) {
    BRV_TRY(Get(*o, "threads", in.options.threads));
    BRV_TRY(Get(*o, "no_binlog", in.options.no_binlog));
    BRV_TRY(Get(*o, "max_rto_minutes", in.options.max_rto_minutes));
    BRV_TRY(Get(*o, "row_counts", in.options.row_counts));
  }
  return in;
}

// Checks the input and copies it into d, which is filled step by step: after an error d may hold a
// mix of old and new values and must not be stored. DrillCreate and DrillUpdate return on an error
// before they write. Every setting taken from the input is overwritten, so an update replaces the
// whole definition, and a key left out of the body goes back to its default.
base::Status Web::ApplyDrill(const DrillInput& in, store::Drill& d) {
  d.name = TrimSpace(in.name);
  if (d.name.empty()) return base::Fail(HttpError(400, "drill name is required"));
  if (CodePoints(d.name) > 100)
    return base::Fail(HttpError(400, "the drill name is too long (max 100 characters)"));
  BRV_TRY(CheckName(d.name, "drill name"));
  auto job = s.store->GetJob(in.job_id);
  if (!job) return base::Fail(HttpError(400, "job does not exist"));
  // CheckDrillJob answers with the reason a job cannot be drilled, or an empty string when it can.
  // DrillView asks again at display time, because the job may change after the drill was saved.
  if (std::string why = runner::CheckDrillJob(*job); !why.empty()) return base::Fail(HttpError(400, why));
  auto sandbox = s.store->GetServer(in.target_server_id);
  if (!sandbox) return base::Fail(HttpError(400, "sandbox server does not exist"));
  std::string schedule = TrimSpace(in.schedule);
  if (auto st = scheduler::Validate(schedule); !st) {
    return base::Fail(HttpError(400, "schedule: " + st.error().Message()));
  }
  d.job_id = job->id;
  d.target_server_id = sandbox->id;
  d.schedule = schedule;
  d.enabled = in.enabled;
  d.databases.clear();
  // Blank and repeated names are dropped after trimming and the first order is kept: "a", " a",
  // "", "b" becomes "a", "b".
  for (const auto& raw : in.databases) {
    std::string name = TrimSpace(raw);
    if (name.empty() || std::find(d.databases.begin(), d.databases.end(), name) != d.databases.end())
      continue;
    d.databases.push_back(name);
  }
  // The limit applies to the list as sent, before blank entries are dropped.
  if (in.assertions.size() > 50) return base::Fail(HttpError(400, "too many assertions (max 50)"));
  d.assertions.clear();
  for (size_t i = 0; i < in.assertions.size(); ++i) {
    store::DrillAssertion a;
    a.name = TrimSpace(in.assertions[i].name);
    a.database = TrimSpace(in.assertions[i].database);
    a.sql = TrimSpace(in.assertions[i].sql);
    // Only an entry without both name and SQL is skipped. One with a name but no SQL goes on to
    // ValidateAssertion.
    if (a.name.empty() && a.sql.empty()) continue;
    // The number is the position in the input, counting skipped entries too: with a blank second
    // entry, an unnamed third one becomes "Assertion 3".
    if (a.name.empty()) a.name = fmt::format("Assertion {}", i + 1);
    if (auto st = runner::ValidateAssertion(a.sql, *sandbox); !st) {
      return base::Fail(HttpError(400, fmt::format("assertion \"{}\": {}", a.name, st.error().Message())));
    }
    if (a.sql.size() > 65536)
      return base::Fail(HttpError(400, fmt::format("assertion \"{}\" is too long", a.name)));
    d.assertions.push_back(std::move(a));
  }
  d.options = in.options;
  if (!d.options.row_counts.empty() && d.options.row_counts != "estimate") {
    return base::Fail(
        HttpError(400, "invalid row count mode (accepted: empty for exact counts, or \"estimate\")"));
  }
  // A backup method that offers no estimates falls back to exact counts without an error, since
  // the empty mode means exact.
  if (auto m = drivers::Method(job->method); m.found && !m.method.estimates) d.options.row_counts.clear();
  // The engines are compared only when the job names a server that can still be loaded; otherwise
  // there is nothing to compare the sandbox with.
  if (job->server_id > 0) {
    if (auto own = s.store->GetServer(job->server_id); own && EngineOf(*own) != EngineOf(*sandbox)) {
      const engine::Driver* drv = drivers::ForServer(*own);
      return base::Fail(HttpError(400, fmt::format("the sandbox {} is not a {} server like the job's",
                                                   sandbox->name, drv ? drv->Product() : EngineOf(*own))));
    }
  }
  // Out-of-range numbers are adjusted rather than refused: -3 threads are stored as 0 and 40 as
  // 32.
  if (d.options.threads < 1) d.options.threads = 0;
  if (d.options.threads > 32) d.options.threads = 32;
  if (d.options.max_rto_minutes < 1) d.options.max_rto_minutes = 0;
  d.notify_success = in.notify_success;
  d.notify_failure = in.notify_failure;
  return {};
}

// Builds the answer for one drill from the store, the runner and the scheduler. Keys such as
// last_run, next_at, same_server and problem are left out when there is nothing to say, so a
// client must treat them as optional. The runner and the scheduler may both be null.
Json Web::DrillView(const store::Drill& d) {
  Json v = Json::object();
  v["drill"] = d;
  v["running"] = s.runner != nullptr && s.runner->DrillRunning(d.id);
  if (auto last = s.store->LastDrillRun(d.id)) {
    Json l = Json::object();
    l["id"] = last->id;
    l["status"] = last->status;
    // A run without a backup run id shows null here, so the key itself is present in each
    // last_run.
    l["run_id"] = last->run_id ? Json(*last->run_id) : Json();
    l["run_dir"] = last->run_dir;
    l["started_at"] = store::TimeJson(last->started_at);
    l["finished_at"] = store::TimeJson(last->finished_at);
    l["restore_ms"] = last->restore_ms;
    l["summary"] = last->summary;
    l["error"] = last->error;
    // The checks' states tell a pass with warnings from a clean one.
    Json checks = Json::array();
    for (const auto& c : last->checks) checks.push_back(Json{{"kind", c.kind}, {"status", c.status}});
    l["checks"] = std::move(checks);
    v["last_run"] = std::move(l);
  }
  if (d.enabled && s.sched != nullptr) {
    // A default TimePoint means that the scheduler has no next start for this drill, and next_at
    // is then left out.
    if (TimePoint next = s.sched->NextDrill(d.id); next != TimePoint{}) v["next_at"] = store::TimeJson(next);
  }
  if (auto job = s.store->GetJob(d.job_id)) {
    if (auto sandbox = s.store->GetServer(d.target_server_id); sandbox && s.runner != nullptr) {
      v["same_server"] = s.runner->DrillOnSource(*job, *sandbox);
    }
    if (std::string why = runner::CheckDrillJob(*job); !why.empty()) v["problem"] = why;
  }
  return v;
}

namespace {

// Reloads the scheduler's entries after a change of the drills.
void ReloadSchedule(Server& s) {
  if (s.sched != nullptr) s.sched->Reload();
}

}  // namespace

base::Status Web::DrillsList(ResponseWriter& w, Request& r) {
  int64_t job_id = QueryInt(r, "job_id", 0);
  // A missing, malformed or negative job_id becomes 0, which is passed on as no filter. DrillView
  // then makes its own store lookups for each drill, so the cost grows with the length of the
  // list.
  auto drills = BRV_TRY(s.store->ListDrills(job_id > 0 ? job_id : 0));
  Json out = Json::array();
  for (const auto& d : drills) out.push_back(DrillView(d));
  WriteJSON(w, 200, out);
  return {};
}

// The order matters: the drill is checked, stored, and only then is the scheduler reloaded,
// because Reload is not handed the new drill. The audit entry follows the store write, so a
// refused drill leaves none.
base::Status Web::DrillCreate(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadBody(w, r, false));
  DrillInput in = BRV_TRY(ParseDrillInput(body));
  store::Drill d;
  BRV_TRY(ApplyDrill(in, d));
  BRV_TRY(s.store->CreateDrill(d));
  ReloadSchedule(s);
  Audit(r, "drill_create", "drill:" + d.name, fmt::format("job:{} sandbox:{}", d.job_id, d.target_server_id));
  // Read back so that the answer shows the stored row. The lookup relies on CreateDrill having put
  // the new id into d.
  store::Drill fresh = BRV_TRY(s.store->GetDrill(d.id));
  WriteJSON(w, 200, DrillView(fresh));
  return {};
}

base::Status Web::DrillGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Drill d = BRV_TRY(s.store->GetDrill(id));
  WriteJSON(w, 200, DrillView(d));
  return {};
}

base::Status Web::DrillUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // Starting from the stored drill keeps its id and whatever ApplyDrill does not set.
  store::Drill d = BRV_TRY(s.store->GetDrill(id));
  Json body = BRV_TRY(ReadBody(w, r, false));
  DrillInput in = BRV_TRY(ParseDrillInput(body));
  BRV_TRY(ApplyDrill(in, d));
  BRV_TRY(s.store->UpdateDrill(d));
  ReloadSchedule(s);
  Audit(r, "drill_update", "drill:" + d.name, "");
  store::Drill fresh = BRV_TRY(s.store->GetDrill(d.id));
  WriteJSON(w, 200, DrillView(fresh));
  return {};
}

base::Status Web::DrillDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Drill d = BRV_TRY(s.store->GetDrill(id));
  // A running drill is refused, so its definition is not removed from under it through this
  // handler.
  if (s.runner != nullptr && s.runner->DrillRunning(d.id)) {
    return base::Fail(HttpError(400, "the drill is running \xe2\x80\x94 cancel it first"));
  }
  BRV_TRY(s.store->DeleteDrill(d.id));
  ReloadSchedule(s);
  Audit(r, "drill_delete", "drill:" + d.name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::DrillRunNow(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Drill d = BRV_TRY(s.store->GetDrill(id));
  // 0 stands for no particular backup run. A body that cannot be used, or a run_id that is not an
  // integer, also leaves it at 0.
  int64_t run_id = 0;
  if (auto body = ReadBody(w, r, true); body && body->is_object()) {
    if (const Json* v = Key(*body, "run_id"); v != nullptr && v->is_number_integer())
      run_id = v->get<int64_t>();
  }
  if (s.runner == nullptr) return base::Fail(HttpError(503, "the task runner is not available"));
  // The id in the path is only known to exist at the moment of the lookup above; StartDrill can
  // still report it as gone, which is why ErrNotFound is mapped below.
  auto started = s.runner->StartDrill(d.id, run_id, "manual", Caller(r).user.username);
  if (!started) {
    const base::Error& e = started.error();
    // A drill already running answers 409 and a draining runner 503, so a client can tell a clash
    // from a pause. Errors not listed here become 400 with the runner's own message.
    if (base::Is(e, runner::ErrDrillRunning())) return base::Fail(HttpError(409, e.Message()));
    if (base::Is(e, runner::ErrDraining())) return base::Fail(HttpError(503, e.Message()));
    if (base::Is(e, store::ErrNotFound())) return base::Fail(HttpError(404, "not found"));
    return base::Fail(HttpError(400, e.Message()));
  }
  Audit(r, "drill_run", "drill:" + d.name, fmt::format("run:{}", started->run_id.value_or(0)));
  WriteJSON(w, 200, Json(*started));
  return {};
}

base::Status Web::DrillRunsList(ResponseWriter& w, Request& r) {
  store::DrillRunFilter f;
  f.drill_id = std::max<int64_t>(0, QueryInt(r, "drill_id", 0));
  f.job_id = std::max<int64_t>(0, QueryInt(r, "job_id", 0));
  f.run_id = std::max<int64_t>(0, QueryInt(r, "run_id", 0));
  int64_t limit = QueryInt(r, "limit", 50);
  // A limit outside 1 to 500 falls back to 50 instead of being cut to the nearest bound, so 501
  // gives 50 rows and not 500.
  f.limit = limit < 1 || limit > 500 ? 50 : static_cast<int>(limit);
  f.offset = std::max<int64_t>(0, QueryInt(r, "offset", 0));
  auto page = BRV_TRY(s.store->ListDrillRuns(f));
  Json items = Json::array();
  for (const auto& dr : page.items) items.push_back(dr);
  WriteJSON(w, 200, Json{{"items", std::move(items)}, {"total", page.total}});
  return {};
}

base::Status Web::DrillRunGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::DrillRun dr = BRV_TRY(s.store->GetDrillRun(id));
  Json out = Json::object();
  out["drill_run"] = dr;
  if (s.runner != nullptr) {
    // Runner tasks are keyed by the drill run's id, not the drill's: run 7 is "drill:7". The task
    // key is present only while the runner still knows that task.
    if (auto task = s.runner->Task(fmt::format("drill:{}", id))) out["task"] = *task;
  }
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::DrillRunLog(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // Without a runner the path is put together here, as data_dir/logs/drill-7.log for run 7. It has
  // to name the same file as the runner's DrillLogPath.
  std::string path =
      s.runner != nullptr
          ? s.runner->DrillLogPath(id)
          : (std::filesystem::path(s.cfg.data_dir) / "logs" / fmt::format("drill-{}.log", id)).string();
  int64_t offset = QueryInt(r, "offset", 0);
  // tail=1 overrides any offset in the query. The answer's next value is the chunk's own position,
  // for the client to send as the following offset.
  if (r.url.Query().Get("tail") == "1") offset = -kLogTail;
  auto chunk = BRV_TRY(tasklog::ReadChunk(path, offset, kLogChunk));
  WriteJSON(w, 200, Json{{"data", chunk.text}, {"next", chunk.next}});
  return {};
}

base::Status Web::DrillRunCancel(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // A missing runner and a Cancel that finds nothing to stop give the same answer. The id is that
  // of the run, as in DrillRunGet.
  if (s.runner == nullptr || !s.runner->Cancel(fmt::format("drill:{}", id))) {
    return base::Fail(HttpError(400, "the drill is no longer running"));
  }
  Audit(r, "drill_cancel", fmt::format("drill_run:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
