/*
 * Runs one set of checks against whatever backend the environment hands over, so that callers can
 * rely on the same behaviour for each kind of storage. The fixture makes a new backend on an empty
 * base folder before each case, so cases share no files and may run in any order. Most cases put
 * files through the backend, act on them, then list or read back through the same backend to see
 * the effect. Where kinds may differ, the case asks the environment and not the backend. TEST_P
 * defines its classes and registrations in place, which is why a second including file would clash
 * at link time.
 */
#pragma once
// The contract's cases. Include this in exactly one file of each test program; the files that
// instantiate ContractTest include contract.h only.

#include "internal/storage/testing/contract.h"

namespace brevane::storage::testing {

TEST_P(ContractTest, TestWritesReadsAndLeavesNothing) {
  auto msg = b_->Test(ctx());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  EXPECT_THAT(*msg, ::testing::StartsWith(env_->IsLocal() ? "Write/read OK" : "Write/read/delete OK"));
  // A probe file left in the base folder would show up here, since the check looks at names and
  // not only at the reported success.
  for (const auto& n : Names("")) EXPECT_FALSE(n.starts_with(".brevane")) << n;
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, PutStreamCreatesFoldersReplacesAndReadsBack) {
  const std::string first = RandomBytes(3 << 20, 1);
  Put("a/b/c.bin", first);
  auto got = b_->ReadFile(ctx(), "a/b/c.bin");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == first);

  // The second content is far shorter than the first (102407 bytes against 3 MiB), so a write that
  // only covered the front of the old file would show in both the size and the bytes.
  const std::string second = RandomBytes(100 * 1024 + 7, 2);
  Put("a/b/c.bin", second);
  auto r = b_->Open(ctx(), "a/b/c.bin");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  base::Status end;
  std::string streamed = ReadAllOf(**r, &end);
  EXPECT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_TRUE((*r)->Close().has_value());
  EXPECT_EQ(streamed.size(), second.size());
  EXPECT_TRUE(streamed == second);

