#include "internal/api/shared_build.h"

#include <string_view>

namespace brevane::api {

base::Result<SharedBuilds::Text> SharedBuilds::Get(const std::string& key,
                                                   const std::function<base::Result<std::string>()>& make) {
  if (key.empty()) {
    auto made = BRV_TRY(make());
    return std::make_shared<const std::string>(std::move(made));
  }
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lk(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
      ++flight->waiting;
      cv_.wait(lk, [&] { return flight->done; });
      return flight->result;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
  }
  base::Result<Text> result = Text();
  if (auto made = make()) {
    result = std::make_shared<const std::string>(std::move(*made));
  } else {
    result = std::unexpected(made.error());
  }
  std::lock_guard lk(mu_);
  flight->result = result;
  flight->done = true;
  flights_.erase(key);
  cv_.notify_all();
  return result;
}

std::string SharedBuilds::Key(std::string_view what, uint64_t epoch) {
  return epoch == 0 ? std::string() : std::string(what) + ":" + std::to_string(epoch);
}

void WriteShared(httpx::ResponseWriter& w, const std::string& text) {
  // In pieces, so that the connection's allowance of unsent bytes holds: a whole answer handed
  // over at once is copied into the queue of every connection that asked for it.
  constexpr size_t kPiece = 64 << 10;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    if (!w.Write(std::string_view(text).substr(at, kPiece))) return;
  }
}

int SharedBuilds::Waiting(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->waiting;
}

}  // namespace brevane::api
