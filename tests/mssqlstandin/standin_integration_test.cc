// The stand-in checked through the real client library (FreeTDS db-lib): the encryption
// negotiation, logins, the script, value encodings, messages, cancellation and the backup model.

#include <sybdb.h>
#include <sybfront.h>

// db-lib's SUCCEED and FAIL are names that GoogleTest takes for its own macros.
namespace dblib {
// The values are copied while sybdb.h's macros still exist; after the #undef lines the names
// SUCCEED and FAIL belong to GoogleTest. Include the db-lib headers before gtest.h and compare
// return codes with these constants, never with the bare names.
constexpr RETCODE kSucceed = SUCCEED;
constexpr RETCODE kFail = FAIL;
}  // namespace dblib
#undef SUCCEED
#undef FAIL

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssqlstandin {
namespace {

// One server message as OnMessage received it. A severity above 10 makes Drain mark the whole
// outcome as failed.
struct Msg {
  int number, severity;
  std::string text;
};

// What one Batch or Rpc call produced. `ok` turns true when the statement was sent and accepted,
// and Drain can take it back but never grants it. Rows of all results pile up in `rows`, while
// `columns` is replaced by each result that has columns.
struct Outcome {
  bool ok = false;
  std::vector<Msg> messages;  // server messages in order
  std::vector<std::string> client_errors;
  std::vector<std::vector<std::optional<std::string>>> rows;  // every row of every result, as text
  std::vector<std::string> columns;                           // the names of the last result's columns
};

std::mutex g_mu;
// Batch and Rpc point this at their local outcome and must set it back to null before they return,
// or the next message would be written through a dangling pointer.
Outcome* g_current = nullptr;            // the outcome being filled (db-lib's handlers are global)
std::vector<std::string> g_login_errors;  // errors before a connection exists

// Errors are kept as "number text", filed under the running call or, with none running, under the
// login errors. INT_CANCEL makes the failing db-lib call return FAIL to its caller, so a test can
// check the failure; INT_EXIT would end the whole test process.
int OnError(DBPROCESS*, int, int dberr, int, char* text, char*) {
  std::string t = std::to_string(dberr) + " " + (text ? text : "");
  if (g_current) {
    g_current->client_errors.push_back(t);
  } else {
    g_login_errors.push_back(t);
  }
  return INT_CANCEL;
}

int OnMessage(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  // These two numbers are dropped before anything is recorded, so they cannot shift the positions
  // or sizes that tests check in `messages`, nor show up among the login errors.
  if (number == 5701 || number == 5703) return 0;
  Msg m{static_cast<int>(number), severity, text ? text : ""};
  if (g_current) {
    g_current->messages.push_back(m);
  } else {
    // The number goes in front of the text, so a refused password is stored as "18456 Login failed
    // for user ..." and LoginRefusals can match it from the first character.
    g_login_errors.push_back(std::to_string(number) + " " + m.text);
  }
  return 0;
}

void InitDbLib() {
  static std::once_flag once;
  // dbinit and the handlers apply to the whole process, so they are set once however many clients
  // the tests open. Whatever opens a connection has to come through here first.
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
  });
}

// One client session over db-lib, configured through a freetds.conf of the test's own.
class Client {
 public:
  // Opens the connection at once. A refused login does not throw: it leaves proc_ null and the
  // reasons in login_errors(), so check connected() before sending anything. `extra` is appended
  // to the [standin] section and must consist of whole "\tkey = value\n" lines.
  Client(const Server& server, const std::string& encryption, const std::string& extra = "",
         const std::string& user = "brevane", const std::string& password = "Secret-1", const std::string& db = "") {
    InitDbLib();
    conf_ = dir_ / "freetds.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dbopen reads it.
    std::ofstream(conf_) << "[standin]\n\thost = 127.0.0.1\n\tport = " << server.port()
                         << "\n\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = " << encryption << "\n"
                         << extra;
    // The variable belongs to the process and is overwritten by each new client. It has to name
    // this client's file when dbopen runs, so clients are opened one after another, not from
    // parallel threads.
    setenv("FREETDSCONF", conf_.c_str(), 1);
    // Cleared before the login and copied after it, so that each client keeps its own errors and
    // none from an earlier one.
    g_login_errors.clear();
    LOGINREC* login = dblogin();
    DBSETLUSER(login, user.c_str());
    DBSETLPWD(login, password.c_str());
    DBSETLAPP(login, "Brevane");
    // With an empty name the login asks for no particular database.
    if (!db.empty()) DBSETLDBNAME(login, db.c_str());
    dbsetlogintime(5);
    proc_ = dbopen(login, "standin");
    dbloginfree(login);
    login_errors_ = g_login_errors;
  }
  ~Client() {
    if (proc_) dbclose(proc_);
  }
  bool connected() const { return proc_ != nullptr; }
  const std::vector<std::string>& login_errors() const { return login_errors_; }

  // Runs one batch and collects everything it returns. The outcome is drained on failure too,
  // because a refused statement can still have messages waiting, and because leftover results
  // would block the next command on this connection. A failed send leaves `ok` false whatever
  // Drain finds.
  Outcome Batch(const std::string& sql) {
    Outcome o;
    g_current = &o;
    if (dbcmd(proc_, sql.c_str()) == dblib::kSucceed && dbsqlexec(proc_) == dblib::kSucceed) {
      o.ok = true;
      Drain(o);
    } else {
      Drain(o);
    }
    g_current = nullptr;
    return o;
  }

