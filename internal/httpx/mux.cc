// The request multiplexer: method-and-path patterns with wildcards, the most specific match wins.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/httpx/httpx.h"

namespace brevane::httpx {
namespace {

// In pattern text these are plain text, {name}, {name...}, a closing slash and {$}. The last three
// can only stand at the end of a pattern, so MatchPath may return as soon as it meets one.
// "/a/{id}/" becomes kLiteral, kWildcard, kSubtree.
enum class SegKind { kLiteral, kWildcard, kRest, kSubtree, kEnd };

struct Segment {
  SegKind kind;
  std::string text;  // literal text or wildcard name
};

// ParsePattern fills all but the handler, which TryHandle adds once the pattern is accepted. A
// parsed pattern has at least one segment, since even "/" gives a kSubtree.
struct Pattern {
  std::string text;
  std::string method;  // empty: any method
  std::vector<Segment> segs;
  Handler handler;
};

// Ranks of a segment for precedence: a literal is more specific than a wildcard, which is more
// specific than a match of the whole rest.
int Rank(SegKind k) {
  switch (k) {
    case SegKind::kLiteral:
      return 4;
    // {$} ranks like a literal, so for the path "/" the pattern "/{$}" wins over "/", 4 against 1.
    case SegKind::kEnd:
      return 4;
    case SegKind::kWildcard:
      return 3;
    case SegKind::kRest:
      return 1;
    case SegKind::kSubtree:
      return 1;
  }
  return 0;
}

// Letters, digits and underscores, with no digit first: "x1" passes, "1x" and the empty name of
// "{}" do not. The cast to unsigned char is needed because the ctype functions are undefined for
// negative values.
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

// Cuts off the method, then walks the path one segment at a time; the first broken rule ends it
// with an error that quotes the whole pattern.
base::Result<Pattern> ParsePattern(std::string_view text) {
  Pattern p;
  p.text = text;
  std::string_view rest = text;
  // Whatever stands before the first space is taken as the method, so "/a b" fails as a bad method
  // and a literal space in a path has to be written as an escape.
  size_t sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    p.method = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    for (char c : p.method) {
      if (!std::isupper(static_cast<unsigned char>(c)))
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: bad method", base::Quote(text));
    }
  }
  if (rest.empty() || rest.front() != '/')
    return base::Fail(base::ErrorKind::kInvalid, "pattern {}: path must begin with /", base::Quote(text));
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Nothing after the last slash means a subtree; an empty segment further left, as in "/a//b",
    // is an error. For "/" the loop gets here at once.
    if (seg.empty()) {
      if (!last) return base::Fail(base::ErrorKind::kInvalid, "pattern {}: empty segment", base::Quote(text));
      p.segs.push_back({SegKind::kSubtree, ""});
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}')
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: bad wildcard", base::Quote(text));
      // The segment has at least two characters here: a lone "{" was refused above because it does
      // not end in "}".
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last)
          return base::Fail(base::ErrorKind::kInvalid, "pattern {}: {{$}} not at end", base::Quote(text));
        p.segs.push_back({SegKind::kEnd, ""});
        break;
      }
      bool multi = name.ends_with("...");
      // The dots go before the name is checked, so "{...}" is refused for its empty name.
      if (multi) name.remove_suffix(3);
      if (!ValidName(name))
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: bad wildcard name", base::Quote(text));
      // A request's values are stored by wildcard name, so each name may stand only once in a
      // pattern.
      if (!names.emplace(name).second)
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: duplicate wildcard", base::Quote(text));
      if (multi && !last)
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: {{...}} not at end", base::Quote(text));
      p.segs.push_back({multi ? SegKind::kRest : SegKind::kWildcard, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        return base::Fail(base::ErrorKind::kInvalid, "pattern {}: bad segment", base::Quote(text));
      // Decoded because MatchPath compares it with decoded request segments: the pattern "/a%2Fb"
      // is one literal "a/b", not two segments.
      auto lit = Unescape(seg);
      if (!lit) return base::Fail(lit.error());
      p.segs.push_back({SegKind::kLiteral, *lit});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// Matches decoded request segments; fills values on success.
bool MatchPath(const Pattern& p, const std::vector<std::string>& segs, bool trailing_slash,
               std::vector<std::pair<std::string, std::string>>* values) {
  // A failed match can leave the values of the wildcards it passed, so a caller may use them only
  // after true.
  values->clear();
  size_t i = 0;
  for (const Segment& s : p.segs) {
    switch (s.kind) {
      case SegKind::kLiteral:
      case SegKind::kWildcard:
        if (i >= segs.size()) return false;
        if (s.kind == SegKind::kLiteral && segs[i] != s.text) return false;
        if (s.kind == SegKind::kWildcard) {
          // A doubled slash in a path that was not cleaned gives an empty segment; no wildcard
          // takes it.
          if (segs[i].empty()) return false;
          values->emplace_back(s.text, segs[i]);
        }
        ++i;
        break;
      // Joins what is left with slashes again: for "/files/{rest...}" the path "/files/a/b/" gives
      // "a/b/". With nothing left the value is empty and the pattern still matches.
      case SegKind::kRest: {
        std::string v;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) v += '/';
          v += segs[j];
        }
        if (trailing_slash && i < segs.size()) v += '/';
        values->emplace_back(s.text, std::move(v));
        return true;
      }
      case SegKind::kSubtree:
        // "/a/" takes "/a/" and everything below it.
        return i < segs.size() || trailing_slash;
      case SegKind::kEnd:
        // Needs the closing slash and nothing after it: "/a/{$}" takes "/a/" but neither "/a" nor
        // "/a/b".
        return i == segs.size() && trailing_slash;
    }
  }
  // A pattern that ends in a literal or {name} wants the exact number of segments and no closing
  // slash, so "/a" does not take "/a/".
  return i == segs.size() && !trailing_slash;
}

