// The install hints the system page shows for missing tools name the host's package manager:
// none of them pipes a downloaded script into a shell run as root.

#include <gtest/gtest.h>

#include <string>

#include "internal/engine/tools.h"

namespace brevane::engine {
namespace {

TEST(ToolsHintTest, NoHintPipesADownloadIntoAShell) {
  Tools tools([] { return std::map<std::string, std::string>{}; });
  ASSERT_EQ(Tools::Names().size(), 20u);
  for (const std::string& name : Tools::Names()) {
    const std::string hint = tools.Get(name).hint;
    SCOPED_TRACE(name + ": " + hint);
    EXPECT_FALSE(hint.empty());
    for (const char* bad : {"| sudo bash", "| bash", "| sh", "| sudo sh", "install.sh"})
      EXPECT_EQ(hint.find(bad), std::string::npos) << bad;
  }
  EXPECT_NE(tools.Get("rclone").hint.find("apt install rclone"), std::string::npos);
}

}  // namespace
}  // namespace brevane::engine
