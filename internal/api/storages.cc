// The storages: the type table, list, read, create, update, delete, tests, browsing, usage and
// import. Secrets leave the server only as the mask "__SECRET_UNCHANGED__" and are merged back on save; one
// routine (BuildStorage) checks every storage that is saved or tested.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/context.h"
#include "internal/runner/runner.h"
#include "internal/storage/oauth.h"
#include "internal/storage/storage.h"
#include "internal/storage/types.h"
#include "internal/store/json_text.h"

namespace brevane::api {

namespace {

// Manages storages from request to store: the body is read into this struct, BuildStorage combines
// it with the stored record and checks it, and the result is saved or tested. StorageCreate,
// StorageUpdate and StorageTestUnsaved share that path; the other handlers begin with a stored
// record or the type table. Work on the remote side goes through BackendOf, with a time limit on
// each call. A failed connection test is a normal answer, status 200 with ok false, whereas browse
// and import failures are returned as request errors. Replies that include the configuration are
// built by StorageView, which masks it.
struct StorageInput {
  int64_t id = 0;
  std::string name, type;
  storage::Settings config;
};

base::Result<StorageInput> ReadStorageInput(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  CanonicalKeys(body, {"id", "name", "type", "config"});
  StorageInput in;
  // A missing or null key leaves the default empty string, while a value of another type is an
  // error. Whether a name is required is decided later, by BuildStorage.
  auto text = [&](const char* key, std::string& dst) -> base::Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(JSONTypeError(*it, key, "string"));
    dst = it->get<std::string>();
    return {};
  };
  BRV_TRY(text("name", in.name));
  BRV_TRY(text("type", in.type));
  if (auto it = body.find("id"); it != body.end() && !it->is_null()) {
    // A number written with a fraction, such as 3.0, is refused too, since the JSON library stores
    // it as a floating-point value.
    if (!it->is_number_integer()) return base::Fail(JSONTypeError(*it, "id", "int"));
    in.id = it->get<int64_t>();
  }
  if (auto it = body.find("config"); it != body.end()) in.config = BRV_TRY(StringMapFrom(*it, "config"));
  return in;
}

bool AdminOnlyType(std::string_view t) { return t == "local" || t == "rclone"; }

}  // namespace

// Checks and normalises a storage that is about to be saved or tested.
static base::Result<store::Storage> BuildStorage(Web& web, const Request& r, const StorageInput& in,
                                                 const std::optional<store::Storage>& stored) {
  // This has to come first: the type definition is dereferenced without another check further
  // down.
  if (storage::GetType(in.type) == nullptr) return base::Fail(Bad("invalid storage type"));
  bool admin = Caller(r).user.role == "admin";
  // The stored type counts as well as the new one, so an operator cannot take over an admin's
  // local storage by changing its type.
  if (!admin && (AdminOnlyType(in.type) || (stored && AdminOnlyType(stored->type))))
    return base::Fail(HttpError(403, "only admins can configure local-directory or custom rclone storage"));
  // Starting from the stored record keeps the fields the form does not carry.
  store::Storage st = stored ? *stored : store::Storage{};
  st.name = TrimSpace(in.name);
  st.type = in.type;
  // Secrets are carried over just within one type. After a change of type the previous settings
  // count as empty, so nothing entered for the old type reaches the new one.
  bool same_type = stored && stored->type == in.type;
  const storage::Settings empty;
  const storage::Settings& previous = same_type ? stored->config : empty;
  if (same_type) {
    // Looks at the settings as sent, before the merge below fills in the stored secrets;
    // afterwards a secret typed anew could not be told from a kept one.
    if (auto ok = storage::RequireSecretsOnMove(in.type, in.config, previous); !ok)
      return base::Fail(Bad(ok.error().Message()));
  }
  storage::Settings merged = storage::MergeSecrets(in.type, in.config, previous);
  const std::set<std::string> secret_keys = storage::SecretKeys(in.type);
  // The token has its own normal form. Other secrets keep their blanks, since a password may begin
  // or end with one, but a key ending in "url" is trimmed even when it is secret.
  for (auto& [key, value] : merged) {
    if (key == "token")
      value = storage::NormalizeToken(value);
    else if (!secret_keys.contains(key) || key.ends_with("url"))  // other secrets are kept exactly as typed
      value = TrimSpace(value);
  }
  if (auto ok = storage::RefuseURLCredentials(*storage::GetType(in.type), merged); !ok)
    return base::Fail(Bad(ok.error().Message()));
  // Tests the merged settings, which are what would be saved, rather than the request alone.
  if (in.type == "s3" && merged["access_key_id"].empty() && !admin)
    return base::Fail(HttpError(403,
                                "only admins can configure S3 storage without an access key (it uses the "
                                "host's own cloud credentials)"));
  if (st.name.empty()) return base::Fail(Bad("storage name is required"));
  BRV_TRY(CheckName(st.name, "storage name"));
  if (auto ok = storage::Validate(in.type, merged); !ok) return base::Fail(Bad(ok.error().Message()));
  // Looking up the drive needs a network call, so it runs after the local checks and is skipped
  // when a drive ID was given. A failed lookup is not reported by itself: the ID stays empty and
  // the check below answers.
  if (in.type == "onedrive" && merged["drive_id"].empty()) {
    std::string access = storage::AccessTokenFrom(merged["token"]);
    if (!access.empty()) {
      auto info = storage::DiscoverOneDrive(base::WithTimeout(r.Context(), std::chrono::seconds(15)), access);
      if (info) {
        merged["drive_id"] = info->drive_id;
        merged["drive_type"] = info->drive_type;
      }
    }
    if (merged["drive_id"].empty())
      return base::Fail(
          Bad("could not determine the OneDrive Drive ID — authorize again or enter the Drive ID"));
  }
  // The merged settings are moved away here, so nothing after this line may use them.
  st.config = std::move(merged);
  (void)web;
  return st;
}

