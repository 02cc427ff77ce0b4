// Pure parts of the SQL Server engine: LSNs, GUID byte order, server errors, connection settings,
// the backup folder's path helpers and local access, the driver's description and checks, the
// extra BACKUP options, names cut at characters and the header's JSON form.

#include "internal/mssql/mssql.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/io.h"
#include "internal/engine/tools.h"
#include "internal/mssql/driver.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

TEST(LSNTest, ParseBothForms) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"00000025:00000080:0001", "37000000012800001", true},
      {"0x25:80:1", "37000000012800001", true},
      {" 0X25:80:1 ", "37000000012800001", true},
      {"000037000000012800001", "37000000012800001", true},
      {"0000", "", false},  // LSN 0 is no record: refused below
      {"0x0:0:0", "", false},
      {"ffffffff:ffffffff:ffff", "", true},       // checked below
      {"12345678901234567890123456", "", false},  // 26 digits
      {"25:80:10000", "", false},
      {"25:80", "", false},
      {"25:8g:1", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseLSN(c.in);
    if (c.in.starts_with("ffffffff")) {
      // The largest three-part LSN needs more than 64 bits: 4294967295 × 10^15 + 4294967295 × 10^5 + 65535.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, "4294967295429496729565535");
      continue;
    }
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else if (c.in == "0000" || c.in == "0x0:0:0") {
      EXPECT_EQ(got.error().Message(),
                "LSN 0 is no point in the log: enter the LSN of a log record, like 37000000012800001");
    } else {
      EXPECT_EQ(got.error().Message(), "invalid LSN \"" + std::string(c.in.empty() ? "" : c.in) +
                                           "\": enter it like 37000000012800001 or 00000025:00000080:0001");
    }
  }
}

TEST(LSNTest, CompareAsNumbers) {
  EXPECT_EQ(CompareLSN("99", "100"), -1);
  EXPECT_EQ(CompareLSN("0100", "100"), 0);
  EXPECT_EQ(CompareLSN("100", "099"), 1);
  EXPECT_EQ(CompareLSN(" 37000000012800001", "37000000012800001 "), 0);
  // Beyond 64 bits.
  EXPECT_EQ(CompareLSN("4294967295000429496729565535", "4294967295000429496729565534"), 1);
  EXPECT_EQ(CompareLSN("", "0"), 0);
}

