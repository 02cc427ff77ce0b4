#pragma once
// Restore records: one per restore the runner starts. Plain values; copy them freely between
// threads (the Store serialises every read and write).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/enums.h"
#include "internal/store/json.h"

namespace brevane::store {

// "warning": the restore completed but is not all that was asked for (a point-in-time recovery
// that stopped at an accepted gap in the logs); the record's error holds why.
enum class RestoreStatus { kRunning, kSuccess, kFailed, kCanceled, kWarning };
template <>
struct EnumTraits<RestoreStatus> {
  static constexpr std::array<std::pair<RestoreStatus, std::string_view>, 5> kTable{{
      {RestoreStatus::kRunning, "running"},
      {RestoreStatus::kSuccess, "success"},
      {RestoreStatus::kFailed, "failed"},
      {RestoreStatus::kCanceled, "canceled"},
      {RestoreStatus::kWarning, "warning"},
  }};
  static constexpr RestoreStatus kUnknown = RestoreStatus::kFailed;
};
BRV_STORE_ENUM_JSON(RestoreStatus)

// "physical" for a run of a physical backup method, "logical" for every other run.
enum class RestoreKind { kLogical, kPhysical };
template <>
struct EnumTraits<RestoreKind> {
  static constexpr std::array<std::pair<RestoreKind, std::string_view>, 2> kTable{{
      {RestoreKind::kLogical, "logical"},
      {RestoreKind::kPhysical, "physical"},
  }};
  static constexpr RestoreKind kUnknown = RestoreKind::kLogical;
};
BRV_STORE_ENUM_JSON(RestoreKind)

// One restore. The names are copies, so the record outlives the run, server and user.
struct Restore {
  int64_t id = 0;
  std::optional<int64_t> run_id;
  std::string run_uuid;
  std::string job_name;
  EnumField<RestoreKind> kind = RestoreKind::kLogical;
  std::optional<int64_t> target_server_id;
  std::string target_server_name;
  // The restore request as JSON text (never with a passphrase: a top-level "passphrase" member is
  // dropped when the record is created); embedded in the record's JSON as a value, {} when empty.
  std::string options;
  EnumField<RestoreStatus> status = RestoreStatus::kRunning;
  TimePoint started_at;  // the zero time becomes the current time on insert
  std::optional<TimePoint> finished_at;
  std::string error;
  std::optional<int64_t> user_id;
  std::string username;
};
void to_json(Json& j, const Restore& r);
void from_json(const Json& j, Restore& r);

// One page of restores, newest first, and the number of all records.
struct RestorePage {
  std::vector<Restore> items;
  int64_t total = 0;
};

}  // namespace brevane::store
