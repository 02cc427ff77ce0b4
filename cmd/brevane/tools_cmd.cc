// The tools command: which backup tools this host has, which the configuration needs, and their
// installation through the tool installer.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/brevane/commands.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/engine/tools.h"
#include "internal/store/store.h"
#include "internal/toolinstall/registry.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::cmd {

namespace {

// At namespace scope because the signal handler is a lambda without captures. A volatile
// sig_atomic_t is a type that a handler may set while other code reads it.
volatile std::sig_atomic_t tools_signalled = 0;

constexpr const char* kToolsUsage =
    "Usage:\n"
    "  brevane tools [list]                       what can be installed here, what is installed, what the\n"
    "                                             servers, jobs and storages need\n"
    "  brevane tools install ID...                install components (IDs from \"brevane tools list\")\n"
    "  brevane tools install --recommended        install everything the configuration needs and lacks\n"
    "  brevane tools install ID --allow-unverified ID[,ID]\n"
    "                                             also allow those a download that nothing their vendor\n"
    "                                             publishes checks (it asks first)\n"
    "\n"
    "Linux: run as root (sudo); the tools come from the distribution and the vendors' repositories.\n"
    "Windows: the vendors' archives are unpacked into the \"tools\" folder next to brevane.exe.\n"
    "Options: -config FILE, -data-dir DIR (where Brevane's database is, to know what it needs)\n";

// Characters, not bytes, so that a label with "…" keeps its column.
size_t TextWidth(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have 10 as their top two bits and are skipped. The three bytes of "…"
  // therefore count as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A note that isn't empty means the needs could not be determined; overrides and needs are then
// left empty.
struct ToolNeeds {
  std::map<std::string, std::string> overrides;
  std::string note;
  toolinstall::Needs needs;
};

// Problems end up in the note instead of an error, so the list can still be printed on a host
// without a usable database.
ToolNeeds LookUpToolNeeds(const config::Config& cfg) {
  ToolNeeds out;
  std::string db = (std::filesystem::path(cfg.data_dir) / "brevane.db").string();
  std::error_code ec;
  // A path that can't be examined is treated like a missing database.
  if (!std::filesystem::exists(db, ec) || ec) {
    out.note = fmt::format("no Brevane database at {} (use -data-dir): nothing is marked as needed", db);
    return out;
  }
  auto st = OpenStoreErr(cfg);
  if (!st) {
    out.note =
        fmt::format("cannot read Brevane's database ({}): nothing is marked as needed", st.error().Message());
    return out;
  }
  auto servers = (*st)->ListServers();
  auto jobs = (*st)->ListJobs();
  auto storages = (*st)->ListStorages();
  // The three reads are made before any is judged, so the note can name each one that failed.
  std::vector<std::string> errs;
  if (!servers) errs.push_back(servers.error().Message());
  if (!jobs) errs.push_back(jobs.error().Message());
  if (!storages) errs.push_back(storages.error().Message());
  // One failed read discards the others too: needs worked out from part of the configuration would
  // look complete.
  if (!errs.empty()) {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "\n") + e;
    out.note = fmt::format("cannot read Brevane's configuration ({}): nothing is marked as needed", joined);
  } else {
    out.needs = toolinstall::NeedOf(*servers, *jobs, *storages);
    auto set = (*st)->GetSettings();
    out.overrides.insert(set.tool_paths.begin(), set.tool_paths.end());
  }
  (void)(*st)->Close();
  return out;
}

void PrintToolComponents(const std::vector<toolinstall::Component>& cs, const std::string& note,
                         const toolinstall::Platform& p) {
  std::printf("Backup tools on %s (%s/%s)\n", p.distro.c_str(), p.os.c_str(), p.arch.c_str());
  auto [can, reason] = p.CanInstall();
  if (!can) std::printf("One-click install is not possible here: %s\n", reason.c_str());
  if (!note.empty()) std::printf("%s\n", note.c_str());
  std::printf("\n");
  std::vector<std::vector<std::string>> rows = {{"ID", "STATE", "COMPONENT", "NEEDED BY"}};
  // Installed is tested first, so a tool that is present shows as installed even where it couldn't
  // be installed from here.
  for (const auto& c : cs)
    rows.push_back({c.id,
                    c.installed   ? "installed"
                    : c.available ? "missing"
                                  : "unavailable",
                    c.label, c.why});
  // The heading is among the rows measured. The fourth column is last and needs no padding, so its
  // width stays 0.
  std::vector<size_t> width(4, 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < 3; ++i) width[i] = std::max(width[i], TextWidth(r[i]));
  for (const auto& r : rows) {
    std::string line;
    // Two spaces separate the columns: in a column 9 wide, a text of 3 characters gets 8 spaces.
    // The padding is worked out here because printf's field widths count bytes.
    for (size_t i = 0; i < 3; ++i) line += r[i] + std::string(width[i] + 2 - TextWidth(r[i]), ' ');
    // A component that nothing needs has an empty last column, and the padding before it is then
    // trimmed.
    line += r[3];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  auto ids = toolinstall::RecommendedIDs(cs);
  if (!ids.empty()) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
    std::printf("\nNeeded and missing: %s\nInstall them: %sbrevane tools install --recommended\n",
                joined.c_str(), p.os == "linux" ? "sudo " : "");
  }
}

// Flushing on each write shows the installer's progress as it happens, even when the output goes
// to a pipe.
class ToolsStdout final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    // Through stdio, so that these lines and the command's own stay in order.
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
      return base::Fail(base::OsError("write", "/dev/stdout", errno));
    return {};
  }
};

}  // namespace

