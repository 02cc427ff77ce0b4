// Physical backup and restore code that needs no server: the tar scan, the manifest's
// WAL range, unpacking, the configuration and recovery files, the server-log follower, and the
// in-place replacement against stand-ins of systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>

#include "internal/base/io.h"
#include "internal/pgsql/basebackup.h"
#include "internal/pgsql/physical.h"
#include "internal/tasklog/tasklog.h"
#include "tests/system_stubs.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

// One tar entry: type '0' file, '5' folder, '2' symbolic link (target in content).
struct TarItem {
  std::string name;
  char type = '0';
  std::string content;
};

// A ustar archive written by hand, so that names a tar program would refuse can be tested.
std::string Tar(const std::vector<TarItem>& items, bool end = true) {
  // Each entry is a 512-byte header followed by the content, padded to full blocks. Names are cut
  // at 100 bytes, as the prefix field for longer ones is not used.
  std::string out;
  for (const auto& it : items) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, it.name.data(), std::min<size_t>(it.name.size(), 100));
    // Numbers in a tar header are octal text: seven digits and the closing NUL fill the 8 bytes of
    // mode, owner and group.
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Only files have content after the header. A link's target goes into the header at offset
    // 157, so its size has to be 0 or a reader would skip into the next entry.
    const size_t size = it.type == '0' ? it.content.size() : 0;
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = it.type;
    if (it.type == '2') std::memcpy(h + 157, it.content.data(), std::min<size_t>(it.content.size(), 100));
    // Six bytes, so the NUL that ends the magic is copied too; the version "00" after it has none.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field filled with blanks, so this must come after the
    // other fields are set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Added as unsigned bytes: with a signed char, a name byte above 127 would lower the sum.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL take seven of the eight bytes; the last keeps its blank from the memset
    // above.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    if (size > 0) {
      out += it.content;
      // Pads to the next block: 3 bytes of content get 509 zeros. The outer modulo makes it 0 for
      // content that already fills its blocks, where 512 would add a stray block.
      out.append((512 - size % 512) % 512, '\0');
    }
  }
  // Two zero blocks end an archive. Tests of cut streams pass false, so that their cut falls into
  // an entry and not into this trailer.
  if (end) out.append(1024, '\0');
  return out;
}

std::string Control(uint64_t sysid) {
  std::string c(8192, '\0');
  for (int i = 0; i < 8; ++i) c[static_cast<size_t>(i)] = static_cast<char>((sysid >> (8 * i)) & 0xff);
  return c;
}

TEST(PgBaseScan, FindsIdentityLabelAndWhatCannotBeRestored) {
  // 2^63 plus 0x123, which is 291, gives the 9223372036854776099 expected below. Read as a signed
  // number it would come out negative.
  const uint64_t big = 0x8000000000000123ull;  // above 2^63: written without a sign
  BaseInfo info;
  auto in = base::StringReader(Tar({{"./PG_VERSION", '0', " 15\n"},
                                    {"./backup_label", '0', "START WAL LOCATION: 0/2000028 (file x)\n"},
                                    {"global", '5', ""},
                                    {"./global/pg_control", '0', Control(big)},
                                    {"./conf.d/extra.conf", '2', "/etc/elsewhere.conf"},
                                    {"tablespace_map", '0', "  \n"}}));
  info.Scan(*in);
  EXPECT_FALSE(info.Err().has_value());
  // The blank and the newline around the number in PG_VERSION are gone.
  EXPECT_EQ(info.Version(), "15");
  EXPECT_EQ(info.SysID(), big);
  EXPECT_EQ(std::to_string(info.SysID()), "9223372036854776099");
  EXPECT_TRUE(info.Label().starts_with("START WAL LOCATION: 0/2000028"));
  // The link is reported by its name without the leading "./", and not by its target.
  EXPECT_EQ(info.Special(), "conf.d/extra.conf");
  EXPECT_FALSE(info.TablespaceMap()) << "a blank map is no tablespace";

  BaseInfo mapped;
  // Unlike the blank map above, this one names a tablespace. It is reported through TablespaceMap
  // alone: the map is a regular file, so Special stays empty.
  auto in2 = base::StringReader(Tar({{"tablespace_map", '0', "16385 /srv/ts\n"}}));
  mapped.Scan(*in2);
  EXPECT_TRUE(mapped.TablespaceMap());
  EXPECT_TRUE(mapped.Special().empty());
}