  // sp_executesql with the statement, its declaration and the values (all nvarchar).
  Outcome Rpc(const std::string& sql, const std::vector<std::string>& values) {
    Outcome o;
    g_current = &o;
    std::string decl;
    // Builds the declaration that sp_executesql expects. Two values give "@p1 nvarchar(4000), @p2
    // nvarchar(4000)"; the numbering starts at 1 and must agree with the names built below.
    for (size_t i = 0; i < values.size(); i++) {
      decl += (i ? ", " : "") + std::string("@p") + std::to_string(i + 1) + " nvarchar(4000)";
    }
    dbrpcinit(proc_, "sp_executesql", 0);
    // sp_executesql takes its leading arguments by position: the statement first, then the
    // declaration. Both are sent unnamed, and the declaration is left out when there are no
    // values.
    Param(nullptr, sql);
    if (!values.empty()) Param(nullptr, decl);
    std::vector<std::string> names;
    // All names are built before the first c_str() is taken, since a growing vector may move its
    // strings and leave earlier pointers dangling. Param hands db-lib raw pointers, so the names,
    // the declaration and the values stay alive past dbrpcsend.
    for (size_t i = 0; i < values.size(); i++) names.push_back("@p" + std::to_string(i + 1));
    for (size_t i = 0; i < values.size(); i++) Param(names[i].c_str(), values[i]);
    // dbrpcsend only sends the call; dbsqlok waits for the server's first answer and reports
    // whether it was accepted. Both must succeed before results are read.
    if (dbrpcsend(proc_) == dblib::kSucceed && dbsqlok(proc_) == dblib::kSucceed) o.ok = true;
    Drain(o);
    g_current = nullptr;
    return o;
  }

  // Sends a batch and cancels it (an attention) after `wait`; true when the cancel completed.
  bool SendAndCancel(const std::string& sql, std::chrono::milliseconds wait) {
    // dbsqlsend returns without waiting for the answer, which is what lets this thread sleep while
    // the server works; dbsqlexec would block until the reply. No outcome is set here, so messages
    // arriving meanwhile go to g_login_errors.
    if (dbcmd(proc_, sql.c_str()) != dblib::kSucceed || dbsqlsend(proc_) != dblib::kSucceed) return false;
    std::this_thread::sleep_for(wait);
    return dbcancel(proc_) == dblib::kSucceed;
  }

 private:
  void Param(const char* name, const std::string& v) {
    // Status 0 marks an input parameter, and -1 is the maximum length db-lib wants for one that is
    // not an output. The data length is passed explicitly, so the text needs no terminator.
    dbrpcparam(proc_, name, 0, SYBVARCHAR, -1, static_cast<DBINT>(v.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(v.data())));
  }

  // Reads the reply to its end and settles `ok`. db-lib refuses a new command while results are
  // pending, so each result has to be walked through, including those without columns.
  void Drain(Outcome& o) {
    RETCODE rc;
    while ((rc = dbresults(proc_)) != NO_MORE_RESULTS && rc != dblib::kFail) {
      int n = dbnumcols(proc_);
      // A result without columns leaves the earlier names in place, so a closing statement that
      // returns no rows does not wipe them. db-lib counts columns from 1.
      if (n > 0) {
        o.columns.clear();
        for (int c = 1; c <= n; c++) o.columns.push_back(dbcolname(proc_, c));
      }
      while (dbnextrow(proc_) != NO_MORE_ROWS) {
        std::vector<std::optional<std::string>> row;
        for (int c = 1; c <= n; c++) {
          BYTE* data = dbdata(proc_, c);
          DBINT len = dbdatlen(proc_, c);
          // No data and length 0 is SQL NULL. It is stored as nullopt, which keeps it apart from
          // an empty string.
          if (!data && len == 0) {
            row.push_back(std::nullopt);
            continue;
          }
          int type = dbcoltype(proc_, c);
          // Dates are formatted here so that the text does not depend on db-lib's own date format
          // and keeps its milliseconds. dbdatecrack counts months from 0, so March arrives as 2
          // and is printed as 03.
          if (type == SYBDATETIME || type == SYBDATETIMN) {
            DBDATEREC d;
            dbdatecrack(proc_, &d, reinterpret_cast<DBDATETIME*>(data));
            char buf[40];
            snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.dateyear, d.datemonth + 1,
                     d.datedmonth, d.datehour, d.dateminute, d.datesecond, d.datemsecond);
            row.push_back(buf);
            continue;
          }
          char buf[8192];
          // dbconvert returns the length of the text, or a negative number on failure, which shows
          // up as "?". The string takes exactly that many bytes from the buffer. A text longer
          // than 8191 bytes does not fit; the longest one in these tests is 5000.
          DBINT k = dbconvert(proc_, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
          row.push_back(k < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(k)));
        }
        o.rows.push_back(row);
      }
    }
    if (rc == dblib::kFail) o.ok = false;
    // Severities up to 10 are informational. A progress message of severity 0 leaves `ok` alone,
    // while one message of severity 16 clears it, even when db-lib itself reported success.
    for (const auto& m : o.messages) {
      if (m.severity > 10) o.ok = false;
    }
  }

  testutil::TempDir dir_;
  std::filesystem::path conf_;
  DBPROCESS* proc_ = nullptr;
  std::vector<std::string> login_errors_;
};

// The one login matches the default user and password of Client, so a client made without
// credentials gets in.
Options Opts(Encryption e) {
  Options o;
  o.encryption = e;
  o.logins = {{"brevane", "Secret-1"}};
  return o;
}

