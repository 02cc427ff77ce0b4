// The agent's side of SQL Server's backup folder: every "file" order (stat, read, write, remove)
// confined to the one folder given with --allow-mssql-dir and to the names Brevane gives its
// files there. A file is never overwritten, never reached through a link, and a write that does
// not complete leaves no file behind.
//
// Threads: each order runs on an order thread of the client; a read or write adds the stream
// reader or closer and the pinger, all ended with the order's context.

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/client_run.h"
#include "internal/base/flags.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/engine/env.h"
#include "internal/sysinfo/sysinfo.h"

namespace brevane::agent {

namespace {

using FolderSteady = std::chrono::steady_clock;
// The longest wait for the server's next frame during a transfer. After 80 silent seconds the
// reader cancels the copy of a read, and a write gives up and loses its partial file.
constexpr auto kFolderRead = std::chrono::seconds(80);
constexpr auto kFolderPing = std::chrono::seconds(25);
constexpr auto kFolderAwaitClose = std::chrono::seconds(10);

std::string FolderSysError(int err) { return std::strerror(err); }

std::string FolderBase(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Half a second is added before the cast truncates, which rounds to the nearest second: 2.6 s
// becomes 3.1 and gives 3 s, 2.4 s becomes 2.9 and gives 2 s.
std::string FolderElapsed(FolderSteady::time_point since) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(FolderSteady::now() - since +
                                                            std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

// The payload of info and result frames. An empty error means success and is left out, and so is a
// free of 0, which is what remove, read and write pass.
std::string FolderResultJSON(const std::string& error, int64_t size, int64_t free) {
  Json j = Json::object();
  if (!error.empty()) j["error"] = error;
  j["size"] = size;
  if (free != 0) j["free"] = free;
  return j.dump();
}

// Gives the server time to take the result and close the stream first; frames that still arrive
// are thrown away. The read timeout ends the wait on a silent server, the deadline on one that
// keeps sending.
void FolderAwaitClose(httpx::WebSocket& ws) {
  ws.SetReadTimeout(kFolderAwaitClose);
  auto until = FolderSteady::now() + kFolderAwaitClose;
  while (FolderSteady::now() < until) {
    if (!ReadFrame(ws)) return;
  }
}

bool FolderSendResult(httpx::WebSocket& ws, const std::string& error, int64_t size, int64_t free) {
  return WriteFrame(ws, kFrameResult, FolderResultJSON(error, size, free)).has_value();
}

// The pinger and, for reads, the stream reader or, for writes, the closer: ended with run.
struct FolderHelpers {
  // A context of this transfer alone, derived from the client's ctx: cancelling it stops these
  // threads and the copy without touching other orders, while the end of ctx ends it too.
  base::ContextPtr run;
  std::shared_ptr<httpx::WebSocket> ws;
  std::thread pinger, watcher;
  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;

  // Sleep returns false once run is cancelled, which ends the thread. A keepalive that cannot be
  // written means the stream is gone, so run is cancelled to stop the copy or wake the closer.
  void StartPinger() {
    pinger = std::thread([this] {
      while (base::Sleep(run, kFolderPing)) {
        if (!WriteFrame(*ws, kFrameKeepAlive, "")) {
          run->Cancel();
          return;
        }
      }
    });
  }
  // The stream reader of a read: the server's close or cancel frame stops the copy.
  void StartReader() {
    watcher = std::thread([this] {
      ws->SetReadTimeout(kFolderRead);
      for (;;) {
        auto f = ReadFrame(*ws);
        if (!f || f->kind == kFrameCancel) break;
      }
      run->Cancel();
      std::lock_guard lk(mu);
      reader_done = true;
      cv.notify_all();
    });
  }
  // The closer of a write: the end of the order closes the stream.
  void StartCloser() {
    // The write loop sits in ReadRawFrame and does not look at the context, so closing the stream
    // is what wakes it when the client stops.
    watcher = std::thread([this] {
      (void)run->Wait();
      ws->Close();
    });
  }
  void WaitReader(std::chrono::seconds most) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, most, [&] { return reader_done; });
  }
  // The order matters: the cancel wakes the pinger and the closer, the close breaks the reader out
  // of ReadFrame, and then both can be joined. Destroying a thread that is still joinable would
  // end the process.
  ~FolderHelpers() {
    run->Cancel();
    ws->Close();
    if (pinger.joinable()) pinger.join();
    if (watcher.joinable()) watcher.join();
  }
};

// Reads the source until the context ends.
class FolderCtxReader final : public base::Reader {
 public:
  FolderCtxReader(base::ContextPtr ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    BRV_TRY(ctx_->Err());
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return base::Fail(base::ErrorKind::kIo, "read: {}", FolderSysError(errno));
    }
  }

