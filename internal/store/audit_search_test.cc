// The audit log's search answers what a LIKE substring search over the user, the action, the
// target and the details answers (ASCII letters in either case, other characters only as they
// are, "%" and "_" as wildcards), newest first and paged, for long and short searches alike, after
// every kind of write, with the count of all entries kept beside them, and on a catalogue that had entries
// before its search index existed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/migrate.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::RecordTest;

// Searches of every kind: long and short, letters in other cases, wildcards, quotes, characters
// outside ASCII, and texts that are not UTF-8 or hold a NUL.
const std::vector<std::string>& AuditSearches() {
  static const std::vector<std::string> searches = {
      // No search: every entry, counted by the kept count.
      "",
      "job",
      "JOB",
      "Job-0004",
      "job-00042",
      "shop",
      "SHOP_w",
      "job_run",
      "login_failed",
      "LOGIN%FAILED",
      "job%042",
      "100%",
      "% done",
      "a%b",
      "x_y",
      "\"eu\"",
      "s3 \"eu\"",
      "o'brien",
      "O'BRIEN",
      "émile",
      "ÉMILE",
      "MILE",
      "zoë",
      "ZOË",
      "路径",
      "路径/备份",
      "备份x",
      "tab\there",
      "back\\slash",
      "192.0.2",
      "nothing-like-this",
      // Short: no run of three characters between the wildcards.
      "jo",
      "a",
      "%",
      "_",
      "__",
      "%%%",
      "ab_",
      "jo%42",
      "éé",
      "ë",
      // Not for the index: not UTF-8, or a NUL inside.
      std::string("\xff\xfejob"),
      std::string("job\0run", 7),
  };
  return searches;
}

class AuditSearchTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    const char* rows[][4] = {
        {"admin", "job_run", "job:shop-nightly", ""},
        {"Operator", "job_update", "job:Shop_Weekly", "keep_last=7"},
        {"ÉMILE", "storage_delete", "storage:s3 \"eu\"", "a%b"},
        {"émile", "login_failed", "user:o'brien", "x_y"},
        {"zoë", "login", "run:42", "100% done"},
        {"ZOË", "restore", "路径/备份", "tab\there"},
        {"admin", "job-run", "job-00042", "JOB-000420"},
        {"", "settings_update", "settings", "back\\slash"},
        {"operator", "LOGIN_FAILED", "job-00420", "xay"},
        {"admin", "job_run", "shop-west", "aXXb"},
    };
    for (const auto& r : rows) store_->Audit(std::nullopt, r[0], r[1], r[2], r[3], "192.0.2.7");
  }

  // The ids that a LIKE over the four columns finds, newest first (the answer before the index).
  std::vector<int64_t> LikeIds(const std::string& search) {
    std::vector<int64_t> ids;
    auto st = raw_->Prepare(
        "SELECT id FROM audit_log WHERE username LIKE ?1 OR action LIKE ?1 OR target LIKE ?1 OR details "
        "LIKE ?1 ORDER BY id DESC");
    EXPECT_TRUE(st.has_value());
    if (!st) return ids;
    st->Bind(1, "%" + search + "%");
    while (st->Step().value_or(false)) ids.push_back(st->Int(0));
    return ids;
  }

  // The store's answer for every search equals the LIKE's: the count, the whole list and a page
  // from its middle.
  void ExpectLikeAnswers(const std::string& after) {
    for (const auto& q : AuditSearches()) {
      const std::vector<int64_t> want = LikeIds(q);
      auto all = store_->ListAudit(500, 0, q);
      ASSERT_TRUE(all.has_value()) << q << ": " << all.error().Message();
      std::vector<int64_t> got;
      for (const auto& e : all->entries) got.push_back(e.id);
      EXPECT_EQ(got, want) << "search [" << q << "] after " << after;
      EXPECT_EQ(all->total, static_cast<int64_t>(want.size())) << "search [" << q << "] after " << after;
      auto page = store_->ListAudit(2, 1, q);
      ASSERT_TRUE(page.has_value());
      std::vector<int64_t> paged;
      for (const auto& e : page->entries) paged.push_back(e.id);
      std::vector<int64_t> want_page;
      for (size_t i = 1; i < want.size() && i < 3; ++i) want_page.push_back(want[i]);
      EXPECT_EQ(paged, want_page) << "page of [" << q << "] after " << after;
      EXPECT_EQ(page->total, static_cast<int64_t>(want.size()));
    }
  }
};

TEST_F(AuditSearchTest, AnswersAsALikeSearchDoes) {
  // The fixture's rows make most searches find something, several of them more than one entry.
  EXPECT_EQ(LikeIds("job").size(), 5u);
  EXPECT_EQ(LikeIds("SHOP_w").size(), 2u);
  EXPECT_EQ(LikeIds("émile").size(), 1u);
  ExpectLikeAnswers("the first entries");
}