namespace {

base::Result<std::unique_ptr<storage::Backend>> BackendOf(Server& s, const store::Storage& st) {
  // The storage manager may be absent. Callers then get an ordinary error, which StorageView shows
  // as config_error instead of failing the list.
  if (s.storage == nullptr)
    return base::Fail(base::Error(base::ErrorKind::kInvalid, "storage backends are not available"));
  return s.storage->Get(st);
}

// The view; with_in_use false leaves out its last member, in_use.
Json StorageView(Server& s, const store::Storage& st, bool with_config, bool with_in_use = true) {
  Json v = Json::object();
  v["id"] = st.id;
  v["name"] = st.name;
  v["type"] = st.type;
  const storage::TypeDef* t = storage::GetType(st.type);
  // A type missing from the table is shown under its raw name, so its record can still be listed.
  v["type_label"] = t ? t->label : st.type;
  Json times = st;  // the record's own time and test keys
  // A key the record's JSON lacks becomes null, so clients find the same members in each view.
  for (const char* k : {"created_at", "updated_at", "last_test_at", "last_test_ok", "last_test_msg"})
    v[k] = times.contains(k) ? times[k] : Json(nullptr);
  // Building the backend may fail on bad settings. The view is still returned, with an empty
  // description and the reason, so that the storage can be opened and corrected.
  auto backend = BackendOf(s, st);
  v["describe"] = backend ? (*backend)->Describe() : std::string();
  if (!backend) v["config_error"] = backend.error().Message();
  if (with_config) {
    Json c = Json::object();
    for (const auto& [k, val] : storage::Masked(st.type, st.config)) c[k] = val;
    v["config"] = c;
  }
  // StoragesList relies on in_use being the last member: it takes the view without it and appends
  // its own. A member added after this point would be missing from the list.
  if (!with_in_use) return v;
  Json in_use = Json::array();
  // A failed lookup shows as an empty list here. StorageDelete asks the store again and stops on
  // an error, so it does not depend on this value.
  if (auto names = s.store->StorageInUse(st.id))
    for (const auto& n : *names) in_use.push_back(n);
  v["in_use"] = in_use;
  return v;
}

base::Result<std::string> TestStorage(Server& s, const base::ContextPtr& ctx, const store::Storage& st) {
  auto backend = BRV_TRY(BackendOf(s, st));
  return backend->Test(base::WithTimeout(ctx, std::chrono::seconds(120)));
}

}  // namespace

base::Status Web::StorageTypes(ResponseWriter& w, Request&) {
  Json types = Json::array();
  for (const auto& t : storage::Types()) types.push_back(t);
  // Without a base URL no callback address can be formed, and the empty text tells the UI so.
  std::string base = BaseURL();
  WriteJSON(w, 200,
            Json{{"types", types}, {"oauth_callback", base.empty() ? "" : base + "/api/oauth/callback"}});
  return {};
}

