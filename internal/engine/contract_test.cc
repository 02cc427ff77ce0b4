/*
 * Pins down the small value types and helpers that drivers and their callers share: restore
 * options and renames, the keys that match stored files, row counts, the JSON of methods and the
 * lookup of optional driver interfaces. Several tests compare exact order as well as content,
 * because labels and JSON keys have a fixed sequence. The tests share no state; each builds its
 * own values, with Entry making database records and Keys listing JSON keys.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/engine/engine.h"
#include "internal/engine/fake_driver_test.h"

namespace brevane::engine {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ordered_json iterates in insertion order, so the result shows the order in which the serializer
// wrote the keys. The default nlohmann::json sorts its keys and would hide a wrong order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RestoreOptsTest, AnyAndLabelsFollowTheFixedOrder) {
  RestoreOpts none;
  EXPECT_FALSE(none.Any());
  EXPECT_THAT(none.Labels(), IsEmpty());

  // The values are given by position, so an option added to the struct needs another true here, or
  // "all" no longer covers it.
  RestoreOpts all{true, true, true, true, true};
  EXPECT_TRUE(all.Any());
  EXPECT_THAT(all.Labels(), ElementsAre("strip DEFINER", "convert collations", "skip GTID_PURGED",
                                        "no ownership (--no-owner)", "no privileges (--no-privileges)"));

  // Each option on its own is seen by Any and gives exactly its own label.
  const std::vector<std::pair<RestoreOpts, std::string>> single = {
      {{.strip_definer = true}, "strip DEFINER"},
      {{.convert_collations = true}, "convert collations"},
      {{.skip_gtid_purged = true}, "skip GTID_PURGED"},
      {{.no_owner = true}, "no ownership (--no-owner)"},
      {{.no_privileges = true}, "no privileges (--no-privileges)"},
  };
  // With everything set, two labels attached to each other's flags would go unnoticed; setting one
  // flag at a time exposes such a swap.
  for (const auto& [opts, label] : single) {
    EXPECT_TRUE(opts.Any()) << label;
    EXPECT_THAT(opts.Labels(), ElementsAre(label));
  }
  RestoreOpts two{.skip_gtid_purged = true, .no_privileges = true};
  EXPECT_THAT(two.Labels(), ElementsAre("skip GTID_PURGED", "no privileges (--no-privileges)"));
}

TEST(RestoreOptsTest, JsonKeysInOrderAndBack) {
  RestoreOpts o{.strip_definer = true, .no_owner = true};
  Json j = o;
  // Options that are off are written as false rather than left out, so the text holds all five
  // keys whatever is set.
  EXPECT_EQ(j.dump(),
            R"({"strip_definer":true,"convert_collations":false,"skip_gtid_purged":false,"no_owner":true,)"
            R"("no_privileges":false})");
  EXPECT_EQ(j.get<RestoreOpts>(), o);
  // A partial object sets only what it names.
  RestoreOpts partial = Json::parse(R"({"convert_collations":true,"no_owner":"yes"})").get<RestoreOpts>();
  // "no_owner" holds the string "yes", not a boolean: it is ignored and the option stays false,
  // without an exception. The valid key beside it is still read.
  EXPECT_EQ(partial, RestoreOpts{.convert_collations = true});
}

// The table count matters only to the SetRows tests, where zero and non-zero take different paths;
// the rename tests leave it at 0.
store::DBEntry Entry(std::string name, int tables = 0) {
  store::DBEntry e;
  e.name = std::move(name);
  e.tables = tables;
  return e;
}

TEST(RestoreSpecTest, TargetNameAndRenamed) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> rename;
    std::vector<std::string> dbs;
    std::map<std::string, std::string> want;  // database → TargetName
    bool renamed;
  };
  // Entries are trimmed before use, and a blank one means no rename. Renamed compares the results:
  // "  shop_copy\n" becomes "shop_copy", which differs from "shop", so it is true; " shop "
  // becomes "shop" again, so it is false.
  const std::vector<Case> cases = {
      {"no rename", {}, {"shop", "crm"}, {{"shop", "shop"}, {"crm", "crm"}}, false},
      {"blank entry keeps the name", {{"shop", "  \t "}}, {"shop"}, {{"shop", "shop"}}, false},
      {"empty entry keeps the name", {{"shop", ""}}, {"shop"}, {{"shop", "shop"}}, false},
      {"entry trimmed", {{"shop", "  shop_copy\n"}}, {"shop"}, {{"shop", "shop_copy"}}, true},
      {"one of several renamed",
       {{"crm", "crm2"}},
       {"shop", "crm", "hr"},
       {{"shop", "shop"}, {"crm", "crm2"}, {"hr", "hr"}},
       true},
      {"rename to the same name", {{"shop", " shop "}}, {"shop"}, {{"shop", "shop"}}, false},
      {"entry for a database not restored", {{"other", "x"}}, {"shop"}, {{"shop", "shop"}}, false},
  };
  for (const auto& c : cases) {
    RestoreSpec spec;
    spec.rename = c.rename;
    for (const auto& d : c.dbs) spec.databases.push_back(Entry(d));
    for (const auto& [from, to] : c.want) EXPECT_EQ(spec.TargetName(from), to) << c.label;
    EXPECT_EQ(spec.Renamed(), c.renamed) << c.label;
  }
  // The same map as in the last row, where Renamed is false because "other" is not among the
  // databases; TargetName still applies the entry when asked for that name.
  RestoreSpec spec;
  spec.rename = {{"other", "x"}};
  EXPECT_EQ(spec.TargetName("other"), "x") << "TargetName does not depend on databases";
}

TEST(RestoreSourceTest, FileKeyTakesEachEndingOffOnceInOrder) {
  // The endings are tried once each in the order .age, .zst, .gz. "x.gz.zst" loses .zst, then .gz,
  // and gives "x"; "x.zst.gz" does not end in .zst when that is tried, loses only .gz and gives
  // "x.zst". Matching is case-sensitive, and a name that is nothing but an ending gives an empty
  // key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db.sql.zst.age", "db.sql"}, {"db.tar", "db.tar"},         {"x.gz.zst", "x"},
      {"x.zst.gz", "x.zst"},        {"x.age.age", "x.age"},       {"x.gz.age", "x"},
      {"x.zst.zst", "x.zst"},       {"DB.SQL.ZST", "DB.SQL.ZST"}, {".age", ""},
      {"x.sql.age", "x.sql"},       {"plain", "plain"},
  };
  for (const auto& [stored, key] : cases) EXPECT_EQ(FileKey(stored), key) << stored;

  store::BackupFile a, b;
  a.name = "shop.sql.zst.age";
  a.sha256 = "aa";
  b.name = "mydumper.tar.age";
  // The map is keyed by FileKey, so a file can be found by its plain name whether or not it was
  // compressed or encrypted when stored.
  auto files = FilesByKey({a, b});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("shop.sql").name, "shop.sql.zst.age") << "the record keeps the stored name";
  EXPECT_EQ(files.at("shop.sql").sha256, "aa");
  EXPECT_EQ(files.at("mydumper.tar").name, "mydumper.tar.age");
}

TEST(ResultTest, SetRows) {
  Result r;
  // One database for each path through SetRows: shop has counts, crm has tables but no counts, and
  // empty has no tables at all.
  r.databases = {Entry("shop", 3), Entry("crm", 2), Entry("empty", 0)};
  r.databases[1].rows = 77;  // kept: crm has tables but no counts

  r.SetRows(std::nullopt);
  EXPECT_FALSE(r.tables.has_value()) << "absent counts change nothing";
  EXPECT_EQ(r.databases[1].rows, 77);

  // An old entry is planted so that merging into the previous map, instead of rebuilding it, would
  // show.
  r.tables = store::TableStats{{"stale", {{"t", 1}}}};
  r.SetRows(
      store::TableStats{{"shop", {{"orders", 10}, {"items", 32}, {"none", 0}}}, {"unknown", {{"x", 5}}}});
  ASSERT_TRUE(r.tables.has_value());
  // Made anew: the stale entry is gone, the database not in the backup is not copied.
  EXPECT_EQ(*r.tables,
            (store::TableStats{{"shop", {{"orders", 10}, {"items", 32}, {"none", 0}}}, {"empty", {}}}));
  // The sum of the table counts: 10 + 32 + 0 = 42. A table with zero rows adds nothing but keeps
  // its entry in the map.
  EXPECT_EQ(r.databases[0].rows, 42);
  EXPECT_EQ(r.databases[1].rows, 77);
  EXPECT_EQ(r.databases[2].rows, 0);

  // Empty counts: the database with tables is still left alone; the one without gets an empty map.
  Result e;
  // An empty map is not the same as std::nullopt: it counts as an answer, so the table map is made
  // and a database without tables has its rows set.
  e.databases = {Entry("a", 1), Entry("b", 0)};
  e.databases[0].rows = 5;
  // Starts at a non-zero value so that the reset to 0 below can be seen.
  e.databases[1].rows = 9;
  e.SetRows(store::TableStats{});
  EXPECT_EQ(*e.tables, (store::TableStats{{"b", {}}}));
  EXPECT_EQ(e.databases[0].rows, 5);
  EXPECT_EQ(e.databases[1].rows, 0);
}

TEST(MethodJsonTest, KeysInOrderAndBack) {
  Method m;
  m.id = "mysqldump";
  m.title = "mysqldump";
  m.icon = "file";
  m.description = "Logical dump";
  m.threads = "databases at once";
  m.drill = true;
  m.log_archive = true;
  m.users = "Include users";
  m.users_help = "help";
  Json j = m;
  // ElementsAre demands exactly these keys in this order, so a new field of Method that is
  // serialized must be added here.
  EXPECT_THAT(Keys(j),
              ElementsAre("id", "title", "icon", "description", "threads", "physical", "incremental",
                          "differential", "drill", "estimates", "log_archive", "users", "users_help"));
  // The key check above does not look at values; one true and one false flag are read by name to
  // catch a flag written under the wrong key.
  EXPECT_EQ(j["log_archive"], true);
  EXPECT_EQ(j["physical"], false);
  // The round trip fails if a field set above is written but not read back.
  EXPECT_EQ(j.get<Method>(), m);
  // Empty texts are still written: no omit rule.
  EXPECT_THAT(Keys(Json(Method{})), ::testing::SizeIs(13));
}

TEST(MethodJsonTest, MethodSupport) {
  MethodSupport s{"physical", false, "xtrabackup is missing"};
  Json j = s;
  EXPECT_EQ(j.dump(), R"({"method":"physical","ok":false,"message":"xtrabackup is missing"})");
  EXPECT_EQ(j.get<MethodSupport>(), s);
}

TEST(MethodJsonTest, RestoreOptionOmitsEmptyMethodsAndNeeds) {
  RestoreOption o;
  o.key = "drop_existing";
  o.label = "Drop existing";
  o.help = "h";
  o.group = "target";
  o.default_on = true;
  // The field default_on is written as "default", a C++ keyword that cannot name a member. An
  // empty methods list and an empty needs text leave no key behind, unlike the empty texts of
  // Method.
  EXPECT_EQ(Json(o).dump(), R"({"key":"drop_existing","label":"Drop existing","help":"h","group":"target",)"
                            R"("default":true})");
  o.methods = {"mysqldump", "mydumper"};
  o.needs = "users";
  Json j = o;
  // Once filled, the two optional keys come last, after those that are always written.
  EXPECT_THAT(Keys(j), ElementsAre("key", "label", "help", "group", "default", "methods", "needs"));
  EXPECT_EQ(j.get<RestoreOption>(), o);
}

TEST(DriverQueryTest, OptionalInterfacesAreFoundOnlyWhereOffered) {
  fakes::FakeDriver plain("postgres", {});
  fakes::FakeArchiverDriver archiving("mysql", {}, {"time", "latest"});
  // The lookups start from the base type, as in code that holds only a Driver, so the answer must
  // come from the object itself and not from its declared type.
  const Driver& a = plain;
  const Driver& b = archiving;
  EXPECT_EQ(As<LogArchiver>(a), nullptr);
  EXPECT_EQ(As<Sandbox>(a), nullptr);
  EXPECT_EQ(As<Sandbox>(b), nullptr);
  // ASSERT, because the next line dereferences the result.
  ASSERT_NE(As<LogArchiver>(b), nullptr);
  EXPECT_EQ(As<LogArchiver>(b)->LogInfo().targets, (std::vector<std::string>{"time", "latest"}));
  // A null driver gives a null result, so a caller may look up an interface without checking the
  // pointer first.
  EXPECT_EQ(As<LogArchiver>(static_cast<const Driver*>(nullptr)), nullptr);
  // The pointer and reference forms must lead to the same interface of the same object.
  EXPECT_EQ(As<LogArchiver>(&b), As<LogArchiver>(b));
}

}  // namespace
}  // namespace brevane::engine
