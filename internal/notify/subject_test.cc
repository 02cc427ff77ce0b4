// The Subject field of a mail: every line, the first with the field name included, stays within
// RFC 2047's 76 characters.

#include <gtest/gtest.h>

#include <string>

#include "internal/notify/internal.h"

namespace brevane::notify {
namespace {

TEST(SubjectField, NoLineLongerThan76Characters) {
  for (const std::string& subject :
       {std::string("✅ Backup succeeded: ") + std::string(80, 's'), std::string("⚠️ ") + "ü",
        std::string("❌ Backup FAILED: eu: sales — a rather long job name that needs several words")}) {
    const std::string field = "Subject: " + EncodeHeaderText(subject, 9);
    size_t at = 0;
    for (int line = 0; at <= field.size(); ++line) {
      size_t nl = field.find("\r\n", at);
      const std::string text = field.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      EXPECT_LE(text.size(), 76u) << "line " << line << ": " << text;
      if (nl == std::string::npos) break;
      at = nl + 2;
    }
    // A folded field fills its first line nearly to the limit before it folds.
    if (field.find("\r\n") != std::string::npos) {
      EXPECT_GT(field.find("\r\n"), 60u) << field;
    }
  }
}

}  // namespace
}  // namespace brevane::notify