base::Status Web::StoragesList(ResponseWriter& w, Request&) {
  // The same bytes as the JSON array of the views. A storage of a fleet is the target of thousands
  // of jobs: their names (in_use, the view's last member) are written as text after the rest of
  // the view, and requests that come while the list of this content of the catalogue is being
  // made get that one, from the one shared text.
  auto make = [&]() -> base::Result<std::string> {
    auto list = BRV_TRY(s.store->ListStorages());
    // One query fetches the job names for the whole list, where a full StorageView would ask once
    // per storage. If it fails, the storages are listed with no names.
    auto in_use = s.store->StoragesInUse();
    std::string out = "[";
    for (const auto& st : list) {
      Json v = StorageView(s, st, false, false);
      std::string text = store::DumpJSON(v);
      // For example {"id":1,"name":"a"} loses its brace, gets ,"in_use":["job"] appended and is
      // closed again below.
      text.pop_back();  // the closing brace: in_use follows
      // The text already holds the opening bracket, so a length above 1 means that a storage has
      // been written and a comma is due.
      if (out.size() > 1) out += ',';
      out += text;
      out += ",\"in_use\":[";
      const std::vector<std::string>* names = nullptr;
      if (in_use) {
        if (auto it = in_use->find(st.id); it != in_use->end()) names = &it->second;
      }
      for (size_t i = 0; names != nullptr && i < names->size(); ++i) {
        if (i > 0) out += ',';
        // Job names are free text, so they are escaped as JSON strings and not just put between
        // quotation marks.
        store::AppendJSONString(out, (*names)[i]);
      }
      out += "]}";
    }
    out += "]\n";
    return out;
  };
  // The key contains the store's content epoch, so text built for one epoch is not handed to a
  // request that sees a later one.
  auto text = BRV_TRY(shared.Get(SharedBuilds::Key("storages", s.store->ContentEpoch()), make));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  WriteShared(w, std::move(text));
  return {};
}

base::Status Web::StorageGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Storage st = BRV_TRY(s.store->GetStorage(id));
  WriteJSON(w, 200, StorageView(s, st, true));
  return {};
}

base::Status Web::StorageCreate(ResponseWriter& w, Request& r) {
  StorageInput in = BRV_TRY(ReadStorageInput(w, r));
  store::Storage st = BRV_TRY(BuildStorage(*this, r, in, std::nullopt));
  // A new record never takes an id from the request. CreateStorage fills in the real one, which
  // the read below uses.
  st.id = 0;
  if (auto ok = s.store->CreateStorage(st); !ok) return base::Fail(UniqueOr(ok.error(), "storage"));
  Audit(r, "storage_create", "storage:" + st.name, st.type);
  // Reads the record back so that the reply shows what the store holds, including the times it
  // sets.
  store::Storage stored = BRV_TRY(s.store->GetStorage(st.id));
  WriteJSON(w, 200, StorageView(s, stored, true));
  return {};
}

base::Status Web::StorageUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  StorageInput in = BRV_TRY(ReadStorageInput(w, r));
  // The old record is needed before the build: it supplies the kept secrets and its type takes
  // part in the admin check.
  store::Storage old = BRV_TRY(s.store->GetStorage(id));
  store::Storage st = BRV_TRY(BuildStorage(*this, r, in, old));
  // The id in the path decides which record is written; one in the body has no effect on an
  // update.
  st.id = id;
  if (auto ok = s.store->UpdateStorage(st); !ok) return base::Fail(UniqueOr(ok.error(), "storage"));
  Audit(r, "storage_update", "storage:" + st.name, st.type);
  store::Storage stored = BRV_TRY(s.store->GetStorage(id));
  WriteJSON(w, 200, StorageView(s, stored, true));
  return {};
}

