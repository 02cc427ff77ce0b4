// The JSON form of the control messages and the kind-byte framing of stream connections.

#include "internal/agent/protocol.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/json_read.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

namespace {

// Reads key into out when present and not null; a value of another type throws, so that a message
// whose known keys carry the wrong types is refused as a whole.
template <class T>
void protoGet(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// As protoGet, for a part whose presence matters: out stays empty when the key is absent or null,
// while {} gives a part with default fields. The value is read into a local first, so one that
// throws midway leaves out untouched.
template <class T>
void protoGetOpt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v;
  it->get_to(v);
  out = std::move(v);
}

// Leaves out an empty text, which reads back as empty anyway: protoGet skips a missing key and the
// field keeps its default.
void protoPut(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Looking up a key in a JSON array or number just finds nothing, so without this check "caps":[]
// would pass as a part with default fields. Decode turns the throw into kInvalid.
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + " is not a JSON object");
}

}  // namespace

void to_json(Json& j, const ToolCap& t) {
  j = Json::object();
  j["name"] = t.name;
  j["found"] = t.found;
  protoPut(j, "version", t.version);
  protoPut(j, "hint", t.hint);
}

void from_json(const Json& j, ToolCap& t) {
  requireObject(j, "tool");
  protoGet(j, "name", t.name);
  protoGet(j, "found", t.found);
  protoGet(j, "version", t.version);
  protoGet(j, "hint", t.hint);
}

void to_json(Json& j, const PhysicalCaps& p) {
  j = Json::object();
  j["allowed"] = p.allowed;
  if (!p.tools.empty()) j["tools"] = p.tools;
  protoPut(j, "user", p.user);
  protoPut(j, "datadir", p.datadir);
  protoPut(j, "datadir_error", p.datadir_error);
}

void from_json(const Json& j, PhysicalCaps& p) {
  requireObject(j, "physical");
  protoGet(j, "allowed", p.allowed);
  protoGet(j, "tools", p.tools);
  protoGet(j, "user", p.user);
  protoGet(j, "datadir", p.datadir);
  protoGet(j, "datadir_error", p.datadir_error);
}

void to_json(Json& j, const FolderCaps& f) {
  j = Json::object();
  protoPut(j, "dir", f.dir);
  protoPut(j, "user", f.user);
  protoPut(j, "error", f.error);
}

void from_json(const Json& j, FolderCaps& f) {
  requireObject(j, "mssql");
  protoGet(j, "dir", f.dir);
  protoGet(j, "user", f.user);
  protoGet(j, "error", f.error);
}

void to_json(Json& j, const UpdateReport& r) {
  j = Json::object();
  protoPut(j, "problem", r.problem);
  // A null state is written as {}, so the key is there in each report; reading a report without it
  // gives {} as well.
  j["state"] = r.state.is_null() ? Json::object() : r.state;
  if (r.last) j["last"] = *r.last;
}

void from_json(const Json& j, UpdateReport& r) {
  requireObject(j, "report");
  protoGet(j, "problem", r.problem);
  auto it = j.find("state");
  if (it != j.end() && !it->is_null()) r.state = *it;
  it = j.find("last");
  if (it != j.end() && !it->is_null()) r.last = *it;
}

void to_json(Json& j, const Caps& c) {
  j = Json::object();
  if (c.physical) j["physical"] = *c.physical;
  if (c.mssql) j["mssql"] = *c.mssql;
  if (c.update) j["update"] = *c.update;
}

void from_json(const Json& j, Caps& c) {
  requireObject(j, "caps");
  protoGetOpt(j, "physical", c.physical);
  protoGetOpt(j, "mssql", c.mssql);
  protoGetOpt(j, "update", c.update);
}

void to_json(Json& j, const UpdateOrder& o) {
  j = Json::object();
  j["version"] = o.version;
  protoPut(j, "by", o.by);
  protoPut(j, "reason", o.reason);
}

void from_json(const Json& j, UpdateOrder& o) {
  requireObject(j, "order");
  protoGet(j, "version", o.version);
  protoGet(j, "by", o.by);
  protoGet(j, "reason", o.reason);
}