// What each pairing of the server's encryption setting and the client's gives: whether the login
// happens and what of the session travels inside TLS.
TEST(StandinSessions, EncryptionNegotiation) {
  // `tls_login` is whether the login packet travels encrypted, `tls` whether the rest of the
  // session does. Both are compared only where `connects` is true; in the refused rows they are
  // placeholders.
  struct Case {
    Encryption server;
    std::string client;
    bool connects, tls_login, tls;
  } cases[] = {
      // FreeTDS's "off" asks for no encryption at all (ENCRYPT_NOT_SUP), "request" for the login
      // packet at least (ENCRYPT_OFF), "require" for all of it (ENCRYPT_ON).
      {Encryption::kOff, "off", true, false, false},
      {Encryption::kOff, "request", true, true, false},  // the login packet only, as SQL Server does
      {Encryption::kOff, "require", true, true, true},
      {Encryption::kNotSupported, "off", true, false, false},
      {Encryption::kNotSupported, "request", true, false, false},
      {Encryption::kNotSupported, "require", false, false, false},  // never falls back to plain text
      {Encryption::kRequired, "off", false, false, false},
      {Encryption::kRequired, "request", true, true, true},
      {Encryption::kRequired, "require", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " against server mode " + std::to_string(static_cast<int>(c.server)));
    // Each case gets a server of its own, so the single session found below is certain to be this
    // client's.
    Server server(Opts(c.server));
    server.On("SELECT 1", Reply::Scalar("1", Type::kInt));
    server.Start();
    Client client(server, c.client);
    ASSERT_EQ(client.connected(), c.connects);
    auto sessions = server.Sessions();
    // A refused client leaves a session record as well, with logged_in false. That sets Sessions()
    // apart from Connections(), which the login tests below expect to leave refusals out.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].logged_in, c.connects);
    if (!c.connects) continue;
    EXPECT_EQ(sessions[0].tls_login, c.tls_login);
    EXPECT_EQ(sessions[0].tls, c.tls);
    EXPECT_EQ(sessions[0].app, "Brevane");
    auto o = client.Batch("SELECT 1");
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(o.rows[0][0], "1");
  }
}

TEST(StandinSessions, CertificateVerifiedAgainstItsOwnCA) {
  Server server(Opts(Encryption::kRequired));
  server.Start();
  // Started for its CA file alone: a certificate authority that did not sign the first server's
  // certificate.
  Server other(Opts(Encryption::kRequired));
  other.Start();
  {
    Client ok(server, "require", "\tca file = " + server.CACertFile() + "\n\tcheck certificate hostname = yes\n");
    EXPECT_TRUE(ok.connected());
  }
  Client wrong(server, "require", "\tca file = " + other.CACertFile() + "\n");
  EXPECT_FALSE(wrong.connected());
  // Two clients tried, but the one that rejected the certificate never logged in and is not
  // counted.
  EXPECT_EQ(server.Connections(), 1);
}

