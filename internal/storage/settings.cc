// Checking, masking and merging of storage settings by the type table.

#include "internal/storage/internal.h"
#include "internal/storage/types.h"

namespace brevane::storage {

SecretKeysFn SecretKeysHook;

namespace {

std::string Get(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The value a condition sees: the setting, or when it is empty the first non-empty default of a field
// with that key in the table.
std::string ConditionValue(const Settings& s, const std::string& key) {
  std::string v = Get(s, key);
  if (!v.empty()) return v;
  for (const auto& t : Types()) {
    for (const auto& f : t.fields) {
      if (f.key == key && !f.default_value.empty()) return f.default_value;
    }
  }
  return v;
}

}  // namespace

bool Applies(const Field& f, const Settings& settings) {
  for (const auto& [key, values] : f.show_if) {
    const std::string v = ConditionValue(settings, key);
    bool any = false;
    for (const auto& want : values) any = any || want == v;
    if (!any) return false;
  }
  return true;
}

base::Status Validate(const std::string& type, const Settings& settings) {
  const TypeDef* t = GetType(type);
  if (t == nullptr) return base::Fail(base::ErrorKind::kInvalid, "unsupported storage type: {}", type);
  for (const auto& f : t->fields) {
    if (f.required && Applies(f, settings) && TrimSpace(Get(settings, f.key)).empty()) {
      return base::Fail(base::ErrorKind::kInvalid, "missing required field: {}", f.label);
    }
  }
  if (type == "local") {
    // A relative folder would resolve against whatever directory the server was started in.
    const std::string path = TrimSpace(Get(settings, "path"));
    if (!path.starts_with('/'))
      return base::Fail(base::ErrorKind::kInvalid, "the path must be an absolute folder, e.g. /srv/backups");
  }
  if (type == "gdrive") {
    if (Get(settings, "auth_mode") == "service_account") {
      if (TrimSpace(Get(settings, "service_account_credentials")).empty()) {
        return base::Fail(base::ErrorKind::kInvalid, "Service Account JSON is required");
      }
    } else if (TrimSpace(Get(settings, "token")).empty()) {
      return base::Fail(base::ErrorKind::kInvalid, "no token yet: authorize with Google or paste a token");
    }
  }
  if ((type == "onedrive" || type == "dropbox") && TrimSpace(Get(settings, "token")).empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "no token yet: authorize or paste a token");
  }
  return base::Ok();
}

std::vector<Field> SecretFields(const std::string& type, const Settings& settings) {
  std::vector<Field> out;
  if (const TypeDef* t = GetType(type)) {
    for (const auto& f : t->fields) {
      if (f.secret && Applies(f, settings)) out.push_back(f);
    }
  }
  return out;
}

Settings Masked(const std::string& type, const Settings& settings) {
  const auto secret = SecretKeys(type);
  Settings out;
  for (const auto& [k, v] : settings) {
    out[k] = (secret.count(k) != 0 && !v.empty()) ? std::string(SecretUnchanged) : v;
  }
  return out;
}

Settings MergeSecrets(const std::string& type, const Settings& fresh, const Settings& stored) {
  const auto secret = SecretKeys(type);
  Settings out;
  for (const auto& [k, v] : fresh) {
    out[k] = (secret.count(k) != 0 && v == SecretUnchanged) ? Get(stored, k) : v;
  }
  return out;
}

base::Status RequireSecretsOnMove(const std::string& type, const Settings& fresh, const Settings& stored) {
  static const char* const kWhere[] = {"host",     "port",    "user",     "url",
                                       "endpoint", "account", "provider", "username"};
  static const char* const kTrust[] = {"no_check_certificate", "insecure", "skip_verify",
                                       "insecure_skip_verify"};
  bool moved = false;
  for (const char* k : kWhere) moved = moved || TrimSpace(Get(fresh, k)) != TrimSpace(Get(stored, k));
  for (const char* k : kTrust) moved = moved || (on(Get(fresh, k)) && !on(Get(stored, k)));
  if (!moved) return base::Ok();
  std::set<std::string> keys = SecretKeys(type);
  if (keys.empty() && SecretKeysHook) keys = SecretKeysHook(type);
  for (const auto& k : keys) {
    if (Get(fresh, k) == SecretUnchanged && !Get(stored, k).empty()) {
      return base::Fail(
          base::ErrorKind::kInvalid,
          "re-enter the password / secret key when changing host/URL/endpoint/user or turning off "
          "certificate checks");
    }
  }
  return base::Ok();
}

}  // namespace brevane::storage
