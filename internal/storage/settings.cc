// Checking, masking and merging of storage settings by the type table.

#include <cctype>
#include <set>

#include "internal/storage/internal.h"
#include "internal/storage/types.h"

namespace brevane::storage {

// Checks settings against the type table and handles the secrets in them as they travel out to a
// form and back. Masked swaps stored secrets for the SecretUnchanged placeholder, and MergeSecrets
// puts the stored values back where that placeholder returns. RequireSecretsOnMove refuses the
// placeholder once the destination has changed; it has to see the fresh settings before they are
// merged, since merging removes the placeholders it looks for. The two hooks supply secret keys
// and types the table lacks, and either may be left unset.
SecretKeysFn SecretKeysHook;

namespace {

// A missing key reads as an empty string, so the checks below treat absent and empty alike.
std::string Get(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The value a condition sees: the setting, or when it is empty the first non-empty default of a field
// with that key in the table.
std::string ConditionValue(const Settings& s, const std::string& key) {
  std::string v = Get(s, key);
  if (!v.empty()) return v;
  // The search covers every type, not just the one the condition belongs to. If two types share a
  // key with different defaults, the earlier one in the table decides for both.
  for (const auto& t : Types()) {
    for (const auto& f : t.fields) {
      if (f.key == key && !f.default_value.empty()) return f.default_value;
    }
  }
  return v;
}

}  // namespace

// All conditions must hold, and each holds when any one of its values matches exactly. A field
// without conditions applies, while a condition with an empty list of values never holds.
bool Applies(const Field& f, const Settings& settings) {
  for (const auto& [key, values] : f.show_if) {
    const std::string v = ConditionValue(settings, key);
    bool any = false;
    for (const auto& want : values) any = any || want == v;
    if (!any) return false;
  }
  return true;
}

// Returns the first problem found. A required field hidden by its conditions is not demanded, and
// a value of only white space counts as missing.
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
    // Any mode other than "service_account", including none at all, needs a token.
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

// Returns copies of the secret fields that apply under these settings; an unknown type gives an
// empty list. Masked goes by SecretKeys instead, so it also covers secrets whose field is
// currently hidden.
std::vector<Field> SecretFields(const std::string& type, const Settings& settings) {
  std::vector<Field> out;
  if (const TypeDef* t = GetType(type)) {
    for (const auto& f : t->fields) {
      if (f.secret && Applies(f, settings)) out.push_back(f);
    }
  }
  return out;
}

// An empty secret stays empty, so a reader can tell "not set" from "set but hidden". Other values
// pass through the URL masking, which changes only those with credentials inside.
Settings Masked(const std::string& type, const Settings& settings) {
  const auto secret = SecretKeys(type);
  Settings out;
  for (const auto& [k, v] : settings) {
    out[k] = (secret.count(k) != 0 && !v.empty()) ? std::string(SecretUnchanged) : MaskURLCredentials(v);
  }
  return out;
}

// Only keys present in fresh survive. A secret sent as empty stays empty and so clears the stored
// one, and a placeholder with nothing stored behind it becomes empty.
Settings MergeSecrets(const std::string& type, const Settings& fresh, const Settings& stored) {
  const auto secret = SecretKeys(type);
  Settings out;
  for (const auto& [k, v] : fresh) {
    out[k] = (secret.count(k) != 0 && v == SecretUnchanged) ? Get(stored, k) : v;
  }
  return out;
}

namespace {

// Switches that turn certificate checks off: turning one on is a move too.
constexpr const char* kTrust[] = {"no_check_certificate", "insecure", "skip_verify", "insecure_skip_verify"};

// Refuses only a placeholder that would bring back a non-empty stored secret; a newly typed or
// cleared one passes.
base::Status RequireAgain(const std::set<std::string>& secret_keys, const Settings& fresh,
                          const Settings& stored) {
  for (const auto& k : secret_keys) {
    if (Get(fresh, k) == SecretUnchanged && !Get(stored, k).empty()) {
      return base::Fail(
          base::ErrorKind::kInvalid,
          "re-enter the password / secret key when changing host/URL/endpoint/user or turning off "
          "certificate checks");
    }
  }
  return base::Ok();
}

// Only a switch going from off to on counts; turning the checks back on needs no password.
bool TrustDropped(const Settings& fresh, const Settings& stored) {
  for (const char* k : kTrust)
    if (on(Get(fresh, k)) && !on(Get(stored, k))) return true;
  return false;
}

// Compares trimmed values, so stray spaces are not a move.
bool Changed(const Settings& fresh, const Settings& stored, const std::string& k) {
  return TrimSpace(Get(fresh, k)) != TrimSpace(Get(stored, k));
}

}  // namespace

// Asked only when the storage table does not know the type; a null answer leads on to the general
// list of keys.
TypeHookFn ChannelTypeHook;

// Changing the host while the password arrives as the placeholder is refused if a password is
// stored; with the password typed again the same change passes.
base::Status RequireSecretsOnMove(const TypeDef& type, const Settings& fresh, const Settings& stored) {
  bool moved = TrustDropped(fresh, stored);
  std::set<std::string> secrets;
  for (const auto& f : type.fields) {
    if (f.destination && Changed(fresh, stored, f.key)) moved = true;
    if (f.secret) secrets.insert(f.key);
  }
  if (!moved) return base::Ok();
  return RequireAgain(secrets, fresh, stored);
}

base::Status RequireSecretsOnMove(const std::string& type, const Settings& fresh, const Settings& stored) {
  if (const TypeDef* t = GetType(type)) return RequireSecretsOnMove(*t, fresh, stored);
  if (ChannelTypeHook) {
    if (const TypeDef* t = ChannelTypeHook(type)) return RequireSecretsOnMove(*t, fresh, stored);
  }
  // A type in neither table: the keys that name a destination in every table.
  static const char* const kWhere[] = {"host",    "port",     "user",     "url",    "endpoint",
                                       "account", "provider", "username", "server", "homeserver"};
  bool moved = TrustDropped(fresh, stored);
  for (const char* k : kWhere) moved = moved || Changed(fresh, stored, k);
  if (!moved) return base::Ok();
  std::set<std::string> keys = SecretKeys(type);
  // The hook is asked only when the storage table yields no secret keys for the type.
  if (keys.empty() && SecretKeysHook) keys = SecretKeysHook(type);
  return RequireAgain(keys, fresh, stored);
}

namespace {

// The authority of a "scheme://authority/…" value: its start and end; npos when it is no URL.
std::pair<size_t, size_t> Authority(std::string_view v) {
  const size_t sep = v.find("://");
  if (sep == std::string_view::npos || sep == 0) return {std::string_view::npos, 0};
  for (size_t i = 0; i < sep; ++i) {
    const char c = v[i];
    const bool ok =
        std::isalpha(static_cast<unsigned char>(c)) ||
        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {std::string_view::npos, 0};
  }
  const size_t start = sep + 3;
  size_t end = v.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = v.size();
  return {start, end};
}

}  // namespace

bool HasURLCredentials(std::string_view value) {
  const std::string v = TrimSpace(value);
  auto [start, end] = Authority(v);
  if (start == std::string_view::npos) return false;
  return std::string_view(v).substr(start, end - start).find('@') != std::string_view::npos;
}

std::string MaskURLCredentials(std::string_view value) {
  if (!HasURLCredentials(value)) return std::string(value);
  const std::string v = TrimSpace(value);
  auto [start, end] = Authority(v);
  const size_t at = std::string_view(v).substr(start, end - start).rfind('@') + start;
  return v.substr(0, start) + std::string(SecretUnchanged) + v.substr(at);
}

base::Status RefuseURLCredentials(const TypeDef& type, const Settings& settings) {
  for (const auto& f : type.fields) {
    // A secret field may hold such a URL, because Masked hides its value as a whole.
    if (f.secret) continue;
    if (HasURLCredentials(Get(settings, f.key)))
      return base::Fail(
          base::ErrorKind::kInvalid,
          "{}: a user name or password inside the URL is not accepted — put it in the fields for it",
          f.label);
  }
  return base::Ok();
}

}  // namespace brevane::storage
