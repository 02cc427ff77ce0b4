// The server's side of SQL Server's backup folder on an agent's host: each operation is one
// "file" order and the stream connection the agent opens for it. Reads and writes send
// keep-alives while they last and a cancel frame when the caller gives up; a short or long read
// is never passed on as complete.
//
// Threads: every operation runs on the caller's thread; Open and Create add a watch thread, and
// Create a result thread, each joined before the operation (or the reader's Close) returns.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

namespace {

// Three ping periods fit into the read wait (3 × 25 = 75 s against 80 s); keep that relation in
// mind when changing either value.
constexpr auto kFolderSrvRead = std::chrono::seconds(80);
constexpr auto kFolderSrvPing = std::chrono::seconds(25);
constexpr auto kFolderSrvWrite = std::chrono::seconds(80);
// Stop joins the watch thread, so a caller that has given up waits for the cancel frame too. On a
// connection that takes no more data this costs 5 s instead of the 80 s of an ordinary write.
constexpr auto kFolderSrvCancelWrite = std::chrono::seconds(5);
// Used after a failed write only: the time the result thread gets to deliver the agent's own
// reason before a general "connection was lost" is reported.
constexpr auto kFolderSrvResultWait = std::chrono::seconds(5);

// An empty error means success. A number the agent left out stays 0, so a 0 here does not tell
// "zero" from "not given".
struct FileResultRec {
  std::string error;
  int64_t size = 0;
  int64_t free = 0;
};

base::Result<FileResultRec> ParseFileResult(const std::string& payload) {
  FileResultRec r;
  try {
    Json j = base::ParseJSON<Json>(payload);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (auto it = j.find("error"); it != j.end() && it->is_string()) r.error = it->get<std::string>();
    if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) r.size = it->get<int64_t>();
    if (auto it = j.find("free"); it != j.end() && it->is_number_integer()) r.free = it->get<int64_t>();
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kCorrupt, "invalid answer from the agent: {}", e.what());
  }
  return r;
}

// The next reply of the expected kind (or a result frame).
base::Result<FileResultRec> FolderResult(httpx::WebSocket& ws, char want) {
  ws.SetReadTimeout(kFolderSrvRead);
  for (;;) {
    auto f = ReadFrame(ws);
    if (!f) return base::Fail(base::Wrap(f.error(), "the connection to the agent was lost"));
    // A keep-alive shows that the agent is still working, so the wait starts over with the next
    // frame.
    if (f->kind == kFrameKeepAlive) continue;
    // A result frame is accepted in place of the wanted kind, so that a refusal sent as a result
    // reaches the caller with the agent's text instead of as an unexpected frame.
    if (f->kind == want || f->kind == kFrameResult) {
      auto r = BRV_TRY(ParseFileResult(f->payload));
      if (!r.error.empty()) return base::Fail(base::ErrorKind::kUnavailable, "{}", r.error);
      return r;
    }
    return base::Fail(base::ErrorKind::kCorrupt, "unexpected frame {} from the agent",
                      base::Quote(std::string(1, f->kind)));
  }
}

// Keep-alives every 25 s, and a cancel frame and the stream's close when ctx ends, until Stop.
class FolderWatch {
 public:
  // The thread starts in the constructor's body, when mutex, condition variable and flag already
  // exist. The connection is held by reference and must outlive the watch.
  FolderWatch(base::ContextPtr ctx, StreamConn& conn) : ctx_(std::move(ctx)), conn_(conn) {
    cb_ = ctx_->OnDone([this] {
      // Taking the mutex before the notify closes the gap between the loop's check of Done and its
      // sleep; without it a cancel falling in that gap would go unnoticed until the next ping, up
      // to 25 s later.
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    t_ = std::thread([this] { loop(); });
  }
  ~FolderWatch() { Stop(); }
  // A second call returns at once, which lets the destructor follow an explicit Stop. The mutex is
  // released before the join because the loop needs it to end, and before RemoveOnDone because the
  // callback takes it too. A frame being written at that moment is waited for.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
    ctx_->RemoveOnDone(cb_);
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The condition is tested before the first sleep, so a context that has already ended is
      // handled at once. Otherwise the wait ends by Stop, by the context or after 25 s, the last
      // meaning that a ping is due.
      cv_.wait_for(lk, kFolderSrvPing, [&] { return stopped_ || ctx_->Done(); });
      if (stopped_) return;
      // The write can block for long, and Stop and the context's callback must be able to take the
      // mutex meanwhile.
      lk.unlock();
      if (ctx_->Done()) {
        conn_.ws().SetWriteTimeout(kFolderSrvCancelWrite);
        (void)WriteFrame(conn_.ws(), kFrameCancel, "");
        // Closing the stream is what releases a thread blocked in a read or write on it; the
        // cancel frame alone would leave it waiting.
        conn_.Close();
        return;
      }
      conn_.ws().SetWriteTimeout(kFolderSrvWrite);
      if (!WriteFrame(conn_.ws(), kFrameKeepAlive, "")) {
        // A ping that cannot be written means a broken stream. Closing it makes the operation's
        // own read or write fail now rather than at its time-out.
        conn_.Close();
        return;
      }
      lk.lock();
    }
  }
  base::ContextPtr ctx_;
  StreamConn& conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  base::Context::CallbackId cb_ = 0;
  std::thread t_;
};

