// The local-folder backend: the shared contract plus what only a local folder does.

#include <gmock/gmock.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/testing/syscall_trace.h"
#include "internal/base/timeutil.h"
#include "internal/storage/internal.h"
#include "internal/storage/testing/contract.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the shared storage contract against a local folder and then tests what is particular to
// this backend: absolute paths, atomic renames, file modes, cancellation and free space. LocalAt
// builds backends through newLocal, as real callers do. LocalEnv hands the contract suite a
// backend in a temporary folder, and LocalTest gives its tests a backend of their own. The base
// folder is not created in advance, so tests can see which calls make it.
std::unique_ptr<Backend> LocalAt(const std::string& path) {
  auto b = newLocal({{"path", path}});
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
  return b ? std::move(*b) : nullptr;
}

class LocalEnv final : public testing::ContractEnv {
 public:
  std::unique_ptr<Backend> Make() override {
    // A new temporary folder for each Make, so one contract test does not see the files of
    // another. Outer and UploadInProgress use dir_ and must come after it.
    dir_ = std::make_unique<testutil::TempDir>();
    return LocalAt((dir_->path() / "t-root").string());
  }
  // A backend one level higher, through which the suite can see the base folder of the first one
  // under RootName.
  std::unique_ptr<Backend> Outer() override { return LocalAt(dir_->str()); }
  std::string RootName() override { return "t-root"; }
  std::optional<bool> UploadInProgress(const std::string& rel) override {
    struct stat sb;
    // Relies on the ".partial" name that the backend writes to. An empty file does not count yet:
    // some data must have arrived.
    return ::stat((dir_->path() / "t-root" / (rel + ".partial")).c_str(), &sb) == 0 && sb.st_size > 0;
  }
  bool IsLocal() override { return true; }
  // True because the older file is replaced by the final rename alone, which a failed upload does
  // not reach.
  bool KeepsOlderFileOnFailedUpload() override { return true; }

 private:
  std::unique_ptr<testutil::TempDir> dir_;
};

using testing::ContractTest;
INSTANTIATE_TEST_SUITE_P(Local, ContractTest,
                         ::testing::Values(testing::ContractParam{"local",
                                                                  [] {
                                                                    // Static, so the pointer given to the suite stays
                                                                    // valid for the whole run.
                                                                    static LocalEnv env;
                                                                    return &env;
                                                                  }}),
                         [](const auto& info) { return info.param.name; });

class LocalTest : public ::testing::Test {
 protected:
  base::ContextPtr ctx() { return base::Background(); }
  testutil::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads tmp_.path().
  std::unique_ptr<Backend> b_ = LocalAt((tmp_.path() / "root").string());
};

TEST_F(LocalTest, NewLocalNeedsAPathAndMakesItAbsolute) {
  // A path of nothing but white space is trimmed to nothing and must fail with the same message as
  // an empty one.
  for (const char* p : {"", "   ", "\t\n"}) {
    auto b = newLocal({{"path", p}});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Message(), "no path configured");
  }
  EXPECT_FALSE(newLocal({}).has_value());
  // The outer spaces and the last slash both have to go before the path is joined to the working
  // directory.
  auto rel = newLocal({{"path", " relative/dir/ "}});
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ((*rel)->Describe(), (fs::current_path() / "relative/dir").string());
  EXPECT_EQ((*rel)->Type(), "local");
  EXPECT_TRUE((*rel)->IsLocal());
  // The folder is neither tested nor created when the backend is made.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST_F(LocalTest, LocalPathNeverLeavesTheRoot) {
  const std::string root = (tmp_.path() / "root").string();
  EXPECT_EQ(b_->LocalPath(""), root);
  EXPECT_EQ(b_->LocalPath("a/b"), root + "/a/b");
  // Leading ".." parts are dropped at the base folder, so the rest of the path is looked up below
  // it.
  EXPECT_EQ(b_->LocalPath("../../etc/passwd"), root + "/etc/passwd");
  EXPECT_EQ(b_->LocalPath("/etc/passwd"), root + "/etc/passwd");
  // Backslashes count as separators: a, up, up again at the base folder, then b, which leaves b.
  EXPECT_EQ(b_->LocalPath("a\\..\\..\\b"), root + "/b");
  // The length is given because a plain literal would end at the zero byte. A refused path shows
  // as an empty string.
  EXPECT_EQ(b_->LocalPath(std::string("a\0b", 3)), "");
}

