#include "internal/mysql/portable.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/pipeline/pipeline.h"
#include "internal/store/json.h"

namespace brevane::mysql {

namespace {

constexpr size_t kLineBuffer = 65536;
constexpr size_t kMaxGathered = 16u << 20;
constexpr std::string_view kGTIDComment = "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\n";

const RE2& DefinerRE() {
  // The user and the host: a backtick-quoted name, a single-quoted text or a bare word each; one
  // following blank belongs to the clause.
  static const RE2 re(R"(DEFINER\s*=\s*(?:`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|[A-Za-z0-9_.$-]+))"
                      R"(@(?:`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|[A-Za-z0-9_.%:-]+) ?)");
  return re;
}
const RE2& NewCollationRE() {
  static const RE2 re(
      R"((?i)\b(utf8mb4|utf8mb3|utf8|ucs2|utf16|utf16le|utf32)_[a-z0-9_]*?(?:0900|uca1400)[a-z0-9_]*)");
  return re;
}
const RE2& Utf8mb3RE() {
  static const RE2 re(R"((?i)\butf8mb3_([a-z0-9_]+_(?:ci|cs|bin)|bin)\b)");
  return re;
}
const RE2& SchemaFileRE() {
  static const RE2 re(R"(-schema(?:-create|-view|-triggers|-post|-sequence)?\.sql$)");
  return re;
}

bool PlainIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Backticked(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

bool IsInsert(std::string_view line) { return line.starts_with("INSERT ") || line.starts_with("REPLACE "); }

// Without trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A line reader in the manner of a buffered reader's ReadSlice: a whole line with its newline, or
// the buffer's content when a line is longer than the buffer ("full"), or the last bytes before the
// end of the input or an error. The returned bytes stay valid until the next call.
class LineReader {
 public:
  struct Piece {
    std::string_view data;
    bool full = false;               // the line goes on
    bool end = false;                // the input ended (err tells whether with an error)
    std::optional<base::Error> err;  // an input error other than the end
  };

  LineReader(base::Reader& in, size_t size) : in_(in), buf_(size) {}

  Piece Next() {
    while (true) {
      if (start_ < end_) {
        const char* base = buf_.data() + start_;
        const void* nl = memchr(base, '\n', end_ - start_);
        if (nl) {
          size_t n = static_cast<const char*>(nl) - base + 1;
          start_ += n;
          return Piece{std::string_view(base, n)};
        }
        if (end_ - start_ == buf_.size()) {
          Piece p{std::string_view(base, end_ - start_), true};
          start_ = end_ = 0;
          return p;
        }
      }
      if (ended_) {
        Piece p{std::string_view(buf_.data() + start_, end_ - start_), false, true, err_};
        start_ = end_ = 0;
        return p;
      }
      if (start_ > 0) {
        memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = in_.Read(std::as_writable_bytes(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
      if (!r) {
        ended_ = true;
        err_ = r.error();
      } else if (*r == 0) {
        ended_ = true;
      } else {
        end_ += *r;
      }
    }
  }

 private:
  base::Reader& in_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool ended_ = false;
  std::optional<base::Error> err_;
};

class PortableReader final : public base::Reader {
 public:
  PortableReader(std::unique_ptr<base::Reader> owned, base::Reader& in, const PortableOpts& o)
      : owned_in_(std::move(owned)),
        br_(in, kLineBuffer),
        o_(o),
        rename_(SchemaRenamer(o.rename_from, o.rename_to)) {}

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    while (out_.empty()) {
      if (done_) {
        if (err_) return base::Fail(*err_);
        return 0;
      }
      Refill();
    }
    size_t n = std::min(buf.size(), out_.size());
    memcpy(buf.data(), out_.data(), n);
    out_.remove_prefix(n);
    return n;
  }

 private:
  void Record(const LineReader::Piece& p) {
    if (p.end) {
      done_ = true;
      err_ = p.err;
    }
  }

  // Notes the last byte other than white space of a piece of a line handed out unchanged.
  void NoteLast(std::string_view piece) {
    std::string_view t = TrimRight(piece);
    if (!t.empty()) last_ = t.back();
  }

  void Refill() {
    LineReader::Piece p = br_.Next();
    if (pass_) {
      out_ = p.data;
      pass_ = p.full;
      if (insert_pass_) {
        NoteLast(p.data);
        if (!p.full) in_insert_ = last_ != ';';
      }
      Record(p);
      return;
    }
    std::string_view line = p.data;
    if (p.full) {
      if ((in_insert_ || IsInsert(p.data)) && !skip_) {
        out_ = p.data;
        pass_ = true;
        insert_pass_ = true;
        last_ = 0;
        NoteLast(p.data);
        return;
      }
      insert_pass_ = false;
      gathered_.assign(p.data);
      bool full = true;
      while (full && gathered_.size() < kMaxGathered) {
        LineReader::Piece q = br_.Next();
        gathered_.append(q.data);
        full = q.full;
        Record(q);
      }
      if (full) {
        out_ = gathered_;
        pass_ = true;
        return;
      }
      line = gathered_;
    } else {
      Record(p);
    }
    if (!line.empty()) out_ = Rewrite(line);
  }

  // The line rewritten; a view of the line itself when nothing changes.
  std::string_view Rewrite(std::string_view line) {
    const std::string_view trimmed = TrimRight(line);
    if ((in_insert_ || IsInsert(line)) && !skip_) {
      // The rows of an insert may follow on lines of their own (as mariadb-dump writes them); they
      // are data up to the line that ends the statement.
      in_insert_ = !trimmed.ends_with(';');
      return line;
    }
    if (o_.skip_gtid_purged) {
      if (skip_) {
        if (trimmed.ends_with(';')) skip_ = false;
        return {};
      }
      if (line.starts_with("SET @@GLOBAL.GTID_PURGED")) {
        if (!trimmed.ends_with(';')) skip_ = true;
        return kGTIDComment;
      }
      if (line.starts_with("SET @MYSQLDUMP_TEMP_LOG_BIN") || line.starts_with("SET @@SESSION.SQL_LOG_BIN"))
        return {};
    }
    bool changed = false;
    if (o_.strip_definer && line.find("DEFINER") != std::string_view::npos) {
      scratch_.assign(line);
      if (RE2::GlobalReplace(&scratch_, DefinerRE(), "") > 0) changed = true;
    }
    if (o_.convert_collations) {
      std::string converted = ConvertCollations(changed ? std::string_view(scratch_) : line);
      if (!changed) {
        if (converted != line) {
          scratch_ = std::move(converted);
          changed = true;
        }
      } else {
        scratch_ = std::move(converted);
      }
    }
    if (rename_) {
      std::string renamed = rename_(changed ? std::string_view(scratch_) : line);
      if (changed || renamed != line) {
        scratch_ = std::move(renamed);
        changed = true;
      }
    }
    return changed ? std::string_view(scratch_) : line;
  }

  std::unique_ptr<base::Reader> owned_in_;
  LineReader br_;
  const PortableOpts o_;
  std::function<std::string(std::string_view)> rename_;
  std::string_view out_;
  bool pass_ = false;
  bool insert_pass_ = false;  // the line handed out in pass mode belongs to an insert
  bool in_insert_ = false;    // an insert statement goes on on the next line
  char last_ = 0;             // the last byte other than white space of the line in pass mode
  bool skip_ = false;
  bool done_ = false;
  std::optional<base::Error> err_;
  std::string gathered_;
  std::string scratch_;
};

// Hands on the reads of a reader kept by the caller.
class Borrowed final : public base::Reader {
 public:
  explicit Borrowed(base::Reader& in) : in_(in) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override { return in_.Read(buf); }

 private:
  base::Reader& in_;
};

}  // namespace

bool PortableOpts::Renames() const {
  return !rename_from.empty() && !rename_to.empty() && rename_from != rename_to;
}

bool PortableOpts::Any() const {
  return strip_definer || convert_collations || skip_gtid_purged || Renames();
}

std::vector<std::string> PortableOpts::Labels() const {
  std::vector<std::string> out;
  if (strip_definer) out.emplace_back("strip DEFINER");
  if (convert_collations) out.emplace_back("convert collations");
  if (skip_gtid_purged) out.emplace_back("skip GTID_PURGED");
  if (Renames()) out.push_back("names of " + rename_from + " → " + rename_to);
  return out;
}

void to_json(nlohmann::ordered_json& j, const PortableOpts& o) {
  j = nlohmann::ordered_json::object();
  j["strip_definer"] = o.strip_definer;
  j["convert_collations"] = o.convert_collations;
  j["skip_gtid_purged"] = o.skip_gtid_purged;
}

void from_json(const nlohmann::ordered_json& j, PortableOpts& o) {
  store::ReadKey(j, "strip_definer", o.strip_definer);
  store::ReadKey(j, "convert_collations", o.convert_collations);
  store::ReadKey(j, "skip_gtid_purged", o.skip_gtid_purged);
}

PortableOpts Portable(const engine::RestoreOpts& o) {
  PortableOpts p;
  p.strip_definer = o.strip_definer;
  p.convert_collations = o.convert_collations;
  p.skip_gtid_purged = o.skip_gtid_purged;
  return p;
}

std::unique_ptr<base::Reader> PortableSQL(std::unique_ptr<base::Reader> in, const PortableOpts& o) {
  if (!o.Any()) return in;
  base::Reader& r = *in;
  return std::make_unique<PortableReader>(std::move(in), r, o);
}

std::unique_ptr<base::Reader> PortableSQL(base::Reader& in, const PortableOpts& o) {
  if (!o.Any()) return std::make_unique<Borrowed>(in);
  return std::make_unique<PortableReader>(nullptr, in, o);
}

std::string ConvertCollations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  const RE2& re = NewCollationRE();
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, at - pos));
    std::string_view match(m.data(), m.size());
    size_t us = match.find('_');
    std::string_view charset = match.substr(0, us);
    std::string rest = Lower(match.substr(us + 1));
    std::string cs = Lower(charset) == "utf8mb3" ? "utf8" : std::string(charset);
    bool binary = rest.ends_with("_bin") || rest.ends_with("_cs") || rest == "bin";
    out += cs + (binary ? "_bin" : "_unicode_ci");
    pos = at + match.size();
    if (match.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  RE2::GlobalReplace(&out, Utf8mb3RE(), "utf8_\\1");
  return out;
}

namespace {

bool WordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// What a rename walk carries from one line to the next: a string literal, a quoted name or a
// comment may go on over several lines (routine bodies, column comments).
struct RenameScan {
  char open = 0;         // the quote of an unfinished literal or name: ' " or `
  bool comment = false;  // inside /* ... */ that is not an executable comment
};

// Rewrites the qualified references to one database in the code of a line: `from`. and, for a
// plain name, a bare from. that begins a name. Text inside string literals ('...' and "..."),
// comments (-- , #, /* */) and every other name stays as it is; the code of executable comments
// (/*!50003 ... */) is code.
std::string RenameLine(RenameScan& st, std::string_view line, const std::string& from, bool plain,
                       const std::string& replacement) {
  std::string out;
  out.reserve(line.size() + 16);
  size_t i = 0;
  const size_t n = line.size();
  auto prev_code = [&]() -> char { return out.empty() ? '\0' : out.back(); };
  while (i < n) {
    if (st.comment) {
      size_t end = line.find("*/", i);
      if (end == std::string_view::npos) {
        out.append(line.substr(i));
        return out;
      }
      out.append(line.substr(i, end + 2 - i));
      i = end + 2;
      st.comment = false;
      continue;
    }
    if (st.open == '\'' || st.open == '"') {
      const char q = st.open;
      size_t k = i;
      for (; k < n; ++k) {
        if (line[k] == '\\') {
          ++k;
          continue;
        }
        if (line[k] == q) {
          if (k + 1 < n && line[k + 1] == q) {
            ++k;
            continue;
          }
          break;
        }
      }
      if (k >= n) {
        out.append(line.substr(i));
        return out;
      }
      out.append(line.substr(i, k + 1 - i));
      i = k + 1;
      st.open = 0;
      continue;
    }
    if (st.open == '`') {
      // A name that began on an earlier line: kept as it is.
      size_t k = i;
      for (; k < n; ++k) {
        if (line[k] != '`') continue;
        if (k + 1 < n && line[k + 1] == '`') {
          ++k;
          continue;
        }
        break;
      }
      if (k >= n) {
        out.append(line.substr(i));
        return out;
      }
      out.append(line.substr(i, k + 1 - i));
      i = k + 1;
      st.open = 0;
      continue;
    }
    const char c = line[i];
    if (c == '\'' || c == '"') {
      st.open = c;
      out += c;
      ++i;
      continue;
    }
    if (c == '`') {
      // A quoted name complete on this line.
      size_t k = i + 1;
      std::string name;
      for (; k < n; ++k) {
        if (line[k] != '`') {
          name += line[k];
          continue;
        }
        if (k + 1 < n && line[k + 1] == '`') {
          name += '`';
          ++k;
          continue;
        }
        break;
      }
      if (k >= n) {
        st.open = '`';
        out.append(line.substr(i));
        return out;
      }
      if (name == from && k + 1 < n && line[k + 1] == '.' && prev_code() != '.' && prev_code() != '@') {
        out += replacement;
        i = k + 2;
      } else {
        out.append(line.substr(i, k + 1 - i));
        i = k + 1;
      }
      continue;
    }
    if (c == '#' || (c == '-' && i + 1 < n && line[i + 1] == '-' &&
                     (i + 2 >= n || line[i + 2] == ' ' || line[i + 2] == '\t' || line[i + 2] == '\r' ||
                      line[i + 2] == '\n'))) {
      out.append(line.substr(i));
      return out;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '*') {
      const bool code =
          (i + 2 < n && line[i + 2] == '!') || (i + 3 < n && line[i + 2] == 'M' && line[i + 3] == '!');
      if (code) {
        // The opener and its version number; what follows is code like any other.
        size_t k = i + (line[i + 2] == '!' ? 3 : 4);
        while (k < n && line[k] >= '0' && line[k] <= '9') ++k;
        out.append(line.substr(i, k - i));
        i = k;
        continue;
      }
      st.comment = true;
      out += "/*";
      i += 2;
      continue;
    }
    if (WordChar(c)) {
      size_t k = i;
      while (k < n && WordChar(line[k])) ++k;
      std::string_view word = line.substr(i, k - i);
      const char before = prev_code();
      if (plain && word == from && k < n && line[k] == '.' && before != '.' && before != '@') {
        out += replacement;
        i = k + 1;
      } else {
        out.append(word);
        i = k;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::function<std::string(std::string_view)> SchemaRenamer(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return {};
  const std::string replacement = Backticked(to) + ".";
  const bool plain = PlainIdentifier(from);
  auto st = std::make_shared<RenameScan>();
  return [from, replacement, plain, st](std::string_view line) -> std::string {
    // A line that does not name the database changes nothing, but its quotes and comments still
    // carry over to the next line.
    return RenameLine(*st, line, from, plain, replacement);
  };
}

base::Status RewriteFile(const std::string& source, const std::string& dest, const PortableOpts& o) {
  auto src = BRV_TRY(base::FileReader::Open(source));
  pipeline::Detected d = pipeline::DetectFromName(source);
  auto decoded = pipeline::NewReader(*src, d.compression, d.encrypted, "");
  if (!decoded) return base::Fail(decoded.error());
  struct CloseDecoder {
    pipeline::Decoded& d;
    ~CloseDecoder() {
      if (d.close) d.close();
    }
  } close_decoder{*decoded};

  std::string tmp = dest + ".brevane-tmp";
  auto out = BRV_TRY(base::FileWriter::Create(tmp, 0640));
  auto reader = PortableSQL(*decoded->reader, o);
  auto copied = base::Copy(base::Background(), *out, *reader);
  base::Status closed = out->Close();
  if (!copied || !closed) {
    unlink(tmp.c_str());
    return base::Fail(!copied ? copied.error() : closed.error());
  }
  if (decoded->close) decoded->close();
  decoded->close = nullptr;
  (void)src->Close();
  if (source != dest && unlink(source.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Fail(base::OsError("remove", source, e));
  }
  if (rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    return base::Fail(base::OsError("rename", tmp, e));
  }
  return base::Ok();
}

namespace {

struct Entry {
  std::string name;
  std::string base;  // without ".age", ".zst" and ".gz"
};

// The files (not folders) of a folder in name order.
base::Result<std::vector<Entry>> ListFiles(const std::string& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::Fail(base::OsError("open", folder, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::OsError("readdirent", folder, ec.value()));
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    std::string name = it->path().filename().string();
    out.push_back({name, engine::FileKey(name)});
  }
  if (ec) return base::Fail(base::OsError("readdirent", folder, ec.value()));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

base::Result<int> RewriteMydumperSchemas(const std::string& folder, const PortableOpts& o) {
  if (!o.Any()) return 0;
  auto entries = BRV_TRY(ListFiles(folder));
  int n = 0;
  for (const auto& e : entries) {
    if (!RE2::PartialMatch(e.base, SchemaFileRE())) continue;
    BRV_TRY(RewriteFile(folder + "/" + e.name, folder + "/" + e.base, o));
    ++n;
  }
  return n;
}

base::Result<int> RenameMydumperSchemas(const std::string& folder,
                                        const std::map<std::string, std::string>& renames) {
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& [from, to] : renames) {
    std::string target(TrimSpace(to));
    if (!target.empty() && target != from) sources.emplace_back(from, target);
  }
  if (sources.empty()) return 0;
  std::stable_sort(sources.begin(), sources.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  auto entries = BRV_TRY(ListFiles(folder));
  int n = 0;
  for (const auto& e : entries) {
    if (!RE2::PartialMatch(e.base, SchemaFileRE()) || e.base.ends_with("-schema-create.sql")) continue;
    for (const auto& [from, to] : sources) {
      if (e.base.starts_with(from + ".") || e.base == from + "-schema-post.sql") {
        PortableOpts o;
        o.rename_from = from;
        o.rename_to = to;
        BRV_TRY(RewriteFile(folder + "/" + e.name, folder + "/" + e.base, o));
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace brevane::mysql
