/*
 * Tests the MySQL connection layer in three ways. String helpers are checked directly against
 * small sets of inputs. Open is run against a loopback server whose handmade greeting decides how
 * far the client gets, with the server's counters showing what reached it. Inspection and account
 * export run on a scripted querier that matches statements by their exact text, so rewording a
 * statement in the production code means changing the script here too. A statement without a
 * script fails like a server error, which is how many fallback paths are reached.
 */
#include "internal/dbconn/mysql.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/dbconn/mysql_internal.h"

namespace brevane::dbconn {
namespace {

// MariaDB may put "5.5.5-" before its real version, so the first case must give 10.11 and not 5.5.
// A version without a minor part gives 0, 0 even when the major is readable ("8"). In "11.4a.1"
// the minor number ends at the first non-digit, giving 4.
TEST(ParseVersion, Cases) {
  struct Case {
    std::string version;
    int major, minor;
  };
  const Case cases[] = {
      {"5.5.5-10.11.6-MariaDB-log", 10, 11},
      {"8.0.36-28", 8, 0},
      {"10.11.19-MariaDB-0+deb12u1-log", 10, 11},
      {"8.4", 8, 4},
      {"5.7.44-log", 5, 7},
      {"8", 0, 0},
      {"", 0, 0},
      {"x.y.z", 0, 0},
      {"11.4a.1", 11, 4},
  };
  for (const auto& c : cases) {
    auto [major, minor] = ParseVersion(c.version);
    EXPECT_EQ(major, c.major) << c.version;
    EXPECT_EQ(minor, c.minor) << c.version;
  }
}

// Either argument can decide the flavor: "10.6.1" says nothing by itself and becomes mariadb
// through the comment, while "8.0.1-PERCONA" is enough with an empty comment, whatever its case.
TEST(DetectFlavor, Cases) {
  EXPECT_EQ(DetectFlavor("5.5.5-10.11.6-MariaDB-log", "anything"), "mariadb");
  EXPECT_EQ(DetectFlavor("8.0.36-28", "Percona Server (GPL), Release 28"), "percona");
  EXPECT_EQ(DetectFlavor("8.0.36", "MySQL Community Server - GPL"), "mysql");
  EXPECT_EQ(DetectFlavor("10.6.1", "mariadb.org binary distribution"), "mariadb");
  EXPECT_EQ(DetectFlavor("8.0.1-PERCONA", ""), "percona");
}

TEST(IsSystemDB, Cases) {
  // The match ignores case, and names that start with # as these two do count as system databases
  // too.
  for (const char* n :
       {"mysql", "MySQL", "information_schema", "PERFORMANCE_SCHEMA", "sys", "#mysql50#x", "#innodb_temp"})
    EXPECT_TRUE(IsSystemDB(n)) << n;
  // A system name has to match as a whole: "sysdata" and "mysql2" merely begin with one and stay
  // user databases, as does the empty name.
  for (const char* n : {"sysdata", "shop", "", "mysql2", "sys_"}) EXPECT_FALSE(IsSystemDB(n)) << n;
}

TEST(Quoting, StringsAndNames) {
  EXPECT_EQ(QuoteString("it's"), "'it\\'s'");
  // The length 10 is given because the string holds a NUL, which would otherwise end it after
  // three characters. Each of the backslash, NUL, newline, carriage return and 0x1a bytes becomes
  // a two-character escape.
  EXPECT_EQ(QuoteString(std::string("a\\b\0c\nd\re\x1a", 10)), "'a\\\\b\\0c\\nd\\re\\Z'");
  // Double quotes and the LIKE wildcards pass through unchanged, so the result is a plain string
  // literal and not an escaped LIKE pattern.
  EXPECT_EQ(QuoteString("\"%_"), "'\"%_'");
  EXPECT_EQ(QuoteString(""), "''");
  EXPECT_EQ(QuoteName("shop"), "`shop`");
  // Every backtick inside the name is doubled: the two at the end become four, and the closing
  // quote makes five.
  EXPECT_EQ(QuoteName("we`ird``"), "`we``ird`````");
}

TEST(PrivilegeWarnings, AllPrivilegesAndUsage) {
  EXPECT_TRUE(
      PrivilegeWarnings({"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"}).empty());
  EXPECT_TRUE(PrivilegeWarnings({"grant all privileges on *.* to x"}).empty());
  // USAGE stands for no privileges at all, so the list is the full set of seven warnings.
  auto all = PrivilegeWarnings({"GRANT USAGE ON *.* TO `u`@`%`"});
  EXPECT_EQ(all.size(), 7u);
  // No grants at all gives the same seven warnings, which is also what InspectWith reports when
  // the grants cannot be read.
  EXPECT_EQ(PrivilegeWarnings({}).size(), 7u);
  EXPECT_NE(
      std::find(all.begin(), all.end(), "The backup user may be missing the SELECT (read data) privilege."),
      all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "The backup user may be missing the RELOAD (FLUSH / backup lock) privilege."),
            all.end());
  // All privileges on one database only is not all privileges; the keywords found in it count.
  auto some = PrivilegeWarnings(
      {"GRANT USAGE ON *.* TO `u`@`%`", "GRANT SELECT, LOCK TABLES, SHOW VIEW ON `shop`.* TO `u`@`%`"});
  // SELECT, LOCK TABLES and SHOW VIEW are found in the second grant, which leaves four of the
  // seven warnings.
  std::vector<std::string> want = {
      "The backup user may be missing the TRIGGER (dump trigger) privilege.",
      "The backup user may be missing the EVENT (dump event) privilege.",
      "The backup user may be missing the PROCESS (xtrabackup/mariabackup) privilege.",
      "The backup user may be missing the RELOAD (FLUSH / backup lock) privilege.",
  };
  // Both lists are sorted, so the order in which the warnings are produced is not part of what is
  // checked.
  std::sort(some.begin(), some.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(some, want);
}

TEST(DialFor, SocketTcpAndIPv6) {
  // An IPv6 host needs brackets, because its own colons could not be told from the one before the
  // port.
  auto a = DialFor({"fe80::1", 3306, ""});
  EXPECT_EQ(a.network, "tcp");
  EXPECT_EQ(a.address, "[fe80::1]:3306");
  auto b = DialFor({"db.example.com", 3307, ""});
  EXPECT_EQ(b.address, "db.example.com:3307");
  // A socket path wins over the host, and the port, here 0, plays no part.
  auto c = DialFor({"db.example.com", 0, "/run/mysqld/mysqld.sock"});
  EXPECT_EQ(c.network, "unix");
  EXPECT_EQ(c.address, "/run/mysqld/mysqld.sock");
}

TEST(ErrorNumber, FromTextAndChain) {
  base::Error e(base::ErrorKind::kNotFound, "Error 1049 (42000): Unknown database 'x'");
  EXPECT_EQ(ErrorNumber(e), 1049);
  // The number must survive wrapping, since callers add context such as "restore shop" before
  // anyone asks for it.
  EXPECT_EQ(ErrorNumber(base::Error::Wrap(e, "restore shop")), 1049);
  // Text that starts with "Error" but has no number after it gives 0, the same as text without the
  // word.
  EXPECT_EQ(ErrorNumber(base::Error(base::ErrorKind::kIo, "Error reading file")), 0);
  EXPECT_EQ(ErrorNumber(base::Error(base::ErrorKind::kIo, "no number")), 0);
}

// A listener on a loopback port that plays a server: it sends the given greeting and records
// every byte the client sends afterwards.
class FakeServer {
 public:
  // hang_up: close the connection as soon as the client has sent something; at_once: right after
  // the greeting.
  explicit FakeServer(std::string greeting, bool hang_up = false, bool at_once = false)
      : greeting_(std::move(greeting)), hang_up_(hang_up), at_once_(at_once) {
    // The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads
    // it back. The socket is listening before the constructor returns, so a client can connect at
    // once, even if the thread has not reached accept yet.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag is set before shutdown, which wakes a blocked accept, so that Serve leaves its loop.
  // The join also waits for a connection still being read, so a client has to be closed before the
  // server is destroyed; a result of Open declared after the server is destroyed first.
  ~FakeServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  size_t received() const { return received_.load(); }
  int connections() const { return connections_.load(); }

 private:
  // Connections are handled one after another on the single thread. Without a hang-up option, each
  // is read until the client closes it or the read fails.
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before the greeting goes out, so a client that has read the greeting is already
      // included in connections().
      ++connections_;
      (void)!write(c, greeting_.data(), greeting_.size());
      if (at_once_) {
        close(c);
        continue;
      }
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) {
        received_ += static_cast<size_t>(n);
        // The bytes of the first read are counted before the connection is dropped.
        if (hang_up_) break;
      }
      close(c);
    }
  }

