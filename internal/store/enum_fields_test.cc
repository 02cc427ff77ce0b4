// Enumeration texts: unknown stored texts survive a read and a write back, and requests get a
// strict parse that names the key and the allowed values.

#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

class EnumFieldsTest : public recfix::RecordTest {};

TEST(EnumParseTest, StrictParseNamesTheKeyAndTheAllowedValues) {
  auto ok = ParseStrict<JobDBMode>("db_mode", "include");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, JobDBMode::kInclude);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Include", R"(invalid db_mode "Include" (allowed: all, include, exclude))"},
      {"", R"(invalid db_mode "" (allowed: all, include, exclude))"},
      {" all", R"(invalid db_mode " all" (allowed: all, include, exclude))"},
  };
  for (const auto& c : cases) {
    auto r = ParseStrict<JobDBMode>("db_mode", c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid);
  }
  // An enumeration whose values include the empty text shows it quoted.
  auto v = ParseStrict<VerifyOutcome>("verify_status", "done");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), R"(invalid verify_status "done" (allowed: "", running, ok, failed))");
  EXPECT_EQ(*ParseStrict<VerifyOutcome>("verify_status", ""), VerifyOutcome::kNone);
}

TEST(EnumParseTest, FieldKeepsUnknownTextAndActsAsTheDesignatedValue) {
  auto f = EnumField<RunStatus>::FromText("archived");
  EXPECT_FALSE(f.known());
  EXPECT_EQ(f.text(), "archived");
  EXPECT_EQ(f, RunStatus::kFailed);  // EnumTraits<RunStatus>::kUnknown
  EXPECT_FALSE(IsGood(f));
  EXPECT_EQ(Json(f), "archived");
  EnumField<RunStatus> known = RunStatus::kPartial;
  EXPECT_TRUE(known.known());
  EXPECT_EQ(ToString(known), "partial");
  EXPECT_TRUE(IsGood(known));
  EXPECT_NE(f, EnumField<RunStatus>(RunStatus::kFailed));  // fields compare by their texts
  EXPECT_TRUE(RequireKnown("status", known));
  auto bad = RequireKnown("status", f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(invalid status "archived" (allowed: queued, running, success, partial, failed, canceled, deleted))");
}

// A request body decodes its text as it is, so the caller's strict check can refuse it; it used to
// become "all" without a word.
TEST(EnumParseTest, RequestWithUnknownValueIsNotCollapsed) {
  Job j;
  FromJSON(R"({"name":"n","db_mode":"Include"})", j);
  EXPECT_EQ(j.db_mode.text(), "Include");
  auto st = RequireKnown("db_mode", j.db_mode);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(invalid db_mode "Include" (allowed: all, include, exclude))");
  Job k;
  FromJSON(R"({"db_mode":"exclude"})", k);
  EXPECT_EQ(k.db_mode, JobDBMode::kExclude);
  EXPECT_TRUE(RequireKnown("db_mode", k.db_mode));
  // A value that is not text leaves the field as it was.
  FromJSON(R"({"db_mode":5})", k);
  EXPECT_EQ(k.db_mode, JobDBMode::kExclude);
}

TEST_F(EnumFieldsTest, UnknownJobModeSurvivesAnUpdate) {
  Job j = MakeJob("j");
  Sql("UPDATE jobs SET db_mode='Include' WHERE id=" + std::to_string(j.id));
  auto got = store_->GetJob(j.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->db_mode.known());
  EXPECT_EQ(got->db_mode, JobDBMode::kAll);  // read as the designated value for decisions
  EXPECT_EQ(Json(*got)["db_mode"], "Include");
  got->schedule = "0 4 * * *";
  ASSERT_TRUE(store_->UpdateJob(*got));
  EXPECT_EQ(Scalar("SELECT db_mode || '|' || schedule FROM jobs WHERE id=" + std::to_string(j.id)),
            "Include|0 4 * * *");
}

TEST_F(EnumFieldsTest, UnknownRunTextsSurviveAnUpdate) {
  int64_t id = Create(NewRun("r", std::nullopt, 100, RunStatus::kSuccess));
  int64_t loc = AddLoc(id, std::nullopt, LocationStatus::kOk);
  const std::string sid = std::to_string(id);
  Sql("UPDATE runs SET status='archived', type='snapshot', \"trigger\"='api', verify_status='pending' WHERE id=" +
      sid);
  Sql("UPDATE run_locations SET status='moving' WHERE id=" + std::to_string(loc));
  auto r = store_->GetRun(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.text(), "archived");
  EXPECT_EQ(r->type.text(), "snapshot");
  EXPECT_EQ(r->trigger.text(), "api");
  EXPECT_EQ(r->verify_status.text(), "pending");
  ASSERT_EQ(r->locations.size(), 1u);
  EXPECT_EQ(r->locations[0].status.text(), "moving");
  Json j = *r;
  EXPECT_EQ(j["status"], "archived");
  EXPECT_EQ(j["type"], "snapshot");
  EXPECT_EQ(j["verify_status"], "pending");
  EXPECT_EQ(j["locations"][0]["status"], "moving");
  // A record read back from its JSON keeps the texts too.
  Run again;
  FromJSON(DumpJSON(j), again);
  EXPECT_EQ(again.status.text(), "archived");

  r->size_bytes = 42;
  ASSERT_TRUE(store_->UpdateRun(*r));
  ASSERT_TRUE(store_->UpdateLocation(r->locations[0]));
  EXPECT_EQ(Scalar("SELECT status || '|' || type || '|' || verify_status || '|' || size_bytes FROM runs"),
            "archived|snapshot|pending|42");
  EXPECT_EQ(Scalar("SELECT status FROM run_locations"), "moving");
}

TEST_F(EnumFieldsTest, UnknownRestoreTextsAreShownAsStored) {
  Restore rs;
  ASSERT_TRUE(store_->CreateRestore(rs));
  Sql("UPDATE restores SET kind='clone', status='paused'");
  auto got = store_->GetRestore(rs.id);
  ASSERT_TRUE(got.has_value());
  Json j = *got;
  EXPECT_EQ(j["kind"], "clone");
  EXPECT_EQ(j["status"], "paused");
  EXPECT_EQ(got->status, RestoreStatus::kFailed);
}

}  // namespace
}  // namespace brevane::store
