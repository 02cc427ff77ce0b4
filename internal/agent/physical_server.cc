// The server's side of physical backups through an agent: what the agent's report allows, and
// the exchange on the order's stream connection (archive frames to the backup's sink, error
// output to the task log, the result at the end, keep-alives both ways, a cancel frame when the
// caller gives up).
//
// Threads: Physical reads on the caller's thread; a keep-alive thread of its own shares the
// stream for its duration and is joined before Physical returns.

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/base/json_read.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

namespace {

constexpr auto kPhysSrvRead = std::chrono::seconds(80);
constexpr auto kPhysSrvPing = std::chrono::seconds(25);
constexpr auto kPhysSrvPingWrite = std::chrono::seconds(15);
constexpr auto kPhysSrvCancelWrite = std::chrono::seconds(5);
// Every xbstream (xtrabackup's and mariabackup's alike) begins with the magic of its first chunk.
constexpr std::string_view kXbstreamMagic = "XBSTCK01";

std::string PhysSrvNormDir(std::string_view d) {
  std::string s(d);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.size() >= 2 && s[1] == ':') {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

bool SameDir(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  return PhysSrvNormDir(a) == PhysSrvNormDir(b);
}

std::string Info::PhysicalProblem(std::string_view tool) const {
  if (!online) return "the agent is offline";
  if (!caps || !caps->physical) {
    return fmt::format("the agent runs Brevane {}, which cannot run physical backups: update it", version);
  }
  const PhysicalCaps& p = *caps->physical;
  if (!p.allowed) return "the agent does not allow physical backups: start it with --allow-physical";
  for (const auto& t : p.tools) {
    if (t.name != tool) continue;
    if (t.found) return "";
    std::string s = fmt::format("{} is not installed on {}", tool, hostname);
    if (!t.hint.empty()) s += " (install: " + t.hint + ")";
    return s;
  }
  return fmt::format("{} is not installed on {}", tool, hostname);
}

std::string Info::DatadirProblem(std::string_view dir) const {
  if (!caps || !caps->physical) return "";
  if (SameDir(caps->physical->datadir, dir)) return caps->physical->datadir_error;
  return "";
}

base::Result<PhysicalResult> Manager::Physical(const base::ContextPtr& ctx, int64_t agent_id,
                                               const Json& request, base::Writer& out, base::Writer& err) {
  Await(agent_id);
  Info info = Status(agent_id);
  if (!info.online) return base::Fail(ErrOffline());
  std::string tool;
  if (auto t = request.find("tool"); t != request.end() && t->is_string()) tool = t->get<std::string>();
  if (std::string why = info.PhysicalProblem(tool); !why.empty())
    return base::Fail(base::ErrorKind::kUnavailable, "{}", why);

  Message order;
  order.type = "physical";
  order.physical = request;
  auto conn = BRV_TRY(Request(agent_id, std::move(order)));
  httpx::WebSocket& ws = conn->ws();

  // Keep-alives while the tool is quiet, and the cancel frame when the caller gives up.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread keepalive([&] {
    auto cb = ctx->OnDone([&] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    for (;;) {
      bool woke = cv.wait_for(lk, kPhysSrvPing, [&] { return finished || ctx->Done(); });
      if (finished) break;
      if (woke && ctx->Done()) {
        lk.unlock();
        ws.SetWriteTimeout(kPhysSrvCancelWrite);
        (void)WriteFrame(ws, kFrameCancel, "");
        conn->Close();
        lk.lock();
        break;
      }
      lk.unlock();
      ws.SetWriteTimeout(kPhysSrvPingWrite);
      bool ok = WriteFrame(ws, kFrameKeepAlive, "").has_value();
      if (!ok) conn->Close();
      lk.lock();
      if (!ok) break;
    }
    lk.unlock();
    ctx->RemoveOnDone(cb);
  });
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& t;
    ~Stop() {
      {
        std::lock_guard lk(mu);
        finished = true;
      }
      cv.notify_all();
      t.join();
    }
  } stop{mu, cv, finished, keepalive};

  ws.SetReadTimeout(kPhysSrvRead);
  // The next block arrives while the sink takes this one.
  ws.SetReadAhead();
  std::string payload;
  // What arrived, to hold the agent's report against: the byte count and the archive's start.
  int64_t received = 0;
  std::string head;
  for (;;) {
    auto f = ReadRawFrame(ws);
    if (!f) {
      if (auto c = ctx->Err(); !c) return base::Fail(std::move(c).error());
      return base::Fail(base::Wrap(f.error(), "the connection to the agent was lost during the backup"));
    }
    const std::string_view body = f->payload();
    if (f->kind == kFrameErrOut) {
      (void)err.Write(std::as_bytes(std::span(body.data(), body.size())));
    } else if (f->kind == kFrameData) {
      received += static_cast<int64_t>(body.size());
      if (head.size() < kXbstreamMagic.size())
        head.append(body.substr(0, kXbstreamMagic.size() - head.size()));
      // A failing sink ends the exchange; closing the stream stops the tool on the agent.
      BRV_TRY(out.Write(std::as_bytes(std::span(body.data(), body.size()))));
    } else if (f->kind == kFrameResult) {
      payload = std::string(body);
      break;
    }
  }
  PhysicalResult r;
  try {
    Json j = base::ParseJSON<Json>(payload);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (auto it = j.find("error"); it != j.end() && it->is_string()) r.error = it->get<std::string>();
    if (auto it = j.find("tool"); it != j.end() && it->is_string()) r.tool = it->get<std::string>();
    if (auto it = j.find("files"); it != j.end() && it->is_object()) {
      for (auto& [k, v] : it->items()) {
        if (v.is_string()) r.files[k] = v.get<std::string>();
      }
    }
    if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) r.bytes = it->get<int64_t>();
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kCorrupt, "invalid result from the agent: {}", e.what());
  }
  // A result that says the tool succeeded is not taken on the agent's word: the archive must be
  // whole (a faulty or rogue agent could report any count) and an xbstream at all.
  if (r.error.empty()) {
    if (received != r.bytes)
      return base::Fail(base::ErrorKind::kCorrupt,
                        "the agent reported {} archive bytes but {} arrived: the archive is incomplete",
                        r.bytes, received);
    if (head != kXbstreamMagic)
      return base::Fail(base::ErrorKind::kCorrupt,
                        "what the agent sent is not an xbstream archive (it does not begin with {})",
                        kXbstreamMagic);
  }
  return r;
}

}  // namespace brevane::agent
