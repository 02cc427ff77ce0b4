// Fast writes on a MySQL or MariaDB target while restores load it: the two durability settings are
// saved in the catalogue, switched to their fast values for as long as any restore into the server
// runs and put back by the last one, or at the next start when the process ended first.

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/dbconn/mysql.h"
#include "internal/runner/restore.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

constexpr const char* kFlushVar = "innodb_flush_log_at_trx_commit";
constexpr const char* kSyncVar = "sync_binlog";

std::string Key(int64_t server_id) { return fmt::format("fastmode:{}", server_id); }

std::string Encode(const std::string& flush, const std::string& sync) {
  nlohmann::ordered_json j = {{"flush", flush}, {"sync", sync}};
  return j.dump();
}

// The saved values of an entry; none when the entry does not hold an object of two texts.
std::optional<std::pair<std::string, std::string>> Decode(const std::string& value) {
  auto j = base::ParseJSONOrDiscarded<nlohmann::json>(value);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto flush = j.find("flush");
  auto sync = j.find("sync");
  if (flush == j.end() || sync == j.end() || !flush->is_string() || !sync->is_string()) return std::nullopt;
  return std::make_pair(flush->get<std::string>(), sync->get<std::string>());
}

// A saved value as the integer it must be, within the variable's range: a value that reaches SQL
// is never text from the catalogue.
base::Result<uint64_t> SavedInt(const std::string& text, const char* var, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid saved value {} for {}", base::Quote(text), var);
  }
  return v;
}

// Writes the given values back (an empty value leaves its variable alone), under a time limit of
// its own so that a cancelled restore still puts them back.
base::Status applyGlobals(const store::Server& server, const std::string& flush, const std::string& sync) {
  std::optional<uint64_t> f, s;
  if (!flush.empty()) f = BRV_TRY(SavedInt(flush, kFlushVar, 3));
  if (!sync.empty()) s = BRV_TRY(SavedInt(sync, kSyncVar, 4294967295ULL));
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto db = BRV_TRY(dbconn::Open(ctx, server, ""));
  if (f) BRV_TRY(db->Exec(ctx, fmt::format("SET GLOBAL {} = {}", kFlushVar, *f)));
  if (s) BRV_TRY(db->Exec(ctx, fmt::format("SET GLOBAL {} = {}", kSyncVar, *s)));
  db->Close();
  return base::Ok();
}

void disableFastMode(Runner& r, const store::Server& server, tasklog::Logger& log) {
  std::lock_guard lock(r.fast_mu);
  auto it = r.fast_orig.find(server.id);
  if (it == r.fast_orig.end()) return;
  if (--it->second.count > 0) return;
  Runner::fastOrig saved = it->second;
  r.fast_orig.erase(it);
  if (auto st = applyGlobals(server, saved.flush, saved.sync); !st) {
    log.Printf(
        "WARNING: could not restore the fast mode settings ({}) \xe2\x80\x94 will retry when Brevane starts",
        st.error().Message());
    return;
  }
  if (auto st = r.store->SetKV(Key(server.id), ""); !st) {
    base::Logf("fast mode: could not clear the saved settings of server {}: {}", server.name,
               st.error().Message());
  }
  log.Printf("Fast mode: restored {}={}, {}={}", kFlushVar, saved.flush, kSyncVar, saved.sync);
}

}  // namespace

std::function<void()> enableFastMode(Runner& r, const base::ContextPtr& ctx, const store::Server& server,
                                     tasklog::Logger& log) {
  auto noop = [] {};
  auto undo = [&r, server, &log] { disableFastMode(r, server, log); };
  std::lock_guard lock(r.fast_mu);
  if (auto it = r.fast_orig.find(server.id); it != r.fast_orig.end()) {
    ++it->second.count;
    log.Print("Fast mode: already enabled by another restore on this server");
    return undo;
  }
  auto db = dbconn::Open(ctx, server, "");
  if (!db) {
    log.Printf("Fast mode: could not connect ({}) \xe2\x80\x94 skipping", db.error().Message());
    return noop;
  }
  struct Closing {
    dbconn::Pool* p;
    ~Closing() { p->Close(); }
  } closing{db->get()};

  // Values saved by an earlier fast mode whose undo failed are the server's real ones: the server
  // may still run with the fast values now, so they are kept, never read again and replaced.
  const std::string key = Key(server.id);
  Runner::fastOrig saved;
  saved.count = 1;
  bool reused = false;
  if (auto kv = r.store->GetKV(key); kv.found && !kv.value.empty()) {
    auto earlier = Decode(kv.value);
    if (!earlier) {
      log.Print("Fast mode: the settings saved earlier cannot be read \xe2\x80\x94 skipping");
      return noop;
    }
    saved.flush = earlier->first;
    saved.sync = earlier->second;
    reused = true;
  } else {
    if (auto v = dbconn::GetGlobal(ctx, **db, kFlushVar)) saved.flush = *v;
    if (auto v = dbconn::GetGlobal(ctx, **db, kSyncVar)) saved.sync = *v;
    if (auto st = r.store->SetKV(key, Encode(saved.flush, saved.sync)); !st) {
      log.Printf("Fast mode: could not save the current settings ({}) \xe2\x80\x94 skipping",
                 st.error().Message());
      return noop;
    }
  }
  if (auto st = (*db)->Exec(ctx, fmt::format("SET GLOBAL {} = 2", kFlushVar)); !st) {
    // Nothing was changed; an entry kept from earlier stays for the start-up recovery.
    if (!reused) (void)r.store->SetKV(key, "");
    log.Printf("Fast mode: could not set {} ({}) \xe2\x80\x94 skipping", kFlushVar, st.error().Message());
    return noop;
  }
  (void)(*db)->Exec(ctx, fmt::format("SET GLOBAL {} = 0", kSyncVar));
  r.fast_orig[server.id] = saved;
  log.Printf("Fast mode: temporarily set {}=2, {}=0 (will restore {}/{})", kFlushVar, kSyncVar, saved.flush,
             saved.sync);
  return undo;
}

void Runner::RecoverFastMode() {
  auto servers = store->ListServers();
  if (!servers) return;
  for (const auto& s : *servers) {
    const std::string key = Key(s.id);
    // A restore running now owns its server's entry; its own undo puts the values back.
    std::lock_guard lock(fast_mu);
    if (fast_orig.contains(s.id)) continue;
    auto kv = store->GetKV(key);
    if (!kv.found || kv.value.empty()) continue;
    auto saved = Decode(kv.value);
    if (!saved) {
      base::Logf("fast mode: the saved settings of server {} cannot be read; left in place", s.name);
      continue;
    }
    if (auto st = applyGlobals(s.ForRestore(), saved->first, saved->second); !st) {
      base::Logf("fast mode: could not restore the settings on server {} yet: {}", s.name,
                 st.error().Message());
      continue;
    }
    if (auto st = store->SetKV(key, ""); !st) {
      base::Logf("fast mode: could not clear the saved settings of server {}: {}", s.name,
                 st.error().Message());
      continue;
    }
    base::Logf("fast mode: restored the original settings on server {}", s.name);
  }
}

}  // namespace brevane::runner
