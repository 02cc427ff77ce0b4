// The WAL segment reader on outside bytes.
//
// The input is read as the start of a WAL segment. Properties: records come in order, aligned to
// 8 bytes, inside the bytes given (a switch at most to the end of its segment), each starting
// at or after the end of the one before, with the summary counting exactly them; a restore
// point's name is cut at its first zero byte; reading a prefix of the input and then the whole of
// it from where the first read stopped (as a growing segment is followed) finds exactly the
// records of one read of the whole; a source that fails part way gives its error or the same
// records, never a quietly shorter WAL; the name and position helpers keep their forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/pgsql/wal.h"
#include "internal/pgsql/wal_scan.h"

namespace brevane::fuzz {
namespace {

using pgsql::walRecord;
using pgsql::walScan;

// A memory source that fails every read that reaches fail_at.
class failingSource final : public pgsql::walSource {
 public:
  failingSource(std::string_view data, int64_t fail_at) : data_(data), fail_at_(fail_at) {}
  base::Result<size_t> ReadAt(uint8_t* buf, size_t n, int64_t off) override {
    if (off + int64_t(n) > fail_at_) {
      failed_ = true;
      return base::Fail(SourceError());
    }
    pgsql::memSource m(data_);
    return m.ReadAt(buf, n, off);
  }
  bool failed() const { return failed_; }