base::Status ToolsCmd(const std::vector<std::string>& args) {
  std::string sub = "list";
  std::vector<std::string> rest = args;
  // A first argument that starts with a dash is a flag, so "brevane tools -data-dir DIR" still
  // means list.
  if (!rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
    sub = rest[0];
    rest.erase(rest.begin());
  }
  if (sub == "help") {
    std::fputs(kToolsUsage, stdout);
    return {};
  }
  if (sub != "list" && sub != "install") {
    std::fputs(kToolsUsage, stderr);
    std::exit(2);
  }
  base::FlagSet fs("tools " + sub);
  bool recommended = false;
  std::string config_file = config::DefaultEnvFile(), data_dir;
  fs.Bool("recommended", &recommended, "install what the servers, jobs and storages need");
  std::string allow_text;
  fs.String("allow-unverified", &allow_text,
            "component ids (comma-separated) whose download may go unverified where the vendor publishes no "
            "checksum");
  fs.String("config", &config_file, "env file");
  fs.String("data-dir", &data_dir, "data directory");
  fs.SetUsage([] { std::fputs(kToolsUsage, stderr); });
  std::vector<std::string> ids;
  // Flags and ids may be mixed: parsing resumes after each id.
  while (true) {
    // Parsing stops at the first argument that isn't a flag, which is taken as an id before
    // parsing goes on. So "ID1 --recommended ID2" gives two ids and sets the flag.
    base::ParseOrExit(fs, rest);
    rest = fs.Args();
    if (rest.empty()) break;
    ids.push_back(rest[0]);
    rest.erase(rest.begin());
  }
  // The two options are put back into argument form for LoadConfig. The data directory is passed
  // on when one was given, so an empty value doesn't replace the configured one.
  std::vector<std::string> cfg_args = {"-config", config_file};
  if (!data_dir.empty()) {
    cfg_args.push_back("-data-dir");
    cfg_args.push_back(data_dir);
  }
  config::Config cfg = LoadConfig("tools", cfg_args);
  ToolNeeds needs = LookUpToolNeeds(cfg);
  toolinstall::Platform platform = toolinstall::Detect();
  auto overrides = needs.overrides;
  // The function holds its own copy of the configured tool paths, so the registry doesn't depend
  // on needs.
  auto registry = engine::NewTools([overrides] { return overrides; });
  auto have = toolinstall::HaveOf(*registry);
  auto components = toolinstall::Components(*have, platform, needs.needs);

  if (sub == "list") {
    if (!ids.empty() || recommended)
      return base::Fail(base::ErrorKind::kInvalid,
                        "\"brevane tools list\" takes no arguments: did you mean \"brevane tools install\"?");
    PrintToolComponents(components, needs.note, platform);
    return {};
  }
  // Checked after the list branch, so listing still works on a host where nothing can be
  // installed.
  auto [can, reason] = platform.CanInstall();
  // The reason is passed as an argument, not as the format, so braces in it are printed as they
  // are.
  if (!can) return base::Fail(base::ErrorKind::kInvalid, "{}", reason);
  if (recommended) {
    // These join any ids given by name; the loop below drops the duplicates.
    for (const auto& id : toolinstall::RecommendedIDs(components)) ids.push_back(id);
    if (ids.empty()) {
      // With a note, the empty list means that the needs are unknown, so it must not be reported
      // as everything being installed.
      if (!needs.note.empty()) return base::Fail(base::ErrorKind::kNotFound, "{}", needs.note);
      std::printf("Every tool the configuration needs is installed.\n");
      return {};
    }
  }
  if (ids.empty())
    return base::Fail(base::ErrorKind::kInvalid,
                      "name the components to install (see \"brevane tools list\"), or use --recommended");
  std::vector<toolinstall::Component> chosen;
  std::vector<std::string> taken;
  // The first mention of an id sets its place in the order. An unknown or unavailable id ends the
  // command here, before anything is installed.
  for (const auto& id : ids) {
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    taken.push_back(id);
    auto it = std::find_if(components.begin(), components.end(), [&](const auto& c) { return c.id == id; });
    if (it == components.end())
      return base::Fail(base::ErrorKind::kInvalid, "unknown component {} (see \"brevane tools list\")",
                        base::Quote(id));
    if (!it->available)
      return base::Fail(base::ErrorKind::kInvalid, "{} cannot be installed here: {}", it->label, it->reason);
    chosen.push_back(*it);
  }
  // A download that nothing published checks is taken only for the components named, once the
  // person at the terminal has read why and said yes.
  toolinstall::RunOptions opts;
  // For "a, b" the first pass takes "a" and moves to 2; the second takes " b", trims it and sets
  // the position to 5, past the length of 4. An empty text gives one empty piece, which is
  // skipped.
  for (size_t at = 0; at <= allow_text.size();) {
    size_t comma = allow_text.find(',', at);
    std::string id = allow_text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? allow_text.size() + 1 : comma + 1;
    while (!id.empty() && id.back() == ' ') id.pop_back();
    while (!id.empty() && id.front() == ' ') id.erase(0, 1);
    if (id.empty()) continue;
    // Looked up among the chosen components, so a misspelt id is an error instead of a permission
    // without effect.
    auto it = std::find_if(chosen.begin(), chosen.end(), [&](const auto& c) { return c.id == id; });
    if (it == chosen.end())
      return base::Fail(base::ErrorKind::kInvalid,
                        "--allow-unverified names {}, which is not among the components to install",
                        base::Quote(id));
    opts.allow_unverified.insert(id);
  }
  for (const auto& c : chosen) {
    if (c.unverified.empty()) continue;
    // The component stays chosen: it is still handed to the installer, without the permission.
    if (opts.allow_unverified.count(c.id) == 0) {
      std::printf(
          "note: %s may need a download that nothing published checks (%s): it is refused unless you add "
          "--allow-unverified %s\n",
          c.label.c_str(), c.unverified.c_str(), c.id.c_str());
      continue;
    }
    std::printf("%s: %s.\nIts download is then checked by nothing but the vendor's HTTPS site.\n",
                c.label.c_str(), c.unverified.c_str());
    std::printf("Allow an unverified download for %s? [y/N] ", c.id.c_str());
    // The prompt doesn't end in a newline, so without the flush it might not show before the read.
    std::fflush(stdout);
    char line[64] = {0};
    // End of input counts as an empty answer and so as a no, which makes an unattended run stop
    // here.
    std::string answer = std::fgets(line, sizeof line, stdin) != nullptr ? line : "";
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.erase(0, 1);
    for (auto& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Any answer but y or yes cancels the whole command, the other components included; nothing
    // has been installed yet.
    if (answer != "y" && answer != "yes") return base::Fail(base::ErrorKind::kCanceled, "cancelled");
  }

  // Interrupt and terminate cancel the installation. The handler only notes the signal (any of
  // the process's threads may take it); a thread turns the note into the cancellation.
  struct sigaction sa {};
  sa.sa_handler = [](int) { tools_signalled = 1; };
  sigemptyset(&sa.sa_mask);
  // The previous handlers are kept and put back once the installation is over.
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  auto ctx = base::WithCancel(base::Background());
  std::atomic<bool> over{false};
  // Looks at the flag every 100 ms, so a cancellation may start that much late. It ends after
  // cancelling or once over is set.
  std::thread waiter([&] {
    while (!over.load()) {
      if (tools_signalled) {
        ctx->Cancel();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  toolinstall::Installer installer(platform);
  ToolsStdout out;
  // Blocks until the installer is done; the waiter can cancel the context meanwhile.
  auto results = installer.Run(ctx, chosen, out, opts);
  // Set before the join, or without a signal the thread would loop on and the join would not
  // return. The join in turn has to come before the locals it refers to go out of scope.
  over.store(true);
  waiter.join();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  std::printf("\n");
  // Each result is printed before the command fails, so the user sees which components were
  // installed even when others were not.
  size_t failed = 0;
  for (const auto& r : results) {
    if (r.ok) {
      std::printf("  installed %s\n", r.id.c_str());
    } else {
      ++failed;
      std::printf("  FAILED    %s: %s\n", r.id.c_str(), r.error.c_str());
    }
  }
  std::printf("A running Brevane sees the new tools after \"Refresh\" on its System page (or a restart).\n");
  std::fflush(stdout);
  // One failure is enough for an error: with 1 of 3 failed the message reads "1 of 3 component(s)
  // failed".
  if (failed > 0)
    return base::Fail(base::ErrorKind::kToolFailed, "{} of {} component(s) failed", failed, results.size());
  return {};
}

}  // namespace brevane::cmd
