// The notifications of update outcomes: status, title, fields in order, error and link for every
// kind of ending of a server update and of an agent update.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/brevane/serve.h"
#include "internal/base/timeutil.h"
#include "internal/notify/notify.h"
#include "internal/update/state.h"

namespace brevane::cmd {
namespace {

// Feeds hand-made results to UpdateEvent and AgentUpdateEvent and compares the whole outcome with
// tables of expected values. Res builds each result around one fixed instant, 08:00 UTC on 1 May
// 2024, and Fields flattens the event for comparison. Time formats that instant in the local zone,
// as the event builders do, so the expected text holds in whatever zone the tests run.
base::TimePoint When() {
  return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8);
}

update::Result Res(const std::string& kind, const std::string& status, const std::string& by,
                   const std::string& message = "") {
  update::Result r;
  r.kind = kind;
  r.status = status;
  r.from_version = "1.2.0";
  r.to_version = "1.3.0";
  r.by = by;
  r.message = message;
  r.finished_at = When();
  return r;
}

// Walks e.order, so a comparison checks the sequence of the fields as well as their texts, for
// example From=1.2.0 before To=1.3.0.
std::vector<std::string> Fields(const notify::Event& e) {
  std::vector<std::string> out;
  for (const auto& name : e.order) out.push_back(name + "=" + e.fields.at(name));
  return out;
}

std::string Time() { return base::FormatTime(When(), "%Y-%m-%d %H:%M:%S", base::Zone::Local()); }

TEST(UpdateEventTest, StatusTitleFieldsAndErrorForEveryEnding) {
  struct Case {
    update::Result r;
    std::string status, title, error;
    // True when r.message is expected as a closing Details field; the error is then empty.
    bool details;
  };
  // The status rolled_back appears under both kinds: a success for a rollback, a failure for an
  // update. The first two rows differ only in the message, which decides whether Details is there.
  const Case cases[] = {
      {Res("update", "success", "alice"), "success", "Brevane updated to 1.3.0", "", false},
      {Res("update", "success", "alice", "snapshot kept"), "success", "Brevane updated to 1.3.0", "", true},
      {Res("update", "rolled_back", "alice", "it crashed"), "failed",
       "Brevane 1.3.0 did not start, back on 1.2.0", "it crashed", false},
      {Res("update", "failed", "automatic update", "no space"), "failed", "Automatic update to 1.3.0 failed",
       "no space", false},
      {Res("update", "failed", "alice", "no space"), "failed", "Update to 1.3.0 failed", "no space", false},
      {Res("rollback", "rolled_back", "alice", "rolled back by alice"), "success",
       "Brevane rolled back to 1.3.0", "", true},
      {Res("rollback", "failed", "alice", "restore failed"), "failed", "Rollback to 1.3.0 failed",
       "restore failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.kind + "/" + c.r.status + "/" + c.r.by);
    // The slash at the end of the base makes the link check below cover the trimming as well.
    notify::Event e = UpdateEvent("https://b.example/", c.r);
    EXPECT_EQ(e.kind, "update");
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.url, "https://b.example/#/system");
    EXPECT_EQ(e.time, c.r.finished_at);
    std::vector<std::string> want = {"From=1.2.0", "To=1.3.0", "Started by=" + c.r.by, "Time=" + Time()};
    if (c.details) want.push_back("Details=" + c.r.message);
    EXPECT_EQ(Fields(e), want);
  }
}

TEST(UpdateEventTest, NoStarterNoFieldAndNoBaseURLNoLink) {
  // The message is empty too, so neither Started by nor Details may appear, and three fields are
  // left.
  notify::Event e = UpdateEvent("", Res("update", "success", ""));
  EXPECT_EQ(Fields(e), (std::vector<std::string>{"From=1.2.0", "To=1.3.0", "Time=" + Time()}));
  EXPECT_EQ(e.url, "");
}

TEST(AgentUpdateEventTest, StatusTitleFieldsAndErrorForEveryEnding) {
  struct Case {
    update::Result r;
    std::string status, title, error;
  };
  // The success row carries a message that must show up nowhere, neither as error nor as a field.
  // The rollback row expects the wording of an update, since the kind does not change an agent's
  // title.
  const Case cases[] = {
      {Res("update", "success", "alice", "ignored"), "success", "Agent db1 updated to Brevane 1.3.0", ""},
      {Res("update", "rolled_back", "alice", "it crashed"), "failed",
       "Agent db1: Brevane 1.3.0 did not start, back on 1.2.0", "it crashed"},
      {Res("update", "failed", "automatic update", "offline"), "failed",
       "Automatic update of agent db1 to Brevane 1.3.0 failed",
       "offline \xe2\x80\x94 the agent tries again in the next install window"},
      {Res("rollback", "failed", "alice", "offline"), "failed", "Update of agent db1 to Brevane 1.3.0 failed",
       "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.status + "/" + c.r.by);
    // Two slashes at the end, so trimming just one would fail the link check.
    notify::Event e = AgentUpdateEvent("db1", "https://b.example//", c.r);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.url, "https://b.example/#/agents");
    EXPECT_EQ(Fields(e), (std::vector<std::string>{"Agent=db1", "From=1.2.0", "To=1.3.0",
                                                   "Started by=" + c.r.by, "Time=" + Time()}));
  }
}

}  // namespace
}  // namespace brevane::cmd
