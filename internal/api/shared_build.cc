#include "internal/api/shared_build.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/heap.h"

namespace brevane::api {

namespace {
// A text of this size or more was made from far more memory than it holds.
constexpr size_t kLargeText = size_t(1) << 20;
}  // namespace

base::Result<SharedBuilds::Text> SharedBuilds::Get(const std::string& key,
                                                   const std::function<base::Result<std::string>()>& make) {
  return GetShared(key, [&]() -> base::Result<Text> {
    auto made = BRV_TRY(make());
    const bool large = made.size() >= kLargeText;
    auto text = std::make_shared<const std::string>(std::move(made));
    // What was freed while it was made (a fleet's job list is a tree of small JSON values many times
    // its size) goes back to the system.
    if (large) base::ReturnFreedHeap();
    return text;
  });
}

base::Result<SharedBuilds::Text> SharedBuilds::GetShared(const std::string& key,
                                                         const std::function<base::Result<Text>()>& make) {
  if (key.empty()) return make();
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
  base::Result<Text> result = make();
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

namespace {

// The shared text, read from the start; holds it until the connection is done with it.
class SharedTextSource final : public httpx::BodySource {
 public:
  explicit SharedTextSource(SharedBuilds::Text text) : text_(std::move(text)) {}
  base::Result<size_t> Pull(std::span<std::byte> buf) override {
    const size_t n = std::min(buf.size(), text_->size() - at_);
    std::memcpy(buf.data(), text_->data() + at_, n);
    at_ += n;
    return n;
  }
  SharedBuilds::Text Resident() const override { return at_ == 0 ? text_ : nullptr; }

 private:
  SharedBuilds::Text text_;
  size_t at_ = 0;
};

}  // namespace

void WriteShared(httpx::ResponseWriter& w, SharedBuilds::Text text) {
  w.Header().Set("Content-Length", std::to_string(text->size()));
  w.WriteHeader(200);
  (void)w.Stream(std::make_unique<SharedTextSource>(std::move(text)));
}

int SharedBuilds::Waiting(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->waiting;
}

}  // namespace brevane::api
