/*
 * Checks the JSON text of the control messages in both directions, the JSON form of Info, and how
 * stream frames are cut and split. Encoded texts are compared character by character, so a change
 * in key order or in what is omitted fails here. The frame tests run on a recording socket in
 * memory: what the writer sends is kept for inspection, and what the reader receives is queued
 * beforehand, so no connection or second thread is involved.
 */
#include "internal/agent/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "internal/agent/agent.h"
#include "internal/base/timeutil.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {
namespace {

TEST(Encode, WritesKeysInTheirOrderAndOmitsEmptyOnes) {
  struct Case {
    std::string name;
    Message m;
    std::string want;
  };
  Message hello;
  hello.type = "hello";
  hello.version = "1.2.3";
  hello.hostname = "db1";
  hello.os = "linux/amd64";
  hello.allow = {"127.0.0.1:3306"};
  // Set but left empty, this and the parts below show that presence alone gets a part written:
  // mssql comes out as {} and update as {"state":{}}.
  hello.caps = Caps{};
  hello.caps->physical = PhysicalCaps{};
  hello.caps->physical->tools.push_back(ToolCap{});
  hello.caps->physical->tools[0].name = "mariabackup";
  hello.caps->mssql = FolderCaps{};
  hello.caps->update = UpdateReport{};
  Message open;
  open.type = "open";
  open.id = "00ff";
  open.net = "tcp";
  open.addr = "127.0.0.1:3306";
  Message file;
  file.type = "file";
  file.id = "a";
  file.file = FileRequest{};
  file.file->op = "stat";
  Message upd;
  upd.type = "update_cancel";
  // An order's version is written even when empty, unlike by, which is left out.
  upd.order = UpdateOrder{};
  upd.order->reason = "no";
  Message ping;
  ping.type = "ping";
  Message err;
  err.type = "error";
  err.id = "x";
  err.error = "no";
  const Case cases[] = {
      {"bare", ping, R"({"type":"ping"})"},
      {"empty type still written", Message{}, R"({"type":""})"},
      {"open", open, R"({"type":"open","id":"00ff","net":"tcp","addr":"127.0.0.1:3306"})"},
      {"error", err, R"({"type":"error","id":"x","error":"no"})"},
      {"hello", hello,
       R"({"type":"hello","version":"1.2.3","hostname":"db1","os":"linux/amd64","allow":["127.0.0.1:3306"],)"
       R"("caps":{"physical":{"allowed":false,"tools":[{"name":"mariabackup","found":false}]},"mssql":{},)"
       R"("update":{"state":{}}}})"},
      {"file", file, R"({"type":"file","id":"a","file":{"op":"stat"}})"},
      {"order", upd, R"({"type":"update_cancel","order":{"version":"","reason":"no"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.m), c.want) << c.name;
}

// Unknown keys are placed at both levels, future in the message and other inside caps, because
// each level is read by its own function.
TEST(Decode, ReadsKnownKeysAndIgnoresUnknownOnes) {
  auto m = Decode(
      R"({"type":"hello","version":"9","future":{"x":1},"allow":["a:1","b:2"],"hostname":"h",)"
      R"("caps":{"update":{"problem":"p","state":{"phase":"idle"},"last":{"status":"ok"}},"other":true}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, "hello");
  EXPECT_EQ(m->version, "9");
  EXPECT_EQ(m->hostname, "h");
  EXPECT_EQ(m->allow, (std::vector<std::string>{"a:1", "b:2"}));
  ASSERT_TRUE(m->caps);
  EXPECT_FALSE(m->caps->physical);
  EXPECT_FALSE(m->caps->mssql);
  ASSERT_TRUE(m->caps->update);
  EXPECT_EQ(m->caps->update->problem, "p");
  EXPECT_EQ(m->caps->update->state["phase"], "idle");
  ASSERT_TRUE(m->caps->update->last);
  EXPECT_EQ((*m->caps->update->last)["status"], "ok");
}

TEST(Decode, AMessageWithoutCapsHasNone) {
  auto m = Decode(R"({"type":"hello","version":"1"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->caps);
  EXPECT_TRUE(m->allow.empty());
}

// Compares two encoded texts: a key that Decode dropped or changed would be missing from the
// second one or differ in it. The raw JSON parts carry keys of their own, to show that they pass
// through as they are.
TEST(Decode, RoundTripsWhatEncodeWrites) {
  Message m;
  m.type = "physical";
  m.id = "0123456789abcdef0123456789abcdef";
  m.physical = Json{{"tool", "mariabackup"}, {"net", "tcp"}, {"addr", "127.0.0.1:3306"}};
  m.report = UpdateReport{};
  m.report->problem = "x";
  m.report->state = Json{{"a", 1}};
  m.report->last = Json{{"b", 2}};
  auto d = Decode(Encode(m));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(Encode(*d), Encode(m));
}

// The texts fail at different steps of Decode: the first three don't parse, the next two are no
// objects, then the type is missing or no text, and last a known key has the wrong type. Each
// route must give the same kind and the same message prefix.
TEST(Decode, RefusesTextsThatAreNoMessage) {
  const char* bad[] = {
      "",
      "not json",
      "{\"type\":\"ping\"",
      "[1,2]",
      "\"hello\"",
      "{}",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"open","id":7})",
      R"({"type":"hello","allow":"a:1"})",
      R"({"type":"hello","caps":[]})",
      R"({"type":"file","file":{"op":1}})",
  };
  for (const char* t : bad) {
    auto m = Decode(t);
    ASSERT_FALSE(m) << t;
    EXPECT_EQ(m.error().kind(), base::ErrorKind::kInvalid) << t;
    EXPECT_TRUE(m.error().Message().starts_with("invalid agent message: ")) << m.error().Message();
  }
}

// An agent's message nested 100,000 deep is refused as it is read, before its physical order is
// copied into the message (which recursed once per level and overflowed the stack).
TEST(Decode, RefusesMessagesNestedPastTheJSONLimit) {
  for (size_t levels : {size_t(100000), size_t(128)}) {
    SCOPED_TRACE(levels);
    std::string text = R"({"type":"physical","physical":)";
    // The outer object is level one and this adds levels - 1 more: 127 for the 128 case, which is
    // the deepest text still accepted.
    for (size_t i = 1; i < levels; ++i) text += R"({"a":)";
    text += "1" + std::string(levels - 1, '}') + "}";
    auto m = Decode(text);
    if (levels > 128) {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().Message().find("arrays and objects nest deeper than 128 levels"), std::string::npos)
          << m.error().Message();
    } else {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->type, "physical");
    }
  }
}

TEST(InfoJson, EveryKeyIsWrittenAndAnOfflineAgentHasNullListsAndZeroTimes) {
  Json j = Info{};
  EXPECT_EQ(
      store::DumpJSON(j),
      R"({"online":false,"since":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z",)"
      R"("remote_addr":"","version":"","hostname":"","os":"","allow":null,"streams":0,"caps":null,"replaced":""})");
  Info on;
  on.online = true;
  // A time with 250 ms in it, so that writing whole seconds only would fail the comparison at the
  // end.
  on.since = TimePoint(std::chrono::milliseconds(1700000000250));
  on.last_seen = on.since;
  // A list that is set but empty must come out as [] and not as the null of an unset one; caps
  // likewise as {}.
  on.allow = std::vector<std::string>{};
  on.caps = Caps{};
  on.streams = 3;
  Json k = on;
  EXPECT_TRUE(k["allow"].is_array());
  EXPECT_TRUE(k["caps"].is_object());
  EXPECT_EQ(k["streams"], 3);
  auto since = base::ParseRFC3339(k["since"].get<std::string>());
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, on.since);  // the fraction of the second is kept
}