// True when a is more specific than b (both matched the same path).
bool MoreSpecific(const Pattern& a, const Pattern& b) {
  // The first position from the left with unequal ranks decides, whatever follows. For
  // "/docs/info", "/docs/" has ranks 4, 1 and "/{name}/info" has 3, 4, so "/docs/" wins. Only with
  // equal ranks does a pattern with a method beat one without.
  size_t n = std::max(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    int ra = i < a.segs.size() ? Rank(a.segs[i].kind) : 0;
    int rb = i < b.segs.size() ? Rank(b.segs[i].kind) : 0;
    if (ra != rb) return ra > rb;
  }
  return !a.method.empty() && b.method.empty();
}

bool MethodMatches(const Pattern& p, std::string_view method) {
  // A GET pattern also serves HEAD, but a HEAD pattern does not serve GET.
  return p.method.empty() || p.method == method || (method == "HEAD" && p.method == "GET");
}

}  // namespace

struct ServeMux::Impl {
  // Only grows, so the positions kept below stay valid, while pointers to elements do not survive
  // an Add. No lock guards it: registration must not run at the same time as Find or ServeHTTP.
  std::vector<Pattern> patterns;
  // Positions in patterns, in registration order: by the literal first segment, and those whose
  // first segment is no literal (they may match any path). Only these can match a request.
  std::unordered_map<std::string, std::vector<size_t>> by_first;
  std::vector<size_t> any_first;

  void Add(Pattern p) {
    // The position p will have after the push below. Taking it from the growing size keeps both
    // lists ascending, which the merge in Best relies on.
    size_t i = patterns.size();
    if (!p.segs.empty() && p.segs.front().kind == SegKind::kLiteral) {
      by_first[p.segs.front().text].push_back(i);
    } else {
      any_first.push_back(i);
    }
    patterns.push_back(std::move(p));
  }

  // Splits a raw path into decoded segments; false when an escape is bad.
  static bool Split(std::string_view raw, std::vector<std::string>* segs, bool* trailing) {
    segs->clear();
    // A path that does not begin with a slash, such as the "*" of an OPTIONS request, is matched
    // as "/".
    if (raw.empty() || raw.front() != '/') raw = "/";
    raw.remove_prefix(1);
    *trailing = false;
    if (raw.empty()) {
      *trailing = true;
      return true;
    }
    while (true) {
      // Split first, decoded after, so an escaped slash stays inside its segment: "/a%2Fb/c" gives
      // "a/b" and "c".
      size_t slash = raw.find('/');
      std::string_view seg = raw.substr(0, slash);
      auto dec = Unescape(seg);
      if (!dec) return false;
      segs->push_back(std::move(*dec));
      if (slash == std::string_view::npos) break;
      raw = raw.substr(slash + 1);
      // A closing slash becomes the flag, not an empty segment: "/a/" gives "a" with trailing set.
      if (raw.empty()) {
        *trailing = true;
        break;
      }
    }
    return true;
  }

