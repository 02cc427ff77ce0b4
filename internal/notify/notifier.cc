// The notifier: fan-out of an event to the catalogue's channels, dispatch by channel type, the
// generic webhook with its signature, Telegram, e-mail and the test message.

#include <openssl/hmac.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/digest.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"

namespace brevane::notify {

namespace {

// The buffer starts zeroed and the call gets one byte less than its size, so the last byte stays
// NUL and a name cut to fit still ends properly. A failed call and an empty name both give the
// fallback text.
std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "unknown host";
  return buf;
}

// A missing key reads as an empty string, so callers treat an absent setting and a blank one
// alike.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// HMAC-SHA256 of the exact body bytes, written as "sha256=" and 64 lower-case hex digits, 71
// characters in all. The secret is used as given, blanks included, so a receiver must use the same
// untrimmed text.
std::string Signature(std::string_view body, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The bound includes text.size() because substr accepts that position: empty text and a trailing
  // line break each yield one last empty line, which has no colon and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (!name.empty()) {
        bool replaced = false;
        // A repeated name keeps its first position and takes the latest value. The comparison is
        // exact, so "X-A" and "x-a" stay two entries.
        for (auto& [k, v] : out)
          if (k == name) {
            v = value;
            replaced = true;
          }
        if (!replaced) out.emplace_back(name, value);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Strict check of the same text ParseHeaders reads; it stops at the first bad line and names it by
// number. Blank lines are accepted but still counted, so the number matches what the user sees in
// the text.
base::Status CheckHeaders(std::string_view text) {
  static const char* const kTransport[] = {"host", "content-length", "transfer-encoding", "connection"};
  size_t pos = 0;
  for (int line_no = 1; pos <= text.size(); ++line_no) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving past the end after the last line is what stops the loop, since pos equal to
    // text.size() still means one more line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Text with CRLF line ends leaves a CR on each line; it has to go before the control character
    // test below, which would refuse it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return base::Fail(base::ErrorKind::kInvalid, "extra headers, line {}: write it as \"Name: value\"",
                        line_no);
    const std::string name = Trim(line.substr(0, colon));
    bool token = !name.empty();
    // The cast keeps isalnum defined for bytes above 127, where a plain char may be negative. A
    // blank inside the name, as in "X Token", fails here.
    for (char ch : name) {
      const auto u = static_cast<unsigned char>(ch);
      token = token &&
              (std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos);
    }
    if (!token)
      return base::Fail(
          base::ErrorKind::kInvalid,
          "extra headers, line {}: {} is not a valid header name (letters, digits and !#$%&'*+-.^_`|~ "
          "only)",
          line_no, base::Quote(name));
    // Header names ignore case, so "HOST" must be caught as well; the message still shows the name
    // as typed.
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* t : kTransport)
      if (lower == t)
        return base::Fail(base::ErrorKind::kInvalid,
                          "extra headers, line {}: {} is set by Brevane itself and cannot be replaced",
                          line_no, name);
    // Tabs pass, and so do bytes of 128 and above, which keeps UTF-8 values usable.
    for (char ch : line.substr(colon + 1)) {
      const auto u = static_cast<unsigned char>(ch);
      if ((u < 32 && ch != '\t') || u == 127)
        return base::Fail(base::ErrorKind::kInvalid,
                          "extra headers, line {}: the value of {} holds a control character", line_no, name);
    }
  }
  return base::Ok();
}

// The sendMessage request. The thread id goes out as a JSON number, and only when the whole
// setting is an integer: " 42 " gives 42, while "abc" or a lone "-" leaves the member out and the
// message goes to the chat itself.
std::string TelegramBody(const Event& e, const std::map<std::string, std::string>& config) {
  nlohmann::json j = {{"chat_id", Get(config, "chat_id")},
                      {"text", e.Telegram()},
                      {"parse_mode", "HTML"},
                      {"disable_web_page_preview", true}};
  std::string thread = Trim(Get(config, "thread_id"));
  if (!thread.empty()) {
    size_t i = (thread[0] == '+' || thread[0] == '-') ? 1 : 0;
    // Checking all characters first matters because stoll would accept "42abc" as 42. With only a
    // sign, i equals the size and the test fails.
    bool digits = i < thread.size() && thread.find_first_not_of("0123456789", i) == std::string::npos;
    if (digits) {
      try {
        j["message_thread_id"] = std::stoll(thread);
      } catch (const std::exception&) {
        // Out of range: left out like any other unusable value.
      }
    }
  }
  return Encode(j);
}