TEST_F(LocalTest, UploadDirIntoItselfDoesNothing) {
  testutil::WriteFile(tmp_.path() / "root" / "job" / "run" / "f.txt", "x");
  const std::string self = b_->LocalPath("job/run");
  // The added slash makes the two paths differ as text, so the test fails if they are compared
  // without being normalised.
  auto st = b_->UploadDir(ctx(), self + "/", "job/run", nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(self)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("f.txt"));
}

TEST_F(LocalTest, UploadDirLogsEachCopyInNameOrder) {
  // b is written before a, so the order in the log has to come from sorting and not from creation.
  testutil::WriteFile(tmp_.path() / "src" / "b.txt", "b");
  testutil::WriteFile(tmp_.path() / "src" / "a.txt", "a");
  auto log = tasklog::Logger::WithoutFile();
  Op op;
  op.log = log.get();
  auto st = b_->UploadDir(ctx(), (tmp_.path() / "src").string(), "dst", &op);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string target = b_->LocalPath("dst");
  EXPECT_THAT(log->Tail(10), ::testing::ElementsAre("copy a.txt -> " + target, "copy b.txt -> " + target));
}

TEST_F(LocalTest, CancelledUploadDirLeavesNeitherPartialNorDestination) {
  testutil::WriteFile(tmp_.path() / "src" / "a.bin", std::string(1 << 20, 'a'));
  auto task = base::WithCancel(base::Background());
  // Cancelled before the call: UploadDir makes the target folder and then stops at its check ahead
  // of the first copy.
  task->Cancel();
  auto st = b_->UploadDir(task, (tmp_.path() / "src").string(), "dst", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled));
  EXPECT_FALSE(fs::exists(b_->LocalPath("dst/a.bin")));
  EXPECT_FALSE(fs::exists(b_->LocalPath("dst/a.bin.partial")));
}

TEST_F(LocalTest, CancelledStreamFromAPipeLeavesNothing) {
  auto [r, w] = base::Pipe();
  auto task = base::WithCancel(base::Background());
  // The producer runs beside PutStream and sends 8 chunks of 64 KiB, 512 KiB in all, before it
  // cancels, so the stream breaks off after real data has been sent.
  std::thread producer([&, w = std::move(w)]() mutable {
    std::string chunk(1 << 16, 'p');
    for (int i = 0; i < 8; ++i) (void)base::WriteString(*w, chunk);
    task->Cancel();
    // The producer gives up as a cancelled task does; the stream must not pass for complete.
    w->CloseWithError(base::Error(base::ErrorKind::kCanceled, "producer stopped"));
  });
  auto st = b_->PutStream(task, "p/stream.bin", *r, nullptr);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that has not been joined ends the program.
  producer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(fs::exists(b_->LocalPath("p/stream.bin")));
  EXPECT_FALSE(fs::exists(b_->LocalPath("p/stream.bin.partial")));
}

// A file reported as stored is there after a power loss: the rename of "<name>.partial" into place
// is followed by a flush of the folder, for streams and for copies alike.
TEST_F(LocalTest, RenameIntoPlaceIsFollowedByAFolderSync) {
  const std::string folder = (tmp_.path() / "root" / "job" / "run").string();
  testutil::WriteFile(tmp_.path() / "up" / "dump.sql.zst", "compressed");
  std::string error;
  // One trace covers both ways a file gets in, the stream through PutStream and the copy through
  // UploadDir. Their results are dropped because a failed call leaves no rename in the log for the
  // check below to find.
  auto log = base::testing::TraceSyscalls("openat,rename,renameat,renameat2,fsync,fdatasync,close", [&] {
    auto src = base::StringReader("stream");
    (void)b_->PutStream(ctx(), "job/run/stream.bin", *src, nullptr);
    (void)b_->UploadDir(ctx(), (tmp_.path() / "up").string(), "job/run", nullptr);
  }, &error);
  ASSERT_FALSE(log.empty()) << error;
  for (const char* name : {"stream.bin", "dump.sql.zst"}) {
    // The C library may use any of the three rename calls. The closing quote right after the name
    // makes the pattern match the final name and not "stream.bin.partial".
    const std::string event =
        "rename(at2?)?\\(.*\"" + base::testing::RegexQuote(folder + "/" + name) + "\"";
    EXPECT_TRUE(base::testing::FolderSyncedAfter(log, event, folder))
        << name << "\n" << fmt::format("{}", fmt::join(log, "\n"));
  }
}

