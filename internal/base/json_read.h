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
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brevane::base {

inline constexpr size_t kMaxJSONDepth = 128;

// The offset of the bracket at which the first JSON value of the text opens an array or object
// deeper than kMaxJSONDepth; npos when it nests no deeper (and where the text stops being JSON
// before that depth: the parser then refuses it on its own). Reads no further than the end of the
// first value, so what follows a value (a body's trailing bytes) does not count.
size_t JSONTooDeepAt(std::string_view text);

// The refusal in words: "arrays and objects nest deeper than 128 levels".
std::string JSONTooDeepMessage();

namespace json_read_detail {

// Builds the value from the library's SAX events as its own DOM reader does (the same values, a
// repeated member's last value in the place of its first, the same errors), with one difference:
// the library finds each new member of an ordered object by looking through the members before
// it, so that reading an object of n members costs n²/2 comparisons (80,000 members took 20 s);
// here an object past a few dozen members gets an index of its names.
template <class J>
class DomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;

  explicit DomBuilder(J& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t& v) { return Put(std::move(v)); }
  bool start_object(std::size_t) { return Open(J::value_t::object); }
  bool start_array(std::size_t) { return Open(J::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& name) {
    auto& obj = open_.back()->template get_ref<object_t&>();
    using Members = std::vector<typename object_t::value_type, typename object_t::allocator_type>;
    if constexpr (std::is_base_of_v<Members, object_t>) {
      auto& members = static_cast<Members&>(obj);
      std::unique_ptr<Index>& index = index_.back();
      if (!index && members.size() >= kIndexFrom) {
        index = std::make_unique<Index>();
        for (size_t i = 0; i < members.size(); ++i) index->try_emplace(members[i].first, i);
      }
      if (index) {
        auto [it, fresh] = index->try_emplace(name, members.size());
        if (!fresh) {
          member_ = &members[it->second].second;
          return true;
        }
        // Appended without the ordered map's search: the index has just said the name is new.
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        return true;
      }
    }
    member_ = &obj[std::move(name)];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  static constexpr size_t kIndexFrom = 32;
  using Index = std::unordered_map<std::string, size_t>;

  template <class V>
  J* Place(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J* top = open_.back();
    if (top->is_array()) {
      auto& list = top->template get_ref<typename J::array_t&>();
      list.emplace_back(std::forward<V>(v));
      return &list.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(typename J::value_t t) {
    open_.push_back(Place(t));
    index_.emplace_back();
    return true;
  }
  bool Close() {
    open_.pop_back();
    index_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> open_;  // the arrays and objects being read, outermost first
  std::vector<std::unique_ptr<Index>> index_;
  J* member_ = nullptr;  // where the value of the member just named goes
};

template <class J>
J Build(std::string_view text, bool strict) {
  J out;
  DomBuilder<J> b(out);
  J::sax_parse(text.begin(), text.end(), &b, J::input_format_t::json, strict);
  return out;
}

}  // namespace json_read_detail

// J::parse(text) under the depth limit: a text nested too deep throws the library's own
// parse_error (caught wherever the library's errors are), "... at byte N: arrays and objects nest
// deeper than 128 levels", N being the offending bracket counted from 1 as the library counts.
// Other texts give the library's value and errors, in time linear in the number of members.
template <class J>
J ParseJSON(std::string_view text) {
  if (size_t at = JSONTooDeepAt(text); at != std::string_view::npos)
    throw J::parse_error::create(101, at + 1, JSONTooDeepMessage(), nullptr);
  return json_read_detail::Build<J>(text, true);
}

// ParseJSON of the first value only, what follows it unread (as the library's stream reader).
template <class J>
J ParseFirstJSON(std::string_view text) {
  if (size_t at = JSONTooDeepAt(text); at != std::string_view::npos)
    throw J::parse_error::create(101, at + 1, JSONTooDeepMessage(), nullptr);
  return json_read_detail::Build<J>(text, false);
}

// J::parse(text, nullptr, false) under the depth limit: the discarded value when the text is not
// JSON or nests too deep.
template <class J>
J ParseJSONOrDiscarded(std::string_view text) {
  try {
    return ParseJSON<J>(text);
  } catch (const std::exception&) {
    return J(J::value_t::discarded);
  }
}

// J::accept(text) under the depth limit.
template <class J>
bool AcceptJSON(std::string_view text) {
  return JSONTooDeepAt(text) == std::string_view::npos && J::accept(text);
}

}  // namespace brevane::base