  auto l = b_->List(ctx(), "a/b");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // Exactly one entry proves that the second upload replaced the first and left no temporary file
  // beside it.
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].path, "a/b/c.bin");
  EXPECT_EQ((*l)[0].name, "c.bin");
  EXPECT_EQ((*l)[0].size, static_cast<int64_t>(second.size()));
  EXPECT_FALSE((*l)[0].is_dir);
  EXPECT_EQ(Names("a"), (std::set<std::string>{"b"}));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, OpenOfMissingFileFails) {
  auto r = b_->Open(ctx(), "nope/missing.bin");
  // The local kind reports a missing file from Open itself; the others hand out a reader and
  // report it through Read.
  if (env_->IsLocal()) {
    EXPECT_FALSE(r.has_value());
    return;
  }
  // The transfer starts at once; its failure takes the place of the end of the data.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  base::Status end;
  std::string data = ReadAllOf(**r, &end);
  EXPECT_TRUE(data.empty());
  ASSERT_FALSE(end.has_value());
  EXPECT_THAT(end.error().Message(), ::testing::StartsWith("rclone: "));
  // The failure has already been delivered by Read, so Close must not report it a second time.
  EXPECT_TRUE((*r)->Close().has_value());
  EXPECT_FALSE(b_->ReadFile(ctx(), "nope/missing.bin").has_value());
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// Takes at most 4096 of 8 MiB and then closes, so the transfer still has data to deliver. Giving
// up early is a normal end for the caller: Close must succeed and no per-operation file may stay.
TEST_P(ContractTest, OpenClosedEarlyStopsTheTransfer) {
  Put("big.bin", RandomBytes(8 << 20, 3));
  auto r = b_->Open(ctx(), "big.bin");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::byte> buf(4096);
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_GT(*n, 0u);
  EXPECT_TRUE((*r)->Close().has_value());
  r->reset();
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, PutStreamStreamsWithoutWaitingForTheEnd) {
  // Only whether the probe has a value matters here; nothing has been uploaded yet, so its answer
  // is not looked at.
  auto probe = env_->UploadInProgress("stream/s.bin");
  if (!probe.has_value()) GTEST_SKIP() << "this kind cannot take a stream without spooling it";
  // The source hands out the lead, then holds back the last 1 MiB while it polls the storage for
  // up to 60 seconds. A backend that collects the whole stream first can never satisfy the poll;
  // its upload would still succeed after the wait, and only seen() tells the difference.
  PausingReader src(env_->StreamLead(), 1 << 20,
                    [&] { return env_->UploadInProgress("stream/s.bin").value_or(false); });
  auto st = b_->PutStream(ctx(), "stream/s.bin", src, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(src.seen()) << "nothing reached the storage before the stream ended";
  auto l = b_->List(ctx(), "stream");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 1u);
  // With the default lead of 4 MiB the file must hold 4194304 + 1048576 = 5242880 bytes, so the
  // pause may not cost any data.
  EXPECT_EQ((*l)[0].size, static_cast<int64_t>(env_->StreamLead() + (1 << 20)));
}

TEST_P(ContractTest, FailedPutStreamLeavesNothingThatLooksComplete) {
  // The source fails only after 3 MiB, when a backend that streams may already have stored part of
  // the file.
  FailingReader src(3 << 20, "disk on fire");
  auto st = b_->PutStream(ctx(), "fail/f.bin", src, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("disk on fire"));
  if (!env_->IsLocal()) {
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("stream aborted: "));
  }
  // Only the contents of the folder count: an empty "fail" folder is accepted, and a folder that
  // was never made lists as empty.
  for (const auto& n : Names("fail")) ADD_FAILURE() << "left behind: " << n;
  EXPECT_FALSE(b_->ReadFile(ctx(), "fail/f.bin").has_value());
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// A failed upload over an existing file removes only what it made: the older file stays where the
// kind keeps it, and nowhere is a cut-off copy left to pass for the file.
TEST_P(ContractTest, FailedReUploadKeepsTheOlderFileOrLeavesNothing) {
  const std::string older = RandomBytes(300 * 1024 + 5, 8);
  Put("re/f.bin", older);
  FailingReader src(3 << 20, "disk on fire");
  auto st = b_->PutStream(ctx(), "re/f.bin", src, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("disk on fire"));
  auto got = b_->ReadFile(ctx(), "re/f.bin");
  if (env_->KeepsOlderFileOnFailedUpload()) {
    ASSERT_TRUE(got.has_value()) << "the older file is gone: " << got.error().Message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes of random
    // bytes.
    EXPECT_TRUE(*got == older);
  } else if (got.has_value()) {
    // Kinds that write in place may have lost the older file, but if anything can be read under
    // the name it must be the whole older content.
    EXPECT_TRUE(*got == older) << "a cut-off upload of " << got->size() << " bytes stands under the name";
  }
  for (const auto& n : Names("re")) EXPECT_EQ(n, "f.bin") << "left behind: " << n;
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, CancelledPutStreamStopsAndLeavesNothing) {
  auto task = base::WithCancel(base::Background());
  BlockingReader src(task, 2 << 20);
  // The source sets started_ only once its 2 MiB are handed out and it is about to block, so the
  // cancel lands in the middle of the upload and not before it.
  std::thread canceller([&] {
    while (!src.started_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->Cancel();
  });
  auto st = b_->PutStream(task, "cancel/c.bin", src, nullptr);
  // Join before the first ASSERT: a failed ASSERT returns from the function, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().Message();
  // Names lists under the background context, so the cancelled task does not disturb the check.
  for (const auto& n : Names("cancel")) ADD_FAILURE() << "left behind: " << n;
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, ListFindAndSizeFollowTheTree) {
  Put("job/run/manifest.json", "{\"a\":1}");
  Put("job/run/data.bin", std::string(1000, 'd'));
  Put("job/run/sub/manifest.json", "{}");
  Put("job/other/x/manifest.json", "{\"deep\":1}");
  Put("other/manifest.json", "{\"b\":22}");
  Put("manifest.json/inner.txt", "folder named like the file");

  // Depth counts path components below the start folder, the file included. With 3,
  // job/run/manifest.json (3) and other/manifest.json (2) are found, while the copies under
  // job/run/sub and job/other/x (4) are too deep. The top-level manifest.json is a folder and must
  // not match.
  auto found = b_->FindFiles(ctx(), "", "manifest.json", 3);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(Paths(*found), (std::set<std::string>{"job/run/manifest.json", "other/manifest.json"}));
  for (const auto& e : *found) {
    EXPECT_FALSE(e.is_dir);
    EXPECT_EQ(e.name, "manifest.json");
  }
  // The depth now starts at job, so run/manifest.json counts 2 and run/sub/manifest.json 3. Result
  // paths still start at the base folder, not at job.
  auto in_job = b_->FindFiles(ctx(), "job", "manifest.json", 2);
  ASSERT_TRUE(in_job.has_value()) << in_job.error().Message();
  EXPECT_EQ(Paths(*in_job), (std::set<std::string>{"job/run/manifest.json"}));
  auto shallow = b_->FindFiles(ctx(), "job/run", "manifest.json", 1);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(Paths(*shallow), (std::set<std::string>{"job/run/manifest.json"}));
  // A name with pattern characters matches only itself.
  auto star = b_->FindFiles(ctx(), "", "*.json", 5);
  ASSERT_TRUE(star.has_value());
  EXPECT_THAT(*star, ::testing::IsEmpty());

  // A folder that does not exist is an empty result for FindFiles and List, not an error.
  auto missing = b_->FindFiles(ctx(), "no/such/folder", "manifest.json", 3);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_THAT(*missing, ::testing::IsEmpty());
  auto empty = b_->List(ctx(), "no/such/folder");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_THAT(*empty, ::testing::IsEmpty());

  EXPECT_EQ(Names(""), (std::set<std::string>{"job", "other", "manifest.json"}));
  auto l = b_->List(ctx(), "job/run");
  ASSERT_TRUE(l.has_value());
  for (const auto& e : *l) {
    if (e.name == "sub") {
      EXPECT_TRUE(e.is_dir);
    }
    if (e.name == "data.bin") {
      EXPECT_EQ(e.size, 1000);
    }
    EXPECT_EQ(e.path, "job/run/" + e.name);
  }
  auto size = b_->DirSize(ctx(), "job");
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  // The sum covers the whole tree below job: 7 and 1000 bytes in run, 2 in run/sub and 10 in
  // other/x. Files outside job do not count.
  EXPECT_EQ(*size, 7 + 1000 + 2 + 10);
}

TEST_P(ContractTest, DeleteFileAndDirAndRefuseTheRoot) {
  Put("keep.txt", "keep");
  Put("d/one.txt", "1");
  Put("d/deep/two.txt", "22");
  // Each of these spellings comes down to the base folder once dots are resolved and a backslash
  // is read as a separator. The refusal must therefore look at the resolved path, not at the text
  // given.
  for (const char* root : {"", "/", ".", "a/..", "..", "\\"}) {
    auto st = b_->DeleteDir(ctx(), root);
    ASSERT_FALSE(st.has_value()) << "deleting " << root;
    EXPECT_EQ(st.error().Message(), "refusing to delete the storage root directory");
  }
  EXPECT_EQ(Names(""), (std::set<std::string>{"keep.txt", "d"}));

  EXPECT_TRUE(b_->DeleteFile(ctx(), "d/one.txt").has_value());
  EXPECT_TRUE(b_->DeleteFile(ctx(), "d/one.txt").has_value()) << "a missing file is no error";
  EXPECT_TRUE(b_->DeleteFile(ctx(), "nowhere/x.txt").has_value());
  EXPECT_EQ(Names("d"), (std::set<std::string>{"deep"}));

  auto st = b_->DeleteDir(ctx(), "d");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Names(""), (std::set<std::string>{"keep.txt"}));
  // Deleting a folder that is already gone succeeds, as it does for files, so a caller can repeat
  // a cleanup.
  auto again = b_->DeleteDir(ctx(), "d");
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(b_->ReadFile(ctx(), "keep.txt").has_value());
}

TEST_P(ContractTest, UploadDirAndDownload) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src" / "a.txt", "alpha");
  testutil::WriteFile(tmp / "src" / "b.bin", RandomBytes(300000, 4));
  testutil::WriteFile(tmp / "src" / "sub" / "c.txt", "below");
  auto st = b_->UploadDir(ctx(), (tmp / "src").string(), "up/run", nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto names = Names("up/run");
  EXPECT_TRUE(names.count("a.txt") && names.count("b.bin"));
  // The local backend copies the plain files only; rclone copies the whole tree.
  EXPECT_EQ(names.count("sub"), env_->IsLocal() ? 0u : 1u);
  for (const auto& n : names) EXPECT_FALSE(n.ends_with(".partial")) << n;

  // The target exists beforehand, so the download has to replace it; the loop below then checks
  // that no temporary file stays next to it.
  testutil::WriteFile(tmp / "dl" / "b.bin", "old content to be replaced");
  st = b_->Download(ctx(), "up/run/b.bin", (tmp / "dl" / "b.bin").string(), nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(testutil::ReadFile(tmp / "dl" / "b.bin") == RandomBytes(300000, 4));
  for (const auto& e : std::filesystem::directory_iterator(tmp / "dl")) {
    EXPECT_EQ(e.path().filename(), "b.bin");
  }
  EXPECT_FALSE(b_->Download(ctx(), "up/run/missing", (tmp / "dl" / "m").string(), nullptr).has_value());
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_P(ContractTest, HostilePathsStayInsideTheRoot) {
  Put("keep.txt", "k");
  auto outer = env_->Outer();
  ASSERT_NE(outer, nullptr);
  auto names = [&] {
    std::set<std::string> out;
    auto l = outer->List(ctx(), "");
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    if (l) {
      for (const auto& e : *l) out.insert(e.name);
    }
    return out;
  };
  const auto before = names();
  // Shows that the outer backend really looks at the parent of the base folder; otherwise the
  // comparisons with before would prove nothing.
  EXPECT_TRUE(before.count(env_->RootName()));
  // Going up stops at the base folder: "../../escape.txt" becomes escape.txt and
  // "a/../../../up.txt" becomes up.txt. Backslashes act as separators, while "%2e%2e" is not
  // decoded and stays a plain folder name.
  Put("../../escape.txt", "e1");
  Put("/abs/inside.txt", "e2");
  Put("..\\..\\back.txt", "e3");
  Put("%2e%2e/enc.txt", "e4");
  Put("a/../../../up.txt", "e5");
  EXPECT_EQ(b_->ReadFile(ctx(), "escape.txt").value_or(""), "e1");
  EXPECT_EQ(b_->ReadFile(ctx(), "abs/inside.txt").value_or(""), "e2");
  EXPECT_EQ(b_->ReadFile(ctx(), "back.txt").value_or(""), "e3");
  EXPECT_EQ(b_->ReadFile(ctx(), "%2e%2e/enc.txt").value_or(""), "e4");
  EXPECT_EQ(b_->ReadFile(ctx(), "up.txt").value_or(""), "e5");
  EXPECT_EQ(names(), before) << "a write landed outside the base folder";
  // Reads, listings and deletions are held inside the same way.
  EXPECT_EQ(b_->ReadFile(ctx(), "../../" + env_->RootName() + "/keep.txt").value_or(""), "");
  // This succeeds because the path resolves to a missing folder inside the base; had it climbed
  // out, the base folder itself would be gone, which the next two checks would show.
  EXPECT_TRUE(b_->DeleteDir(ctx(), "../" + env_->RootName()).has_value());
  EXPECT_EQ(names(), before);
  EXPECT_EQ(b_->ReadFile(ctx(), "keep.txt").value_or(""), "k");
  // A path with a NUL byte cannot name a file; it must not fall back to the base folder.
  std::string nul("x\0", 2);
  EXPECT_FALSE(b_->DeleteDir(ctx(), nul).has_value());
  EXPECT_FALSE(b_->DeleteDir(ctx(), std::string("\0", 1)).has_value());
  auto r = base::StringReader("n");
  EXPECT_FALSE(b_->PutStream(ctx(), std::string("\0", 1), *r, nullptr).has_value());
  EXPECT_EQ(b_->ReadFile(ctx(), "keep.txt").value_or(""), "k");
}

TEST_P(ContractTest, AboutReportsSpaceOrFailsClearly) {
  auto u = b_->About(ctx());
  if (!u) {
    EXPECT_FALSE(u.error().Message().empty());
    return;
  }
  if (u->total > 0) {
    EXPECT_GE(u->free, 0);
    EXPECT_LE(u->free, u->total);
  } else {
    // A total that is not positive must be exactly -1, so zero fails; free is not checked in that
    // case.
    EXPECT_EQ(u->total, -1);
  }
}

}  // namespace brevane::storage::testing
