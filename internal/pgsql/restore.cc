#include "internal/pgsql/restore.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/engine/datadir.h"
#include "internal/engine/tools.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

int64_t MetaInt(const store::RunMeta& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  const auto& v = it->second;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      size_t pos = 0;
      std::string s = v.get<std::string>();
      int64_t n = std::stoll(s, &pos);
      return pos == s.size() ? n : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string StripEndings(std::string name) {
  for (const char* ext : {".age", ".zst", ".gz"}) {
    if (name.ends_with(ext)) name.resize(name.size() - std::strlen(ext));
  }
  return name;
}

}  // namespace

base::Result<bool> PrepareDatabase(const base::ContextPtr& ctx, const store::Server& server,
                                   const std::string& name, bool drop, tasklog::Logger& log,
                                   const store::DBEntry& entry) {
  auto conn = BRV_TRY(AdminConn(ctx, server));
  Rows r = BRV_TRY(conn->Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", {name}));
  bool exists = !r.rows.empty();
  if (exists && !drop) return true;
  if (exists) {
    std::string sql = "DROP DATABASE " + QuoteIdent(name);
    log.Print(sql);
    BRV_TRY(conn->Exec(ctx, sql));
  }
  std::string base = "CREATE DATABASE " + QuoteIdent(name) + " TEMPLATE template0";
  if (!entry.charset.empty()) base += " ENCODING " + QuoteLiteral(entry.charset);
  std::vector<std::string> tries;
  if (!entry.collation.empty()) {
    tries.push_back(base + " LC_COLLATE " + QuoteLiteral(entry.collation) + " LC_CTYPE " +
                    QuoteLiteral(entry.collation));
    tries.push_back(base);
    tries.push_back(base + " LC_COLLATE 'C' LC_CTYPE 'C'");
  } else {
    tries.push_back(base);
  }
  std::optional<base::Error> last;
  for (size_t i = 0; i < tries.size(); ++i) {
    log.Print(tries[i]);
    auto st = conn->Exec(ctx, tries[i]);
    if (st) {
      if (i > 0) {
        log.Printf(
            "NOTE: {} is created without the source's locale {} (the target does not know it): text sorts in "
            "the target's order",
            name, entry.collation);
      }
      return false;
    }
    log.Printf("{}", st.error().Message());
    if (ctx->Done()) return base::Fail(st.error());
    last = st.error();
  }
  return base::Fail(*last);
}

base::Status Driver::Restore(const engine::Env& env, engine::RestoreSource& source,
                             const engine::RestoreSpec& spec) const {
  if (spec.run.method != "pg_dump") {
    return base::Fail(base::ErrorKind::kInvalid,
                      "this backup ({}) cannot be restored by the PostgreSQL driver", spec.run.method);
  }
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases selected");
  auto files = source.Files();
  std::vector<store::BackupFile> archives;
  int64_t total = 0;
  for (const auto& d : spec.databases) {
    auto it = files.find(StripEndings(d.file));
    if (d.file.empty() || it == files.end())
      return base::Fail(base::ErrorKind::kNotFound, "file for database {} not found", d.name);
    archives.push_back(it->second);
    total += it->second.size;
  }
  std::vector<store::BackupFile> check = archives;
  auto globals = files.find("_globals.sql");
  if (globals != files.end() && spec.restore_users) check.push_back(globals->second);
  int dump_major = static_cast<int>(MetaInt(spec.run.meta, "pg_dump_major"));
  auto tool = env.tools->PGFor("pg_restore", std::max(dump_major, spec.info.major));
  if (!tool && dump_major > 0) tool = env.tools->PGFor("pg_restore", dump_major);
  if (!tool) return base::Fail(tool.error());
  env.log->Printf("Source: {} → server {} (PostgreSQL {})", source.Describe(), spec.target.name,
                  spec.info.version);
  env.log->Printf("Tool: {} ({})", tool->path, tool->version);
  source.SetPhase("prepare");
  BRV_TRY(source.Preflight(env.ctx, check));
  std::vector<std::string> penv = BRV_TRY(WritePassFile(env.tmp_dir, spec.target));
  PassFileGuard pass_guard(penv);
  if (spec.restore_users) BRV_TRY(RestoreGlobals(env, source, spec, files));
  int jobs = spec.threads < 1 ? 4 : spec.threads;
  source.SetPhase("restore");
  source.SetEstimate(total);
  env.log->Printf("Restoring {} database(s) ({} compressed), pg_restore --jobs={}", spec.databases.size(),
                  engine::HumanBytes(total), jobs);
  for (size_t i = 0; i < spec.databases.size(); ++i) {
    const auto& entry = spec.databases[i];
    std::string target = spec.TargetName(entry.name);
    auto start = std::chrono::steady_clock::now();
    std::string folder = (fs::path(env.tmp_dir) / ("restore-" + std::to_string(i))).string();
    env.log->Printf("Downloading and extracting {} ({})", archives[i].name,
                    engine::HumanBytes(archives[i].size));
    engine::OpenedFile f = BRV_TRY(source.Open(env.ctx, archives[i]));
    int64_t count = 0;
    auto untar = engine::UntarTo(*f.reader, folder, count);
    auto done = f.done(untar.has_value());
    std::error_code ec;
    if (!untar) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(untar.error(), "{}", entry.name));
    }
    if (!done) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(done.error(), "{}", entry.name));
    }
    if (count == 0) return base::Fail(base::ErrorKind::kCorrupt, "{}: the archive is empty", entry.name);
    // Checked before the target is touched: pg_restore would only fail after a drop.
    if (!fs::is_regular_file(fs::path(folder) / "toc.dat", ec)) {
      fs::remove_all(folder, ec);
      return base::Fail(base::ErrorKind::kCorrupt, "{}: the archive is not a pg_dump directory (no toc.dat)",
                        entry.name);
    }
    auto clean = PrepareDatabase(env.ctx, spec.target, target, spec.drop_existing, *env.log, entry);
    if (!clean) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(clean.error(), "{}", target));
    }
    std::string conninfo = BRV_TRY(ConnInfo(spec.target, target, env.tmp_dir, tool->major));
    std::vector<std::string> args{"--jobs=" + std::to_string(jobs), "--exit-on-error", "--no-password"};
    if (*clean) {
      args.emplace_back("--clean");
      args.emplace_back("--if-exists");
    }
    if (spec.opts.no_owner) args.emplace_back("--no-owner");
    if (spec.opts.no_privileges) args.emplace_back("--no-privileges");
    args.push_back("--dbname=" + conninfo);
    args.emplace_back("--");
    args.push_back(folder);
    env.log->Printf("Restore {} → {} ({})", entry.name, target, engine::HumanBytes(archives[i].size));
    auto cmd = env.Command(tool->path, args, penv);
    auto st = env.RunCmd(*cmd, "[pg_restore] ");
    fs::remove_all(folder, ec);
    if (!st) return base::Fail(base::Wrap(st.error(), "{}", target));
    env.log->Printf("Done {} in {}", target, engine::HumanDuration(std::chrono::steady_clock::now() - start));
  }
  return base::Ok();
}

}  // namespace brevane::pgsql
