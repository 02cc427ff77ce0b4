/*
 * Counts the rows of each table in a MySQL SQL dump by reading the INSERT and REPLACE statements
 * as a stream, without running them. RowCounter is a state machine: Write takes the text in pieces
 * cut at arbitrary places, and quotes, escapes, parenthesis depth and the previous byte are kept
 * in members between calls. A statement's head is collected until "(" or ";", then ParseHead
 * decides whether what follows is counted, searched for VALUES or skipped. Skipping and counting
 * run on 64-byte bit masks, while Step handles the other states byte by byte. MydumperTableStats
 * runs one counter per file of a dump folder and adds up the results.
 */
#include "internal/mysql/rowcount.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/engine/engine.h"
#include "internal/pipeline/pipeline.h"

namespace brevane::mysql {

// Bit i of a mask stands for byte i of the block, so the lowest set bit is the earliest byte.
// FullBlock relies on this to visit the matches in text order by counting trailing zeros.
struct RowCountMasks {
  uint64_t sq, bs, open, close, semi, dq, bt, star;
};

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 128 up pass through unchanged, so EqualFold folds the case of ASCII letters and
// compares the rest of a UTF-8 text exactly.
uint8_t UpperASCII(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperASCII(static_cast<uint8_t>(a[i])) != UpperASCII(static_cast<uint8_t>(b[i]))) return false;
  }
  return true;
}

// Strips vertical tab and form feed too, which IsSpace does not count as space. A text of nothing
// but spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// ---- Byte classes of the skip and values states, 64 bytes at a time ----
//
// For every block of 64 bytes, bit masks of the bytes that matter there. The quick reading needs
// the single quote, the backslash, the two parentheses and, together, the bytes that send a block
// to the exact walk (";", the double quote, the backtick and "*"); it is compiled for the widest
// vector instructions the processor has (chosen once). The exact walk makes its own masks of one
// block, each byte class apart.

struct QuickMasks {
  uint64_t sq, bs, open, close, other;  // other: ";", '"', "`" and "*"
};

// The masks of every byte class of the 64 bytes at p, byte by byte.
RowCountMasks FullMasksPortable(const uint8_t* p) {
  RowCountMasks m{};
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '\'':
        m.sq |= bit;
        break;
      case '\\':
        m.bs |= bit;
        break;
      case '(':
        m.open |= bit;
        break;
      case ')':
        m.close |= bit;
        break;
      case ';':
        m.semi |= bit;
        break;
      case '"':
        m.dq |= bit;
        break;
      case '`':
        m.bt |= bit;
        break;
      case '*':
        m.star |= bit;
        break;
      default:
        break;
    }
  }
  return m;
}

// The four classes folded into "other" need no telling apart here, because a hit on one of them
// just hands the block to the exact walk.
inline QuickMasks QuickMasksPortable(const uint8_t* p) {
  RowCountMasks m = FullMasksPortable(p);
  return QuickMasks{m.sq, m.bs, m.open, m.close, m.semi | m.dq | m.bt | m.star};
}

#if defined(__x86_64__)
// The same with the vector instructions every x86-64 processor has.
RowCountMasks FullMasks(const uint8_t* p) {
  RowCountMasks m{};
  const __m128i sq = _mm_set1_epi8('\''), bs = _mm_set1_epi8('\\'), op = _mm_set1_epi8('('),
                cl = _mm_set1_epi8(')'), se = _mm_set1_epi8(';'), dq = _mm_set1_epi8('"'),
                bt = _mm_set1_epi8('`'), st = _mm_set1_epi8('*');
  // Four loads of 16 bytes make up the block. Each comparison gives 16 bits, shifted by 16 * j to
  // their place: a quote at byte 35 is bit 3 of load 2 and lands on bit 3 + 32 = 35. The loads are
  // unaligned, so p may point anywhere, but 64 bytes must be readable.
  for (int j = 0; j < 4; ++j) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    auto bits = [&](__m128i c) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
             << (16 * j);
    };
    m.sq |= bits(sq);
    m.bs |= bits(bs);
    m.open |= bits(op);
    m.close |= bits(cl);
    m.semi |= bits(se);
    m.dq |= bits(dq);
    m.bt |= bits(bt);
    m.star |= bits(st);
  }
  return m;
}

inline QuickMasks QuickMasksSSE2(const uint8_t* p) {
  RowCountMasks m = FullMasks(p);
  return QuickMasks{m.sq, m.bs, m.open, m.close, m.semi | m.dq | m.bt | m.star};
}

// Joins two 32-bit masks into one of 64 bits, x below y. The cast to uint32_t is needed because
// the intrinsic returns a signed int: with a match at byte 31 it is negative, and widening it
// directly would set the upper 32 bits as well.
#define BRV_BITS(x, y)                                                     \
  (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x))) | \
   (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(y))) << 32))
