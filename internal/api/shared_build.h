#pragma once
// Concurrent requests for the same answer share one making of it: a request that arrives while the
// answer for its key is being made waits for that one and gets the same text (or the same error),
// instead of making its own copy beside it (a fleet's job list or metrics are tens of megabytes
// while made). Nothing is kept once the making is over: the next request makes a fresh one.
// Thread-safe.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/httpx/httpx.h"

namespace brevane::api {

class SharedBuilds {
 public:
  using Text = std::shared_ptr<const std::string>;
  // What make() returns for key, or what the making under way for key when this call came returns.
  // An empty key shares nothing.
  base::Result<Text> Get(const std::string& key, const std::function<base::Result<std::string>()>& make);
  // The same for a make() that answers a shared text itself (one it may have kept).
  base::Result<Text> GetShared(const std::string& key, const std::function<base::Result<Text>()>& make);
  // The key of an answer for this content of the catalogue (Store::ContentEpoch); empty (shared
  // with nothing) when the epoch is not known.
  static std::string Key(std::string_view what, uint64_t epoch);
  // How many calls wait for the making under way for key.
  int Waiting(const std::string& key);

 private:
  struct Flight {
    bool done = false;
    int waiting = 0;
    base::Result<Text> result = Text();
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// Sends a shared answer's bytes as the response's body, with its length; the header fields but
// the length are set, the status is not yet sent (200 is). The connection sends the bytes piece
// by piece straight from the one shared text, so 64 clients of a fleet's job list hold one copy of
// it, not one each in their queues, and no piece is copied out of it first.
void WriteShared(httpx::ResponseWriter& w, SharedBuilds::Text text);

}  // namespace brevane::api