void to_json(Json& j, const FileRequest& f) {
  j = Json::object();
  j["op"] = f.op;
  protoPut(j, "name", f.name);
}

void from_json(const Json& j, FileRequest& f) {
  requireObject(j, "file");
  protoGet(j, "op", f.op);
  protoGet(j, "name", f.name);
}

// Only type is written unconditionally, so a message with nothing else set is {"type":"ping"}. A
// part that is set but empty is still written, such as "mssql":{} within caps, since its presence
// tells the reader something.
std::string Encode(const Message& m) {
  Json j = Json::object();
  j["type"] = m.type;
  protoPut(j, "id", m.id);
  protoPut(j, "net", m.net);
  protoPut(j, "addr", m.addr);
  protoPut(j, "error", m.error);
  protoPut(j, "version", m.version);
  protoPut(j, "hostname", m.hostname);
  protoPut(j, "os", m.os);
  if (!m.allow.empty()) j["allow"] = m.allow;
  if (m.caps) j["caps"] = *m.caps;
  if (m.physical) j["physical"] = *m.physical;
  if (m.file) j["file"] = *m.file;
  if (m.order) j["order"] = *m.order;
  if (m.report) j["report"] = *m.report;
  // Texts that are not valid UTF-8 (a host name, an error of the system) become U+FFFD rather than
  // making the whole message unsendable.
  return store::DumpJSON(j);
}

// Fills a local message and returns it only when every known key could be read, so a caller gets a
// whole message or an error. Parse errors, wrong types and requireObject's throws end in the one
// catch below.
base::Result<Message> Decode(std::string_view text) {
  Message m;
  try {
    Json j = base::ParseJSON<Json>(text);
    if (!j.is_object())
      return base::Fail(base::ErrorKind::kInvalid, "invalid agent message: not a JSON object");
    // The type is checked by hand because protoGet would let a missing or null one pass as an
    // empty text.
    auto t = j.find("type");
    if (t == j.end() || !t->is_string()) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid agent message: no message type");
    }
    m.type = t->get<std::string>();
    protoGet(j, "id", m.id);
    protoGet(j, "net", m.net);
    protoGet(j, "addr", m.addr);
    protoGet(j, "error", m.error);
    protoGet(j, "version", m.version);
    protoGet(j, "hostname", m.hostname);
    protoGet(j, "os", m.os);
    protoGet(j, "allow", m.allow);
    protoGetOpt(j, "caps", m.caps);
    auto p = j.find("physical");
    if (p != j.end() && !p->is_null()) {
      // This part is kept as raw JSON, so the shape check that from_json makes for the other parts
      // has to be made here: "physical":5 is refused, but the keys of an object aren't looked at.
      requireObject(*p, "physical");
      m.physical = *p;
    }
    protoGetOpt(j, "file", m.file);
    protoGetOpt(j, "order", m.order);
    protoGetOpt(j, "report", m.report);
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid agent message: {}", e.what());
  }
  return m;
}

base::Status WriteFrame(httpx::WebSocket& ws, char kind, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(kind);
  frame.append(payload);
  return ws.Send(frame, true);
}

base::Status WriteFrameOwned(httpx::WebSocket& ws, char kind, std::string&& frame) {
  if (frame.empty()) return base::Fail(base::ErrorKind::kInvalid, "empty frame");
  frame[0] = kind;
  return ws.SendOwned(std::move(frame), true);
}

base::Result<RawFrame> ReadRawFrame(httpx::WebSocket& ws) {
  auto msg = ws.Receive();
  if (!msg) return base::Fail(std::move(msg).error());
  if (msg->data.empty()) return base::Fail(base::ErrorKind::kInvalid, "empty frame");
  RawFrame f;
  // Read before the move below gives the buffer away. The kind also stays at the front of data, so
  // "ipayload" gives kind i and payload() skips that byte.
  f.kind = msg->data[0];
  f.data = std::move(msg->data);
  return f;
}

