/*
 * Keeps BRV_SOURCE_DIR in one string, built on the first call.
 */
#include <string>

namespace brevane::testutil {

const std::string& SourceDir() {
  static const std::string dir = BRV_SOURCE_DIR;
  return dir;
}

}  // namespace brevane::testutil