TEST_F(LocalTest, PermissionsOfFoldersAndFiles) {
  ::umask(022);
  // The mask set above takes write permission from group and others, bits that neither 0750 nor
  // 0640 has, so the modes arrive unchanged. A stricter mask such as 077 would give 0700 and 0600.
  auto r = base::StringReader("data");
  ASSERT_TRUE(b_->PutStream(ctx(), "x/y/z.bin", *r, nullptr).has_value());
  struct stat sb;
  ASSERT_EQ(::stat(b_->LocalPath("x/y").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(b_->LocalPath("x/y/z.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(LocalTest, DirSizeOfMissingFolderIsZeroAndListOfEmptyFolderIsEmpty) {
  // Measuring a folder that was never made is not an error, so callers can ask before the first
  // backup.
  auto n = b_->DirSize(ctx(), "missing");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  fs::create_directories(b_->LocalPath("empty"));
  auto l = b_->List(ctx(), "empty");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
}

TEST_F(LocalTest, FindFilesNeverReturnsAFolderAndKeepsCase) {
  // Both near misses lie in j/r, which depth 3 just reaches: a folder with the exact name, and a
  // file whose name differs in one capital.
  fs::create_directories(b_->LocalPath("j/r/manifest.json"));
  testutil::WriteFile(b_->LocalPath("j/r/Manifest.json"), "{}");
  auto found = b_->FindFiles(ctx(), "", "manifest.json", 3);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST_F(LocalTest, TestReportsSpaceAndCreationFailure) {
  auto msg = b_->Test(ctx());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  EXPECT_THAT(*msg, StartsWith("Write/read OK — "));
  EXPECT_THAT(*msg, HasSubstr(" free / "));
  // The test file must be gone after a success, or it would turn up in listings of the storage.
  EXPECT_FALSE(fs::exists(b_->LocalPath(".brevane-write-test")));

  // A plain file stands where a parent folder is needed, so creating the base folder fails, even
  // for a user whom permissions would not stop.
  testutil::WriteFile(tmp_.path() / "file", "not a folder");
  auto blocked = LocalAt((tmp_.path() / "file" / "sub").string());
  auto bad = blocked->Test(ctx());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("could not create the directory: "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("not a directory"));
}

TEST_F(LocalTest, AboutCreatesTheRootAndAddsUp) {
  auto u = b_->About(ctx());
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // The fixture does not make the base folder, so its presence shows that About did.
  EXPECT_TRUE(fs::is_directory(b_->Describe()));
  EXPECT_GT(u->total, 0);
  EXPECT_EQ(u->used, u->total - u->free);
}

TEST_F(LocalTest, EntryAndUsageJson) {
  Entry e{"a/b.txt", "b.txt", 12, false,
          std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["path"], "a/b.txt");
  EXPECT_EQ(j["size"], 12);
  EXPECT_EQ(j["is_dir"], false);
  auto back = base::ParseRFC3339(j["mod_time"].get<std::string>());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e.mod_time);
  Entry none;
  // An unset time is the clock's zero point, yet it is written as the year 1 and not as 1970, so
  // readers can tell "unknown" from a real date.
  EXPECT_EQ(nlohmann::ordered_json(none)["mod_time"], "0001-01-01T00:00:00Z");
  // The fields are written as they stand: used stays -1 and is not worked out again from total and
  // free. The order of the keys is part of the check.
  nlohmann::ordered_json u = Usage{10, -1, 4};
  EXPECT_EQ(u.dump(), R"({"total":10,"used":-1,"free":4})");
}

}  // namespace
}  // namespace brevane::storage
