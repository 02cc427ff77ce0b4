#pragma once
// The one reader of JSON texts. Every text that comes from outside the process (request bodies,
// agents' messages, release manifests, peers' and tools' answers, files, catalogue values read
// back) is parsed through it, never with the library's parse directly.
//
// nlohmann/json parses and frees a value without recursion, but copying, comparing and writing a
// value recurse once per level, and so does every walk of ours over a value: a document nested
// 100,000 deep (200 KB of brackets) overflows a thread's stack in any of them and ends the
// process. So a text whose arrays and objects nest deeper than kMaxJSONDepth is refused on its
// bytes, before the library builds anything: no value that deep ever exists in the program, and
// whatever recurses over a parsed value is bounded by the limit. No document of ours or of a peer
// comes near it (the deepest, a tool schema, has six levels).
//
// J is any nlohmann JSON type (json, ordered_json); only the code that uses the templates needs
// the library's header. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevane::base {

inline constexpr size_t kMaxJSONDepth = 128;

// The offset of the bracket at which the first JSON value of the text opens an array or object
// deeper than kMaxJSONDepth; npos when it nests no deeper (and where the text stops being JSON
// before that depth: the parser then refuses it on its own). Reads no further than the end of the
// first value, so what follows a value (a body's trailing bytes) does not count.
size_t JSONTooDeepAt(std::string_view text);

// The refusal in words: "arrays and objects nest deeper than 128 levels".
std::string JSONTooDeepMessage();

// J::parse(text) under the depth limit: a text nested too deep throws the library's own
// parse_error (caught wherever the library's errors are), "... at byte N: arrays and objects nest
// deeper than 128 levels", N being the offending bracket counted from 1 as the library counts.
template <class J>
J ParseJSON(std::string_view text) {
  if (size_t at = JSONTooDeepAt(text); at != std::string_view::npos)
    throw J::parse_error::create(101, at + 1, JSONTooDeepMessage(), nullptr);
  return J::parse(text);
}

// J::parse(text, nullptr, false) under the depth limit: the discarded value when the text is not
// JSON or nests too deep.
template <class J>
J ParseJSONOrDiscarded(std::string_view text) {
  if (JSONTooDeepAt(text) != std::string_view::npos) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// J::accept(text) under the depth limit.
template <class J>
bool AcceptJSON(std::string_view text) {
  return JSONTooDeepAt(text) == std::string_view::npos && J::accept(text);
}

}  // namespace brevane::base