  std::string greeting_;
  bool hang_up_ = false;
  bool at_once_ = false;
  int fd_ = -1;
  int port_ = 0;
  // These three are atomic because the serving thread and the test thread both use them without a
  // lock.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A protocol-10 greeting with the given capability flags.
std::string Greeting(uint16_t caps) {
  std::string p;
  p += '\x0a';
  p += "10.11.0-fake";
  p += '\0';
  // The length is passed explicitly here and below because the literals contain NUL bytes, which
  // would cut a plain C string short.
  p += std::string("\x01\x00\x00\x00", 4);  // connection id
  p += "abcdefgh";                          // scramble, first part
  p += '\0';
  // The flags go out low byte first: 0x8201 is sent as 0x01, then 0x82.
  p += static_cast<char>(caps & 0xff);
  p += static_cast<char>(caps >> 8);
  p += '\x2d';                      // character set
  p += std::string("\x02\x00", 2);  // status
  p += std::string("\x00\x00", 2);  // upper capabilities
  // The length of the whole scramble, 21: the 8 bytes above, the 12 bytes below and the closing
  // NUL.
  p += '\x15';
  p += std::string(10, '\0');
  p += "ijklmnopqrst";
  p += '\0';
  p += "mysql_native_password";
  p += '\0';
  std::string h;
  // The packet header is a three-byte length, low byte first, and a sequence number of 0. The
  // payload is 80 bytes, so the header is 50 00 00 00 in hex and the third length byte can stay
  // constant.
  h += static_cast<char>(p.size() & 0xff);
  h += static_cast<char>((p.size() >> 8) & 0xff);
  h += '\0';
  h += '\0';
  return h + p;
}

// The host matches the loopback address FakeServer binds to; only the port and the TLS mode differ
// between tests.
store::Server FakeRecord(int port, const std::string& mode) {
  store::Server s;
  s.name = "fake";
  s.host = "127.0.0.1";
  s.port = port;
  s.username = "backup";
  s.password = "secret-password";
  s.tls_mode = mode;
  return s;
}

TEST(OpenTLS, ServerWithoutTLSIsRefusedBeforeCredentials) {
  // The TLS flag, 0x0800, is absent here; the greetings that claim TLS add it.
  constexpr uint16_t kNoSSL = 0x0001 | 0x0200 | 0x8000;  // long password, protocol 41, secure connection
  for (const char* mode : {"required", "verify"}) {
    FakeServer fake(Greeting(kNoSSL));
    auto r = Open(base::Background(), FakeRecord(fake.port(), mode), "");
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().Message(), "TLS requested but server does not support TLS") << mode;
    // Checking the error alone would not be enough: the refusal must also come before a login
    // packet with the user name leaves the client.
    EXPECT_EQ(fake.received(), 0u) << mode << ": bytes were sent to a server without TLS";
  }
}

