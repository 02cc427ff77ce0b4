// The storage type table and its JSON form.

#include "internal/storage/types.h"

#include <nlohmann/json.hpp>

namespace brevane::storage {

namespace {

std::vector<Option> Opts(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<Option> out;
  for (const auto& [value, label] : rows) out.push_back(Option{value, label});
  return out;
}

// Builders that keep each field of the table on one readable line.
struct F {
  Field f;
  F(const char* key, const char* label, const char* type) {
    f.key = key;
    f.label = label;
    f.type = type;
  }
  F& Required() {
    f.required = true;
    return *this;
  }
  F& Secret() {
    f.secret = true;
    return *this;
  }
  F& Destination() {
    f.destination = true;
    return *this;
  }
  F& Default(const char* v) {
    f.default_value = v;
    return *this;
  }
  F& Options(std::vector<Option> o) {
    f.options = std::move(o);
    return *this;
  }
  F& Help(const char* v) {
    f.help = v;
    return *this;
  }
  F& Placeholder(const char* v) {
    f.placeholder = v;
    return *this;
  }
  F& ShowIf(const char* key, std::vector<std::string> values) {
    f.show_if[key] = std::move(values);
    return *this;
  }
  operator Field() const { return f; }  // NOLINT: builder
};

std::vector<TypeDef> BuildTypes() {
  const Field folder = F("folder", "Base folder", "text")
                           .Help("Folder on the storage that holds the backups (created if missing).")
                           .Placeholder("mysql-backups");

  const auto s3_providers = Opts({{"AWS", "Amazon Web Services"},
                                  {"Cloudflare", "Cloudflare R2"},
                                  {"Minio", "MinIO"},
                                  {"Wasabi", "Wasabi"},
                                  {"DigitalOcean", "DigitalOcean Spaces"},
                                  {"Ceph", "Ceph"},
                                  {"Alibaba", "Alibaba OSS"},
                                  {"IDrive", "IDrive e2"},
                                  {"Linode", "Linode/Akamai"},
                                  {"Scaleway", "Scaleway"},
                                  {"Other", "Other (S3-compatible)"}});
  const auto s3_classes = Opts({{"", "Default"},
                                {"STANDARD", "STANDARD"},
                                {"STANDARD_IA", "STANDARD_IA"},
                                {"ONEZONE_IA", "ONEZONE_IA"},
                                {"INTELLIGENT_TIERING", "INTELLIGENT_TIERING"},
                                {"GLACIER_IR", "GLACIER_IR"}});
  const auto s3_sse = Opts({{"", "None"}, {"AES256", "AES256"}, {"aws:kms", "aws:kms"}});
  const auto drive_auth =
      Opts({{"oauth", "OAuth (Google account)"}, {"service_account", "Service Account (JSON)"}});
  const auto drive_scopes =
      Opts({{"drive", "drive (full access)"}, {"drive.file", "drive.file (only files created by the app)"}});
  const auto onedrive_types = Opts({{"personal", "OneDrive Personal"},
                                    {"business", "OneDrive for Business"},
                                    {"documentLibrary", "SharePoint Document Library"}});
  const auto onedrive_regions = Opts({{"global", "Global (default)"},
                                      {"us", "US Government"},
                                      {"de", "Germany"},
                                      {"cn", "China (21Vianet)"}});
  const auto ftp_tls = Opts({{"none", "None (plain FTP)"},
                             {"explicit", "Explicit TLS (FTPES)"},
                             {"implicit", "Implicit TLS (FTPS, port 990)"}});
  const auto webdav_vendors = Opts({{"nextcloud", "Nextcloud"},
                                    {"owncloud", "ownCloud"},
                                    {"sharepoint", "SharePoint"},
                                    {"rclone", "rclone serve"},
                                    {"other", "Other"}});

  std::vector<TypeDef> t;
  t.push_back(TypeDef{"local",
                      "Local directory / NFS",
                      "Stored on the server's disk (or a mounted NFS/SMB share). Fastest restores.",
                      false,
                      {F("path", "Path", "text")
                           .Required()
                           .Help("Absolute path on the server running Brevane.")
                           .Placeholder("/backup/mysql")}});
  t.push_back(TypeDef{"s3",
                      "Amazon S3 / S3-compatible",
                      "AWS S3, Cloudflare R2, MinIO, Wasabi, DigitalOcean Spaces, Backblaze S3, Ceph...",
                      false,
                      {F("provider", "Provider", "select").Destination().Default("AWS").Options(s3_providers),
                       F("access_key_id", "Access Key ID", "text")
                           .Destination()
                           .Help("Leave blank to use an IAM role / environment variables."),
                       F("secret_access_key", "Secret Access Key", "password").Secret(),
                       F("region", "Region", "text").Destination().Placeholder("ap-southeast-1"),
                       F("endpoint", "Endpoint", "text")
                           .Destination()
                           .Help("Required for providers other than AWS.")
                           .Placeholder("https://s3.example.com"),
                       F("bucket", "Bucket", "text").Required(),
                       F("prefix", "Prefix (folder in the bucket)", "text").Placeholder("mysql"),
                       F("storage_class", "Storage class", "select").Options(s3_classes),
                       F("sse", "Server-side encryption", "select").Options(s3_sse),
                       F("force_path_style", "Path-style URL (MinIO/Ceph)", "bool"),
                       F("no_check_bucket", "Don't check/create the bucket", "bool")
                           .Help("Enable if the key is not allowed to create buckets.")}});
  t.push_back(TypeDef{
      "gdrive",
      "Google Drive",
      "Personal Google Drive or a Shared Drive (Workspace). Supports OAuth or a service account.",
      true,
      {F("auth_mode", "Authentication", "select").Default("oauth").Options(drive_auth),
       F("client_id", "OAuth Client ID", "text")
           .ShowIf("auth_mode", {"oauth"})
           .Help("Created in the Google Cloud Console (Desktop app or Web type). Required for browser "
                 "authorization."),
       F("client_secret", "OAuth Client Secret", "password").Secret().ShowIf("auth_mode", {"oauth"}),
       F("token", "Token (JSON)", "textarea")
           .Secret()
           .ShowIf("auth_mode", {"oauth"})
           .Help("Click \"Authorize with Google\" to fetch it automatically, or paste the output of: rclone "
                 "authorize \"drive\""),
       F("service_account_credentials", "Service Account JSON", "textarea")
           .Secret()
           .ShowIf("auth_mode", {"service_account"})
           .Help("Service accounts have no storage quota of their own: use a Shared Drive or share a folder "
                 "with the service account."),
       F("scope", "Scope", "select").Default("drive").Options(drive_scopes),
       F("team_drive", "Shared Drive ID", "text").Help("ID of the Shared Drive (if used)."),
       F("root_folder_id", "Root folder ID", "text").Help("Optional: ID of the root folder."), folder}});
  t.push_back(TypeDef{
      "onedrive",
      "Microsoft OneDrive / SharePoint",
      "OneDrive Personal, OneDrive for Business, SharePoint document library.",
      true,
      {F("client_id", "Client ID (Azure App)", "text")
           .Help("App registration in Microsoft Entra ID. Required for browser authorization."),
       F("client_secret", "Client Secret", "password").Secret(),
       F("token", "Token (JSON)", "textarea")
           .Secret()
           .Help("Click \"Authorize with Microsoft\" or paste the output of: rclone authorize \"onedrive\""),
       F("drive_type", "Drive type", "select").Default("personal").Options(onedrive_types),
       F("drive_id", "Drive ID", "text").Help("Detected automatically after authorization if left blank."),
       F("region", "Region", "select").Destination().Default("global").Options(onedrive_regions), folder}});
  t.push_back(TypeDef{
      "ftp",
      "FTP / FTPS",
      "Plain FTP server or FTP over TLS.",
      false,
      {F("host", "Host", "text").Required().Destination(),
       F("port", "Port", "number").Default("21").Destination(),
       F("user", "Username", "text").Required().Destination(), F("pass", "Password", "password").Secret(),
       F("tls", "Encryption", "select").Destination().Default("none").Options(ftp_tls),
       F("no_check_certificate", "Skip TLS certificate verification", "bool"), folder}});
  t.push_back(
      TypeDef{"sftp",
              "SFTP (SSH)",
              "Store on another server over SSH/SFTP.",
              false,
              {F("host", "Host", "text").Required().Destination(),
               F("port", "Port", "number").Default("22").Destination(),
               F("user", "Username", "text").Required().Destination(),
               F("pass", "Password", "password").Secret().Help("Leave blank when using a private key."),
               F("key_pem", "Private key (PEM)", "textarea")
                   .Secret()
                   .Placeholder("-----BEGIN OPENSSH PRIVATE KEY-----"),
               F("key_file_pass", "Key passphrase", "password").Secret(), folder}});
  t.push_back(TypeDef{
      "webdav",
      "WebDAV / Nextcloud",
      "Nextcloud, ownCloud, SharePoint WebDAV, NAS (Synology/QNAP)...",
      false,
      {F("url", "URL", "text")
           .Required()
           .Destination()
           .Placeholder("https://cloud.example.com/remote.php/dav/files/user"),
       F("vendor", "Vendor", "select").Default("other").Options(webdav_vendors),
       F("user", "Username", "text").Destination(), F("pass", "Password", "password").Secret(), folder}});
  t.push_back(TypeDef{"b2",
                      "Backblaze B2",
                      "Backblaze B2 native API.",
                      false,
                      {F("account", "Key ID / Account ID", "text").Required().Destination(),
                       F("key", "Application Key", "password").Required().Secret(),
                       F("bucket", "Bucket", "text").Required(), F("prefix", "Prefix", "text")}});
  t.push_back(TypeDef{
      "azureblob",
      "Azure Blob Storage",
      "Microsoft Azure Blob container.",
      false,
      {F("account", "Storage account", "text").Destination(), F("key", "Account key", "password").Secret(),
       F("sas_url", "SAS URL (instead of a key)", "password").Secret(),
       F("container", "Container", "text").Required(), F("prefix", "Prefix", "text")}});
  t.push_back(TypeDef{
      "dropbox",
      "Dropbox",
      "Dropbox Personal / Business.",
      true,
      {F("client_id", "App key", "text"), F("client_secret", "App secret", "password").Secret(),
       F("token", "Token (JSON)", "textarea")
           .Secret()
           .Help("Click \"Authorize with Dropbox\" or paste the output of: rclone authorize \"dropbox\""),
       folder}});
  t.push_back(
      TypeDef{"rclone",
              "rclone (custom)",
              "Any backend rclone supports (70+): Mega, pCloud, Box, Swift, HDFS, SMB... Paste the "
              "configuration as key = value lines.",
              false,
              {F("config", "rclone configuration", "textarea")
                   .Required()
                   .Secret()
                   .Help("Contents of one section of rclone.conf (without the [name] line).")
                   .Placeholder("type = smb\nhost = 192.168.1.10\nuser = backup\npass = <obscured with "
                                "rclone obscure>"),
               F("path", "Path", "text").Placeholder("share/mysql-backups")}});
  return t;
}

}  // namespace

const std::vector<TypeDef>& Types() {
  static const std::vector<TypeDef> table = BuildTypes();
  return table;
}

const TypeDef* GetType(std::string_view type) {
  for (const auto& t : Types()) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

std::set<std::string> SecretKeys(std::string_view type) {
  std::set<std::string> keys;
  if (const TypeDef* t = GetType(type)) {
    for (const auto& f : t->fields) {
      if (f.secret) keys.insert(f.key);
    }
  }
  return keys;
}

void to_json(nlohmann::ordered_json& j, const Option& o) {
  j = nlohmann::ordered_json::object();
  j["value"] = o.value;
  j["label"] = o.label;
}

void to_json(nlohmann::ordered_json& j, const Field& f) {
  j = nlohmann::ordered_json::object();
  j["key"] = f.key;
  j["label"] = f.label;
  j["type"] = f.type;
  j["required"] = f.required;
  if (!f.default_value.empty()) j["default"] = f.default_value;
  if (!f.options.empty()) j["options"] = f.options;
  if (!f.help.empty()) j["help"] = f.help;
  if (!f.placeholder.empty()) j["placeholder"] = f.placeholder;
  j["secret"] = f.secret;
  if (!f.show_if.empty()) {
    auto& s = j["show_if"];
    s = nlohmann::ordered_json::object();
    for (const auto& [k, v] : f.show_if) s[k] = v;
  }
}

void to_json(nlohmann::ordered_json& j, const TypeDef& t) {
  j = nlohmann::ordered_json::object();
  j["type"] = t.type;
  j["label"] = t.label;
  j["description"] = t.description;
  j["oauth"] = t.oauth;
  j["fields"] = nlohmann::ordered_json::array();
  for (const auto& f : t.fields) j["fields"].push_back(f);
}

}  // namespace brevane::storage
