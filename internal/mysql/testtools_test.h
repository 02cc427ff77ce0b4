#pragma once
// For the integration tests of the option files, the portable rewrites and the row counter: running
// the real MariaDB programs and a few statements against the harness servers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"

namespace brevane::mysql::testtools {

struct ToolRun {
  base::Status status;
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (60 seconds at most) with this process's environment plus extra_env,
// its standard input from in when given, and both outputs captured.
inline ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                       const std::vector<std::string>& extra_env = {}, base::Reader* in = nullptr) {
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  execx::Cmd cmd(ctx, program, std::move(args));
  std::vector<std::string> env = execx::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.SetEnv(env);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  if (in) cmd.SetStdin(in);
  ToolRun r;
  r.status = cmd.Run();
  r.exit_code = cmd.ExitCode();
  r.out = std::move(out.str);
  r.err = std::move(err.str);
  return r;
}

inline base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(60)); }

// Runs statements one by one on a server; fails the test on the first error.
inline void Sql(const store::Server& server, const std::vector<std::string>& statements) {
  auto pool = dbconn::Open(Ctx(), server, "");
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  for (const auto& s : statements) {
    auto r = (*pool)->Exec(Ctx(), s);
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error().Message();
  }
}

// The first column of the first row, "<null>" for NULL, "<none>" without rows, "<error: ...>".
inline std::string Value(const store::Server& server, const std::string& query,
                         const std::vector<dbconn::Param>& params = {}) {
  auto pool = dbconn::Open(Ctx(), server, "");
  if (!pool) return "<error: " + pool.error().Message() + ">";
  auto r = (*pool)->Query(Ctx(), query, params);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty() || r->rows[0].empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

// All rows of a query, each row's columns joined by tabs.
inline std::vector<std::string> Lines(const store::Server& server, const std::string& query) {
  std::vector<std::string> out;
  auto pool = dbconn::Open(Ctx(), server, "");
  if (!pool) {
    ADD_FAILURE() << pool.error().Message();
    return out;
  }
  auto r = (*pool)->Query(Ctx(), query);
  if (!r) {
    ADD_FAILURE() << query << ": " << r.error().Message();
    return out;
  }
  for (const auto& row : r->rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += '\t';
      line += row[i].value_or("<null>");
    }
    out.push_back(line);
  }
  return out;
}

// Drops the databases when the test ends (on both harness servers).
class DropLater {
 public:
  explicit DropLater(std::vector<std::string> names) : names_(std::move(names)) {}
  ~DropLater() {
    for (auto which : {dbconn::testenv::Instance::kPrimary, dbconn::testenv::Instance::kSecond}) {
      store::Server s = dbconn::testenv::Root(which);
      if (s.name.empty()) continue;
      auto pool = dbconn::Open(Ctx(), s, "");
      if (!pool) continue;
      for (const auto& n : names_)
        (void)(*pool)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + dbconn::QuoteName(n));
    }
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace brevane::mysql::testtools
