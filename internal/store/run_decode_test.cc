// A run's lists of files and databases read back as the JSON library's own decoding reads them,
// and its meta object, whatever the stored text holds: the common flat form, members of the wrong kind,
// unknown keys, nesting, repeated keys, numbers out of range and text that is not JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

const char* const kListTexts[] = {
    "",
    "[]",
    " [ ] ",
    R"([{"name":"a.sql.zst","size":12,"sha256":"ab","kind":"sql","database":"shop","raw_size":40}])",
    R"([{"name":"a","size":1},{"name":"b","size":2,"extra":"x"},{}])",
    R"([{"name":"caf\u00e9 \"q\"","size":-5,"sha256":null,"kind":"sql"}])",
    R"([{"name":7,"size":"12","sha256":["x"],"kind":{"a":1}}])",
    R"([{"name":"a","size":1.5}])",
    R"([{"name":"a","size":true}])",
    R"([{"name":"a","size":18446744073709551615}])",
    R"([{"name":"a","size":99999999999999999999999}])",
    R"([{"name":"a","name":"b"}])",
    R"([1,"x",null,{"name":"a"}])",
    R"({"name":"a"})",
    R"([{"name":"a")",
    "not json",
    R"([{"name":"shop","charset":"utf8mb4","collation":"utf8mb4_general_ci","size_bytes":123,"tables":40,)"
    R"("file":"shop.sql","binlog_file":"bin.000003","binlog_pos":1234,"rows":77}])",
    R"([{"name":"shop","tables":4294967297,"size_bytes":"9"}])",
    R"([[{"name":"nested"}]])",
    R"([{"name":"a","size":-0}])",
    R"([{"name":"a","size":01}])",
    R"([{"name":"a","size":1e3}])",
    R"([{"name":"tab	in"}])",
    "[{\"name\":\"caf\xc3\xa9\"}]",
    R"([{"name":"a"}] x)",
    R"({"to_lsn":12345,"tool":"mariabackup","binlog_pos":-4,"gtid":null})",
    R"({"tool":"mariadb-dump","single_file":false,"list":[1,2],"o":{"a":1}})",
    R"({"a":1,"a":2})",
    R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808})",
    R"({"esc":"line\nbreak"})",
    R"({})",
};

class RunDecodeTest : public recfix::RecordTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RunDecodeTest, FilesAndDatabasesReadAsTheLibraryDecodesThem) {
  const std::string text = GetParam();
  Run r = NewRun("decode", std::nullopt, 1'700'000'000, RunStatus::kSuccess);
  const int64_t id = Create(r);
  auto st = raw_->Prepare("UPDATE runs SET files=?, databases=?, meta=? WHERE id=?");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Args(text, text, text, id).Run());

  std::vector<BackupFile> want_files;
  std::vector<DBEntry> want_dbs;
  FromJSON(text, want_files);
  FromJSON(text, want_dbs);
  auto got = store_->GetRun(id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->files, want_files);
  EXPECT_EQ(got->databases, want_dbs);
  EXPECT_EQ(Json(got->files).dump(), Json(want_files).dump());
  // The meta object as the library parses it, member by member.
  Json want_meta = Json::object();
  try {
    Json j = Json::parse(text);
    if (j.is_object()) {
      RunMeta m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
      for (const auto& [k, v] : m) want_meta[k] = v;
    }
  } catch (...) {
  }
  Json got_meta = Json::object();
  for (const auto& [k, v] : got->meta) got_meta[k] = v;
  EXPECT_EQ(got_meta.dump(), want_meta.dump());
  for (const auto& [k, v] : got->meta) EXPECT_EQ(v.type(), want_meta[k].type()) << k;
}

INSTANTIATE_TEST_SUITE_P(Texts, RunDecodeTest, ::testing::ValuesIn(kListTexts));

}  // namespace
}  // namespace brevane::store