// Expects the two halves of the block in variables named a and b where it is used.
#define BRV_EQ(c) \
  BRV_BITS(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(c)), _mm256_cmpeq_epi8(b, _mm256_set1_epi8(c)))
#define BRV_OTHER(x)                                                            \
  _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(';')),  \
                                  _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"'))), \
                  _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('`')),  \
                                  _mm256_cmpeq_epi8(x, _mm256_set1_epi8('*'))))
__attribute__((target("avx2"))) inline QuickMasks QuickMasksAVX2(const uint8_t* p) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return QuickMasks{BRV_EQ('\''), BRV_EQ('\\'), BRV_EQ('('), BRV_EQ(')'),
                    BRV_BITS(BRV_OTHER(a), BRV_OTHER(b))};
}
#undef BRV_OTHER
#undef BRV_EQ
#undef BRV_BITS

// Here a comparison gives its 64-bit mask directly, so no halves have to be joined.
__attribute__((target("avx512bw"))) inline QuickMasks QuickMasksAVX512(const uint8_t* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __mmask64 other = _kor_mask64(_kor_mask64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(';')),
                                                  _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'))),
                                      _kor_mask64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('`')),
                                                  _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('*'))));
  return QuickMasks{_cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\''))),
                    _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'))),
                    _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('('))),
                    _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(')'))), _cvtmask64_u64(other)};
}

// Each bit the XOR of itself and all bits below it, by a carry-less multiplication with all ones.
__attribute__((target("pclmul"))) inline uint64_t PrefixXorClmul(uint64_t x) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0)));
}
#else
RowCountMasks FullMasks(const uint8_t* p) { return FullMasksPortable(p); }
#endif

// Each bit the XOR of itself and all bits below it: set from an opening quote up to (not
// including) its closing quote.
inline uint64_t PrefixXorShift(uint64_t x) {
  // After each step a bit covers twice as many bits below it: 2, 4, 8 and so on up to 64. With
  // quotes at bits 2 and 5 (0x24) the result is 0x1C, bits 2 to 4: the opening quote and the text,
  // without the closing quote.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The positions escaped by a backslash (the byte after an odd run of backslashes), with the run
// parity carried from the block before in and out (1: the block's first byte is escaped).
inline uint64_t EscapedBytes(uint64_t bs, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  constexpr uint64_t kOdd = ~kEven;
  // Finds the first backslash of each run, then splits the runs by whether they start at an even
  // or an odd bit. Adding a run's start to the run carries through it and sets the bit just after
  // it. A run at bits 3 to 5 starts odd and carries into bit 6, which is even, so its length is
  // odd and byte 6 is escaped. A run at bits 3 and 4 carries into bit 5, which is odd, and escapes
  // nothing.
  uint64_t starts = bs & ~(bs << 1);
  // When the block's first byte is escaped, a backslash there does not escape in turn. Flipping
  // bit 0 makes a run starting there count as an odd start, which shortens it by one in effect.
  uint64_t even_start_mask = kEven ^ carry;
  uint64_t even_starts = starts & even_start_mask;
  uint64_t odd_starts = starts & ~even_start_mask;
  uint64_t even_carries = bs + even_starts;
  uint64_t odd_carries;
  // A run that starts at an odd bit and reaches bit 63 has an odd length, so its overflow means
  // that the next block's first byte is escaped. The overflow of an even start means an even
  // length and is rightly dropped above.
  bool out = __builtin_add_overflow(bs, odd_starts, &odd_carries);
  odd_carries |= carry;
  carry = out ? 1 : 0;
  uint64_t even_carry_ends = even_carries & ~bs;
  uint64_t odd_carry_ends = odd_carries & ~bs;
  return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}

// What the quick reading carries from block to block.
struct QuickState {
  uint8_t quote;  // 0 or the single quote
  bool esc;       // the next block's first byte is escaped
  int64_t depth;
  int64_t rows;
  // Scan sets this from the mode before the quick reading and does not read it back, since that
  // reading does not change the mode.
  bool counting;  // the values state (tuples are counted), not the skip state
};

// The quick reading of up to n bytes: returns how many it read, stopping before the first block
// that needs the exact walk.
using QuickWalkFn = size_t (*)(const uint8_t* p, size_t n, QuickState& s);

// The quick reading is compiled from one header, included once per instruction set. These macros
// give each copy its function names, target attribute, mask function and prefix XOR.
#define BRV_QUICK_NAME QuickWalkBaseline
#define BRV_QUICK_STEP QuickStepBaseline
#define BRV_QUICK_TARGET
#if defined(__x86_64__)
#define BRV_QUICK_MASKS QuickMasksSSE2
#else
#define BRV_QUICK_MASKS QuickMasksPortable
#endif
#define BRV_QUICK_PREFIX PrefixXorShift
#include "internal/mysql/rowcount_quick.h"

#if defined(__x86_64__)
#define BRV_QUICK_NAME QuickWalkAVX2
#define BRV_QUICK_STEP QuickStepAVX2
// The target has to cover the instructions of the mask and prefix functions named below.
// BestQuickWalk must find these features on the processor before it hands out this walk, or the
// program would stop on an illegal instruction.
#define BRV_QUICK_TARGET __attribute__((target("avx2,pclmul,popcnt")))
#define BRV_QUICK_MASKS QuickMasksAVX2
#define BRV_QUICK_PREFIX PrefixXorClmul
#include "internal/mysql/rowcount_quick.h"

#define BRV_QUICK_NAME QuickWalkAVX512
#define BRV_QUICK_STEP QuickStepAVX512
#define BRV_QUICK_TARGET __attribute__((target("avx512bw,pclmul,popcnt")))
#define BRV_QUICK_MASKS QuickMasksAVX512
#define BRV_QUICK_PREFIX PrefixXorClmul
#include "internal/mysql/rowcount_quick.h"
#endif

QuickWalkFn BestQuickWalk() {
  // A static local is initialised once, even with several threads calling, so the processor is
  // asked a single time. The wider walk is preferred, and without pclmul or popcnt the baseline is
  // taken whatever the vector width.
  static const QuickWalkFn best = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt")) {
      if (__builtin_cpu_supports("avx512bw")) return QuickWalkAVX512;
      if (__builtin_cpu_supports("avx2")) return QuickWalkAVX2;
    }
#endif
    return QuickWalkBaseline;
  }();
  return best;
}

}  // namespace

