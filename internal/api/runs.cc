// Backup runs and restores over JSON: the paged run list, the run detail with its task, drills,
// dependents and chain, the task logs in chunks, cancel, verify, copy, delete, the restore check
// and start, and the restore list, detail, log and cancel.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/restore.h"
#include "internal/runner/runner.h"
#include "internal/store/drills.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::api {

namespace {

// The runner's refusals of start, delete and check are the client's to read: 400 with the text,
// unless the failure already carries its own status; a start refused while an update drains the
// runner is the server's, for a minute: 503.
base::Error Refused(const base::Error& e) {
  if (FindHttpError(e)) return e;
  if (base::Is(e, base::ErrorKind::kDraining)) return HttpError(503, e.Message());
  return HttpError(400, e.Message());
}

// An optional body: its decoding errors are ignored and the defaults apply.
Json OptionalBody(ResponseWriter& w, Request& r) {
  auto b = ReadJSONObject(w, r);
  return b ? *b : Json::object();
}

template <class T>
T Value(const Json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return def;
  }
}

// Refuses a restore that would write into a database the target server already has.
base::Status NeedNoOverwrite(const Server& s, Request& r, int64_t run_id, const store::Run& run,
                             const runner::RestoreRequest& req) {
  // A run that cannot be restored at all is refused by the runner, in its own words.
  if (!store::IsGood(run.status)) return {};
  base::ContextPtr ctx = base::WithTimeout(r.Context(), std::chrono::seconds(30));
  auto check = s.runner->CheckRestoreTarget(ctx, run_id, req.target_server_id);
  // A run or server that cannot be read, or a target of another engine, is the runner's to refuse
  // with its own words; only a target that cannot be looked at must not be written unconfirmed.
  if (!check) return {};
  if (!check->ok) {
    if (!check->error.starts_with("could not connect")) return {};
    return base::Fail(HttpError(400, fmt::format("could not tell whether the target databases exist: {} "
                                                 "\xe2\x80\x94 type RESTORE to confirm the overwrite",
                                                 check->error)));
  }
  std::vector<std::string> hit;
  for (const auto& name : runner::RestoreTargetNames(run, req)) {
    for (const auto& e : check->existing) {
      // Compared without letter case: a server that folds names would write into the same one.
      if (ToLower(e) == ToLower(name)) {
        hit.push_back(name);
        break;
      }
    }
  }
  if (hit.empty()) return {};
  std::string list;
  for (const auto& h : hit) list += (list.empty() ? "" : ", ") + h;
  return base::Fail(HttpError(
      400,
      fmt::format("the target server already has {} {} \xe2\x80\x94 type RESTORE to confirm the overwrite",
                  hit.size() == 1 ? "database" : "databases", list)));
}

// A time of the run list's date range: an RFC 3339 time, or empty for no bound.
base::Result<TimePoint> QueryInstant(const Request& r, std::string_view key) {
  const std::string v = TrimSpace(r.url.Query().Get(key));
  if (v.empty()) return TimePoint();
  auto t = base::ParseRFC3339(v);
  if (!t)
    return base::Fail(HttpError(
        400, fmt::format("invalid {} {} \xe2\x80\x94 use an RFC 3339 time such as 2026-12-01T00:00:00Z", key,
                         base::Quote(v))));
  return *t;
}

}  // namespace

base::Status Web::SendLog(ResponseWriter& w, Request& r, const std::string& path) {
  int64_t offset = QueryInt(r, "offset", 0);
  if (r.url.Query().Get("tail") == "1") offset = -204800;
  auto chunk = BRV_TRY(tasklog::ReadChunk(path, offset, 524288));
  WriteJSON(w, 200, Json{{"data", chunk.text}, {"next", chunk.next}});
  return {};
}