base::Status Web::StorageDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // Read before the deletion because the audit entry needs the name, and so that an unknown id
  // fails early.
  store::Storage st = BRV_TRY(s.store->GetStorage(id));
  // An error in this lookup ends the request, so a storage is not deleted while its use is
  // unknown.
  auto jobs = BRV_TRY(s.store->StorageInUse(id));
  if (!jobs.empty())
    return base::Fail(Bad(fmt::format("storage is in use by job(s): {}", fmt::join(jobs, ", "))));
  BRV_TRY(s.store->DeleteStorage(id));
  Audit(r, "storage_delete", "storage:" + st.name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::StorageTest(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Storage st = BRV_TRY(s.store->GetStorage(id));
  // The outcome, good or bad, is recorded with the storage before the reply, and the result of
  // that write is ignored: the caller still gets the test's answer.
  auto msg = TestStorage(s, r.Context(), st);
  (void)s.store->UpdateStorageTest(id, msg.has_value(), msg ? *msg : msg.error().Message());
  if (msg)
    WriteJSON(w, 200, Json{{"ok", true}, {"message", *msg}});
  else
    WriteJSON(w, 200, Json{{"ok", false}, {"error", msg.error().Message()}});
  return {};
}

base::Status Web::StorageTestUnsaved(ResponseWriter& w, Request& r) {
  StorageInput in = BRV_TRY(ReadStorageInput(w, r));
  std::optional<store::Storage> stored;
  if (in.id > 0) {
    // An id that cannot be read is treated like a new storage, so there are no stored secrets to
    // merge and the form has to supply them.
    if (auto got = s.store->GetStorage(in.id)) stored = std::move(*got);
  }
  if (TrimSpace(in.name).empty()) in.name = "test";
  auto st = BuildStorage(*this, r, in, stored);
  if (!st) {
    // Refusals from the checks are also sent as a failed test, so the form shows them in the same
    // place as a connection error. The text of an HttpError is preferred when there is one.
    std::string text = FindHttpError(st.error()) ? FindHttpError(st.error())->msg : st.error().Message();
    WriteJSON(w, 200, Json{{"ok", false}, {"error", text}});
    return {};
  }
  // Unlike StorageTest, this leaves the stored test result alone, since the settings tried here
  // may differ from the saved ones.
  auto msg = TestStorage(s, r.Context(), *st);
  if (msg)
    WriteJSON(w, 200, Json{{"ok", true}, {"message", *msg}});
  else
    WriteJSON(w, 200, Json{{"ok", false}, {"error", msg.error().Message()}});
  return {};
}

base::Status Web::StorageBrowse(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Storage st = BRV_TRY(s.store->GetStorage(id));
  auto backend = BackendOf(s, st);
  if (!backend) return base::Fail(Bad(backend.error().Message()));
  const std::string raw = r.url.Query().Get("path");
  // A ".." element is refused outright rather than clamped at the storage's root, so a request
  // that tries to climb out is told so instead of being shown another folder.
  for (size_t start = 0; start <= raw.size();) {
    size_t end = raw.find_first_of("/\\", start);
    if (end == std::string::npos) end = raw.size();
    // Compares whole elements between slashes or backslashes: "a/../b" is refused, while "a..b" is
    // an ordinary name.
    if (std::string_view(raw).substr(start, end - start) == "..") return base::Fail(Bad("invalid path"));
    // After the last element this lies one past the length of the text, which ends the loop. A
    // path that ends in a slash gets one more round with an empty element.
    start = end + 1;
  }
  auto path = storage::CleanRel(raw);
  if (!path) return base::Fail(Bad("invalid path"));
  // Passes the cleaned path, not the raw one, and the reply returns that same path so the UI shows
  // the folder that was really listed.
  auto entries = (*backend)->List(base::WithTimeout(r.Context(), std::chrono::seconds(90)), *path);
  if (!entries) return base::Fail(Bad(entries.error().Message()));
  Json list = Json::array();
  for (const auto& e : *entries) list.push_back(e);
  WriteJSON(w, 200, Json{{"path", *path}, {"entries", list}});
  return {};
}

base::Status Web::StorageUsage(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Storage st = BRV_TRY(s.store->GetStorage(id));
  auto backend = BackendOf(s, st);
  if (!backend) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", backend.error().Message()}});
    return {};
  }
  auto u = (*backend)->About(base::WithTimeout(r.Context(), std::chrono::seconds(60)));
  if (!u) {
    // The backend's own error is replaced by a fixed text, because having no usage figures is
    // treated as a normal answer and not as a fault.
    WriteJSON(w, 200, Json{{"ok", false}, {"error", "this storage does not report usage"}});
    return {};
  }
  WriteJSON(w, 200, Json{{"ok", true}, {"usage", *u}});
  return {};
}

base::Status Web::StorageImport(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  if (s.runner == nullptr) return base::Fail(Bad("the task runner is not available"));
  // The import gets ten minutes, far more than the other calls, and is bound to the request's
  // context, so it is not a background task.
  auto res = s.runner->ImportFromStorage(base::WithTimeout(r.Context(), std::chrono::minutes(10)), id);
  if (!res) return base::Fail(Bad(res.error().Message()));
  // The storage record is not loaded here, so the audit entry names the storage by its id, unlike
  // the entries for create, update and delete.
  Audit(r, "storage_import", "storage:" + std::to_string(id),
        fmt::format("imported={} linked={}", res->imported, res->linked));
  WriteJSON(w, 200, Json(*res));
  return {};
}

}  // namespace brevane::api
