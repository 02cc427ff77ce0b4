/*
 * Walks binary logs as a chain of headers: each size field gives the position of the next event,
 * and a body is read only for a GTID, a query or a format description. ScanImpl is the core; Scan,
 * ScanFile, Tail and FindStatement are wrappers that differ in the observer they pass and in how
 * they take a torn end. The observer gets an event only after its whole body was consumed, so an
 * offset or a summary never covers half an event. Stopper does no reading: its caller feeds it the
 * scanned events. The rest parses and compares names, GTIDs and statement text.
 */
#include "internal/binlog/binlog.h"

#include "internal/base/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <unistd.h>

namespace brevane::binlog {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// Enough for the fields used: a MySQL GTID needs the first 25 body bytes, a MariaDB one the first
// 12. What lies beyond is skipped with the rest of the body.
constexpr size_t kGTIDBodyRead = 64;
constexpr std::array<uint8_t, 4> kMagic = {0xFE, 'b', 'i', 'n'};

// Put together byte by byte, so neither the alignment of p nor the byte order of the host matters:
// 10 01 00 00 (hex) gives 16 + 256 = 272.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Reads from a source through one buffer and skips without copying. Distinguishes the end of
// input from a read error: the first makes Fill/Skip come up short, the second is kept in err.
class Buffered {
 public:
  explicit Buffered(base::Reader& src) : src_(src), buf_(new uint8_t[kBufferSize]) {}

  // Copies exactly n bytes (n <= kBufferSize) into out; returns how many could be had before the
  // end of input or an error (err is set on an error).
  size_t Read(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      // The buffer is refilled only once it is used up, because Refill overwrites it from the
      // start. A request that straddles the edge is served in two copies.
      if (pos_ == len_ && !Refill()) break;
      size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buf_.get() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  // Skips n bytes; returns how many were skipped.
  uint64_t Skip(uint64_t n) {
    // Skipped bytes still pass through the buffer instead of being seeked over, so the source
    // needs only Read, and a file that is cut inside the body is noticed as a short count.
    uint64_t done = 0;
    while (done < n) {
      if (pos_ == len_ && !Refill()) break;
      uint64_t take = std::min<uint64_t>(n - done, len_ - pos_);
      pos_ += take;
      done += take;
    }
    return done;
  }

  // True when the input has ended cleanly at this point (no byte left, no error).
  bool AtEnd() {
    if (pos_ < len_) return false;
    // Looking for the end may load the next block; those bytes stay in the buffer for the
    // following Read. A failed read gives true here as well, so the caller looks at err() before
    // it takes the end as clean.
    return !Refill();
  }

  const std::optional<base::Error>& err() const { return err_; }

 private:
  bool Refill() {
    // Both ends are final: after an end of input or an error the source is not asked again. To see
    // bytes appended later, a new Buffered is needed, as Tail gets with each Update.
    if (eof_ || err_) return false;
    // Emptied before the read, so that a failure leaves no stale bytes that could be handed out a
    // second time.
    pos_ = len_ = 0;
    auto r = src_.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf_.get()), kBufferSize));
    if (!r) {
      err_ = r.error();
      return false;
    }
    if (*r == 0) {
      eof_ = true;
      return false;
    }
    len_ = *r;
    return true;
  }

  base::Reader& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
};

ScanEnd Torn(int64_t offset) { return ScanEnd{offset, base::Fail(ErrTornEnd())}; }

// An input that came up short: a read error when there was one, else a torn end.
ScanEnd Short(const Buffered& in, int64_t offset) {
  // The error has to be looked at first: a failing disk also yields a short count, and reported as
  // a torn end it would make the file look merely unfinished.
  if (in.err()) {
    return ScanEnd{offset, base::Fail(base::Error::Wrap(*in.err(), fmt::format("read binlog at position {}", offset))
                                          .SetKind(base::ErrorKind::kIo))};
  }
  return Torn(offset);
}

