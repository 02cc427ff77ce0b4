// The catalogue's JSON readers: every record's from_json (through FromJSON, as the record readers
// and the stored settings use it), the lists and maps its columns hold, and the time texts.
//
// The input is decoded into each record. Properties: decoding never throws out of FromJSON;
// encoding what was decoded never fails (ToJSON gives no "null"); and decoding is a fixed point of
// encoding: the record read back from its own JSON encodes to the same text (so no field is lost,
// renamed or changed by a round trip: times, enumerations, base64 data and all). Every string in
// the input that reads as a time, and a time made of the input's bytes, writes as a text that reads
// back as the same second; a time outside the clock's range (about 1678 to 2262) reads as no time.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/store/agents.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/json.h"
#include "internal/store/restores.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"
#include "internal/store/settings.h"
#include "internal/store/users.h"

namespace brevane::fuzz {
namespace {

using store::Json;

template <class T>
void RoundTrip(std::string_view text, const char* name) {
  T first{};
  store::FromJSON(text, first);
  const std::string once = store::ToJSON(first);
  FUZZ_CHECK(once != "null", "{}: what was decoded does not encode", name);
  T second{};
  store::FromJSON(once, second);
  const std::string twice = store::ToJSON(second);
  FUZZ_CHECK(twice == once, "{}: read back from its own JSON it encodes otherwise:\n{}\n{}", name, once, twice);
}

// Every string value and key of the document, without recursion (the nesting is the input's).
std::vector<std::string> Strings(const Json& root) {
  std::vector<std::string> out;
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) {
      out.push_back(j->get_ref<const std::string&>());
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        out.push_back(it.key());
        pending.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const Json& e : *j) pending.push_back(&e);
    }
  }
  return out;
}

// The year of a text that begins like a time ("YYYY-"), or -1.
int YearOf(std::string_view s) {
  if (s.size() < 5 || s[4] != '-') return -1;
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    year = year * 10 + (s[i] - '0');
  }
  return year;
}

void CheckTime(std::string_view s) {
  auto t = store::ParseTime(s);
  // Nanoseconds in 64 bits reach from 1677-09-21 to 2262-04-11; an offset moves a day at most.
  const int year = YearOf(s);
  FUZZ_CHECK(!t || year < 0 || (year >= 1677 && year <= 2262), "{:?} is beyond the clock yet reads as a time", s);
  if (!t) return;
  const std::string text = store::FormatTime(*t);
  auto back = store::ParseTime(text);
  FUZZ_CHECK(back.has_value(), "{:?} read as a time is written {:?}, which does not read", s, text);
  FUZZ_CHECK(*back == std::chrono::floor<std::chrono::seconds>(*t), "{:?} → {:?} is another second", s, text);
}

void Run(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    for (const std::string& s : Strings(doc)) CheckTime(s);
  }
  CheckTime(text);

  RoundTrip<store::Agent>(text, "Agent");
  RoundTrip<store::WireGuard>(text, "WireGuard");
  RoundTrip<store::WGPeer>(text, "WGPeer");
  RoundTrip<store::DrillAssertion>(text, "DrillAssertion");
  RoundTrip<store::DrillOptions>(text, "DrillOptions");
  RoundTrip<store::Drill>(text, "Drill");
  RoundTrip<store::DrillDB>(text, "DrillDB");
  RoundTrip<store::DrillTableRow>(text, "DrillTableRow");
  RoundTrip<store::DrillCheck>(text, "DrillCheck");
  RoundTrip<store::Retention>(text, "Retention");
  RoundTrip<store::JobOptions>(text, "JobOptions");
  RoundTrip<store::JobTarget>(text, "JobTarget");
  RoundTrip<store::Job>(text, "Job");
  RoundTrip<store::Restore>(text, "Restore");
  RoundTrip<store::BackupFile>(text, "BackupFile");
  RoundTrip<store::DBEntry>(text, "DBEntry");
  RoundTrip<store::RunLocation>(text, "RunLocation");
  RoundTrip<store::Run>(text, "Run");
  RoundTrip<store::Server>(text, "Server");
  RoundTrip<store::Storage>(text, "Storage");
  RoundTrip<store::NotifyChannel>(text, "NotifyChannel");
  RoundTrip<store::Settings>(text, "Settings");
  RoundTrip<store::Logo>(text, "Logo");
  RoundTrip<store::SSOConfig>(text, "SSOConfig");
  RoundTrip<store::User>(text, "User");
  RoundTrip<store::APIToken>(text, "APIToken");
  // What the record readers decode from their list and map columns.
  RoundTrip<std::vector<store::BackupFile>>(text, "files");
  RoundTrip<std::vector<store::DBEntry>>(text, "databases");
  RoundTrip<std::vector<store::DrillDB>>(text, "drill databases");
  RoundTrip<std::vector<store::DrillCheck>>(text, "drill checks");
  RoundTrip<std::vector<store::DrillAssertion>>(text, "drill assertions");
  RoundTrip<std::vector<std::string>>(text, "names");
  RoundTrip<store::TableStats>(text, "table stats");
  RoundTrip<store::StringMap>(text, "string map");
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so that times are written with changing offsets.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevane::fuzz;
  std::string_view in = AsText(data, size);
  Run(in);
  // A time made of the input's first bytes: any second within what the catalogue represents.
  if (size >= 8) {
    int64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | data[i]);
    const int64_t span = 9'000'000'000;  // seconds either side of 1970 that nanoseconds hold
    const int64_t secs = v % span;
    brevane::store::TimePoint t{std::chrono::seconds(secs)};
    auto back = brevane::store::ParseTime(brevane::store::FormatTime(t));
    FUZZ_CHECK(back && *back == t, "{} s since 1970 does not read back from {:?}", secs, brevane::store::FormatTime(t));
  }
  return 0;
}