 private:
  base::ContextPtr ctx_;
  int fd_;
};

// Closes the descriptor on each way out of an order. Code that closes it earlier must set fd to
// -1, or the number would be closed twice.
struct FolderFd {
  int fd = -1;
  ~FolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The pattern allows no slash, no dot straight after the dash and at most 201 characters after it:
// brevane-a.bak passes, brevane-.bak does not. Two dots in a row or a dot at the end would match,
// so they are refused separately.
base::Result<std::string> FolderFile(const std::string& folder, const std::string& name) {
  static const RE2 rule("^brevane-[A-Za-z0-9_@-][A-Za-z0-9_.@-]{0,200}$");
  if (!RE2::FullMatch(name, rule) || name.find("..") != std::string::npos || name.back() == '.') {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "the agent only reads and writes files named brevane-\xe2\x80\xa6 in its folder, not {}",
        base::Quote(name));
  }
  std::string dir = base::CleanPath(folder);
  std::string path = base::CleanPath(dir + "/" + name);
  if (std::filesystem::path(path).parent_path().string() != dir)
    return base::Fail(base::ErrorKind::kInvalid, "{} is not a file of the folder", base::Quote(name));
  return path;
}

// Used for the capabilities, stat and write. It follows a link given as the folder itself, and it
// tests reading but not writing, which a write order finds out by creating its file.
base::Status CheckFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/')
    return base::Fail(base::ErrorKind::kInvalid, "the folder {} is not an absolute path", folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      return base::Fail(
          base::ErrorKind::kNotFound,
          "the folder {} does not exist: create it and give SQL Server's service account access "
          "(Linux: chown mssql:mssql)",
          folder);
    }
    if (e == EACCES || e == EPERM) {
      return base::Fail(
          base::ErrorKind::kPermission,
          "the agent may not open {}: run it as the folder's owner (install.sh --allow-mssql-dir does, "
          "usually mssql)",
          folder);
    }
    return base::Fail(base::ErrorKind::kIo, "stat {}: {}", folder, FolderSysError(e));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrorKind::kInvalid, "{} is not a directory", folder);
  // stat can succeed on a folder whose entries the agent may not list, so the folder is opened and
  // one entry read as well.
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    int e = errno;
    if (e == EACCES || e == EPERM) {
      return base::Fail(
          base::ErrorKind::kPermission,
          "the agent may not read {}: run it as the folder's owner (install.sh --allow-mssql-dir does, "
          "usually mssql)",
          folder);
    }
    return base::Fail(base::ErrorKind::kIo, "the agent cannot read {}: {}", folder, FolderSysError(e));
  }
  // readdir returns null both at the end and on an error; errno tells them apart, so it is cleared
  // before the call and saved before closedir can change it.
  errno = 0;
  (void)::readdir(d);
  int e = errno;
  ::closedir(d);
  if (e != 0)
    return base::Fail(base::ErrorKind::kIo, "the agent cannot read {}: {}", folder, FolderSysError(e));
  return base::Ok();
}

std::string DescribeFolder(const FolderCaps& f) {
  if (f.dir.empty()) return "SQL Server backup folder: off, see --allow-mssql-dir";
  if (!f.error.empty()) return "SQL Server backup folder: " + f.error;
  std::string s = "SQL Server backup folder " + f.dir;
  if (!f.user.empty()) s += ", as " + f.user;
  return s;
}

FolderCaps ClientRun::folderCaps() {
  FolderCaps f;
  f.dir = c.mssql_dir;
  if (f.dir.empty()) return f;
  f.user = CurrentUserName();
  if (auto st = CheckFolder(f.dir); !st) f.error = st.error().Message();
  return f;
}