TEST(GUIDTest, FirstThreeGroupsAreLittleEndian) {
  const unsigned char raw[16] = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                                 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  EXPECT_EQ(GUIDText(std::as_bytes(std::span<const unsigned char>(raw))),
            "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(GUIDText({}), "");
  // As a row value of a UNIQUEIDENTIFIER column; the same bytes in a binary column stay bytes.
  Value v{.kind = Value::Kind::kBytes, .s = std::string(reinterpret_cast<const char*>(raw), 16)};
  EXPECT_EQ(ValueText(v, Column{.name = "x", .type = "UNIQUEIDENTIFIER"}),
            "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(ValueText(v, Column{.name = "x", .type = "VARBINARY"}).size(), 16u);
}

TEST(ServerErrorTest, NumbersAndWords) {
  const auto err =
      ServerError({{.number = 3201,
                    .severity = 16,
                    .text = "Cannot open backup device 'x'. Operating system error 5(Access is denied.)."},
                   {.number = 3013, .severity = 16, .text = "BACKUP DATABASE is terminating abnormally."}});
  EXPECT_EQ(ErrorNumbers(err), (std::vector<int>{3201, 3013}));
  EXPECT_EQ(ErrText(err), "Cannot open backup device 'x'. Operating system error 5(Access is denied.).");
  EXPECT_EQ(OSError(err), 5);
  // Wrapping keeps the messages reachable.
  const auto wrapped = base::Wrap(err, "database {}", "Sales");
  EXPECT_EQ(ErrorNumbers(wrapped), (std::vector<int>{3201, 3013}));
  EXPECT_TRUE(HasNumber(wrapped, {3013}));
  EXPECT_FALSE(HasNumber(wrapped, {3035}));
  // A lone closing message stays.
  const auto alone =
      ServerError({{.number = 3013, .severity = 16, .text = " BACKUP DATABASE is terminating abnormally. "}});
  EXPECT_EQ(ErrText(alone), "BACKUP DATABASE is terminating abnormally.");
  // Several messages that are all dropped give an empty text.
  EXPECT_EQ(ErrText(ServerError(
                {{.number = 1, .text = " "}, {.number = 3013, .text = "x terminating abnormally."}})),
            "");
  // Other errors: their own text, no numbers.
  const base::Error plain(base::ErrorKind::kIo, "Operating system error 112 somewhere");
  EXPECT_TRUE(ErrorNumbers(plain).empty());
  EXPECT_EQ(ErrText(plain), "Operating system error 112 somewhere");
  EXPECT_EQ(OSError(base::Error(base::ErrorKind::kIo, "Operating system error x")), 0);
}

TEST(SQLTextTest, Quoting) {
  EXPECT_EQ(QuoteName("a]b"), "[a]]b]");
  EXPECT_EQ(Unicode("O'Brien"), "N'O''Brien'");
}

store::Server Record(std::string host, int port = 0) {
  store::Server s;
  s.engine = "mssql";
  s.name = "prod";
  s.host = std::move(host);
  s.port = port;
  s.username = "backup";
  s.password = "pw";
  return s;
}

TEST(ConfigTest, InstancesPortsAndNames) {
  EXPECT_EQ(SplitInstance("  db1\\SQLEXPRESS "), (std::pair<std::string, std::string>{"db1", "SQLEXPRESS"}));
  EXPECT_EQ(SplitInstance("db1"), (std::pair<std::string, std::string>{"db1", ""}));

  auto named = Config(Record("db1\\SQLEXPRESS"), "");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->host, "db1");
  EXPECT_EQ(named->instance, "SQLEXPRESS");
  EXPECT_EQ(named->port, 0);
  EXPECT_EQ(named->database, "master");
  EXPECT_EQ(named->app_name, "Brevane");

  auto ported = Config(Record("db1\\SQLEXPRESS", 1433), "Sales");
  ASSERT_TRUE(ported);
  EXPECT_EQ(ported->host, "db1");
  EXPECT_EQ(ported->port, 1433);
  EXPECT_EQ(ported->instance, "");
  EXPECT_EQ(ported->database, "Sales");

  auto local = Config(Record("localhost\\INST"), "");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->host, "127.0.0.1");
  EXPECT_EQ(local->instance, "INST");
  ASSERT_TRUE(local->tls);
  EXPECT_EQ(local->tls->server_name, "127.0.0.1");

  auto tab = Record("db1");
  tab.username = "back\tup";
  auto refused = Config(tab, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "server prod: the user or database name contains a control character");
  EXPECT_FALSE(Config(Record("db1"), "Sa\x7fles"));
  // A host that could write into the client's configuration is refused.
  EXPECT_FALSE(Config(Record("db1\n\tport = 1"), ""));
}

