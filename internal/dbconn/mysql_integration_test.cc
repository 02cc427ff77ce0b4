// Against the private MariaDB servers of tests/harness/mariadb.sh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "internal/base/io.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "tests/testutil.h"

namespace brevane::dbconn {
namespace {

using testenv::Instance;
using ::testing::HasSubstr;

// The 60 seconds start anew with each call, so they limit one operation and not a whole test. A
// server that hangs ends the call with the context's error instead of blocking the run.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(60)); }

// Reports a failed Open as a non-fatal failure and returns null, because a function that returns a
// value cannot use ASSERT. The caller must test the pointer before it dereferences it.
std::unique_ptr<Pool> MustOpen(const store::Server& s, const std::string& db = "") {
  auto p = Open(Ctx(), s, db);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

// Reads the first column of the first row. The markers "<no row>" and "<null>" keep a missing row
// and a NULL apart from an empty string in the comparisons. Given a pool, two calls may run on
// different connections, so statements that depend on session state need a Conn.
std::string One(Querier& q, const std::string& sql) {
  auto r = q.Query(Ctx(), sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
  if (!r || r->rows.empty() || r->rows[0].empty()) return "<no row>";
  return r->rows[0][0].value_or("<null>");
}

// ASSERT leaves just this helper when the statement fails: the failure is recorded, but the
// calling test runs on with its next line.
void MustExec(Querier& q, const std::string& sql) {
  auto r = q.Exec(Ctx(), sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

// The cipher of the session ("" for a plain connection).
std::string Cipher(Querier& q) {
  // The answer has two columns, the variable's name and its value, hence index 1 below. The status
  // belongs to the session that runs the statement, so it describes the connection the Querier
  // picked for this call.
  auto r = q.Query(Ctx(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  EXPECT_TRUE(r.has_value());
  if (!r || r->rows.empty()) return "";
  return r->rows[0][1].value_or("");
}

// SetUp fills root_ before each test body. Tests that need another account, TLS mode or address
// copy the record and change those fields, so root_ itself stays usable for the administrative
// pool.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testenv::Root();
    BRV_REQUIRE_MARIADB(root_);
  }
  store::Server root_;
};

// Builds a schema whose table count, engines and size are known, then inspects the server twice,
// with and without sizes, to show which fields and warnings depend on with_sizes.
TEST_F(MySQLTest, InspectReportsTheServer) {
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  std::string db = testenv::Unique("inspect");
  // Character set and collation are named here so that the values checked further down do not
  // depend on the server's defaults.
  MustExec(*admin, "CREATE DATABASE " + QuoteName(db) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  MustExec(*admin, "CREATE TABLE " + QuoteName(db) + ".a (id INT PRIMARY KEY, t TEXT) ENGINE=InnoDB");
  // seq_1_to_2000 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to
  // 2000. With 500 characters a row this stores about 1,000,000 bytes of text, well above the
  // 500,000 that the size check asks for.
  MustExec(*admin, "INSERT INTO " + QuoteName(db) + ".a SELECT seq, REPEAT('x', 500) FROM " + QuoteName(db) +
                       ".seq_1_to_2000");
  // This table and the MyISAM one below give the expected non_innodb of 2. The view adds to the
  // table count, making 4, but has no engine and so must stay out of the engine count.
  MustExec(*admin, "CREATE TABLE " + QuoteName(db) + ".b (id INT) ENGINE=Aria");
  MustExec(*admin, "CREATE TABLE " + QuoteName(db) + ".c (id INT) ENGINE=MyISAM");
  MustExec(*admin, "CREATE VIEW " + QuoteName(db) + ".v AS SELECT id FROM " + QuoteName(db) + ".a");
  // InnoDB's table sizes come from stored statistics that are refreshed in the background.
  // Recalculating them now keeps the size check from reading figures taken before the insert.
  MustExec(*admin, "ANALYZE TABLE " + QuoteName(db) + ".a");

  auto info = Inspect(Ctx(), root_, true);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->version, testutil::RequireEnv("BRV_MARIADB_VERSION"));
  EXPECT_EQ(info->flavor, "mariadb");
  EXPECT_EQ(info->major, 10);
  EXPECT_EQ(info->minor, 11);
  EXPECT_TRUE(info->engine.empty());
  // The server reports its data directory with a trailing slash, which the environment variable
  // lacks.
  EXPECT_EQ(info->datadir, testutil::RequireEnv("BRV_MARIADB_DATADIR") + "/");
  EXPECT_TRUE(info->log_bin);
  EXPECT_EQ(info->binlog_format, "ROW");
  EXPECT_EQ(info->gtid_mode, "MariaDB GTID");
  EXPECT_EQ(info->server_id, "1");
  EXPECT_FALSE(info->read_only);
  EXPECT_FALSE(info->is_replica);
  // This is the account entry the server matched, with its host pattern "%", and not the address
  // the client came from.
  EXPECT_EQ(info->current_user, root_.username + "@%");
  EXPECT_FALSE(info->hostname.empty());
  EXPECT_GT(info->uptime, 0);
  // Other tests grant roles to this account while they run (a role's creator holds it), so the
  // account's own grant is looked for among them.
  EXPECT_THAT(info->grants, ::testing::Contains(HasSubstr("ALL PRIVILEGES ON *.*")));

  // Both pointers refer to elements of info->databases, so they hold as long as info lives and its
  // vector is left alone. The loop also adds up the sizes, system schemas included, to compare
  // with total_bytes.
  const DBInfo* mine = nullptr;
  const DBInfo* mysql = nullptr;
  int64_t total = 0;
  for (const auto& d : info->databases) {
    total += d.size_bytes;
    if (d.name == db) mine = &d;
    if (d.name == "mysql") mysql = &d;
  }
  EXPECT_EQ(info->total_bytes, total);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(mysql, nullptr);
  EXPECT_FALSE(mine->system);
  EXPECT_TRUE(mysql->system);
  EXPECT_EQ(mine->charset, "utf8mb4");
  EXPECT_EQ(mine->collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(mine->tables, 4);  // three tables and the view
  EXPECT_GT(mine->size_bytes, 500 * 1000);
  EXPECT_EQ(mine->non_innodb, 2);
  // mysql holds Aria tables too, but system schemas never get the warning.
  EXPECT_GT(mysql->non_innodb, 0);
  std::string want = "Database `" + db +
                     "` has 2 non-InnoDB tables (MyISAM/Aria...): lock-free logical backups cannot guarantee "
                     "consistency for these tables.";
  EXPECT_THAT(info->warnings, ::testing::Contains(want));
  // Looking for the name in backticks singles out a warning about the schema; the bare word could
  // turn up in other texts.
  for (const auto& w : info->warnings) EXPECT_THAT(w, ::testing::Not(HasSubstr("`mysql`")));

  // Without sizes the tables are not counted, so the figures stay 0. The engine warning rests on
  // the same count and has to disappear too, although the two non-InnoDB tables still exist.
  auto lean = Inspect(Ctx(), root_, false);
  ASSERT_TRUE(lean.has_value());
  EXPECT_EQ(lean->total_bytes, 0);
  for (const auto& d : lean->databases) {
    EXPECT_EQ(d.tables, 0);
    EXPECT_EQ(d.size_bytes, 0);
    EXPECT_EQ(d.non_innodb, 0);
  }
  EXPECT_THAT(lean->warnings, ::testing::Not(::testing::Contains(want)));
  MustExec(*admin, "DROP DATABASE " + QuoteName(db));
}

// Gives an account three privileges on one schema and expects a warning for each of the four
// others. SELECT, SHOW VIEW and LOCK TABLES must count as present even though they are granted on
// a schema and not on *.*.
TEST_F(MySQLTest, InspectWarnsAboutMissingPrivileges) {
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  std::string user = testenv::Unique("weak");
  std::string db = testenv::Unique("weakdb");
  MustExec(*admin, "CREATE DATABASE " + QuoteName(db));
  MustExec(*admin, "CREATE USER " + QuoteString(user) + "@'%' IDENTIFIED BY 'weak pw'");
  MustExec(*admin, "GRANT SELECT, SHOW VIEW, LOCK TABLES ON " + QuoteName(db) + ".* TO " + QuoteString(user) +
                       "@'%'");
  store::Server weak = root_;
  weak.username = user;
  weak.password = "weak pw";
  auto info = Inspect(Ctx(), weak, true);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  // SHOW GRANTS answers with two lines here: the global USAGE line that an account without global
  // privileges has, and the line for the schema.
  EXPECT_EQ(info->grants.size(), 2u);
  // Sets make the comparison independent of the order of the warnings. Equality also rules out
  // extra ones, such as a warning about tables, since the new schema is empty.
  std::set<std::string> got(info->warnings.begin(), info->warnings.end());
  std::set<std::string> want = {
      "The backup user may be missing the TRIGGER (dump trigger) privilege.",
      "The backup user may be missing the EVENT (dump event) privilege.",
      "The backup user may be missing the PROCESS (xtrabackup/mariabackup) privilege.",
      "The backup user may be missing the RELOAD (FLUSH / backup lock) privilege.",
  };
  EXPECT_EQ(got, want);
  // The account sees only its own schema (and information_schema).
  bool saw = false;
  for (const auto& d : info->databases) saw |= d.name == db;
  EXPECT_TRUE(saw);

  // The harness's backup account has what a backup needs.
  auto backup = Inspect(Ctx(), testenv::Backup(), false);
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_TRUE(backup->warnings.empty()) << ::testing::PrintToString(backup->warnings);

  MustExec(*admin, "DROP USER " + QuoteString(user) + "@'%'");
  MustExec(*admin, "DROP DATABASE " + QuoteName(db));
}

// Runs one connection attempt for each row of the table. A row that must succeed also checks
// whether the session is really encrypted, because "preferred" or an empty mode could fall back to
// plain text without an error.
TEST_F(MySQLTest, TLSModes) {
  std::string ca = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_CA_FILE"));
  std::string wrong = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_WRONG_CA_FILE"));
  ASSERT_FALSE(ca.empty());
  struct Case {
    std::string mode;
    std::string host;
    std::string ca;
    bool ok;
    bool encrypted;
    std::string error;  // part of the error when !ok
  };
  const Case cases[] = {
      {"disabled", "127.0.0.1", "", true, false, ""},
      {"", "127.0.0.1", "", true, true, ""},
      {"preferred", "127.0.0.1", "", true, true, ""},
      {"required", "127.0.0.1", "", true, true, ""},
      {"required", "127.0.0.1", wrong, true, true, ""},  // the CA plays no part without verification
      {"verify", "127.0.0.1", ca, true, true, ""},
      {"verify", "localhost", ca, true, true, ""},  // dialled as 127.0.0.1, checked as localhost
      {"verify", "", ca, true, true, ""},
      {"verify", "127.0.0.1", "\n\n" + ca + "\n  \n", true, true, ""},
      {"verify", "127.0.0.1", wrong, false, false, "certificate"},
      {"verify", "127.0.0.1", "", false, false, "certificate"},  // system roots do not know the test CA
      {"verify", "127.0.0.1", "garbage", false, false, "invalid CA certificate"},
  };
  for (const auto& c : cases) {
    // Several rows share mode and host, so the length of the CA text tells them apart in a failure
    // message without printing the whole certificate.
    SCOPED_TRACE(c.mode + " " + c.host + " CA of " + std::to_string(c.ca.size()) + " bytes");
    store::Server s = root_;
    s.tls_mode = c.mode;
    s.host = c.host;
    s.ca_cert = c.ca;
    auto pool = Open(Ctx(), s, "");
    if (!c.ok) {
      ASSERT_FALSE(pool.has_value()) << c.mode << " " << c.host;
      EXPECT_THAT(pool.error().Message(), HasSubstr(c.error)) << c.mode;
      continue;
    }
    ASSERT_TRUE(pool.has_value()) << c.mode << " " << c.host << ": " << pool.error().Message();
    std::string cipher = Cipher(**pool);
    EXPECT_EQ(!cipher.empty(), c.encrypted) << c.mode << " " << c.host << " cipher=" << cipher;
    auto ver = (*pool)->Query(Ctx(), "SHOW SESSION STATUS LIKE 'Ssl_version'");
    ASSERT_TRUE(ver.has_value());
    // A plain session reports an empty version, so the protocol is checked just for the encrypted
    // rows.
    if (c.encrypted) {
      EXPECT_THAT(ver->rows[0][1].value_or(""), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
    }
  }
}

// The socket path takes the place of host and port, yet a mode that demands TLS must still get it
// on a local connection. There is no network address to check, so "verify" compares the
// certificate with the record's host, "localhost".
TEST_F(MySQLTest, TLSOverTheSocket) {
  std::string ca = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_CA_FILE"));
  for (const char* mode : {"required", "verify"}) {
    store::Server s = root_;
    s.host = "localhost";
    s.socket = testenv::Socket();
    s.tls_mode = mode;
    s.ca_cert = ca;
    auto pool = Open(Ctx(), s, "");
    ASSERT_TRUE(pool.has_value()) << mode << ": " << pool.error().Message();
    EXPECT_NE(Cipher(**pool), "") << mode;
  }
}

TEST_F(MySQLTest, SocketAndDefaultDatabase) {
  store::Server s = root_;
  s.host = "localhost";
  s.port = 1;  // ignored with a socket
  s.socket = testenv::Socket();
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  std::string db = testenv::Unique("sockdb");
  MustExec(*admin, "CREATE DATABASE " + QuoteName(db));
  // The default schema is part of the pool's settings, so the next query finds it selected
  // whichever connection it is given.
  auto pool = MustOpen(s, db);
  ASSERT_TRUE(pool);
  EXPECT_EQ(One(*pool, "SELECT DATABASE()"), db);
  // The session's collation is set by the connection. A default schema changes collation_database
  // but not this variable.
  EXPECT_EQ(One(*pool, "SELECT @@collation_connection"), "utf8mb4_general_ci");
  // Over the socket the server sees a local client.
  auto host = One(*pool, "SELECT SUBSTRING_INDEX(USER(), '@', -1)");
  EXPECT_EQ(host, "localhost");
  // 1049 is the server's "unknown database". Open has to fail on it instead of handing out a pool
  // with no schema selected, and the error also carries the kind kNotFound, so a caller can test
  // for it without knowing the number.
  auto missing = Open(Ctx(), s, db + "_missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorNumber(missing.error()), 1049);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  MustExec(*admin, "DROP DATABASE " + QuoteName(db));
}

// The server's own error must come through Open with its number and text: 1045 is "access denied".
TEST_F(MySQLTest, WrongPasswordFails) {
  store::Server s = root_;
  s.password = "wrong";
  auto pool = Open(Ctx(), s, "");
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(ErrorNumber(pool.error()), 1045);
  EXPECT_THAT(pool.error().Message(), HasSubstr("Access denied"));
}

TEST_F(MySQLTest, ParametersAreSubstitutedSafely) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  const std::string awkward("it's a \"test\" \\ with ?, `ticks`, \0 and \n newline; DROP TABLE x; --", 68);
  // Four of the six question marks are placeholders. The one in single quotes is text and the one
  // in backticks is a column name, so neither takes a parameter. Substituting there would shift
  // the later values or fail on the count. The columns come back as the four values, then "?" and
  // 1.
  auto r = pool->Query(Ctx(), "SELECT ?, ?, ?, ?, '?', `?` FROM (SELECT 1 AS `?`) AS t",
                       {awkward, nullptr, int64_t{-42}, 2.5});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->rows.size(), 1u);
  const Row& row = r->rows[0];
  EXPECT_EQ(row[0], awkward);
  EXPECT_EQ(row[1], std::nullopt);
  EXPECT_EQ(row[2], "-42");
  EXPECT_EQ(row[3], "2.5");
  EXPECT_EQ(row[4], "?");
  EXPECT_EQ(row[5], "1");
  EXPECT_EQ(r->columns.size(), 6u);

  // The number of parameters must match the placeholders in both directions. {1} is a list holding
  // one Param with the value 1, so one is missing here, and the next query has one too many.
  auto few = pool->Query(Ctx(), "SELECT ?, ?", {1});
  ASSERT_FALSE(few.has_value());
  auto many = pool->Query(Ctx(), "SELECT ?", {1, 2});
  ASSERT_FALSE(many.has_value());

  // Under NO_BACKSLASH_ESCAPES the library escapes for that mode.
  auto conn = pool->Acquire(Ctx());
  ASSERT_TRUE(conn.has_value());
  // sql_mode belongs to the session, so the test holds one Conn for this and the query below. In
  // this mode a backslash is an ordinary character: escaping a quote as \' would end the literal
  // early, and doubled backslashes would come back doubled. The quote has to be doubled instead.
  MustExec(**conn, "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  auto r2 = (*conn)->Query(Ctx(), "SELECT ?", {awkward});
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->rows[0][0], awkward);
}

TEST_F(MySQLTest, QueryEachStreamsAndStops) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  int64_t sum = 0, n = 0;
  // Sequence tables are virtual and need just some existing schema in front of their name, here
  // mysql. The filter leaves 11 to 100000, which is 99,990 rows. Their sum is 100000 * 100001 / 2
  // = 5000050000 less 1 + ... + 10 = 55.
  auto st = pool->QueryEach(Ctx(), "SELECT seq FROM mysql.seq_1_to_100000 WHERE seq > ?", {10},
                            [&](const Row& r) -> base::Status {
                              sum += std::stoll(*r[0]);
                              ++n;
                              return base::Ok();
                            });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(n, 99990);
  EXPECT_EQ(sum, 5000050000 - 55);
  n = 0;
  // The callback fails at the third of a million rows, so most of the result is still unread. Its
  // own error must come back unchanged, and the unread rows must not disturb the query that
  // follows on the pool.
  st = pool->QueryEach(Ctx(), "SELECT seq FROM mysql.seq_1_to_1000000", {}, [&](const Row&) -> base::Status {
    if (++n == 3) return base::Fail(base::ErrorKind::kInternal, "enough");
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(One(*pool, "SELECT 7"), "7");  // the pool is still usable
}

// A statement that fails after its columns were sent (here at its third row) leaves the session
// usable, by Query and by QueryEach: the export of accounts relies on that when an account is
// dropped while its grants are being listed.
TEST_F(MySQLTest, AnErrorAfterTheColumnsKeepsTheSession) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  auto conn = pool->Acquire(Ctx());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The inner SELECT returns two rows where one value is allowed, which is error 1242, but it is
  // evaluated only when seq is 3. Rows 1 and 2 are therefore produced before the statement fails.
  const std::string failing = "SELECT IF(seq = 3, (SELECT 1 UNION SELECT 2), seq) FROM mysql.seq_1_to_5";
  // Query returns either a whole result or an error, so the two rows already produced are dropped.
  auto r = (*conn)->Query(Ctx(), failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorNumber(r.error()), 1242) << r.error().Message();
  // This runs on the same Conn on purpose. A pool could hide a broken session by handing out
  // another connection.
  auto again = (*conn)->Query(Ctx(), "SELECT 7");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->rows.at(0).at(0).value_or(""), "7");

  int seen = 0;
  auto st = (*conn)->QueryEach(Ctx(), failing, {}, [&](const Row&) -> base::Status {
    ++seen;
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ErrorNumber(st.error()), 1242) << st.error().Message();
  // Streaming differs from Query here: the callback has already seen rows 1 and 2 when the error
  // arrives, so a caller of QueryEach must be able to discard what it took in.
  EXPECT_EQ(seen, 2);
  again = (*conn)->Query(Ctx(), "SELECT 8");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->rows.at(0).at(0).value_or(""), "8");
}

// The 300 ms deadline ends a statement that would take 20 s. The abandoned statement costs its
// connection, so the last query shows that the pool gives up that place and serves the next caller
// from a working connection.
TEST_F(MySQLTest, CancellationEndsAStatementAndThePoolGoesOn) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto r = pool->Query(ctx, "SELECT SLEEP(20)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_EQ(One(*pool, "SELECT 1"), "1");
}

// Two held connections fill the pool. A third Acquire must wait and end with its context's error,
// and a connection given back must go to the next caller without being reopened.
TEST_F(MySQLTest, PoolHoldsAtMostTwoConnections) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  auto a = pool->Acquire(Ctx());
  auto b = pool->Acquire(Ctx());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(One(**a, "SELECT CONNECTION_ID()"), One(**b, "SELECT CONNECTION_ID()"));
  auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto c = pool->Acquire(ctx);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded()));
  // A waiter gets the connection that comes back.
  std::string id_b = One(**b, "SELECT CONNECTION_ID()");
  // b is a Result around a unique_ptr, so reset() destroys the Conn and gives its connection back.
  // The thread may do so before or after the Acquire below starts to wait; both orders must lead
  // to the same connection.
  std::thread giver([&] { b->reset(); });
  auto d = pool->Acquire(Ctx());
  // Joined before the assertion, because ASSERT returns from the test on failure, and destroying a
  // thread that was not joined ends the process.
  giver.join();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(One(**d, "SELECT CONNECTION_ID()"), id_b);
}

TEST_F(MySQLTest, ADeadIdleConnectionIsReplaced) {
  auto pool = MustOpen(root_);
  auto admin = MustOpen(root_);
  ASSERT_TRUE(pool && admin);
  // The pool keeps this connection idle after the query. The KILL goes through a second pool, so
  // the first one gets no error of its own to learn from.
  std::string id = One(*pool, "SELECT CONNECTION_ID()");
  MustExec(*admin, "KILL " + id);
  // The server closes the idle connection; the pool notices it before handing it out.
  for (int i = 0;
       i < 100 && One(*admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first query after the loss must succeed, with no error for the caller to retry on. A
  // different connection id proves that the dead connection was replaced.
  auto again = pool->Query(Ctx(), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_NE(again->rows[0][0], id);
}

TEST_F(MySQLTest, GetGlobal) {
  auto pool = MustOpen(root_);
  ASSERT_TRUE(pool);
  auto v = GetGlobal(Ctx(), *pool, "innodb_flush_log_at_trx_commit");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, One(*pool, "SELECT @@GLOBAL.innodb_flush_log_at_trx_commit"));
  auto sync = GetGlobal(Ctx(), *pool, "sync_binlog");
  ASSERT_TRUE(sync.has_value());
  // This name is well formed, so it reaches the server, which answers 1193 for an unknown
  // variable. The next one has characters outside letters, digits and "_" and is refused by the
  // name check; a variable name becomes part of the statement and cannot be passed as a parameter.
  auto none = GetGlobal(Ctx(), *pool, "no_such_variable_here");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ErrorNumber(none.error()), 1193);
  auto bad = GetGlobal(Ctx(), *pool, "sync_binlog, (SELECT 1)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid variable name"));
}

// Runs the mariadb client as root over the socket with a script on its standard input.
int LoadScript(const std::string& script, bool force) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "in.sql", script);
  // --no-defaults has to be the first option for the client to heed it. It keeps option files on
  // the machine from changing the login or the client's behaviour.
  std::string cmd = "mariadb --no-defaults -uroot --socket='" + testenv::Socket() + "'" +
                    (force ? " --force" : "") + " < '" + (dir / "in.sql").string() + "' > '" +
                    (dir / "out.txt").string() + "' 2>&1";
  // system() returns a wait status and not the plain exit code, so the result is only good for a
  // comparison with 0.
  int rc = std::system(cmd.c_str());
  // With --force a statement that fails (an account another test changed meanwhile) is reported
  // and skipped; the caller checks what it needs.
  if (rc != 0 && !force) ADD_FAILURE() << testutil::ReadFile(dir / "out.txt");
  return rc;
}

// The statements of an exported script that name this test's own accounts (all of them carry
// `base`). The server is shared with tests running at the same time: loading the whole export
// would bring back the accounts and roles those tests have dropped since, and change what they
// see.
std::string OwnStatements(const std::string& script, const std::string& base) {
  std::string out;
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    std::string_view line(script.data() + at, end - at);
    // Works line by line, so it relies on the export writing a statement on one line. Comment
    // lines are left out even when they contain the name.
    if (!line.starts_with("--") && line.find(base) != std::string_view::npos) {
      out.append(line);
      out += '\n';
    }
    at = end + 1;
  }
  EXPECT_FALSE(out.empty()) << "the export names no account of " << base;
  // FLUSH PRIVILEGES names no account and is dropped by the filter above, so it is added again at
  // the end.
  return out + "FLUSH PRIVILEGES;\n";
}

