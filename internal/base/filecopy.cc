/*
 * Copies a file, creating the missing directories above its target first.
 */
#include "internal/base/filecopy.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/io.h"

namespace brevane::base {

Status MkdirAll(const std::string& dir, uint32_t mode) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto f = std::filesystem::path(dir); !f.empty() && !std::filesystem::exists(f, ec);
       f = f.parent_path()) {
    missing.push_back(f);
    // The root is its own parent; without this the loop might not end.
    if (f == f.parent_path()) break;
  }
  // Outermost first, as mkdir makes one level; EEXIST is accepted, since another process may have
  // created the directory meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), mode_t(mode)) != 0 && errno != EEXIST)
      return Fail(OsError("mkdir", it->string(), errno));
  return Ok();
}

Status CopyFile(const std::string& src, const std::string& dst) {
  auto in = BRV_TRY(FileReader::Open(src));
  // The source is open by now, so a missing one creates no directories.
  BRV_TRY(MkdirAll(std::filesystem::path(dst).parent_path().string(), 0700));
  auto out = BRV_TRY(FileWriter::Create(dst, 0600));
  auto copied = Copy(Background(), *out, *in);
  // Closed even after a failed copy, whose error then takes precedence.
  auto closed = out->Close();
  if (!copied) return Fail(copied.error());
  return closed;
}

}  // namespace brevane::base