// Compares the mask functions with the portable ones on real data, leaving out those the processor
// lacks. Whole blocks of 64 bytes are compared and a shorter rest is ignored, so under 64 bytes
// the answer is true.
bool RowCountMaskVariantsAgree(std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t blocks = data.size() / 64;
  auto same = [](const QuickMasks& a, const QuickMasks& b) {
    return a.sq == b.sq && a.bs == b.bs && a.open == b.open && a.close == b.close && a.other == b.other;
  };
  for (size_t k = 0; k < blocks; ++k) {
    const uint8_t* at = p + 64 * k;
    QuickMasks want = QuickMasksPortable(at);
    RowCountMasks a = FullMasksPortable(at), b = FullMasks(at);
    if (a.sq != b.sq || a.bs != b.bs || a.open != b.open || a.close != b.close || a.semi != b.semi ||
        a.dq != b.dq || a.bt != b.bt || a.star != b.star)
      return false;
#if defined(__x86_64__)
    if (!same(want, QuickMasksSSE2(at))) return false;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && !same(want, QuickMasksAVX2(at))) return false;
    if (__builtin_cpu_supports("avx512bw") && !same(want, QuickMasksAVX512(at))) return false;
    // The quote and "(" masks combined serve as a varied bit pattern for comparing the two prefix
    // functions; the value has no meaning of its own.
    if (__builtin_cpu_supports("pclmul") &&
        PrefixXorClmul(want.sq ^ a.open) != PrefixXorShift(want.sq ^ a.open))
      return false;
#else
    (void)same;
#endif
  }
  return true;
}

namespace {

// The bits above bit i (i may be 63 or more).
inline uint64_t Above(int i) { return i >= 63 ? 0 : ~uint64_t{0} << (i + 1); }

// A token of a statement head.
struct SqlTok {
  std::string s;
  // Set for names in backticks, so that a table called `values` is not taken for the keyword.
  bool quoted = false;
};

bool IsWordByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 128;
}