TEST_F(MySQLTest, DumpUsersLoadsBack) {
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  std::string base = testenv::Unique("du");
  std::string plain = base + "_plain";
  // The apostrophe in the name, and the one in this account's password further down, exercise the
  // quoting on the way out and on the way back in.
  std::string quoted = base + "_o'brien";
  std::string db = base + "_db";
  MustExec(*admin, "CREATE DATABASE " + QuoteName(db));
  MustExec(*admin, "CREATE USER " + QuoteString(plain) + "@'10.0.%' IDENTIFIED BY 'p1'");
  MustExec(*admin, "GRANT SELECT, INSERT ON " + QuoteName(db) + ".* TO " + QuoteString(plain) + "@'10.0.%'");
  MustExec(*admin, "CREATE USER " + QuoteString(quoted) + "@'localhost' IDENTIFIED BY 'p\\'2'");
  MustExec(*admin, "GRANT PROCESS ON *.* TO " + QuoteString(quoted) + "@'localhost'");
  // The capital letter shows that the exclusion of root ignores case. The name is fixed and not
  // unique to this run, hence IF NOT EXISTS.
  MustExec(*admin, "CREATE USER IF NOT EXISTS 'Root'@'10.1.1.1'");

  // Returns an empty list when the query fails. The size check on before_plain keeps the later
  // comparison from passing with two empty lists.
  auto grants_of = [&](const std::string& user, const std::string& host) {
    auto r = admin->Query(Ctx(), "SHOW GRANTS FOR " + QuoteString(user) + "@" + QuoteString(host));
    std::vector<std::string> out;
    if (r)
      for (auto& row : r->rows) out.push_back(row[0].value_or(""));
    return out;
  };
  auto before_plain = grants_of(plain, "10.0.%");
  auto before_quoted = grants_of(quoted, "localhost");
  ASSERT_EQ(before_plain.size(), 2u);

  auto dump = DumpUsers(Ctx(), root_);
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  const std::string& s = dump->script;
  EXPECT_TRUE(s.starts_with("-- Users & grants exported by Brevane at "));
  EXPECT_THAT(s,
              HasSubstr("\n-- Excludes root and system accounts. Apply with: mysql --force < this_file\n\n"));
  EXPECT_TRUE(s.ends_with("FLUSH PRIVILEGES;\n"));
  EXPECT_THAT(s, HasSubstr("CREATE USER IF NOT EXISTS `" + plain + "`@`10.0.%`"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("`Root`")));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("mariadb.sys")));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("`root`@")));
  EXPECT_THAT(s, HasSubstr("`" + root_.username + "`@`%`"));
  EXPECT_GE(dump->accounts, 4);  // the harness's two accounts and the two above

  // The accounts must be gone before the script is loaded. Its CREATE USER IF NOT EXISTS would
  // skip existing ones, and the comparison would then prove nothing.
  MustExec(*admin, "DROP USER " + QuoteString(plain) + "@'10.0.%'");
  MustExec(*admin, "DROP USER " + QuoteString(quoted) + "@'localhost'");
  // Loaded as the script's header says; the accounts of this test come back as they were.
  EXPECT_EQ(LoadScript(OwnStatements(s, base), true), 0);
  // MariaDB's SHOW GRANTS includes the password hash, so equal lines mean that both the privileges
  // and the password were restored.
  EXPECT_EQ(grants_of(plain, "10.0.%"), before_plain);
  EXPECT_EQ(grants_of(quoted, "localhost"), before_quoted);
  store::Server q = root_;
  q.username = quoted;
  q.password = "p'2";
  // The account exists for the host 'localhost', which is how the server sees a client on the
  // socket.
  q.host = "localhost";
  q.socket = testenv::Socket();
  auto login = Open(Ctx(), q, "");
  EXPECT_TRUE(login.has_value()) << "the password came back: " << (login ? "" : login.error().Message());

  MustExec(*admin, "DROP USER " + QuoteString(plain) + "@'10.0.%'");
  MustExec(*admin, "DROP USER " + QuoteString(quoted) + "@'localhost'");
  MustExec(*admin, "DROP USER 'Root'@'10.1.1.1'");
  MustExec(*admin, "DROP DATABASE " + QuoteName(db));
}