// A named instance without a port: the client asks the SQL Server Browser for the port.
TEST(StandinSessions, NamedInstanceThroughTheBrowser) {
  Server server(Opts(Encryption::kOff));
  server.On("SELECT 1", Reply::Scalar("1", Type::kInt));
  server.Start();
  // The client sends its question to the browser's fixed UDP port, 1434, which the configuration
  // below does not change, so nothing further can work if the browser did not start.
  ASSERT_TRUE(server.StartBrowser("SQLEXPRESS"));
  testutil::TempDir dir;
  auto conf = dir / "freetds.conf";
  // Client always writes a port, so this test makes its own configuration with an instance name
  // instead. The name is in lower case while the browser was started with capitals: the lookup
  // must ignore case.
  std::ofstream(conf) << "[named]\n\thost = 127.0.0.1\n\tinstance = sqlexpress\n\ttds version = 7.4\n";
  setenv("FREETDSCONF", conf.c_str(), 1);
  InitDbLib();
  LOGINREC* login = dblogin();
  DBSETLUSER(login, "brevane");
  DBSETLPWD(login, "Secret-1");
  DBPROCESS* proc = dbopen(login, "named");
  dbloginfree(login);
  ASSERT_NE(proc, nullptr);
  dbclose(proc);
  EXPECT_EQ(server.BrowserRequests(), 1);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(StandinSessions, LoginRefusals) {
  Server server(Opts(Encryption::kOff));
  server.AddDatabase({.name = "Sales"});
  server.Start();
  {
    // The password is wrong but the user exists. The reason must reach the client as a server
    // message, not just as a closed connection.
    Client c(server, "off", "", "brevane", "wrong");
    EXPECT_FALSE(c.connected());
    ASSERT_FALSE(c.login_errors().empty());
    bool saw = false;
    for (const auto& e : c.login_errors()) saw = saw || e.find("18456 Login failed for user 'brevane'.") == 0;
    EXPECT_TRUE(saw);
  }
  {
    Client c(server, "off", "", "brevane", "Secret-1", "Nowhere");
    EXPECT_FALSE(c.connected());
    bool saw = false;
    for (const auto& e : c.login_errors()) saw = saw || e.find("4060 Cannot open database \"Nowhere\"") == 0;
    EXPECT_TRUE(saw);
  }
  // The login is configured as "brevane", so this passes only if user names are compared without
  // regard to case.
  Client c(server, "off", "", "BREVANE", "Secret-1", "Sales");
  ASSERT_TRUE(c.connected());
  // The rule is added while the server runs and a client is connected. Its reply is computed for
  // each call, so it can return the database that the login packet chose.
  server.On("SELECT DB_NAME()", [](const Call& call) { return Reply::Scalar(call.database); });
  EXPECT_EQ(c.Batch("SELECT DB_NAME()").rows.at(0).at(0), "Sales");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(StandinScript, RulesParametersAndUnexpectedStatements) {
  Server server(Opts(Encryption::kOff));
  // The rule holds a line break and extra spaces, and the batch below spaces the same words
  // differently: runs of white space must compare as equal.
  server.On("SELECT name FROM sys.databases\n   ORDER BY name", Reply::Scalar("Sales"));
  // Matches a bracketed name in which a closing bracket is doubled. In "[Sa]]les]" the pair "]]"
  // is taken as one part of the name and the last "]" ends it.
  server.OnPattern(R"(SELECT COUNT\(\*\) FROM \[(?:[^\]]|\]\])+\]\.sys\.tables WHERE is_ms_shipped = 0)",
                   Reply::Scalar("7", Type::kInt));
  // Two rules share one text. This one also demands the parameter value and serves a single call;
  // the rule added after it answers once this one is spent. The order of the two matters, because
  // the later one has no conditions.
  Rule& once = server.On("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))", Reply::Scalar("1"));
  once.params = std::vector<Value>{"CREATE ANY DATABASE"};
  once.times = 1;
  server.On("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))", Reply::Scalar("0"));
  server.Start();
  Client c(server, "require");
  ASSERT_TRUE(c.connected());

  EXPECT_EQ(c.Batch("SELECT  name FROM sys.databases ORDER BY name").rows.at(0).at(0), "Sales");
  EXPECT_EQ(c.Batch("SELECT COUNT(*) FROM [Sa]]les].sys.tables WHERE is_ms_shipped = 0").rows.at(0).at(0), "7");
  const std::string perms = "SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))";
  EXPECT_EQ(c.Rpc(perms, {"CREATE ANY DATABASE"}).rows.at(0).at(0), "1");
  EXPECT_EQ(c.Rpc(perms, {"CREATE ANY DATABASE"}).rows.at(0).at(0), "0");  // the first rule is used up
  EXPECT_TRUE(server.Unexpected().empty()) << server.UnexpectedReport();

  // No rule fits, so the server answers with an error and records the statement. The client sees a
  // failure instead of waiting, and Unexpected() lets the test name the culprit.
  auto o = c.Batch("DELETE FROM Orders");
  EXPECT_FALSE(o.ok);
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_EQ(o.messages[0].number, 50000);
  auto unexpected = server.Unexpected();
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].text, "DELETE FROM Orders");
  EXPECT_NE(server.UnexpectedReport().find("DELETE FROM Orders"), std::string::npos);

  auto calls = server.Calls();
  // Two batches, two parameterised calls and the unexpected DELETE, in the order sent; index 2 is
  // therefore the first sp_executesql call.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].procedure, "sp_executesql");
  // The client sent three arguments, but the statement and its declaration are not listed among
  // the parameters, leaving the one value.
  ASSERT_EQ(calls[2].params.size(), 1u);
  EXPECT_EQ(calls[2].params[0].name, "@p1");
  EXPECT_EQ(calls[2].params[0].value, "CREATE ANY DATABASE");
  EXPECT_EQ(calls[2].user, "brevane");
}

// Values as the client reads them back: the GUID in SQL Server's byte order, 25-digit numerics,
// dates, Unicode beyond the BMP, NULLs.
TEST(StandinScript, ValueEncodings) {
  Server server(Opts(Encryption::kOff));
  ResultSet rs;
  rs.columns = {{"g", Type::kGuid},     {"n", Type::kNumeric}, {"d", Type::kDateTime}, {"s", Type::kNVarChar},
                {"b", Type::kBigInt},   {"t", Type::kTinyInt}, {"f", Type::kFloat},    {"x", Type::kBit},
                {"z", Type::kNVarChar}, {"long", Type::kNVarChar}};
  // 5000 characters are more than the 4000 that a sized nvarchar can hold, so the value has to
  // travel in the encoding for nvarchar(max).
  std::string long_text(5000, 'a');
  // The values sit at the edges of their encodings. 25 digits overflow 64 bits, -9000000000
  // overflows 32, and 255 would turn negative if tinyint were signed. The emoji needs a surrogate
  // pair in UTF-16. 250 ms is exactly 75 of datetime's 1/300 second ticks, so it comes back
  // without rounding.
  rs.rows.push_back({"6F9619FF-8B86-D011-B42D-00C04FC964FF", "1234567890123456789012345", "2024-03-01 14:05:09.250",
                     "Grüße 😀", "-9000000000", "255", "1.5", "1", std::nullopt, long_text});
  server.On("SELECT values", Reply::Rows(rs));
  server.Start();
  Client c(server, "off");
  auto o = c.Batch("SELECT values");
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.rows.size(), 1u);
  const auto& r = o.rows[0];
  EXPECT_EQ(r[0], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(r[1], "1234567890123456789012345");
  EXPECT_EQ(r[2], "2024-03-01 14:05:09.250");
  EXPECT_EQ(r[3], "Grüße 😀");
  EXPECT_EQ(r[4], "-9000000000");
  EXPECT_EQ(r[5], "255");
  EXPECT_EQ(r[6], "1.5");
  EXPECT_EQ(r[7], "1");
  EXPECT_EQ(r[8], std::nullopt);
  EXPECT_EQ(r[9], long_text);
}

