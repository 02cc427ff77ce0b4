// The look at a target server before a restore: the check of the restore form, the inspection at
// the start of a logical restore and whether a target is the backup's own source server.

#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/dbconn/dbconn.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

// One spelling for this machine: an empty host, "localhost" and the loopback addresses.
std::string HostKey(std::string_view host) {
  // Lower case first, then the brackets, then the local names: "[::1]" becomes "::1" and then
  // "localhost", while "DB1.example" ends as "db1.example". The size test keeps front and back off
  // an empty string.
  std::string h = Lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "localhost" || h == "::1" || h.starts_with("127.")) return "localhost";
  return h;
}

bool Local(const store::Server& s) { return HostKey(s.host) == "localhost"; }

// The record connects through its socket file rather than a network port.
bool BySocket(const store::Server& s) { return !s.socket.empty() && Local(s); }

// A flavor set in the server record wins; an empty one or "auto" takes what the inspection found.
std::string Flavor(const store::Server& s, const dbconn::ServerInfo& info) {
  if (s.flavor.empty() || s.flavor == "auto") return info.flavor;
  return s.flavor;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TargetCheck& c) {
  j = nlohmann::ordered_json::object();
  j["ok"] = c.ok;
  // Left out when empty, while the other keys are written even for a failed check, so a reader can
  // rely on them.
  if (!c.error.empty()) j["error"] = c.error;
  j["engine"] = c.engine;
  j["version"] = c.version;
  j["flavor"] = c.flavor;
  j["hostname"] = c.hostname;
  j["same_server"] = c.same_server;
  j["existing"] = c.existing;
  j["warnings"] = c.warnings;
  j["suggest"] = c.suggest;
}

// Answers false whenever the source is unknown: no server id in the run, or a record that cannot
// be loaded.
bool sameServer(store::Store& db, const store::Run& run, const store::Server& server) {
  if (!run.server_id) return false;
  if (*run.server_id == server.id) return true;
  auto src = db.GetServer(*run.server_id);
  if (!src) return false;
  // Comes before the host comparison, because equal host names count as one server only when the
  // routes are equal too.
  if (src->Route() != server.Route()) return false;
  // One side on a socket and the other on a port count as different servers, since the records
  // cannot show that they meet. Two socket records need the same path.
  if (BySocket(*src) || BySocket(server)) {
    return BySocket(*src) && BySocket(server) && src->socket == server.socket;
  }
  if (HostKey(src->host) != HostKey(server.host)) return false;
  // A port of 0 stands for the default port, so a MySQL record with 0 equals one with 3306.
  int sp = src->port > 0 ? src->port : src->DefaultPort();
  int tp = server.port > 0 ? server.port : server.DefaultPort();
  return sp == tp;
}

// Only a failed inspection stops the restore here; the driver's compatibility warnings go to the
// log as notes.
base::Result<dbconn::ServerInfo> inspectTarget(store::Store& db, const base::ContextPtr& ctx,
                                               const engine::Driver& driver, const store::Run& run,
                                               const store::Server& target, tasklog::Logger& log,
                                               const RestoreRequest& req) {
  auto info = driver.Inspect(ctx, target, false);
  if (!info) return base::Fail(base::Error::Wrap(info.error(), "could not connect to the target server"));
  bool same = sameServer(db, run, target);
  log.Print(fmt::format("Target: {} \xe2\x80\x94 {} {} on {} ({})", target.name, Flavor(target, *info),
                        info->version, info->hostname, same ? "the source server" : "another instance"));
  auto compat = driver.Compat(run, target, *info, same);
  for (const auto& w : compat.warnings) log.Print("NOTE: " + w);
  auto opts = req.Opts();
  if (opts.Any()) {
    std::string joined;
    for (const auto& l : opts.Labels()) joined += (joined.empty() ? "" : ", ") + l;
    log.Print("Portability: " + joined);
  }
  return info;
}

base::Result<TargetCheck> Runner::CheckRestoreTarget(const base::ContextPtr& ctx, int64_t run_id,
                                                     int64_t server_id) {
  // An unknown run or server is returned as an error. The later problems come back as a normal
  // result with the reason in c.error, and ok is set only once the inspection has succeeded.
  store::Run run = BRV_TRY(store->GetRun(run_id));
  auto server = store->GetServer(server_id);
  if (!server) return base::Fail(base::Error::Wrap(server.error(), "target server"));
  TargetCheck c;
  c.engine = server->EngineName();
  const engine::Driver* driver = drivers::ForMethod(run.method);
  if (driver == nullptr) {
    c.error = fmt::format("unknown backup method {}", base::Quote(run.method));
    return c;
  }
  // Compares driver addresses, so the method and the server must lead to the same driver object.
  if (drivers::ForServer(*server) != driver) {
    c.error = fmt::format("a {} backup restores onto a {} server", driver->Product(), driver->Product());
    return c;
  }
  c.same_server = sameServer(*store, run, *server);
  // The connection and the compatibility check use the restore account's record, while sameServer
  // and the flavor work on the stored one.
  store::Server as_restore = server->ForRestore();
  auto info = driver->Inspect(ctx, as_restore, false);
  if (!info) {
    c.error = "could not connect with the restore account: " + info.error().Message();
    return c;
  }
  c.ok = true;
  c.version = info->version;
  c.hostname = info->hostname;
  c.flavor = Flavor(*server, *info);
  // System databases are left out, so the list holds just the names that a restore could collide
  // with.
  for (const auto& d : info->databases) {
    if (!d.system) c.existing.push_back(d.name);
  }
  auto compat = driver->Compat(run, as_restore, *info, c.same_server);
  c.warnings.insert(c.warnings.end(), compat.warnings.begin(), compat.warnings.end());
  c.suggest = compat.opts;
  return c;
}

}  // namespace brevane::runner
