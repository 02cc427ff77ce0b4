// Built-in answers of the stand-in and the model's operations.

#include <re2/re2.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "tests/mssqlstandin/internal.h"
#include "tests/mssqlstandin/wire.h"

namespace brevane::mssqlstandin {

namespace {

std::string NewGuid() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lk(mu);
  uint64_t a = rng(), b = rng();
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>((a & 0x0fff) | 0x4000),
           static_cast<unsigned>(((b >> 48) & 0x3fff) | 0x8000),
           static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

Database& Server::AddDatabase(Database db) {
  if (db.create_date.empty()) db.create_date = LocalNow();
  if (db.family_guid.empty()) db.family_guid = NewGuid();
  if (db.files.empty()) {
    db.files.push_back({db.name, s_->opt.data_dir + "/" + db.name + ".mdf", "D", 1, db.size});
    db.files.push_back({db.name + "_log", s_->opt.log_dir + "/" + db.name + "_log.ldf", "L", 2, 8 * 1024 * 1024});
  }
  std::lock_guard lk(s_->mu);
  auto& slot = s_->dbs[Lower(db.name)];
  slot = std::move(db);
  return slot;
}

std::optional<Database> Server::GetDatabase(const std::string& name) const {
  std::lock_guard lk(s_->mu);
  auto* d = s_->Find(name);
  if (!d) return std::nullopt;
  return *d;
}

void Server::Update(const std::string& name, const std::function<void(Database&)>& change) {
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) change(*d);
}

void Server::Write(const std::string& name, int records) {
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) d->lsn += static_cast<uint64_t>(records) * 100000ULL;
}

void Server::MarkTransaction(const std::string& name, const std::string& mark) {
  std::string now = LocalNow();
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) {
    d->lsn += 100000ULL;
    Mark m{mark, std::to_string(d->lsn), now};
    d->marks.push_back(m);
    d->mark_history.push_back(m);
    d->lsn += 100000ULL;
  }
}

void Server::SetRecovery(const std::string& name, const std::string& model) {
  std::lock_guard lk(s_->mu);
  if (auto* d = s_->Find(name)) {
    // Leaving SIMPLE does not start a log chain: that takes a full backup (SQL Server's rule).
    if (Lower(d->recovery) != Lower(model)) d->chain_lsn = 0;
    d->recovery = model;
  }
}

void Server::TweakNextBackup(const std::string& database, std::function<void(BackupHeader&)> tweak) {
  std::lock_guard lk(s_->mu);
  s_->tweaks[Lower(database)].push_back(std::move(tweak));
}

void Server::SetBackupPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(s_->mu);
  s_->backup_pause = pause;
}

void Server::FailBackupDevice(int os_error) {
  std::lock_guard lk(s_->mu);
  s_->device_error = os_error;
}

std::optional<Answer> Builtin(Server& server, Server::State& s, const Call& call) {
  (void)server;
  (void)s;
  std::string text = Collapse(call.text);
  // Session settings the client library sends on its own.
  static const RE2 kSet(R"((?i)SET\s+[A-Z_]+(\s+[A-Z_]+)*(\s+(ON|OFF|-?\d+))?)");
  static const RE2 kTran(R"((?i)(BEGIN\s+TRAN(SACTION)?|ROLLBACK(\s+TRAN(SACTION)?)?|COMMIT(\s+TRAN(SACTION)?)?)\s*;?)");
  if (RE2::FullMatch(text, kSet) || RE2::FullMatch(text, kTran)) return Answer{};
  return std::nullopt;
}

}  // namespace brevane::mssqlstandin
