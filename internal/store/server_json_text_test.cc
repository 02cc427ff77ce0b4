// A database server's JSON text written directly is the dump of its JSON value, byte for byte,
// whatever its texts hold.

#include <gtest/gtest.h>

#include "internal/store/json_text.h"
#include "internal/store/servers.h"

namespace brevane::store {
namespace {

TEST(ServerJSONText, SameBytesAsTheDumpOfTheValue) {
  // The explicit length 12 keeps the text after the zero byte; built from the bare literal, the
  // string would end after "nul ".
  const std::vector<std::string> texts = {
      "",
      "db-0001",
      "quote \" and backslash \\",
      "line\nfeed\ttab\rreturn\bback\fform",
      std::string("nul \0 inside", 12),
      "\x01\x1f control",
      "del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "broken \xff\xfe utf-8 \xc3",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& t : texts) {
    // The variants swap the non-text fields between their extremes: smallest and largest port,
    // unset and set times and ids, and each has_ flag both true and false.
    for (int variant = 0; variant < 2; ++variant) {
      Server s;
      s.id = variant == 0 ? 7 : std::numeric_limits<int64_t>::max();
      s.engine = t;
      s.name = t;
      s.host = t;
      s.port = variant == 0 ? 0 : 65535;
      s.socket = t;
      s.username = t;
      // Both password texts contain "never written", so the single find at the end catches either
      // of them leaking into the JSON.
      s.password = "never written";
      s.tls_mode = t;
      s.ca_cert = t;
      s.flavor = t;
      s.version = t;
      s.datadir = t;
      s.service_name = t;
      s.os_user = t;
      s.notes = t;
      s.created_at = TimePoint(std::chrono::seconds(1797500000));
      s.updated_at = variant == 0 ? TimePoint{} : TimePoint(std::chrono::seconds(1797500123));
      s.has_password = variant == 1;
      s.restore_username = t;
      s.restore_password = "never written either";
      s.has_restore_password = variant == 0;
      if (variant == 1) {
        s.agent_id = 3;
        // A negative id must come out as the number with its sign; only an unset optional becomes
        // null.
        s.wg_peer_id = -1;
      }
      s.backup_dir = t;
      s.backup_dir_local = t;
      std::string direct;
      AppendJSON(direct, s);
      EXPECT_EQ(direct, DumpJSON(Json(s))) << t << " variant " << variant;
      EXPECT_EQ(direct.find("never written"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brevane::store
