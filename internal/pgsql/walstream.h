#pragma once
// Continuous WAL archiving of one job: the stream that keeps the job's physical replication slot,
// works out where to resume from what is staged, runs pg_receivewal into the job's staging folder
// and checks on it at the host's interval (walstream.cc), and the operations the runner's uploader and
// recovery tasks call on it: which staged files are ready, sealing one, what happens once it is
// stored, the segment being received and a copy of it, and dropping the slot (walstage.cc).
//
// The staging folder holds pg_receivewal's output (complete segments, the ".partial" segment being
// written, timeline history files), "hold" (WAL set aside because it no longer continues on the
// server's timeline, stored and then deleted) and ".conn" (a session's password file). Anything
// else is ignored.
//
// Threads: Session (with its monitor and WAL switches) runs on the archiver's thread; Closed, Seal
// and Archived on the uploader; Current and Snapshot on planning tasks. mu_ guards the fields and is
// held only for short copies; file_mu_ serialises moving, copying and deleting staged files (hold,
// Archived, Snapshot). The host's callbacks are never called with mu_ held. The listing takes
// neither lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/io.h"
#include "internal/engine/env.h"
#include "internal/engine/logarchive.h"
#include "internal/pgsql/wal.h"

namespace brevane::pgsql {

class Conn;

// The job's replication slot: "brevane_job<id>_" and the first 12 hexadecimal digits of the UUID
// (lower case, hyphens and other characters dropped).
std::string SlotName(int64_t job_id, std::string_view uuid);

// How PostgreSQL's logs are worded (name "WAL", prefix "wal", targets time/name/lsn/latest).
engine::LogInfo WALInfo();

// The stream of one archiving job.
std::unique_ptr<engine::LogStream> NewWALStream(const engine::LogHost& host);

// One staged file.
struct stagedSeg {
  std::string name;  // relative to the staging folder: "hold/<file>" for a held file
  uint32_t tli = 0;
  uint64_t segno = 0;  // 0 for a history file
  bool partial = false;
  bool history = false;
  bool held() const { return name.starts_with("hold/"); }
};

// The staged files of dir for segments of seg_size bytes: "hold" first, then the folder itself;
// history files first, then by segment number and timeline (a stable order, so a held entry
// comes before a top-level one with the same keys).
std::vector<stagedSeg> listStaged(const std::string& dir, int64_t seg_size);
// The segment pg_receivewal is writing: the top-level partial entry with the highest segment
// number, then timeline; none without one.
std::optional<stagedSeg> liveOf(const std::vector<stagedSeg>& entries);
// Where pg_receivewal resumes: after the newest top-level complete segment, or at the start of the
// newest partial one (preferred over a complete one of the same segment); LSN 0 when nothing is
// staged. The timeline is the entry's.
std::pair<LSN, uint32_t> resumeOf(const std::vector<stagedSeg>& entries, int64_t seg_size);

// The meta of a segment (always marked partial): tli, segno, system_id, seg_size, start, end and
// the restore points.
engine::Meta segMeta(const std::string& name, const SegInfo& info);

// A replication slot as the server reports it.
struct slotState {
  bool exists = false;
  bool active = false;
  int64_t pid = 0;
  LSN restart{};
  std::string status;  // wal_status; empty before PostgreSQL 13
};

// The server's system id, timeline and current WAL position over a replication connection.
struct systemIdentity {
  std::string system_id;
  uint32_t timeline = 0;
  LSN position{};
};
base::Result<systemIdentity> identifySystem(const base::ContextPtr& ctx, const store::Server& server);
// Where the server's timeline left the staged one, from the server's history; not found (and no
// error) when there is nothing to look up.
base::Result<std::optional<LSN>> timelineFork(const base::ContextPtr& ctx, const store::Server& server,
                                              uint32_t server_tli, uint32_t staged_tli);

class walStream final : public engine::LogStream {
 public:
  explicit walStream(const engine::LogHost& host);
  ~walStream() override;

  void Archived(const std::string& name) override;
  std::vector<std::string> Closed() override;
  engine::LogCurrent Current() override;
  void Release(const base::ContextPtr& ctx, const store::Server& server, tasklog::Logger& log) override;
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr& ctx, const store::Job& job,
                                         const std::string& name) override;
  base::Status Session(const base::ContextPtr& ctx, const store::Job& job, const store::Server& server,
                       engine::WakeQueue& rotate) override;
  base::Result<engine::LogSnapshot> Snapshot(const std::string& dest) override;

  const std::string& slot() const { return slot_; }
  // The server's segment size, 16 MiB while unknown.
  int64_t segSizeOr();
  std::vector<stagedSeg> staged();
  std::pair<LSN, uint32_t> resumePoint();
  // Moves the top-level staged files into "hold" (the kept segment, stored already, is deleted).
  base::Status hold();
  base::Result<pgsql::slotState> slotState(const base::ContextPtr& ctx, Conn& conn, int major);
  void switchWAL(const base::ContextPtr& ctx, Conn& conn, bool standby, const std::string& reason);
  base::Status monitor(const base::ContextPtr& ctx, Conn& conn, bool standby);
  // The newest stored complete segment left in the folder (empty when none).
  std::string kept();

 private:
  tasklog::Logger& log();
  void update(const std::function<void(engine::LogStatus&)>& change);
  engine::LogStatus status();
  void kick();

  const engine::LogHost h_;
  const std::string slot_;

  std::mutex mu_;
  int64_t seg_size_ = 0;
  std::string current_;
  std::unique_ptr<walTail> tail_;
  SegInfo cur_{};
  std::string kept_;
  LSN last_end_{};
  std::chrono::system_clock::time_point last_grow_{};
  bool no_switch_ = false;
  std::string last_err_;

  std::mutex file_mu_;
};

}  // namespace brevane::pgsql