// Splits a head into words, backticked names and single other bytes. "INSERT INTO `a``b`.t"
// becomes INSERT, INTO, a`b (quoted), "." and t. Bytes from 128 up count as word bytes, which
// keeps UTF-8 names whole.
std::vector<SqlTok> SqlTokens(std::string_view h) {
  std::vector<SqlTok> out;
  size_t i = 0;
  while (i < h.size()) {
    uint8_t c = static_cast<uint8_t>(h[i]);
    if (IsSpace(c)) {
      ++i;
    } else if (c == '`') {
      SqlTok t{std::string(), true};
      ++i;
      while (i < h.size()) {
        if (h[i] == '`') {
          // A doubled backtick inside a quoted name stands for one backtick and does not end the
          // name.
          if (i + 1 < h.size() && h[i + 1] == '`') {
            t.s += '`';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.s += h[i++];
      }
      out.push_back(std::move(t));
    } else if (IsWordByte(c)) {
      size_t j = i;
      while (j < h.size() && IsWordByte(static_cast<uint8_t>(h[j]))) ++j;
      out.push_back({std::string(h.substr(i, j - i)), false});
      i = j;
    } else {
      out.push_back({std::string(1, h[i]), false});
      ++i;
    }
  }
  return out;
}

enum class HeadKind { kNone, kInsert, kCreateTable, kUse };

struct ParsedHead {
  HeadKind kind = HeadKind::kNone;
  std::string db;
  std::string table;
  // The head ended right after VALUES, so the "(" that stopped it opens the first tuple.
  bool values_last = false;
};

bool Keyword(const SqlTok& t, std::string_view word) { return !t.quoted && EqualFold(t.s, word); }

// The name at toks[i] (with "db." before it when present); returns the index after it.
size_t ReadName(const std::vector<SqlTok>& toks, size_t i, ParsedHead& h) {
  if (i >= toks.size()) return i;
  // The dot must be unquoted, since a quoted "." is itself a name. Without a database part h.db
  // stays empty, and the callers put the current database in its place.
  if (i + 2 < toks.size() && !toks[i + 1].quoted && toks[i + 1].s == ".") {
    h.db = toks[i].s;
    h.table = toks[i + 2].s;
    return i + 3;
  }
  h.table = toks[i].s;
  return i + 1;
}

// Reads a head that was cut before its first "(" or ";". What it does not recognise stays kNone,
// and an INSERT that ends before its table name gives an empty table, for which nothing is
// counted.
ParsedHead ParseHead(std::string_view head) {
  ParsedHead h;
  std::vector<SqlTok> toks = SqlTokens(head);
  if (toks.empty()) return h;
  if (Keyword(toks[0], "INSERT") || Keyword(toks[0], "REPLACE")) {
    h.kind = HeadKind::kInsert;
    size_t i = 1;
    while (i < toks.size() && (Keyword(toks[i], "LOW_PRIORITY") || Keyword(toks[i], "DELAYED") ||
                               Keyword(toks[i], "HIGH_PRIORITY") || Keyword(toks[i], "IGNORE")))
      ++i;
    if (i < toks.size() && Keyword(toks[i], "INTO")) ++i;
    if (i >= toks.size()) return h;
    size_t after = ReadName(toks, i, h);
    // True when the keyword is the very last token. "INSERT INTO t VALUES" has 4 tokens and the
    // name ends at index 3, so 3 + 1 == 4. "INSERT INTO t (a) VALUES (1)" is cut at the column
    // list, leaving 3 tokens, so the keyword has to be looked for later, in AfterTableByte.
    h.values_last =
        after + 1 == toks.size() && (Keyword(toks[after], "VALUES") || Keyword(toks[after], "VALUE"));
    return h;
  }
  if (Keyword(toks[0], "CREATE")) {
    size_t i = 1;
    if (i + 1 < toks.size() && Keyword(toks[i], "OR") && Keyword(toks[i + 1], "REPLACE")) i += 2;
    // Other CREATE statements, such as those for views, stay kNone and are skipped up to their
    // end.
    if (i >= toks.size() || !Keyword(toks[i], "TABLE")) return h;
    h.kind = HeadKind::kCreateTable;
    ++i;
    if (i + 2 < toks.size() && Keyword(toks[i], "IF") && Keyword(toks[i + 1], "NOT") &&
        Keyword(toks[i + 2], "EXISTS"))
      i += 3;
    ReadName(toks, i, h);
    return h;
  }
  if (Keyword(toks[0], "USE") && toks.size() >= 2) {
    h.kind = HeadKind::kUse;
    h.db = toks[1].s;
  }
  return h;
}

// The blank after the word is required, so a longer word that merely begins this way does not
// match.
bool IsDelimiterHead(std::string_view head) {
  return head.size() > 9 && EqualFold(head.substr(0, 9), "DELIMITER") && (head[9] == ' ' || head[9] == '\t');
}

}  // namespace

RowCounter::RowCounter(std::string db, Reading reading) : db_(std::move(db)), reading_(reading) {
  head_.reserve(128);
}

// The lookup itself makes a missing entry. Open and End use this to list a created table that may
// get no rows at all.
int64_t& RowCounter::Table(const std::string& db, const std::string& table) { return tables_[db][table]; }

// May be called with pieces cut anywhere, even inside an escape or between "/" and "*". Modes with
// a quick way forward jump ahead first; the byte reached then goes through Step, which makes the
// state changes.
base::Status RowCounter::Write(std::span<const std::byte> data) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* const end = p + data.size();
  if (reading_ == Reading::kByteByByte) {
    while (p < end) Step(*p++);
    return base::Ok();
  }
  while (p < end) {
    switch (mode_) {
      case kSkip:
      case kValues:
        p = Scan(p, end);
        continue;
      case kAfterTable:
        break;
      case kLineComment: {
        const void* q = memchr(p, '\n', end - p);
        if (!q) return base::Ok();
        p = static_cast<const uint8_t*>(q);
        break;
      }
      case kBlockComment: {
        const void* q = memchr(p, '/', end - p);
        if (!q) {
          // Keeps the last byte, so that a "*" ending this piece and a "/" opening the next still
          // close the comment.
          prev_ = end[-1];
          return base::Ok();
        }
        const uint8_t* s = static_cast<const uint8_t*>(q);
        // When "/" is the first byte here, prev_ already holds the byte before it, from the
        // previous piece or the comment's start.
        if (s != p) prev_ = s[-1];
        p = s;
        break;
      }
      case kDelimiterBlock:
        if (line_.size() >= kMaxLine) {
          // The rest of a long line cannot make it a DELIMITER line any more.
          const void* q = memchr(p, '\n', end - p);
          if (!q) return base::Ok();
          p = static_cast<const uint8_t*>(q);
        }
        break;
      case kHead:
        break;
    }
    Step(*p++);
  }
  return base::Ok();
}