TEST_F(MySQLTest, DumpUsersExportsRolesAsRoles) {
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  const std::string base = testenv::Unique("dr");
  const std::string role = base + "_role";
  const std::string user = base + "_user";
  const std::string db = base + "_db";
  const std::string account = QuoteString(user) + "@'%'";
  MustExec(*admin, "CREATE DATABASE " + QuoteName(db));
  MustExec(*admin, "CREATE ROLE " + QuoteName(role));
  MustExec(*admin, "GRANT SELECT ON " + QuoteName(db) + ".* TO " + QuoteName(role));
  MustExec(*admin, "CREATE USER " + account + " IDENTIFIED BY 'user-pw'");
  MustExec(*admin, "GRANT " + QuoteName(role) + " TO " + account);
  // The server accepts a default role just for a user who already holds the role, so the GRANT has
  // to come first.
  MustExec(*admin, "SET DEFAULT ROLE " + QuoteName(role) + " FOR " + account);

  auto dump = DumpUsers(Ctx(), root_);
  ASSERT_TRUE(dump.has_value()) << dump.error().Message();
  const std::string& s = dump->script;
  EXPECT_THAT(s, HasSubstr("CREATE ROLE IF NOT EXISTS " + QuoteString(role) + ";"));
  // The role must not also appear as an ordinary account. Both ways of quoting the name are
  // checked, since an exported CREATE USER could use single quotes or backticks.
  EXPECT_THAT(s, ::testing::Not(HasSubstr("CREATE USER IF NOT EXISTS " + QuoteString(role))));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("CREATE USER IF NOT EXISTS `" + role)));

  MustExec(*admin, "DROP USER " + account);
  MustExec(*admin, "DROP ROLE " + QuoteName(role));
  EXPECT_EQ(LoadScript(OwnStatements(s, base), true), 0);

  // The role came back as a role with its grant, the user with its role; nobody can log in as
  // the role without a password.
  auto is_role = admin->Query(Ctx(), "SELECT is_role FROM mysql.user WHERE User=?", {role});
  ASSERT_TRUE(is_role.has_value()) << is_role.error().Message();
  // A second row would mean that an ordinary account of the same name was created next to the
  // role.
  ASSERT_EQ(is_role->rows.size(), 1u);
  EXPECT_EQ(is_role->rows[0][0].value_or(""), "Y");
  auto role_grants = admin->Query(Ctx(), "SHOW GRANTS FOR " + QuoteName(role));
  ASSERT_TRUE(role_grants.has_value()) << role_grants.error().Message();
  std::string joined;
  for (const auto& row : role_grants->rows) joined += row[0].value_or("") + "\n";
  EXPECT_THAT(joined, HasSubstr("GRANT SELECT ON `" + db + "`.*"));
  auto user_grants = admin->Query(Ctx(), "SHOW GRANTS FOR " + account);
  ASSERT_TRUE(user_grants.has_value()) << user_grants.error().Message();
  joined.clear();
  for (const auto& row : user_grants->rows) joined += row[0].value_or("") + "\n";
  EXPECT_THAT(joined, HasSubstr("GRANT `" + role + "` TO `" + user + "`@`%`"));

  store::Server as_role = root_;
  as_role.username = role;
  as_role.password = "";
  EXPECT_FALSE(Open(Ctx(), as_role, "").has_value()) << "a password-less login was created for the role";
  store::Server as_user = root_;
  as_user.username = user;
  as_user.password = "user-pw";
  EXPECT_TRUE(Open(Ctx(), as_user, "").has_value());

  // IF EXISTS lets the cleanup run whatever the load brought back. The second DROP USER removes an
  // ordinary account with the role's name, which exists only if the role was exported as a user.
  MustExec(*admin, "DROP USER IF EXISTS " + account);
  MustExec(*admin, "DROP ROLE IF EXISTS " + QuoteName(role));
  MustExec(*admin, "DROP USER IF EXISTS " + QuoteString(role) + "@'%'");
  MustExec(*admin, "DROP DATABASE " + QuoteName(db));
}

