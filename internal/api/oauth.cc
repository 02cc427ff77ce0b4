// The browser authorisation of cloud-drive storages (OAuth 2.0 with PKCE): start a session, finish
// it with a pasted redirect address or through the provider's redirect to this server, and poll it.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/notify/notify.h"
#include "internal/storage/oauth.h"
#include "internal/storage/types.h"

namespace brevane::api {

// Builds the provider settings from the request and passes them to the OAuth manager. The state it
// returns is what OAuthExchange, OAuthResult and OAuthCallback later hand back to name this
// attempt, each together with the caller's user id.
base::Status Web::OAuthStart(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  std::string type, mode;
  int64_t storage_id = 0;
  // A field that is missing or of another JSON type keeps its default: a storage_id sent as the
  // string "5" counts as 0, so no stored settings are looked up.
  if (auto it = body.find("type"); it != body.end() && it->is_string()) type = it->get<std::string>();
  if (auto it = body.find("mode"); it != body.end() && it->is_string()) mode = it->get<std::string>();
  if (auto it = body.find("storage_id"); it != body.end() && it->is_number_integer()) storage_id = it->get<int64_t>();
  storage::Settings config;
  if (auto it = body.find("config"); it != body.end()) config = BRV_TRY(StringMapFrom(*it, "config"));
  storage::Settings previous;
  if (storage_id > 0) {
    // Stored settings are merged only when the storage has the requested type, which keeps one
    // provider's secrets out of another's settings. A failed lookup leaves previous empty and does
    // not end the request.
    if (auto st = s.store->GetStorage(storage_id); st && st->type == type) previous = st->config;
  }
  config = storage::MergeSecrets(type, config, previous);
  std::string redirect;
  // In every other mode redirect stays empty, and the answer's redirect_uri is whatever the
  // manager reports.
  if (mode == "callback") {
    std::string base = BaseURL();
    if (base.empty())
      return base::Fail(
          Bad("no Base URL configured (Settings), so the callback can't be used — use the paste-URL mode instead"));
    redirect = base + "/api/oauth/callback";
  }
  if (s.oauth == nullptr) return base::Fail(Bad("browser authorisation is not available"));
  auto started = s.oauth->Start(type, config, redirect, Caller(r).user.id);
  if (!started) return base::Fail(Bad(started.error().Message()));
  WriteJSON(w, 200,
            Json{{"auth_url", started->auth_url}, {"state", started->state}, {"redirect_uri", started->redirect}});
  return {};
}

base::Status Web::OAuthExchange(ResponseWriter& w, Request& r) {
  std::string state, input;
  BRV_TRY(ReadJSON(w, r, {{"state", &state}, {"input", &input}}));
  auto cb = storage::ParseCallback(input);
  if (!cb) return base::Fail(Bad(cb.error().Message()));
  // Pasted input that carries no state passes this test. With "abc" in the request, a pasted "xyz"
  // is refused, while a missing one goes on to Exchange under "abc".
  if (!cb->state.empty() && cb->state != state)
    return base::Fail(Bad("state mismatch — paste the URL from this authorization attempt"));
  if (s.oauth == nullptr) return base::Fail(Bad("browser authorisation is not available"));
  auto res = s.oauth->Exchange(r.Context(), state, cb->code, Caller(r).user.id);
  if (!res) return base::Fail(Bad(res.error().Message()));
  WriteJSON(w, 200, Json(*res));
  return {};
}

base::Status Web::OAuthResult(ResponseWriter& w, Request& r) {
  std::string state = r.url.Query().Get("state");
  storage::OAuthManager::Status st;
  if (s.oauth != nullptr) st = s.oauth->Result(state, Caller(r).user.id);
  // Without a manager the answer is already done and carries an error, so a client that polls
  // until done stops.
  if (s.oauth == nullptr) st = {std::nullopt, "authorization session not found", true};
  WriteJSON(w, 200, Json{{"done", st.done}, {"result", st.result ? Json(*st.result) : Json(nullptr)}, {"error", st.error}});
  return {};
}


// Answers with a page for a person to read, so failures come with status 200 too and only the text
// tells them apart.
base::Status Web::OAuthCallback(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  std::string brand = TrimSpace(s.store->GetSettings().instance_name);
  if (brand.empty()) brand = "Brevane";
  std::string msg;
  // An error reported in the redirect wins over everything else, and no code is exchanged then.
  if (q.Has("error")) {
    msg = "Authorization failed: " + q.Get("error") + " " + q.Get("error_description");
  } else if (s.oauth == nullptr) {
    msg = "Authorization failed: browser authorisation is not available";
  } else {
    auto res = s.oauth->Exchange(r.Context(), q.Get("state"), q.Get("code"), Caller(r).user.id);
    msg = res ? "Authorization succeeded. You can close this tab and return to " + brand + "."
              : "Authorization failed: " + res.error().Message();
  }
  // The brand comes from settings and the message can hold query text, so both are escaped before
  // they enter the page; otherwise their characters would be read as markup.
  std::string b = notify::HTMLEsc(brand);
  std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{} OAuth</title>"
      "<link rel=\"stylesheet\" href=\"/assets/app.css\"></head><body class=\"oauth-done\"><div class=\"card\">"
      "<h2>{}</h2><p>{}</p></div></body></html>",
      b, b, notify::HTMLEsc(msg));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
  return {};
}

}  // namespace brevane::api