Notifier::Notifier(store::Store* store) : Notifier(store, Options{}) {}

// The host name is read once here, so every message of this notifier carries the same one.
Notifier::Notifier(store::Store* store, Options options)
    : store_(store), opt_(std::move(options)), host_(HostName()) {}

// Deliveries already queued are finished before the threads are told to stop. No other thread may
// still call Send at this point.
Notifier::~Notifier() {
  Wait();
  {
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up. The lock is released before the joins because workers need it to leave.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void Notifier::Wait() {
  std::unique_lock lock(mu_);
  // Both parts are needed: an empty queue alone would overlook deliveries still running.
  idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

// Threads stay until destruction, so this is also the highest number in use so far.
int Notifier::DeliveryThreads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

// Queues a delivery and returns without waiting for it. With two threads both busy, one queued job
// exceeds zero idle threads and a third is started if the limit allows; with one idle, that thread
// takes it.
void Notifier::Enqueue(std::function<void()> delivery) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(delivery));
  // A new thread only when every one there is already busy, and never more than the limit.
  const size_t idle = workers_.size() - static_cast<size_t>(busy_);
  // A limit of zero or less still gives one thread, otherwise queued jobs would never run and Wait
  // would block forever.
  if (queue_.size() > idle && workers_.size() < static_cast<size_t>(std::max(1, opt_.max_parallel)))
    workers_.emplace_back([this] { Worker(); });
  cv_.notify_one();
}

void Notifier::Worker() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // The queue is tested rather than closing_, so jobs left at shutdown are still run.
    if (queue_.empty()) return;  // closing
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the removal, so Wait never sees an empty queue and no busy
    // thread while a job is in hand.
    ++busy_;
    lock.unlock();
    // An exception leaving a thread would end the process, and it would skip the decrement Wait
    // depends on.
    try {
      job();
    } catch (const std::exception& e) {
      base::Logf("notify: a delivery stopped on an internal error: {}", e.what());
    }
    lock.lock();
    --busy_;
    idle_cv_.notify_all();
  }
}

// Read anew for each message, so a changed name or logo applies without building a new notifier. A
// logo of another type than PNG is left out.
Brand Notifier::CurrentBrand() const {
  Brand b;
  if (store_ == nullptr) return b;
  b.name_setting = store_->GetSettings().instance_name;
  if (auto logo = store_->GetLogo(); logo && logo->type == "image/png") b.logo = logo->data;
  return b;
}

void Notifier::Send(Event event) {
  // An unset time is the default time point. A caller that sets the time must supply the zone too,
  // as both are filled in only together.
  if (event.time == base::TimePoint{}) {
    event.time = std::chrono::system_clock::now();
    event.zone = base::Zone::Local();
  }
  if (store_ == nullptr) return;
  auto channels = store_->ListChannels();
  if (!channels) {
    // A failure alert that cannot find its channels must at least reach the log.
    base::Logf("notify: cannot list the channels for \"{}\": {}", event.title, channels.error().Message());
    return;
  }
  event.brand = CurrentBrand();
  // One read-only event serves all the jobs and lives until the last of them is done.
  auto shared = std::make_shared<const Event>(std::move(event));
  for (auto& ch : *channels) {
    if (!ch.enabled) continue;
    // Only "success" follows on_success; "partial", "failed", "recovered" and unknown statuses
    // follow on_failure.
    if (shared->status == "success" ? !ch.on_success : !ch.on_failure) continue;
    // The channel is moved into the job because Send returns before it runs. The plain this
    // pointer holds because the destructor waits for the queue.
    Enqueue([this, shared, ch = std::move(ch)] {
      // The delivery's time limit counts from its start, not from its place in the queue.
      auto ctx = base::WithTimeout(base::Background(), opt_.delivery_timeout);
      if (auto st = Deliver(ctx, ch, *shared); !st)
        base::Logf("notify {} ({}): {}", ch.name, ch.type, st.error().Message());
      ctx->Cancel();
    });
  }
}