TEST(ConfigTest, TLSModes) {
  auto s = Record("db1", 1433);
  s.tls_mode = "";
  // The default encrypts and verifies the certificate (system roots without a CA).
  auto def = Config(s, "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->encryption, Encryption::kRequired);
  EXPECT_FALSE(def->tls->trust_server_certificate);
  EXPECT_TRUE(def->tls->verify);
  EXPECT_TRUE(def->tls->host_name_given);
  EXPECT_EQ(def->tls->ca_pem, "");

  s.tls_mode = "required";
  auto req = Config(s, "");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->encryption, Encryption::kRequired);
  EXPECT_TRUE(req->tls->trust_server_certificate);
  EXPECT_FALSE(req->tls->verify);

  s.tls_mode = "preferred";
  auto unknown = Config(s, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "server prod: unknown TLS mode \"preferred\" — use \"verify\" (the default), \"required\" or "
            "\"disabled\"");

  s.tls_mode = "disabled";
  auto off = Config(s, "");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->encryption, Encryption::kNotSupported);
  EXPECT_FALSE(off->tls);

  s.tls_mode = "verify";
  auto sys = Config(s, "");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->encryption, Encryption::kRequired);
  EXPECT_TRUE(sys->tls->verify);
  EXPECT_TRUE(sys->tls->host_name_given);
  EXPECT_FALSE(sys->tls->trust_server_certificate);
  EXPECT_EQ(sys->tls->ca_pem, "");
  EXPECT_EQ(sys->tls->server_name, "db1");

  s.ca_cert = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto bad = Config(s, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CA certificate");
}

TEST(PathTest, Helpers) {
  EXPECT_TRUE(WindowsPath("D:\\Backup"));
  EXPECT_TRUE(WindowsPath("\\\\nas\\share"));
  EXPECT_TRUE(WindowsPath("backup\\sql"));  // a backslash only in the middle
  EXPECT_FALSE(WindowsPath("/var/opt/mssql/backup"));
  EXPECT_EQ(JoinServer("D:\\Backup\\", "x.bak"), "D:\\Backup\\x.bak");
  EXPECT_EQ(JoinServer("/var/opt/mssql/backup", "x.bak"), "/var/opt/mssql/backup/x.bak");
  EXPECT_EQ(JoinServer("/var/opt/mssql/backup//", "x.bak"), "/var/opt/mssql/backup/x.bak");
  EXPECT_TRUE(SameDir("D:\\Backup\\", "d:/backup"));
  EXPECT_TRUE(SameDir("/var/opt/mssql/backup/", "/var/opt/mssql/backup"));
  EXPECT_FALSE(SameDir("/Backup", "/backup"));
}

TEST(PathTest, FileNames) {
  const std::string name(100, 'a');
  const std::string f = FileName(name, ".bak");
  ASSERT_TRUE(f.starts_with("brevane-"));
  EXPECT_EQ(f.size(), 8 + 12 + 1 + 60 + 4);
  EXPECT_EQ(f.substr(21, 60), std::string(60, 'a'));
  EXPECT_TRUE(f.ends_with(".bak"));
  for (char c : f.substr(8, 12))
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  EXPECT_NE(FileName(name, ".bak"), f);
  EXPECT_TRUE(FileName("Sales ü", ".trn").ends_with("-Sales@20@c3@bc.trn"));
}

TEST(FolderTest, Resolve) {
  auto s = Record("db1", 1433);
  s.backup_dir = "  /var/opt/mssql/backup ";
  auto other = ResolveFolder(s, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "SQL Server writes its backups to /var/opt/mssql/backup, a path of another kind of host than "
            "Brevane's: "
            "share or mount that folder on the Brevane host and enter it under \"Backup folder seen from "
            "Brevane\"");

  s.backup_dir_local = "relative/dir";
  auto rel = ResolveFolder(s, "");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(),
            "the backup folder seen from Brevane must be an absolute path: \"relative/dir\"");

  // The local path wins over an agent; the agent is not asked.
  s.backup_dir_local = "/mnt/sqlbackup";
  s.agent_id = 4;
  int asked = 0;
  AgentFolderHook = [&](int64_t, const std::string&) -> base::Result<std::unique_ptr<Files>> {
    ++asked;
    return base::Fail(base::ErrorKind::kUnavailable, "the agent is offline");
  };
  auto local = ResolveFolder(s, "");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(local->server, "/var/opt/mssql/backup");
  EXPECT_EQ(local->Via(), "Brevane: /mnt/sqlbackup");
  EXPECT_EQ(local->Describe("reads"), "/var/opt/mssql/backup (Brevane reads it as /mnt/sqlbackup)");
  EXPECT_EQ(local->Where(), "the backup folder /mnt/sqlbackup");

  s.backup_dir_local = "";
  auto agent = ResolveFolder(s, "");
  ASSERT_FALSE(agent);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(agent.error().Message(),
            "the agent is offline — or share /var/opt/mssql/backup with the Brevane host and enter it under "
            "\"Backup "
            "folder seen from Brevane\"");
  AgentFolderHook = nullptr;
  auto unset = ResolveFolder(s, "");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "agent connections are not available");

  s.agent_id.reset();
  s.wg_peer_id = 2;
  auto wg = ResolveFolder(s, "");
  ASSERT_FALSE(wg);
  EXPECT_TRUE(
      wg.error().Message().starts_with("Brevane reaches this server through WireGuard, so it cannot open "
                                       "/var/opt/mssql/backup on the SQL Server host"));

  s.wg_peer_id.reset();
  s.backup_dir = "";
  auto none = ResolveFolder(s, " ");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().Message(),
      "no backup folder: enter the folder SQL Server writes its backups to (its default backup folder could "
      "not be read)");
  s.backup_dir_local = "/srv/bak/";
  auto same = ResolveFolder(s, "/srv/bak");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Same());
  EXPECT_EQ(same->Via(), "");
  EXPECT_EQ(same->Describe("writes"), "/srv/bak");
}

