// Splice: a WebSocket and a byte stream joined both ways on the I/O threads. Each direction is a
// chain of one read and one write: the next read starts only when the other side has taken what
// the last one brought, so a slow side holds the fast one back instead of filling memory.

#include <fmt/format.h>

#include <mutex>

#include "internal/httpx/websocket.h"
#include "internal/httpx/ws_internal.h"

namespace brevane::httpx {

namespace {

// Nothing outside owns this object once Splice returns: each pending callback holds a shared_ptr
// to it, so it lives until the last callback of both chains is gone. The two chains share only the
// ended flag and the way out through End.
class SpliceState : public std::enable_shared_from_this<SpliceState> {
 public:
  // aws and as must point into the objects held by ws and s. A max_frame of 0 becomes 1, so a read
  // never asks for zero bytes.
  SpliceState(std::shared_ptr<WebSocket> ws, detail::AsyncMessageSocket* aws, std::shared_ptr<Stream> s,
              detail::AsyncByteStream* as, std::function<void(std::optional<base::Error>)> on_done,
              size_t max_frame)
      : ws_(std::move(ws)),
        aws_(aws),
        s_(std::move(s)),
        as_(as),
        on_done_(std::move(on_done)),
        max_frame_(std::max<size_t>(1, max_frame)) {}

  void Begin() {
    SocketToStream();
    StreamToSocket();
  }

 private:
  void SocketToStream() {
    auto self = shared_from_this();
    aws_->AsyncReceive([self](std::optional<base::Error> err, bool clean, WSMessage&& m) {
      // A clean close by the peer is a normal end, so on_done gets nullopt; any other failure is
      // passed on as it came.
      if (err) return self->End(clean ? std::nullopt : std::move(err));
      if (self->Ended()) return;
      // An empty message carries nothing to write and does not mean the end, unlike an empty read
      // in StreamToSocket.
      if (m.data.empty()) return self->SocketToStream();
      self->as_->AsyncWrite(std::move(m.data), [self](std::optional<base::Error> err) {
        if (err) return self->End(std::move(err));
        self->SocketToStream();
      });
    });
  }

  void StreamToSocket() {
    auto self = shared_from_this();
    as_->AsyncReadSome(max_frame_, [self](std::optional<base::Error> err, std::string&& data) {
      if (err) return self->End(std::move(err));
      if (data.empty()) return self->End(std::nullopt);  // the stream's end
      if (self->Ended()) return;
      // Each read becomes one binary message, so text messages and message boundaries do not
      // survive the trip.
      self->aws_->AsyncSend(std::move(data), true, [self](std::optional<base::Error> err) {
        if (err) return self->End(std::move(err));
        self->StreamToSocket();
      });
    });
  }

  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

  // The first caller wins and its error is the one reported; a later call from the other chain
  // returns at the flag. The lock is dropped before closing, since a callback run from there may
  // take mu_ again.
  void End(std::optional<base::Error> err) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
    }
    ws_->Close();
    (void)s_->Close();
    if (on_done_) {
      auto done = std::move(on_done_);
      on_done_ = nullptr;
      done(std::move(err));
    }
  }

  std::shared_ptr<WebSocket> ws_;
  detail::AsyncMessageSocket* aws_;
  std::shared_ptr<Stream> s_;
  detail::AsyncByteStream* as_;
  std::function<void(std::optional<base::Error>)> on_done_;
  size_t max_frame_;
  std::mutex mu_;
  bool ended_ = false;
};

}  // namespace

void Splice(std::shared_ptr<WebSocket> ws, std::unique_ptr<Stream> s,
            std::function<void(std::optional<base::Error>)> on_done, size_t max_frame) {
  Splice(std::move(ws), std::shared_ptr<Stream>(std::move(s)), std::move(on_done), max_frame);
}

void Splice(std::shared_ptr<WebSocket> ws, std::shared_ptr<Stream> s,
            std::function<void(std::optional<base::Error>)> on_done, size_t max_frame) {
  // A null ws or s also yields nullptr here and takes the error path, where on_done runs before
  // Splice returns.
  auto* aws = dynamic_cast<detail::AsyncMessageSocket*>(ws.get());
  auto* as = dynamic_cast<detail::AsyncByteStream*>(s.get());
  if (aws == nullptr || as == nullptr) {
    if (ws) ws->Close();
    if (s) (void)s->Close();
    if (on_done)
      on_done(base::Error(base::ErrorKind::kInvalid,
                          "splice: the WebSocket or the stream is not of this package"));
    return;
  }
  auto state =
      std::make_shared<SpliceState>(std::move(ws), aws, std::move(s), as, std::move(on_done), max_frame);
  state->Begin();
}

}  // namespace brevane::httpx
