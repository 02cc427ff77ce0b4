#pragma once
// The installer of the backup tools: what this host is (Platform, Detect), what the catalogue's
// servers, jobs and storages need (NeedOf), the installable components with their states
// (Components), and the installer that runs one installation job at a time (Installer): the
// distribution's packages on Linux, the vendors' zip archives on Windows.
//
// Every value that comes from the network (versions, URLs, checksums) is checked against a strict
// pattern before it is used, reaches a shell only as a positional parameter, and every download is
// checked against a checksum or key the vendor publishes; a download with nothing to check it by
// is refused unless an admin allowed it for that component.
//
// Threads: Platform and Component are plain values. One Installer serves many threads: one mutex
// guards its job (with its log) and the job's cancel function, and is never held while anything
// runs.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::store {
struct Server;
struct Job;
struct Storage;
}  // namespace brevane::store

namespace brevane::toolinstall {

// The host as the installer sees it. Every field is filled once and then only read.
struct Platform {
  std::string os;      // "windows" or "linux"
  std::string arch;    // "amd64", "arm64", …
  std::string family;  // "windows", "debian", "rhel", or empty for an unsupported distribution
  std::string distro;  // display name
  std::string codename;
  std::string release;
  bool root = false;
  std::string container;
  std::string tools_dir;  // the folder "tools" beside the program file (Windows installs)
  std::string work_dir;   // where a job's private folder is made; the system's temporary folder when empty
  int uid = 0;            // the process's user id (for the refusal text)

