#include "internal/api/shared_build.h"

namespace brevane::api {

base::Result<SharedBuilds::Text> SharedBuilds::Get(const std::string& key,
                                                   const std::function<base::Result<std::string>()>& make) {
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

int SharedBuilds::Waiting(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->waiting;
}

}  // namespace brevane::api