// A WebSocket that records what is sent and hands out queued messages: enough to see how frames
// are cut and split.
class RecordingSocket final : public httpx::WebSocket {
 public:
  // Compares the frames kept so far with fail_after; a refused frame isn't recorded, so once one
  // send has failed the later ones fail too.
  base::Status Send(std::string_view data, bool binary) override {
    if (fail_after >= 0 && static_cast<int>(sent.size()) >= fail_after) {
      return base::Fail(base::ErrorKind::kIo, "websocket: closed");
    }
    sent.push_back({binary, std::string(data)});
    return base::Ok();
  }
  base::Result<httpx::WSMessage> Receive() override {
    // An empty inbox reads as a closed connection instead of blocking, which lets a test reach the
    // read error.
    if (inbox.empty()) return base::Fail(base::ErrorKind::kIo, "websocket: closed");
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  void Start(std::function<void(httpx::WSMessage&&)>, std::function<void(const base::Error&)>) override {}
  void SetReadTimeout(Clock::duration) override {}
  void SetWriteTimeout(Clock::duration) override {}
  void SetReadLimit(size_t) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool IsTLS() const override { return false; }

  std::vector<httpx::WSMessage> sent;
  std::deque<httpx::WSMessage> inbox;
  // Number of sends that succeed before the rest fail; negative means none fails.
  int fail_after = -1;
};

// The sizes sit around the limit: 262,144 fills one frame exactly, one byte more needs a second
// frame of one byte, and no data gives no frame at all.
TEST(FrameWriter, CutsWritesIntoFramesOfAtMostTheLargestPayload) {
  struct Case {
    size_t bytes;
    std::vector<size_t> frames;
  };
  const Case cases[] = {
      {600000, {262144, 262144, 75712}}, {262144, {262144}}, {262145, {262144, 1}}, {1, {1}}, {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    RecordingSocket ws;
    // Starts at 5 to show that the writer adds to the counter and doesn't set it: 600,000 bytes
    // leave 600,005.
    std::atomic<int64_t> counter{5};
    FrameWriter w(ws, kFrameData, &counter);
    std::string data(c.bytes, '\0');
    // Neighbouring bytes differ, so a cut that is off by one byte shows up in the joined text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto [n, st] = w.WriteCounted(base::AsBytes(data));
    ASSERT_TRUE(st);
    EXPECT_EQ(n, c.bytes);
    EXPECT_EQ(counter.load(), static_cast<int64_t>(5 + c.bytes));
    ASSERT_EQ(ws.sent.size(), c.frames.size());
    std::string joined;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_TRUE(ws.sent[i].binary);
      ASSERT_EQ(ws.sent[i].data.size(), c.frames[i] + 1);
      EXPECT_EQ(ws.sent[i].data[0], 'o');
      EXPECT_LE(ws.sent[i].data.size(), kStreamLimit);
      joined += ws.sent[i].data.substr(1);
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(FrameWriter, AFailedFrameReportsTheBytesSentBeforeIt) {
  RecordingSocket ws;
  // The first frame is taken and the second refused, so exactly one payload of 262,144 bytes is
  // reported and counted.
  ws.fail_after = 1;
  std::atomic<int64_t> counter{0};
  FrameWriter w(ws, kFrameErrOut, &counter);
  std::string data(600000, 'x');
  auto [n, st] = w.WriteCounted(base::AsBytes(data));
  EXPECT_FALSE(st);
  EXPECT_EQ(n, kFramePayload);
  EXPECT_EQ(counter.load(), static_cast<int64_t>(kFramePayload));
  EXPECT_FALSE(w.Write(base::AsBytes(data)));
}

TEST(ReadFrame, SplitsTheKindOffAndRefusesAnEmptyFrame) {
  RecordingSocket ws;
  ws.inbox.push_back({true, "ipayload"});
  // A text message whose only byte is the kind: ReadFrame doesn't look at the binary flag, and the
  // payload is empty.
  ws.inbox.push_back({false, "p"});
  ws.inbox.push_back({true, ""});
  auto f = ReadFrame(ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kFrameInfo);
  EXPECT_EQ(f->payload, "payload");
  f = ReadFrame(ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kFrameKeepAlive);
  EXPECT_EQ(f->payload, "");
  f = ReadFrame(ws);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "empty frame");
  f = ReadFrame(ws);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "websocket: closed");
  ASSERT_TRUE(WriteFrame(ws, kFrameCancel, ""));
  EXPECT_EQ(ws.sent.back().data, "c");
  EXPECT_TRUE(ws.sent.back().binary);
}

}  // namespace
}  // namespace brevane::agent