TEST(StandinScript, MessagesInOrderAndCancel) {
  Server server(Opts(Encryption::kOff));
  // The reply plays its parts in the order added. The progress message has severity 0 and the
  // other two have 16, so the batch as a whole counts as failed although it began normally.
  Reply backup;
  backup.Add(Message{3211, 0, 1, "10 percent processed."})
      .Add(Message{3201, 16, 2, "Cannot open backup device 'x'. Operating system error 5(Access is denied.)."})
      .Add(Message{3013, 16, 1, "BACKUP DATABASE is terminating abnormally."});
  server.On("BACKUP DATABASE [a] TO DISK = N'x' WITH CHECKSUM", backup);
  Reply slow;
  slow.Add(Message{3211, 0, 1, "10 percent processed."}).Add(Pause{std::chrono::seconds(20)});
  server.On("BACKUP DATABASE [slow] TO DISK = N'x' WITH CHECKSUM", slow);
  server.On("SELECT 1", Reply::Scalar("1", Type::kInt));
  server.Start();
  Client c(server, "require");
  auto o = c.Batch("BACKUP DATABASE [a] TO DISK = N'x' WITH CHECKSUM");
  EXPECT_FALSE(o.ok);
  ASSERT_EQ(o.messages.size(), 3u);
  EXPECT_EQ(o.messages[0].number, 3211);
  EXPECT_EQ(o.messages[0].severity, 0);
  EXPECT_EQ(o.messages[1].number, 3201);
  EXPECT_EQ(o.messages[2].number, 3013);

  // A cancel sends an attention, which ends the pause at once; the session stays usable.
  auto start = std::chrono::steady_clock::now();
  // The 200 ms give the server time to receive the statement and enter the pause. The pause lasts
  // 20 seconds, so finishing in under 10 shows that the cancel cut it short.
  EXPECT_TRUE(c.SendAndCancel("BACKUP DATABASE [slow] TO DISK = N'x' WITH CHECKSUM", std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server.Cancels(), 1);
  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].cancelled);
  auto after = c.Batch("SELECT 1");
  EXPECT_TRUE(after.ok);
  ASSERT_EQ(after.rows.size(), 1u);
}

