// The rclone configuration section of a storage, its per-operation file and the write-back of tokens
// that rclone refreshes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/json_read.h"
#include "internal/base/timeutil.h"
#include "internal/storage/internal.h"
#include "internal/store/store.h"

namespace brevane::storage {

namespace {

// A missing key reads as an empty string, so callers can't tell an unset setting from an empty
// one.
std::string Setting(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}
// For settings where surrounding blanks mean nothing. Passwords are read with Setting instead,
// because their blanks count.
std::string Trimmed(const Settings& s, const std::string& key) { return TrimSpace(Setting(s, key)); }

// Joins the pieces with nothing between them: "a\r\nb" becomes "ab". writeConfig puts each entry
// on one line, so a break left in a value would start a new entry or section there.
void RemoveLineBreaks(std::string& v) {
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
}

// Tries to compact text as JSON.
std::optional<std::string> Compact(std::string_view text) {
  // ordered_json keeps the members in the order of the text, and dump() without arguments writes
  // no whitespace. Text that doesn't parse throws, which ends as nullopt.
  try {
    return base::ParseJSON<nlohmann::ordered_json>(text).dump();
  } catch (...) {
    return std::nullopt;
  }
}

// The value of the last "token" line of a configuration text.
std::optional<std::string> TokenLine(std::string_view text) {
  // Each match overwrites the one before, so the last line wins, as it does when buildSection
  // reads a custom configuration.
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Only the first "=" separates name and value, so a token may itself contain "=".
    size_t eq = line.find('=');
    // The whole name must match: " token =x" counts, "access_token = x" does not.
    if (eq != std::string_view::npos && TrimSpace(line.substr(0, eq)) == "token")
      found = TrimSpace(line.substr(eq + 1));
  }
  return found;
}

// The configuration text with every "token" line replaced by one holding token (appended when none).
std::string WithTokenLine(std::string_view text, const std::string& token) {
  // Other lines, comments included, are copied unchanged and in place. Every token line gets the
  // new value, so it makes no difference which of several a reader takes.
  std::string out;
  bool replaced = false;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Remembers a final line without a line feed, so that the result doesn't gain one there.
    const bool last = lf == std::string_view::npos;
    text = last ? std::string_view() : text.substr(lf + 1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && TrimSpace(line.substr(0, eq)) == "token") {
      out += "token = " + token;
      replaced = true;
    } else {
      out += line;
    }
    if (!last) out += '\n';
  }
  if (!replaced) {
    // Ends an unfinished last line first; otherwise "type = drive" and the token would run
    // together on one line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "token = " + token + "\n";
  }
  return out;
}

}  // namespace

// Accepts a token pasted with text around it and returns it on one line. Text that isn't JSON is
// still returned, only without its whitespace.
std::string NormalizeToken(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return t;
  // Cuts from the first "{" to the last "}", which keeps nested objects whole. With the braces
  // missing or in the wrong order, as in "} x {", the text stays as it is.
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close)
    t = t.substr(open, close - open + 1);
  if (auto c = Compact(t)) return *c;
  std::erase_if(
      t, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
  return t;
}

// Unlike NormalizeToken this never cuts text away. If parsing fails, only the line breaks go and
// blanks stay: " not\r\njson " becomes " notjson ".
std::string compactJSON(std::string_view text) {
  if (auto c = Compact(TrimSpace(text))) return *c;
  std::string out(text);
  RemoveLineBreaks(out);
  return out;
}

// Whatever can't be read yields the epoch, so a token without a usable expiry compares as older
// than one that expires after 1970. syncToken relies on this order.
std::chrono::system_clock::time_point tokenExpiry(std::string_view token) {
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(token);
    if (!j.is_object()) return {};
    auto it = j.find("expiry");
    if (it == j.end() || !it->is_string()) return {};
    auto t = base::ParseRFC3339(it->get<std::string>());
    return t ? *t : std::chrono::system_clock::time_point{};
  } catch (...) {
    return {};
  }
}