  // Whether one-click installation is possible here, and why not.
  std::pair<bool, std::string> CanInstall() const;
};
void to_json(nlohmann::ordered_json& j, const Platform& p);

// What /etc/os-release (text) says, as the family, display name, codename and release.
struct OSRelease {
  std::string family, distro, codename, release;
};
OSRelease ParseOSRelease(std::string_view text);

// This host: Linux facts from os_release_path (the system's file when empty), the process's user
// id, the container setting, and the tools folder beside the program file.
Platform Detect(const std::string& os_release_path = "");

// One installable package.
struct Component {
  std::string id;
  std::string kind;
  std::string label;
  std::string version;
  std::vector<std::string> tools;
  bool installed = false;
  bool available = true;
  std::string reason;
  bool recommended = false;
  std::string why;
  std::string note;
  // Why its install may need a download that nothing published checks (empty when none): it is
  // installed only when an admin allows that for it.
  std::string unverified;
};
void to_json(nlohmann::ordered_json& j, const Component& c);

// What the configuration needs, each collection in the order of the input lists.
struct Needs {
  std::map<std::string, std::vector<std::string>> mysql_series;
  std::map<std::string, std::vector<std::string>> mariadb_versions;
  std::map<std::string, std::vector<std::string>> xtra_series;
  std::vector<std::string> mariabackup_jobs;
  std::vector<std::string> mydumper_jobs;
  std::map<int, std::vector<std::string>> pg_majors;
  std::vector<std::string> rclone_storages;
  // Insertion order of the MariaDB versions (the newest is chosen among them).
  std::vector<std::string> mariadb_order;
};

// The tool registry as the components see it (implemented over engine::Tools by the callers).
class Have {
 public:
  struct Tool {
    bool found = false;
    bool mariadb = false;
    std::string version;
  };
  virtual ~Have() = default;
  virtual Tool Get(std::string_view name) = 0;
  // Whether that PostgreSQL program of exactly that major is installed.
  virtual bool PGExact(std::string_view name, int major) = 0;
};

Needs NeedOf(const std::vector<store::Server>& servers, const std::vector<store::Job>& jobs,
             const std::vector<store::Storage>& storages);
std::vector<Component> Components(Have& have, const Platform& platform, const Needs& needs);
// The ids to install for the configuration: recommended, not installed and available, in order.
std::vector<std::string> RecommendedIDs(const std::vector<Component>& components);

// Helpers of the component list (visible for tests).
std::string MySQLSeries(std::string_view version);
std::string XtraSeries(std::string_view version);
bool VersionLess(std::string_view a, std::string_view b);
std::string Names(std::vector<std::string> list);

// The vendors' sites and the keys the downloads are checked by: base URLs (scheme and host, a
// path of plain words allowed, no trailing "/"), HTTPS except to a loopback host. Defaults are the vendors'
// own; every entry can be set through the environment (BREVANE_TOOLS_SITE_<NAME>), which the tests use to
// point the installer at a stand-in site.
struct Sites {
  std::string rclone = "https://downloads.rclone.org";
  std::string mariadb = "https://downloads.mariadb.org";
  std::string mysql = "https://cdn.mysql.com";
  std::string edb = "https://get.enterprisedb.com";
  std::string github_api = "https://api.github.com";
  std::string github = "https://github.com";
  std::string percona = "https://repo.percona.com";
  std::string pgdg_apt = "https://apt.postgresql.org";
  std::string pgdg_archive = "https://apt-archive.postgresql.org";
  std::string pgdg_yum = "https://download.postgresql.org";
  std::string pgdg_web = "https://www.postgresql.org";
  // The fingerprint of the PostgreSQL project's repository signing key (40 upper-case hex digits).
  std::string pgdg_key_fingerprint = "B97B0AFCAA1A47F044F244A07FCC7D46ACCC4CF8";
};
// The sites with the environment's overrides; an override that is not a valid site is an error.
base::Result<Sites> SitesFromEnv();
// Host name of a base URL (for messages).
std::string SiteHost(std::string_view base);

// Strict shapes of values from the network, checked before any use.
bool SafeURL(std::string_view url);          // http(s) URL of plain characters; http only to loopback
bool SafeVersion(std::string_view version);  // digits and dots, "v" in front allowed
bool SafeSHA256(std::string_view hex);       // 64 hex digits

// What a job may do beyond the defaults: the component ids whose downloads may go unverified
// where the vendor publishes no checksum.
struct RunOptions {
  std::set<std::string> allow_unverified;
};

// One component's outcome.
struct Result {
  std::string id;
  bool ok = false;
  std::string error;
};
void to_json(nlohmann::ordered_json& j, const Result& r);

// The installation job: running, or the last one finished.
struct Job {
  bool running = false;
  std::vector<std::string> components;
  std::string by;
  std::chrono::system_clock::time_point started_at{};
  std::optional<std::chrono::system_clock::time_point> finished_at;
  std::vector<Result> results;
  std::vector<std::string> log;
  std::vector<std::string> allow_unverified;
};
// results and log are always lists (empty while there is nothing yet).
void to_json(nlohmann::ordered_json& j, const Job& job);

// "an installation is already running", recognised by identity.
const base::Error& ErrInstallRunning();

// The most a job may take.
inline constexpr std::chrono::hours kJobLimit{2};
// A download that receives nothing for this long ends (the scripts' curl calls too).
inline constexpr std::chrono::seconds kStallLimit{60};
// The most a vendor's archive of client programs can plausibly be (MySQL's, the largest, is about
// 300 MB), and an rclone archive (about 25 MB); a download beyond its cap is ended.
inline constexpr int64_t kMaxArchive = int64_t{1} << 30;
inline constexpr int64_t kMaxRcloneArchive = int64_t{256} << 20;
inline constexpr size_t kMaxLogLines = 4000;
// A longer output line is kept cut to this many bytes, followed by "…".
inline constexpr size_t kMaxLogLine = 4096;
// The result of each component of a job that a restart of the program ended.
inline constexpr const char* kInterrupted = "interrupted by a restart";

class Installer {
 public:
  explicit Installer(Platform platform) : platform_(std::move(platform)) {}
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Called after every background job has ended (outside the lock).
  std::function<void()> on_done;
  // Clocks (tests inject them): wall time for the job's times; the monotonic clock from which the
  // job's 2-hour deadline is counted.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<base::Context::Clock::time_point()> steady_now;
  // The sites; SitesFromEnv() when unset.
  std::optional<Sites> sites;
  // How long a download may go without a byte (tests shorten it).
  std::chrono::seconds stall_limit = kStallLimit;

  const Platform& platform() const { return platform_; }

