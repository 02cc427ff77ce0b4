// The wire records of the agent connections: the JSON Message of the control connection (one per
// text frame) and the records it carries, and the kind-byte framing of file and physical streams.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/store/json.h"

namespace brevane::httpx {
class WebSocket;
}  // namespace brevane::httpx

namespace brevane::agent {

using Json = store::Json;

struct ToolCap {
  std::string name;    // always
  bool found = false;  // always
  std::string version;
  std::string hint;
};

struct PhysicalCaps {
  bool allowed = false;  // always
  std::vector<ToolCap> tools;
  std::string user;
  std::string datadir;
  std::string datadir_error;
};

struct FolderCaps {
  std::string dir;
  std::string user;
  std::string error;
};

// The self-update part: the update records are kept as their JSON until self-update lands.
struct UpdateReport {
  std::string problem;
  Json state = Json::object();  // always
  std::optional<Json> last;
};

struct Caps {
  std::optional<PhysicalCaps> physical;
  std::optional<FolderCaps> mssql;
  std::optional<UpdateReport> update;
};

struct UpdateOrder {
  std::string version;  // always
  std::string by;
  std::string reason;
};

struct FileRequest {
  std::string op;  // always: "stat", "read", "write" or "remove"
  std::string name;
};

struct Message {
  std::string type;  // always
  std::string id;
  std::string net;
  std::string addr;
  std::string error;
  std::string version;
  std::string hostname;
  std::string os;
  std::vector<std::string> allow;
  std::optional<Caps> caps;
  std::optional<Json> physical;  // PhysicalRequest, read by the physical-backup code
  std::optional<FileRequest> file;
  std::optional<UpdateOrder> order;
  std::optional<UpdateReport> report;
};

// The JSON text of one message (keys in declaration order, empty ones omitted).
std::string Encode(const Message& m);
// Unknown keys are ignored; a text that is no JSON object, or whose "type" is missing or not a
// text, fails (kind kInvalid).
base::Result<Message> Decode(std::string_view text);

void to_json(Json& j, const Caps& c);
void from_json(const Json& j, Caps& c);
void to_json(Json& j, const UpdateReport& r);
void from_json(const Json& j, UpdateReport& r);

// Stream frame kinds of file operations and physical backups.
inline constexpr char kFrameData = 'o';
inline constexpr char kFrameErrOut = 'e';
inline constexpr char kFrameInfo = 'i';
inline constexpr char kFrameFinish = 'f';
inline constexpr char kFrameResult = 'r';
inline constexpr char kFrameKeepAlive = 'p';
inline constexpr char kFrameCancel = 'c';
// Payload bytes of one stream frame at most; a frame is one byte more.
inline constexpr size_t kFramePayload = 262144;
// The largest control message accepted.
inline constexpr size_t kControlLimit = 1u << 20;
// The largest stream message accepted: a kind byte and a whole payload.
inline constexpr size_t kStreamLimit = kFramePayload + 1;

// Writes one binary message: the kind byte followed by the payload (which may be empty).
base::Status WriteFrame(httpx::WebSocket& ws, char kind, std::string_view payload);

// One received stream frame.
struct Frame {
  char kind = 0;
  std::string payload;
};
// Reads the next message, binary or text, and splits off its kind byte; a message of zero bytes
// fails with "empty frame" (kind kInvalid), a read failure is returned unchanged.
base::Result<Frame> ReadFrame(httpx::WebSocket& ws);

// A received stream frame kept in the message's own buffer: the kind byte, then the payload.
struct RawFrame {
  char kind = 0;
  std::string data;
  std::string_view payload() const { return std::string_view(data).substr(1); }
};
// As ReadFrame, without moving the payload within its buffer.
base::Result<RawFrame> ReadRawFrame(httpx::WebSocket& ws);

// Sends a whole frame from a buffer the caller gives up: frame[0] is overwritten with the kind
// byte and the rest is the payload. frame must not be empty.
base::Status WriteFrameOwned(httpx::WebSocket& ws, char kind, std::string&& frame);

// Sends what is written as consecutive frames of one kind, each with at most kFramePayload bytes.
// After each frame written, its payload length is added to the shared counter when one is given.
// Used by one thread at a time.
class FrameWriter final : public base::Writer {
 public:
  FrameWriter(httpx::WebSocket& ws, char kind, std::atomic<int64_t>* counter = nullptr)
      : ws_(ws), kind_(kind), counter_(counter) {}
  // The bytes sent before the first failed frame, and that failure (none when all were sent).
  std::pair<size_t, base::Status> WriteCounted(std::span<const std::byte> data);
  base::Status Write(std::span<const std::byte> data) override { return WriteCounted(data).second; }

 private:
  httpx::WebSocket& ws_;
  char kind_;
  std::atomic<int64_t>* counter_;
};

// Queues frames of one kind on the socket without waiting for each, so that the producer fills
// the next block while the previous ones are being written; at most `depth` frames wait. After each frame
// written, its payload length is added to the shared counter when one is given. One producer
// thread calls Push and Finish; the destructor finishes.
class FrameSender {
 public:
  FrameSender(httpx::WebSocket& ws, char kind, std::atomic<int64_t>* counter = nullptr, size_t depth = 8);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  // Queues one frame's payload (at most kFramePayload bytes), waiting while the queue is full;
  // fails with the first failed send, after which nothing more is sent.
  base::Status Push(std::string payload);
  // As Push, with the frame's first byte reserved for the kind (overwritten) and the payload
  // after it: the buffer goes out as it is, without a copy.
  base::Status PushFrame(std::string frame);
  // Waits until every queued frame is written: the first failure, or none.
  base::Status Finish();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace brevane::agent
