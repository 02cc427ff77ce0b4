#pragma once
// Notifications: the event record, the brand, how an event looks, its renderings for the chat
// services and the notifier that fans an event out to the catalogue's channels.
//
// The runner's own event (internal/runner/notify.h) carries the same fields; the program entry
// adapts it with a few assignments (see README.md), so this package does not depend on the runner.
//
// Thread safety: Event and Brand are values; Notifier is safe for concurrent use (it keeps no state
// between calls except the deliveries in flight).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/storage/types.h"

namespace brevane::store {
class Store;
struct NotifyChannel;
}  // namespace brevane::store

namespace brevane::notify {

struct Digest;

// The instance name and logo.
struct Brand {
  std::string name_setting;  // instance_name exactly as stored
  std::string logo;          // PNG bytes; empty: the built-in logo

  // The name trimmed, or "Brevane".
  std::string Name() const;
  // An e-mail subject: "[name] text", or the text alone for the name "Brevane".
  std::string Subject(std::string_view text) const;
  // The sender name for Discord: Name(), or "Brevane" when Discord would refuse or misread it.
  std::string DiscordName() const;
  // The PNG to embed in e-mail.
  std::string EmailLogo() const;
};

// The built-in PNG logo.
const std::string& BuiltinLogo();

struct Event {
  std::string kind;    // "backup", "restore", "verify", "binlog", "drill", "test", "stale", ...
  std::string status;  // "success", "partial", "failed", "recovered"
  std::string title;
  std::map<std::string, std::string> fields;
  std::vector<std::string> order;  // the names of fields in the order first added
  std::string error;
  std::string url;
  base::TimePoint time{};  // zero: unset (Send stamps it)
  // The job the event is about: its stable id keys the job's incident at PagerDuty, so jobs of the
  // same name (or names cut alike) never close each other's incidents. 0: not about a job.
  int64_t job_id = 0;
  base::Zone zone = base::Zone::Local();
  Brand brand;

  // Sets a field: a new name is appended to order, an existing one keeps its place.
  void Add(std::string_view name, std::string_view value);

  // The JSON form (the generic webhook's body), encoded as all JSON the notifier sends.
  std::string JSON() const;
  bool HasLink() const;
  // "4 May 2026, 03:00 CEST" in the event's own zone.
  std::string When() const;
  // The web UI's notification settings page derived from url, or "".
  std::string ManageURL() const;
  // The plain-text rendering.
  std::string Text(std::string_view host) const;
  // The chat payloads (JSON texts) and the Telegram text.
  std::string Slack(std::string_view host) const;
  std::string Discord(std::string_view host) const;
  std::string Telegram() const;
};

// How an event looks.
struct Look {
  std::string kind;
  std::string status;
  std::string icon;
  std::string color;
  std::string tint;
  std::string line;
  std::string slack;
  int64_t discord = 0;
};
Look LookOf(const Event& e);
std::string KindLabel(std::string_view kind);

// One status pill of a field value such as "local=ok, offsite=failed".
struct Chip {
  std::string name;
  std::string status;
  std::string color;
};
std::vector<Chip> Chips(const std::string& value);

// Texts cut to at most n code points: the first n-1 and "…".
std::string Shorten(std::string_view s, size_t n);
std::string SlackEsc(std::string_view s);
std::string DiscordEsc(std::string_view s);
std::string HTMLEsc(std::string_view s);

// The channel type table: the five core types, then the further ones appended at start-up.
const std::vector<storage::TypeDef>& ChannelTypes();
const storage::TypeDef* ChannelType(std::string_view type);
// The keys of the type's secret fields; empty for a type not in the table.
std::set<std::string> SecretKeys(const std::string& type);
// Installs SecretKeys into the storage package's hook; called once at start-up.
void InstallSecretKeysHook();

// The Telegram Bot API base URL.
inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";
// The other fixed service addresses (base URLs without a trailing slash).
inline constexpr std::string_view kZaloAPI = "https://bot-api.zaloplatforms.com";
inline constexpr std::string_view kPushoverAPI = "https://api.pushover.net";
inline constexpr std::string_view kNtfyServer = "https://ntfy.sh";
inline constexpr std::string_view kPagerDutyUS = "https://events.pagerduty.com";
inline constexpr std::string_view kPagerDutyEU = "https://events.eu.pagerduty.com";

// A chat a Telegram or Zalo bot can post to.
struct Chat {
  std::string id;
  std::string name;
  std::string kind;
  bool operator==(const Chat&) const = default;
};

class Notifier {
 public:
  struct Options {
    // The services' base addresses; changed by tests only.
    std::string telegram_api = std::string(kTelegramAPI);
    std::string zalo_api = std::string(kZaloAPI);
    std::string pushover_api = std::string(kPushoverAPI);
    std::string ntfy_server = std::string(kNtfyServer);
    std::string pagerduty_us = std::string(kPagerDutyUS);
    std::string pagerduty_eu = std::string(kPagerDutyEU);
    std::chrono::milliseconds request_timeout{20000};
    std::chrono::milliseconds delivery_timeout{45000};
    // The limit of each channel's share of the scheduled digest.
    std::chrono::milliseconds digest_timeout{60000};
    // Deliveries running at the same time, over all events.
    int max_parallel = 64;
  };
  // store may be null: no channels, an empty brand.
  explicit Notifier(store::Store* store);
  Notifier(store::Store* store, Options options);
  // Waits for the deliveries in flight (each ends within the delivery time limit).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  const std::string& Host() const { return host_; }
  Brand CurrentBrand() const;

