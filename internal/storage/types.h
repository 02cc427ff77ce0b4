#pragma once
// The storage type table (the eleven kinds of storage a user can configure, with the settings their
// forms ask for) and the rules that check, mask and merge a storage's settings by it. The record
// types TypeDef, Field and Option also serve the notification channel table.
//
// The table is complete before main runs and never changes, so any thread may read it. The functions
// only read it and their arguments. SecretKeysHook is set once at start-up, before requests are served.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::storage {

// One choice of a "select" field.
struct Option {
  std::string value;
  std::string label;
};

// One setting of a form.
struct Field {
  std::string key;
  std::string label;
  std::string type;  // "text", "password", "textarea", "select", "bool" or "number"
  bool required = false;
  std::string default_value;  // JSON "default"
  std::vector<Option> options;
  std::string help;
  std::string placeholder;
  bool secret = false;
  // The field names where requests go (a host, URL, port, region, account or user, or how the
  // connection is secured): changing it makes the user enter the kept secrets again, so that they
  // never follow a storage or channel to somewhere else.
  bool destination = false;
  // The field applies when, for every key, that setting's value is one of the listed values.
  std::map<std::string, std::vector<std::string>> show_if;
};

// One row of a form type table.
struct TypeDef {
  std::string type;
  std::string label;
  std::string description;
  bool oauth = false;
  std::vector<Field> fields;
};

void to_json(nlohmann::ordered_json& j, const Option& o);
void to_json(nlohmann::ordered_json& j, const Field& f);
void to_json(nlohmann::ordered_json& j, const TypeDef& t);

using Settings = std::map<std::string, std::string>;

// The placeholder that stands for an already stored secret in maps sent to and from the browser.
inline constexpr std::string_view SecretUnchanged = "__SECRET_UNCHANGED__";

// The storage type table, in form order: local, s3, gdrive, onedrive, ftp, sftp, webdav, b2,
// azureblob, dropbox, rclone.
const std::vector<TypeDef>& Types();
inline const std::vector<TypeDef>& StorageTypes() { return Types(); }
// The row of a type (exact comparison), or null.
const TypeDef* GetType(std::string_view type);
// The keys of the type's secret fields, whatever their conditions; empty for an unknown type.
std::set<std::string> SecretKeys(std::string_view type);

// Set by the notification package at start-up: the secret keys of a channel type.
using SecretKeysFn = std::function<std::set<std::string>(const std::string& type)>;
extern SecretKeysFn SecretKeysHook;
// Set by the notification package at start-up: the row of a channel type, or null.
using TypeHookFn = std::function<const TypeDef*(const std::string& type)>;
extern TypeHookFn ChannelTypeHook;

// The check before a storage is saved: the first missing required field that applies, and the
// token rules of the cloud drives.
base::Status Validate(const std::string& type, const Settings& settings);
// The type's secret fields that apply to the settings, in table order.
std::vector<Field> SecretFields(const std::string& type, const Settings& settings);
// A copy for display: every non-empty secret value becomes SecretUnchanged.
Settings Masked(const std::string& type, const Settings& settings);
// The map to store after an edit: the new settings, with SecretUnchanged in a secret field replaced
// by the stored value.
Settings MergeSecrets(const std::string& type, const Settings& fresh, const Settings& stored);
// Refuses to carry a kept secret over to a storage (or channel) that now points elsewhere (a
// destination field of its type changed) or checks certificates no more. A type in neither table
// falls back to the common destination keys.
base::Status RequireSecretsOnMove(const std::string& type, const Settings& fresh, const Settings& stored);
base::Status RequireSecretsOnMove(const TypeDef& type, const Settings& fresh, const Settings& stored);

// Whether a value is a URL ("scheme://…") with a user name or password in its authority.
bool HasURLCredentials(std::string_view value);
// The value with the user information of such a URL replaced by SecretUnchanged.
std::string MaskURLCredentials(std::string_view value);
// Refuses settings in which a field that is not secret holds a URL with credentials:
// "<label>: a user name or password inside the URL is not accepted — put it in the fields for it".
base::Status RefuseURLCredentials(const TypeDef& type, const Settings& settings);

}  // namespace brevane::storage
