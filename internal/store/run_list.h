#pragma once
// What the run list keeps between calls while the catalogue's content stays the same (one epoch
// of the readers, db.h): per filter, the number of matching runs and the place of every
// kStride-th one in the list's order, so that a deep page starts from the nearest known run
// instead of stepping over every run before it. Thread-safe through its mutex; nothing slow is
// done under it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brevane::store {

class RunListCache {
 public:
  static constexpr int64_t kStride = 1000;
  // A run's place in the list's order: newest start first, then highest id.
  struct Key {
    int64_t started_at = 0;
    int64_t id = 0;
  };
  // The run just before position `position` (a multiple of kStride), to continue after.
  struct Mark {
    int64_t position = 0;
    Key after;
  };

  std::optional<int64_t> Total(const std::string& filter, uint64_t epoch);
  void PutTotal(const std::string& filter, uint64_t epoch, int64_t total);
  // The nearest mark at or before offset; absent when the marks of this epoch are not known yet
  // (known: true when they are, even if none is at or before offset).
  std::optional<Mark> Nearest(const std::string& filter, uint64_t epoch, int64_t offset, bool& known);
  // keys[i] is the run at position (i+1)*kStride-1.
  void PutMarks(const std::string& filter, uint64_t epoch, std::vector<Key> keys);
  // A search alone: when most runs match it (its text in nearly every uuid or folder), its count
  // and marks (positions rising; absent until a deep page asks), and when few do, every match; as
  // of the change `seq` of the run search's log (migrations.cc), kept across epochs and brought
  // forward by the changes since.
  struct Search {
    int64_t seq = 0;
    int64_t total = 0;
    std::optional<std::vector<Mark>> marks;
    // Every match in the list's order, for a search that few runs match (then without marks).
    std::optional<std::vector<Key>> keys;
  };
  std::optional<Search> KeptSearch(const std::string& search);
  // Kept unless what is kept already is of a later change.
  void KeepSearch(const std::string& search, Search kept);
  // A rendered page by its filter, limit and offset.
  std::optional<std::string> Text(const std::string& page, uint64_t epoch);
  void PutText(const std::string& page, uint64_t epoch, std::string text);

 private:
  struct Entry {
    uint64_t epoch = 0;
    std::optional<int64_t> total;
    std::optional<std::vector<Key>> marks;
  };
  // The entry of the filter for this epoch, emptied when it was of another one.
  Entry& At(const std::string& filter, uint64_t epoch);

  struct Rendered {
    uint64_t epoch = 0;
    std::string text;
  };

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Rendered> texts_;
  std::unordered_map<std::string, Search> searches_;
};

}  // namespace brevane::store
