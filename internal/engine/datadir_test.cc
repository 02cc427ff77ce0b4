/*
 * Runs CheckDatadir, UntarTo and TarDir against real temporary folders and compares results, whole
 * error messages and the files left on disk. The datadir tests go through Check and Msg, which
 * turn a verdict into a string that is empty on success. The extraction tests mostly describe an
 * archive as a list of Entry values, which BuildTar turns into bytes with libarchive, Untar feeds
 * to UntarTo, and Tree then lists what was written. The TarDir tests have the system's tar read
 * the output as well as UntarTo, so a mistake shared by writer and reader would still show. Some
 * tests need tar on the PATH, and the sparse test needs GNU tar's options.
 */
#include "internal/engine/datadir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/quote.h"
#include "tests/testutil.h"

namespace brevane::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- CheckDatadir ----

const std::vector<std::string> kMarkers = {"ibdata1", "mysql"};

// The own directory comes second here but fourth in CheckDatadir, so that a case can vary the two
// paths alone. All these parameters are strings, so a swapped pair would still compile.
base::Status Check(const std::string& datadir, const std::string& own = "/srv/brevane/data",
                   const std::string& service = "mariadb", const std::string& user = "mysql") {
  return CheckDatadir(datadir, service, user, own, kMarkers, "MySQL/MariaDB");
}

// Success becomes the empty string, so a table row with an empty want means "accepted" and one
// comparison covers both outcomes.
std::string Msg(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(CheckDatadirTest, NamesAndPaths) {
  // 128 characters, the longest service name the table expects to pass; the row that appends "c"
  // makes it 129 and must be refused.
  std::string long_service = "a" + std::string(127, 'b');
  struct Case {
    // Each refused row has a single bad value, so its message does not depend on the order in
    // which CheckDatadir makes its checks. Accepted rows look at the real host: /data/mysql must
    // be absent, empty or hold a marker there.
    std::string datadir, service, user, want;
  } cases[] = {
      {"/data/mysql", "", "mysql", "invalid service name \"\""},
      {"/data/mysql", "-mariadb", "mysql", "invalid service name \"-mariadb\""},
      {"/data/mysql", long_service + "c", "mysql", "invalid service name \"" + long_service + "c\""},
      {"/data/mysql", "x; rm -rf /", "mysql", "invalid service name \"x; rm -rf /\""},
      {"/data/mysql", long_service, "mysql", ""},
      {"/data/mysql", "mariadb@2.service", "_mysql", ""},
      {"/data/mysql", "mysql", "", "invalid OS user \"\""},
      {"/data/mysql", "mysql", "MySQL", "invalid OS user \"MySQL\""},
      {"/data/mysql", "mysql", "1mysql", "invalid OS user \"1mysql\""},
      {"/data/mysql", "mysql", std::string(33, 'a'), "invalid OS user \"" + std::string(33, 'a') + "\""},
      {"/var/lib/mysql/", "mysql", "mysql", "invalid datadir \"/var/lib/mysql/\": use a clean absolute path"},
      {"var/lib/mysql", "mysql", "mysql", "invalid datadir \"var/lib/mysql\": use a clean absolute path"},
      {"/var//lib/mysql", "mysql", "mysql", "invalid datadir \"/var//lib/mysql\": use a clean absolute path"},
      {"/var/lib/./mysql", "mysql", "mysql",
       "invalid datadir \"/var/lib/./mysql\": use a clean absolute path"},
      {"/data/x/../mysql", "mysql", "mysql",
       "invalid datadir \"/data/x/../mysql\": use a clean absolute path"},
      {"/data/my\nsql", "mysql", "mysql", "invalid datadir \"/data/my\\nsql\": use a clean absolute path"},
      {"", "mysql", "mysql", "invalid datadir \"\": use a clean absolute path"},
      {"/var/lib", "mysql", "mysql", "refusing to replace /var/lib: it is a system directory"},
      {"/usr/local/mysql", "mysql", "mysql",
       "refusing to replace /usr/local/mysql: it is a system directory"},
      {"/etc", "mysql", "mysql", "refusing to replace /etc: it is a system directory"},
      {"/opt", "mysql", "mysql", "refusing to replace /opt: it is a system directory"},
      {"/", "mysql", "mysql", "refusing to replace /: it is a system directory"},
      {"/opt/brv-test-mysql-missing", "mysql", "mysql", ""},  // only /opt itself is refused; missing passes
      {"/usrdata/brv-test-mysql", "mysql", "mysql", ""},      // not below /usr
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(Check(c.datadir, "/srv/brevane/data", c.service, c.user)), c.want)
        << base::Quote(c.datadir);
  }
}

