// The brevane program: one file for the server, the agent and the administrative commands.

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/service.h"
#include "internal/base/log.h"

namespace {

using brevane::cmd::kVersion;

// Picks the command from the first argument and turns its outcome into the exit code. Commands
// that return a Status go through ErrorLine, which gives 0, or prints the error and gives 1; those
// that return an int choose their own code. A named command gets the arguments after its name.
int ErrorLine(const brevane::base::Status& st) {
  if (st) return 0;
  std::fprintf(stderr, "error: %s\n", st.error().Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // No command, or a flag first: the server with every argument.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return brevane::cmd::ServeMain(args);
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") return brevane::cmd::ServeMain(rest);
  if (cmd == "user") {
    // UserCmd returns no status, so coming back from it counts as success.
    brevane::cmd::UserCmd(rest);
    return 0;
  }
  if (cmd == "setup-token") return ErrorLine(brevane::cmd::SetupTokenCmd(rest));
  if (cmd == "decode") return ErrorLine(brevane::cmd::DecodeCmd(rest));
  if (cmd == "agent") return brevane::cmd::AgentMain(rest);
  if (cmd == "tools") return ErrorLine(brevane::cmd::ToolsCmd(rest));
  if (cmd == "mcp") return brevane::cmd::McpMain(rest);
  if (cmd == "release") return ErrorLine(brevane::cmd::ReleaseCmd(rest));
  if (cmd == "update") return brevane::cmd::UpdateMain(rest);
  if (cmd == "update-restart") return brevane::cmd::service::UpdateRestartCmd(rest);
  if (cmd == "version") {
    std::printf("Brevane %s\n", kVersion);
    return 0;
  }
  if (cmd == "help") {
    brevane::cmd::Usage();
    return 0;
  }
  // An unknown word or an empty first argument ends here; 2 sets it apart from the 1 that
  // ErrorLine gives.
  brevane::cmd::Usage();
  return 2;
}
