/*
 * Checks the PostgreSQL driver without a PostgreSQL server, mostly by feeding fixed inputs to its
 * naming, quoting, connection-string, SQL-splitting and archive functions and comparing exact
 * results. Srv() supplies the server record shared by the connection and password-file tests, so
 * their expected strings depend on its values. Tests that write files do so under a
 * testutil::TempDir, and the connect test opens its own loopback socket. Each test builds its own
 * objects, so they can run in any order, but inside a test some checks rely on what earlier calls
 * left behind.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/engine/datadir.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

TEST(PgsqlNames, MajorCheckNameAndTempName) {
  // Major skips leading blanks and stops at the first non-digit, so "9.6.24" gives 9. Text without
  // a leading number gives 0, not an error.
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{
           {"16.4", 16}, {"9.6.24", 9}, {" 15.18 (Debian)", 15}, {"beta", 0}, {"", 0}}) {
    EXPECT_EQ(Major(text), want) << text;
  }
  Driver d;
  EXPECT_TRUE(d.CheckName(std::string(63, 'a')).has_value());
  // An empty name is accepted, so passing this check does not prove that a name was given.
  EXPECT_TRUE(d.CheckName("").has_value());
  // Each name breaks one rule: 64 bytes is one over PostgreSQL's 63-byte identifier limit, a
  // leading dash could be read as an option, and the rest hold a newline, invalid UTF-8 and the
  // DEL character.
  for (std::string bad : {std::string(64, 'a'), std::string("-x"), std::string("a\nb"),
                          std::string("\xff\xfe"), std::string("a\x7f")}) {
    auto st = d.CheckName(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("invalid target database name: ")) << st.error().Message();
  }
  // 70 bytes with a 12-byte suffix keep 51 bytes; a two-byte character across the cut is dropped whole.
  std::string name(70, 'n');
  EXPECT_EQ(d.TempName(name, "_drill_12345"), std::string(51, 'n') + "_drill_12345");
  std::string utf = std::string(50, 'n') + "é" + std::string(18, 'n');  // é at bytes 50-51
  std::string t = d.TempName(utf, "_drill_12345");
  // Cutting at byte 51 would keep half of é, so the result has 50 + 12 = 62 bytes, one less than
  // the limit allows.
  EXPECT_EQ(t, std::string(50, 'n') + "_drill_12345");
  EXPECT_LE(t.size(), 63u);
  // A 70-byte suffix leaves no room for the name and comes back uncut, so the 63-byte limit
  // depends on callers passing a short suffix.
  EXPECT_EQ(d.TempName("shop", std::string(70, 's')), std::string(70, 's'));
  EXPECT_EQ(d.TempName("shop", "_x"), "shop_x");
}

// The quote in the user name needs escaping in a connection string, the colon and backslash in a
// password file. Host, socket, port and TLS mode are left for each test to set.
store::Server Srv() {
  store::Server s;
  s.engine = "postgres";
  s.name = "pg";
  s.username = "O'Neil";
  s.password = "a:b\\c";
  return s;
}

TEST(PgsqlConnInfo, EndpointsAndTLSModes) {
  testutil::TempDir dir;
  struct Case {
    std::string host, socket, tls, ca;
    // A port of 0 means unset and ends up as 5432 unless the socket name supplies one.
    int port, tool_major;
    std::string want;
  };
  // The bundle path differs between hosts, so the expected string is built from the same lookup.
  std::string bundle = SystemCAFile();
  const std::string common = " user='O\\'Neil' dbname='shop' connect_timeout='15' application_name='brevane'";
  // A socket may be a directory or a full socket path. ".s.PGSQL.5433" is split into its directory
  // and port 5433, while the suffix "abc" is no number, so the port field, 6000, is used. Socket
  // cases carry no sslmode, even with "verify", since libpq does not use TLS over Unix sockets. A
  // CA of only white space counts as none; real text is written to pg-ca.pem and passed by path.
  std::vector<Case> cases = {
      {"", "/var/run/postgresql/.s.PGSQL.5433", "verify", "", 0, 15,
       "host='/var/run/postgresql' port='5433'" + common},
      {"", "/tmp", "", "", 0, 15, "host='/tmp' port='5432'" + common},
      {"", "/run/pg/.s.PGSQL.abc", "", "", 6000, 15, "host='/run/pg' port='6000'" + common},
      {"localhost", "", "", "", 0, 15, "host='127.0.0.1' port='5432'" + common + " sslmode='prefer'"},
      {"db", "", "required", "", 7, 15, "host='db' port='7'" + common + " sslmode='require'"},
      {"db", "", "disabled", "", 0, 15, "host='db' port='5432'" + common + " sslmode='disable'"},
      // Programs of version 15 do not know "system": they get the host's bundle file.
      {"db", "", "verify", "", 0, 15,
       "host='db' port='5432'" + common + " sslmode='verify-full' sslrootcert='" + bundle + "'"},
      {"db", "", "verify", "  \n", 0, 16,
       "host='db' port='5432'" + common + " sslmode='verify-full' sslrootcert='system'"},
      {"db", "", "verify", "PEM", 0, 16,
       "host='db' port='5432'" + common + " sslmode='verify-full' sslrootcert='" +
           (dir / "pg-ca.pem").string() + "'"},
  };
  for (const auto& c : cases) {
    store::Server s = Srv();
    s.host = c.host;
    s.socket = c.socket;
    s.tls_mode = c.tls;
    s.ca_cert = c.ca;
    s.port = c.port;
    auto ci = ConnInfo(s, "shop", dir.str(), c.tool_major);
    ASSERT_TRUE(ci.has_value()) << ci.error().Message();
    // No expected string contains the password; it travels through WritePassFile instead.
    EXPECT_EQ(*ci, c.want) << c.host << c.socket << c.tls;
  }
  // Relies on the last case above having written its CA text into the shared directory.
  EXPECT_EQ(testutil::ReadFile(dir / "pg-ca.pem"), "PEM");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pg-ca.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store::Server bad = Srv();
  bad.host = "db";
  auto ci = ConnInfo(bad, "sh\nop", dir.str(), 15);
  ASSERT_FALSE(ci.has_value());
  EXPECT_EQ(ci.error().Message(), "server pg: the user, host or database name contains a control character");
}

TEST(PgsqlPassFile, WrittenPrivateAndEscaped) {
  testutil::TempDir dir;
  // The "work" directory does not exist yet, so WritePassFile has to create it.
  auto env = WritePassFile((dir / "work").string(), Srv());
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  ASSERT_EQ(env->size(), 2u);
  // libpq prefers PGPASSWORD to the password file, so an inherited value has to be blanked or it
  // would win.
  EXPECT_EQ((*env)[0], "PGPASSWORD=");
  ASSERT_TRUE((*env)[1].starts_with("PGPASSFILE=" + (dir / "work" / "pgpass-").string()));
  // The file name has a variable ending, so the path is taken from the variable itself; 11 is the
  // length of "PGPASSFILE=".
  std::string path = (*env)[1].substr(11);
  // Host, port and database are wildcards, so the line still matches when ConnInfo rewrites the
  // address, as it does for localhost.
  EXPECT_EQ(testutil::ReadFile(path), "*:*:*:O'Neil:a\\:b\\\\c\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store::Server none = Srv();
  none.password = "";
  auto e2 = WritePassFile(dir.str(), none);
  ASSERT_TRUE(e2.has_value());
  // The variable is set although the file is not created: without it, libpq would fall back to the
  // account's own ~/.pgpass.
  EXPECT_EQ((*e2)[1], "PGPASSFILE=" + (dir / "no-pgpass").string());
  EXPECT_FALSE(fs::exists(dir / "no-pgpass"));

  store::Server lf = Srv();
  lf.password = "a\nb";
  auto e3 = WritePassFile(dir.str(), lf);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().Message(),
            "server pg: the password contains a line break, which PostgreSQL's password file cannot hold");
}

TEST(PgsqlQuoting, LiteralsIdentsAndConninfoValues) {
  EXPECT_EQ(QuoteLiteral("a'b"), "'a''b'");
  // A backslash switches to the E'' form, which reads the same whatever
  // standard_conforming_strings says.
  EXPECT_EQ(QuoteLiteral("a\\b"), "E'a\\\\b'");
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
  // Connection strings escape a quote with a backslash, unlike SQL literals, which double it.
  EXPECT_EQ(ConninfoValue("O'N\\x"), "'O\\'N\\\\x'");
  EXPECT_EQ(PassFileValue("a:b\\c"), "a\\:b\\\\c");
}

TEST(PgsqlSplitSQL, StatementsCommentsQuotesAndMetaCommands) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Semicolons split only outside quotes, comments and dollar bodies; lines starting with a
  // backslash command and empty statements are dropped. A nested block comment becomes one space,
  // which with its neighbours gives the three spaces in "1   + 2". An unclosed $$ runs to the end
  // of the text, so its semicolon stays.
  std::vector<Case> cases = {
      {"CREATE ROLE app; ALTER ROLE app WITH LOGIN;\nGRANT app TO bob;",
       {"CREATE ROLE app", "ALTER ROLE app WITH LOGIN", "GRANT app TO bob"}},
      {"\\restrict abc\nSET x = 1;\n  \\connect foo\nSELECT 'a\\b';", {"SET x = 1", "SELECT 'a\\b'"}},
      {"CREATE FUNCTION f() AS $body$ a; b $body$; SELECT 1",
       {"CREATE FUNCTION f() AS $body$ a; b $body$", "SELECT 1"}},
      {"SELECT E'it\\'s; fine'; SELECT 'a''; b'", {"SELECT E'it\\'s; fine'", "SELECT 'a''; b'"}},
      {"SELECT 1 /* a /* b; */ c; */ + 2; -- tail; here\nSELECT 3", {"SELECT 1   + 2", "SELECT 3"}},
      {"SELECT \"a;b\"; ;; ", {"SELECT \"a;b\""}},
      {"SELECT $1; SELECT $$x;", {"SELECT $1", "SELECT $$x;"}},
      {"WHERE'x;y'", {"WHERE'x;y'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSQL(c.text), c.want) << c.text;
  EXPECT_EQ(DollarTag("$$"), "$$");
  EXPECT_EQ(DollarTag("$a_1$ x"), "$a_1$");
  // A tag cannot start with a digit, which keeps parameters such as $1 from opening a quoted body.
  EXPECT_EQ(DollarTag("$1$"), std::nullopt);
  EXPECT_EQ(DollarTag("$abc"), std::nullopt);
}

TEST(PgsqlClassify, OnlyRoleStatementsAreRoleKinds) {
  struct Case {
    std::string stmt, kind, role;
  };
  // The role is filled in only for CREATE ROLE and ALTER ROLE, with quoting undone: "we""ird"
  // becomes we"ird. GRANT is judged by its target: membership and tablespace grants pass, a
  // database grant does not.
  std::vector<Case> cases = {
      {"CREATE ROLE app", "create role", "app"},
      {"create role \"we\"\"ird\" WITH LOGIN", "create role", "we\"ird"},
      {"ALTER ROLE app;", "alter role", "app"},
      {"CREATE TABLESPACE t LOCATION '/x'", "tablespace", ""},
      {"GRANT CREATE ON TABLESPACE t TO app", "tablespace", ""},
      {"GRANT app TO bob GRANTED BY postgres", "role", ""},
      {"REVOKE app FROM bob", "role", ""},
      {"COMMENT ON ROLE app IS 'x'", "role", ""},
      {"SET standard_conforming_strings = on", "role", ""},
      // Everything else is refused: it would run with the restore account's rights.
      {"ALTER SYSTEM SET archive_command = 'x'", "", ""},
      {"COPY (SELECT 1) TO PROGRAM 'touch /tmp/x'", "", ""},
      {"GRANT ALL ON DATABASE postgres TO app", "", ""},
      {"DROP DATABASE shop", "", ""},
      {"SELECT pg_reload_conf()", "", ""},
  };
  for (const auto& c : cases) {
    auto [kind, role] = Classify(c.stmt);
    EXPECT_EQ(kind, c.kind) << c.stmt;
    EXPECT_EQ(role, c.role) << c.stmt;
  }
  EXPECT_EQ(ParseIdent("  app;x"), "app");
  EXPECT_EQ(ParseIdent("\"unterminated"), "unterminated");
  EXPECT_EQ(Shorten("a\n  b\tc", 120), "a b c");
  // The limit counts the ellipsis, so 120 leaves 119 characters of text.
  EXPECT_EQ(Shorten(std::string(200, 'x'), 120), std::string(119, 'x') + "…");
  // Length is counted in characters, not bytes: three é are six bytes, and a limit of 2 keeps one
  // é plus the ellipsis.
  EXPECT_EQ(Shorten("ééé", 2), "é…");
}

TEST(PgsqlLineCounter, CountsLinesUpToTheEndMarker) {
  struct Case {
    std::vector<std::string> chunks;
    int64_t want;
  };
  // Only finished lines before a line holding just \. are counted, so "last without lf" adds
  // nothing and "\.x" is ordinary data. The second case splits the marker between chunks and ends
  // it with CR LF, and must still be recognised.
  std::vector<Case> cases = {
      {{"1\ta\n2\tb\n\\.\n3\n"}, 2},
      {{"1\t", "a\n2", "\tb\n\\", ".\r\n4\n"}, 2},
      {{"no end\nlast without lf"}, 1},
      {{""}, 0},
      {{"\\.x\n\\.\n"}, 1},
      {{std::string(100000, 'x') + "\n"}, 1},
  };
  for (const auto& c : cases) {
    // A counter keeps a partial line between writes, so each case needs a fresh one.
    LineCounter lc;
    for (const auto& ch : c.chunks) lc.Write(ch);
    EXPECT_EQ(lc.Count(), c.want) << c.chunks[0].substr(0, 20);
  }
}

TEST(PgsqlArchive, NamesClashAndTarRoundTrips) {
  std::vector<std::string> taken;
  EXPECT_EQ(ArchiveName(".x", taken), "_.x");
  // ArchiveName records each result in taken, so these calls depend on their order: the first one
  // claimed "_.x", and the next two get _2 and _3.
  EXPECT_EQ(ArchiveName("_.x", taken), "_.x_2");
  EXPECT_EQ(ArchiveName("_.x", taken), "_.x_3");
  EXPECT_EQ(ArchiveName("shop", taken), "shop");

  testutil::TempDir dir;
  testutil::WriteFile(dir / "dump" / "toc.dat", "TOC");
  testutil::WriteFile(dir / "dump" / "3363.dat", "1\ta\n2\tb\n\\.\n\n");
  testutil::WriteFile(dir / "dump" / "3364.dat", "\\.\n");
  // At 150 characters the name exceeds the 100-byte name field of a tar header, and 700 bytes of
  // content need padding to a full block.
  std::string longname(150, 'l');
  testutil::WriteFile(dir / "dump" / "sub" / longname, std::string(700, 'z'));
  base::StringWriter out;
  // The map ties data files to table names. Rows are counted while archiving, and a table whose
  // file is absent is still reported, with 0.
  auto counts =
      TarDump((dir / "dump").string(), out,
              {{"3363.dat", "public.t"}, {"3364.dat", "public.empty"}, {"9999.dat", "public.gone"}});
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  EXPECT_EQ(*counts,
            (std::map<std::string, int64_t>{{"public.t", 2}, {"public.empty", 0}, {"public.gone", 0}}));
  // Tar archives are made of 512-byte blocks.
  EXPECT_EQ(out.str.size() % 512, 0u);
  auto in = base::StringReader(out.str);
  int64_t files = 0;
  ASSERT_TRUE(engine::UntarTo(*in, (dir / "back").string(), files).has_value());
  // toc.dat, the two data files and the long-named file; directories are not counted.
  EXPECT_EQ(files, 4);
  EXPECT_EQ(testutil::ReadFile(dir / "back" / "3363.dat"), "1\ta\n2\tb\n\\.\n\n");
  EXPECT_EQ(testutil::ReadFile(dir / "back" / "sub" / longname), std::string(700, 'z'));

  // A sink that fails part-way: its error comes back, the walk stops.
  testutil::WriteFile(dir / "big" / "1.dat", std::string(5 << 20, 'x') + "\n");
  struct Failing final : base::Writer {
    size_t seen = 0;
    base::Status Write(std::span<const std::byte> d) override {
      seen += d.size();
      // The input is just over 5 MiB, so crossing 2 MiB fails in the middle of a file's body, not
      // between entries.
      if (seen > (2u << 20)) return base::Fail(base::ErrorKind::kIo, "disk full");
      return base::Ok();
    }
  } failing;
  auto bad = TarDump((dir / "big").string(), failing, {{"1.dat", "public.big"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "disk full");
}

TEST(PgsqlDriver, DescriptionAndCompat) {
  Driver d;
  auto m = d.Methods();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "pg_dump");
  EXPECT_TRUE(m[0].drill && m[0].estimates && !m[0].physical);
  EXPECT_EQ(m[1].id, "pg_basebackup");
  EXPECT_TRUE(m[1].physical && m[1].log_archive && !m[1].drill);
  auto o = d.RestoreOptions();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[1].key, "restore_users");
  EXPECT_EQ(o[1].needs, "users");
  EXPECT_EQ(o[3].group, "compat");

  store::Run run;
  run.meta["server_version"] = "16.2";
  dbconn::ServerInfo info;
  info.major = 15;
  info.version = "15.18";
  auto c = d.Compat(run, {}, info, true);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0],
            "The target (PostgreSQL 15.18) is older than the source (PostgreSQL 16.2): features of the "
            "newer version may fail to load.");
  EXPECT_FALSE(c.opts.no_owner);
  // With a target major of 0 there is nothing to compare, so no warning is given. Passing false as
  // the last argument turns on no_owner and no_privileges.
  info.major = 0;
  c = d.Compat(run, {}, info, false);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_TRUE(c.opts.no_owner && c.opts.no_privileges);
  // A version stored as a number instead of a string is not used: 16 against 15 would otherwise
  // warn, as above.
  run.meta["server_version"] = 16;
  info.major = 15;
  EXPECT_TRUE(d.Compat(run, {}, info, false).warnings.empty());
}