// Turns the agent's data frames into a byte stream. The end is reported only after a result frame
// without an error and exactly size_ bytes: for a size of 100, frames of 60 and 40 and then the
// result give a normal end, while a result after the first 60 gives "the agent sent 60 of 100
// bytes".
class FolderReader final : public base::ReadCloser {
 public:
  FolderReader(base::ContextPtr ctx, std::unique_ptr<StreamConn> conn, int64_t size)
      : ctx_(std::move(ctx)), conn_(std::move(conn)), size_(size), watch_(ctx_, *conn_) {
    // The next block arrives while the caller takes this one.
    conn_->ws().SetReadAhead();
  }
  ~FolderReader() override { (void)Close(); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // Bytes already held are handed out before any frame is read or error returned. A data frame
    // without content leaves pos_ at 1 and pending_ one byte long, so the loop goes on and the
    // caller does not take it for the end.
    while (pos_ >= pending_.size()) {
      // Both outcomes are kept, so each later Read gives the same error or the same 0 without
      // touching the stream again.
      if (err_) return base::Fail(*err_);
      if (done_) return size_t{0};
      conn_->ws().SetReadTimeout(kFolderSrvRead);
      auto f = ReadRawFrame(conn_->ws());
      if (!f) {
        // When the context ends, the watch closes the stream and the read fails as a consequence;
        // the context's error is the true cause and is given instead.
        if (auto c = ctx_->Err(); !c) {
          err_ = c.error();
        } else {
          err_ = base::Wrap(f.error(), "the connection to the agent was lost");
        }
        continue;
      }
      if (f->kind == kFrameData) {
        received_ += static_cast<int64_t>(f->payload().size());
        // Checked before the block is stored, so the whole frame that exceeds the announced size
        // is dropped, including the part that would still have fitted.
        if (received_ > size_) {
          err_ = base::Error(base::ErrorKind::kCorrupt,
                             fmt::format("the agent sent more than the file's {} bytes", size_));
          continue;
        }
        // The message's buffer as it came, past its kind byte.
        pending_ = std::move(f->data);
        pos_ = 1;
      } else if (f->kind == kFrameResult) {
        auto r = ParseFileResult(std::string(f->payload()));
        if (!r) {
          err_ = base::Error(base::ErrorKind::kCorrupt, "invalid answer from the agent");
        } else if (!r->error.empty()) {
          err_ = base::Error(base::ErrorKind::kIo,
                             fmt::format("the agent could not read the file: {}", r->error));
        } else if (received_ == size_) {
          done_ = true;
        } else {
          err_ = base::Error(base::ErrorKind::kCorrupt,
                             fmt::format("the agent sent {} of {} bytes", received_, size_));
        }
      }
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The watch is joined first, so that it no longer uses the connection being closed. The
  // destructor calls this again after an explicit Close.
  base::Status Close() override {
    watch_.Stop();
    conn_->Close();
    return base::Ok();
  }

 private:
  base::ContextPtr ctx_;
  std::unique_ptr<StreamConn> conn_;
  int64_t size_;
  int64_t received_ = 0;
  std::string pending_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
  bool done_ = false;
  // Declared last on purpose: it is built from ctx_ and conn_, and it is destroyed, with its
  // thread joined, before them.
  FolderWatch watch_;
};

}  // namespace

// An empty answer means that the folder can be used, and it is given only if caps, mssql and a
// non-empty dir are all present. GetFolder depends on that when it follows both pointers without a
// test of its own.
std::string Info::FolderProblem(std::string_view server_dir) const {
  if (!online) return "the agent is offline";
  if (caps && caps->mssql) {
    if (caps->mssql->dir.empty()) {
      return "the agent does not give Brevane SQL Server's backup folder: start it with --allow-mssql-dir " +
             (server_dir.empty() ? std::string("DIR") : std::string(server_dir));
    }
    return "";
  }
  return fmt::format("the agent runs Brevane {}, which cannot reach SQL Server's backup folder: update it",
                     version);
}

base::Result<std::unique_ptr<Folder>> Manager::GetFolder(int64_t agent_id, const std::string& agent_name,
                                                         const std::string& server_dir) {
  // The wait comes before the status is taken, so that the check below sees the state after it.
  Await(agent_id);
  Info info = Status(agent_id);
  if (std::string why = info.FolderProblem(server_dir); !why.empty())
    return base::Fail(base::ErrorKind::kUnavailable, "{}", why);
  return std::make_unique<Folder>(*this, agent_id, agent_name, info.hostname, info.caps->mssql->dir);
}

// Gives for example "agent db1 (/backup on host1)", or "agent db1 (/backup)" when no host name is
// known.
std::string Folder::String() const {
  std::string s = "agent " + name_ + " (" + dir_;
  if (!host_.empty()) s += " on " + host_;
  return s + ")";
}

// Puts the agent's name before an error, but passes cancels and deadlines on unchanged. The one
// exception is recognised by its exact text, so a new wording where that error is made must be
// repeated here.
base::Error Folder::wrap(const base::Error& err) const {
  if (err.Is(base::ErrorKind::kCanceled) || err.Is(base::ErrorKind::kDeadline)) {
    // The request's own time-out is the agent's failure, not the caller's deadline.
    if (err.Message() != "the agent did not open the connection in time") return err;
  }
  return base::Wrap(err, "agent {}", name_);
}

namespace {

base::Result<std::unique_ptr<StreamConn>> FolderOpen(Manager& m, int64_t agent_id, const std::string& op,
                                                     const std::string& name) {
  Message order;
  order.type = "file";
  order.file = FileRequest{op, name};
  return m.Request(agent_id, std::move(order));
}

}  // namespace

// The order names no file, as it asks about the folder. No watch is started and the context is not
// consulted; the same holds for Remove.
base::Result<int64_t> Folder::Free(const base::ContextPtr&) {
  auto conn = FolderOpen(m_, agent_id_, "stat", "");
  if (!conn) return base::Fail(wrap(conn.error()));
  auto r = FolderResult((*conn)->ws(), kFrameResult);
  (*conn)->Close();
  if (!r) return base::Fail(wrap(r.error()));
  return r->free;
}

base::Status Folder::Remove(const base::ContextPtr&, const std::string& name) {
  auto conn = FolderOpen(m_, agent_id_, "remove", name);
  if (!conn) return base::Fail(wrap(conn.error()));
  auto r = FolderResult((*conn)->ws(), kFrameResult);
  (*conn)->Close();
  if (!r) return base::Fail(wrap(r.error()));
  return base::Ok();
}

base::Result<std::pair<std::unique_ptr<base::ReadCloser>, int64_t>> Folder::Open(const base::ContextPtr& ctx,
                                                                                 const std::string& name) {
  auto conn = FolderOpen(m_, agent_id_, "read", name);
  if (!conn) return base::Fail(wrap(conn.error()));
  std::unique_ptr<StreamConn> c = std::move(*conn);
  // This watch covers only the wait for the file's size. It is joined when the lambda returns,
  // before the connection passes to the FolderReader, which starts its own; two watches would
  // otherwise write to one stream.
  base::Result<FileResultRec> info = [&] {
    FolderWatch watch(ctx, *c);
    return FolderResult(c->ws(), kFrameInfo);
  }();
  if (!info) {
    c->Close();
    // An ended context makes the watch close the stream, so it is asked first, and its error goes
    // out without the agent's name.
    if (auto e = ctx->Err(); !e) return base::Fail(std::move(e).error());
    return base::Fail(wrap(info.error()));
  }
  int64_t size = info->size;
  return std::pair<std::unique_ptr<base::ReadCloser>, int64_t>{
      std::make_unique<FolderReader>(ctx, std::move(c), size), size};
}

std::pair<int64_t, base::Status> Folder::Create(const base::ContextPtr& ctx, const std::string& name,
                                                base::Reader& source) {
  auto conn_or = FolderOpen(m_, agent_id_, "write", name);
  if (!conn_or) return {0, base::Fail(wrap(conn_or.error()))};
  std::unique_ptr<StreamConn> conn = std::move(*conn_or);
  httpx::WebSocket& ws = conn->ws();

  // The agent's answer, read while the data goes out; a failure closes the stream so that the
  // writes below stop at once.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;
  // Runs from the start, so that a refusal such as a full disk is noticed while blocks are still
  // going out. It closes the stream before it stores the result, so a write below can fail a
  // moment before the reason can be read.
  std::thread reader([&] {
    auto r = FolderResult(ws, kFrameResult);
    base::Status st = r ? base::Ok() : base::Status(base::Fail(r.error()));
    if (!st) conn->Close();
    std::lock_guard lk(mu);
    result = std::move(st);
    cv.notify_all();
  });
  // The watch is gone by the time the agent's final answer is awaited; this callback is what wakes
  // that wait when the context ends.
  auto ctx_cb = ctx->OnDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  int64_t sent = 0;
  base::Status write_err = base::Ok();
  // Kept apart from write_err because it is returned without the agent's name.
  std::optional<base::Status> source_err;
  {
    FolderWatch watch(ctx, *conn);
    // Blocks are queued a few at a time, so that the next one is read while these are written.
    std::atomic<int64_t> written{0};
    ws.SetWriteTimeout(kFolderSrvWrite);
    FrameSender frames(ws, kFrameData, &written, 4);
    for (bool end = false; !end;) {
      std::string frame;
      // Sizes the buffer without filling it with zeros, since the source overwrites it. The first
      // byte is left for the frame's kind, so the chunk starts one byte further on.
      frame.resize_and_overwrite(kFramePayload + 1, [](char*, size_t n) { return n; });
      std::span<std::byte> chunk(reinterpret_cast<std::byte*>(frame.data()) + 1, kFramePayload);
      size_t got = 0;
      // A source may return less than asked for, so reads are joined until the block is full or
      // the source ends. A source of two and a half payloads thus becomes two full frames and a
      // half one, and an empty source sends no data frame.
      while (got < chunk.size()) {
        auto n = source.Read(chunk.subspan(got));
        if (!n) {
          source_err = base::Fail(std::move(n).error());
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        got += *n;
      }
      if (source_err) break;
      if (got == 0) break;
      frame.resize(got + 1);
      if (auto w = frames.PushFrame(std::move(frame)); !w) {
        write_err = w;
        break;
      }
    }
    if (!source_err && write_err) {
      // Finish comes before the count is read, so that the total in the closing frame includes the
      // blocks that were still queued.
      if (auto w = frames.Finish(); !w) write_err = w;
    }
    // Counts what was written to the stream, not what was read from the source; after a failure it
    // is the partial amount, and it is returned along with the error.
    sent = written.load();
    if (!source_err && write_err) {
      Json fin = Json::object();
      fin["size"] = sent;
      write_err = WriteFrame(ws, kFrameFinish, fin.dump());
    }
    watch.Stop();
  }
  // The order matters: the callback uses mu and cv and must be gone before they are, and closing
  // the stream releases the result thread from its read so that the join ends. Call it with mu
  // unlocked, because that thread takes mu to store its result.
  auto finish = [&](base::Status st) -> std::pair<int64_t, base::Status> {
    ctx->RemoveOnDone(ctx_cb);
    conn->Close();
    reader.join();
    return {sent, std::move(st)};
  };
  // A failing source is the caller's own error; the agent loses the stream and deletes its file.
  if (source_err) return finish(std::move(*source_err));
  std::unique_lock lk(mu);
  if (!write_err) {
    if (auto e = ctx->Err(); !e) {
      lk.unlock();
      return finish(std::move(e));
    }
    // The write may have failed because the result thread closed the stream, so its text is
    // awaited briefly. If none arrives, or the answer was a success, the write error itself is
    // reported.
    cv.wait_for(lk, kFolderSrvResultWait, [&] { return result.has_value(); });
    base::Status st =
        result && !*result
            ? base::Status(base::Fail(wrap(result->error())))
            : base::Status(base::Fail(wrap(base::Wrap(write_err.error(), "the connection was lost"))));
    lk.unlock();
    return finish(std::move(st));
  }
  // No time limit is set here: the result thread's read either brings an answer or fails, and both
  // fill result.
  cv.wait(lk, [&] { return result.has_value() || ctx->Done(); });
  base::Status st = base::Ok();
  // An ended context explains a failed answer and is preferred to it. A good answer stands even if
  // the context ended meanwhile, because the agent has then confirmed the file.
  if (result && !*result) {
    if (auto e = ctx->Err(); !e) {
      st = std::move(e);
    } else {
      st = base::Fail(wrap(result->error()));
    }
  } else if (!result) {
    st = ctx->Err();
  }
  lk.unlock();
  return finish(std::move(st));
}

}  // namespace brevane::agent
