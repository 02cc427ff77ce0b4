// The text screen of drill assertions on MySQL and MariaDB: what a read-only transaction does
// not stop (files, locks, sequences, INTO) is refused in every spelling comments may give it.

#include <gtest/gtest.h>

#include "internal/mysql/restore.h"

namespace brevane::mysql {
namespace {

TEST(UnsafeAssertion, RefusesFileLockAndSequenceUseHoweverItIsSpelt) {
  struct Case {
    std::string query;
    std::string starts;  // empty: accepted
  } cases[] = {
      {"SELECT COUNT(*) > 0 FROM orders", ""},
      {"SELECT SLEEP(1) = 0", ""},  // stopped by the statement limit, not here
      // Text inside a literal or a comment is not a keyword.
      {"SELECT 'into the void' AS x", ""},
      {"SELECT \"into\" AS x", ""},
      {"SELECT 1 AS x -- copied into the sandbox", ""},
      {"SELECT 1 AS x /* into */", ""},
      {"SELECT 'it''s into' AS x", ""},
      {"SELECT 1 INTO/**/OUTFILE '/tmp/x'", "an assertion cannot write files or variables"},
      {"SELECT 1 /*!INTO*/ @x", "an assertion cannot write files or variables"},
      {"SELECT 1 INTO@x", "an assertion cannot write files or variables"},
      // Under either reading of a backslash, the INTO after the literal is seen.
      {"SELECT 'a\\' INTO @x -- '", "an assertion cannot write files or variables"},
      {"SELECT \"LOAD_FILE\"('/etc/passwd')", "an assertion cannot call LOAD_FILE"},
      {"SELECT 1 INTO @x", "an assertion cannot write files or variables"},
      {"SELECT LOAD_FILE('/etc/passwd') IS NULL", "an assertion cannot call LOAD_FILE"},
      {"SELECT load_file ('/etc/passwd') IS NULL", "an assertion cannot call load_file"},
      {"SELECT /*!50000 LOAD_FILE*/('/etc/passwd')", "an assertion cannot call LOAD_FILE"},
      {"SELECT /*M!100000 LOAD_FILE*/('/etc/passwd')", "an assertion cannot call LOAD_FILE"},
      {"SELECT `LOAD_FILE`('/etc/passwd')", "an assertion cannot call LOAD_FILE"},
      {"SELECT LOAD/**/_FILE('/x')", ""},  // not a name to the server either
      {"SELECT GET_LOCK('a', 10)", "an assertion cannot call GET_LOCK"},
      {"SELECT NEXTVAL(s)", "an assertion cannot call NEXTVAL"},
      {"SELECT NEXT VALUE FOR s", "an assertion cannot advance a sequence"},
      {"SELECT MASTER_POS_WAIT('f', 4)", "an assertion cannot call MASTER_POS_WAIT"},
  };
  for (const auto& c : cases) {
    std::string got = UnsafeAssertion(c.query);
    if (c.starts.empty()) {
      EXPECT_EQ(got, "") << c.query;
    } else {
      EXPECT_TRUE(got.starts_with(c.starts)) << c.query << ": " << got;
    }
  }
}

}  // namespace
}  // namespace brevane::mysql
