// The depth limit of the JSON reader: where it refuses (the bracket one level past the limit, on
// arrays, objects and both), what it leaves to the parser, and that strings, escapes, a byte order
// mark and what follows the first value are read as the parser reads them.

#include "internal/base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brevane::base {
namespace {

constexpr size_t kNone = std::string_view::npos;

// n arrays or objects, one inside the other, around the innermost value.
std::string Nest(size_t n, bool objects, const std::string& inner = "1") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += objects ? R"({"k":)" : "[";
  out += inner;
  for (size_t i = 0; i < n; ++i) out += objects ? '}' : ']';
  return out;
}

// Arrays and objects by turns.
std::string Mixed(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i % 2 == 0 ? "[" : R"({"k":)";
  out += "0";
  for (size_t i = n; i-- > 0;) out += i % 2 == 0 ? "]" : "}";
  return out;
}

// The offset of the first bracket that goes past the limit, by the test's own walk (for texts
// without brackets inside strings).
size_t Past(const std::string& text) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '[' || text[i] == '{') && ++depth > kMaxJSONDepth) return i;
    if (text[i] == ']' || text[i] == '}') --depth;
  }
  return kNone;
}

// A wide document: n members of an object, each a list of 100 elements, at two levels.
std::string Wide(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    out += fmt::format(R"({}"m{}":[)", i ? "," : "", i);
    for (size_t k = 0; k < 100; ++k) out += fmt::format(R"({}"{}",{{}},[])", k ? "," : "", k);
    out += "]";
  }
  return out + "}";
}

TEST(JSONReadTest, RefusesPastTheLimitAndOnlyThere) {
  const size_t L = kMaxJSONDepth;
  const std::string in_string = "[\"" + std::string(1000, '[') + "\"]";
  // 1 + L levels; the nest opens at byte 17.
  const std::string escaped = R"(["\"[[[[", "\\", )" + Nest(L, false) + "]";
  struct Case {
    std::string name;
    std::string text;
    size_t at;  // kNone: within the limit
    bool json;  // whether the library reads it (when within the limit)
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", Nest(L, false), kNone, true},
      {"arrays one over", Nest(L + 1, false), L, true},
      {"objects at the limit", Nest(L, true), kNone, true},
      {"objects one over", Nest(L + 1, true), Past(Nest(L + 1, true)), true},
      {"both by turns at the limit", Mixed(L), kNone, true},
      {"both by turns one over", Mixed(L + 1), Past(Mixed(L + 1)), true},
      {"arrays 100,000 deep", Nest(100000, false), L, true},
      {"objects 100,000 deep", Nest(100000, true), Past(Nest(100000, true)), true},
      {"100,000 openings never closed", std::string(100000, '['), L, false},
      {"wide and shallow", Wide(300), kNone, true},
      {"a deep branch beside wide ones", R"({"a":[1,2,3],"b":)" + Nest(L, false) + "}",
       Past(R"({"a":[1,2,3],"b":)" + Nest(L, false) + "}"), true},
      {"brackets inside a string", in_string, kNone, true},
      {"an escaped quote does not end a string, an escaped backslash does not hide one", escaped, 16 + L,
       true},
      {"white space before the value", " \t\r\n" + Nest(L + 1, false), L + 4, true},
      {"a byte order mark before the value", "\xEF\xBB\xBF" + Nest(L + 1, false), L + 3, true},
      {"a scalar first: what follows is not its depth", "1 " + Nest(L + 1, false), kNone, false},
      {"a string first", "\"[\" " + Nest(L + 1, false), kNone, false},
      {"a container first: what follows is not its depth", "{} " + Nest(L + 1, false), kNone, false},
      {"closed too early", "]" + Nest(L + 1, false), kNone, false},
      {"a string never closed", "[\"" + Nest(L + 1, false), kNone, false},
      {"empty", "", kNone, false},
      {"a scalar", "true", kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONTooDeepAt(c.text), c.at);
    const bool deep = c.at != kNone;
    EXPECT_EQ(AcceptJSON<nlohmann::json>(c.text), !deep && c.json);
    EXPECT_EQ(ParseJSONOrDiscarded<nlohmann::ordered_json>(c.text).is_discarded(), deep || !c.json);
    try {
      nlohmann::json j = ParseJSON<nlohmann::json>(c.text);
      EXPECT_TRUE(!deep && c.json);
    } catch (const nlohmann::json::parse_error& e) {
      if (deep) {
        EXPECT_EQ(e.byte, c.at + 1);
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("[json.exception.parse_error.101] parse error at byte {}: "
                              "arrays and objects nest deeper than 128 levels",
                              c.at + 1));
      } else {
        EXPECT_FALSE(c.json) << e.what();
      }
    }
  }
}

TEST(JSONReadTest, TheLimitIsTheDocumentedOne) {
  EXPECT_EQ(JSONTooDeepMessage(), "arrays and objects nest deeper than 128 levels");
  // A value at the limit is a whole value: copied, compared and written back like any other.
  nlohmann::ordered_json j = ParseJSON<nlohmann::ordered_json>(Mixed(kMaxJSONDepth));
  nlohmann::ordered_json copy = j;
  EXPECT_EQ(copy, j);
  EXPECT_EQ(copy.dump(), Mixed(kMaxJSONDepth));
}

}  // namespace
}  // namespace brevane::base