// Containment has to be judged by whole path components. A plain string prefix test would put
// /srv/brevane/data2 inside /srv/brevane/data, and would say that /srv/brevane/dat contains it;
// both rows must pass. One row also gives the own directory a trailing slash, which must make no
// difference.
TEST(CheckDatadirTest, ThisProgramsOwnDataDirectory) {
  struct Case {
    std::string datadir, own, want;
  } cases[] = {
      {"/srv/brevane/data", "/srv/brevane/data",
       "refusing to replace /srv/brevane/data: it is inside Brevane's data directory"},
      {"/srv/brevane/data/restore/x", "/srv/brevane/data/",
       "refusing to replace /srv/brevane/data/restore/x: it is inside Brevane's data directory"},
      {"/srv/brevane", "/srv/brevane/data",
       "refusing to replace /srv/brevane: it contains Brevane's data directory"},
      // A folder whose name only begins with two dots lies inside all the same.
      {"/srv/brevane/data/..mysql", "/srv/brevane/data",
       "refusing to replace /srv/brevane/data/..mysql: it is inside Brevane's data directory"},
      {"/srv/brevane/data2", "/srv/brevane/data", ""},
      {"/srv/brevane/dat", "/srv/brevane/data", ""},
      {"/srv/brevane/data", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Msg(Check(c.datadir, c.own)), c.want) << c.datadir << " own " << c.own;

  // A relative own data directory is taken from the working folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // In the root folder the path built below would be "//data", which is refused as not clean
  // before the comparison under test matters.
  if (std::string(cwd) != "/") {
    EXPECT_THAT(Msg(Check(std::string(cwd) + "/data", "data")), HasSubstr("inside Brevane's data directory"));
  }
}

// The steps build on one another in the same folder: missing, empty, unmarked, marked, unmarked
// again, marked again. Moving a step changes what the later ones prove.
TEST(CheckDatadirTest, MarkersOfAnExistingDirectory) {
  testutil::TempDir tmp;
  std::string dir = (tmp / "mysql").string();
  EXPECT_TRUE(Check(dir));  // does not exist yet
  fs::create_directories(dir);
  EXPECT_TRUE(Check(dir));  // empty
  testutil::WriteFile(fs::path(dir) / "notes.txt", "x");
  EXPECT_EQ(Msg(Check(dir)),
            "refusing to replace " + dir +
                ": it does not look like a MySQL/MariaDB data directory (none of ibdata1, mysql)");
  // Here the marker is a folder, further down ibdata1 is a plain file; both count, since only the
  // entry's name matters.
  fs::create_directories(fs::path(dir) / "mysql");
  EXPECT_TRUE(Check(dir));
  // The valid marker has to go first, or the wrongly cased name below would be accepted because of
  // it.
  fs::remove_all(fs::path(dir) / "mysql");
  testutil::WriteFile(fs::path(dir) / "IBDATA1", "x");  // names are compared exactly
  EXPECT_FALSE(Check(dir));
  testutil::WriteFile(fs::path(dir) / "ibdata1", "x");
  EXPECT_TRUE(Check(dir));
  // The folder still holds ibdata1, yet it is refused: what counts as a marker comes from the call
  // alone. The empty own directory skips that check.
  auto pg = CheckDatadir(dir, "postgresql@15-main", "postgres", "", {"PG_VERSION"}, "PostgreSQL");
  EXPECT_EQ(Msg(pg), "refusing to replace " + dir +
                         ": it does not look like a PostgreSQL data directory (none of PG_VERSION)");
}

// ---- archives built for the tests ----

struct Entry {
  // The name goes into the archive unchanged, so it may be absolute or contain "..", which the
  // extraction tests depend on.
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symbolic or hard link target
  // libarchive has no file type for hard links: such an entry is a regular one with a link target
  // set. The type alone therefore cannot tell it from a file, and this flag does.
  bool hard = false;
};
Entry File(std::string name, std::string content) {
  return {std::move(name), AE_IFREG, std::move(content), "", false};
}
Entry Node(std::string name, mode_t type) { return {std::move(name), type, "", "", false}; }
Entry Sym(std::string name, std::string target) {
  return {std::move(name), AE_IFLNK, "", std::move(target), false};
}
Entry Hard(std::string name, std::string target) {
  return {std::move(name), AE_IFREG, "", std::move(target), true};
}

// Write callback for libarchive; data is the string given to archive_write_open2. Returning n
// reports the whole buffer as taken, while a smaller count would make libarchive offer the rest
// again.
la_ssize_t AppendTo(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A tar of exactly these entries, written with libarchive (names are taken as they are).
std::string BuildTar(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Stops libarchive from padding the end of the archive to a full 10240-byte block. The tests
  // that cut a tar at computed offsets need its exact size.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, AppendTo, nullptr, nullptr), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.hard) {
      archive_entry_copy_hardlink(ae, e.link.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_copy_symlink(ae, e.link.c_str());
    }
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    // The size is written in the header before any data, so it must match what archive_write_data
    // gets below. Links, folders and devices carry no data and need 0.
    archive_entry_set_size(ae, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name;
    if (e.type == AE_IFREG && !e.hard && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the two zero blocks that end the archive and flushes what is still buffered, so
  // out is complete only from here on.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

// Lists everything below root, sorted because directory iteration has no fixed order. A missing
// root gives an empty list, the same as an empty folder, so ElementsAre() accepts either.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The link test comes first because is_directory follows links: a link to a folder would
    // otherwise be marked "/" and pass for a real one.
    out.push_back(fs::relative(it->path(), root).string() + (it->is_symlink()     ? "@"
                                                             : it->is_directory() ? "/"
                                                                                  : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Untarred {
  base::Status st;
  // Starts at a value no extraction can report, so a path through UntarTo that forgets to set the
  // count shows up, also on failure.
  int64_t files = -1;
};

Untarred Untar(const std::string& tar, const fs::path& folder) {
  auto r = base::StringReader(tar);
  Untarred u;
  u.st = UntarTo(*r, folder.string(), u.files);
  return u;
}

// Runs cmd through the shell and returns its standard output only. The exit status is dropped, so
// callers have to judge a command by its text or by the file it leaves.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// ---- UntarTo ----

TEST(UntarToTest, WritesRegularFilesAndSkipsEverythingElse) {
  testutil::TempDir tmp;
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It applies
  // to the whole process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  std::string tar = BuildTar({
      Node("dir", AE_IFDIR),
      File("dir/a.sql", "create table a;"),
      File("deep/er/b.sql", "bbb"),
      Sym("link", "/etc/passwd"),
      Hard("hard", "/etc/passwd"),
      Node("null", AE_IFCHR),
      Node("pipe", AE_IFIFO),
      File("./c.sql", ""),
  });
  auto u = Untar(tar, tmp / "out");
  ASSERT_TRUE(u.st) << u.st.error().Message();
  // Counts dir/a.sql, deep/er/b.sql and ./c.sql; the folder, both links, the device and the pipe
  // are not counted.
  EXPECT_EQ(u.files, 3);
  // "deep/" has no entry of its own in the tar and exists only as a parent of b.sql. The leading
  // "./" of c.sql is gone.
  EXPECT_THAT(Tree(tmp / "out"),
              ElementsAre("c.sql", "deep/", "deep/er/", "deep/er/b.sql", "dir/", "dir/a.sql"));
  EXPECT_EQ(testutil::ReadFile(tmp / "out" / "dir" / "a.sql"), "create table a;");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out" / "deep").c_str(), &st), 0);
  // The kernel takes the umask off the requested mode: 0750 stays 0750 under 022 but becomes 0700
  // under 077.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat((tmp / "out" / "deep" / "er" / "b.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

// The fault this guards against: an archive from a storage that someone changed writes over files
// of the host (a restore runs as root).
TEST(UntarToTest, HostileNamesStopTheExtractionAndNothingLandsOutside) {
  struct Case {
    std::vector<Entry> entries;
    std::string want;
    // Entries written before the bad one. In the last case "1" and "2" are written, the absolute
    // name stops the run, and "3" is never reached, hence 2.
    int64_t files;
  } cases[] = {
      {{File("../x", "evil")}, "invalid path in tar: ../x", 0},
      {{File("ok.sql", "1"), File("a/../../x", "evil")}, "invalid path in tar: a/../../x", 1},
      {{File("a/b/../../../../x", "evil")}, "invalid path in tar: a/b/../../../../x", 0},
      {{File(".", "evil")}, "invalid path in tar: .", 0},
      {{File("a/..", "evil")}, "invalid path in tar: a/..", 0},
      {{File("1", "1"), File("2", "2"), File("/outside/x", "evil"), File("3", "3")},
       "invalid path in tar: /outside/x",
       2},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    fs::create_directories(tmp / "outside");
    // The target lies directly below tmp, so "../x" and "a/../../x" both lead to tmp/x, which is
    // looked for below.
    auto u = Untar(BuildTar(c.entries), tmp / "target");
    ASSERT_FALSE(u.st) << c.want;
    EXPECT_EQ(u.st.error().Message(), c.want);
    EXPECT_EQ(u.files, c.files) << c.want;
    EXPECT_THAT(Tree(tmp / "outside"), ElementsAre()) << c.want;
    EXPECT_FALSE(fs::exists(tmp / "x")) << c.want;
    EXPECT_FALSE(fs::exists("/outside/x"));
  }
}

TEST(UntarToTest, ALinkEntryCannotSteerLaterEntriesOutside) {
  testutil::TempDir tmp;
  fs::create_directories(tmp / "outside");
  // Each link is followed by a file that uses its name. Had the link been created, the later write
  // would go through it; since links are skipped, "sub" is made as an ordinary folder and "hl" as
  // an ordinary file.
  std::string tar = BuildTar({
      Sym("sub", (tmp / "outside").string()),
      File("sub/evil", "evil"),
      Hard("hl", (tmp / "outside" / "victim").string()),
      File("hl", "data"),
  });
  auto u = Untar(tar, tmp / "target");
  ASSERT_TRUE(u.st) << u.st.error().Message();
  EXPECT_EQ(u.files, 2);
  EXPECT_THAT(Tree(tmp / "outside"), ElementsAre());
  EXPECT_THAT(Tree(tmp / "target"), ElementsAre("hl", "sub/", "sub/evil"));  // a real folder, not the link
}

TEST(UntarToTest, SymbolicLinksAlreadyInTheFolderAreNotFollowed) {
  testutil::TempDir tmp;
  fs::create_directories(tmp / "outside");
  testutil::WriteFile(tmp / "outside" / "victim", "precious");
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "outside", tmp / "target" / "sub");
  fs::create_symlink(tmp / "outside" / "victim", tmp / "target" / "file");
  // Covers a link as parent of a new file, a link as the file itself, and a link as parent of an
  // existing file. Each must fail rather than replace the link or write through it.
  for (std::string name : {"sub/evil", "file", "sub/victim"}) {
    auto u = Untar(BuildTar({File(name, "evil")}), tmp / "target");
    EXPECT_FALSE(u.st) << name;
    EXPECT_EQ(u.files, 0) << name;
  }
  EXPECT_THAT(Tree(tmp / "outside"), ElementsAre("victim"));
  EXPECT_EQ(testutil::ReadFile(tmp / "outside" / "victim"), "precious");
}

TEST(UntarToTest, DamagedAndFailingStreams) {
  testutil::TempDir tmp;
  std::string big(100000, 'z');
  std::string tar = BuildTar({File("first", "1"), File("second", big)});
  // "first" takes 1024 bytes (header and one padded block) and the header of "second" ends at
  // 1536, so a cut at 3000 leaves 1464 of its 100000 bytes. The first file is whole, the second is
  // not.
  auto u = Untar(tar.substr(0, 3000), tmp / "cut");
  ASSERT_FALSE(u.st);
  EXPECT_EQ(u.files, 1);  // the file before the damage stays
  EXPECT_EQ(testutil::ReadFile(tmp / "cut" / "first"), "1");

  u = Untar(std::string(1024, 'x'), tmp / "junk");
  EXPECT_FALSE(u.st);
  EXPECT_EQ(u.files, 0);

  // The source's own error comes back as it is.
  class FailingReader final : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<std::byte>) override {
      return base::Fail(base::ErrorKind::kCorrupt, "checksum mismatch for mydumper.tar");
    }
  } failing;
  int64_t files = -1;
  auto st = UntarTo(failing, (tmp / "fail").string(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checksum mismatch for mydumper.tar");
  EXPECT_EQ(files, 0);

  // A stream without a single byte counts as an archive with no entries, unlike the junk above,
  // which is an error.
  u = Untar("", tmp / "empty");
  EXPECT_TRUE(u.st) << u.st.error().Message();
  EXPECT_EQ(u.files, 0);
}

// A source that gives the first n bytes of a tar and then fails. libarchive takes a read that
// fails inside the first block or inside the end-of-archive blocks for the end of the archive, so
// there the fault was a restore reported whole from a broken stream.
TEST(UntarToTest, ASourceFailingAnywhereGivesItsOwnError) {
  testutil::TempDir tmp;
  const std::string tar = BuildTar({File("a.sql", std::string(700, 'a')), File("b.sql", "b")});
  // One header and two blocks for the 700 bytes of a.sql, one header and one block for b.sql, then
  // 1024 bytes of end blocks: 3584 in all. The cuts below rely on this layout.
  ASSERT_EQ(tar.size(), 5u * 512 + 1024);
  class FailsAfter final : public base::Reader {
   public:
    // Keeps only a view, so the tar string must outlive the reader.
    FailsAfter(std::string_view data, size_t n) : data_(data.substr(0, n)) {}
    base::Result<size_t> Read(std::span<std::byte> p) override {
      // Bytes still left are handed out first and the error comes on a later call, as with a
      // connection that drops between two reads.
      if (data_.empty()) return base::Fail(base::ErrorKind::kUnavailable, "connection to the storage lost");
      const size_t n = std::min(p.size(), data_.size());
      std::memcpy(p.data(), data_.data(), n);
      data_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view data_;
  };
  // Cuts inside and just after the first header, inside a.sql's data, after b.sql's header (2048),
  // where the end blocks begin (2560), and within them down to one byte short. In the last group
  // both files have already arrived whole, yet the result must still be an error.
  for (size_t cut : {size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{1000}, size_t{2048}, size_t{2560},
                     tar.size() - 1024, tar.size() - 1000, tar.size() - 512, tar.size() - 1}) {
    FailsAfter src(tar, cut);
    int64_t files = -1;
    auto st = UntarTo(src, (tmp / "out").string(), files);
    ASSERT_FALSE(st) << "cut at " << cut << ": " << files << " files";
    EXPECT_EQ(st.error().Message(), "connection to the storage lost") << "cut at " << cut;
  }
}

// GNU sparse entries would have their holes written out as zeros (a few KiB of tar filling the
// disk); TarDir never writes them, so they are refused, in each of the forms GNU tar writes.
TEST(UntarToTest, SparseEntriesAreRefused) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src" / "plain.sql", "plain");
  {
    std::ofstream f(tmp / "src" / "holes.ibd", std::ios::binary);
    // Seeking 8 MiB ahead before writing leaves a hole, so the file is 8388611 bytes long with
    // only three written.
    f.seekp(8 << 20);
    f << "end";
  }
  for (std::string format : {"--format=gnu", "--format=posix --sparse-version=0.1",
                             "--format=posix --sparse-version=1.0"}) {
    const fs::path tar = tmp / "sparse.tar";
    // plain.sql is named first so that it is extracted before the refusal, which the count of 1
    // and the tree below check.
    Output("tar -C " + (tmp / "src").string() + " --sparse " + format + " -cf " + tar.string() +
           " plain.sql holes.ibd");
    // With the hole stored as zeros the tar would exceed 8 MiB. Without this check, a tar that
    // ignored --sparse would leave the test with nothing to refuse.
    ASSERT_LT(fs::file_size(tar), 64u << 10) << format << ": tar wrote no sparse entry";
    fs::remove_all(tmp / "out");
    auto u = Untar(testutil::ReadFile(tar), tmp / "out");
    ASSERT_FALSE(u.st) << format;
    EXPECT_EQ(u.st.error().Message(), "sparse file in tar: holes.ibd: sparse entries are not supported") << format;
    EXPECT_EQ(u.files, 1) << format;
    EXPECT_THAT(Tree(tmp / "out"), ElementsAre("plain.sql")) << format;
  }
}

// ---- TarDir ----

TEST(TarDirTest, EmptyFolderGivesOnlyTheEndOfArchiveBlocks) {
  testutil::TempDir tmp;
  base::StringWriter out;
  ASSERT_TRUE(TarDir(tmp.str(), out));
  // Two zero blocks of 512 bytes and no padding to a larger record.
  EXPECT_EQ(out.str, std::string(1024, '\0'));
  auto u = Untar(out.str, tmp / "x");
  EXPECT_TRUE(u.st);
  EXPECT_EQ(u.files, 0);
}

TEST(TarDirTest, RegularFilesInNameOrderReadableByTar) {
  testutil::TempDir src, dst;
  // 124 characters, more than the 100 bytes of the ustar name field. The prefix field can only
  // take over whole leading folders, here "sub", so this name needs an extended header.
  std::string long_name = std::string(120, 'n') + ".sql";
  testutil::WriteFile(src / "b.sql", "bbb");
  testutil::WriteFile(src / "a" / "z.sql", "zzz");
  testutil::WriteFile(src / "a" / "y" / "deep.sql", "deep");
  testutil::WriteFile(src / "caf\xc3\xa9.schema.sql", "utf8");
  testutil::WriteFile(src / "sub" / long_name, std::string(300000, 'q'));
  fs::create_directories(src / "empty");
  fs::create_symlink(src / "b.sql", src / "link.sql");
  // Opening a pipe for reading waits for a writer, so a TarDir that tried to read this one would
  // hang rather than fail.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  ::chmod((src / "b.sql").c_str(), 0600);

  fs::path tar = dst / "dump.tar";
  {
    auto w = base::FileWriter::Create(tar.string());
    ASSERT_TRUE(w);
    ASSERT_TRUE(TarDir(src.str(), **w));
    // Closed before the size is checked and tar reads the file, since TarDir leaves its writer
    // open.
    ASSERT_TRUE((*w)->Close());
  }
  EXPECT_EQ(fs::file_size(tar) % 512, 0u);

  // The standard tool reads it: names relative with "/", depth first in name order, no folders,
  // links or pipes, owner ids 0, sizes and modes kept.
  std::string listing = Output("tar -tf " + tar.string());
  EXPECT_EQ(listing, "a/y/deep.sql\na/z.sql\nb.sql\ncaf\xc3\xa9.schema.sql\nsub/" + long_name + "\n");
  std::string verbose = Output("tar --numeric-owner -tvf " + tar.string());
  // The leading newline in the pattern needs a line before b.sql; the files below "a" sort first
  // and provide it. Mode 0600 comes from the chmod above.
  EXPECT_THAT(verbose, ::testing::ContainsRegex("\n-rw------- 0/0 +3 [-0-9: ]+ b\\.sql\n"));
  EXPECT_THAT(verbose, ::testing::ContainsRegex("\n-rw-r--r-- 0/0 +300000 [-0-9: ]+ sub/n+\\.sql\n"));
  // The order of the redirections matters: standard error goes to the pipe first, then the listing
  // is discarded. The other way round both would vanish and the check would pass whatever tar
  // said.
  EXPECT_EQ(Output("tar -tf " + tar.string() + " 2>&1 >/dev/null"), "");  // no warnings either
  EXPECT_EQ(Output("tar -xOf " + tar.string() + " a/y/deep.sql"), "deep");

  // And our own reader gives the files back.
  auto r = base::FileReader::Open(tar.string());
  ASSERT_TRUE(r);
  int64_t files = 0;
  ASSERT_TRUE(UntarTo(**r, (dst / "out").string(), files));
  EXPECT_EQ(files, 5);
  EXPECT_EQ(testutil::ReadFile(dst / "out" / "caf\xc3\xa9.schema.sql"), "utf8");
  EXPECT_EQ(testutil::ReadFile(dst / "out" / "sub" / long_name), std::string(300000, 'q'));
}

TEST(TarDirTest, ErrorsComeBackAsTheyAre) {
  testutil::TempDir src;
  testutil::WriteFile(src / "a.sql", std::string(200000, 'a'));
  class FailingWriter final : public base::Writer {
   public:
    // Refuses the very first write, so TarDir has to pass on an error from its output and not only
    // those from reading the folder.
    base::Status Write(std::span<const std::byte>) override {
      return base::Fail(base::ErrorKind::kUnavailable, "all upload streams failed");
    }
  } failing;
  auto st = TarDir(src.str(), failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "all upload streams failed");

  base::StringWriter out;
  st = TarDir((src / "missing").string(), out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace brevane::engine