TEST(FolderTest, DeviceAdvice) {
  testutil::TempDir dir;
  const Folder same{.server = dir.path().string(), .files = LocalFiles(dir.path().string())};
  const Folder other{.server = "/var/opt/mssql/backup", .files = LocalFiles(dir.path().string())};
  auto os = [](int n) {
    return ServerError(
        {{.number = 3201,
          .severity = 16,
          .text = fmt::format("Cannot open backup device '/x'. Operating system error {}(x).", n)},
         {.number = 3013, .severity = 16, .text = "BACKUP DATABASE is terminating abnormally."}});
  };
  EXPECT_EQ(
      DeviceError(os(5), same, "/x", "NT Service\\MSSQLSERVER").Message(),
      "SQL Server's service account (NT Service\\MSSQLSERVER) may not use " + same.server +
          ": give it Modify permission on that folder (Windows) or make the folder belong to the mssql user "
          "(Linux: chown mssql:mssql) (Cannot open backup device '/x'. Operating system error 5(x).)");
  EXPECT_TRUE(
      DeviceError(os(5), same, "/x", "").Message().starts_with("SQL Server's service account may not use "));
  EXPECT_EQ(DeviceError(os(3), other, "/x", "").Message(),
            "SQL Server cannot find /x: " + dir.path().string() +
                " and /var/opt/mssql/backup on the SQL Server host are not the same folder (Cannot open "
                "backup device "
                "'/x'. Operating system error 3(x).)");
  EXPECT_TRUE(DeviceError(os(2), same, "/x", "")
                  .Message()
                  .starts_with("SQL Server cannot find /x: is Brevane running on the SQL Server host?"));
  EXPECT_EQ(
      DeviceError(os(112), same, "/x", "").Message(),
      "the disk of " + same.server +
          " is full on the SQL Server host (Cannot open backup device '/x'. Operating system error 112(x).)");
  EXPECT_EQ(DeviceError(os(6), same, "/x", "").Message(),
            "Cannot open backup device '/x'. Operating system error 6(x).");
}

