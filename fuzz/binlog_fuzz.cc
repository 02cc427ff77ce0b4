// The binary-log reader on outside bytes.
//
// The input is read as a binary-log file and compared with a model of the format written here
// from the file layout alone (magic, 19-byte headers chained by their size fields, GTIDs from the
// first body bytes of GTID events). Properties: the reader hands out exactly the model's events
// and ends where and how the model ends (clean end, torn end, corrupt event, missing magic),
// however the source cuts its reads; a source that fails is never taken for a torn end and never
// reports an offset past the bytes it handed out; resuming at the reported offset (as a growing
// file is followed) finds the same remaining events; the statement finder and the stop-point
// search answer only with offsets of real events; the name and GTID helpers keep their forms; a
// database is found named in front of an object only where its name is.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/binlog/binlog.h"

namespace brevane::fuzz {
namespace {

using binlog::Event;
using binlog::ScanEnd;

enum class End { kClean, kTorn, kCorrupt, kMagic };

struct Model {
  std::vector<Event> events;
  int64_t offset = 0;
  End end = End::kClean;
};

uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}
uint64_t Le64(std::string_view s, size_t at) { return uint64_t(Le32(s, at)) | uint64_t(Le32(s, at + 4)) << 32; }

Model ModelOf(std::string_view in) {
  Model m;
  if (in.size() < 4) {
    m.end = End::kTorn;
    return m;
  }
  if (in.substr(0, 4) != std::string_view("\xfe" "bin", 4)) {
    m.end = End::kMagic;
    return m;
  }
  size_t pos = 4;
  m.offset = 4;
  while (pos < in.size()) {
    if (in.size() - pos < 19) {
      m.end = End::kTorn;
      return m;
    }
    Event e;
    e.offset = int64_t(pos);
    e.timestamp = Le32(in, pos);
    e.type = uint8_t(in[pos + 4]);
    e.server_id = Le32(in, pos + 5);
    e.size = Le32(in, pos + 9);
    if (e.size < 19) {
      m.end = End::kCorrupt;
      return m;
    }
    if (uint64_t(in.size() - pos) < uint64_t(e.size)) {
      m.end = End::kTorn;
      return m;
    }
    size_t body = pos + 19, len = size_t(e.size) - 19;
    if (e.type == 33 && len >= 25) {
      std::string hex;
      for (size_t i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", uint8_t(in[body + 1 + i]));
      }
      e.gtid = fmt::format("{}:{}", hex, int64_t(Le64(in, body + 17)));
    } else if (e.type == 162 && len >= 12) {
      e.gtid = fmt::format("{}-{}-{}", Le32(in, body + 8), e.server_id, Le64(in, body));
    }
    m.events.push_back(e);
    pos += size_t(e.size);
    m.offset = int64_t(pos);
  }
  return m;
}

bool Same(const Event& a, const Event& b) {
  return a.offset == b.offset && a.size == b.size && a.type == b.type && a.timestamp == b.timestamp &&
         a.server_id == b.server_id && a.gtid == b.gtid;
}

ScanEnd ScanInto(base::Reader& r, int64_t start, std::vector<Event>& out) {
  return binlog::Scan(r, start, [&](const Event& ev) -> base::Result<binlog::Next> {
    out.push_back(ev);
    return binlog::Next::kContinue;
  });
}

void CheckEnd(const ScanEnd& end, const Model& m) {
  FUZZ_CHECK(end.offset == m.offset, "ended at {}, the model at {}", end.offset, m.offset);
  switch (m.end) {
    case End::kClean:
      FUZZ_CHECK(end.status.has_value(), "a clean end reported as {}", end.status.error().Message());
      break;
    case End::kTorn:
      FUZZ_CHECK(end.Torn(), "a torn end not reported as such");
      break;
    case End::kCorrupt:
      FUZZ_CHECK(!end.status && !end.Torn() && end.status.error().Message().starts_with("corrupt event at position "),
                 "a corrupt event not reported as such");
      break;
    case End::kMagic:
      FUZZ_CHECK(!end.status && end.status.error().Message() == "not a binlog file (missing magic header)",
                 "a missing magic not reported as such");
      break;
  }
}

void CheckEvents(const std::vector<Event>& got, const std::vector<Event>& want, size_t from = 0) {
  FUZZ_CHECK(got.size() + from == want.size(), "{} events, the model has {}", got.size() + from, want.size());
  for (size_t i = 0; i < got.size(); i++) {
    FUZZ_CHECK(Same(got[i], want[from + i]), "event {} differs (offset {} / {})", i, got[i].offset,
               want[from + i].offset);
  }
}

// The file the statement finder reads: below $BRV_FUZZ_TMP, else on memory when there is one;
// removed when the program ends.
const std::string& ScratchFile() {
  // Never destroyed, so the removal at exit still has it.
  static const std::string* path = [] {
    const char* base = std::getenv("BRV_FUZZ_TMP");
    if (base == nullptr || *base == '\0') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* p = new std::string(fmt::format("{}/brv-binlog-fuzz-{}.bin", base, ::getpid()));
    std::atexit([] { std::remove(ScratchFile().c_str()); });
    return p;
  }();
  return *path;
}

void Run(std::string_view in) {
  Rng rng(Hash(in));
  const Model m = ModelOf(in);

  // Whole, and cut into scheduled reads.
  for (int round = 0; round < 2; round++) {
    std::vector<Event> got;
    PieceReader r(in, rng.Next());
    ScanEnd end = ScanInto(r, 0, got);
    CheckEnd(end, m);
    CheckEvents(got, m.events);
  }

  // A source failing part way: an error of the source, never a torn end, never past its bytes.
  if (!in.empty()) {
    size_t fail_at = rng.Below(in.size() + 1);
    std::vector<Event> got;
    PieceReader r(in, rng.Next(), fail_at);
    ScanEnd end = ScanInto(r, 0, got);
    FUZZ_CHECK(end.offset <= int64_t(fail_at) || !r.failed(), "offset {} beyond the {} bytes read", end.offset,
               fail_at);
    if (r.failed()) {
      FUZZ_CHECK(!end.status && !end.Torn() && base::Is(end.status.error(), SourceError()),
                 "a failing source reported as {}", end.status ? "success" : end.status.error().Message());
    }
    for (const auto& e : got) FUZZ_CHECK(e.offset + e.size <= int64_t(fail_at), "an event past the failure");
  }

  // Resuming where a first look at a shorter file ended finds the rest, as a growing file is followed.
  if (m.end == End::kClean || m.end == End::kTorn) {
    size_t cut = rng.Below(in.size() + 1);
    std::vector<Event> first;
    auto r1 = base::StringReader(std::string(in.substr(0, cut)));
    ScanEnd e1 = ScanInto(*r1, 0, first);
    FUZZ_CHECK(e1.status.has_value() || e1.Torn(), "a prefix of a sound file failed: {}", e1.status.error().Message());
    std::vector<Event> rest;
    if (e1.offset == 0) {
      auto r2 = base::StringReader(std::string(in));
      ScanInto(*r2, 0, rest);
    } else {
      auto r2 = base::StringReader(std::string(in.substr(size_t(e1.offset))));
      ScanEnd e2 = ScanInto(*r2, e1.offset, rest);
      CheckEnd(e2, m);
    }
    first.insert(first.end(), rest.begin(), rest.end());
    CheckEvents(first, m.events);
  }

  // Stop points are offsets of events.
  {
    binlog::Stopper s(binlog::Seconds(std::chrono::seconds(rng.Below(1u << 31))),
                      m.events.empty() ? std::string() : m.events[rng.Below(m.events.size())].gtid);
    s.StartFile(4);
    binlog::Stop stop;
    for (const auto& e : m.events) {
      stop = s.Feed(e);
      if (stop.found) break;
    }
    if (!stop.found) stop = s.EndFile();
    if (stop.found) {
      bool known = false;
      for (const auto& e : m.events) known |= e.offset == stop.offset;
      FUZZ_CHECK(known, "stop at {}, not an event's offset", stop.offset);
    }
  }

  // The statement finder reads query bodies: it answers with an event of the model or the model's fault.
  {
    const std::string& path = ScratchFile();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(in.data(), 1, in.size(), f);
      std::fclose(f);
      auto found = binlog::FirstDataStatement(path, 0, 0);
      if (m.end != End::kClean) {
        FUZZ_CHECK(!found || found->has_value(), "a faulty file passed the statement check");
      } else {
        FUZZ_CHECK(found.has_value(), "a sound file failed the statement check: {}", found.error().Message());
      }
      if (found && *found) {
        bool known = false;
        for (const auto& e : m.events) known |= e.offset == (*found)->offset && e.type == (*found)->type;
        FUZZ_CHECK(known, "statement at {}, not an event of the model", (*found)->offset);
        FUZZ_CHECK((*found)->text.size() <= 100, "statement text of {} bytes", (*found)->text.size());
      }
    }
  }

