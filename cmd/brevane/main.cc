// The brevane program: one file for the server, the agent and the administrative commands.

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kVersion = "1.11.1";

void PrintHelp(std::FILE* out) {
  std::fprintf(out,
               "Usage: brevane [command] [flags]\n"
               "\n"
               "Commands:\n"
               "  version   print the version\n"
               "  help      print this help\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    std::printf("Brevane %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
    PrintHelp(stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown command %.*s\n\n", static_cast<int>(cmd.size()), cmd.data());
  PrintHelp(stderr);
  return 2;
}