TEST(PgBaseScan, CutStreamIsAnErrorAndTheWriterNeverBlocks) {
  // The whole archive has 301568 bytes: 1024 for PG_VERSION, a header of 512 and 300032 for the
  // padded content. Cutting 100000 leaves 200032 of the 300000 bytes that "big" announces.
  std::string tar = Tar({{"PG_VERSION", '0', "15\n"}, {"big", '0', std::string(300000, 'x')}}, false);
  tar.resize(tar.size() - 100000);
  // The pipe holds far less than is written, so if Scan stopped reading at a problem, the writes
  // below would hang.
  auto [r, w] = base::Pipe(4096);
  BaseInfo info;
  std::thread scan([&] { info.Scan(*r); });
  // Everything is taken although the archive ends inside an entry.
  EXPECT_TRUE(base::WriteString(*w, tar).has_value());
  // Even with these bytes the entry has only 250032 of its 300000, so the stream still ends inside
  // it.
  EXPECT_TRUE(base::WriteString(*w, std::string(50000, 'y')).has_value());
  (void)w->Close();
  // The writer must be closed before the join, since Scan reads until the stream ends.
  scan.join();
  ASSERT_TRUE(info.Err().has_value());
  // What was read before the cut stays available next to the error.
  EXPECT_EQ(info.Version(), "15");
}

TEST(PgBaseManifest, WALRange) {
  struct Case {
    std::string manifest;
    ManifestRange want;
  };
  // A manifest that is empty, not JSON or without ranges gives an empty range, not an error. With
  // several ranges the result runs from the start of the first to the end of the last and carries
  // the first one's timeline, as the last case shows: 0/3000000 to 0/4000060 on timeline 2.
  const std::vector<Case> cases = {
      {"", {}},
      {"not json", {}},
      {R"({"PostgreSQL-Backup-Manifest-Version": 1, "Files": []})", {}},
      {R"({"WAL-Ranges": []})", {}},
      {R"({"WAL-Ranges": [{"Timeline": 1, "Start-LSN": "0/2000028", "End-LSN": "0/2000100"}]})",
       {"0/2000028", "0/2000100", 1}},
      {R"({"WAL-Ranges": [{"Timeline": 2, "Start-LSN": "0/3000000", "End-LSN": "0/3800000"},
                          {"Timeline": 3, "Start-LSN": "0/3800000", "End-LSN": "0/4000060"}]})",
       {"0/3000000", "0/4000060", 2}},
  };
  for (const auto& c : cases) {
    ManifestRange got = ManifestWAL(c.manifest);
    EXPECT_EQ(got.start, c.want.start) << c.manifest;
    EXPECT_EQ(got.end, c.want.end) << c.manifest;
    EXPECT_EQ(got.timeline, c.want.timeline) << c.manifest;
  }
}

TEST(PgBaseLineLog, KeepsUpToOneMiB) {
  LineLog l;
  // Leaves room for 10 bytes. The next write has 14 and is kept whole, hence kMax + 4 below; the
  // one after it is dropped but still reports success, so whoever writes the log does not fail on
  // a full one.
  ASSERT_TRUE(base::WriteString(l, std::string(LineLog::kMax - 10, 'a')).has_value());
  ASSERT_TRUE(base::WriteString(l, "0123456789tail").has_value());  // crosses the limit: kept whole
  ASSERT_TRUE(base::WriteString(l, "dropped").has_value());
  EXPECT_EQ(l.String().size(), LineLog::kMax + 4);
  EXPECT_TRUE(l.String().ends_with("tail"));
}

