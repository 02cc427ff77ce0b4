// The self-update endpoints: status, check, install, cancel and rollback of the update manager.

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/context.h"
#include "internal/update/manager.h"

namespace brevane::api {

namespace {

// Turns HTTP requests into calls on the server's updater, which may be null; each handler tests
// that first and answers 503. Check and install share one body reader, which validates the url
// before the updater sees it. Install, cancel and rollback are audited after the updater accepts
// them, and all but cancel answer with its current status text.
struct UpdateReq {
  std::string url;
  bool force = false;
  bool accept_loss = false;
};

// The optional body {"url", "force", "accept_loss"}; a given url must be a release server address.
// accept_loss confirms the loss an older version's install would cause (the status's state.loss).
base::Result<UpdateReq> ReadUpdateReq(ResponseWriter& w, Request& r) {
  UpdateReq q;
  // The optionals tell a field that was not given from one that was, so the defaults in UpdateReq
  // stay for the missing ones.
  std::optional<std::string> url;
  std::optional<bool> force, accept_loss;
  // The Content-Type header decides whether a body is read at all: without it the defaults are
  // used, even if bytes were sent.
  if (!r.header.Get("Content-Type").empty())
    BRV_TRY(ReadJSON(w, r, {{"url", &url}, {"force", &force}, {"accept_loss", &accept_loss}}));
  if (url) q.url = TrimSpace(*url);
  if (force) q.force = *force;
  if (accept_loss) q.accept_loss = *accept_loss;
  // A url of blanks is trimmed to empty and counts as not given. ManifestURL serves only as a
  // check here; q keeps the trimmed text, not its result.
  if (!q.url.empty())
    if (auto u = update::ManifestURL(q.url); !u) return base::Fail(HttpError(400, u.error().Message()));
  return q;
}

std::string ByOf(const Request& r) {
  const AuthInfo* a = AuthFrom(r);
  return a != nullptr ? a->user.username : std::string();
}

}  // namespace

base::Status Web::UpdateStatus(ResponseWriter& w, Request&) {
  if (s.updater == nullptr) return base::Fail(HttpError(503, "updates are not available"));
  WriteJSONText(w, 200, s.updater->StatusJSON() + "\n");
  return {};
}

base::Status Web::UpdateCheck(ResponseWriter& w, Request& r) {
  if (s.updater == nullptr) return base::Fail(HttpError(503, "updates are not available"));
  UpdateReq q = BRV_TRY(ReadUpdateReq(w, r));
  (void)s.updater->Check(r.Context(), q.url);
  // The result of Check is dropped, so a failed check still answers 200, with whatever the status
  // text says.
  WriteJSONText(w, 200, s.updater->StatusJSON() + "\n");
  return {};
}

base::Status Web::UpdateInstall(ResponseWriter& w, Request& r) {
  if (s.updater == nullptr) return base::Fail(HttpError(503, "updates are not available"));
  UpdateReq q = BRV_TRY(ReadUpdateReq(w, r));
  if (auto st = s.updater->Install(q.url, q.force, ByOf(r), q.accept_loss); !st) {
    // Only an update already in progress is a conflict (409); other refusals are 400.
    if (base::Is(st.error(), update::ErrInProgress()))
      return base::Fail(HttpError(409, st.error().Message()));
    return base::Fail(HttpError(400, st.error().Message()));
  }
  // With accept_loss the confirmation is put on record after the url and a space, or alone when no
  // url was given; otherwise the details are just the url, which may be empty.
  Audit(r, "update_install", "system",
        q.accept_loss
            ? (q.url.empty() ? std::string() : q.url + " ") + "(older catalogue put back: loss confirmed)"
            : q.url);
  WriteJSONText(w, 200, s.updater->StatusJSON() + "\n");
  return {};
}

base::Status Web::UpdateCancel(ResponseWriter& w, Request& r) {
  if (s.updater == nullptr) return base::Fail(HttpError(503, "updates are not available"));
  // False means the updater did not cancel; the client gets 409 and nothing is audited.
  if (!s.updater->Cancel()) return base::Fail(HttpError(409, "the update can no longer be cancelled"));
  Audit(r, "update_cancel", "system", "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::UpdateRollback(ResponseWriter& w, Request& r) {
  if (s.updater == nullptr) return base::Fail(HttpError(503, "updates are not available"));
  if (auto st = s.updater->Rollback(ByOf(r)); !st) {
    if (base::Is(st.error(), update::ErrInProgress()))
      return base::Fail(HttpError(409, st.error().Message()));
    return base::Fail(HttpError(400, st.error().Message()));
  }
  Audit(r, "update_rollback", "system", "");
  WriteJSONText(w, 200, s.updater->StatusJSON() + "\n");
  return {};
}

}  // namespace brevane::api
