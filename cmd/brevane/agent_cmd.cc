// The agent command: the same program on a database host that accepts no inbound connections. It
// reads its flags (with BREVANE_AGENT_* fallbacks and an env file), opens its log and runs the
// agent client until an interrupt or terminate signal.
//
// The client speaks only https/wss, plain http only to a loopback server: a link that sends the
// agent key and database passwords must not be readable or answerable by whoever sits in between.
// Instead of turning verification off, a self-signed server is trusted through -ca (its
// certificate file) or -pin (its SHA-256 fingerprint, shown on the Agents page).

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/update/state.h"

#if defined(BREVANE_HAVE_AGENT)
#include "internal/agent/agent.h"
#endif

namespace brevane::cmd {

namespace {

// The default allow list, as the agent package's own, for the help text of a build without it.
std::vector<std::string> AgentDefaultAllow() {
#if defined(BREVANE_HAVE_AGENT)
  return agent::DefaultAllowList();
#else
  return {"127.0.0.1:3306",
          "[::1]:3306",
          "unix:/var/run/mysqld/mysqld.sock",
          "unix:/run/mysqld/mysqld.sock",
          "unix:/var/lib/mysql/mysql.sock",
          "unix:/tmp/mysql.sock"};
#endif
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// A text variable applies only when it is not empty after trimming.
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : TrimBlanks(v);
}

// A switch variable is lowered, not trimmed, and on for exactly "1", "on", "yes" or "true".
bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

struct AgentFlags {
  std::string config;
  std::string server, key, allow, ca, pin, log, datadir, mssql_dir, state_dir;
  bool allow_physical = false;
};

std::string AgentUsage(const base::FlagSet& fs, const std::string& env_file) {
  return fmt::format(
      "Usage: brevane agent [flags]\n\n"
      "Runs on a database host that accepts no inbound connections: connects out to the Brevane server\n"
      "over HTTPS and opens only the database connections on its allow list. With -allow-physical it also\n"
      "runs physical backups with mariabackup or xtrabackup; with -allow-mssql-dir it moves SQL Server's\n"
      "backup files between that folder and the server. It updates itself to the server's version when the\n"
      "server says so, signed releases only, through the server. The server's certificate is checked: "
      "against the\n"
      "system's trusted certificates, the -ca file, or the -pin fingerprint shown on the Agents page.\n"
      "Each database port the server reaches through an agent listens on 127.0.0.1 of the server host,\n"
      "open to every local user there; the database's own login still applies.\n\n"
      "Flags (or BREVANE_AGENT_* variables in {}):\n{}",
      env_file, fs.Usage());
}

}  // namespace

std::string DefaultAgentEnvFile() { return config::JoinPath({config::WindowsRoot(), "agent.env"}); }
std::string DefaultAgentStateDir() { return config::JoinPath({config::WindowsRoot(), "agent"}); }

int AgentMain(const std::vector<std::string>& args) {
  AgentFlags f;
  f.config = DefaultAgentEnvFile();
  base::FlagSet fs("agent");
  fs.String("config", &f.config, "env file with the BREVANE_AGENT_* settings");
  fs.String("server", &f.server, "Brevane URL, e.g. https://brevane.example.com:6369 (BREVANE_AGENT_SERVER)");
  fs.String(
      "key", &f.key,
      "agent key from the Agents page (BREVANE_AGENT_KEY; prefer the env file: a key on the command line is "
      "visible to other users)");
  fs.String("allow", &f.allow,
            "database addresses this agent may connect to, comma separated: host:port or unix:/path "
            "(BREVANE_AGENT_ALLOW; default " +
                JoinComma(AgentDefaultAllow()) + ")");
  fs.String(
      "ca", &f.ca,
      "PEM file of the certificate (or its CA) to trust for the server instead of the system's, e.g. the "
      "server's self-signed tls/cert.pem (BREVANE_AGENT_CA)");
  fs.String(
      "pin", &f.pin,
      "SHA-256 fingerprint of the server's certificate to accept instead of a chain check, as the Agents "
      "page shows it (BREVANE_AGENT_PIN)");
  fs.String("log", &f.log, "also write the log to this file (BREVANE_AGENT_LOG)");
  fs.Bool("allow-physical", &f.allow_physical,
          "let Brevane run physical backups (mariabackup/xtrabackup) on this host and stream them back; the "
          "agent "
          "must be able to read the datadir (BREVANE_AGENT_ALLOW_PHYSICAL)");
  fs.String("datadir", &f.datadir,
            "datadir the Agents page reports as readable or not (BREVANE_AGENT_DATADIR; default "
            "/var/lib/mysql or the "
            "usual location)");
  fs.String("allow-mssql-dir", &f.mssql_dir,
            "SQL Server's backup folder on this host: Brevane may read the brevane-* files SQL Server writes "
            "there and "
            "write the ones it restores, nothing else (BREVANE_AGENT_MSSQL_DIR)");
  fs.String("state-dir", &f.state_dir,
            "where the agent keeps the versions it updates itself to (BREVANE_AGENT_STATE_DIR; default: the "
            "systemd service's StateDirectory, or " +
                DefaultAgentStateDir() + ")");
  fs.SetUsage([&] { std::fputs(AgentUsage(fs, f.config).c_str(), stderr); });
  base::ParseOrExit(fs, args);

  // The env file fills variables not yet in the environment; a key already there may stand in
  // for a file the agent may not read.
  if (auto st = config::LoadEnvFile(f.config); !st) {
    if (!(base::Is(st.error(), base::ErrorKind::kPermission) && std::getenv("BREVANE_AGENT_KEY") != nullptr))
      base::Fatalf("cannot read {}: {}", f.config, st.error().Message());
  }
  struct TextFlag {
    const char* flag;
    const char* env;
    std::string* dst;
  };
  for (const TextFlag& t : {TextFlag{"server", "BREVANE_AGENT_SERVER", &f.server},
                            {"key", "BREVANE_AGENT_KEY", &f.key},
                            {"allow", "BREVANE_AGENT_ALLOW", &f.allow},
                            {"ca", "BREVANE_AGENT_CA", &f.ca},
                            {"pin", "BREVANE_AGENT_PIN", &f.pin},
                            {"log", "BREVANE_AGENT_LOG", &f.log},
                            {"datadir", "BREVANE_AGENT_DATADIR", &f.datadir},
                            {"allow-mssql-dir", "BREVANE_AGENT_MSSQL_DIR", &f.mssql_dir},
                            {"state-dir", "BREVANE_AGENT_STATE_DIR", &f.state_dir}}) {
    if (fs.IsSet(t.flag)) continue;
    if (std::string v = EnvText(t.env); !v.empty()) *t.dst = v;
  }
  if (!fs.IsSet("allow-physical") && EnvSwitch("BREVANE_AGENT_ALLOW_PHYSICAL")) f.allow_physical = true;

  if (TrimBlanks(f.server).empty() || TrimBlanks(f.key).empty()) {
    std::fputs(AgentUsage(fs, f.config).c_str(), stderr);
    std::fputs("\nerror: the server URL and the agent key are required\n", stderr);
    return 2;
  }
  if (!f.ca.empty() && !f.pin.empty()) {
    std::fputs("error: give either -ca or -pin, not both\n", stderr);
    return 2;
  }

  std::vector<std::string> entries;
  if (f.allow.empty()) {
    entries = AgentDefaultAllow();
  } else {
    for (size_t at = 0;;) {
      size_t comma = f.allow.find(',', at);
      entries.push_back(f.allow.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
#if defined(BREVANE_HAVE_AGENT)
  auto allow = agent::ParseAllowList(entries);
  if (!allow) base::Fatalf("allow list: {}", allow.error().Message());
#endif

  std::unique_ptr<RotatingFile> log_file;
  if (!f.log.empty()) {
    auto lf = RotatingFile::Open(f.log, 10 << 20, 3);
    if (!lf) base::Fatal(lf.error().Message());
    log_file = std::move(*lf);
    RotatingFile* file = log_file.get();
    base::SetLogSink([file](std::string_view line) {
      base::WriteLogToStderr(line);
      (void)file->Write(base::AsBytes(line));
    });
  }
  if (std::getenv("BREVANE_AGENT_INSECURE") != nullptr)
    base::Logf(
        "BREVANE_AGENT_INSECURE is ignored: the server's certificate is always checked (use -ca or -pin)");

#if defined(BREVANE_HAVE_AGENT)
  // The self-update: a start of a new version not yet confirmed is counted, and after three failed
  // starts the previous version is put back and started instead.
  if (TrimBlanks(f.state_dir).empty()) f.state_dir = DefaultAgentStateDir();
  const std::string exe = ExecutablePath();
  std::vector<std::string> relaunch_args = {"agent"};
  relaunch_args.insert(relaunch_args.end(), args.begin(), args.end());
  auto su = std::make_shared<agent::SelfUpdate>();
  su->swap.dir = f.state_dir;
  su->swap.exe = exe;
  su->swap.running = exe;
  su->swap.version = kVersion;
  if (auto keys = TrustedUpdateKeys()) {
    su->swap.keys = *keys;
  } else {
    base::Logf("updates: {}", keys.error());
  }
  su->on_disk = {exe};
  // For tests only: a shorter wait for the new version's first contact than the 5 minutes.
  if (std::string w = EnvText("BREVANE_AGENT_TEST_HEALTH_WAIT"); !w.empty()) {
    if (auto d = base::ParseDuration(w); d && d->count() > 0)
      su->health_wait = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  su->boot = update::Boot::Start(f.state_dir, kVersion, exe);
  if (su->boot->RestartNeeded()) {
    if (auto r = Relaunch(exe, relaunch_args); !r) base::Fatal(r.error().Message());
    return 0;
  }
  if (su->boot->Active())
    base::Logf("updates: completing the update to Brevane {} (start {})", su->boot->Target(),
               su->boot->Attempts());
  if (su->boot->GaveUp()) {
    std::string reason = fmt::format("it failed to start {} times", su->boot->Attempts() - 1);
    base::Logf("updates: Brevane {} did not start ({}) \xe2\x80\x94 putting the previous version back",
               kVersion, reason);
    auto r = su->boot->Fail(reason);
    if (!r) base::Logf("updates: the rollback failed: {}", r.error());
    if (r && *r) {
      if (auto rl = Relaunch(exe, relaunch_args); !rl) base::Fatal(rl.error().Message());
      return 0;
    }
  }
  agent::Client client;
  client.update = su;
  client.server = TrimBlanks(f.server);
  client.key = TrimBlanks(f.key);
  client.allow = std::move(*allow);
  client.version = kVersion;
  client.ca_file = f.ca;
  client.pin_sha256 = f.pin;
  client.logf = [](const std::string& line) { base::Logf("{}", line); };
  client.allow_physical = f.allow_physical;
  client.datadir = f.datadir;
  client.mssql_dir = f.mssql_dir;

  auto stop = base::WithCancel(base::Background());
  base::Status st;
  {
    SignalStop signals(stop);
    base::Logf("Brevane agent {} \xe2\x80\x94 connecting to {}", kVersion, client.server);
    st = client.Run(stop);
  }
  if (!st && base::Is(st.error(), agent::ErrRestart())) {
    // The new program file (or the previous one, put back) takes this process's place.
    if (auto r = Relaunch(exe, relaunch_args); !r) base::Fatal(r.error().Message());
    base::SetLogSink(nullptr);
    return 0;
  }
  if (!st) base::Fatal(st.error().Message());
  base::SetLogSink(nullptr);
  return 0;
#else
  base::Fatal("this build of Brevane was made without the agent package");
#endif
}

}  // namespace brevane::cmd
