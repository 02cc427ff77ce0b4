// The env file (config::LoadEnvFile) and the configuration read from the environment.
//
// The input is written to a file and loaded; a model of the format, written from its description,
// says which variables it sets to what, and the process environment must then differ from before
// by exactly those (the first assignment of a name wins, a name already set, even to the empty
// text, is never changed; a line longer than the limit ends the reading with an error and keeps
// what came before it). Then Config::ApplyEnv and Normalize must give what the variables say: texts
// as they are, the base URL without trailing slashes, the switches on for "1", "on", "yes" and
// "true" in any case, and a clean absolute data directory. The variables set are removed again
// after each run.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/path.h"
#include "internal/config/config.h"

extern char** environ;

namespace brevane::fuzz {
namespace {

std::string& EnvPath() {
  static std::string p;
  return p;
}

using Env = std::map<std::string, std::string>;

Env Snapshot() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The C environment ends a name and a value at their first NUL byte.
std::string CText(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

void ModelLine(std::string_view line, Env& env) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  line = Trim(line);
  if (line.empty() || line.front() == '#') return;
  if (line.starts_with("export ")) line.remove_prefix(7);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key = CText(Trim(line.substr(0, eq)));
  std::string_view value = Trim(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (key.empty() || env.contains(key)) return;
  env.emplace(key, CText(value));
}

// What loading the file makes of env; false when the reading ends with an error.
bool Model(std::string_view text, Env& env) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t len = (nl == std::string_view::npos ? text.size() : nl + 1) - start;
    if (len > config::kMaxEnvLine) return false;
    ModelLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), env);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return true;
}

bool SwitchOn(std::string_view v) {
  std::string s(Trim(v));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

void CheckConfig(const Env& env) {
  config::Config before = config::Default();
  config::Config c = before;
  c.ApplyEnv();
  auto text = [&](const char* name, const std::string& field, const std::string& was) {
    auto it = env.find(name);
    const bool set = it != env.end() && !it->second.empty();
    FUZZ_CHECK(field == (set ? it->second : was), "{} gave {:?}", name, field);
  };
  text("BREVANE_LISTEN", c.listen, before.listen);
  text("BREVANE_DATA_DIR", c.data_dir, before.data_dir);
  text("BREVANE_TLS_CERT", c.tls_cert, before.tls_cert);
  text("BREVANE_TLS_KEY", c.tls_key, before.tls_key);
  text("BREVANE_MASTER_KEY", c.master_key, before.master_key);
  text("BREVANE_LOG_FILE", c.log_file, before.log_file);
  if (auto it = env.find("BREVANE_BASE_URL"); it != env.end() && !it->second.empty()) {
    std::string want = it->second;
    while (!want.empty() && want.back() == '/') want.pop_back();
    FUZZ_CHECK(c.base_url == want, "BREVANE_BASE_URL gave {:?}", c.base_url);
  }
  auto flag = [&](const char* name, bool field, bool was) {
    auto it = env.find(name);
    const bool set = it != env.end() && !it->second.empty();
    FUZZ_CHECK(field == (set ? SwitchOn(it->second) : was), "{} gave {}", name, field);
  };
  flag("BREVANE_TLS_AUTO", c.tls_auto, before.tls_auto);
  flag("BREVANE_TRUST_PROXY", c.trust_proxy, before.trust_proxy);

  const std::string data_dir = c.data_dir;
  auto st = c.Normalize();
  FUZZ_CHECK(st.has_value(), "Normalize: {}", st.error().Message());
  FUZZ_CHECK(c.data_dir.starts_with('/'), "data directory {:?} is not absolute", c.data_dir);
  FUZZ_CHECK(base::CleanPath(c.data_dir) == c.data_dir, "data directory {:?} is not clean", c.data_dir);
  if (data_dir.starts_with('/')) FUZZ_CHECK(c.data_dir == base::CleanPath(data_dir), "absolute {:?} moved", data_dir);
  FUZZ_CHECK(!c.base_url.ends_with('/'), "base URL {:?} ends with a slash", c.base_url);
}

void Run(std::string_view text) {
  const Env before = Snapshot();
  {
    std::ofstream f(EnvPath(), std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(f.good(), "cannot write {}", EnvPath());
  }
  Env want = before;
  const bool want_ok = Model(text, want);
  base::Status st = config::LoadEnvFile(EnvPath());
  const Env after = Snapshot();

  FUZZ_CHECK(st.has_value() == want_ok, "LoadEnvFile: {} where the model says {}",
             st ? "ok" : st.error().Message(), want_ok ? "ok" : "too long a line");
  for (const auto& [k, v] : after) {
    auto it = want.find(k);
    FUZZ_CHECK(it != want.end(), "{:?} was set", k);
    FUZZ_CHECK(it->second == v, "{:?} is {:?}, the model says {:?}", k, v, it->second);
  }
  for (const auto& [k, v] : want) FUZZ_CHECK(after.contains(k), "{:?} was not set", k);

  CheckConfig(after);

  for (const auto& [k, v] : after) {
    if (!before.contains(k)) ::unsetenv(k.c_str());
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("BRV_FUZZ_TMP");
  if (base == nullptr || *base == '\0') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  brevane::fuzz::EnvPath() = std::string(base) + "/brv-envfile-fuzz-" + std::to_string(::getpid()) + ".env";
  // Names the seeds assign that are set already: the environment wins, even with an empty text.
  ::setenv("BREVANE_LISTEN", "127.0.0.1:7000", 1);
  ::setenv("BREVANE_LOG_FILE", "", 1);
  std::atexit([] { ::unlink(brevane::fuzz::EnvPath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevane::fuzz::Run(brevane::fuzz::AsText(data, size));
  return 0;
}
