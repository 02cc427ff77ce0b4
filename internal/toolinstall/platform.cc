// The host platform: operating system, distribution family and release, root, container.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/sysinfo/sysinfo.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace {

// Trailing blanks go first so that a closing quote is the last character when the quotes are
// checked: `"22.04"` followed by "\r" gives 22.04. Blanks inside the quotes stay.
std::string OSReleaseValue(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) v.pop_back();
  // The size check keeps a value that is a single quote character from counting as its own closing
  // pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// Compares whole blank-separated words, so "debian" is found in "ubuntu debian" but not inside a
// longer word.
bool HasWord(const std::string& list, std::string_view word) {
  std::istringstream in(list);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

// Fixed when the program is compiled: it tells what the binary was built for, without asking the
// running system.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> kv;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a value may hold more of them. When a key is repeated, its last
    // line wins.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = OSReleaseValue(line.substr(eq + 1));
  }
  OSRelease r;
  // ID_LIKE lets derivatives share their parent's family: ID=linuxmint with ID_LIKE="ubuntu
  // debian" becomes "debian". A missing key reads as an empty string, because the map's operator[]
  // adds it.
  std::string ids = kv["ID"] + " " + kv["ID_LIKE"];
  if (HasWord(ids, "debian") || HasWord(ids, "ubuntu")) {
    r.family = "debian";
  } else if (HasWord(ids, "rhel") || HasWord(ids, "fedora") || HasWord(ids, "centos")) {
    r.family = "rhel";
  }
  r.distro = !kv["PRETTY_NAME"].empty() ? kv["PRETTY_NAME"] : !kv["NAME"].empty() ? kv["NAME"] : kv["ID"];
  // The Ubuntu name comes first because a derivative's VERSION_CODENAME can name its own release,
  // which Ubuntu's package repositories don't know.
  r.codename = !kv["UBUNTU_CODENAME"].empty() ? kv["UBUNTU_CODENAME"] : kv["VERSION_CODENAME"];
  r.release = kv["VERSION_ID"];
  // Only plain words reach the package names and paths the installer builds from these.
  for (char ch : r.codename)
    if (!(ch >= 'a' && ch <= 'z') && !(ch >= '0' && ch <= '9')) r.codename.clear();
  for (char ch : r.release)
    if (!(ch >= '0' && ch <= '9') && ch != '.') r.release.clear();
  return r;
}

Platform Detect(const std::string& os_release_path) {
  Platform p;
  p.arch = BuildArch();
  p.container = sysinfo::Container();
#ifdef _WIN32
  p.os = "windows";
  p.family = "windows";
  p.distro = "Windows";
  p.root = true;
#else
  p.os = "linux";
  // Only the default path has a fallback. If nothing can be opened the text stays empty, so family
  // is empty, distro becomes "Linux" and CanInstall refuses.
  std::ifstream f(os_release_path.empty() ? "/etc/os-release" : os_release_path);
  if (!f && os_release_path.empty()) f.open("/usr/lib/os-release");
  std::stringstream text;
  text << f.rdbuf();
  OSRelease r = ParseOSRelease(text.str());
  p.family = r.family;
  p.distro = r.distro.empty() ? "Linux" : r.distro;
  p.codename = r.codename;
  p.release = r.release;
  // The effective id is what counts, so a run through sudo is root.
  p.uid = static_cast<int>(::geteuid());
  p.root = p.uid == 0;
#endif
  // The tools folder is where Windows installs go; a Linux install uses the system's folders.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && p.os == "windows") {
    auto resolved = std::filesystem::weakly_canonical(exe, ec);
    p.tools_dir = ((ec ? exe : resolved).parent_path() / "tools").string();
  }
  return p;
}

// The first matching refusal wins: a container is refused even for root, and an unsupported
// distribution is reported before missing root, since sudo would not help there.
std::pair<bool, std::string> Platform::CanInstall() const {
  if (!container.empty())
    return {false,
            "Brevane runs in a container: its tools come with the image (a newer tool is a newer image)"};
  if (os == "linux" && family.empty())
    return {
        false,
        "this Linux distribution is not supported: install the tools with its package manager (see below)"};
  if (os == "linux" && !root)
    return {false,
            fmt::format("Brevane runs as uid {}, not root: run sudo brevane tools install --recommended on "
                        "this server",
                        uid)};
  if (os == "linux" || os == "windows") return {true, ""};
  return {false, "one-click install is available on Linux and Windows"};
}

// Codename, release, container and tools_dir are left out when empty, while an empty family is
// still written. uid and work_dir are never included.
void to_json(nlohmann::ordered_json& j, const Platform& p) {
  j = nlohmann::ordered_json{{"os", p.os}, {"arch", p.arch}, {"family", p.family}, {"distro", p.distro}};
  if (!p.codename.empty()) j["codename"] = p.codename;
  if (!p.release.empty()) j["release"] = p.release;
  j["root"] = p.root;
  if (!p.container.empty()) j["container"] = p.container;
  if (!p.tools_dir.empty()) j["tools_dir"] = p.tools_dir;
}

}  // namespace brevane::toolinstall
