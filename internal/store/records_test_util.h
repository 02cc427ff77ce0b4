#pragma once
// Test fixture for the record tests: a fresh catalogue in a temporary folder, plus a second plain
// connection to the same file for looking at and tampering with rows behind the Store's back.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "internal/store/values_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::store::rectest {

using testvals::KeyBox;

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "brevane.db").string();
    store_ = Open(KeyBox(7));
    ASSERT_NE(store_, nullptr);
    auto raw = Conn::Open(path_);
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    raw_ = std::move(*raw);
    ASSERT_TRUE(raw_->Exec("PRAGMA busy_timeout = 15000").has_value());
  }

  void TearDown() override {
    AgentEndpointHook = nullptr;
    WGEndpointHook = nullptr;
  }

  // The same catalogue file opened under the given master key.
  std::unique_ptr<Store> Open(std::shared_ptr<const secret::Box> box) {
    auto s = Store::Open(path_, std::move(box));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  void Exec(const std::string& sql) {
    auto st = raw_->Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }

  // The first column of the first row as text; "<none>" when there is no row, "<null>" for NULL.
  std::string Text(const std::string& sql) {
    auto st = raw_->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
    if (!st) return "<error>";
    auto row = st->Step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) return "<none>";
    if (st->IsNull(0)) return "<null>";
    return st->Text(0);
  }

  int64_t Int(const std::string& sql) {
    auto st = raw_->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
    if (!st) return -1;
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    if (!row || !*row) return -1;
    return st->Int(0);
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Conn> raw_;
};

using testvals::At;
using testvals::Keys;
using testvals::Unix;

}  // namespace brevane::store::rectest
