// The notification channels: the type table, list, save, delete and the test message of a saved
// channel or of a form's unsaved values. Secret fields leave the server only as the mask
// "__SECRET_UNCHANGED__".

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/context.h"
#include "internal/notify/digest.h"
#include "internal/notify/notify.h"
#include "internal/storage/types.h"

namespace brevane::api {

namespace {

// Turns the JSON of a channel form into a channel record and back into an answer. A form body is
// parsed by ReadChannelInput, then BuildChannel merges it with the saved row, if one was found,
// and validates the result. Saving stores that record; the unsaved test, the chat lookup and the
// digest use it in memory without storing it. Records answered to the client pass through
// ChannelView, whose mask BuildChannel accepts back as "keep the saved value". In the trial
// handlers a rejected form or failed delivery is a 200 answer with ok false, while an unreadable
// body is still a request error.
struct ChannelInput {
  int64_t id = 0;
  std::string name, type;
  std::map<std::string, std::string> config;
  bool enabled = false, on_success = false, on_failure = false;
};

base::Result<ChannelInput> ReadChannelInput(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  CanonicalKeys(body, {"id", "name", "type", "config", "enabled", "on_success", "on_failure"});
  ChannelInput in;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // A null counts as an absent key, and unknown keys match no branch below, so both leave the
    // defaults. A save replaces the whole form: a PUT without "enabled" switches the channel off.
    if (v.is_null()) continue;
    auto want = [&](bool ok, const char* type) -> base::Status {
      if (ok) return {};
      return base::Fail(JSONTypeError(v, k, type));
    };
    if (k == "id") {
      // A JSON 3 passes, while 3.0 is parsed as a float and refused.
      BRV_TRY(want(v.is_number_integer(), "int"));
      in.id = v.get<int64_t>();
    } else if (k == "name" || k == "type") {
      BRV_TRY(want(v.is_string(), "string"));
      (k == "name" ? in.name : in.type) = v.get<std::string>();
    } else if (k == "enabled" || k == "on_success" || k == "on_failure") {
      BRV_TRY(want(v.is_boolean(), "bool"));
      (k == "enabled" ? in.enabled : k == "on_success" ? in.on_success : in.on_failure) = v.get<bool>();
    } else if (k == "config") {
      in.config = BRV_TRY(StringMapFrom(v, "config"));
    }
  }
  return in;
}

base::Result<store::NotifyChannel> BuildChannel(const std::optional<store::NotifyChannel>& existing,
                                                const ChannelInput& in) {
  const storage::TypeDef* t = notify::ChannelType(in.type);
  if (t == nullptr) return base::Fail(Bad("invalid channel type"));
  // Starting from the saved row keeps the members the form doesn't carry; those it does carry are
  // overwritten at the end.
  store::NotifyChannel c = existing ? *existing : store::NotifyChannel{};
  const bool same_type = existing && existing->type == in.type;
  const store::StringMap empty;
  // Saved values count only while the type stays the same, so a secret of one type can't slip into
  // another type that uses the same key.
  const store::StringMap& previous = same_type ? existing->config : empty;
  // This must see the input before the loop below resolves the masks: afterwards a kept secret and
  // a retyped one look alike.
  if (same_type) {
    if (auto ok = storage::RequireSecretsOnMove(*t, in.config, previous); !ok)
      return base::Fail(Bad(ok.error().Message()));
  }
  std::set<std::string> secrets = notify::SecretKeys(in.type);
  store::StringMap next;
  // The new map holds just the keys that were sent, so a saved key left out of the form is
  // dropped.
  for (const auto& [k, v] : in.config) {
    // With a saved "abc", the mask yields "abc". With nothing saved under that key, or after a
    // change of type, it yields an empty string, which the required check below refuses if the
    // field is required.
    if (secrets.contains(k) && v == storage::SecretUnchanged) {
      auto it = previous.find(k);
      next[k] = it == previous.end() ? std::string() : it->second;
    } else {
      // A secret is kept exactly as typed (edge blanks may be part of it); a secret URL has none.
      next[k] = secrets.contains(k) && !k.ends_with("url") ? v : TrimSpace(v);
    }
  }
  // Checked on the resolved map, so values carried over from the saved row are covered as well as
  // typed ones.
  if (auto ok = storage::RefuseURLCredentials(*t, next); !ok) return base::Fail(Bad(ok.error().Message()));
  if (in.type == "webhook") {
    // The [] lookup adds an empty "headers" entry when none was sent, and that entry is stored
    // with the channel.
    if (auto ok = notify::CheckHeaders(next["headers"]); !ok) return base::Fail(Bad(ok.error().Message()));
  }
  // Runs after masks and trimming: a non-secret value of "  " has become "" by now and counts as
  // missing.
  for (const auto& f : t->fields) {
    if (!f.required) continue;
    auto it = next.find(f.key);
    if (it == next.end() || it->second.empty()) return base::Fail(Bad("missing field: " + f.label));
  }
  c.name = TrimSpace(in.name);
  // The type's label stands in for a blank name, and goes through the same name check.
  if (c.name.empty()) c.name = t->label;
  BRV_TRY(CheckName(c.name, "channel name"));
  c.type = in.type;
  c.config = std::move(next);
  c.enabled = in.enabled;
  c.on_success = in.on_success;
  c.on_failure = in.on_failure;
  return c;
}

Json ChannelView(const store::NotifyChannel& c) {
  Json v = c;  // id, name, type, switches and times; never the map
  std::set<std::string> secrets = notify::SecretKeys(c.type);
  Json cfg = Json::object();
  // An empty secret is not replaced by the mask, so the form can tell "not set" from "set but
  // hidden".
  for (const auto& [k, val] : c.config)
    cfg[k] = secrets.contains(k) && !val.empty() ? std::string(storage::SecretUnchanged)
                                                 : storage::MaskURLCredentials(val);
  v["config"] = cfg;
  return v;
}

// The outcome travels in the body, so the returned status is success even when the delivery
// failed.
base::Status SendTest(Server& s, ResponseWriter& w, const Request& r, const store::NotifyChannel& c) {
  if (s.notifier == nullptr) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", "notifications are not available"}});
    return {};
  }
  auto st = s.notifier->Test(base::WithTimeout(r.Context(), std::chrono::seconds(40)), c);
  if (st)
    WriteJSON(w, 200, Json{{"ok", true}});
  else
    WriteJSON(w, 200, Json{{"ok", false}, {"error", st.error().Message()}});
  return {};
}

}  // namespace