TEST_F(AuditSearchTest, AnswersAsALikeSearchDoesAfterEveryWrite) {
  store_->Audit(std::nullopt, "Ann", "job_create", "job:Shop-East", "路径", "192.0.2.8");
  store_->Audit(1, "émile", "job_delete", "job:ab_cd", "100%", "192.0.2.9");
  ExpectLikeAnswers("entries added");

  // Changed by another program: the old texts are found no more, the new ones are.
  Sql("UPDATE audit_log SET target='job:renamed-shop', details='ZOË' WHERE action='job_run'");
  Sql("UPDATE audit_log SET username='bob' WHERE username='admin'");
  Sql("UPDATE audit_log SET id=id+1000 WHERE action='login'");
  EXPECT_TRUE(LikeIds("shop-nightly").empty());
  auto renamed = store_->ListAudit(50, 0, "RENAMED-shop");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->total, 2);
  ExpectLikeAnswers("entries changed");

  Sql("DELETE FROM audit_log WHERE username='ÉMILE'");
  Sql("UPDATE audit_log SET ts=1 WHERE action LIKE 'job%'");
  store_->PurgeAudit(2);
  ExpectLikeAnswers("entries removed");
  auto shop = store_->ListAudit(50, 0, "shop");
  ASSERT_TRUE(shop.has_value());
  EXPECT_EQ(shop->total, 0);

  Sql("DELETE FROM audit_log");
  ExpectLikeAnswers("every entry removed");
  store_->Audit(std::nullopt, "carol", "login", "job-00042", "", "192.0.2.10");
  ExpectLikeAnswers("an entry after the log was emptied");

  // Without its row the kept count is counted from the entries.
  Sql("DELETE FROM audit_count");
  store_->Audit(std::nullopt, "dave", "login", "", "", "192.0.2.11");
  ExpectLikeAnswers("the kept count's row removed");
}

// Among many entries the index is asked for the search's rarest trigrams, common and rare ones
// mixed; the answers stay those of the LIKE.
TEST_F(AuditSearchTest, AnswersAsALikeSearchDoesAmongManyEntries) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
      "INSERT INTO audit_log(ts,username,action,target,details,ip) SELECT i, "
      "CASE WHEN i%3=0 THEN 'operator' ELSE 'admin' END, CASE i%4 WHEN 0 THEN 'job_run' ELSE 'login' END, "
      "printf('job-%05d', 1 + i % 120), CASE WHEN i%7=0 THEN 'Job-00042 again' ELSE '' END, '' FROM n");
  for (const char* q : {"job-00042", "JOB-0004", "job-001", "admin", "b-00042 ag", "login", "%job-0011%"}) {
    const std::vector<int64_t> want = LikeIds(q);
    auto got = store_->ListAudit(500, 0, q);
    ASSERT_TRUE(got.has_value()) << q;
    std::vector<int64_t> ids;
    for (const auto& e : got->entries) ids.push_back(e.id);
    EXPECT_EQ(ids, want) << q;
    EXPECT_EQ(got->total, static_cast<int64_t>(want.size())) << q;
  }
  EXPECT_GT(LikeIds("job-00042").size(), 50u);
  // Past the last match, however far.
  for (int64_t offset : {int64_t{400}, INT64_MAX}) {
    auto past = store_->ListAudit(50, offset, "job-00042");
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->entries.empty());
    EXPECT_EQ(past->total, static_cast<int64_t>(LikeIds("job-00042").size()));
  }
  ExpectLikeAnswers("many entries");
}

// A search of three characters or more is decided among the entries that the index holds: with its
// index emptied behind the store's back a long search finds nothing, a short one still scans.
TEST_F(AuditSearchTest, ALongSearchAsksTheIndex) {
  Sql("INSERT INTO audit_search(audit_search) VALUES('delete-all')");
  auto long_search = store_->ListAudit(50, 0, "job");
  ASSERT_TRUE(long_search.has_value());
  EXPECT_EQ(long_search->total, 0);
  auto short_search = store_->ListAudit(50, 0, "jo");
  ASSERT_TRUE(short_search.has_value());
  EXPECT_EQ(short_search->total, static_cast<int64_t>(LikeIds("jo").size()));
  EXPECT_GT(short_search->total, 0);
  // Rebuilt from the rows, it answers again.
  Sql("INSERT INTO audit_search(audit_search) VALUES('rebuild')");
  ExpectLikeAnswers("the index rebuilt");
}

TEST(AuditSearchMigration, AnOlderCatalogueGetsTheIndexOfItsEntries) {
  testutil::TempDir dir;
  const std::string path = (dir / "brevane.db").string();
  {
    auto c = Conn::Open(path);
    ASSERT_TRUE(c.has_value());
    // Version 17 is the last without the audit search's index.
    ASSERT_TRUE(Migrate(**c, 17).has_value());
    ASSERT_TRUE(
        (*c)->Exec("INSERT INTO audit_log(ts,username,action,target,details,ip) VALUES"
                   "(1,'admin','job_run','job:shop','',''),(2,'ann','login','','Shop-East',''),"
                   "(3,'bob','restore','job:crm','','')"));
  }
  auto s = Store::Open(path, recfix::KeyBox(3));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto page = (*s)->ListAudit(50, 0, "SHOP");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->entries[0].id, 2);
  EXPECT_EQ(page->entries[1].id, 1);
  auto all = (*s)->ListAudit(50, 0, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->total, 3);
  EXPECT_EQ(all->entries.size(), 3u);
  // The index itself holds the old entries.
  auto raw = Conn::Open(path);
  ASSERT_TRUE(raw.has_value());
  auto st =
      (*raw)->Prepare("SELECT COUNT(*) FROM audit_search WHERE audit_search MATCH '\"sho\" AND \"hop\"'");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Int(0), 2);
}

}  // namespace
}  // namespace brevane::store
