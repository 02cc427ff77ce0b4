// The WAL stream's pure parts and its file handling without a server: slot names, the staging
// folder's listing, the live segment and the resume point, the error tail, which files are ready,
// what storing one does to the folder, setting WAL aside, and the snapshot before any check.

#include "internal/pgsql/walstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

// PostgreSQL's default segment size. Segment n starts at byte n * k16M, so the resume points below
// are written as multiples of it. It also leaves 256 segments per 4 GiB log file, so the last
// eight hex digits of a segment name run from 00000000 to 000000FF.
constexpr int64_t k16M = 16777216;

// Creates the parent folders first, so a name such as "hold/x" works in an empty folder. The
// content is zero bytes: enough for tests that look at names, and for Seal a file with no valid
// WAL record.
void Touch(const fs::path& p, size_t bytes = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, '\0');
}

// Keeps the order of the listing, so comparing the result checks the sort as well as the
// selection.
std::vector<std::string> Names(const std::vector<stagedSeg>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

// Directory iteration has no defined order, hence the sort. Folders are left out, so an empty
// "hold" does not show up in a comparison.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WALStream, SlotNames) {
  struct Case {
    int64_t id;
    std::string uuid, want;
  };
  // The uuid is lower-cased, stripped of its dashes and cut to 12 hex digits:
  // "3F2504E0-4F89-11D3-..." gives "3f2504e04f89". An empty uuid still leaves the trailing
  // underscore.
  for (const auto& c : std::vector<Case>{
           {7, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "brevane_job7_3f2504e04f89"},
           {12, "", "brevane_job12_"},
           {3, "ab-CD", "brevane_job3_abcd"},
           // Characters outside 0-9a-f never reach the name, so it is always a valid identifier.
           {4, "zz'x;--0123456789abcdef", "brevane_job4_0123456789ab"},
       }) {
    EXPECT_EQ(SlotName(c.id, c.uuid), c.want) << c.uuid;
  }
  // The stream must derive the same name from its host as the free function does. The folder and
  // the callbacks stay unset here, so neither the constructor nor slot() may depend on them.
  engine::LogHost h;
  h.job_id = 7;
  h.job_uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  EXPECT_EQ(walStream(h).slot(), "brevane_job7_3f2504e04f89");
}

TEST(WALStream, Wording) {
  const auto i = WALInfo();
  EXPECT_EQ(i.name, "WAL");
  EXPECT_EQ(i.file, "WAL segment");
  EXPECT_EQ(i.files, "WAL segments");
  EXPECT_EQ(i.prefix, "wal");
  // A vector comparison, so the order of the targets is fixed too.
  EXPECT_EQ(i.targets, (std::vector<std::string>{"time", "name", "lsn", "latest"}));
  EXPECT_EQ(i.close, "pg_switch_wal()");
  EXPECT_TRUE(i.recovery);
}

TEST(WALStream, ListingOrderAndKinds) {
  testutil::TempDir d;
  // Half of these names must be refused: the upper-case suffix, the lower-case hex digit, segment
  // part 00000100 (past 000000FF at this segment size), the plain text file, and the endings
  // ".partial.tmp" and ".zst".
  for (const char* f : {"000000010000000000000006", "000000010000000000000005.partial", "00000002.history",
                        "000000020000000000000005", "hold/000000010000000000000005", "hold/00000001.history",
                        "00000002.HISTORY", "0000000a.history", "000000010000000000000100", "notes.txt",
                        "000000010000000000000007.partial.tmp", "000000010000000000000004.zst"})
    Touch(d.path() / f);
  fs::create_directories(d.path() / ".conn");
  fs::create_directories(d.path() / "000000010000000000000009");  // a folder is never an entry

  const auto v = listStaged(d.str(), k16M);
  // History files come first, by timeline. Segments follow by segment number, then timeline, then
  // complete before partial, so segment 5 of timeline 2 still precedes segment 6 of timeline 1.
  // Lying in "hold" does not change an entry's place.
  EXPECT_EQ(Names(v),
            (std::vector<std::string>{"hold/00000001.history", "00000002.history",
                                      "hold/000000010000000000000005", "000000010000000000000005.partial",
                                      "000000020000000000000005", "000000010000000000000006"}));
  // An assertion that stops the test, because the checks below index into the list.
  ASSERT_EQ(v.size(), 6u);
  EXPECT_TRUE(v[0].history && v[0].held());
  EXPECT_EQ(v[1].tli, 2u);
  EXPECT_EQ(v[3].segno, 5u);
  EXPECT_TRUE(v[3].partial);
  EXPECT_FALSE(v[2].partial);
  EXPECT_EQ(v[4].tli, 2u);

  // A folder that cannot be read lists nothing.
  EXPECT_TRUE(listStaged((d.path() / "missing").string(), k16M).empty());
}

