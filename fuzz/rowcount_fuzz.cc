// The row counter of SQL dumps on outside bytes.
//
// The input is counted by each of the counter's readings (the widest vector instructions of the
// processor, the baseline ones, and byte by byte through the state machine alone, the reference),
// each fed in pieces of other sizes, with and without a default database. Properties: all readings
// give the same tables and counts however the bytes are cut; every byte-mask variant the processor
// runs agrees with the portable one; no count is negative and all of them together never exceed
// the input's opening parentheses (each row is a tuple).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/mysql/rowcount.h"

namespace brevane::fuzz {
namespace {

using mysql::RowCounter;

store::TableStats Count(std::string_view in, const std::string& db, RowCounter::Reading reading, uint64_t seed) {
  RowCounter c(db, reading);
  auto st = WritePieces(c, in, seed);
  FUZZ_CHECK(st.has_value(), "the counter refused bytes: {}", st.error().Message());
  return c.Tables();
}

std::string Show(const store::TableStats& t) {
  std::string out;
  for (const auto& [db, tables] : t) {
    for (const auto& [table, rows] : tables) out += fmt::format("{}.{}={} ", db, table, rows);
  }
  return out;
}

void Run(std::string_view in) {
  Rng rng(Hash(in));
  FUZZ_CHECK(mysql::RowCountMaskVariantsAgree(std::as_bytes(std::span<const char>(in.data(), in.size()))),
             "the byte-mask variants disagree");
  const int64_t opens = std::count(in.begin(), in.end(), '(');
  for (const std::string db : {"", "shop"}) {
    // The reference: the whole input in one write, byte by byte through the state machine.
    RowCounter ref_counter(db, RowCounter::Reading::kByteByByte);
    (void)ref_counter.Write(std::as_bytes(std::span<const char>(in.data(), in.size())));
    const store::TableStats ref = ref_counter.Tables();
    int64_t total = 0;
    for (const auto& [d, tables] : ref) {
      for (const auto& [t, rows] : tables) {
        FUZZ_CHECK(rows >= 0, "{}.{} has {} rows", d, t, rows);
        total += rows;
      }
    }
    FUZZ_CHECK(total <= opens, "{} rows counted from {} opening parentheses", total, opens);
    if (db.empty()) {
      for (const auto& [d, tables] : ref) FUZZ_CHECK(!d.empty(), "a table without a database was listed");
    }
    for (auto reading : {RowCounter::Reading::kFast, RowCounter::Reading::kBaseline, RowCounter::Reading::kByteByByte}) {
      const store::TableStats got = Count(in, db, reading, rng.Next());
      FUZZ_CHECK(got == ref, "reading {} in pieces gives {}; byte by byte in one piece {}", static_cast<int>(reading),
                 Show(got), Show(ref));
    }
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevane::fuzz::Run(brevane::fuzz::AsText(data, size));
  return 0;
}