// The skip and values states, block by block, so the bytes between those that matter (nearly
// all of a dump) are never looked at one by one: the quick reading (rowcount_quick.h) wherever it
// is exact, and the exact walk (FullBlock) for the blocks it leaves, such as the one with the
// statement's end. Returns where the state changed (a statement end or a comment start), or end.
const uint8_t* RowCounter::Scan(const uint8_t* p, const uint8_t* const end) {
  const uint8_t* const start = p;
  // The baseline reading can be forced, which gives the same walk whatever the processor offers.
  const QuickWalkFn quick = reading_ == Reading::kBaseline ? QuickWalkBaseline : BestQuickWalk();
  while (p < end) {
    // The quick reading knows no quote but the single one. Inside double quotes or backticks the
    // blocks go to FullBlock until the text closes.
    if (quote_ == 0 || quote_ == '\'') {
      // The members are copied in and must be copied back before FullBlock runs, because it
      // continues from the exact byte where the quick reading stopped.
      QuickState st{quote_, esc_, depth_, rows_, mode_ == kValues};
      p += quick(p, static_cast<size_t>(end - p), st);
      quote_ = st.quote;
      esc_ = st.esc;
      depth_ = st.depth;
      rows_ = st.rows;
      if (p >= end) break;
    }
    size_t len = std::min<size_t>(64, static_cast<size_t>(end - p));
    if (const uint8_t* stop = FullBlock(p, len, start)) return stop;
    p += len;
  }
  prev_ = end[-1];
  return end;
}

// The exact walk of one block: every byte that matters, in order. Inside quotes only the closing
// quote and the backslash count, and an escaped byte is passed over. The previous byte outside
// quotes, which decides whether "*" opens a comment, is the byte before the "*" (a closing quote
// when a quoted text ends there, which is never "/"), or at the first byte of the scan the one
// carried from before. Returns where the state changed, or null.
const uint8_t* RowCounter::FullBlock(const uint8_t* blk, size_t len, const uint8_t* start) {
  // A last block shorter than 64 bytes is copied, so the mask load does not read past the buffer.
  // The zero bytes after it belong to no class and set no bits.
  alignas(64) uint8_t padded[64] = {};
  const uint8_t* at = blk;
  if (len < 64) {
    memcpy(padded, blk, len);
    at = padded;
  }
  const RowCountMasks raw = FullMasks(at);
  const uint64_t outside = raw.sq | raw.open | raw.close | raw.semi | raw.dq | raw.bt | raw.star;
  const uint64_t single = raw.sq | raw.bs;
  const uint64_t dbl = raw.dq | raw.bs;
  auto inside = [&](uint8_t q) { return q == '\'' ? single : q == '"' ? dbl : raw.bt; };
  // Starts with the bytes that matter in the current state. If the block before ended in a
  // backslash inside quotes, bit 0 is left out, so an escaped quote does not close the text.
  uint64_t m = (quote_ ? inside(quote_) : outside) & (esc_ ? ~uint64_t{1} : ~uint64_t{0});
  esc_ = false;
  // Entering or leaving a quote replaces the mask, which is how quoted bytes are passed over. In
  // "('a;b');" the quote at 1 leaves just the quote at 5 to visit, so the ";" at 3 is not seen.
  // After 5 come ")" at 6 and ";" at 7, where the statement ends at depth 0.
  while (m) {
    int i = __builtin_ctzll(m);
    uint8_t c = blk[i];
    if (quote_) {
      if (c == quote_) {
        quote_ = 0;
        m = outside & Above(i);
      } else {  // a backslash: the next byte is escaped
        // With the backslash on the block's last byte, the escape is carried over in esc_ to the
        // next block or the next Write.
        if (static_cast<size_t>(i) + 1 >= len) esc_ = true;
        // Skips the escaped byte as well. For a backslash at bit 63 this asks for the bits above
        // 64, which Above answers with 0 instead of an undefined shift.
        m = inside(quote_) & Above(i + 1);
      }
      continue;
    }
    m &= m - 1;
    if (c == '\'' || c == '"' || c == '`') {
      quote_ = c;
      m = inside(c) & Above(i);
    } else if (c == '(') {
      if (depth_ == 0 && mode_ == kValues) ++rows_;
      ++depth_;
    } else if (c == ')') {
      if (depth_ > 0) --depth_;
    } else if (c == ';') {
      if (depth_ == 0) {
        prev_ = ';';
        End();
        return blk + i + 1;
      }
    } else if (c == '*') {
      const uint8_t* q = blk + i;
      if ((q == start ? prev_ : q[-1]) == '/') {
        ret_ = mode_;
        mode_ = kBlockComment;
        prev_ = 0;
        return q + 1;
      }
    }
  }
  return nullptr;
}