namespace {

enum RunQ {
  kRunJob,
  kRunStatus,
  kRunMethod,
  kRunSearch,
  kRunServer,
  kRunStorage,
  kRunType,
  kRunSince,
  kRunUntil,
  kRunLive,
  kRunLimit,
  kRunOffset,
  kRunParams
};
constexpr std::array<QueryParam, kRunParams> kRunListQuery = {{
    {"job_id", ""},
    {"status", "queued, running, success, partial, failed, canceled or deleted"},
    {"method", ""},
    {"q", "job, server, uuid or folder name"},
    {"server_id", "the job's database server"},
    {"storage_id", "runs with a copy on that storage"},
    {"type", "full, incremental or differential"},
    {"since", "an RFC 3339 time: runs started at or after it"},
    {"until", "an RFC 3339 time: runs started before it"},
    {"live", "1: leave out deleted runs"},
    {"limit", "1 to 1000, default 50"},
    {"offset", ""},
}};
constexpr std::string_view Q(RunQ p) { return kRunListQuery[p].name; }

}  // namespace

std::span<const QueryParam> RunListQuery() { return kRunListQuery; }

base::Status Web::RunsList(ResponseWriter& w, Request& r) {
  const auto q = r.url.Query();
  store::RunFilter f;
  f.job_id = QueryInt(r, Q(kRunJob), 0);
  f.status = q.Get(Q(kRunStatus));
  f.method = q.Get(Q(kRunMethod));
  f.search = TrimSpace(q.Get(Q(kRunSearch)));
  int64_t limit = QueryInt(r, Q(kRunLimit), 50);
  f.limit = limit < 1 || limit > 1000 ? 50 : static_cast<int>(limit);
  f.offset = std::max<int64_t>(0, QueryInt(r, Q(kRunOffset), 0));
  f.only_live = q.Get(Q(kRunLive)) == "1";
  f.server_id = BRV_TRY(StrictQueryNumber(r, Q(kRunServer), 0, 0, 0, "use a whole number of 0 or more"));
  f.storage_id = BRV_TRY(StrictQueryNumber(r, Q(kRunStorage), 0, 0, 0, "use a whole number of 0 or more"));
  f.type = TrimSpace(q.Get(Q(kRunType)));
  if (!f.type.empty() && !store::Parse<store::RunType>(f.type))
    return base::Fail(
        HttpError(400, fmt::format("invalid type {} \xe2\x80\x94 use one of {}", base::Quote(f.type),
                                   store::AllowedValues<store::RunType>())));
  f.since = BRV_TRY(QueryInstant(r, Q(kRunSince)));
  f.until = BRV_TRY(QueryInstant(r, Q(kRunUntil)));
  if (f.since.time_since_epoch().count() != 0 && f.until.time_since_epoch().count() != 0 && f.since > f.until)
    return base::Fail(HttpError(400, fmt::format("invalid date range: since {} is after until {}",
                                                 base::Quote(TrimSpace(q.Get(Q(kRunSince)))),
                                                 base::Quote(TrimSpace(q.Get(Q(kRunUntil)))))));
  // The page is written as text directly: the same bytes as the JSON value of items and total,
  // without building that value for every run first; while the catalogue stays unchanged the
  // store hands back the text it kept. A client that goes away stops the read (a search of text
  // that most runs hold reads a fleet's runs).
  store::StopReadsWith stop(r.Context());
  std::string body = BRV_TRY(s.store->ListRunsText(f, [](const store::RunPage& page) {
    std::string out = "{\"items\":[";
    out.reserve(page.items.size() * 1536);
    for (size_t i = 0; i < page.items.size(); ++i) {
      if (i > 0) out += ',';
      store::AppendJSON(out, page.items[i]);
    }
    out += "],\"total\":";
    out += std::to_string(page.total);
    out += "}\n";
    return out;
  }));
  WriteJSONText(w, 200, body);
  return {};
}