TEST(FolderTest, LocalFiles) {
  testutil::TempDir dir;
  auto files = LocalFiles(dir.path().string());
  const auto ctx = base::Background();
  auto r = base::StringReader("backup bytes");
  auto n = files->Create(ctx, "brevane-000000000000-a.bak", *r);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(std::filesystem::status(dir.path() / "brevane-000000000000-a.bak").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  // An existing name fails and keeps the file.
  auto r2 = base::StringReader("other");
  EXPECT_FALSE(files->Create(ctx, "brevane-000000000000-a.bak", *r2));
  auto opened = files->Open(ctx, "brevane-000000000000-a.bak");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 12);
  EXPECT_EQ(*base::ReadAll(*opened->reader), "backup bytes");
  // Only regular files are opened; a link is not followed.
  std::filesystem::create_symlink(dir.path() / "brevane-000000000000-a.bak", dir.path() / "brevane-link.bak");
  auto link = files->Open(ctx, "brevane-link.bak");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), (dir.path() / "brevane-link.bak").string() + " is not a regular file");
  EXPECT_TRUE(files->Remove(ctx, "brevane-link.bak"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "brevane-000000000000-a.bak"));
  EXPECT_TRUE(files->Remove(ctx, "brevane-000000000000-a.bak"));
  EXPECT_TRUE(files->Remove(ctx, "brevane-missing.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "brevane-000000000000-a.bak"));
  // A directory is left in place.
  std::filesystem::create_directory(dir.path() / "brevane-dir");
  EXPECT_TRUE(files->Remove(ctx, "brevane-dir"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "brevane-dir"));
  auto free = files->Free(ctx);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);
  auto gone = LocalFiles((dir.path() / "missing").string())->Free(ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("the backup folder " + (dir.path() / "missing").string() +
                                                 " cannot be opened on the Brevane host: "));
}

TEST(DriverTest, CheckName) {
  Driver d;
  for (const std::string& bad :
       std::vector<std::string>{"Sales ", "", std::string(129, 'x'), "a\nb", "\xff\xfe", " x"}) {
    auto st = d.CheckName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("invalid target database name: ")) << st.error().Message();
  }
  std::string cyr;
  for (int i = 0; i < 128; ++i) cyr += "Ж";
  EXPECT_TRUE(d.CheckName(cyr));
  // sysname counts UTF-16 units: 64 characters outside the basic plane fill it, 65 do not fit.
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(d.CheckName(astral));
  EXPECT_FALSE(d.CheckName(astral + "\xf0\x9f\x98\x80"));
  EXPECT_FALSE(d.CheckName(astral + "x"));
  auto sys = d.CheckName("MSDB");
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().Message(), "MSDB is a system database: restore it under another name");
}

TEST(DriverTest, Description) {
  Driver d;
  EXPECT_EQ(d.Engine(), "mssql");
  EXPECT_EQ(d.DefaultPort(), 1433);
  EXPECT_EQ(d.Label(), "Microsoft SQL Server");
  EXPECT_EQ(d.Product(), "SQL Server");
  ASSERT_EQ(d.Methods().size(), 1u);
  const auto m = d.Methods()[0];
  EXPECT_EQ(m.id, "mssql_native");
  EXPECT_TRUE(m.differential && m.drill && m.estimates && m.log_archive);
  EXPECT_FALSE(m.physical || m.incremental);
  ASSERT_EQ(d.RestoreOptions().size(), 1u);
  EXPECT_EQ(d.RestoreOptions()[0].key, "drop_existing");
  EXPECT_FALSE(d.RestoreOptions()[0].default_on);
}

TEST(DriverTest, Support) {
  Driver d;
  // SQL Server runs its own BACKUP statements: no tool is looked up, but the interface takes one.
  engine::Tools registry;
  engine::Tools* tools = &registry;
  dbconn::ServerInfo info;
  info.major = 16;
  info.version = "16.0.4135.4";
  info.backup_dir = "D:\\Backup";
  info.backup_compression = true;
  info.warnings = {"Azure SQL Database does not write backups to a disk (BACKUP … TO DISK): x"};
  info.backup_dir_error = "no backup folder: x";
  auto rows = d.Support({}, info, *tools);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].ok);
  EXPECT_EQ(rows[0].message, "no backup folder: x");
  info.backup_dir_error.clear();
  EXPECT_EQ(d.Support({}, info, *tools)[0].message, "this edition cannot write backups to a disk");
  info.warnings.clear();
  rows = d.Support({}, info, *tools);
  EXPECT_TRUE(rows[0].ok);
  EXPECT_EQ(rows[0].message, "SQL Server 2022 16.0.4135.4 · compressed · backup folder D:\\Backup");
  info.backup_compression = false;
  EXPECT_EQ(d.Support({}, info, *tools)[0].message,
            "SQL Server 2022 16.0.4135.4 · not compressed by the edition (Brevane compresses) · backup "
            "folder D:\\Backup");
}