TEST(OpenTLS, InvalidCAFailsBeforeConnecting) {
  FakeServer fake(Greeting(0x0001 | 0x0200 | 0x0800 | 0x8000));
  store::Server s = FakeRecord(fake.port(), "verify");
  // This text has the PEM markers around a body that is not a certificate, while the second one
  // below has no markers at all. Both must end in the same error.
  s.ca_cert = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  auto r = Open(base::Background(), s, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid CA certificate");
  s.ca_cert = "no pem at all";
  r = Open(base::Background(), s, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid CA certificate");
  // No connection was made in either attempt, so the CA is parsed before dialing.
  EXPECT_EQ(fake.connections(), 0);
}

TEST(OpenTLS, ProbeRejectsGarbageGreeting) {
  // A greeting that claims TLS but then the "server" does not speak TLS: the handshake fails and no
  // credentials follow.
  FakeServer fake(Greeting(0x0001 | 0x0200 | 0x0800 | 0x8000), /*hang_up=*/true);
  auto r = Open(base::Background(), FakeRecord(fake.port(), "required"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("tls"), std::string::npos) << r.error().Message();
  // Only the TLS request and the start of the handshake were sent: no login packet (which would
  // carry the user name).
  EXPECT_EQ(fake.connections(), 1);
}

TEST(OpenTLS, AServerThatHangsUpFailsCleanly) {
  // Every mode fails with an error (the writes to the closed connection included).
  FakeServer fake(Greeting(0x0001 | 0x0200 | 0x0800 | 0x8000), false, /*at_once=*/true);
  // How far the client gets before it notices the close depends on timing, so the rounds can meet
  // different orders of events. A write to a closed socket can raise SIGPIPE, which would end the
  // whole test process instead of returning an error.
  for (int i = 0; i < 20; ++i) {
    for (const char* mode : {"required", "preferred", "disabled"}) {
      auto r = Open(base::Background(), FakeRecord(fake.port(), mode), "");
      EXPECT_FALSE(r.has_value()) << mode;
    }
  }
}

TEST(Open, AddressErrorIsReturned) {
  // The error must come from working out the address, so nothing has to listen on this port.
  store::Server s = FakeRecord(1, "disabled");
  s.agent_id = 7;  // reached through an agent, but no agent hook is installed in this process
  auto r = Open(base::Background(), s, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "agent connections are not available");
}

TEST(Open, CancelledContextFailsWithItsError) {
  FakeServer fake(Greeting(0x0001 | 0x0200 | 0x8000));
  auto ctx = base::WithCancel(base::Background());
  // The context is cancelled before Open is called, while the server is ready to accept, so the
  // failure can only be put down to the context. The error is matched by identity, not by its
  // text.
  ctx->Cancel();
  auto r = Open(ctx, FakeRecord(fake.port(), "disabled"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
}

// A Querier that answers statements from a script: an exact statement text gives rows or an error;
// anything else fails with "Error 1064 (42000): not scripted".
class ScriptedQuerier final : public Querier {
 public:
  // When ok is true the rows are returned, otherwise the error text is.
  struct Answer {
    bool ok = true;
    Rows rows;
    std::string error = "Error 1064 (42000): not scripted";
  };
  void On(std::string sql, std::vector<Row> rows, std::vector<std::string> columns = {"c"}) {
    answers_[std::move(sql)] = Answer{true, Rows{std::move(columns), std::move(rows)}};
  }
  // The last call for a statement wins, so a test can script a working server first and then break
  // one statement.
  void Fail(std::string sql, std::string error = "Error 1064 (42000): not scripted") {
    answers_[std::move(sql)] = Answer{false, {}, std::move(error)};
  }
  // Every statement in the order it was asked, including those that failed or had no script.
  std::vector<std::string> seen;

  // Parameters are ignored and the text must match exactly, line breaks included. A statement
  // without a script gets the same error as a default Fail, so tests may leave out statements
  // whose failure does not matter.
  base::Result<Rows> Query(const base::ContextPtr&, std::string_view sql,
                           const std::vector<Param>&) override {
    seen.emplace_back(sql);
    auto it = answers_.find(std::string(sql));
    if (it == answers_.end())
      return base::Fail(base::ErrorKind::kInvalid, "Error 1064 (42000): not scripted");
    // The text is passed as an argument and not as the format, so braces in it would be kept as
    // they are.
    if (!it->second.ok) return base::Fail(base::ErrorKind::kInvalid, "{}", it->second.error);
    return it->second.rows;
  }
  base::Status QueryEach(const base::ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params,
                         const std::function<base::Status(const Row&)>& fn) override {
    auto r = BRV_TRY(Query(ctx, sql, params));
    for (const auto& row : r.rows) BRV_TRY(fn(row));
    return base::Ok();
  }
  base::Result<uint64_t> Exec(const base::ContextPtr& ctx, std::string_view sql,
                              const std::vector<Param>& params) override {
    // Going through Query records the statement and applies its script; the rows are dropped and 0
    // is reported.
    BRV_TRY(Query(ctx, sql, params));
    return 0;
  }

 private:
  std::map<std::string, Answer> answers_;
};

Row R(std::initializer_list<Value> v) { return Row(v); }

constexpr const char* kSchemas =
    "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
    "ORDER BY "
    "SCHEMA_NAME";
// The line breaks belong to the statement: without them the lookup would miss and the sizes would
// count as unreadable.
constexpr const char* kSizes =
    "SELECT TABLE_SCHEMA, COUNT(*), COALESCE(SUM(DATA_LENGTH+INDEX_LENGTH),0),\n"
    "SUM(CASE WHEN TABLE_TYPE='BASE TABLE' AND ENGINE IS NOT NULL AND ENGINE NOT IN "
    "('InnoDB','ROCKSDB','TokuDB') "
    "THEN 1 ELSE 0 END)\nFROM information_schema.TABLES GROUP BY TABLE_SCHEMA";

TEST(InspectWith, FallbacksAndFailures) {
  ScriptedQuerier q;
  q.On("SELECT VERSION()", {R({"8.0.36-28"})});
  q.On("SELECT @@version_comment", {R({"Percona Server (GPL), Release 28"})});
  // A NULL value must end up as an empty string, not as a failure.
  q.On("SELECT @@datadir", {R({std::nullopt})});
  q.On("SELECT @@log_bin", {R({"1"})});
  q.On("SELECT @@gtid_mode", {R({"ON"})});
  q.On("SELECT @@read_only", {R({"ON"})});  // only "1" counts
  // With this failing, the uptime has to come from SHOW GLOBAL STATUS, where the value is in the
  // second column.
  q.Fail("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='UPTIME'");
  q.On("SHOW GLOBAL STATUS LIKE 'Uptime'", {R({"Uptime", "12345"})}, {"Variable_name", "Value"});
  // The older SHOW SLAVE STATUS is the fallback, and one returned row is enough to count as a
  // replica.
  q.Fail("SHOW REPLICA STATUS");
  q.On("SHOW SLAVE STATUS", {R({"x"})});
  q.Fail("SHOW GRANTS FOR CURRENT_USER()");
  q.On(kSchemas,
       {R({"mysql", "utf8mb4", "utf8mb4_general_ci"}), R({"shop", "utf8mb4", "utf8mb4_0900_ai_ci"})});
  // Sizes may have a fraction, which is cut off: 1000.9 becomes 1000. The row for "gone" has no
  // schema in the list and is left out, and the second "shop" row is dropped for its unreadable
  // count, so the total is 1000 + 2048 = 3048.
  q.On(kSizes, {R({"mysql", "30", "1000.9", "5"}), R({"shop", "3", "2048", "1"}), R({"gone", "1", "1", "1"}),
                R({"shop", "x", "1", "1"})});
  auto info = InspectWith(base::Background(), q, true);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->flavor, "percona");
  EXPECT_EQ(info->major, 8);
  EXPECT_EQ(info->minor, 0);
  EXPECT_EQ(info->datadir, "");
  EXPECT_TRUE(info->log_bin);
  EXPECT_EQ(info->gtid_mode, "ON");
  EXPECT_FALSE(info->read_only);
  EXPECT_EQ(info->server_id, "");  // the query failed: empty
  EXPECT_EQ(info->uptime, 12345);
  EXPECT_TRUE(info->is_replica);
  EXPECT_TRUE(info->grants.empty());
  ASSERT_EQ(info->databases.size(), 2u);
  EXPECT_EQ(info->databases[0].size_bytes, 1000);
  EXPECT_EQ(info->databases[0].non_innodb, 5);
  EXPECT_TRUE(info->databases[0].system);
  EXPECT_EQ(info->databases[1].tables, 3);
  EXPECT_EQ(info->total_bytes, 3048);
  // Seven privilege warnings for unreadable grants, then shop's other-engine warning (not mysql's).
  ASSERT_EQ(info->warnings.size(), 8u);
  EXPECT_EQ(
      info->warnings[7],
      "Database `shop` has 1 non-InnoDB tables (MyISAM/Aria...): lock-free logical backups cannot guarantee "
      "consistency for these tables.");

  // A MariaDB server asks its own replica statements and reports its GTID mode by the strict mode.
  ScriptedQuerier m;
  m.On("SELECT VERSION()", {R({"5.5.5-10.11.6-MariaDB-log"})});
  // The value "0" still gives "MariaDB GTID": an answer to the query is enough, strict mode need
  // not be on.
  m.On("SELECT @@gtid_strict_mode", {R({"0"})});
  m.On("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='UPTIME'",
       {R({"77"})});
  // The statement succeeds without rows, which means not a replica and must not lead on to the
  // SHOW SLAVE STATUS fallback.
  m.On("SHOW ALL SLAVES STATUS", {});
  m.On("SHOW GRANTS FOR CURRENT_USER()", {R({"GRANT ALL PRIVILEGES ON *.* TO `x`@`%`"})});
  m.On(kSchemas, {});
  // Unreadable sizes are tolerated: the inspection succeeds and adds no warning.
  m.Fail(kSizes);
  auto mi = InspectWith(base::Background(), m, true);
  ASSERT_TRUE(mi.has_value());
  EXPECT_EQ(mi->flavor, "mariadb");
  EXPECT_EQ(mi->gtid_mode, "MariaDB GTID");
  EXPECT_EQ(mi->uptime, 77);
  EXPECT_FALSE(mi->is_replica);
  EXPECT_TRUE(mi->warnings.empty());
  EXPECT_EQ(std::count(m.seen.begin(), m.seen.end(), "SHOW SLAVE STATUS"), 0);

  ScriptedQuerier broken;
  // The schema list is the exception to the fallbacks above: without it the whole inspection
  // fails.
  broken.Fail(kSchemas);
  EXPECT_FALSE(InspectWith(base::Background(), broken, false).has_value());
}

TEST(DumpUsersWith, AccountsAndStatements) {
  ScriptedQuerier q;
  // Only app, o'neil and legacy may be exported. The server's own accounts are left out without a
  // trace in the script, "Root" in spite of its capital, and so are the empty and the NULL user
  // name.
  q.On("SELECT User, Host FROM mysql.user",
       {R({"Root", "%"}), R({"mysql.session", "localhost"}), R({"", "localhost"}),
        R({"mariadb.sys", "localhost"}), R({"debian-sys-maint", "localhost"}), R({"PUBLIC", ""}),
        R({"app", "%"}), R({"o'neil", "10.%"}), R({"legacy", "h"}), R({std::nullopt, "x"})},
       {"User", "Host"});
  q.On("SHOW CREATE USER 'app'@'%'", {R({"CREATE USER `app`@`%` IDENTIFIED BY PASSWORD '*ABC'"})});
  q.On("SHOW GRANTS FOR 'app'@'%'",
       {R({"GRANT USAGE ON *.* TO `app`@`%`"}), R({"GRANT SELECT ON `shop`.* TO `app`@`%`"})});
  // The quote in the name is escaped in the statement, and an IF NOT EXISTS already present in the
  // answer must not be added twice.
  q.On("SHOW CREATE USER 'o\\'neil'@'10.%'", {R({"CREATE USER IF NOT EXISTS `o'neil`@`10.%`"})});
  q.Fail("SHOW CREATE USER 'legacy'@'h'");
  q.On("SHOW GRANTS FOR 'legacy'@'h'", {R({"GRANT PROCESS ON *.* TO `legacy`@`h`"})});
  auto r = DumpUsersWith(base::Background(), q);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // app and o'neil count. An account whose grants cannot be read is still created and counted,
  // with a comment in place of the grants; legacy is skipped and does not count.
  EXPECT_EQ(r->accounts, 2);
  const std::string& s = r->script;
  // The header carries the time of the export, so the comparison starts after the first blank
  // line.
  std::string body = s.substr(s.find("\n\n") + 2);
  EXPECT_EQ(body,
            "CREATE USER IF NOT EXISTS `app`@`%` IDENTIFIED BY PASSWORD '*ABC';\n"
            "GRANT USAGE ON *.* TO `app`@`%`;\nGRANT SELECT ON `shop`.* TO `app`@`%`;\n\n"
            "CREATE USER IF NOT EXISTS `o'neil`@`10.%`;\n"
            "-- the grants of 'o\\'neil'@'10.%' could not be read: Error 1064 (42000): not scripted\n\n"
            "-- skipped 'legacy'@'h': Error 1064 (42000): not scripted\n\n"
            "FLUSH PRIVILEGES;\n");
  // An account whose CREATE USER cannot be read is never written without its credentials, and
  // none of its grants (which could create it) either.
  EXPECT_EQ(body.find("GRANT PROCESS"), std::string::npos);
  // This prefix is 41 characters long, which is the offset where the time is cut out below.
  EXPECT_TRUE(s.starts_with("-- Users & grants exported by Brevane at "));
  // The time is RFC 3339 to the second.
  std::string stamp = s.substr(41, s.find('\n') - 41);
  // Ten characters of date, the T, eight of time and at least a one-letter zone make 20.
  EXPECT_GE(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  // It has to come first, because it changes how MySQL prints the password hashes in the later
  // SHOW CREATE USER answers. It has no script here and so fails, which must not stop the export.
  EXPECT_EQ(q.seen[0], "SET SESSION print_identified_with_as_hex = ON");

  ScriptedQuerier none;
  // Without a list of accounts the export fails instead of returning an empty script.
  EXPECT_FALSE(DumpUsersWith(base::Background(), none).has_value());
}

TEST(DumpUsersWith, MariaDBRolesComeFirstAsRoles) {
  ScriptedQuerier q;
  // The user is listed before the roles on purpose of order: the script must still put the roles
  // first, because app is granted writer, and writer is granted reader.
  q.On("SELECT User, Host, is_role FROM mysql.user",
       {R({"app", "%", "N"}), R({"reader", "", "Y"}), R({"writer", "", "Y"})}, {"User", "Host", "is_role"});
  // A role has no CREATE USER statement, so this error must not make the export skip it. Roles are
  // written with CREATE ROLE, and their grants are asked for by name without a host.
  q.Fail("SHOW CREATE USER 'reader'@''",
         "Error 1396 (HY000): Operation SHOW CREATE USER failed for 'reader'@''");
  q.On("SHOW GRANTS FOR 'reader'",
       {R({"GRANT USAGE ON *.* TO `reader`"}), R({"GRANT SELECT ON `shop`.* TO `reader`"})});
  q.On("SHOW GRANTS FOR 'writer'",
       {R({"GRANT `reader` TO `writer`"}), R({"GRANT INSERT ON `shop`.* TO `writer`"})});
  q.On("SHOW CREATE USER 'app'@'%'", {R({"CREATE USER `app`@`%` IDENTIFIED BY PASSWORD '*ABC'"})});
  // The default role arrives as one more row of the grants and has to stay after the GRANT of that
  // role.
  q.On("SHOW GRANTS FOR 'app'@'%'",
       {R({"GRANT `writer` TO `app`@`%`"}), R({"GRANT USAGE ON *.* TO `app`@`%`"}),
        R({"SET DEFAULT ROLE `writer` FOR `app`@`%`"})});
  auto r = DumpUsersWith(base::Background(), q);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->accounts, 3);
  std::string body = r->script.substr(r->script.find("\n\n") + 2);
  // Both roles are created before any grant is written, so a role granted to another exists by
  // then, whatever the order of the names.
  EXPECT_EQ(body,
            "CREATE ROLE IF NOT EXISTS 'reader';\nCREATE ROLE IF NOT EXISTS 'writer';\n\n"
            "GRANT USAGE ON *.* TO `reader`;\nGRANT SELECT ON `shop`.* TO `reader`;\n\n"
            "GRANT `reader` TO `writer`;\nGRANT INSERT ON `shop`.* TO `writer`;\n\n"
            "CREATE USER IF NOT EXISTS `app`@`%` IDENTIFIED BY PASSWORD '*ABC';\n"
            "GRANT `writer` TO `app`@`%`;\nGRANT USAGE ON *.* TO `app`@`%`;\n"
            "SET DEFAULT ROLE `writer` FOR `app`@`%`;\n\nFLUSH PRIVILEGES;\n");
}

TEST(DumpUsersWith, ABrokenSessionFailsTheExport) {
  // Whichever statement meets the broken session, the export fails instead of reporting a
  // script with accounts missing.
  for (const std::string broken : {"SHOW CREATE USER 'b'@'%'", "SHOW GRANTS FOR 'a'@'%'"}) {
    // These errors mean the session itself is gone, unlike error 1064 in the first export test,
    // which concerns one statement and becomes a comment in the script.
    for (const std::string error :
         {"Error 2013 (HY000): Lost connection to server during query",
          "Error 1927 (70100): Connection was killed", "Error 2006 (HY000): Server has gone away"}) {
      ScriptedQuerier q;
      q.On("SELECT User, Host FROM mysql.user", {R({"a", "%"}), R({"b", "%"})}, {"User", "Host"});
      q.On("SHOW CREATE USER 'a'@'%'", {R({"CREATE USER `a`@`%` IDENTIFIED BY PASSWORD '*A'"})});
      q.On("SHOW GRANTS FOR 'a'@'%'", {R({"GRANT USAGE ON *.* TO `a`@`%`"})});
      q.On("SHOW CREATE USER 'b'@'%'", {R({"CREATE USER `b`@`%` IDENTIFIED BY PASSWORD '*B'"})});
      q.On("SHOW GRANTS FOR 'b'@'%'", {R({"GRANT USAGE ON *.* TO `b`@`%`"})});
      // Replaces one of the working answers above, so everything up to that statement succeeds and
      // the export is already under way when it breaks.
      q.Fail(broken, error);
      auto r = DumpUsersWith(base::Background(), q);
      ASSERT_FALSE(r.has_value()) << broken << " / " << error;
      // The server's text is kept whole behind the prefix, so the cause and its number stay
      // readable.
      EXPECT_EQ(r.error().Message(), "accounts export: " + error);
    }
  }
}

}  // namespace
}  // namespace brevane::dbconn