  // Names and GTIDs of the input's first line.
  std::string_view text = in.substr(0, std::min<size_t>(in.find('\n'), 200));
  if (binlog::CheckName(text)) {
    FUZZ_CHECK(text.find('/') == std::string_view::npos && text.find("..") == std::string_view::npos &&
                   !text.starts_with('-') && text.find('\0') == std::string_view::npos,
               "a name that may not reach a path passed");
    FUZZ_CHECK(binlog::SplitName(text).has_value(), "a checked name does not split");
  }
  if (auto g = binlog::NormalizeGTID(text)) {
    auto again = binlog::NormalizeGTID(*g);
    FUZZ_CHECK(again && *again == *g, "normalising {} twice changes it", *g);
    // A GTID lies inside the set made of it alone, when its numbers fit in 64 bits.
    size_t colon = g->find(':');
    bool fits = true;
    for (std::string_view part : {std::string_view(*g).substr(colon == std::string::npos ? 0 : colon + 1)}) {
      size_t run = 0;
      for (char c : part) {
        run = c == '-' ? 0 : run + 1;
        fits &= run <= 18;
      }
    }
    if (fits) {
      auto inc = binlog::GTIDIncluded(*g, *g);
      FUZZ_CHECK(inc.ok && inc.included, "{} is not inside the set {}", *g, *g);
    }
  }
  // A statement names a database qualified only where the name and a dot follow each other.
  for (std::string_view db : {std::string_view("shop"), text.substr(0, std::min<size_t>(text.size(), 1 + rng.Below(8)))}) {
    if (binlog::NamesQualified(in.substr(0, 4096), db)) {
      std::string lq = fmt::format("{}", in.substr(0, 4096)), ldb(db);
      for (auto* s : {&lq, &ldb}) {
        for (char& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
      }
      FUZZ_CHECK(!db.empty() && lq.find('.') != std::string::npos, "a qualified name without a dot");
      bool seen = lq.find(ldb) != std::string::npos;
      if (!seen && ldb.find('`') != std::string::npos) {
        std::string doubled;
        for (char c : ldb) {
          doubled.push_back(c);
          if (c == '`') doubled.push_back('`');
        }
        seen = lq.find(doubled) != std::string::npos;
      }
      FUZZ_CHECK(seen, "a qualified name that is not in the statement");
    }
  }
  (void)binlog::GTIDIncluded(text, "0-1-5");
  (void)binlog::GTIDIncluded(text, "3e11fa47-71ca-11e1-9e33-c80aa9429562:5");
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevane::fuzz::Run(brevane::fuzz::AsText(data, size));
  return 0;
}