// Translates the stored settings into rclone's option names and a root path. Entries set directly
// appear even when blank, while those set through the two helpers appear only with a value. It may
// run rclone to obscure passwords, and a failure there ends the build.
base::Result<Manager::Section> Manager::buildSection(const std::string& type, const Settings& s,
                                                     const std::string& rclone_path) {
  Section out;
  auto& e = out.entries;
  // Leaving a blank option out lets rclone use its own default instead of an empty value.
  auto if_set = [&](const std::string& name, const std::string& key) {
    std::string v = Trimmed(s, key);
    if (!v.empty()) e[name] = v;
  };
  // rclone expects passwords in its configuration in obscured form. The setting is not trimmed,
  // since blanks at either end belong to the password.
  auto obscured = [&](const std::string& name, const std::string& key) -> base::Status {
    std::string v = BRV_TRY(obscure(rclone_path, Setting(s, key)));
    if (!v.empty()) e[name] = v;
    return base::Ok();
  };
  if (type == "s3") {
    e["type"] = "s3";
    std::string provider = Trimmed(s, "provider");
    if (provider.empty()) provider = "AWS";
    e["provider"] = provider;
    // Without an access key, env_auth makes rclone look for credentials in its environment. The
    // secret is written only together with an id.
    if (std::string id = Trimmed(s, "access_key_id"); !id.empty()) {
      e["env_auth"] = "false";
      e["access_key_id"] = id;
      e["secret_access_key"] = Trimmed(s, "secret_access_key");
    } else {
      e["env_auth"] = "true";
    }
    std::string region = Trimmed(s, "region");
    // A configured region wins; "auto" only fills the gap for this provider.
    if (region.empty() && provider == "Cloudflare") region = "auto";
    if (!region.empty()) e["region"] = region;
    if_set("endpoint", "endpoint");
    if_set("storage_class", "storage_class");
    if_set("server_side_encryption", "sse");
    if (isTrue(Setting(s, "force_path_style"))) e["force_path_style"] = "true";
    if (isTrue(Setting(s, "no_check_bucket"))) e["no_check_bucket"] = "true";
    e["chunk_size"] = "64M";
    e["upload_concurrency"] = "4";
    std::string bucket = Trimmed(s, "bucket");
    // rclone takes the first part of the path as the bucket, so without this check the prefix
    // would end up in that place.
    if (bucket.empty()) return base::Fail(base::ErrorKind::kInvalid, "bucket is missing");
    out.root = joinRel(bucket, Trimmed(s, "prefix"));
  } else if (type == "b2") {
    e["type"] = "b2";
    e["account"] = Trimmed(s, "account");
    e["key"] = Trimmed(s, "key");
    // Without this, rclone only hides deleted files on B2 and keeps their old versions.
    e["hard_delete"] = "true";
    out.root = joinRel(Trimmed(s, "bucket"), Trimmed(s, "prefix"));
  } else if (type == "ftp") {
    e["type"] = "ftp";
    e["host"] = Trimmed(s, "host");
    e["user"] = Trimmed(s, "user");
    if_set("port", "port");
    BRV_TRY(obscured("pass", "pass"));
    // The two modes exclude each other. Another value, such as "none", sets neither option and
    // leaves the connection unencrypted.
    std::string tls = Trimmed(s, "tls");
    if (tls == "explicit") e["explicit_tls"] = "true";
    if (tls == "implicit") e["tls"] = "true";
    if (isTrue(Setting(s, "no_check_certificate"))) e["no_check_certificate"] = "true";
    out.root = Trimmed(s, "folder");
  } else if (type == "sftp") {
    e["type"] = "sftp";
    e["host"] = Trimmed(s, "host");
    e["user"] = Trimmed(s, "user");
    if_set("port", "port");
    BRV_TRY(obscured("pass", "pass"));
    if (std::string pem = Trimmed(s, "key_pem"); !pem.empty()) {
      // rclone wants the key on one line with a backslash and an "n" for each break. This must
      // happen before the clean-up at the end of the method, which would delete the real breaks
      // and join the key's lines.
      std::string one;
      for (size_t i = 0; i < pem.size(); ++i) {
        // Skips the CR of a CRLF pair, so the pair gives one escaped break.
        if (pem[i] == '\r' && i + 1 < pem.size() && pem[i + 1] == '\n') continue;
        if (pem[i] == '\n') {
          one += "\\n";
        } else {
          one += pem[i];
        }
      }
      e["key_pem"] = one;
    }
    BRV_TRY(obscured("key_file_pass", "key_file_pass"));
    e["disable_hashcheck"] = "true";
    out.root = Trimmed(s, "folder");
  } else if (type == "gdrive") {
    e["type"] = "drive";
    std::string scope = Trimmed(s, "scope");
    e["scope"] = scope.empty() ? "drive" : scope;
    if_set("client_id", "client_id");
    if_set("client_secret", "client_secret");
    // The two ways to sign in exclude each other: with a service account, a stored token is
    // ignored.
    if (Trimmed(s, "auth_mode") == "service_account") {
      e["service_account_credentials"] = compactJSON(Trimmed(s, "service_account_credentials"));
    } else {
      e["token"] = NormalizeToken(Trimmed(s, "token"));
    }
    if_set("team_drive", "team_drive");
    if_set("root_folder_id", "root_folder_id");
    e["chunk_size"] = "64M";
    out.root = Trimmed(s, "folder");
  } else if (type == "webdav") {
    e["type"] = "webdav";
    e["url"] = Trimmed(s, "url");
    std::string vendor = Trimmed(s, "vendor");
    e["vendor"] = vendor.empty() ? "other" : vendor;
    if_set("user", "user");
    BRV_TRY(obscured("pass", "pass"));
    out.root = Trimmed(s, "folder");
  } else if (type == "dropbox") {
    e["type"] = "dropbox";
    if_set("client_id", "client_id");
    if_set("client_secret", "client_secret");
    e["token"] = NormalizeToken(Trimmed(s, "token"));
    out.root = Trimmed(s, "folder");
  } else if (type == "onedrive") {
    e["type"] = "onedrive";
    if_set("client_id", "client_id");
    if_set("client_secret", "client_secret");
    e["token"] = NormalizeToken(Trimmed(s, "token"));
    if_set("drive_id", "drive_id");
    std::string dt = Trimmed(s, "drive_type");
    e["drive_type"] = dt.empty() ? "personal" : dt;
    std::string region = Trimmed(s, "region");
    // "global" is rclone's own default, so it needs no entry.
    if (!region.empty() && region != "global") e["region"] = region;
    out.root = Trimmed(s, "folder");
  } else if (type == "azureblob") {
    e["type"] = "azureblob";
    if_set("account", "account");
    if_set("key", "key");
    if_set("sas_url", "sas_url");
    out.root = joinRel(Trimmed(s, "container"), Trimmed(s, "prefix"));
  } else if (type == "rclone") {
    // Reads the user's own INI text. Section headers are skipped, so the entries of all sections
    // land in one map, and a repeated name keeps its last value.
    const std::string text = Setting(s, "config");
    std::string_view cfg = text;
    while (!cfg.empty()) {
      size_t lf = cfg.find('\n');
      std::string line = TrimSpace(cfg.substr(0, lf));
      cfg = lf == std::string_view::npos ? std::string_view() : cfg.substr(lf + 1);
      if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = TrimSpace(std::string_view(line).substr(0, eq));
      if (name.empty()) continue;
      // Splitting at the first "=" keeps later ones: "user = a = b" gives "a = b". The trim also
      // removes the CR of a CRLF line.
      e[name] = TrimSpace(std::string_view(line).substr(eq + 1));
    }
    if (e.find("type") == e.end()) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the rclone configuration is missing the line: type = ...");
    }
    out.root = Trimmed(s, "path");
  } else {
    return base::Fail(base::ErrorKind::kInvalid, "unsupported storage type: {}", type);
  }
  // Covers every branch, so no value can break out of its line in the file, wherever it came from.
  for (auto& [k, v] : e) RemoveLineBreaks(v);
  out.root = TrimSpace(out.root);
  while (!out.root.empty() && out.root.back() == '/') out.root.pop_back();
  return out;
}