 private:
  std::string_view data_;
  int64_t fail_at_;
  bool failed_ = false;
};

struct Read {
  bool opened = false;
  base::Status status{};
  std::vector<walRecord> records;
  pgsql::SegInfo info;
};

bool Same(const walRecord& a, const walRecord& b) {
  return a.lsn == b.lsn && a.end == b.end && a.tli == b.tli && a.rmgr == b.rmgr && a.info == b.info &&
         a.time == b.time && a.commit == b.commit && a.point == b.point && a.wal_switch == b.wal_switch;
}

Read ScanWhole(pgsql::walSource& src, int64_t size) {
  Read r;
  walScan scan;
  auto st = scan.open(src, size);
  if (!st) {
    r.status = st;
    return r;
  }
  r.opened = true;
  r.status = scan.scanAll(r.info, [&](const walRecord& rec) {
    r.records.push_back(rec);
    return base::Ok();
  });
  return r;
}

void CheckRecords(const Read& r, uint64_t base, uint64_t seg_size, int64_t size) {
  uint64_t prev_end = base;
  int64_t timed = 0;
  size_t points = 0;
  for (const auto& rec : r.records) {
    FUZZ_CHECK(rec.lsn.value % 8 == 0, "unaligned record at {}", rec.lsn);
    FUZZ_CHECK(rec.lsn.value >= prev_end, "record at {} before the end {} of the one before", rec.lsn,
               pgsql::LSN(prev_end));
    FUZZ_CHECK(rec.end.value >= rec.lsn.value + 24, "record {} ends at {}", rec.lsn, rec.end);
    uint64_t limit = base + uint64_t(size);
    if (rec.wal_switch) limit = (limit + seg_size - 1) / seg_size * seg_size + seg_size;
    FUZZ_CHECK(rec.end.value <= limit, "record {} ends at {}, beyond the bytes given", rec.lsn, rec.end);
    FUZZ_CHECK(rec.point.find('\0') == std::string::npos, "restore point name with a zero byte");
    FUZZ_CHECK(!rec.commit || rec.time.has_value(), "a commit without a time");
    if (rec.time) ++timed;
    if (rec.rmgr == 0 && (rec.info & 0xF0) == 0x70 && rec.time) ++points;
    prev_end = rec.end.value;
  }
  FUZZ_CHECK(r.info.records == int64_t(r.records.size()), "{} records counted, {} read", r.info.records,
             r.records.size());
  FUZZ_CHECK(r.info.timed == timed, "timed {} vs {}", r.info.timed, timed);
  FUZZ_CHECK(r.info.points.size() == points, "points {} vs {}", r.info.points.size(), points);
  if (!r.records.empty()) FUZZ_CHECK(r.info.end == r.records.back().end, "summary end");
}

void CheckNames(std::string_view in) {
  std::string_view name = in.substr(0, 24);
  for (uint64_t seg : {uint64_t(16) << 20, uint64_t(1) << 30, uint64_t(65536)}) {
    if (auto s = pgsql::ParseSegName(name, seg))
      FUZZ_CHECK(pgsql::SegFileName(s->tli, s->segno, seg) == name, "segment name {} does not round-trip",
                 std::string(name));
  }
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl == std::string_view::npos ? std::min<size_t>(in.size(), 40) : nl);
  if (auto l = pgsql::ParseLSN(line)) {
    auto back = pgsql::ParseLSN(l->String());
    FUZZ_CHECK(back && *back == *l, "LSN {} does not round-trip", *l);
  }
  if (auto t = pgsql::HistoryTLI(in.substr(0, 16)))
    FUZZ_CHECK(pgsql::HistoryFileName(*t) == in.substr(0, 16), "history name does not round-trip");
  std::string_view text = in.substr(0, 4096);
  for (uint32_t tli : {0u, 1u, 2u}) {
    if (auto fork = pgsql::HistoryFork(text, tli)) {
      FUZZ_CHECK(pgsql::ParseLSN(fork->String()).has_value(), "fork point {}", *fork);
    }
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevane;
  using namespace brevane::fuzz;
  std::string_view in = AsText(data, size);
  CheckNames(in);

  pgsql::memSource whole(in);
  Read full = ScanWhole(whole, int64_t(in.size()));
  if (!full.opened) {
    FUZZ_CHECK(!full.status.has_value() && (base::Is(full.status.error(), pgsql::ErrEndOfWAL()) ||
                                            full.status.error().Message().starts_with("not a WAL segment (")),
               "opening gave {}", full.status.has_value() ? "no error" : full.status.error().Message());
    return 0;
  }
  FUZZ_CHECK(full.status.has_value(), "a memory source gave {}", full.status.error().Message());
  walScan probe;
  (void)probe.open(whole, int64_t(in.size()));
  CheckRecords(full, probe.base(), probe.seg_size(), int64_t(in.size()));

  Rng rng(Hash(in));
  // Followed as it grows: a prefix first, then the whole, from where the first read stopped.
  {
    size_t cut = rng.Below(in.size() + 1);
    pgsql::memSource part(in.substr(0, cut));
    walScan scan;
    Read grow;
    auto st = scan.open(part, int64_t(cut));
    if (st) {
      auto collect = [&](const walRecord& rec) {
        grow.records.push_back(rec);
        return base::Ok();
      };
      FUZZ_CHECK(scan.scanAll(grow.info, collect).has_value(), "prefix scan failed");
      scan.reset(whole, int64_t(in.size()));
      FUZZ_CHECK(scan.scanAll(grow.info, collect).has_value(), "resumed scan failed");
      FUZZ_CHECK(grow.records.size() == full.records.size(), "followed {} records, whole {} (cut at {})",
                 grow.records.size(), full.records.size(), cut);
      for (size_t i = 0; i < grow.records.size(); ++i)
        FUZZ_CHECK(Same(grow.records[i], full.records[i]), "record {} differs after a resume at {}", i, cut);
    }
  }
  // A source that fails part way.
  {
    int64_t fail_at = int64_t(rng.Below(in.size() + 1));
    failingSource bad(in, fail_at);
    Read r = ScanWhole(bad, int64_t(in.size()));
    if (r.opened) {
      FUZZ_CHECK(r.records.size() <= full.records.size(), "more records from a failing source");
      for (size_t i = 0; i < r.records.size(); ++i)
        FUZZ_CHECK(Same(r.records[i], full.records[i]), "record {} differs on a failing source", i);
      if (r.status) {
        FUZZ_CHECK(r.records.size() == full.records.size(),
                   "a failing source ended the WAL quietly after {} of {} records", r.records.size(),
                   full.records.size());
      } else {
        FUZZ_CHECK(base::Is(r.status.error(), SourceError()), "unexpected error {}", r.status.error().Message());
      }
    } else if (bad.failed()) {
      FUZZ_CHECK(!r.status.has_value() && base::Is(r.status.error(), SourceError()),
                 "a failing first page read was not an error");
    }
  }
  return 0;
}
