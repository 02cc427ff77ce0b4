#pragma once
// The live receiver of one archiving job's binary logs: each session runs the server's own
// binary-log client (mariadb-binlog or mysqlbinlog) as a replication client that never stops and
// writes the logs byte for byte into the job's staging folder, while a 5-second monitor reads the
// server's position, works out the lag, follows file switches, detects a stalled connection and
// closes the current file after the job's rotation interval.
//
// Threads: Session runs on the archiver's thread while the uploader and recovery tasks call
// Closed, Seal, Archived, Current and Snapshot; the stream locks its own state.

#include <memory>

#include "internal/engine/logarchive.h"

namespace brevane::mysql {

// The stream for the host (one per archiving job).
std::unique_ptr<engine::LogStream> NewBinlogStream(const engine::LogHost& host);

// The fixed wording of binary logs.
engine::LogInfo BinlogInfo();

}  // namespace brevane::mysql