TEST(PgBaseFollow, ReadsAFileWhileItGrowsUntilTheWriterEnds) {
  testutil::TempDir dir;
  const std::string path = (dir / "base.tar").string();
  // Tells the reader that no more data will come. While it is false, reaching the end of the file,
  // or finding no file, means waiting.
  std::atomic<bool> ended{false};
  std::string want;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the file appears late
    auto f = base::FileWriter::Create(path, 0600);
    ASSERT_TRUE(f.has_value());
    for (int i = 0; i < 20; ++i) {
      // Lengths run from 1000 to 1019 and each chunk has its own letter, so a piece that is lost,
      // repeated or out of order changes the result.
      std::string chunk(1000 + i, static_cast<char>('a' + i));
      want += chunk;
      ASSERT_TRUE(base::WriteString(**f, chunk).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The last bytes land just before the writer is seen to end.
    ASSERT_TRUE(base::WriteString(**f, "end").has_value());
    want += "end";
    ASSERT_TRUE((*f)->Close().has_value());
    // Set only after the file is closed. A reader that sees it true can therefore rely on all
    // bytes being in the file, and one last read picks up the "end".
    ended = true;
  });
  // Started while the writer still sleeps, so the file is normally not there yet and has to be
  // waited for.
  FollowFile follow(path, ended, base::Background());
  auto got = base::ReadAll(follow);
  // The writer thread fills want without a lock, so it may be compared only after the join.
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);

  // Read once with release: what was read is cut out of the scratch file, its size stays.
  {
    std::atomic<bool> written{true};
    const std::string big = (dir / "big.tar").string();
    testutil::WriteFile(big, std::string(1 << 20, 'q'));
    // The fourth argument switches the release on; the reader above leaves it out and its file
    // stays whole.
    FollowFile once(big, written, base::Background(), 64 << 10);
    auto all = base::ReadAll(once);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 1u << 20);
    struct stat st;
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Less than half of
    // the 1 MiB may still be allocated, which leaves room for a last part that is not yet cut out.
    EXPECT_LT(st.st_blocks * 512, 512 << 10) << "the part read no longer takes room";
  }

  // The writer has already ended without creating the file, so waiting would never finish: the
  // failed open has to be reported.
  std::atomic<bool> done{true};
  FollowFile missing((dir / "never.tar").string(), done, base::Background());
  auto none = base::ReadAll(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("open ")) << none.error().Message();

  // Never set to true, so the cancel is the only thing that can end this read. The file is
  // complete by now, yet the result is an error and not the data read so far.
  std::atomic<bool> running{false};
  auto ctx = base::WithCancel(base::Background());
  FollowFile stopped(path, running, ctx);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto cut = base::ReadAll(stopped);
  cancel.join();
  EXPECT_FALSE(cut.has_value()) << "a cancelled task stops waiting for the writer";
}

class PgExtract : public ::testing::Test {
 protected:
  // The reader lives until ExtractTar returns, which is as long as the stream needs it.
  base::Status Extract(const std::string& tar, int64_t& n) {
    auto in = base::StringReader(tar);
    return ExtractTar(*in, dir_.str(), n);
  }
  testutil::TempDir dir_;
};

