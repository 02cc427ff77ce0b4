#pragma once
// Enumerations that the catalogue stores and sends as text. Each enumeration has one table of its
// values and their texts (an EnumTraits specialisation); ToString, Parse, ParseOr, ParseStrict,
// EnumField and the JSON conversions are all generated from that table, so a value and its text
// never drift apart. Everything here is constant data, pure functions and plain values: safe from
// any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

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

// As Parse, with the enumeration's designated value for unknown text.
template <TextEnum E>
constexpr E ParseOr(std::string_view text) {
  return Parse<E>(text).value_or(EnumTraits<E>::kUnknown);
}

// The texts of E's values for messages: "all, include, exclude" (the empty text shown as "").
template <TextEnum E>
std::string AllowedValues() {
  std::string out;
  for (const auto& [v, text] : EnumTraits<E>::kTable) {
    if (!out.empty()) out += ", ";
    out += text.empty() ? std::string_view("\"\"") : text;
  }
  return out;
}

// For values that arrive with a request: the value whose text is exactly `text`, or an error
// (kind kInvalid) that names the key and the allowed values:
//   invalid db_mode "Include" (allowed: all, include, exclude)
template <TextEnum E>
base::Result<E> ParseStrict(std::string_view key, std::string_view text) {
  if (auto v = Parse<E>(text)) return *v;
  return base::Fail(base::ErrorKind::kInvalid, "invalid {} \"{}\" (allowed: {})", key, text, AllowedValues<E>());
}

// A record field holding a value of E. A text read from the catalogue (or from a record's JSON
// form) that names no value of E is kept as it was: the program's decisions see
// EnumTraits<E>::kUnknown, but writing the record back stores the original text, never another
// value. Converts to E implicitly, so comparisons, switches and the Is* helpers read as with E.
template <TextEnum E>
class EnumField {
 public:
  EnumField() = default;
  EnumField(E v) : v_(v) {}  // implicit: records are filled with plain values
  static EnumField FromText(std::string_view text) {
    if (auto v = Parse<E>(text)) return EnumField(*v);
    EnumField f(EnumTraits<E>::kUnknown);
    f.unknown_ = std::string(text);
    return f;
  }

  E value() const { return v_; }
  operator E() const { return v_; }
  // False for a text that names no value of E.
  bool known() const { return !unknown_.has_value(); }
  // The text to store and show: the value's own, or the unknown text as it was read.
  std::string_view text() const { return unknown_ ? std::string_view(*unknown_) : ToString(v_); }

  friend bool operator==(const EnumField& a, E b) { return a.v_ == b; }
  friend bool operator==(const EnumField& a, const EnumField& b) { return a.text() == b.text(); }

 private:
  E v_{};
  std::optional<std::string> unknown_;
};

template <TextEnum E>
std::string_view ToString(const EnumField<E>& f) {
  return f.text();
}

// For a record decoded from a request: no error when the field holds a value of E, else the error
// of ParseStrict for its text.
template <TextEnum E>
base::Status RequireKnown(std::string_view key, const EnumField<E>& f) {
  if (f.known()) return {};
  return std::unexpected(ParseStrict<E>(key, f.text()).error());
}

// JSON of a field: its text; reading keeps any text (a value that is no text throws, which the
// catalogue's JSON readers treat as "leave the field as it was").
template <class BasicJson, TextEnum E>
void to_json(BasicJson& j, const EnumField<E>& f) {
  j = std::string(f.text());
}
template <class BasicJson, TextEnum E>
void from_json(const BasicJson& j, EnumField<E>& f) {
  f = EnumField<E>::FromText(j.template get<std::string>());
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
