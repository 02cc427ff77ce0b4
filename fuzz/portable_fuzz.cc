// The SQL rewrites of a MySQL dump on its way to another server (PortableSQL) on outside bytes.
//
// The input is rewritten under each set of options. A model of the line rules says what becomes
// of every input line: the lines of an INSERT or REPLACE statement (up to the line that ends with
// ";") pass as they are; with GTID skipping, a GTID_PURGED statement becomes the one comment line
// and the binary-log switches and the rest of that statement are dropped; every other line is
// rewritten on its own, stays one line, and is unchanged unless it holds what a rewrite looks for
// ("DEFINER", a collation name with "0900", "uca1400" or "utf8mb3", the renamed database's name).
// Properties: the output is exactly that; a rewritten line is a fixed point of the collation and
// rename rewrites; no option in force gives the input back; the result does not depend on the
// read sizes; and over a source that fails, every byte read before the failure comes out
// rewritten as if the input had ended there, followed by the source's own error.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/mysql/portable.h"

namespace brevane::fuzz {
namespace {

using mysql::PortableOpts;

constexpr std::string_view kGTIDComment = "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\n";

PortableOpts Opts(bool definer, bool collations, bool gtid, std::string from = {}, std::string to = {}) {
  PortableOpts o;
  o.strip_definer = definer;
  o.convert_collations = collations;
  o.skip_gtid_purged = gtid;
  o.rename_from = std::move(from);
  o.rename_to = std::move(to);
  return o;
}

// The sets of options, made once.
const std::vector<PortableOpts>& Cases() {
  static const std::vector<PortableOpts> v = {
      Opts(false, false, false), Opts(true, false, false), Opts(false, true, false),
      Opts(false, false, true), Opts(false, false, false, "shop", "shop_restore"),
      Opts(false, false, false, "x$1", "y`z\\1"), Opts(true, true, true, "shop", "shop_restore")};
  return v;
}

// The input's lines, each with its line feed (the last one may have none).
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool ContainsFold(std::string_view s, std::string_view word) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && lower(s[i + j]) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

// Whether a rewrite may touch the line.
bool Triggers(std::string_view line, const PortableOpts& o) {
  if (o.strip_definer && line.find("DEFINER") != std::string_view::npos) return true;
  if (o.convert_collations &&
      (ContainsFold(line, "0900") || ContainsFold(line, "uca1400") || ContainsFold(line, "utf8mb3")))
    return true;
  return o.Renames() && line.find(o.rename_from) != std::string_view::npos;
}

// kInsert lines pass as data; kKeep and kRewrite lines are read as SQL, so a quote or comment left
// open on one carries over to the next.
enum class Fate { kInsert, kKeep, kComment, kDrop, kRewrite };

std::vector<Fate> Model(const std::vector<std::string_view>& lines, const PortableOpts& o) {
  std::vector<Fate> out;
  bool in_insert = false, skip = false;
  for (std::string_view line : lines) {
    const bool ends = TrimRight(line).ends_with(';');
    if ((in_insert || line.starts_with("INSERT ") || line.starts_with("REPLACE ")) && !skip) {
      in_insert = !ends;
      out.push_back(Fate::kInsert);
    } else if (o.skip_gtid_purged && skip) {
      skip = !ends;
      out.push_back(Fate::kDrop);
    } else if (o.skip_gtid_purged && line.starts_with("SET @@GLOBAL.GTID_PURGED")) {
      skip = !ends;
      out.push_back(Fate::kComment);
    } else if (o.skip_gtid_purged &&
               (line.starts_with("SET @MYSQLDUMP_TEMP_LOG_BIN") || line.starts_with("SET @@SESSION.SQL_LOG_BIN"))) {
      out.push_back(Fate::kDrop);
    } else {
      out.push_back(Triggers(line, o) ? Fate::kRewrite : Fate::kKeep);
    }
  }
  return out;
}

Drained Rewrite(std::string_view in, const PortableOpts& o, uint64_t seed, std::optional<size_t> fail_at = {}) {
  PieceReader src(in, seed, fail_at);
  std::unique_ptr<base::Reader> r = mysql::PortableSQL(src, o);
  return Drain(*r, seed * 31 + 7);
}

void Check(std::string_view in, const PortableOpts& o, const std::string& out) {
  if (!o.Any()) {
    FUZZ_CHECK(out == in, "with nothing in force the input changed");
    return;
  }
  const std::vector<std::string_view> lines = Lines(in);
  const std::vector<Fate> fates = Model(lines, o);
  const std::vector<std::string_view> got = Lines(out);
  // The rename keeps what is open at the end of a line (a quote, a comment) for the next one, so
  // the fixed point is checked with a renamer of its own that reads the lines in the same order.
  const auto renamer = mysql::SchemaRenamer(o.rename_from, o.rename_to);
  size_t g = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    switch (fates[i]) {
      case Fate::kDrop:
        continue;
      case Fate::kComment:
        FUZZ_CHECK(g < got.size() && got[g] == kGTIDComment, "line {} should be the GTID comment", i + 1);
        break;
      case Fate::kInsert:
        FUZZ_CHECK(g < got.size() && got[g] == line, "line {} {:?} should pass unchanged, got {:?}", i + 1, line,
                   g < got.size() ? got[g] : "nothing");
        break;
      case Fate::kKeep:
        FUZZ_CHECK(g < got.size() && got[g] == line, "line {} {:?} should pass unchanged, got {:?}", i + 1, line,
                   g < got.size() ? got[g] : "nothing");
        if (renamer) (void)renamer(line);
        break;
      case Fate::kRewrite: {
        FUZZ_CHECK(g < got.size(), "line {} is missing", i + 1);
        std::string_view r = got[g];
        FUZZ_CHECK(r.ends_with('\n') == line.ends_with('\n'), "line {} {:?} became {:?}", i + 1, line, r);
        std::string_view body = r.ends_with('\n') ? r.substr(0, r.size() - 1) : r;
        if (o.convert_collations && !o.Renames()) {
          FUZZ_CHECK(mysql::ConvertCollations(body) == body, "line {} {:?} is not converted through", i + 1, r);
        }
        if (renamer) FUZZ_CHECK(renamer(r) == r, "line {} {:?} is not renamed through", i + 1, r);
        break;
      }
    }
    ++g;
  }
  FUZZ_CHECK(g == got.size(), "{} output lines, the model says {}", got.size(), g);
}

void Run(std::string_view in) {
  Rng rng(Hash(in));
  for (const PortableOpts& o : Cases()) {
    Drained d = Rewrite(in, o, rng.Next());
    FUZZ_CHECK(d.ok, "the reader failed: {}", d.error ? d.error->Message() : "cut");
    Check(in, o, d.data);
    if (rng.OneIn(4)) {
      Drained again = Rewrite(in, o, rng.Next());
      FUZZ_CHECK(again.ok && again.data == d.data, "the output depends on the read sizes");
    }
    if (rng.OneIn(4)) {
      const size_t at = rng.Below(in.size() + 1);
      Drained failed = Rewrite(in, o, rng.Next(), at);
      FUZZ_CHECK(!failed.ok && failed.error && failed.error->Is(SourceError()), "the source's failure became {}",
                 failed.error ? failed.error->Message() : "a clean end");
      Drained prefix = Rewrite(in.substr(0, at), o, rng.Next());
      FUZZ_CHECK(failed.data == prefix.data, "before the failure at {} other bytes came out than for that prefix", at);
    }
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevane::fuzz::Run(brevane::fuzz::AsText(data, size));
  return 0;
}