// Backup files written by BACKUP and read back by the RESTORE information statements and msdb.
class StandinBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = Opts(Encryption::kOff);
    o.backup_dir_local = dir_.str();
    o.backup_dir_server = "D:\\Backup\\";
    o.utc_offset_minutes = 120;
    server_ = std::make_unique<Server>(o);
    server_->AddDatabase({.name = "Sales"});
    server_->AddDatabase({.name = "Simple", .recovery = "SIMPLE"});
    server_->Start();
    client_ = std::make_unique<Client>(*server_, "off");
    ASSERT_TRUE(client_->connected());
  }
  // Applies to each test of this fixture: a statement that neither the backup model nor a rule
  // understands fails the test, even if its outcome was never looked at.
  void TearDown() override { EXPECT_TRUE(server_->Unexpected().empty()) << server_->UnexpectedReport(); }

  Outcome Run(const std::string& sql) { return client_->Batch(sql); }
  // Reads the last row by column name. SQL NULL becomes "NULL", and an unknown name or an empty
  // result becomes a readable text, so a failed statement gives a failed comparison and not a
  // crash.
  std::string Col(const Outcome& o, const std::string& name) {
    for (size_t i = 0; i < o.columns.size(); i++) {
      if (o.columns[i] == name && !o.rows.empty()) return o.rows.back()[i].value_or("NULL");
    }
    return "(no column " + name + ")";
  }

  // The order of these members matters: they are destroyed in reverse, so the client disconnects
  // while the server still exists, and the server goes before its backup directory.
  testutil::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(StandinBackups, FullDifferentialAndLogChain) {
  // Neither a log backup nor a differential can come before the first full backup, as both build
  // on one. These two must run before the full backup below.
  auto log_first = Run("BACKUP LOG [Sales] TO DISK = N'D:\\Backup\\a.trn' WITH CHECKSUM");
  ASSERT_FALSE(log_first.ok);
  EXPECT_EQ(log_first.messages.at(0).number, 4214);
  EXPECT_EQ(log_first.messages.at(1).text, "BACKUP LOG is terminating abnormally.");
  auto diff_first = Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\d.bak' WITH DIFFERENTIAL, CHECKSUM");
  EXPECT_EQ(diff_first.messages.at(0).number, 3035);

  // The path is written in lower case with forward slashes and must still lead to the mapped
  // folder. STATS = 10 is what produces the progress messages checked next.
  auto full = Run("BACKUP DATABASE [Sales] TO DISK = N'd:/backup/f.bak' WITH CHECKSUM, FORMAT, INIT, SKIP, "
                  "STATS = 10, COMPRESSION, NAME = N'Brevane nightly'");
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.messages.front().text, "10 percent processed.");
  EXPECT_EQ(full.messages.back().number, 3014);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "f.bak"));
  // Reads the header straight from disk, which gives the checks below something independent to
  // compare the server's answers with.
  auto h = ReadBackupFile((dir_ / "f.bak").string());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->database, "Sales");
  EXPECT_TRUE(h->compressed);

  auto head = Run("RESTORE HEADERONLY FROM DISK = N'D:\\Backup\\f.bak'");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(Col(head, "BackupType"), "1");
  EXPECT_EQ(Col(head, "DatabaseName"), "Sales");
  EXPECT_EQ(Col(head, "BackupSetGUID"), h->backup_set_guid);
  EXPECT_EQ(Col(head, "FirstLSN"), h->first_lsn);
  EXPECT_EQ(Col(head, "BackupName"), "Brevane nightly");
  EXPECT_EQ(Col(head, "HasBackupChecksums"), "1");

  // The writes and the mark fall after the full backup and before the first log backup, so the
  // mark must turn up in l1 and not in l2.
  server_->Write("Sales", 3);
  server_->MarkTransaction("Sales", "before-upgrade");
  ASSERT_TRUE(Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\d.bak' WITH DIFFERENTIAL, CHECKSUM").ok);
  auto dh = Run("RESTORE HEADERONLY FROM DISK = N'D:\\Backup\\d.bak'");
  EXPECT_EQ(Col(dh, "BackupType"), "5");
  // A differential names its base by the backup set GUID of the full backup, which is how a reader
  // can tell which full backup it needs.
  EXPECT_EQ(Col(dh, "DifferentialBaseGUID"), h->backup_set_guid);

  ASSERT_TRUE(Run("BACKUP LOG [Sales] TO DISK = N'D:\\Backup\\l1.trn' WITH CHECKSUM, FORMAT, INIT, SKIP").ok);
  server_->Write("Sales");
  ASSERT_TRUE(Run("BACKUP LOG [Sales] TO DISK = N'D:\\Backup\\l2.trn' WITH CHECKSUM, FORMAT, INIT, SKIP").ok);
  auto l1 = ReadBackupFile((dir_ / "l1.trn").string());
  auto l2 = ReadBackupFile((dir_ / "l2.trn").string());
  ASSERT_TRUE(l1 && l2);
  // The differential taken in between did not break the log chain: l1 still reaches back to the
  // full backup.
  EXPECT_EQ(l1->first_lsn, h->first_lsn);  // the chain starts with the first full backup
  EXPECT_EQ(l2->first_lsn, l1->last_lsn);  // and each log backup continues the previous one
  ASSERT_EQ(l1->marks.size(), 1u);
  EXPECT_EQ(l1->marks[0].name, "before-upgrade");
  EXPECT_TRUE(l2->marks.empty());

  // msdb: the newest backup set written to that path, and the marks of an LSN range.
  auto hist = client_->Rpc(
      "SELECT TOP 1 bs.database_name, bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.database_backup_lsn,\n"
      "  bs.differential_base_lsn, bs.differential_base_guid, bs.backup_set_uuid, bs.family_guid, bs.recovery_model, "
      "bs.is_copy_only,\n  bs.has_backup_checksums, bs.has_bulk_logged_data, bs.is_damaged, bs.backup_start_date, "
      "bs.backup_finish_date, bs.backup_size, bs.compressed_backup_size\n"
      "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id\n"
      "WHERE mf.physical_device_name = @p1 ORDER BY bs.backup_set_id DESC",
      {"D:\\Backup\\l1.trn"});
  ASSERT_TRUE(hist.ok);
  // msdb uses letters for the backup type where HEADERONLY uses numbers. The row is found by the
  // server's path of the device, not by the local one.
  EXPECT_EQ(Col(hist, "type"), "L");
  EXPECT_EQ(Col(hist, "last_lsn"), l1->last_lsn);
  auto marks = client_->Rpc(
      "SELECT h.mark_name, CAST(h.lsn AS nvarchar(32)), h.mark_time FROM msdb.dbo.logmarkhistory h\n"
      "JOIN sys.databases d ON d.name = h.database_name\n"
      "WHERE h.database_name = @p1 AND h.lsn >= CAST(@p2 AS numeric(25,0)) AND h.lsn < CAST(@p3 AS numeric(25,0)) "
      "AND h.mark_time >= d.create_date\nORDER BY h.lsn",
      {"Sales", l1->first_lsn, l1->last_lsn});
  ASSERT_TRUE(marks.ok);
  // The range includes its first LSN and excludes its last. As l1 ends where l2 begins, a mark
  // exactly on that border is counted for l2 alone.
  ASSERT_EQ(marks.rows.size(), 1u);
  EXPECT_EQ(marks.rows[0][0], "before-upgrade");

  // Simple has no full backup either, yet the answer differs from the 4214 above: the recovery
  // model is checked first.
  auto simple = Run("BACKUP LOG [Simple] TO DISK = N'D:\\Backup\\s.trn' WITH CHECKSUM");
  EXPECT_EQ(simple.messages.at(0).number, 4208);
}

