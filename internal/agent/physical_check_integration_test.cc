// What an agent reports about a physical backup is held against what arrived: a faulty or rogue
// agent that sends 1,000 bytes of something else with "completed OK!", or fewer bytes than it
// reports, gives no result the run could record as a success.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent_test_harness.h"

namespace brevane::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentServer;

// Plays the agent by hand over raw connections, so that it can report counts and send bytes that a
// real client would not. One control connection serves the cases in turn: a helper thread takes
// the order from it, answers on a second connection carrying the order's id, and sends the case's
// frames and result, while the test's own thread waits in Manager::Physical. The helper is joined
// before the next case, so two never read the control connection at once.
TEST(AgentPhysicalCheck, TheArchiveMustBeAWholeXbstream) {
  AgentServer s;
  s.SetKey("bva_rogue", 41);
  auto control = testing::DialRaw(s, "bva_rogue");
  ASSERT_TRUE(control);
  Message hello = testing::HelloMessage();
  hello.caps = Caps{};
  hello.caps->physical =
      PhysicalCaps{true, {ToolCap{"mariabackup", true, "mariabackup 10.11", ""}}, "", "", ""};
  ASSERT_TRUE(testing::SendMessage(**control, hello));
  ASSERT_TRUE((*control)->Receive());
  ASSERT_TRUE(s.WaitOnline(41));

  // 8 bytes of magic and 3000 of filler make the 3008 bytes that the later cases report.
  const std::string xb = std::string("XBSTCK01") + std::string(3000, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // data frames
    // The count is compared before the magic, so the cases that test the magic must report what
    // they really send: 1000 for 1000, or 0 for nothing.
    int64_t reported;
    std::string want;  // the error, empty: a result
  } cases[] = {
      {"not an archive",
       {std::string(1000, 'a')},
       1000,
       "what the agent sent is not an xbstream archive (it does not begin with XBSTCK01)"},
      {"nothing at all",
       {},
       0,
       "what the agent sent is not an xbstream archive (it does not begin with XBSTCK01)"},
      {"short",
       {xb.substr(0, 1000)},
       3008,
       "the agent reported 3008 archive bytes but 1000 arrived: the archive is incomplete"},
      {"long",
       {xb, xb},
       3008,
       "the agent reported 3008 archive bytes but 6016 arrived: the archive is incomplete"},
      {"whole, in pieces", {xb.substr(0, 3), xb.substr(3)}, 3008, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread agent([&] {
      Message got;
      do {
        auto m = (*control)->Receive();
        if (!m) return;
        got = *Decode(m->data);
      } while (got.type != "physical");
      auto stream = testing::DialRaw(s, "bva_rogue", "/api/agent/stream?id=" + got.id);
      if (!stream) return;
      for (const auto& d : c.frames) (void)WriteFrame(**stream, kFrameData, d);
      (void)WriteFrame(**stream, kFrameErrOut, "completed OK!\n");
      (void)WriteFrame(**stream, kFrameResult,
                       fmt::format(R"({{"tool":"mariabackup 10.11","bytes":{}}})", c.reported));
      (*stream)->SetReadTimeout(10s);
      // Keeps the stream open until the server ends it or the read times out.
      while (ReadFrame(**stream)) {
      }
    });
    Json req = Json::object();
    req["tool"] = "mariabackup";
    req["net"] = "tcp";
    req["addr"] = "127.0.0.1:3306";
    base::StringWriter out, err;
    auto r = s.mgr.Physical(base::Background(), 41, req, out, err);
    // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    agent.join();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->bytes, 3008);
      EXPECT_EQ(out.str, xb);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace brevane::agent
