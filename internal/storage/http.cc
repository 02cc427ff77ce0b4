// A small HTTP client over libcurl for the OAuth token exchange and the Graph lookup, bound to a
// context: the transfer stops when the context ends and never outlasts its deadline.

#include <curl/curl.h>

#include <mutex>

#include "internal/storage/internal.h"

namespace brevane::storage {

namespace {

constexpr size_t kMaxBody = 1 << 20;

struct Transfer {
  base::ContextPtr ctx;
  std::string body;
  bool too_long = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const std::string& method,
                                  const std::string& url, const std::vector<std::string>& headers,
                                  const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  BRV_TRY(ctx->Err());
  CURL* c = curl_easy_init();
  if (c == nullptr)
    return base::Fail(base::ErrorKind::kInternal, "{} {}: cannot start a transfer", method, url);
  Transfer t{ctx, {}, false};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (auto deadline = ctx->Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // The transfer's own time limit is the context's deadline: report it as the context's ending.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx->Deadline()) ctx->WaitFor(std::chrono::milliseconds(500));
    if (auto st = ctx->Err(); !st) return base::Fail(st.error());
    if (t.too_long)
      return base::Fail(base::ErrorKind::kInvalid, "{} {}: answer longer than {} bytes", method, url,
                        kMaxBody);
    return base::Fail(base::ErrorKind::kUnavailable, "{} {}: {}", method, url, curl_easy_strerror(rc));
  }
  return HttpResponse{status, std::move(t.body)};
}

}  // namespace brevane::storage