TEST(WALStream, LiveSegmentAndResumePoint) {
  // Builds an entry that is not a history file. It has no flag for held files: the "hold/" prefix
  // in the name is what marks them.
  auto seg = [](std::string name, uint32_t tli, uint64_t segno, bool partial) {
    return stagedSeg{std::move(name), tli, segno, partial, false};
  };
  struct Case {
    std::string what;
    std::vector<stagedSeg> entries;
    // The name of the partial file still being received, or nullopt when no partial is the newest
    // entry.
    std::optional<std::string> live;
    LSN resume;
    uint32_t tli;
  };
  // A complete segment 5 resumes at 6 * 16777216 = 100663296, the start of segment 6. A partial
  // segment 5 resumes at 5 * 16777216 = 83886080, its own start, since it has to be received again
  // from there.
  const std::vector<Case> cases{
      {"nothing staged", {}, std::nullopt, LSN{}, 0},
      {"a complete segment resumes after it",
       {seg("000000010000000000000005", 1, 5, false)},
       std::nullopt,
       LSN{6 * static_cast<uint64_t>(k16M)},
       1},
      {"a partial one of the same segment is preferred, at its start",
       {seg("000000010000000000000005", 1, 5, false), seg("000000010000000000000005.partial", 1, 5, true)},
       "000000010000000000000005.partial",
       LSN{5 * static_cast<uint64_t>(k16M)},
       1},
      {"the higher timeline wins on equal segments",
       {seg("000000010000000000000007.partial", 1, 7, true),
        seg("000000020000000000000007.partial", 2, 7, true)},
       "000000020000000000000007.partial",
       LSN{7 * static_cast<uint64_t>(k16M)},
       2},
      {"the newest segment wins over a newer timeline",
       {seg("000000020000000000000003", 2, 3, false), seg("000000010000000000000008", 1, 8, false)},
       std::nullopt,
       LSN{9 * static_cast<uint64_t>(k16M)},
       1},
      {"held files and history files never count",
       {seg("hold/000000010000000000000009.partial", 1, 9, true),
        stagedSeg{"00000003.history", 3, 0, false, true}, seg("000000010000000000000002", 1, 2, false)},
       std::nullopt,
       LSN{3 * static_cast<uint64_t>(k16M)},
       1},
  };
  for (const auto& c : cases) {
    const auto live = liveOf(c.entries);
    EXPECT_EQ(live ? std::optional<std::string>(live->name) : std::nullopt, c.live) << c.what;
    // With nothing to resume from, the result is the zero LSN and timeline 0.
    const auto [lsn, tli] = resumeOf(c.entries, k16M);
    EXPECT_EQ(lsn, c.resume) << c.what;
    EXPECT_EQ(tli, c.tli) << c.what;
  }
}

// A stream over a temporary staging folder with a status of its own.
struct Staging {
  // Members are destroyed in reverse order, so the stream, declared last, goes before the folder,
  // mutex and status that its callbacks use.
  testutil::TempDir dir;
  std::mutex mu;
  engine::LogStatus st;
  int kicks = 0;
  std::unique_ptr<walStream> s;
  Staging() {
    engine::LogHost h;
    h.job_id = 1;
    h.job_uuid = "0123456789ab";
    h.dir = dir.str();
    // The callbacks capture this, so a Staging has to stay where it was built. The function runs
    // with the mutex held, and the mutex is not recursive: calling status() from inside it would
    // deadlock.
    h.update = [this](const std::function<void(engine::LogStatus&)>& f) {
      std::lock_guard lock(mu);
      f(st);
    };
    h.status = [this] {
      std::lock_guard lock(mu);
      return st;
    };
    h.kick = [this] { ++kicks; };
    s = std::make_unique<walStream>(h);
  }
};