TEST(DriverTest, Compat) {
  Driver d;
  store::Run run;
  run.meta["server_version"] = "16.0.4135.4";
  store::DBEntry exact, over;
  exact.name = "exact";
  exact.size_bytes = 10737418240LL;
  over.name = "over";
  over.size_bytes = 10737418241LL;
  run.databases = {exact, over};
  dbconn::ServerInfo target;
  target.major = 15;
  target.version = "15.0.2000.5";
  target.edition = "Express Edition (64-bit)";
  auto c = d.Compat(run, {}, target, false);
  ASSERT_EQ(c.warnings.size(), 3u);
  EXPECT_EQ(c.warnings[0],
            "The target (SQL Server 2019, 15.0.2000.5) is older than the source (SQL Server 2022, "
            "16.0.4135.4): SQL "
            "Server cannot restore a backup of a newer version, the restore will fail.");
  EXPECT_EQ(c.warnings[1],
            "The target is SQL Server Express, which holds at most 10 GB of data per database: over had "
            "10.00 GiB.");
  EXPECT_TRUE(c.warnings[2].starts_with("Logins are not part of a database backup"));
  EXPECT_FALSE(c.opts.Any());
  target.major = 0;
  target.edition = "Enterprise";
  EXPECT_TRUE(d.Compat(run, {}, target, true).warnings.empty());
  run.meta.erase("server_version");
  target.major = 10;
  EXPECT_TRUE(d.Compat(run, {}, target, true).warnings.empty());
}

