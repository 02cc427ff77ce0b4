// The stand-in as a program of its own, for checking it by hand with tsql:
//   mssql_standin --port 14330 --encryption required --login sa:secret
//     --backup-dir /tmp/bk --database Sales --answer "SELECT 1=1"
// It prints the port and the CA certificate's file, then serves until it is interrupted.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/mssqlstandin/standin.h"

using namespace brevane::mssqlstandin;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int port = 0;
  std::vector<std::string> databases, answers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") {
      port = std::stoi(v);
    } else if (k == "--encryption") {
      opt.encryption = v == "required" ? Encryption::kRequired : v == "off" ? Encryption::kOff : Encryption::kNotSupported;
    } else if (k == "--login") {
      auto c = v.find(':');
      opt.logins.push_back({v.substr(0, c), c == std::string::npos ? "" : v.substr(c + 1)});
    } else if (k == "--backup-dir") {
      opt.backup_dir_local = v;
    } else if (k == "--database") {
      databases.push_back(v);
    } else if (k == "--answer") {
      answers.push_back(v);
    } else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  Server server(opt);
  for (const auto& d : databases) server.AddDatabase({.name = d});
  for (const auto& a : answers) {
    auto eq = a.rfind('=');
    server.On(a.substr(0, eq), Reply::Scalar(a.substr(eq + 1)));
  }
  server.Start(port);
  printf("port %d\nca %s\n", server.port(), server.CACertFile().c_str());
  fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) usleep(100000);
  for (const auto& c : server.Calls()) printf("%s %s\n", c.expected ? "answered" : "UNEXPECTED", c.text.c_str());
  server.Stop();
  return 0;
}
