#pragma once
// Small values the catalogue tests share: times from Unix seconds and back, and a JSON object's
// keys. Each fixture header names them in its own namespace; being one set of functions, a test
// of one fixture and a test of another can name them in the same unity batch.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/secret/secret.h"
#include "internal/store/store.h"

namespace brevane::store::testvals {

inline TimePoint At(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }
inline int64_t Unix(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A master key whose 32 bytes are all `fill`.
inline std::shared_ptr<const secret::Box> KeyBox(unsigned char fill) {
  std::array<unsigned char, 32> k{};
  k.fill(fill);
  return secret::Box::FromKey(k);
}

// The keys of a JSON object in their order.
inline std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace brevane::store::testvals