TEST_F(PgExtract, FilesAndFoldersWithTheirModes) {
  // Starts at -1 to show that ExtractTar sets the count itself.
  int64_t n = -1;
  auto st = Extract(Tar({{"./", '5', ""},
                         {"./base/1/1259", '0', "heap"},
                         {"./pg_wal", '5', ""},
                         {"PG_VERSION", '0', "15\n"},
                         {"./a/./b/../c", '0', "c"}}),
                    n);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The files 1259, PG_VERSION and c; folders are not counted, whether they have an entry or, like
  // base/1, are made on the way.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(testutil::ReadFile(dir_ / "base/1/1259"), "heap");
  EXPECT_EQ(testutil::ReadFile(dir_ / "a/c"), "c");
  EXPECT_TRUE(fs::is_directory(dir_ / "pg_wal"));
  struct stat s;
  ASSERT_EQ(::stat((dir_ / "base/1/1259").c_str(), &s), 0);
  // The headers written by Tar say 0644, so 0600 proves that the archive's mode is not taken over.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "base/1").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST_F(PgExtract, RefusesUnsafeNamesLinksAndDuplicates) {
  struct Case {
    std::vector<TarItem> items;
    std::string error;
    // The number of files completed before the refusal, which ExtractTar reports along with the
    // error.
    int64_t files;
  };
  // In the first case "ok" is written, "../x" stops the run and "after" is never reached, so the
  // count is 1. In the last, "./same" cleans to the name already written and the exclusive open
  // refuses it. The backslash appears doubled in its message because the name is quoted there.
  const std::vector<Case> cases = {
      {{{"ok", '0', "1"}, {"../x", '0', "x"}, {"after", '0', "2"}}, "unsafe path in the backup: \"../x\"", 1},
      {{{"/etc/x", '0', "x"}}, "unsafe path in the backup: \"/etc/x\"", 0},
      {{{"a/../../x", '0', "x"}}, "unsafe path in the backup: \"a/../../x\"", 0},
      {{{"..", '5', ""}}, "unsafe path in the backup: \"..\"", 0},
      {{{"a\\b", '0', "x"}}, "unsafe path in the backup: \"a\\\\b\"", 0},
      {{{"pg_tblspc/16385", '2', "/srv/ts"}},
       "the backup holds pg_tblspc/16385, which is not a file or directory (links are not restored)", 0},
      {{{"same", '0', "1"}, {"./same", '0', "2"}}, "open " + dir_.str() + "/same: file exists", 1},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so it is emptied each time; otherwise a file left by one case
    // could make the next fail with "file exists".
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    int64_t n = -1;
    auto st = Extract(Tar(c.items), n);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(n, c.files) << c.error;
    EXPECT_FALSE(fs::exists(dir_ / "after")) << "nothing after the refused entry is written";
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x")) << "nothing lands above the folder";
  }
}

TEST_F(PgExtract, CutArchiveIsAnError) {
  // Cut to 2000 bytes, the header's 512 leave 1488 of the 5000 announced.
  std::string tar = Tar({{"a", '0', std::string(5000, 'a')}}, false);
  tar.resize(2000);
  int64_t n = 0;
  EXPECT_FALSE(Extract(tar, n).has_value());
}

class PgFiles : public ::testing::Test {
 protected:
  // The log lies beside the data folder, not in it, so tests of the folder's content do not see
  // it.
  void SetUp() override {
    log_ = tasklog::Logger::Open((dir_ / "task.log").string()).value();
    data_ = dir_ / "data";
    fs::create_directories(data_);
  }
  // Reads the file anew on each call, so a test sees the lines logged up to that moment.
  std::string Log() { return testutil::ReadFile(dir_ / "task.log"); }
  testutil::TempDir dir_;
  fs::path data_;
  std::unique_ptr<tasklog::Logger> log_;
};