base::Status Web::NotifyTypes(ResponseWriter& w, Request&) {
  Json out = Json::array();
  for (const auto& t : notify::ChannelTypes()) out.push_back(t);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::ChannelsList(ResponseWriter& w, Request&) {
  auto list = BRV_TRY(s.store->ListChannels());
  Json out = Json::array();
  for (const auto& c : list) out.push_back(ChannelView(c));
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::ChannelSave(ResponseWriter& w, Request& r) {
  std::optional<store::NotifyChannel> existing;
  if (r.method == "PUT") {
    int64_t id = BRV_TRY(PathID(r, "id"));
    ChannelInput in = BRV_TRY(ReadChannelInput(w, r));
    existing = BRV_TRY(s.store->GetChannel(id));
    store::NotifyChannel c = BRV_TRY(BuildChannel(existing, in));
    // The id in the path decides which row is written; one in the body is ignored.
    c.id = id;
    BRV_TRY(s.store->SaveChannel(c));
    Audit(r, "notify_save", "channel:" + c.name, c.type);
    // Read again to answer what the store now holds. If this read fails, the save and its audit
    // entry already stand.
    WriteJSON(w, 200, ChannelView(BRV_TRY(s.store->GetChannel(c.id))));
    return {};
  }
  ChannelInput in = BRV_TRY(ReadChannelInput(w, r));
  store::NotifyChannel c = BRV_TRY(BuildChannel(std::nullopt, in));
  // Zero marks a new row. The read below uses c.id, so it relies on SaveChannel writing the new id
  // into c.
  c.id = 0;
  BRV_TRY(s.store->SaveChannel(c));
  Audit(r, "notify_save", "channel:" + c.name, c.type);
  WriteJSON(w, 200, ChannelView(BRV_TRY(s.store->GetChannel(c.id))));
  return {};
}

base::Status Web::ChannelDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(s.store->DeleteChannel(id));
  // Reached only after the deletion succeeded. The row was not loaded, so the entry carries the id
  // from the path instead of a name.
  Audit(r, "notify_delete", "channel:" + r.PathValue("id"), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::ChannelTest(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::NotifyChannel c = BRV_TRY(s.store->GetChannel(id));
  return SendTest(s, w, r, c);
}

base::Status Web::ChannelTestUnsaved(ResponseWriter& w, Request& r) {
  ChannelInput in = BRV_TRY(ReadChannelInput(w, r));
  std::optional<store::NotifyChannel> existing;
  if (in.id > 0) {
    // A failed lookup is not an error here: the form is built as a new channel, and its masks
    // become empty strings.
    if (auto got = s.store->GetChannel(in.id)) existing = std::move(*got);
  }
  auto c = BuildChannel(existing, in);
  if (!c) {
    auto h = FindHttpError(c.error());
    WriteJSON(w, 200, Json{{"ok", false}, {"error", h ? h->msg : c.error().Message()}});
    return {};
  }
  return SendTest(s, w, r, *c);
}

base::Status Web::ChannelChats(ResponseWriter& w, Request& r) {
  ChannelInput in = BRV_TRY(ReadChannelInput(w, r));
  std::optional<store::NotifyChannel> existing;
  if (in.id > 0) {
    if (auto got = s.store->GetChannel(in.id)) existing = std::move(*got);
  }
  // The chat id is what is being looked for: a stand-in "-" keeps the required field from stopping
  // the build.
  if (auto it = in.config.find("chat_id"); it == in.config.end() || it->second.empty())
    in.config["chat_id"] = "-";
  // The "-" lives only in this request's copy.
  auto c = BuildChannel(existing, in);
  if (!c) {
    auto h = FindHttpError(c.error());
    WriteJSON(w, 200, Json{{"ok", false}, {"error", h ? h->msg : c.error().Message()}});
    return {};
  }
  if (s.notifier == nullptr) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", "notifications are not available"}});
    return {};
  }
  auto chats = s.notifier->FindChats(base::WithTimeout(r.Context(), std::chrono::seconds(40)), *c);
  if (!chats) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", chats.error().Message()}});
    return {};
  }
  // Finding no chats is still a success: ok is true and the list is empty.
  Json list = Json::array();
  for (const auto& chat : *chats)
    list.push_back(Json{{"id", chat.id}, {"name", chat.name}, {"kind", chat.kind}});
  WriteJSON(w, 200, Json{{"ok", true}, {"chats", std::move(list)}});
  return {};
}

}  // namespace brevane::api