TEST(WALStream, StoringKeepsOnlyTheNewestCompleteSegment) {
  Staging w;
  for (const char* f : {"000000010000000000000004", "000000010000000000000005", "000000010000000000000006",
                        "000000010000000000000007.partial", "000000010000000000000003.partial",
                        "00000002.history", "hold/000000010000000000000002"})
    Touch(w.dir.path() / f);
  // The live segment is never offered; everything else is, held files included.
  EXPECT_EQ(w.s->Closed(),
            (std::vector<std::string>{"00000002.history", "hold/000000010000000000000002",
                                      "000000010000000000000003.partial", "000000010000000000000004",
                                      "000000010000000000000005", "000000010000000000000006"}));

  w.s->Archived("000000010000000000000005");
  EXPECT_EQ(w.s->kept(), "000000010000000000000005");
  // The newer segment takes over as the kept one, and the file of the previous one is deleted.
  w.s->Archived("000000010000000000000006");
  EXPECT_EQ(w.s->kept(), "000000010000000000000006");
  EXPECT_FALSE(fs::exists(w.dir / "000000010000000000000005"));
  w.s->Archived("000000010000000000000004");  // older than the kept one: deleted at once
  EXPECT_EQ(w.s->kept(), "000000010000000000000006");
  // None of these three may become the kept segment: a history file, a held segment and a partial.
  // Each is deleted once stored.
  w.s->Archived("00000002.history");
  w.s->Archived("hold/000000010000000000000002");  // complete, but held: never kept
  w.s->Archived("000000010000000000000003.partial");
  // What remains is the kept segment 6, which marks where to resume, and the live partial 7.
  EXPECT_EQ(Files(w.dir.path()),
            (std::vector<std::string>{"000000010000000000000006", "000000010000000000000007.partial"}));
  // The kept segment is still on disk but already stored, so it must not be offered again.
  EXPECT_TRUE(w.s->Closed().empty());
  // The next session resumes after the kept segment.
  EXPECT_EQ(w.s->resumePoint().first, LSN{7 * static_cast<uint64_t>(k16M)});

  // Setting the staged WAL aside deletes the kept segment (it is stored) and holds the rest.
  Touch(w.dir.path() / "00000003.history");
  // From here on the folder has no kept segment and no live one, and the resume point falls back
  // to the zero LSN.
  ASSERT_TRUE(w.s->hold().has_value());
  EXPECT_EQ(w.s->kept(), "");
  EXPECT_EQ(Files(w.dir.path()),
            (std::vector<std::string>{"hold/000000010000000000000007.partial", "hold/00000003.history"}));
  EXPECT_EQ(w.s->resumePoint().first, LSN{});
  // The partial was live before and so not offered. Once held it no longer counts as live and can
  // be stored.
  EXPECT_EQ(w.s->Closed(),
            (std::vector<std::string>{"hold/00000003.history", "hold/000000010000000000000007.partial"}));
}

TEST(WALStream, SealRefusesWhatIsNoSegment) {
  Staging w;
  // Both segments have valid names but hold zeros. The complete one is an error, while the partial
  // one is a success with skip set.
  Touch(w.dir.path() / "000000010000000000000005", 8192);
  Touch(w.dir.path() / "000000010000000000000006.partial", 8192);
  const std::string history = "1\t0/3000000\tno recovery target specified\n";
  testutil::WriteFile(w.dir.path() / "0000000A.history", history);
  auto complete = w.s->Seal(nullptr, {}, "000000010000000000000005");
  ASSERT_FALSE(complete.has_value());
  EXPECT_EQ(complete.error().Message(), "not a WAL segment, or no valid record in it");
  // A partial file that pg_receivewal had only just created: nothing to store.
  auto partial = w.s->Seal(nullptr, {}, "000000010000000000000006.partial");
  ASSERT_TRUE(partial.has_value()) << partial.error().Message();
  EXPECT_TRUE(partial->skip);
  // A file that is gone must be told apart from one with bad content, hence the check of the error
  // kind.
  auto missing = w.s->Seal(nullptr, {}, "000000010000000000000009");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Message();

  auto hist = w.s->Seal(nullptr, {}, "0000000A.history");
  ASSERT_TRUE(hist.has_value()) << hist.error().Message();
  EXPECT_EQ(hist->name, "0000000A.history");
  EXPECT_EQ(hist->size, static_cast<int64_t>(history.size()));
  EXPECT_EQ(hist->seq, 0);
  // The timeline comes from the file name, read as hex: 0000000A is 10.
  EXPECT_EQ(hist->meta.at("tli"), 10);
  EXPECT_EQ(hist->meta.at("pinned"), true);
  EXPECT_EQ(hist->meta.at("history"), true);
}

TEST(WALStream, NothingToSnapshotBeforeTheFirstCheck) {
  Staging w;
  // A partial file in the folder is not enough for a snapshot. Until a check has run, the stream
  // reports no current segment, and Snapshot fails for that reason.
  Touch(w.dir.path() / "000000010000000000000006.partial", 8192);
  auto snap = w.s->Snapshot((w.dir.path() / "copy" / "x").string());
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().Message(), "no WAL segment is being received yet");
  const auto cur = w.s->Current();
  EXPECT_EQ(cur.name, "");
  EXPECT_FALSE(cur.events);
}

}  // namespace
}  // namespace brevane::pgsql