// Refusals travel on the control connection while the order has no stream; once a transfer's
// stream is open, its failures go out there as a result frame. The checks, and the opening of the
// file, therefore come before stream().
void ClientRun::file(const Message& m, const std::shared_ptr<httpx::WebSocket>& control) {
  const std::string op = m.file ? m.file->op : "";
  const std::string name = m.file ? m.file->name : "";
  auto refuse = [&](const std::string& text) {
    if (m.file && op != "stat") logf("SQL Server backup folder: {} {} refused: {}", op, name, text);
    RefuseOrder(*control, m.id, text);
  };
  if (c.mssql_dir.empty()) {
    return refuse(
        "this agent does not give Brevane SQL Server's backup folder: start it with --allow-mssql-dir DIR");
  }
  if (!m.file) return refuse("empty request");
  const std::string& dir = c.mssql_dir;

  // stat and remove: one result frame on the stream, then the server closes it.
  auto reply = [&](const std::string& error, int64_t size, int64_t free) {
    auto ws = stream(m.id);
    if (!ws) return;
    if (FolderSendResult(**ws, error, size, free)) FolderAwaitClose(**ws);
    (*ws)->Close();
  };

  if (op == "stat") {
    if (auto st = CheckFolder(dir); !st) return refuse(st.error().Message());
    // -1 stands for unknown: stat still succeeds when the disk usage cannot be read.
    int64_t free = -1;
    if (auto du = sysinfo::DiskUsage(dir)) free = static_cast<int64_t>(du->free);
    return reply("", 0, free);
  }
  auto path_or = FolderFile(dir, name);
  if (!path_or) return refuse(path_or.error().Message());
  const std::string path = *path_or;

  if (op == "remove") {
    struct stat st {};
    // lstat looks at the name itself, so a link is refused instead of being judged by its target.
    // A missing file counts as removed, so a repeated remove succeeds; the same holds if it
    // vanishes before unlink.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return reply("", 0, 0);
      return refuse(fmt::format("stat {}: {}", FolderBase(path), FolderSysError(errno)));
    }
    if (!S_ISREG(st.st_mode)) return refuse(fmt::format("{} is not a regular file", FolderBase(path)));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return refuse(fmt::format("remove {}: {}", FolderBase(path), FolderSysError(errno)));
    return reply("", 0, 0);
  }

  if (op == "read") {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0)
      return refuse(fmt::format("stat {}: {}", FolderBase(path), FolderSysError(errno)));
    if (!S_ISREG(before.st_mode)) return refuse(fmt::format("{} is not a regular file", FolderBase(path)));
    FolderFd f;
    // O_NOFOLLOW: a link put in place between the check and the open is not followed either.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0) return refuse(fmt::format("open {}: {}", FolderBase(path), FolderSysError(errno)));
    struct stat now {};
    // The device and inode must be those that lstat saw: another file moved to this name in
    // between is refused, even a regular one.
    if (::fstat(f.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != before.st_dev ||
        now.st_ino != before.st_ino)
      return refuse(fmt::format("{} changed while it was opened", FolderBase(path)));
    // Taken from the open descriptor and announced in the info frame. The bytes sent must equal it
    // at the end, so a file cut from 10 to 5 bytes before it is read is reported as an error.
    const int64_t size = now.st_size;
    auto ws_or = stream(m.id);
    if (!ws_or) return refuse(ws_or.error().Message());
    FolderHelpers h{base::WithCancel(ctx), *ws_or, {}, {}, {}, {}, false};
    h.StartReader();
    h.StartPinger();
    httpx::WebSocket& ws = **ws_or;
    if (!WriteFrame(ws, kFrameInfo, FolderResultJSON("", size, 0))) return;
    const auto started = FolderSteady::now();
    FolderCtxReader src(h.run, f.fd);
    std::atomic<int64_t> copied{0};
    FrameSender frames(ws, kFrameData, &copied);
    base::Status st = base::Ok();
    // One read fills one frame, after the frame's kind byte: the block goes out from the buffer it
    // was read into, while the next one is read into a new one.
    for (;;) {
      std::string frame;
      frame.resize_and_overwrite(kFramePayload + 1, [](char*, size_t n) { return n; });
      std::span<std::byte> block(reinterpret_cast<std::byte*>(frame.data()) + 1, kFramePayload);
      size_t got = 0;
      while (got < block.size()) {
        auto n = src.Read(block.subspan(got));
        if (!n) {
          st = base::Fail(std::move(n).error());
          break;
        }
        // Without an error, a block stays short only at the end of the file. A file of exactly two
        // payloads takes a third round that reads nothing and pushes no frame.
        if (*n == 0) break;
        got += *n;
      }
      if (got > 0) {
        frame.resize(got + 1);
        if (auto w = frames.PushFrame(std::move(frame)); !w) {
          st = w;
          break;
        }
      }
      if (!st || got < block.size()) break;
    }
    // Finish runs after a failure too, but the first error is kept. copied is compared after it,
    // since pushed frames may still be on their way before.
    if (auto w = frames.Finish(); st && !w) st = w;
    // The server closed or cancelled, the stream failed or the client is stopping, so no result
    // frame is sent.
    if (h.run->Done()) {
      logf("SQL Server backup folder: sending {} canceled", name);
      return;
    }
    if (st && copied.load() != size)
      st = base::Fail(base::ErrorKind::kIo, "read {} of {} bytes", copied.load(), size);
    if (!FolderSendResult(ws, st ? "" : st.error().Message(), copied.load(), 0)) return;
    if (!st) {
      logf("SQL Server backup folder: sending {} failed: {}", name, st.error().Message());
    } else {
      logf("SQL Server backup folder: sent {} ({}) in {}", name, engine::HumanBytes(copied.load()),
           FolderElapsed(started));
    }
    h.WaitReader(kFolderAwaitClose);
    return;
  }

  if (op == "write") {
    if (auto st = CheckFolder(dir); !st) return refuse(st.error().Message());
    FolderFd f;
    // O_EXCL with O_CREAT never overwrites and never follows a link of that name.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (f.fd < 0) return refuse(fmt::format("create {}: {}", FolderBase(path), FolderSysError(errno)));
    bool complete = false;
    // Deletes the file on each return before complete is set. It is declared before the helpers
    // and so destroyed after them: the stream is closed and the threads are joined when the file
    // goes.
    struct Partial {
      const std::string& path;
      bool& complete;
      FolderFd& f;
      ~Partial() {
        if (complete) return;
        if (f.fd >= 0) {
          ::close(f.fd);
          f.fd = -1;
        }
        ::unlink(path.c_str());
      }
    } partial{path, complete, f};
    auto ws_or = stream(m.id);
    if (!ws_or) return refuse(ws_or.error().Message());
    FolderHelpers h{base::WithCancel(ctx), *ws_or, {}, {}, {}, {}, false};
    h.StartCloser();
    h.StartPinger();
    httpx::WebSocket& ws = **ws_or;
    ws.SetReadTimeout(kFolderRead);
    // The next block arrives while this one is written to the file.
    ws.SetReadAhead();
    const auto started = FolderSteady::now();
    int64_t received = 0;
    const std::string base_name = FolderBase(path);
    // The file is still there while this waits for the server to close; Partial removes it when
    // the order returns.
    auto fail = [&](const std::string& why) {
      logf("SQL Server backup folder: receiving {} failed: {}", base_name, why);
      if (FolderSendResult(ws, why, received, 0)) FolderAwaitClose(ws);
    };
    for (;;) {
      auto fr = ReadRawFrame(ws);
      if (!fr) {
        logf("SQL Server backup folder: receiving {} stopped: {}", base_name, fr.error().Message());
        return;
      }
      if (fr->kind == kFrameCancel) {
        logf("SQL Server backup folder: receiving {} canceled", base_name);
        return;
      }
      if (fr->kind == kFrameData) {
        const char* p = fr->payload().data();
        size_t left = fr->payload().size();
        while (left > 0) {
          ssize_t n = ::write(f.fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("write {}: {}", base_name, FolderSysError(errno)));
          }
          p += n;
          left -= static_cast<size_t>(n);
          received += n;
        }
        continue;
      }
      if (fr->kind == kFrameFinish) {
        // -1 can never equal received, so a finish frame with broken JSON or without a
        // whole-number size fails like a wrong count, and the file is deleted.
        int64_t announced = -1;
        try {
          Json j = base::ParseJSON<Json>(fr->payload());
          if (auto it = j.find("size"); it != j.end() && it->is_number_integer())
            announced = it->get<int64_t>();
        } catch (const std::exception&) {
          announced = -1;
        }
        if (announced != received)
          return fail(fmt::format("received {} bytes, the server sent {}", received, announced));
        if (::fsync(f.fd) != 0) return fail(fmt::format("flush {}: {}", base_name, FolderSysError(errno)));
        int fd = f.fd;
        // Cleared before close, even if that fails: the number may at once belong to another
        // thread's file, and Partial and FolderFd must not close it again.
        f.fd = -1;
        if (::close(fd) != 0) return fail(fmt::format("close {}: {}", base_name, FolderSysError(errno)));
        // Set after fsync and close, where a late disk error can still show. From here on the file
        // stays, even if the result does not reach the server.
        complete = true;
        if (!FolderSendResult(ws, "", received, 0)) return;
        if (name.find("-probe.") == std::string::npos) {
          logf("SQL Server backup folder: received {} ({}) in {}", base_name, engine::HumanBytes(received),
               FolderElapsed(started));
        }
        FolderAwaitClose(ws);
        return;
      }
    }
  }
  refuse(fmt::format("unknown file operation {}", base::Quote(op)));
}

}  // namespace brevane::agent