// The name before the colon must match the section header that writeConfig writes. CleanRel keeps
// path below root: "../../../x" becomes "x".
base::Result<std::string> RcloneShared::remote(std::string_view path) const {
  const std::string rel = BRV_TRY(CleanRel(path));
  std::string out = "brevane:";
  // joinRel yields a path without a leading slash, so that of an absolute root is put back. On
  // SFTP "/srv/x" and "srv/x" are different folders, the second being relative to the login
  // directory.
  if (!root.empty() && root[0] == '/') out += '/';
  out += joinRel(root, rel);
  return out;
}

// Returns a copy made under the lock, because syncToken may replace the token meanwhile.
std::map<std::string, std::string> RcloneShared::Section() const {
  std::lock_guard lock(m.sync_mu());
  return section;
}

// Each call makes a new file, which on success stays on disk for the caller.
base::Result<std::string> RcloneShared::writeConfig() {
  std::string text = "[brevane]\n";
  {
    // The lock covers only the copy into text, so no other thread waits for the disk.
    std::lock_guard lock(m.sync_mu());
    for (const auto& [k, v] : section) text += k + " = " + v + "\n";  // std::map: byte order of names
  }
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string path = m.TmpDir() + "/op-" + std::to_string(rng() % 10000000000ULL) + ".conf";
    // O_EXCL refuses a name that already exists instead of overwriting another operation's file.
    // Mode 0600 applies from creation on, as the text holds credentials.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision is retried, at most 100 times; other errors end the call at once.
      if (errno == EEXIST && attempt < 100) continue;
      return base::Fail(base::OsError("open", path, errno));
    }
    // The mode is exact whatever the umask: rclone must be able to write a refreshed token back.
    (void)::fchmod(fd, 0600);
    base::FileWriter w(fd, path);
    auto st = base::WriteString(w, text);
    // Closing can report a write error that came late, so both results count, and a file that may
    // be incomplete is removed.
    auto closed = w.Close();
    if (!st || !closed) {
      ::unlink(path.c_str());
      return base::Fail(!st ? st.error() : closed.error());
    }
    return path;
  }
}

