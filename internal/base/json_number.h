#pragma once
// Integers out of JSON numbers without the library's unchecked casts: converting a number
// that does not fit the target (a float past its range, a negative number into an unsigned
// type, 2^63 into int64) is undefined behaviour or a silent wrap there, and such numbers
// arrive in files, manifests and peers' answers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace brevane::base {

// The value of a JSON number as Int when it is integral and Int holds it; absent for any other
// value (a fraction, a number out of range, a string, null). J is any nlohmann JSON type.
template <class Int, class J>
std::optional<Int> IntegerOf(const J& v) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using L = std::numeric_limits<Int>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(L::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.template get<int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (n < static_cast<int64_t>(L::min()) || n > static_cast<int64_t>(L::max())) return std::nullopt;
    } else {
      if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max())) return std::nullopt;
    }
    return static_cast<Int>(n);
  }
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Compared as doubles: min() of a signed type is a power of two and exact, max() + 1 is
    // the next power of two and exact too, where max() itself may round up.
    const double lo = static_cast<double>(L::min());
    const double past = 2.0 * static_cast<double>(L::max() / 2 + 1);
    if (d < lo || d >= past) return std::nullopt;
    return static_cast<Int>(d);
  }
  return std::nullopt;
}

// IntegerOf for a value that must be such an integer: throws std::out_of_range otherwise, as the
// library's own get throws for a value of the wrong kind.
template <class Int, class J>
Int IntegerAt(const J& v) {
  if (auto n = IntegerOf<Int>(v)) return *n;
  throw std::out_of_range("not an integer in range");
}

// The integer member key of obj, or fallback when obj has no such member; like the library's
// value(key, fallback), a member that is there but no such integer throws.
template <class Int, class J>
Int IntegerOr(const J& obj, const char* key, Int fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return IntegerAt<Int>(*it);
}

}  // namespace brevane::base