// Runs on the caller's thread and hands back the error instead of logging it. The enabled,
// on_success and on_failure switches are not consulted, so a channel can be tried before it is
// turned on.
base::Status Notifier::Test(const base::ContextPtr& ctx, const store::NotifyChannel& channel) {
  Event e;
  e.kind = "test";
  e.status = "success";
  e.title = "Notifications work";
  e.time = std::chrono::system_clock::now();
  e.zone = base::Zone::Local();
  e.brand = CurrentBrand();
  e.Add("Channel", channel.name);
  e.Add("Sent from", host_);
  e.Add("Time", base::FormatTime(e.time, "%Y-%m-%d %H:%M:%S", e.zone));
  return Deliver(ctx, channel, e);
}

// The digest is taken by value because its brand is overwritten here.
base::Status Notifier::SendDigest(const base::ContextPtr& ctx, const store::NotifyChannel& channel,
                                  Digest digest) {
  if (channel.type != "email")
    return base::Fail(base::ErrorKind::kInvalid, "the weekly digest is sent by email only");
  digest.brand = CurrentBrand();
  return SendEmail(ctx, channel.config, [&](const std::string& from, const std::vector<std::string>& to) {
    return digest.EmailMessage(from, to, host_);
  });
}

// Only the exact text "true" opts a channel in, and the success and failure switches play no part.
// A listing failure is logged and looks to the caller like no channels.
std::vector<store::NotifyChannel> Notifier::DigestChannels() {
  std::vector<store::NotifyChannel> out;
  if (store_ == nullptr) return out;
  auto channels = store_->ListChannels();
  if (!channels) {
    base::Logf("weekly digest: cannot list the channels: {}", channels.error().Message());
    return out;
  }
  for (auto& ch : *channels) {
    auto it = ch.config.find("digest");
    if (ch.enabled && ch.type == "email" && it != ch.config.end() && it->second == "true")
      out.push_back(std::move(ch));
  }
  return out;
}

// Channels are served one after another on the caller's thread; a failure is logged and the next
// one still gets its digest.
void Notifier::SendDigestAll(const base::ContextPtr& ctx, const Digest& digest) {
  for (const auto& ch : DigestChannels()) {
    // A fresh limit for each channel, so a slow server does not use up the time of those after it.
    auto c = base::WithTimeout(ctx, opt_.digest_timeout);
    if (auto st = SendDigest(c, ch, digest); !st)
      base::Logf("weekly digest to {}: {}", ch.name, st.error().Message());
    c->Cancel();
  }
}

// The signature is computed over the same string that is posted; serialising the event again could
// change bytes and break the receiver's check. An empty secret adds no signature header.
base::Status Notifier::PostJSON(const base::ContextPtr& ctx, const std::string& url, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& extra,
                                const std::string& secret, const Check& check) {
  Headers headers = extra;
  // Set after the extra headers, so it replaces one of the same name.
  if (!secret.empty()) headers.emplace_back("X-Brevane-Signature", Signature(body, secret));
  return Request(ctx, "POST", url, "application/json", body, headers, check);
}

// Chooses the payload and address by channel type; types not matched here go on to DeliverMore.
base::Status Notifier::Dispatch(const base::ContextPtr& ctx, const store::NotifyChannel& ch, const Event& e) {
  const auto& c = ch.config;
  if (ch.type == "email") return SendEmail(ctx, c, e, host_);
  if (ch.type == "slack") return PostJSON(ctx, Get(c, "webhook_url"), e.Slack(host_), {}, "");
  if (ch.type == "discord") return PostJSON(ctx, Get(c, "webhook_url"), e.Discord(host_), {}, "");
  if (ch.type == "webhook")
    return PostJSON(ctx, Get(c, "url"), e.JSON(), ParseHeaders(Get(c, "headers")), Get(c, "secret"));
  // Telegram can answer HTTP 200 with "ok": false, so the answer's body is checked too, and its
  // error gets the "telegram" prefix.
  if (ch.type == "telegram")
    return PostJSON(ctx, opt_.telegram_api + "/bot" + Trim(Get(c, "bot_token")) + "/sendMessage",
                    TelegramBody(e, c), {}, "", [](std::string_view answer) -> base::Status {
                      if (auto st = CheckOK(answer); !st)
                        return base::Fail(base::Error::Wrap(st.error(), "telegram"));
                      return base::Ok();
                    });
  return DeliverMore(ctx, ch, e);
}

}  // namespace brevane::notify