  // Starts a background job for the chosen ids of components. Refusals, checked before anything
  // runs: the platform's reason, "unknown component %q", "%s cannot be installed here: %s",
  // "choose what to install", ErrInstallRunning.
  base::Status Start(const std::vector<Component>& components, const std::vector<std::string>& ids,
                     const std::string& by, const RunOptions& opts = {});
  // A copy of the current or last job; none before the first.
  std::optional<Job> Status();
  // Cancels the running job; false when none runs.
  bool Cancel();
  // Installs the components in turn, writing progress to out (the body of a job; the tools
  // command calls it directly). Never calls on_done.
  std::vector<Result> Run(const base::ContextPtr& ctx, const std::vector<Component>& components,
                          base::Writer& out, const RunOptions& opts = {});
  // Waits until no background job runs (tests, shutdown).
  void Wait();
  // At start, before any job: removes the job folders that an ended process left in the platform's
  // work folder and takes the record of its last job from there (tools-job.json); a job that was
  // still running then is shown finished, each component "interrupted by a restart". Does nothing
  // without a work folder (the system's temporary folder is shared).
  void Recover();

  // Appends a line to the current job's log, keeping the newest kMaxLogLines.
  void AddLine(std::string line);

 private:
  const Platform platform_;
  std::mutex mu_;
  std::optional<Job> job_;
  // Writes the job's record beside the job folders (a copy taken under the lock).
  void Save(const Job& job);
  base::ContextPtr cancel_;
  std::vector<std::thread> threads_;
};

// ---- the installers of one component (visible for tests) ----

// Everything one component's install needs.
struct InstallEnv {
  base::ContextPtr ctx;
  const Platform* platform = nullptr;
  const Sites* sites = nullptr;
  base::Writer* out = nullptr;
  std::string work;               // the job's private folder (0700)
  bool allow_unverified = false;  // for this component
  std::chrono::seconds stall = kStallLimit;
};

base::Status InstallWindows(const InstallEnv& env, const Component& c);
base::Status InstallLinux(const InstallEnv& env, const Component& c);
// Puts the newest rclone program into folder; gives its version.
base::Result<std::string> InstallRclone(const InstallEnv& env, const std::string& folder);

// A selector maps an archive member's name ("/"-separated) to the path it is written to; empty
// skips it.
using Selector = std::function<std::string(const std::string& member)>;
// Unpacks the selected members; members whose names hold "..", are absolute or name a drive, and
// targets that would leave their folder, are refused before anything is written. Gives the count.
base::Result<int> Unzip(const std::string& archive, const std::string& folder, const Selector& select,
                        base::Writer& out);
std::string StripTop(std::string_view name);
Selector RcloneSelector(const std::string& folder, std::string_view os);
Selector MySQLSelector(const std::string& folder);
Selector MariaDBSelector(const std::string& folder);
Selector PostgreSQLSelector(const std::string& folder);

// One file to disk with progress and SHA-256 against checksum; an empty checksum means the vendor
// publishes none (then allow_unverified must be set, else nothing is downloaded). At most max_bytes
// are taken (a larger announced length is refused before anything is written); a download without
// a byte for env.stall ends. Redirects are followed by hand: never from https to plain http, and to
// another host only for a file its published checksum checks; each one is logged.
base::Status Download(const InstallEnv& env, const std::string& url, const std::string& target,
                      const std::string& checksum, int64_t max_bytes = kMaxArchive);
base::Result<std::string> GetText(const base::ContextPtr& ctx, const std::string& url);

// A Linux script: the lines, run by bash as "$1", "$2", … with args; a line's echo shows the values.
struct Script {
  std::vector<std::string> lines;
  std::vector<std::string> args;
};
// The component's commands; mydumper_url and mydumper_sha256 may be empty (no package found).
base::Result<Script> LinuxScript(const Platform& p, const Sites& sites, const Component& c,
                                 const std::string& mydumper_url, const std::string& mydumper_sha256,
                                 bool allow_unverified);
// The text put ahead of every script.
const std::string& ScriptPrelude();
// Runs the prelude and the script through bash (inside a transient systemd unit when the program
// runs as a systemd service), output to out; work is the job's private folder.
// The scripts' downloads end after stall without a byte.
base::Status RunScript(const base::ContextPtr& ctx, base::Writer& out, const std::string& work,
                       const Script& s, std::chrono::seconds stall = kStallLimit);
// The lines as the log shows them: each trimmed, with the positional parameters filled in quoted.
std::vector<std::string> EchoLines(const Script& s);
// The newest mydumper release's package for this system: URL and SHA-256 (empty when the release
// publishes none).
base::Result<std::pair<std::string, std::string>> MydumperPackage(const base::ContextPtr& ctx,
                                                                  const Platform& p, const Sites& sites);

}  // namespace brevane::toolinstall
