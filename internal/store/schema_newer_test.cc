/*
 * Stamps a freshly created catalogue with a schema number one above kSchemaVersion, then checks
 * that Store::Open refuses it with an exact message and leaves that number in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/migrate.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::store {
namespace {

TEST(StoreNewerSchema, AnOlderProgramRefusesACatalogueOfANewerSchema) {
  testutil::TempDir dir;
  auto path = (dir / "brevane.db").string();
  std::array<unsigned char, 32> k{};
  k.fill(7);
  auto box = secret::Box::FromKey(k);
  {
    // Opening and closing the store once gives the plain connection below a real catalogue to
    // alter.
    auto s = Store::Open(path, box);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_TRUE((*s)->Close());
  }
  {
    auto c = Conn::Open(path).value();
    ASSERT_TRUE(c->Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
  }
  // Same path and same box as the first open, so only the raised version number can cause the
  // refusal.
  auto s = Store::Open(path, box);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "the catalogue " + path + " has schema version " + std::to_string(kSchemaVersion + 1) +
                ", newer than this version of Brevane knows (" + std::to_string(kSchemaVersion) +
                "): it was written by a newer Brevane \xe2\x80\x94 run that version again, or put back the catalogue "
                "snapshot taken before its update");
  // Nothing was changed: the newer version still finds its own schema.
  auto c = Conn::Open(path).value();
  // Read through a plain Conn, because Store::Open refuses this file.
  auto st = c->Prepare("PRAGMA user_version").value();
  ASSERT_TRUE(st.Step().value());
  EXPECT_EQ(st.Int(0), kSchemaVersion + 1);
}

}  // namespace
}  // namespace brevane::store