TEST_F(MySQLTest, TLSModesAgainstAServerWithoutTLS) {
  store::Server s = testenv::Root(testenv::Instance::kNoTLS);
  BRV_REQUIRE_MARIADB(s);
  // "preferred" (and "disabled") connect in plain text; "required" and "verify" refuse before any
  // credential is sent.
  for (const char* mode : {"preferred", "disabled", ""}) {
    s.tls_mode = mode;
    auto pool = Open(Ctx(), s, "");
    ASSERT_TRUE(pool.has_value()) << mode << ": " << pool.error().Message();
    auto cipher = (*pool)->Query(Ctx(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_TRUE(cipher.has_value()) << cipher.error().Message();
    ASSERT_EQ(cipher->rows.size(), 1u);
    // Without TLS the variable is present but empty. Falling back to "?" makes a NULL fail the
    // check instead of passing as empty.
    EXPECT_EQ(cipher->rows[0][1].value_or("?"), "") << mode;
    auto info = Inspect(Ctx(), s, false);
    EXPECT_TRUE(info.has_value()) << mode;
  }
  for (const char* mode : {"required", "verify"}) {
    s.tls_mode = mode;
    auto pool = Open(Ctx(), s, "");
    ASSERT_FALSE(pool.has_value()) << mode;
    // The exact text matters for "verify": the refusal must concern the missing TLS and not a
    // certificate, as there is none to check.
    EXPECT_EQ(pool.error().Message(), "TLS requested but server does not support TLS") << mode;
  }
}

// A session that another connection kills after a few of its statements.
class KilledMidway final : public Querier {
 public:
  // Borrows both queriers, which must outlive this object. admin has to use another connection
  // than session, because it must still work once the session is dead.
  KilledMidway(Querier& session, Querier& admin, std::string id, int after)
      : session_(session), admin_(admin), id_(std::move(id)), after_(after) {}
  base::Result<Rows> Query(const base::ContextPtr& ctx, std::string_view sql,
                           const std::vector<Param>& params) override {
    // Counting comes before forwarding, so with after = 3 two statements run normally and the
    // third is sent on a connection that has just been killed.
    Kick(ctx);
    return session_.Query(ctx, sql, params);
  }
  base::Status QueryEach(const base::ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params,
                         const std::function<base::Status(const Row&)>& fn) override {
    Kick(ctx);
    return session_.QueryEach(ctx, sql, params, fn);
  }
  base::Result<uint64_t> Exec(const base::ContextPtr& ctx, std::string_view sql,
                              const std::vector<Param>& params) override {
    Kick(ctx);
    return session_.Exec(ctx, sql, params);
  }
  bool killed = false;

 private:
  void Kick(const base::ContextPtr& ctx) {
    // The equality makes this fire once. killed becomes true only if the server accepted the KILL,
    // which lets the test tell a real interruption from an export that ended too early to be hit.
    if (++seen_ == after_) killed = admin_.Exec(ctx, "KILL CONNECTION " + id_, {}).has_value();
  }
  Querier& session_;
  Querier& admin_;
  std::string id_;
  int after_;
  int seen_ = 0;
};

TEST_F(MySQLTest, DumpUsersFailsWhenItsSessionIsKilledMidway) {
  auto admin = MustOpen(root_);
  ASSERT_TRUE(admin);
  const std::string base = testenv::Unique("dk");
  std::vector<std::string> accounts;
  for (int i = 0; i < 4; ++i) {
    accounts.push_back(QuoteString(base + "_" + std::to_string(i)) + "@'%'");
    MustExec(*admin, "CREATE USER " + accounts.back() + " IDENTIFIED BY 'pw'");
  }
  for (int after : {3, 6}) {  // the users query, then in the middle of the accounts
    // Each round needs a new pool and session, because the previous round's connection was killed.
    auto pool = MustOpen(root_);
    ASSERT_TRUE(pool);
    auto session = pool->Acquire(Ctx());
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // Asked on the session directly and not through the wrapper, so it does not count towards
    // after.
    auto id = (*session)->Query(Ctx(), "SELECT CONNECTION_ID()");
    ASSERT_TRUE(id.has_value());
    KilledMidway killed(**session, *admin, *id->rows[0][0], after);
    auto dump = DumpUsersWith(Ctx(), killed);
    ASSERT_TRUE(killed.killed) << after;
    // A lost connection must turn the whole export into an error. A script holding just the
    // accounts read so far would look complete to whoever loads it.
    ASSERT_FALSE(dump.has_value()) << after << ": the export reported " << dump->accounts << " accounts";
    EXPECT_THAT(dump.error().Message(), ::testing::StartsWith("accounts export: ")) << after;
  }
  for (const auto& a : accounts) MustExec(*admin, "DROP USER " + a);
}

}  // namespace
}  // namespace brevane::dbconn