// Needs 25 readable bytes: one byte that is passed over, the 16 bytes of the UUID, then the number
// as 8 little-endian bytes at offset 17. The text is at most 36 + 1 + 20 characters, so the
// reserved 60 suffice.
std::string MySQLGTID(const uint8_t* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 16; i++) {
    // i counts bytes, not digits: hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[1 + i] >> 4]);
    out.push_back(kHex[b[1 + i] & 15]);
  }
  int64_t trx = int64_t(Le64(b + 17));
  fmt::format_to(std::back_inserter(out), ":{}", trx);
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> ParseNum(std::string_view s) {
  // from_chars accepts a leading minus for signed types, so the digits are checked beforehand. An
  // empty text and a number too large for T both give nullopt.
  if (!AllDigits(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "^(\d+)-(\d+)-(\d+)$" on lower-cased text; gives the three parts.
bool MariaDBForm(std::string_view s, std::string_view parts[3]) {
  size_t a = s.find('-');
  if (a == std::string_view::npos) return false;
  size_t b = s.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  parts[0] = s.substr(0, a);
  parts[1] = s.substr(a + 1, b - a - 1);
  parts[2] = s.substr(b + 1);
  return AllDigits(parts[0]) && AllDigits(parts[1]) && AllDigits(parts[2]);
}

// "^([0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}):(\d+)$": the 32 digits of
// the UUID and the number as typed.
bool MySQLForm(std::string_view s, std::string& hex, std::string_view& number) {
  // Only lower-case hex digits pass, so callers lower the text first. number is a view into s,
  // while hex is a copy without hyphens.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  number = s.substr(colon + 1);
  if (!AllDigits(number)) return false;
  std::string_view u = s.substr(0, colon);
  static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
  hex.clear();
  size_t i = 0;
  for (int g = 0; g < 5; g++) {
    // Each hyphen is optional by itself, but only at a group border; anywhere else it meets the
    // digit check and fails.
    if (g > 0 && i < u.size() && u[i] == '-') i++;
    for (int k = 0; k < kGroups[g]; k++, i++) {
      if (i >= u.size() || !IsHex(u[i])) return false;
      hex.push_back(u[i]);
    }
  }
  // Rejects text left over between the last group and the colon.
  return i == u.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 0x7F can
  // be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty piece. The pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string WithoutHyphens(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out.push_back(c);
  return out;
}

}  // namespace

Role RoleOf(uint8_t type) {
  switch (type) {
    case kStopEvent:
    case kRotateEvent:
    case kFormatDescriptionEvent:
    case kHeartbeatEvent:
    case kPreviousGTIDsEvent:
    case kHeartbeatEvent2:
    case kMariaDBCheckpointEvent:
    case kMariaDBGTIDListEvent:
    case kMariaDBStartEncryptionEvent:
      return Role::kHousekeeping;
    case kMySQLGTIDEvent:
    case kMySQLAnonymousGTIDEvent:
    case kMariaDBGTIDEvent:
      return Role::kTrxStart;
    // A type not listed counts as content, so an unknown event makes has_trx true and can trigger
    // a time stop instead of being passed over silently.
    default:
      return Role::kContent;
  }
}

void Info::Observe(const Event& ev) {
  Seconds t = ev.Time();
  // The first event sets both bounds whatever its time. Without the count test, first_ts would
  // stay at its initial epoch, which no later time can undercut.
  if (events == 0 || t < first_ts) first_ts = t;
  if (events == 0 || t > last_ts) last_ts = t;
  events++;
  if (!IsHousekeeping(ev.type)) has_trx = true;
}

const base::Error& ErrTornEnd() {
  // One object for the whole process, since a torn end is recognised by identity and not by its
  // text.
  static const base::Error err =
      base::Error::Sentinel(base::ErrorKind::kCorrupt, "binlog file ends inside an event");
  return err;
}

namespace {

// The scan itself. With query_limit above 0, the first query_limit body bytes of every query and
// format description event are read into query (and handed to observe); every other body but a GTID event's is skipped.
template <class Obs>
ScanEnd ScanImpl(base::Reader& src, int64_t start, size_t query_limit, std::vector<uint8_t>& query, Obs&& observe) {
  Buffered in(src);
  int64_t pos = start;
  // The magic stands only at the start of a file. A scan that resumes further in relies on the
  // caller having positioned the source at start, the first byte of a header.
  if (start == 0) {
    uint8_t magic[4];
    size_t got = in.Read(magic, 4);
    if (got < 4) {
      if (in.err()) return ScanEnd{0, base::Fail(*in.err())};
      // Even a file shorter than the magic counts as torn, at offset 0, so a Tail on a file just
      // created simply begins again with the magic.
      return Torn(0);
    }
    if (std::memcmp(magic, kMagic.data(), 4) != 0) {
      return ScanEnd{0, base::Fail(base::ErrorKind::kCorrupt, "not a binlog file (missing magic header)")};
    }
    pos = kMagicSize;
  }
  uint8_t head[kHeaderSize];
  uint8_t body[kGTIDBodyRead];
  Event ev;
  while (true) {
    // The only place where the input may end cleanly is between two events; once a header byte was
    // read, running out makes the event torn.
    if (in.AtEnd()) {
      if (in.err()) return Short(in, pos);
      return ScanEnd{pos, base::Ok()};
    }
    if (in.Read(head, kHeaderSize) < size_t(kHeaderSize)) return Short(in, pos);
    ev.offset = pos;
    ev.timestamp = Le32(head);
    ev.type = head[4];
    ev.server_id = Le32(head + 5);
    ev.size = int64_t(Le32(head + 9));
    // ev is reused for all events, so the GTID of the one before has to go.
    ev.gtid.clear();
    // A size below the header's own 19 bytes would wrap the unsigned subtraction below to a huge
    // body length, and size 0 would never advance pos.
    if (ev.size < kHeaderSize) {
      return ScanEnd{pos, base::Fail(base::ErrorKind::kCorrupt, "corrupt event at position {} (size {})", pos, ev.size)};
    }
    uint64_t remaining = uint64_t(ev.size - kHeaderSize);
    size_t query_len = 0;
    if (RoleOf(ev.type) == Role::kTrxStart && remaining > 0) {
      size_t want = size_t(std::min<uint64_t>(remaining, kGTIDBodyRead));
      if (in.Read(body, want) < want) return Short(in, pos);
      remaining -= want;
      // An anonymous GTID event has its body read too but keeps gtid empty, as does a body too
      // short to hold the fields.
      if (ev.type == kMySQLGTIDEvent && want >= 25) {
        ev.gtid = MySQLGTID(body);
      } else if (ev.type == kMariaDBGTIDEvent && want >= 12) {
        // The sequence number is in body bytes 0 to 7 and the domain in bytes 8 to 11; the server
        // id comes from the event header, since the body does not repeat it.
        ev.gtid = fmt::format("{}-{}-{}", Le32(body + 8), ev.server_id, Le64(body));
      }
    } else if (query_limit > 0 && (ev.type == kQueryEvent || ev.type == kFormatDescriptionEvent) && remaining > 0) {
      query_len = size_t(std::min<uint64_t>(remaining, query_limit));
      // The buffer only grows, so a scan soon stops allocating. It may hold bytes of an earlier,
      // longer statement, which is why the observer gets a view of just query_len bytes, empty for
      // other events.
      query.resize(std::max(query.size(), query_len));
      if (in.Read(query.data(), query_len) < query_len) return Short(in, pos);
      remaining -= query_len;
    }
    if (remaining > 0 && in.Skip(remaining) < remaining) return Short(in, pos);
    // Called only once the body is consumed to its end, so an event that is cut off is never
    // observed, and reading it again later does not count it twice.
    base::Result<Next> next = observe(ev, std::span<const uint8_t>(query.data(), query_len));
    if (!next) return ScanEnd{pos, base::Fail(std::move(next).error())};
    // The event that made the observer stop counts as handed over, so the offset lies behind it.
    // With an observer's error, the offset stays at the start of the event.
    if (*next == Next::kStop) return ScanEnd{pos + ev.size, base::Ok()};
    pos += ev.size;
  }
}

}  // namespace

ScanEnd Scan(base::Reader& src, int64_t start, const Observer& observe) {
  std::vector<uint8_t> unused;
  return ScanImpl(src, start, 0, unused, [&](const Event& ev, std::span<const uint8_t>) { return observe(ev); });
}

namespace {

// Event types written only for statements: integer, random and user variables, the LOAD DATA
// blocks of both generations, and MariaDB's compressed query event.
bool StatementOnlyType(uint8_t type) {
  switch (type) {
    case 5:   // intvar
    case 6:   // load
    case 8:   // create file
    case 9:   // append block
    case 10:  // exec load
    case 11:  // delete file
    case 12:  // new load
    case 13:  // rand
    case 14:  // user var
    case 17:  // begin load query
    case 18:  // execute load query
    case 165: // compressed query
      return true;
    default:
      return false;
  }
}

// The default database and the statement of a query event's body: after the 13-byte fixed part
// come the status variables, the default database with its NUL, then the statement.
struct Query {
  std::string_view db;
  std::string_view text;
};
// Byte 8 holds the database length and bytes 11 and 12 the length of the status variables. With 4
// and 20, the name starts at 13 + 20 = 33 and the statement at 33 + 4 + 1 = 38. A body too short
// for its own lengths gives two empty views; otherwise both point into body.
Query QueryOf(std::span<const uint8_t> body) {
  if (body.size() < 13) return {};
  size_t db_len = body[8];
  size_t status_len = size_t(body[11]) | size_t(body[12]) << 8;
  size_t at = 13 + status_len + db_len + 1;
  if (at > body.size()) return {};
  const char* b = reinterpret_cast<const char*>(body.data());
  return Query{std::string_view(b + 13 + status_len, db_len), std::string_view(b + at, body.size() - at)};
}

// Longer query events are cut here, so a test judges the beginning of the statement, and the
// lengths in front of it count towards the limit.
constexpr size_t kQueryRead = 64 * 1024;

}  // namespace

// When in doubt the answer is true: an unclosed comment, an empty text or an unknown first word
// counts as a change. So does the empty statement QueryOf gives for a body it cannot split.
bool IsDataStatement(std::string_view q) {
  size_t i = 0;
  // The content of leading executable comments ("/*!40000 ALTER TABLE t DISABLE KEYS */", as dumps
  // write them), which the server runs as part of the statement.
  std::string inlined;
  while (i < q.size()) {
    char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      i++;
    } else if (q.substr(i, 3) == "/*!" || q.substr(i, 4) == "/*M!") {
      size_t b = i + (q[i + 2] == 'M' ? 4 : 3);
      while (b < q.size() && std::isdigit(static_cast<unsigned char>(q[b]))) b++;
      size_t end = q.find("*/", b);
      if (end == std::string_view::npos) return true;
      // The added blank keeps the last word of the comment apart from the text behind it.
      inlined.append(q.substr(b, end - b)).push_back(' ');
      i = end + 2;
    } else if (!inlined.empty()) {
      // Text after the executable comments continues the statement they began.
      break;
    } else if (q.substr(i, 2) == "/*") {
      size_t end = q.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else if (c == '#' || (q.substr(i, 2) == "--" && (i + 2 >= q.size() || std::isspace(static_cast<unsigned char>(q[i + 2]))))) {
      size_t end = q.find('\n', i);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else {
      break;
    }
  }
  // The statement as a server that runs every executable comment reads it; the inlined text is
  // shorter than the original, so this ends.
  if (!inlined.empty()) return IsDataStatement(inlined.append(q.substr(i)));
  size_t j = i;
  while (j < q.size() && (std::isalpha(static_cast<unsigned char>(q[j])) || q[j] == '_')) j++;
  // The word ends at the first character that is neither a letter nor an underscore. A statement
  // that opens with a parenthesis thus gives an empty word, which is not in the list.
  std::string word = Lower(q.substr(i, j - i));
  static constexpr std::string_view kKept[] = {
      "create", "alter",  "drop",    "rename",    "truncate", "grant",   "revoke",   "analyze", "optimize", "repair",
      "flush",  "install", "uninstall", "begin", "commit",   "rollback", "savepoint", "release", "xa"};
  for (std::string_view k : kKept)
    if (word == k) return false;
  return true;
}

bool NamesQualified(std::string_view q, std::string_view db) {
  // An empty name would match at every position of the text.
  if (db.empty()) return false;
  // Bytes from 0x80 up count as part of a name, so a match that begins in the middle of a
  // non-ASCII word is not taken for the whole name.
  auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  };
  auto dot_after = [&](size_t at) {
    while (at < q.size() && (q[at] == ' ' || q[at] == '\t' || q[at] == '\n' || q[at] == '\r')) at++;
    return at < q.size() && q[at] == '.';
  };
  std::string ldb = Lower(db), lq = Lower(q);
  // Bare: the name as a whole word followed by a dot.
  for (size_t at = lq.find(ldb); at != std::string::npos; at = lq.find(ldb, at + 1)) {
    // For "shop", the text "shop.t" matches, "myshop.t" does not because a letter comes before it,
    // and "a.shop.t" does not because there it is the second part of a name. A name after a
    // backquote is left to the search below.
    bool starts = at == 0 || (!ident(lq[at - 1]) && lq[at - 1] != '`' && lq[at - 1] != '.');
    // Lowering keeps the length, so a position found in lq is also valid in q, which dot_after
    // reads.
    if (starts && dot_after(at + ldb.size())) return true;
  }
  // In backquotes, inner backquotes doubled.
  std::string quoted = "`";
  for (char c : ldb) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  for (size_t at = lq.find(quoted); at != std::string::npos; at = lq.find(quoted, at + 1)) {
    if (dot_after(at + quoted.size())) return true;
  }
  return false;
}

base::Result<std::optional<StatementEvent>> FirstDataStatement(const std::string& path, int64_t start, int64_t stop) {
  return FindStatement(path, start, stop, [](std::string_view sql, std::string_view) { return IsDataStatement(sql); });
}

base::Result<std::optional<StatementEvent>> FindStatement(const std::string& path, int64_t start, int64_t stop,
                                                          const StatementTest& test) {
  auto file = BRV_TRY(base::FileReader::Open(path));
  std::optional<StatementEvent> found;
  std::vector<uint8_t> query;
  bool crc = false;  // the events end in a CRC-32 (the format description's algorithm byte is 1)
  // The scan begins at 0 even when start lies further in, because only the format description at
  // the head of the file tells whether events carry a checksum.
  ScanEnd end = ScanImpl(*file, 0, kQueryRead, query, [&](const Event& ev, std::span<const uint8_t> body) -> base::Result<Next> {
    if (ev.type == kFormatDescriptionEvent) {
      // The last five bytes of this event are the algorithm byte and a 4-byte checksum, so the
      // byte wanted is the fifth from the end.
      crc = body.size() >= 5 && body[body.size() - 5] == 1;
      return Next::kContinue;
    }
    // The checksum is cut off only when the whole body was read; of a longer one just the
    // beginning is here, and its last four bytes belong to the statement.
    if (crc && body.size() == size_t(ev.size - kHeaderSize) && body.size() >= 4) body = body.first(body.size() - 4);
    if (stop > 0 && ev.offset >= stop) return Next::kStop;
    if (ev.offset < start) return Next::kContinue;
    if (StatementOnlyType(ev.type)) {
      found = StatementEvent{.offset = ev.offset, .type = ev.type};
      return Next::kStop;
    }
    if (ev.type == kQueryEvent) {
      auto [db, text] = QueryOf(body);
      if (test(text, db)) {
        // The text is copied because its view points into the buffer that the next scanned query
        // overwrites.
        found = StatementEvent{.offset = ev.offset, .type = ev.type, .text = std::string(text.substr(0, 100))};
        return Next::kStop;
      }
    }
    return Next::kContinue;
  });
  (void)file->Close();
  // Only faults met before the scan stopped can show up here: once a statement is found or stop is
  // reached, the remainder of the file is not read.
  if (!end.status) return base::Fail(base::Wrap(end.status.error(), "{}", path));
  return found;
}

base::Result<Info> ScanFile(const std::string& path) {
  auto file = BRV_TRY(base::FileReader::Open(path));
  Info info;
  uint8_t last_type = 0;
  ScanEnd end = Scan(*file, 0, [&](const Event& ev) -> base::Result<Next> {
    info.Observe(ev);
    last_type = ev.type;
    return Next::kContinue;
  });
  (void)file->Close();
  if (!end.status) {
    if (!end.Torn()) return base::Fail(end.status.error());
    info.truncated = true;
  }
  // The end of the last complete event, which for a torn file is less than its length on disk.
  info.size = end.offset;
  info.closed = info.events > 0 && (last_type == kStopEvent || last_type == kRotateEvent);
  return info;
}

base::Status Tail::Update() {
  auto file = BRV_TRY(base::FileReader::Open(path_));
  // At 0 nothing complete has been seen yet, and the scan has to read the magic first.
  if (next_ > 0) {
    if (::lseek(file->fd(), off_t(next_), SEEK_SET) < 0) return base::Fail(base::OsError("seek", path_, errno));
  }
  ScanEnd end = Scan(*file, next_, [&](const Event& ev) -> base::Result<Next> {
    info_.Observe(ev);
    return Next::kContinue;
  });
  (void)file->Close();
  // Stored before the status is looked at: the events ahead of a failure are already in info_, and
  // going back to the old position would count them again.
  next_ = end.offset;
  info_.size = end.offset;
  if (!end.status && !end.Torn()) return base::Fail(end.status.error());
  return base::Ok();
}

bool Stopper::Late(uint32_t ts) const {
  // The target second itself is late. Without a time target nothing is.
  return time_.has_value() && Seconds(std::chrono::seconds(ts)) >= *time_;
}

void Stopper::StartFile(int64_t offset) {
  // Events before this offset are ignored by Feed, so a replay can begin in the middle of its
  // first file. An open transaction is not carried over from the file before.
  start_ = offset;
  open_ = false;
}

Stop Stopper::Feed(const Event& ev) {
  if (ev.offset < start_) return {};
  switch (RoleOf(ev.type)) {
    case Role::kHousekeeping:
      return {};
    case Role::kTrxStart: {
      // A transaction is judged when the next one begins, because only then is its latest time
      // known. With target 100, one that starts at offset 400 with times 98, 99 and 101 gives a
      // stop at 400. This comes before the GTID test since its offset is the earlier one.
      if (open_ && Late(latest_)) return Stop{began_, true};
      // Compared as text apart from case, so the target must have the reader's form, with the UUID
      // hyphenated, as NormalizeGTID gives it.
      if (!gtid_.empty() && !ev.gtid.empty() && Lower(gtid_) == Lower(ev.gtid)) return Stop{ev.offset, true};
      open_ = true;
      began_ = ev.offset;
      latest_ = ev.timestamp;
      return {};
    }
    case Role::kContent:
      if (open_) {
        // The maximum, since times within a transaction need not rise.
        latest_ = std::max(latest_, ev.timestamp);
        return {};
      }
      // With no transaction open, as in a log without GTID events, each event is judged alone and
      // the stop is its own offset.
      if (Late(ev.timestamp)) return Stop{ev.offset, true};
      return {};
  }
  return {};
}

Stop Stopper::EndFile() {
  // The last transaction of a file has no successor whose start would get it judged, so that is
  // done here.
  bool late = open_ && Late(latest_);
  open_ = false;
  if (late) return Stop{began_, true};
  return {};
}

std::optional<Name> SplitName(std::string_view name) {
  size_t dot = name.rfind('.');
  // Splits at the last dot, so the base may hold dots itself; it is never empty, which CheckName
  // relies on when it looks at its first and last character.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view digits = name.substr(dot + 1);
  // Fewer than six digits are refused, more are allowed as long as the number fits in 64 bits.
  if (digits.size() < 6) return std::nullopt;
  auto seq = ParseNum<int64_t>(digits);
  if (!seq) return std::nullopt;
  return Name{std::string(name.substr(0, dot)), *seq};
}

base::Status CheckName(std::string_view name) {
  auto bad = [&] { return base::Fail(base::ErrorKind::kInvalid, "invalid binlog name: {}", base::Quote(name)); };
  auto split = SplitName(name);
  if (!split) return bad();
  const std::string& b = split->base;
  // A base that ends in a dot would form ".." together with the dot before the digits: "a..000001"
  // has the base "a.".
  if (b.front() == '-' || b.front() == '.' || b.find("..") != std::string::npos || b.back() == '.') return bad();
  for (char c : b) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return bad();
  }
  return base::Ok();
}

base::Result<std::string> NormalizeGTID(std::string_view text) {
  std::string s = Lower(TrimSpace(text));
  std::string_view parts[3];
  // The numbers are kept as typed, leading zeros included; only case and surrounding blanks
  // change.
  if (MariaDBForm(s, parts)) return s;
  std::string hex;
  std::string_view number;
  if (MySQLForm(s, hex, number)) {
    return fmt::format("{}-{}-{}-{}-{}:{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20), number);
  }
  return base::Fail(base::ErrorKind::kInvalid, "invalid GTID: {} (MariaDB: domain-server-seq, MySQL: uuid:number)", base::Quote(s));
}

Included GTIDIncluded(std::string_view set_text, std::string_view gtid_text) {
  std::string set;
  for (char c : set_text) {
    // Blanks are dropped everywhere, not just at the ends, as a set may be broken over several
    // lines after its commas.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    set.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  if (set.empty()) return {};
  std::string gtid = Lower(TrimSpace(gtid_text));
  std::string_view g[3];
  if (MariaDBForm(gtid, g)) {
    auto seq = ParseNum<uint64_t>(g[2]);
    auto domain = ParseNum<uint64_t>(g[0]);
    if (!seq || !domain) return {};
    for (std::string_view el : Split(set, ',')) {
      auto p = Split(el, '-');
      if (p.size() != 3) continue;
      auto d = ParseNum<uint64_t>(p[0]);
      auto n = ParseNum<uint64_t>(p[2]);
      // Only domain and sequence number count, not the server id: with "0-1-100" in the set,
      // 0-2-90 is included because 100 >= 90. The first element of the domain decides.
      if (!d || !n || *d != *domain) continue;
      return Included{*n >= *seq, true};
    }
    // A domain missing from the set is a definite no, unlike a GTID that cannot be read, which
    // gives no answer.
    return Included{false, true};
  }
  size_t colon = gtid.find(':');
  if (colon == std::string::npos) return {};
  // Hyphens are removed on both sides, so either way of writing the UUID matches.
  std::string uuid = WithoutHyphens(std::string_view(gtid).substr(0, colon));
  std::string_view num_text = std::string_view(gtid).substr(colon + 1);
  int64_t number = 0;
  {
    auto [p, ec] = std::from_chars(num_text.data(), num_text.data() + num_text.size(), number);
    if (num_text.empty() || ec != std::errc() || p != num_text.data() + num_text.size()) return {};
  }
  for (std::string_view el : Split(set, ',')) {
    auto p = Split(el, ':');
    if (p.size() < 2 || WithoutHyphens(p[0]) != uuid) continue;
    bool included = false;
    for (size_t i = 1; i < p.size(); i++) {
      auto ab = Split(p[i], '-');
      if (ab.size() > 2) continue;
      auto a = ParseNum<int64_t>(ab[0]);
      // A single number is an interval of one. In "1-5:7-9", 8 is included and 6 is not; a piece
      // that does not parse is passed over.
      auto b = ab.size() == 2 ? ParseNum<int64_t>(ab[1]) : a;
      if (!a || !b) continue;
      if (*a <= number && number <= *b) included = true;
    }
    return Included{included, true};
  }
  return Included{false, true};
}

}  // namespace brevane::binlog