// Handles one byte in whatever state the counter is in. Comments and DELIMITER blocks come first
// because quotes have no meaning in them, then quoted text, then a comment start, and last the
// byte's role in the statement.
void RowCounter::Step(uint8_t c) {
  switch (mode_) {
    case kLineComment:
      if (c == '\n') mode_ = kHead;
      return;
    case kBlockComment:
      if (c == '/' && prev_ == '*') {
        mode_ = ret_;
        prev_ = 0;
      } else {
        prev_ = c;
      }
      return;
    case kDelimiterBlock:
      DelimLine(c);
      return;
    default:
      break;
  }
  if (quote_ != 0) {
    // Quoted text stays in the head with its quotes, because SqlTokens needs the backticks to read
    // the names.
    if (mode_ == kHead) Push(c);
    if (esc_) {
      esc_ = false;
    } else if (c == '\\' && quote_ != '`') {
      // A backslash is an ordinary character inside backticks, as in MySQL.
      esc_ = true;
    } else if (c == quote_) {
      // A doubled quote, as in 'it''s', closes here and opens again at the next byte, so the text
      // still ends at the right place.
      quote_ = 0;
    }
    return;
  }
  if (c == '*' && prev_ == '/') {
    // The "/" was added to the head before it was known to start a comment, so it is taken out
    // again.
    if (mode_ == kHead && !head_.empty() && head_.back() == '/') head_.pop_back();
    ret_ = mode_;
    mode_ = kBlockComment;
    prev_ = 0;
    return;
  }
  prev_ = c;
  if (c == '\'' || c == '"' || c == '`') {
    quote_ = c;
    if (mode_ == kHead) Push(c);
    return;
  }
  switch (mode_) {
    case kHead:
      HeadByte(c);
      break;
    case kSkip:
      if (c == '(') {
        ++depth_;
      } else if (c == ')') {
        if (depth_ > 0) --depth_;
      } else if (c == ';' && depth_ == 0) {
        End();
      }
      break;
    case kAfterTable:
      AfterTableByte(c);
      break;
    case kValues:
      if (c == '(') {
        // Just a "(" at depth 0 begins a tuple. In "VALUES (1),(f(2))" the first was counted when
        // this mode was entered, the second is counted here, and the one after f is at depth 1,
        // giving 2 rows.
        if (depth_ == 0) ++rows_;
        ++depth_;
      } else if (c == ')') {
        if (depth_ > 0) --depth_;
      } else if (c == ';' && depth_ == 0) {
        End();
      }
      break;
    default:
      break;
  }
}

void RowCounter::HeadByte(uint8_t c) {
  if (IsSpace(c)) {
    // Leading space is dropped, so an empty head means that no statement has begun. The tests for
    // "--" and "#" depend on this.
    if (head_.empty()) return;
    if (head_ == "--") {
      head_.clear();
      // When the blank after "--" is itself the newline, the comment is already over, and entering
      // kLineComment would swallow the next line.
      if (c != '\n') mode_ = kLineComment;
      return;
    }
    // A DELIMITER line ends at the newline, not at ";". If it names ";" or nothing, reading goes
    // on as usual; with another delimiter the lines are skipped until ";" is restored, so
    // statements inside trigger or routine bodies are not counted.
    if (c == '\n' && IsDelimiterHead(head_)) {
      std::string_view arg = TrimSpace(std::string_view(head_).substr(9));
      bool plain = arg.empty() || arg == ";";
      head_.clear();
      if (!plain) {
        mode_ = kDelimiterBlock;
        line_.clear();
      }
      return;
    }
    Push(c);
    return;
  }
  switch (c) {
    case '#':
      if (head_.empty()) {
        mode_ = kLineComment;
      } else {
        Push(c);
      }
      return;
    case '(':
      Open();
      return;
    case ';':
      // In "DELIMITER ;;" the semicolons are the argument, so they are kept in the head rather
      // than ending a statement.
      if (IsDelimiterHead(head_)) {
        Push(c);
      } else {
        End();
      }
      return;
    default:
      Push(c);
      // Bounds the memory for a head. The statement is then skipped to its ";", and End does not
      // parse it because the mode is no longer kHead.
      if (head_.size() >= kMaxHead) mode_ = kSkip;
  }
}