TEST_F(PgFiles, ConfigFilesOnlyWhereMissing) {
  // Deliberately different from what AddConfigFiles would write, so that an overwrite would show.
  testutil::WriteFile(data_ / "pg_hba.conf", "local all all trust\n");
  ASSERT_TRUE(AddConfigFiles(data_.string(), *log_).has_value());
  EXPECT_EQ(testutil::ReadFile(data_ / "pg_hba.conf"), "local all all trust\n");
  // The body for this file is empty, so the heading is all there is.
  EXPECT_EQ(testutil::ReadFile(data_ / "pg_ident.conf"),
            "# Written by Brevane: the source kept its pg_ident.conf outside the data directory (Debian/Ubuntu: "
            "/etc/postgresql/<version>/<cluster>/).\n");
  EXPECT_TRUE(testutil::ReadFile(data_ / "postgresql.conf").ends_with("are in postgresql.auto.conf.\n"));
  struct stat s;
  ASSERT_EQ(::stat((data_ / "postgresql.conf").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // The message lists only what was written, in the order of the table, so pg_hba.conf is absent.
  EXPECT_NE(Log().find("wrote a minimal postgresql.conf, pg_ident.conf so that"), std::string::npos) << Log();

  // Now it is the only one missing: the second call adds it beside the two files of the first.
  fs::remove(data_ / "pg_hba.conf");
  ASSERT_TRUE(AddConfigFiles(data_.string(), *log_).has_value());
  EXPECT_NE(testutil::ReadFile(data_ / "pg_hba.conf").find("host    all       all   ::1/128       scram-sha-256\n"),
            std::string::npos);
}

TEST_F(PgFiles, ReadyToRecoverEscapesEveryValue) {
  testutil::WriteFile(data_ / "postgresql.auto.conf", "work_mem = '8MB'\n");
  // With no settings the file is left byte for byte as it was, without even a heading.
  ASSERT_TRUE(LeaveReadyToRecover(data_.string(), {}, "", *log_).has_value());
  EXPECT_EQ(testutil::ReadFile(data_ / "postgresql.auto.conf"), "work_mem = '8MB'\n");

  RecoverySettings s = BaseRecoverySettings();
  // Holds both characters that need care in a quoted setting. In the file the quote and the
  // backslash are each doubled; the expected text below shows four backslashes because C++ halves
  // them.
  s.emplace_back("recovery_target_name", R"(it's a\b)");
  ASSERT_TRUE(LeaveReadyToRecover(data_.string(), s, "", *log_).has_value());
  // The block is appended after a blank line, so the source's own settings stay in front. The base
  // settings come first and the added target last, in the order of the list.
  EXPECT_EQ(testutil::ReadFile(data_ / "postgresql.auto.conf"),
            "work_mem = '8MB'\n\n"
            "# Added by Brevane: point-in-time recovery from the WAL in brevane_wal/ when the server starts.\n"
            "# Afterwards remove these settings (ALTER SYSTEM RESET restore_command; ...) and the brevane_wal "
            "folder.\n"
            "restore_command = 'cp \"brevane_wal/%f\" \"%p\"'\n"
            "recovery_target_timeline = 'latest'\n"
            "recovery_target_action = 'promote'\n"
            "recovery_target_name = 'it''s a\\\\b'\n");

  // A missing file is created with mode 0600.
  fs::remove(data_ / "postgresql.auto.conf");
  ASSERT_TRUE(LeaveReadyToRecover(data_.string(), s, "", *log_).has_value());
  struct stat st;
  ASSERT_EQ(::stat((data_ / "postgresql.auto.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PgRecoveryLog, TailReadinessAndLongLines) {
  auto log = tasklog::Logger::WithoutFile();
  RecoveryLog r(*log);
  // Each write ends its line with a carriage return and adds a blank line. Neither may show up in
  // the tail, which keeps the last eight lines: 3 to 10.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(base::WriteString(r, "line " + std::to_string(i) + "\r\n\n").has_value());
  EXPECT_FALSE(r.Ready());
  EXPECT_EQ(r.Tail(), "line 3 | line 4 | line 5 | line 6 | line 7 | line 8 | line 9 | line 10");
  // A line split across writes is one line.
  ASSERT_TRUE(base::WriteString(r, "LOG:  database system is ready ").has_value());
  // The message is not complete yet: readiness depends on the whole line, not on how the output
  // was split into writes.
  EXPECT_FALSE(r.Ready());
  ASSERT_TRUE(base::WriteString(r, "to accept connections\nLOG:  next").has_value());
  EXPECT_TRUE(r.Ready());
  // "LOG:  next" has no newline yet. Flush turns this rest into a line, so that the last words of
  // a server that dies are not lost.
  r.Flush();
  EXPECT_TRUE(r.Tail().ends_with("LOG:  database system is ready to accept connections | LOG:  next"));
  // One line of 3 MiB must not grow the tail without bound: it stays under 1 MiB plus 200 bytes
  // and still ends with the line's text.
  ASSERT_TRUE(base::WriteString(r, std::string(3 << 20, 'z') + "\n").has_value());
  EXPECT_TRUE(r.Tail().ends_with(std::string(100, 'z')));
  EXPECT_LT(r.Tail().size(), (1u << 20) + 200);
}

TEST(PgRecoveryUser, RunsAsTheClusterUserOnlyAsRoot) {
  // An empty user means no switch, so the program is returned as given.
  auto same = AsUser("", "/usr/bin/postgres", {"-D", "/x"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->first, "/usr/bin/postgres");
  // An unknown user is an error here already, before anything is started.
  EXPECT_FALSE(AsUser("no-such-user-brv", "/usr/bin/postgres", {}).has_value());
  if (::geteuid() == 0) {
    EXPECT_EQ(RecoveryUser(""), "postgres");
    EXPECT_EQ(RecoveryUser("pgadmin"), "pgadmin");
    auto as = AsUser("postgres", "/usr/bin/postgres", {"-D", "/x"});
    if (as) {  // hosts without the user give the error above
      EXPECT_EQ(as->first, "setpriv");
      // Checked before the indexing below: index 2 and the last four arguments have to exist and
      // be distinct.
      ASSERT_GE(as->second.size(), 7u);
      EXPECT_EQ(as->second[2], "--init-groups");
      EXPECT_EQ(std::vector<std::string>(as->second.end() - 4, as->second.end()),
                (std::vector<std::string>{"--", "/usr/bin/postgres", "-D", "/x"}));
    }
  } else {
    // Without root no switch to another user is possible, so the result is empty even when a user
    // is asked for. That is the value AsUser takes as "run as is".
    EXPECT_EQ(RecoveryUser("postgres"), "");
  }
}

TEST(PgRecoveryPort, FreePortIsOnLoopback) {
  auto p = FreePort();
  ASSERT_TRUE(p.has_value());
  // Port 0 only asks the system to pick one, so a usable result has to be above it.
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

class PgReplace : public PgFiles {
 protected:
  // The base SetUp must run first, since it opens the log that env_ points to. env_ does not own
  // it: log_ stays with the fixture. The restored folder exists from here on, while datadir_ is
  // only a name until a test writes into it.
  void SetUp() override {
    PgFiles::SetUp();
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.tmp_dir = dir_.str();
    restored_ = (dir_ / "main.brevane-restore-x").string();
    datadir_ = (dir_ / "main").string();
    testutil::WriteFile(fs::path(restored_) / "PG_VERSION", "15\n");
  }
  engine::Env env_;
  std::string restored_, datadir_;
  testutil::SystemStubs stubs_;
};

TEST_F(PgReplace, DetectService) {
  stubs_.Units("postgresql-16\npostgresql\n");
  auto got = DetectService("", 16);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "postgresql-16");
  // The versioned cluster name is tried first, then postgresql-16, which is found, so plain
  // postgresql is not asked about although it exists. Take also clears the record, which the check
  // for no calls below relies on.
  EXPECT_EQ(stubs_.Take(), (std::vector<std::string>{"systemctl cat postgresql@16-main.service",
                                                     "systemctl cat postgresql-16.service"}));
  // The blanks around a name typed into a form are removed.
  auto given = DetectService("  pg-custom ", 16);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, "pg-custom");
  EXPECT_TRUE(stubs_.Take().empty()) << "a given service runs nothing";
  stubs_.Units("");
  auto none = DetectService("", 15);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "could not determine the PostgreSQL service name (enter it in the form, e.g. postgresql@16-main)");
}

TEST_F(PgReplace, SuccessKeepsTheOldDirectory) {
  // The extra "old" line tells the old directory from the restored one, as both hold version 15.
  testutil::WriteFile(fs::path(datadir_) / "PG_VERSION", "15\nold\n");
  auto st = ReplaceCluster(env_, restored_, datadir_, "postgresql@15-main");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir_) / "PG_VERSION"), "15\n");
  std::string old;
  // The folder's stamp depends on the time of the run, so it is found by its prefix; its form is
  // then checked by length alone.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("main.before-restore-")) old = e.path().string();
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(fs::path(old).filename().string().size(), std::string("main.before-restore-20260101-120000").size());
  EXPECT_EQ(testutil::ReadFile(fs::path(old) / "PG_VERSION"), "15\nold\n");
  EXPECT_FALSE(fs::exists(restored_));
  auto calls = stubs_.Take();
  // The order matters: the server must be down before folders move, and restorecon gets the final
  // path, so it has to run after the move and before the start.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "systemctl stop -- postgresql@15-main");
  EXPECT_EQ(calls[1], "restorecon -R " + datadir_);
  EXPECT_EQ(calls[2], "systemctl start -- postgresql@15-main");
  EXPECT_NE(Log().find("The old data directory is kept at " + old), std::string::npos);
}

TEST_F(PgReplace, MissingDataDirectoryMovesNothingAside) {
  // datadir_ was never created, so there is nothing to set aside and the log must not claim that
  // an old directory was kept.
  auto st = ReplaceCluster(env_, restored_, datadir_, "postgresql");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(fs::exists(fs::path(datadir_) / "PG_VERSION"));
  EXPECT_EQ(Log().find("The old data directory is kept"), std::string::npos);
  EXPECT_NE(Log().find("Service postgresql is running with the restored data."), std::string::npos);
}

TEST_F(PgReplace, FailedStartRollsBack) {
  testutil::WriteFile(fs::path(datadir_) / "PG_VERSION", "15\nold\n");
  // The stub fails every start, the one after the rollback included. The test therefore shows that
  // the second start is tried, and that the error returned is that of the first.
  stubs_.Fail("start");
  auto st = ReplaceCluster(env_, restored_, datadir_, "postgresql");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("could not start the service: ")) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir_) / "PG_VERSION"), "15\nold\n") << "the old directory is back";
  // The restored data is kept for inspection under a new name instead of being deleted.
  EXPECT_EQ(testutil::ReadFile(fs::path(restored_ + ".failed") / "PG_VERSION"), "15\n");
  auto calls = stubs_.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "systemctl stop -- postgresql");
  EXPECT_EQ(calls.back(), "systemctl start -- postgresql") << "started again on the old data";
  EXPECT_NE(Log().find("The service failed to start with the restored data."), std::string::npos);
  EXPECT_NE(Log().find("The restored directory is kept at " + restored_ + ".failed"), std::string::npos);
  // The directory set aside was moved back, not copied, so none may be left.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("main.before-restore-")) << e.path();
}

TEST_F(PgReplace, FailedStopChangesNothing) {
  testutil::WriteFile(fs::path(datadir_) / "PG_VERSION", "15\nold\n");
  stubs_.Fail("stop");
  auto st = ReplaceCluster(env_, restored_, datadir_, "postgresql");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("could not stop the service: ")) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir_) / "PG_VERSION"), "15\nold\n");
  EXPECT_TRUE(fs::exists(restored_));
  // Nothing follows the failed stop: no folder is moved while the server may still be running, and
  // no start is sent.
  EXPECT_EQ(stubs_.Take(), (std::vector<std::string>{"systemctl stop -- postgresql"}));
}

}  // namespace
}  // namespace brevane::pgsql