TEST(InspectTest, Helpers) {
  EXPECT_EQ(VersionName(15), "SQL Server 2019");
  EXPECT_EQ(VersionName(9), "SQL Server (version 9)");
  EXPECT_FALSE(CompressionEdition(2, "Web Edition", 15));
  EXPECT_FALSE(CompressionEdition(2, "Standard Edition", 10));
  EXPECT_TRUE(CompressionEdition(2, "Standard Edition", 11));
  EXPECT_TRUE(CompressionEdition(3, "Developer Edition", 9));
  EXPECT_FALSE(CompressionEdition(4, "Express Edition", 16));
  EXPECT_EQ(ListNames({"a"}), "a");
  EXPECT_EQ(ListNames({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(ListNames({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e and 1 more");
  EXPECT_TRUE(SystemDatabase("TempDB"));
  EXPECT_FALSE(SystemDatabase("Sales"));
}

TEST(CutTest, CountsUTF16Units) {
  EXPECT_EQ(CutUTF16("abcdef", 4), "abcd");
  EXPECT_EQ(CutUTF16("aé", 2), "aé");            // é: 2 bytes, 1 unit
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: 4 bytes, 2 units
  EXPECT_EQ(CutUTF16("a" + emoji, 2), "a");      // never half a surrogate pair
  EXPECT_EQ(CutUTF16("a" + emoji, 3), "a" + emoji);
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "Ж";
  EXPECT_EQ(CutUTF16(cyr, 128).size(), 256u);  // 128 characters, not 128 bytes
}

TEST(BackupTest, FileNamesOfARun) {
  EXPECT_EQ(
      BackupFileNames(
          {{.name = "Sales"}, {.name = "sales"}, {.name = "SALES"}, {.name = "sales_2"}, {.name = "a b"}}),
      (std::vector<std::string>{"Sales.bak", "sales_2.bak", "SALES_3.bak", "sales_2_2.bak", "a@20b.bak"}));
}

TEST(ExtraOptionsTest, Check) {
  struct Case {
    std::string text, error;
  };
  const std::string kPattern =
      "extra options must be BACKUP WITH options, e.g. BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304: ";
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {"BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304", ""},
      {"blocksize=65536,description = N'nightly'", ""},
      {"CONTINUE_AFTER_ERROR", ""},
      {"COMPRESSION", "the extra option COMPRESSION is set by Brevane or not allowed"},
      {"BUFFERCOUNT = 64, copy_only = 1", "the extra option copy_only is set by Brevane or not allowed"},
      {"MEDIANAME = 'x', BUFFERCOUNT = 2", "the extra option MEDIANAME is set by Brevane or not allowed"},
      {"BUFFERCOUNT = 64; DROP DATABASE x", kPattern + "\"BUFFERCOUNT = 64; DROP DATABASE x\""},
      {"BUFFERCOUNT = 64 -- x", kPattern + "\"BUFFERCOUNT = 64 -- x\""},
      {"DESCRIPTION = 'it''s'", kPattern + "\"DESCRIPTION = 'it''s'\""},
  };
  for (const auto& c : cases) {
    auto st = CheckWithOptions(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(HeaderTest, JSONForm) {
  Header h;
  h.database = "Sales";
  h.type = "full";
  h.first_lsn = "1";
  h.last_lsn = "2";
  h.recovery_model = "SIMPLE";
  h.start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + std::chrono::hours(1);
  h.finish = h.start + std::chrono::seconds(5);
  const auto meta = HeaderMeta(h);
  EXPECT_FALSE(meta.contains("marks"));
  EXPECT_FALSE(meta.contains("copy_only"));
  EXPECT_FALSE(meta.contains("size"));
  EXPECT_EQ(meta.at("start").get<std::string>(), "2026-03-29T01:00:00Z");
  auto back = LogHeader(meta);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(h.PITR());
  auto no_last = meta;
  no_last.erase("last_lsn");
  EXPECT_FALSE(LogHeader(no_last));

  h.marks = {{.name = "before_upgrade", .lsn = "37000000012800001", .time = h.start}};
  h.copy_only = true;
  store::RunMeta run;
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  all["Sales"] = h;
  run["mssql"] = all;
  auto headers = HeadersOf(run);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("Sales"), h);
  run["mssql"] = "not an object";
  EXPECT_FALSE(HeadersOf(run));
  EXPECT_FALSE(HeadersOf({}));
}

TEST(RowValuesTest, ReadsColumnsByLowerCaseName) {
  Rows rows;
  rows.columns = {
      {"BackupStartDate", "DATETIME"}, {"BackupType", "INT"}, {"FirstLSN", "NUMERIC"}, {"IsDamaged", "BIT"}};
  rows.rows.push_back({Value{.kind = Value::Kind::kTime, .year = 2026, .month = 3, .day = 29, .hour = 10},
                       Value{.kind = Value::Kind::kInt, .i = 5},
                       Value{.kind = Value::Kind::kText, .s = " 37000000012800001 "},
                       Value{.kind = Value::Kind::kBool, .i = 1}});
  const RowValues v(rows, 0, std::chrono::minutes(60));
  // 10:00 local on a server one hour ahead of UTC is 09:00 UTC.
  EXPECT_EQ(v.Time("backupstartdate"),
            std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + std::chrono::hours(9));
  EXPECT_EQ(v.Int("backuptype"), 5);
  EXPECT_EQ(v.Text("firstlsn"), "37000000012800001");
  EXPECT_EQ(v.Int("firstlsn"), 37000000012800001LL);
  EXPECT_EQ(v.Int("isdamaged"), 1);
  EXPECT_EQ(v.Text("missing"), "");
  EXPECT_EQ(v.Int("missing"), 0);
  EXPECT_EQ(v.Time("missing"), TimePoint{});
}

}  // namespace
}  // namespace brevane::mssql