base::Status Web::RunGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // The page's reads share one reader and one snapshot.
  auto together = s.store->ReadTogether();
  store::Run run = BRV_TRY(s.store->GetRun(id));
  Json out = Json::object();
  out["run"] = run;
  if (s.runner != nullptr) {
    for (const char* kind : {"backup", "verify", "copy"}) {
      if (auto t = s.runner->Task(fmt::format("{}:{}", kind, id))) {
        Json tj;
        to_json(tj, *t);
        out["task"] = tj;
        break;
      }
    }
  }
  store::DrillRunFilter df;
  df.run_id = id;
  df.limit = 20;
  if (auto page = s.store->ListDrillRuns(df)) {
    Json list = Json::array();
    for (const auto& d : page->items) list.push_back(d);
    out["drill_runs"] = list;
  }
  if (run.job_id) {
    if (auto drills = s.store->ListDrills(*run.job_id)) {
      Json list = Json::array();
      for (const auto& d : *drills) {
        // Drill tasks are keyed by the drill run's id, so the drill's own state comes from the
        // runner's set of running drills.
        bool busy = s.runner != nullptr && s.runner->DrillRunning(d.id);
        list.push_back(Json{
            {"id", d.id}, {"name", d.name}, {"target_server_name", d.target_server_name}, {"running", busy}});
      }
      out["drills"] = list;
    }
  }
  if (auto deps = s.store->DependentIds(id)) {
    Json list = Json::array();
    for (int64_t d : *deps) {
      if (d != id) list.push_back(d);
    }
    out["dependents"] = list;
  }
  if (run.type == store::RunType::kIncremental || run.type == store::RunType::kDifferential) {
    // The run and its parents up to the full one (at most 500), oldest first, read in one
    // statement; a failed read shows the run alone.
    std::vector<store::RunLink> chain;
    if (auto links = s.store->ParentLinks(id, 500); links && !links->empty()) chain = std::move(*links);
    if (chain.empty())
      chain.push_back(
          store::RunLink{run.id, std::string(run.type.text()), run.dir_name, std::string(run.status.text())});
    Json list = Json::array();
    for (const auto& c : chain)
      list.push_back(Json{{"id", c.id}, {"type", c.type}, {"dir_name", c.dir_name}, {"status", c.status}});
    out["chain"] = list;
  }
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::RunLog(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(NeedRunner(s));
  return SendLog(w, r, s.runner->RunLogPath(id));
}