// Looks for VALUES after a column list. In "(a) VALUES (1)" Open has set the depth to 1, ")"
// brings it to 0, the letters fill tail_, and the next "(" at depth 0 opens the first tuple.
void RowCounter::AfterTableByte(uint8_t c) {
  if (IsSpace(c)) return;
  if (c == '(') {
    std::string_view tail(tail_, tail_n_);
    if (depth_ == 0 && (tail.ends_with("VALUES") || tail.ends_with("VALUE"))) {
      mode_ = kValues;
      depth_ = 1;
      ++rows_;
    } else {
      ++depth_;
      tail_n_ = 0;
    }
    return;
  }
  if (c == ')') {
    if (depth_ > 0) --depth_;
    return;
  }
  if (c == ';' && depth_ == 0) {
    End();
    return;
  }
  if (depth_ != 0) return;
  c = UpperASCII(c);
  if (c < 'A' || c > 'Z') {
    tail_n_ = 0;
    return;
  }
  // The buffer holds the last six letters in upper case, the length of VALUES. When full, the
  // oldest letter is shifted out, so the word is found whatever letters came before it.
  if (tail_n_ == 6) {
    memmove(tail_, tail_ + 1, 5);
    tail_n_ = 5;
  }
  tail_[tail_n_++] = static_cast<char>(c);
}

void RowCounter::DelimLine(uint8_t c) {
  if (c != '\n') {
    // The line is cut at kMaxLine to bound memory; the bytes after that are dropped up to the
    // newline.
    if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(c));
    return;
  }
  std::string_view t = TrimSpace(line_);
  // Leaves the block just for the line that restores ";". A change to yet another delimiter keeps
  // the block going.
  bool restores = t.size() > 9 && EqualFold(t.substr(0, 9), "DELIMITER") && TrimSpace(t.substr(9)) == ";";
  line_.clear();
  if (restores) {
    mode_ = kHead;
    prev_ = 0;
  }
}

// Runs at the first "(" of a statement, which the depth of 1 accounts for. The target table is
// stored now and credited in Flush, once the statement has ended.
void RowCounter::Open() {
  ParsedHead h = ParseHead(head_);
  head_.clear();
  depth_ = 1;
  switch (h.kind) {
    case HeadKind::kInsert:
      cdb_ = h.db.empty() ? db_ : h.db;
      ctab_ = h.table;
      if (h.values_last) {
        mode_ = kValues;
        // The "(" just read is the first tuple. The counting loops see the bytes after it and
        // would miss this one.
        rows_ = 1;
      } else {
        mode_ = kAfterTable;
        tail_n_ = 0;
      }
      return;
    case HeadKind::kCreateTable:
      if (!h.table.empty()) Table(h.db.empty() ? db_ : h.db, h.table);
      mode_ = kSkip;
      return;
    default:
      mode_ = kSkip;
  }
}

void RowCounter::End() {
  // Still being in the head means the statement had no parenthesis, as with "USE shop;" or "CREATE
  // TABLE a LIKE b;". Statements with one were already parsed by Open.
  if (mode_ == kHead) {
    ParsedHead h = ParseHead(head_);
    if (h.kind == HeadKind::kCreateTable && !h.table.empty()) {
      Table(h.db.empty() ? db_ : h.db, h.table);
    } else if (h.kind == HeadKind::kUse) {
      db_ = h.db;
    }
  }
  Flush();
  mode_ = kHead;
  depth_ = 0;
  head_.clear();
}

void RowCounter::Flush() {
  if (!ctab_.empty()) {
    const std::string& db = cdb_.empty() ? db_ : cdb_;
    // Dumps tend to repeat INSERTs into the same table, so the last entry is kept and the two
    // lookups are saved. The pointer is reused across statements, so entries of tables_ must not
    // be moved or removed in between.
    if (!last_entry_ || last_db_ != db || last_table_ != ctab_) {
      last_entry_ = &Table(db, ctab_);
      last_db_ = db;
      last_table_ = ctab_;
    }
    *last_entry_ += rows_;
  }
  cdb_.clear();
  ctab_.clear();
  rows_ = 0;
}

// Credits a statement still open, so a dump without a final ";" is counted too. Call it after the
// last Write: it forgets the current table, and further tuples of that statement would be lost.
// The erase works on the copy, which leaves last_entry_ pointing at a live entry of tables_.
store::TableStats RowCounter::Tables() {
  Flush();
  store::TableStats out = tables_;
  out.erase("");
  return out;
}

// ---- mydumper folders ----