namespace brevane::api {

// Last week's digest sent to the channel of the form (saved or not), to try an e-mail channel out.
base::Status Web::ChannelDigest(ResponseWriter& w, Request& r) {
  ChannelInput in = BRV_TRY(ReadChannelInput(w, r));
  // Writes the answer and returns success, so "return fail(...)" ends the handler without a second
  // error answer.
  auto fail = [&w](const std::string& msg) {
    WriteJSON(w, 200, Json{{"ok", false}, {"error", msg}});
    return base::Status();
  };
  std::optional<store::NotifyChannel> existing;
  if (in.id > 0) {
    if (auto got = s.store->GetChannel(in.id)) existing = std::move(*got);
  }
  auto c = BuildChannel(existing, in);
  if (!c) {
    auto h = FindHttpError(c.error());
    return fail(h ? h->msg : c.error().Message());
  }
  auto digest = LastWeekDigest();
  if (!digest) return fail("monitoring is not running");
  if (s.notifier == nullptr) return fail("notifications are not available");
  if (auto st = s.notifier->SendDigest(base::WithTimeout(r.Context(), std::chrono::seconds(40)), *c, *digest);
      !st)
    return fail(st.error().Message());
  // Only a digest that was sent is audited; each failure has returned before this.
  Audit(r, "digest_send", "channel:" + c->name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