base::Status Web::RunCancel(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  if (s.runner == nullptr ||
      (!s.runner->Cancel(fmt::format("backup:{}", id)) && !s.runner->Cancel(fmt::format("verify:{}", id))))
    return base::Fail(HttpError(400, "the task is no longer running"));
  Audit(r, "run_cancel", fmt::format("run:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::RunVerify(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  Json body = OptionalBody(w, r);
  BRV_TRY(NeedRunner(s));
  if (auto st = s.runner->StartVerify(id, Value<int64_t>(body, "location_id", 0)); !st)
    return base::Fail(HttpError(400, st.error().Message()));
  Audit(r, "run_verify", fmt::format("run:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::RunCopy(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  int64_t storage_id = 0;
  BRV_TRY(ReadJSON(w, r, {{"storage_id", &storage_id}}));
  BRV_TRY(NeedRunner(s));
  if (auto st = s.runner->StartCopy(id, storage_id); !st) return base::Fail(Refused(st.error()));
  Audit(r, "run_copy", fmt::format("run:{}", id), fmt::format("storage:{}", storage_id));
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::RunDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  Json body = OptionalBody(w, r);
  int64_t location_id = Value<int64_t>(body, "location_id", 0);
  bool cascade = Value<bool>(body, "cascade", false);
  store::Run run = BRV_TRY(s.store->GetRun(id));
  BRV_TRY(NeedRunner(s));
  // The runner refuses to delete a run that others depend on unless asked to cascade, also when
  // only one copy is named: deleting the last good copy by its id would orphan the chain as surely
  // as deleting them all.
  base::ContextPtr ctx = base::WithTimeout(r.Context(), std::chrono::minutes(15));
  if (auto st = s.runner->DeleteRun(ctx, id, location_id, cascade); !st)
    return base::Fail(Refused(st.error()));
  Audit(r, "run_delete", fmt::format("run:{}", id),
        fmt::format("{} {} location={}", run.job_name, run.dir_name, location_id));
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::RunRestoreCheck(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  int64_t server_id = 0;
  BRV_TRY(ReadJSON(w, r, {{"target_server_id", &server_id}}));
  BRV_TRY(NeedRunner(s));
  base::ContextPtr ctx = base::WithTimeout(r.Context(), std::chrono::seconds(30));
  auto check = s.runner->CheckRestoreTarget(ctx, id, server_id);
  if (!check) return base::Fail(Refused(check.error()));
  Json out;
  runner::to_json(out, *check);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::RunRestore(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  Json body = BRV_TRY(ReadJSONObject(w, r));
  std::string confirm;
  if (auto it = body.find("confirm"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(JSONTypeError(*it, "confirm", "string"));
    confirm = it->get<std::string>();
    body.erase("confirm");
  }
  runner::RestoreRequest req;
  try {
    runner::from_json(body, req);
  } catch (const std::exception&) {
    return base::Fail(JSONError("a field of the restore request holds a value of the wrong type"));
  }
  store::Run run = BRV_TRY(s.store->GetRun(id));
  const bool admin = Caller(r).user.role == "admin";
  drivers::MethodMatch m = drivers::Method(run.method);
  if (m.found && m.method.physical && req.apply && !admin)
    return base::Fail(HttpError(403, "only admins can replace the datadir"));
  if (!TrimSpace(req.target_dir).empty() && !admin)
    return base::Fail(HttpError(403, "only admins can choose a custom extraction directory"));
  const bool confirmed = TrimSpace(confirm) == "RESTORE";
  if ((req.drop_existing || req.apply) && !confirmed)
    return base::Fail(HttpError(400, "type RESTORE to confirm the overwrite"));
  BRV_TRY(NeedRunner(s));
  // While an update drains the runner the restore is refused anyway: the server's 503, before
  // anything is asked of the target.
  if (s.runner->IsDraining()) return base::Fail(Refused(runner::ErrDraining()));
  // Restoring into a database that exists replaces its same-named tables even without
  // drop_existing: that is an overwrite too, and needs the same typed confirmation.
  if (!confirmed && !(m.found && m.method.physical) && req.target_server_id > 0)
    BRV_TRY(NeedNoOverwrite(s, r, id, run, req));
  auto rec = s.runner->StartRestore(id, req, Caller(r).user.id, Caller(r).user.username);
  if (!rec) return base::Fail(Refused(rec.error()));
  std::string names;
  for (const auto& d : runner::RestoreTargetNames(run, req)) names += (names.empty() ? "" : ",") + d;
  std::string renames;
  for (const auto& [from, to] : req.rename) {
    if (TrimSpace(to).empty() || TrimSpace(to) == from) continue;
    renames += fmt::format("{}{}→{}", renames.empty() ? "" : ",", from, TrimSpace(to));
  }
  Audit(r, "restore_start", fmt::format("run:{}", id),
        fmt::format("{} {} → {} databases={} rename={} drop_existing={}", run.job_name, run.dir_name,
                    rec->target_server_name, names, renames, req.drop_existing ? "true" : "false"));
  WriteJSON(w, 200, Json(*rec));
  return {};
}

base::Status Web::RestoresList(ResponseWriter& w, Request& r) {
  int64_t limit = QueryInt(r, "limit", 50);
  if (limit < 1 || limit > 500) limit = 50;
  auto page =
      BRV_TRY(s.store->ListRestores(static_cast<int>(limit), std::max<int64_t>(0, QueryInt(r, "offset", 0))));
  Json items = Json::array();
  for (const auto& x : page.items) items.push_back(x);
  WriteJSON(w, 200, Json{{"items", std::move(items)}, {"total", page.total}});
  return {};
}

base::Status Web::RestoreGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Restore rec = BRV_TRY(s.store->GetRestore(id));
  Json out = Json::object();
  out["restore"] = rec;
  if (s.runner != nullptr) {
    if (auto t = s.runner->Task(fmt::format("restore:{}", id))) {
      Json tj;
      to_json(tj, *t);
      out["task"] = tj;
    }
  }
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::RestoreLog(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(NeedRunner(s));
  return SendLog(w, r, s.runner->RestoreLogPath(id));
}

base::Status Web::RestoreCancel(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  if (s.runner == nullptr || !s.runner->Cancel(fmt::format("restore:{}", id)))
    return base::Fail(HttpError(400, "the task is no longer running"));
  Audit(r, "restore_cancel", fmt::format("restore:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
