// The one check of a drill assertion's text, as the web API applies it when a drill is saved and
// the drill again before the query runs: words and punctuation, not substrings, and the sandbox
// engine's own rules at both times.

#include <gtest/gtest.h>

#include "internal/runner/drill.h"

namespace brevane::runner {
namespace {

TEST(DrillAssertionRules, TokensNotSubstringsAndTheEngineRulesAtSaveTime) {
  struct Case {
    std::string engine;  // of the sandbox server
    std::string sql;
    std::string error;  // the start of the refusal; empty when accepted
  };
  const std::vector<Case> cases = {
      // Text inside literals and comments is not code.
      {"mysql", "SELECT COUNT(*) = 1 FROM notes WHERE body = 'copied into; the sandbox'", ""},
      {"mysql", "SELECT 1 -- into; outfile", ""},
      {"postgres", "SELECT count(*) > 0 FROM notes WHERE body LIKE '%;%'", ""},
      {"postgres", "SELECT 1 /* ; */", ""},
      {"mssql", "SELECT COUNT(*) FROM notes WHERE body = N'into; the end'", ""},
      {"postgres", "SELECT 'into' AS into_text", ""},
      // What the engine refuses when the drill runs is refused when it is saved.
      {"mysql", "SELECT 1 INTO @x", "an assertion cannot write files or variables (INTO)"},
      {"mysql", "SELECT `LOAD_FILE`('/etc/passwd') IS NULL", "an assertion cannot call LOAD_FILE"},
      {"mysql", "SELECT NEXT VALUE FOR s", "an assertion cannot advance a sequence"},
      {"mssql", "SELECT 1 WAITFOR DELAY '00:00:10'",
       "the assertion must be exactly one SELECT statement: it holds WAITFOR"},
      // The common rules, in every engine.
      {"postgres", "SELECT 1; DROP TABLE t", "an assertion must be a single statement"},
      {"mysql", "SELECT 1 /*!; DROP TABLE t */", "an assertion must be a single statement"},
      {"mysql", "SELECT 'a\\'; DROP TABLE t; -- '", "an assertion must be a single statement"},
      {"mysql", "SELECT 1 INTO /**/ OUTFILE '/tmp/x'", "an assertion cannot write files"},
      {"postgres", "(((DELETE FROM t)))", "an assertion must be one SELECT"},
  };
  for (const auto& c : cases) {
    store::Server sandbox;
    sandbox.engine = c.engine;
    auto st = ValidateAssertion(c.sql, sandbox);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.engine << " " << c.sql << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.engine << " " << c.sql;
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << c.sql << ": " << st.error().Message();
  }
}

}  // namespace
}  // namespace brevane::runner