  // Stamps the event and starts one delivery task per channel that wants it; returns at once.
  void Send(Event event);
  // Delivers the test event to one channel now, whatever its switches say.
  base::Status Test(const base::ContextPtr& ctx, const store::NotifyChannel& channel);
  // Sends the weekly digest to one channel, which must be an e-mail channel; the brand is set
  // from the settings.
  base::Status SendDigest(const base::ContextPtr& ctx, const store::NotifyChannel& channel, Digest digest);
  // Sends the digest to every digest channel in turn, each within the digest time limit; a
  // failure is logged as "weekly digest to <channel>: <error>" and the next channel is served.
  void SendDigestAll(const base::ContextPtr& ctx, const Digest& digest);
  // The enabled e-mail channels whose "digest" setting is exactly "true", in catalogue order;
  // empty when the channels cannot be listed.
  std::vector<store::NotifyChannel> DigestChannels();
  // Blocks until no delivery is in flight.
  void Wait();
  // How many delivery threads have been started so far (never more than max_parallel).
  int DeliveryThreads() const;

  // The dispatch by channel type (used by Send's tasks and by Test).
  base::Status Deliver(const base::ContextPtr& ctx, const store::NotifyChannel& channel, const Event& event);

  // The chats a Telegram or Zalo channel's bot has seen lately, to fill in its chat ID; the
  // context bounds the whole lookup (Zalo waits up to 15 s for a message to arrive).
  base::Result<std::vector<Chat>> FindChats(const base::ContextPtr& ctx, const store::NotifyChannel& channel);

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Judges a successful answer's body.
  using Check = std::function<base::Status(std::string_view)>;

  // The one outbound request: an empty method is POST, an empty content type JSON. Errors name
  // the URL's scheme and host only; no path, query or header value shows in them.
  base::Status Request(const base::ContextPtr& ctx, std::string method, const std::string& url,
                       std::string content_type, const std::string& body, const Headers& extra,
                       const Check& check, std::chrono::milliseconds timeout = {});
  base::Status PostJSON(const base::ContextPtr& ctx, const std::string& url, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& secret, const Check& check = {});
  base::Status Dispatch(const base::ContextPtr& ctx, const store::NotifyChannel& channel, const Event& event);
  base::Status DeliverMore(const base::ContextPtr& ctx, const store::NotifyChannel& channel,
                           const Event& event);
  base::Status SendMatrix(const base::ContextPtr& ctx, const std::map<std::string, std::string>& config,
                          const Event& event);
  base::Status SendNtfy(const base::ContextPtr& ctx, const std::map<std::string, std::string>& config,
                        const Event& event);
  base::Result<std::string> GetUpdates(const base::ContextPtr& ctx, const std::string& url,
                                       const std::string& body, std::chrono::milliseconds timeout);

  store::Store* store_;
  Options opt_;
  std::string host_;
  // Runs queued deliveries on at most max_parallel threads, started as work arrives and joined
  // by the destructor.
  void Enqueue(std::function<void()> delivery);
  void Worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;       // work queued, or closing
  std::condition_variable idle_cv_;  // a delivery finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  int busy_ = 0;  // workers running a delivery
  bool closing_ = false;
};

// The signature header value of a body under a secret: "sha256=" and 64 lower-case hex digits.
std::string Signature(std::string_view body, std::string_view secret);
// The extra headers of a webhook channel's "headers" text.
std::vector<std::pair<std::string, std::string>> ParseHeaders(std::string_view text);
// The check of a "headers" text before the channel is saved: every line that is not blank is
// "Name: value" with a name that is an HTTP token (RFC 9110) and a value without control
// characters; the headers the transport sets itself (Host, Content-Length, Transfer-Encoding,
// Connection) are refused.
base::Status CheckHeaders(std::string_view text);
// The Telegram request body for a channel's configuration.
std::string TelegramBody(const Event& e, const std::map<std::string, std::string>& config);

}  // namespace brevane::notify
