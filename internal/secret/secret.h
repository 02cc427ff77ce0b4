#pragma once
// Sealing of stored secrets under the 32-byte master key (AES-256-GCM). A Box is immutable after
// it is made and may be used by any number of threads at once.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::secret {

inline constexpr std::string_view kPrefix = "enc:v1:";

class Box {
 public:
  // The master key from key_text when it is not empty, else from key_file (created when missing).
  static base::Result<std::shared_ptr<const Box>> Load(const std::string& key_file, std::string_view key_text);
  // A box over a raw key (tests and tools).
  static std::shared_ptr<const Box> FromKey(const std::array<unsigned char, 32>& key);

  // The empty text stays empty; anything else becomes a fresh "enc:v1:" text.
  base::Result<std::string> Encrypt(std::string_view plain) const;
  // As Encrypt; a failure of the random source ends the program.
  std::string MustEncrypt(std::string_view plain) const;
  // Text without the prefix passes unchanged; "enc:v1:" text is opened.
  base::Result<std::string> Decrypt(std::string_view text) const;

  explicit Box(const std::array<unsigned char, 32>& key) : key_(key) {}

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace brevane::secret