TEST_F(StandinBackups, FailuresOfTheDeviceAndOfTheFile) {
  // The argument is the operating system error that the message then reports, and it stays in
  // force until it is set back to 0. Without that reset the later backups would fail too.
  server_->FailBackupDevice(5);
  auto denied = Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM");
  ASSERT_EQ(denied.messages.size(), 2u);
  EXPECT_EQ(denied.messages[0].text,
            "Cannot open backup device 'D:\\Backup\\f.bak'. Operating system error 5(Access is denied.).");
  EXPECT_EQ(denied.messages[1].text, "BACKUP DATABASE is terminating abnormally.");
  server_->FailBackupDevice(0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f.bak"));

  // The path lies outside the mapped folder, so the server treats the device as one it cannot
  // open.
  auto elsewhere = Run("BACKUP DATABASE [Sales] TO DISK = N'E:\\Other\\f.bak' WITH CHECKSUM");
  EXPECT_EQ(elsewhere.messages.at(0).number, 3201);

  // Tells two failures apart: a file that can be read but is no backup gives 3241, while an absent
  // file gives operating system error 2. A caller can thus learn whether the server sees a folder
  // at all.
  testutil::WriteFile(dir_ / "probe.txt", "Brevane checks that SQL Server reads this folder.\n");
  auto probe = Run("RESTORE HEADERONLY FROM DISK = N'D:\\Backup\\probe.txt'");
  EXPECT_EQ(probe.messages.at(0).number, 3241);
  auto missing = Run("RESTORE HEADERONLY FROM DISK = N'D:\\Backup\\none.bak'");
  EXPECT_NE(missing.messages.at(0).text.find("Operating system error 2("), std::string::npos);

  // The change applies to the header of the next backup. The backup itself succeeds; the damage
  // shows in HEADERONLY and makes VERIFYONLY fail.
  server_->TweakNextBackup("Sales", [](BackupHeader& h) { h.damaged = true; });
  ASSERT_TRUE(Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM").ok);
  EXPECT_EQ(Col(Run("RESTORE HEADERONLY FROM DISK = N'D:\\Backup\\f.bak'"), "IsDamaged"), "1");
  auto verify = Run("RESTORE VERIFYONLY FROM DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM");
  EXPECT_FALSE(verify.ok);
}

TEST_F(StandinBackups, CancelledBackupChangesNothing) {
  // The cancel comes 700 ms after the send, later than one pause of 500 ms, so that the file has
  // been started but the backup is not finished. If you change one of the two times, keep that
  // relation.
  server_->SetBackupPause(std::chrono::milliseconds(500));
  ASSERT_TRUE(client_->SendAndCancel("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM, STATS = 10",
                                     std::chrono::milliseconds(700)));
  ASSERT_TRUE(server_->Calls().at(0).cancelled);
  // The file SQL Server started stays for the engine to remove, but no full backup counts.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "f.bak"));
  // An empty base GUID means that a later differential would still find no full backup to build
  // on.
  EXPECT_TRUE(server_->GetDatabase("Sales")->base_guid.empty());
}

TEST_F(StandinBackups, RestoreWithMoveAndStopAtMark) {
  ASSERT_TRUE(Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM").ok);
  // The mark lands in l1 and the next write in l2, which gives a chain of full, l1, l2 with the
  // mark in its middle.
  server_->MarkTransaction("Sales", "m1");
  ASSERT_TRUE(Run("BACKUP LOG [Sales] TO DISK = N'D:\\Backup\\l1.trn' WITH CHECKSUM").ok);
  server_->Write("Sales");
  ASSERT_TRUE(Run("BACKUP LOG [Sales] TO DISK = N'D:\\Backup\\l2.trn' WITH CHECKSUM").ok);

  // The original files belong to Sales: restoring a copy without MOVE clashes.
  auto clash = Run("RESTORE DATABASE [Copy] FROM DISK = N'D:\\Backup\\f.bak' WITH NORECOVERY");
  EXPECT_EQ(clash.messages.at(0).number, 1834);
  // MOVE goes by the logical file names stored in the backup, so both the data file and the log
  // file need an entry.
  const std::string move = "MOVE N'Sales' TO N'/data/Copy.mdf', MOVE N'Sales_log' TO N'/data/Copy_log.ldf'";
  // NORECOVERY keeps the copy in the restoring state, the one in which log backups can still be
  // applied.
  ASSERT_TRUE(Run("RESTORE DATABASE [Copy] FROM DISK = N'D:\\Backup\\f.bak' WITH " + move +
                  ", CHECKSUM, NORECOVERY, STATS = 10").ok);
  auto state = client_->Rpc("SELECT state_desc FROM sys.databases WHERE name = @p1", {"Copy"});
  EXPECT_EQ(state.rows.at(0).at(0), "RESTORING");
  // l2 does not follow the full backup directly.
  auto gap = Run("RESTORE LOG [Copy] FROM DISK = N'D:\\Backup\\l2.trn' WITH NORECOVERY");
  // l2 begins where l1 ended, beyond the point the copy has reached, so applying it would skip the
  // changes in l1.
  EXPECT_EQ(gap.messages.at(0).number, 4305);
  // A mark that l1 does not hold leaves the database restoring.
  ASSERT_TRUE(Run("RESTORE LOG [Copy] FROM DISK = N'D:\\Backup\\l1.trn' WITH STOPATMARK = N'other', RECOVERY").ok);
  EXPECT_EQ(server_->GetDatabase("Copy")->state, "RESTORING");
  // Without a FROM clause nothing is read; the statement just finishes recovery and brings the
  // database online.
  ASSERT_TRUE(Run("RESTORE DATABASE [Copy] WITH RECOVERY").ok);
  EXPECT_EQ(server_->GetDatabase("Copy")->state, "ONLINE");

  // No MOVE this time: Copy exists already, and REPLACE must reuse its present file paths and not
  // the ones in the backup. The check of the first file's path below depends on that.
  ASSERT_TRUE(Run("RESTORE DATABASE [Copy] FROM DISK = N'D:\\Backup\\f.bak' WITH REPLACE, NORECOVERY").ok);
  ASSERT_TRUE(Run("RESTORE LOG [Copy] FROM DISK = N'D:\\Backup\\l1.trn' WITH STOPATMARK = N'm1', RECOVERY").ok);
  EXPECT_EQ(server_->GetDatabase("Copy")->state, "ONLINE");
  EXPECT_EQ(server_->GetDatabase("Copy")->files.at(0).physical, "/data/Copy.mdf");
  // ISNULL covers a name that does not exist yet. DB_ID would then be NULL, the comparison would
  // be unknown and the query would return no files at all.
  auto files = client_->Rpc("SELECT physical_name FROM sys.master_files WHERE database_id <> ISNULL(DB_ID(@p1), 0)",
                            {"Copy"});
  ASSERT_EQ(files.rows.size(), 4u);  // the files of Sales and Simple
}

// A server in a zone with daylight saving writes each backup's times by the rules of its own day,
// and answers the current offset by the rules of today.
TEST(StandinClock, LocalTimesFollowTheZoneRules) {
  testutil::TempDir dir;
  Options o = Opts(Encryption::kOff);
  o.backup_dir_local = dir.str();
  o.time_zone = "Europe/Berlin";
  Server server(o);
  server.AddDatabase({.name = "Sales"});
  ScriptInspection(server);
  // Atomic because the server's clock reads it while the test changes it. Moving this value moves
  // the server's time without any waiting.
  std::atomic<int64_t> now{1709301909};  // 2024-03-01 14:05:09 UTC: winter, UTC+1
  server.SetClock([&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });
  server.Start();
  Client c(server, "off");
  ASSERT_TRUE(c.connected());
  const std::string path = dir.str() + "/f.bak";
  ASSERT_TRUE(c.Batch("BACKUP DATABASE [Sales] TO DISK = N'" + path + "' WITH CHECKSUM").ok);
  EXPECT_EQ(ReadBackupFile(path)->start, "2024-03-01 15:05:09.000");
  now = 1719842709;  // 2024-07-01 14:05:09 UTC: summer, UTC+2
  EXPECT_EQ(c.Batch("SELECT DATEDIFF(MINUTE, GETUTCDATE(), GETDATE())").rows.at(0).at(0), "120");
  // The same path is used again, so FORMAT and INIT have the second backup replace the first;
  // otherwise the header read below could still be the winter one.
  ASSERT_TRUE(c.Batch("BACKUP DATABASE [Sales] TO DISK = N'" + path + "' WITH CHECKSUM, FORMAT, INIT").ok);
  EXPECT_EQ(ReadBackupFile(path)->start, "2024-07-01 16:05:09.000");
  EXPECT_TRUE(server.Unexpected().empty()) << server.UnexpectedReport();
}

TEST_F(StandinBackups, ScriptedInspectionFollowsTheModel) {
  // Without sysadmin the listed grants decide, so VIEW SERVER STATE is answered with 1 and CREATE
  // ANY DATABASE with 0. The other facts feed the table count of Sales and the missing backup
  // right on Simple.
  Instance facts;
  facts.sysadmin = false;
  facts.grants = {"VIEW SERVER STATE"};
  facts.tables = {{"Sales", 3}};
  facts.no_backup_right = {"Simple"};
  ScriptInspection(*server_, facts);
  // Changed after the rules were installed: the answers must be taken from the model at the time
  // of the query, not from a copy made earlier.
  server_->Update("Simple", [](Database& d) { d.state = "OFFLINE"; });
  auto list = Run("SELECT d.name, d.collation_name, d.recovery_model_desc, d.state_desc, d.source_database_id,\n"
                  "  CAST(ISNULL(HAS_PERMS_BY_NAME(QUOTENAME(d.name), 'DATABASE', 'BACKUP DATABASE'), 0) AS int),\n"
                  "  (SELECT SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf WHERE mf.database_id = "
                  "d.database_id AND mf.type <> 1)\nFROM sys.databases d ORDER BY d.name");
  ASSERT_TRUE(list.ok);
  // The two databases of the fixture plus the four system databases.
  ASSERT_EQ(list.rows.size(), 6u);
  // In name order as the case-insensitive collation sorts: master, model, msdb, Sales, Simple, tempdb.
  EXPECT_EQ(list.rows[3][0], "Sales");
  EXPECT_EQ(list.rows[3][2], "FULL");
  // The query sums pages of 8192 bytes and leaves out type 1, the log: 1024 pages × 8192 =
  // 8388608.
  EXPECT_EQ(list.rows[3][6], "8388608");  // data files only
  EXPECT_EQ(list.rows[4][0], "Simple");
  EXPECT_EQ(list.rows[4][3], "OFFLINE");
  EXPECT_EQ(list.rows[4][5], "0");
  EXPECT_EQ(list.rows[5][0], "tempdb");
  EXPECT_EQ(Run("SELECT COUNT(*) FROM [Sales].sys.tables WHERE is_ms_shipped = 0").rows.at(0).at(0), "3");
  const std::string perms = "SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))";
  EXPECT_EQ(client_->Rpc(perms, {"VIEW SERVER STATE"}).rows.at(0).at(0), "1");
  EXPECT_EQ(client_->Rpc(perms, {"CREATE ANY DATABASE"}).rows.at(0).at(0), "0");
  // The fixture's fixed offset of 120 minutes, here without a time zone.
  EXPECT_EQ(Run("SELECT DATEDIFF(MINUTE, GETUTCDATE(), GETDATE())").rows.at(0).at(0), "120");
  EXPECT_EQ(Run("SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS nvarchar(1024))").rows.at(0).at(0),
            "D:\\Backup\\");

  const std::string base = "SELECT CAST(differential_base_guid AS nvarchar(64)) FROM [Sales].sys.database_files WHERE file_id = 1";
  // NULL until a full backup exists. The same query is repeated after one, and must then return
  // the GUID stored in the file.
  EXPECT_EQ(Run(base).rows.at(0).at(0), std::nullopt);
  ASSERT_TRUE(Run("BACKUP DATABASE [Sales] TO DISK = N'D:\\Backup\\f.bak' WITH CHECKSUM").ok);
  EXPECT_EQ(Run(base).rows.at(0).at(0), ReadBackupFile((dir_ / "f.bak").string())->backup_set_guid);
}

}  // namespace
}  // namespace brevane::mssqlstandin
