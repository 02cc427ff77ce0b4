#pragma once
// Enumerations that the catalogue stores and sends as text. Each enumeration has one table of its
// values and their texts (an EnumTraits specialisation); ToString, Parse, ParseOr and the JSON
// conversions are all generated from that table, so a value and its text never drift apart.
// Everything here is constant data and pure functions: safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brevane::store {

// Specialised once per enumeration with
//   static constexpr std::array<std::pair<E, std::string_view>, N> kTable;
//   static constexpr E kUnknown;  // what a stored text that is no value of E reads as
template <class E>
struct EnumTraits;

template <class E>
concept TextEnum = requires {
  EnumTraits<E>::kTable;
  EnumTraits<E>::kUnknown;
};

template <TextEnum E>
constexpr std::string_view ToString(E e) {
  for (const auto& [v, text] : EnumTraits<E>::kTable) {
    if (v == e) return text;
  }
  return {};
}

// The value whose text is exactly `text`; absent for any other text.
template <TextEnum E>
constexpr std::optional<E> Parse(std::string_view text) {
  for (const auto& [v, t] : EnumTraits<E>::kTable) {
    if (t == text) return v;
  }
  return std::nullopt;
}

// As Parse, with the enumeration's designated value for unknown text (used when reading rows).
template <TextEnum E>
constexpr E ParseOr(std::string_view text) {
  return Parse<E>(text).value_or(EnumTraits<E>::kUnknown);
}

}  // namespace brevane::store

// Defines the JSON conversions of one enumeration (inside namespace brevane::store): it is written
// as its text; reading an unknown text throws, which the catalogue's JSON readers treat as "leave
// the field as it was".
#define BRV_STORE_ENUM_JSON(E)                                   \
  template <class BasicJson>                                     \
  void to_json(BasicJson& j, E e) {                              \
    j = std::string(ToString(e));                                \
  }                                                              \
  template <class BasicJson>                                     \
  void from_json(const BasicJson& j, E& e) {                     \
    auto v = Parse<E>(j.template get<std::string>());            \
    if (!v) throw std::invalid_argument("unknown value of " #E); \
    e = *v;                                                      \
  }
