// The depth limit of the JSON reader: where it refuses (the bracket one level past the limit, on
// arrays, objects and both), what it leaves to the parser, and that strings, escapes, a byte order
// mark and what follows the first value are read as the parser reads them.

#include "internal/base/json_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "tests/testutil.h"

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

// Members of an object, named m<first> to m<last - 1>, each with its number.
std::string Members(size_t first, size_t last) {
  std::string out;
  for (size_t i = first; i < last; ++i) out += fmt::format(R"({}"m{}":{})", i > first ? "," : "", i, i);
  return out;
}

TEST(JSONReadTest, ReadsWhatTheLibraryReads) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",  // a repeated member keeps its first place and its last value
      "{" + Members(0, 40) + R"(,"m5":"again","late":1,"late":[2])" + "}",  // repeats past the index
      "{" + Members(0, 31) + R"(,"m3":"at the index's start")" + "}",
      "{" + Members(0, 33) + R"(,"m0":{"m0":{"x":[1,{"m0":2}]},"m0":3})" + "}",  // indexes per object
      R"([1,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,1e308,"\u00e9\n\"",true,false,null,[],{}])",
      R"({"":{"":[]},"\u0000":"nul"})",
      "  \t\r\n [ ] ",
      "\xEF\xBB\xBF{\"bom\":1}",
      "3",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    nlohmann::ordered_json want = nlohmann::ordered_json::parse(t);
    nlohmann::ordered_json got = ParseJSON<nlohmann::ordered_json>(t);
    EXPECT_EQ(got.dump(), want.dump());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ParseJSON<nlohmann::json>(t), nlohmann::json::parse(t));
  }
  // An object of 100,000 members (the library's own reader takes minutes for it).
  nlohmann::ordered_json wide =
      ParseJSON<nlohmann::ordered_json>("{" + Members(0, 100000) + R"(,"m7":"last"})");
  ASSERT_EQ(wide.size(), 100000u);
  EXPECT_EQ(wide.begin().key(), "m0");
  EXPECT_EQ(wide.at("m7"), "last");
  EXPECT_EQ(wide.at("m99999"), 99999);
}

TEST(JSONReadTest, RefusesWhatTheLibraryRefusesWithItsError) {
  for (const std::string t : {"", "{", "[1,]", R"({"a" 1})", "[1] x", "1e999", "\"\\x\"", "[\"\x01\"]"}) {
    SCOPED_TRACE(t);
    std::string want;
    try {
      nlohmann::ordered_json j = nlohmann::ordered_json::parse(t);
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    ASSERT_FALSE(want.empty());
    try {
      nlohmann::ordered_json j = ParseJSON<nlohmann::ordered_json>(t);
      ADD_FAILURE() << "read " << j.dump();
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(e.what(), want);
    }
    EXPECT_TRUE(ParseJSONOrDiscarded<nlohmann::ordered_json>(t).is_discarded());
  }
  // The first value alone, as a body is read: what follows does not count.
  EXPECT_EQ(ParseFirstJSON<nlohmann::ordered_json>("[1] x").dump(), "[1]");
  EXPECT_EQ(ParseFirstJSON<nlohmann::ordered_json>("1 2").dump(), "1");
  EXPECT_THROW(nlohmann::ordered_json j = ParseFirstJSON<nlohmann::ordered_json>("[1,"),
               nlohmann::json::parse_error);
  EXPECT_THROW(nlohmann::ordered_json j =
                   ParseFirstJSON<nlohmann::ordered_json>("[" + Nest(kMaxJSONDepth, false) + "] x"),
               nlohmann::json::parse_error);
}

TEST(JSONReadTest, TheLimitIsTheDocumentedOne) {
  EXPECT_EQ(JSONTooDeepMessage(), "arrays and objects nest deeper than 128 levels");
  // A value at the limit is a whole value: copied, compared and written back like any other.
  nlohmann::ordered_json j = ParseJSON<nlohmann::ordered_json>(Mixed(kMaxJSONDepth));
  nlohmann::ordered_json copy = j;
  EXPECT_EQ(copy, j);
  EXPECT_EQ(copy.dump(), Mixed(kMaxJSONDepth));
}

// Every JSON text of the program goes through this reader: a parse of the library called straight
// from program code would bring back values nested past the limit.
TEST(JSONReadTest, NoProgramCodeParsesJSONBesideTheReader) {
  const std::regex direct(R"(\b(json|Json|ordered_json|OrderedJson)\s*::\s*(parse|accept)\s*\()");
  std::vector<std::string> found;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(testutil::SourceDir() + "/" + top)) {
      const std::string path = e.path().string();
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(name.ends_with(".cc") || name.ends_with(".h"))) continue;
      if (name.ends_with("_test.cc") || name.ends_with("_test.h") || name.starts_with("json_read") ||
          path.find("/testing/") != std::string::npos || name == "agent_e2e.h")
        continue;
      std::istringstream in(testutil::ReadFile(e.path()));
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        if ((line.find("parse") != std::string::npos || line.find("accept") != std::string::npos) &&
            std::regex_search(line, direct))
          found.push_back(path.substr(testutil::SourceDir().size() + 1) + ":" + std::to_string(n) + ": " +
                          line);
    }
  }
  EXPECT_TRUE(found.empty()) << [&] {
    std::string all;
    for (const auto& f : found) all += f + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace brevane::base