// Takes over a token that rclone refreshed in config_file, but only if it expires later than both
// the one in memory and the one in the store. When a check fails, it returns silently and changes
// nothing.
void RcloneShared::syncToken(const std::string& config_file) {
  std::string current;
  {
    std::lock_guard lock(m.sync_mu());
    auto it = section.find("token");
    if (it != section.end()) current = it->second;
  }
  // Storage types without a token, such as s3 or ftp, end here before the file is read.
  if (current.empty()) return;
  auto text = base::ReadFile(config_file);
  if (!text) return;
  auto line = TokenLine(*text);
  if (!line || *line == current) return;
  const std::string fresh = *line;
  const auto old_expiry = tokenExpiry(current);
  // Stays empty unless the new text is a JSON object, so a damaged line can't replace a working
  // token.
  std::optional<std::chrono::system_clock::time_point> new_expiry;
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(fresh);
    if (j.is_object()) new_expiry = tokenExpiry(fresh);
  } catch (...) {
  }
  // Strictly later: a token with the same expiry is not taken over.
  if (!new_expiry || *new_expiry <= old_expiry) return;

  // Held from reading the record to the last assignment, so that two backends of one manager can't
  // both compare with the old record and then overwrite each other.
  std::lock_guard lock(m.sync_mu());
  store::Store* cat = m.catalogue();
  if (cat == nullptr) return;
  // Reads the record anew, since another backend may have stored a later token after this section
  // was built.
  auto rec = cat->GetStorage(st.id);
  if (!rec) return;
  // A custom configuration keeps its token among its own lines: that is where the next section is
  // built from, so that is where the refreshed token must go.
  const bool custom = st.type == "rclone";
  std::string stored;
  if (custom) {
    stored = TokenLine(rec->config["config"]).value_or("");
  } else if (auto it = rec->config.find("token"); it != rec->config.end()) {
    stored = it->second;
  }
  // The stored token may still be in the form the user pasted, so it is normalized before its
  // expiry is read. If it expires at 01:00 and the new one at 00:30, the stored one stays.
  if (*new_expiry <= tokenExpiry(NormalizeToken(stored))) return;
  if (custom) {
    rec->config["config"] = WithTokenLine(rec->config["config"], fresh);
  } else {
    rec->config["token"] = fresh;
  }
  (void)cat->UpdateStorageConfig(st.id, rec->config);
  // The next writeConfig of this backend then starts from the new token.
  section["token"] = fresh;
}

}  // namespace brevane::storage