base::Result<Frame> ReadFrame(httpx::WebSocket& ws) {
  auto msg = ws.Receive();
  if (!msg) return base::Fail(std::move(msg).error());
  if (msg->data.empty()) return base::Fail(base::ErrorKind::kInvalid, "empty frame");
  Frame f;
  f.kind = msg->data[0];
  // The message's own buffer, less its kind byte: no second copy of the payload.
  f.payload = std::move(msg->data);
  f.payload.erase(0, 1);
  return f;
}

// Shared with the completions of the queued frames, which run on the socket's I/O thread.
struct FrameSender::State {
  httpx::WebSocket& ws;
  char kind;
  std::atomic<int64_t>* counter;
  size_t depth;
  std::mutex mu;
  std::condition_variable cv;
  size_t queued = 0;
  // The first failure; it is never cleared, so each later Push and Finish reports it.
  std::optional<base::Error> failed;
};

// A depth of 0 would leave Push waiting for a place that never comes, so it is raised to 1.
FrameSender::FrameSender(httpx::WebSocket& ws, char kind, std::atomic<int64_t>* counter, size_t depth)
    : s_(std::make_shared<State>(ws, kind, counter, depth < 1 ? 1 : depth)) {}

FrameSender::~FrameSender() {
  // Every completion has run before the socket, which the caller owns, may go.
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->queued == 0; });
}

base::Status FrameSender::Push(std::string payload) {
  std::string frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(s_->kind);
  frame.append(payload);
  return PushFrame(std::move(frame));
}

base::Status FrameSender::PushFrame(std::string frame) {
  if (frame.empty()) return base::Fail(base::ErrorKind::kInvalid, "empty frame");
  {
    std::unique_lock lk(s_->mu);
    // A failure also ends the wait, so the producer learns of it without a place becoming free.
    // The place is taken under the same lock, before the send, so a completion that runs at once
    // has something to take back.
    s_->cv.wait(lk, [&] { return s_->queued < s_->depth || s_->failed; });
    if (s_->failed) return base::Fail(*s_->failed);
    ++s_->queued;
  }
  frame[0] = s_->kind;
  const auto payload = static_cast<int64_t>(frame.size() - 1);
  // Called with the mutex released, because the completion locks it and may run before this call
  // returns. The lambda holds its own reference to the state, so the mutex it unlocks last still
  // exists if the waiting destructor returns first.
  s_->ws.SendAsync(std::move(frame), true, [s = s_, payload](std::optional<base::Error> err) {
    std::lock_guard lk(s->mu);
    --s->queued;
    // Must be worked out before failed is set below. With depth 8 a full queue wakes the producer
    // when 4 are left, with depth 1 only at 0. Zero always meets the test, so Finish and the
    // destructor are woken too.
    const bool failed_now = err.has_value() && !s->failed;
    if (err) {
      if (!s->failed) s->failed = std::move(err);
    } else if (!s->failed && s->counter) {
      s->counter->fetch_add(payload);
    }
    // The producer waits for a free place, Finish for none queued: it is woken once half the
    // queue has gone out rather than for every frame, and then fills it again in one go.
    if (failed_now || s->queued <= s->depth / 2) s->cv.notify_all();
  });
  return base::Ok();
}

// Returns at the first failure though other frames may still be in flight; the destructor is what
// waits for those.
base::Status FrameSender::Finish() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->queued == 0 || s_->failed; });
  if (s_->failed) return base::Fail(*s_->failed);
  return base::Ok();
}

std::pair<size_t, base::Status> FrameWriter::WriteCounted(std::span<const std::byte> data) {
  size_t sent = 0;
  const char* p = reinterpret_cast<const char*>(data.data());
  while (sent < data.size()) {
    // 600,000 bytes go out as 262,144, 262,144 and 75,712. No data at all sends no frame.
    size_t n = std::min(kFramePayload, data.size() - sent);
    auto st = WriteFrame(ws_, kind_, std::string_view(p + sent, n));
    // Only whole frames are reported as sent: a failure in the second frame gives 262,144, and the
    // counter grew by the same amount.
    if (!st) return {sent, st};
    sent += n;
    if (counter_) counter_->fetch_add(static_cast<int64_t>(n));
  }
  return {sent, base::Ok()};
}

}  // namespace brevane::agent
