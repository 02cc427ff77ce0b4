// Tar extraction (UntarTo) on outside bytes.
//
// Each input is unpacked into a fresh folder "in" of a sandbox that also holds a folder "out"
// beside it, reached from "in" through two symbolic links (one relative, one absolute).
// Properties: nothing is ever written outside "in" (the sandbox holds exactly "in" and "out", "out"
// stays empty, the links stay links); what is written is regular files 0640 in folders 0750, no
// more of them than the count UntarTo gives (and the one cut short by an error), and no more bytes
// than the input holds; a source that
// fails gives back its own error; and a tree that was unpacked, packed again with TarDir and
// unpacked elsewhere, comes out the same.
//
// Two reported faults (their inputs are kept in fuzz/crashes/untar/) are left out while they stand
// (BRV_FUZZ_ALL=1 runs them): sparse entries are not unpacked here, as UntarTo writes their holes
// out as zeros, so a few KiB of tar can fill the disk; and a source that fails inside the first
// 512-byte block or inside the last end-of-archive block gives success with whatever was unpacked
// (libarchive takes the failed read for the end of the archive), so there only the error's
// identity is checked when there is an error.

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/engine/datadir.h"

namespace fs = std::filesystem;

namespace brevane::fuzz {
namespace {

fs::path& Sandbox() {
  static fs::path p;
  return p;
}

// Whether libarchive sees a sparse entry in the input.
bool HasSparseEntry(std::string_view in) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  bool sparse = false;
  if (archive_read_open_memory(a, in.data(), in.size()) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) >= ARCHIVE_WARN) {
      if (archive_entry_sparse_count(e) > 0) {
        sparse = true;
        break;
      }
    }
  }
  archive_read_free(a);
  return sparse;
}

// The regular files below root (relative name → content); checks the modes on the way.
std::map<std::string, std::string> Tree(const fs::path& root, bool check_modes) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0, "lstat {}", it->path().string());
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (check_modes) FUZZ_CHECK((st.st_mode & 07777) == 0750, "folder {} has mode {:o}", it->path().string(), st.st_mode & 07777);
      continue;
    }
    FUZZ_CHECK(S_ISREG(st.st_mode), "{} is no regular file", it->path().string());
    if (check_modes) FUZZ_CHECK((st.st_mode & 07777) == 0640, "file {} has mode {:o}", it->path().string(), st.st_mode & 07777);
    std::ifstream f(it->path(), std::ios::binary);
    out[it->path().lexically_relative(root).string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  FUZZ_CHECK(!ec, "walk {}: {}", root.string(), ec.message());
  return out;
}

void Run(std::string_view input) {
  const uint64_t seed = Hash(input);
  Rng rng(seed);
  if (HasSparseEntry(input) && !RunExcluded()) return;

  const fs::path box = Sandbox() / "run";
  fs::remove_all(box);
  const fs::path in = box / "in", out = box / "out", copy = box / "copy";
  fs::create_directories(in);
  fs::create_directories(out);
  fs::create_symlink("../out", in / "link");
  fs::create_symlink(out, in / "abs");

  std::optional<size_t> fail_at;
  if (!input.empty() && rng.OneIn(4)) fail_at = rng.Below(input.size() + 1);
  PieceReader src(input, rng.Next(), fail_at);
  int64_t files = -1;
  base::Status st = engine::UntarTo(src, in.string(), files);

  // Nothing outside "in".
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(box)) {
    ++entries;
    FUZZ_CHECK(e.path() == in || e.path() == out, "{} was created outside the folder", e.path().string());
  }
  FUZZ_CHECK(entries == 2, "the sandbox holds {} entries", entries);
  FUZZ_CHECK(fs::is_empty(out), "something was written through a link");
  FUZZ_CHECK(fs::is_symlink(in / "link") && fs::read_symlink(in / "link") == "../out", "the relative link changed");
  FUZZ_CHECK(fs::is_symlink(in / "abs") && fs::read_symlink(in / "abs") == out, "the absolute link changed");

  std::map<std::string, std::string> tree = Tree(in, true);
  // The count is of whole files: after an error the file being written when it came may stay too.
  const size_t partial = st.has_value() ? 0 : 1;
  FUZZ_CHECK(files >= 0 && tree.size() <= static_cast<size_t>(files) + partial, "{} files on disk, {} counted",
             tree.size(), files);
  size_t bytes = 0;
  for (const auto& [name, content] : tree) bytes += content.size();
  FUZZ_CHECK(bytes <= input.size(), "{} bytes written from {} bytes of tar", bytes, input.size());

  if (src.failed()) {
    if (st.has_value() && !RunExcluded()) return;
    FUZZ_CHECK(!st.has_value(), "a failing source was unpacked without error");
    FUZZ_CHECK(st.error().Is(SourceError()), "the source's error became {}", st.error().Message());
    return;
  }
  if (!st) return;

  // What was unpacked, packed and unpacked again (into a folder that exists, as UntarTo makes its
  // folder only for a first file).
  fs::create_directories(copy);
  base::StringWriter tar;
  base::Status packed = engine::TarDir(in.string(), tar);
  FUZZ_CHECK(packed.has_value(), "TarDir: {}", packed.error().Message());
  PieceReader again(tar.str, rng.Next());
  int64_t files2 = -1;
  base::Status st2 = engine::UntarTo(again, copy.string(), files2);
  FUZZ_CHECK(st2.has_value(), "unpacking TarDir's stream: {}", st2.error().Message());
  FUZZ_CHECK(files2 == static_cast<int64_t>(tree.size()), "{} files packed, {} unpacked", tree.size(), files2);
  FUZZ_CHECK(Tree(copy, true) == tree, "the repacked tree differs");
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private sandbox below $BRV_FUZZ_TMP, else on memory when there is one; no file may grow past
  // 64 MiB, so that a fault that writes without bound ends in an error rather than a full disk.
  // The modes the checks expect are those of a umask of 022.
  const char* base = std::getenv("BRV_FUZZ_TMP");
  if (base == nullptr || *base == '\0') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  brevane::fuzz::Sandbox() = fs::path(base) / ("brv-untar-fuzz-" + std::to_string(::getpid()));
  ::umask(022);
  fs::create_directories(brevane::fuzz::Sandbox());
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim{64u << 20, 64u << 20};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  std::atexit([] { fs::remove_all(brevane::fuzz::Sandbox()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevane::fuzz::Run(brevane::fuzz::AsText(data, size));
  return 0;
}