namespace {

const RE2& DataExcludeRE() {
  // Matches the files with no table rows, after ".sql" has been cut off. Without it a name like
  // "shop-schema-create" would reach the database search, find no "." after "shop" and leave the
  // whole folder without a result.
  static const RE2 re(R"(-schema-(create|triggers|post|sequence)$|(^|-)metadata$)");
  return re;
}
const RE2& ChunkRE() {
  // Takes off chunk numbers, however many there are: "shop.orders.0.00002" becomes "shop.orders".
  static const RE2 re(R"((\.\d+)+$)");
  return re;
}

bool CutSuffix(std::string& s, std::string_view suffix) {
  if (!std::string_view(s).ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// Counts one file of the folder into stats.
base::Status CountFile(const std::string& folder, const std::string& name, const std::string& db,
                       store::TableStats& stats) {
  std::string path = folder + "/" + name;
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap(e, "{}", name)); };
  auto file = base::FileReader::Open(path);
  if (!file) return fail(file.error());
  pipeline::Detected d = pipeline::DetectFromName(name);
  // Stored files of a dump folder are never encrypted; an ".age" ending is read as it is.
  auto decoded = pipeline::NewReader(**file, d.compression, false, "");
  if (!decoded) return fail(decoded.error());
  RowCounter counter(db);
  std::vector<std::byte> buf(1 << 20);
  base::Status st = base::Ok();
  while (true) {
    auto n = decoded->reader->Read(buf);
    if (!n) {
      // Leaves the loop instead of returning, so that the decoder is closed below. The counts of a
      // half-read file are not added to stats.
      st = fail(n.error());
      break;
    }
    if (*n == 0) break;
    (void)counter.Write(std::span(buf.data(), *n));
  }
  if (decoded->close) decoded->close();
  if (!st) return st;
  for (auto& [database, tables] : counter.Tables()) {
    auto& into = stats[database];
    // Adds rather than assigns, because a table's rows can be spread over several chunk files.
    for (auto& [table, rows] : tables) into[table] += rows;
  }
  return base::Ok();
}

}  // namespace

// Returns counts for the whole folder, an error when reading fails, or an empty optional when the
// rows cannot be told from the SQL files. A partial count is not returned.
base::Result<std::optional<store::TableStats>> MydumperTableStats(const std::string& folder,
                                                                  const std::vector<std::string>& databases) {
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return base::Fail(base::OsError("open", folder, ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      if (it->is_directory(ec2)) continue;
      names.push_back(it->path().filename().string());
    }
    // A failed increment makes the iterator equal to the end, which stops the loop like a normal
    // finish. Without this check a listing cut short would pass for a complete one.
    if (ec) return base::Fail(base::OsError("readdirent", folder, ec.value()));
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> dbs = databases;
  // Longer names come first, so with databases "shop" and "shop.eu" the key "shop.eu.orders" goes
  // to "shop.eu", although "shop" followed by "." matches as well.
  std::stable_sort(dbs.begin(), dbs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto database_of = [&](const std::string& key) -> const std::string* {
    for (const auto& db : dbs) {
      if (key.size() > db.size() && key.starts_with(db) && key[db.size()] == '.') return &db;
    }
    return nullptr;
  };

  std::vector<std::string> views;
  std::vector<std::pair<std::string, std::string>> schema_files;  // (name, key)
  std::vector<std::pair<std::string, std::string>> data_files;
  for (const auto& name : names) {
    std::string base = engine::FileKey(name);
    std::string_view b = base;
    // Rows in these formats are not in INSERT statements, so RowCounter cannot count them, and the
    // whole folder is given up.
    if (b.ends_with(".dat") || b.ends_with(".csv") || b.ends_with(".tsv"))
      return std::optional<store::TableStats>();
    std::string key = base;
    // The order matters: ".sql" also ends the two schema names, so it has to be tried last.
    if (CutSuffix(key, "-schema-view.sql")) {
      views.push_back(key);
    } else if (key = base; CutSuffix(key, "-schema.sql")) {
      schema_files.emplace_back(name, key);
    } else if (key = base; CutSuffix(key, ".sql")) {
      if (!RE2::PartialMatch(key, DataExcludeRE())) {
        RE2::Replace(&key, ChunkRE(), "");
        data_files.emplace_back(name, key);
      }
    }
  }

  store::TableStats stats;
  for (const auto& [name, key] : schema_files) {
    // A view can have a plain schema file too, whose CREATE TABLE would list it as a table with 0
    // rows. The names are sorted into lists before counting so that the views are known by now.
    if (std::find(views.begin(), views.end(), key) != views.end()) continue;
    const std::string* db = database_of(key);
    if (!db) return std::optional<store::TableStats>();
    BRV_TRY(CountFile(folder, name, *db, stats));
  }
  for (const auto& [name, key] : data_files) {
    const std::string* db = database_of(key);
    if (!db) return std::optional<store::TableStats>();
    BRV_TRY(CountFile(folder, name, *db, stats));
  }
  return std::optional<store::TableStats>(std::move(stats));
}

}  // namespace brevane::mysql