  // The best pattern for method; allowed collects the methods of patterns matching the path only.
  const Pattern* Best(std::string_view method, const std::vector<std::string>& segs, bool trailing,
                      std::vector<std::pair<std::string, std::string>>* values,
                      std::set<std::string>* allowed) const {
    const Pattern* best = nullptr;
    std::vector<std::pair<std::string, std::string>> vals;
    // Stands in when no literal list applies, so the merge below needs no special case.
    static const std::vector<size_t> kNone;
    const std::vector<size_t>* lit = &kNone;
    if (!segs.empty()) {
      if (auto it = by_first.find(segs.front()); it != by_first.end()) lit = &it->second;
    }
    // Both lists merged in registration order, as a scan of every pattern would meet them.
    size_t a = 0, b = 0;
    // With lit 0, 3 and any_first 1, 2 the order is 0, 1, 2, 3. The order matters because, of two
    // equally good patterns, the earlier one stays.
    while (a < lit->size() || b < any_first.size()) {
      size_t idx;
      if (b >= any_first.size() || (a < lit->size() && (*lit)[a] < any_first[b])) {
        idx = (*lit)[a++];
      } else {
        idx = any_first[b++];
      }
      const Pattern& p = patterns[idx];
      if (!MatchPath(p, segs, trailing, &vals)) continue;
      if (!MethodMatches(p, method)) {
        // Find passes null here. The method is never empty at this point, since a pattern without
        // one matches any method.
        if (allowed) {
          allowed->insert(p.method);
          if (p.method == "GET") allowed->insert("HEAD");
        }
        continue;
      }
      // The second condition settles a HEAD request that both "GET /x" and "HEAD /x" take: their
      // ranks are equal, and the exact method wins in whichever order they were registered.
      if (!best || MoreSpecific(p, *best) ||
          (!MoreSpecific(*best, p) && p.method == method && best->method != method)) {
        best = &p;
        *values = vals;
      }
    }
    return best;
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

base::Status ServeMux::TryHandle(std::string_view pattern, Handler handler) {
  auto p = BRV_TRY(ParsePattern(pattern));
  for (const Pattern& q : impl_->patterns) {
    // Wildcard names do not count: "GET /a/{id}" conflicts with "GET /a/{other}". "GET /a" and
    // "/a" may stand side by side, and so may patterns that merely overlap; MoreSpecific decides
    // between those for each request.
    if (q.method != p.method || q.segs.size() != p.segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < q.segs.size() && same; ++i) {
      same = q.segs[i].kind == p.segs[i].kind &&
             (q.segs[i].kind != SegKind::kLiteral || q.segs[i].text == p.segs[i].text);
    }
    if (same)
      return base::Fail(base::ErrorKind::kExists, "pattern {} conflicts with {}", base::Quote(pattern),
                        base::Quote(q.text));
  }
  // Reached only when all checks have passed, so a refused pattern leaves the mux as it was.
  p.handler = std::move(handler);
  impl_->Add(std::move(p));
  return base::Ok();
}

// For patterns fixed in the program, where a refusal is a programming error; TryHandle returns it
// instead.
void ServeMux::Handle(std::string_view pattern, Handler handler) {
  auto st = TryHandle(pattern, std::move(handler));
  if (!st) base::AssertFail(st.error().Message().c_str(), __FILE__, __LINE__);
}

// Looks up without running the handler. The path is not cleaned as in ServeHTTP, and a bad escape,
// an unknown path and a wrong method all give nullopt.
std::optional<ServeMux::Match> ServeMux::Find(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string> segs;
  bool trailing = false;
  if (!Impl::Split(raw_path, &segs, &trailing)) return std::nullopt;
  Match m;
  const Pattern* p = impl_->Best(method, segs, trailing, &m.values, nullptr);
  if (!p) return std::nullopt;
  m.pattern = p->text;
  return m;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string_view raw =
      r.url.raw_path.empty() ? std::string_view(r.url.path) : std::string_view(r.url.raw_path);
  // Paths with "." or ".." segments or doubled slashes are sent to their clean form first, so no
  // handler ever sees them.
  if (r.method != "CONNECT" && !raw.empty() && raw.front() == '/') {
    std::string clean = base::CleanPath(r.url.path);
    // The closing slash is put back because it decides which patterns match; without it "/a/"
    // would differ from its clean form and be redirected to "/a".
    if (r.url.path.size() > 1 && r.url.path.back() == '/' && clean != "/") clean += '/';
    if (clean != r.url.path) {
      std::string target = clean;
      if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
      w.Header().Set("Location", target);
      w.WriteHeader(301);
      return;
    }
  }
  std::vector<std::string> segs;
  bool trailing = false;
  if (!Impl::Split(raw, &segs, &trailing)) {
    Error(w, "400 Bad Request", 400);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
  const Pattern* p = impl_->Best(r.method, segs, trailing, &values, &allowed);
  if (!p) {
    // Some pattern takes the path but none takes the method. The set has sorted the methods and
    // dropped repeats.
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      Error(w, "Method Not Allowed", 405);
      return;
    }
    Error(w, "404 page not found", 404);
    return;
  }
  r.pattern = p->text;
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  p->handler(w, r);
}

Handler ServeMux::AsHandler() const {
  // Holds only a pointer to the mux, which must outlive the handler and stay where it is.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace brevane::httpx