TEST(PgsqlConnect, ASilentServerEndsWithTheCallersContext) {
  // A listening socket that never answers: the handshake completes, the startup reply never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // for the client.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  store::Server s = Srv();
  s.host = "127.0.0.1";
  s.port = ntohs(addr.sin_port);
  // With TLS off, the wait falls on the startup reply, not on TLS negotiation.
  s.tls_mode = "disabled";
  auto t0 = std::chrono::steady_clock::now();
  auto c = Connect(base::WithTimeout(base::Background(), std::chrono::milliseconds(800)), s, "postgres");
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::ErrorKind::kDeadline)) << c.error().Message();
  // Five seconds leaves slack over the 800 ms deadline on a slow machine, yet stays well under the
  // 15 seconds.
  EXPECT_LT(took, std::chrono::seconds(5)) << "not the 15-second connect time-out";
}

TEST(PgsqlBackup, RefusesBeforeAnyToolRuns) {
  Driver d;
  engine::Env env;  // no tools, no log: nothing may be started
  engine::BackupSpec spec;
  struct Case {
    std::string method, extra;
    bool with_db;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"pg_dump", "", false, "no databases to back up"},
           {"pg_dump", "--file=/etc/x", true, "extra argument"},
           {"pg_dump", "-f /tmp/elsewhere", true, "extra argument"},
           {"mysqldump", "", true, "unsupported method: mysqldump"},
       }) {
    spec.job.method = c.method;
    spec.job.options.extra_args = c.extra;
    // The spec is reused across cases, so a database added by an earlier one must be cleared.
    spec.databases.clear();
    if (c.with_db) spec.databases.push_back({.name = "shop"});
    struct NoSink final : engine::Sink {
      base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string&,
                                                              const engine::FileOpts&) override {
        // ADD_FAILURE records the failure but does not return, so an error result still has to
        // follow.
        ADD_FAILURE() << "nothing is written";
        return base::Fail(base::ErrorKind::kInternal, "no");
      }
    } sink;
    auto r = d.Backup(env, spec, sink);
    ASSERT_FALSE(r.has_value()) << c.extra;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

}  // namespace
}  // namespace brevane::pgsql
