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
#include <string>
#include <vector>

#include "internal/engine/logarchive.h"
#include "internal/mysql/replay.h"

namespace brevane::mysql {

// The stream for the host (one per archiving job).
std::unique_ptr<engine::LogStream> NewBinlogStream(const engine::LogHost& host);

// The fixed wording of binary logs.
engine::LogInfo BinlogInfo();

// The archived files a recovery replays from start_file on: only files recorded at or after the
// backup's start (to the second) count; the first is the lowest id named start_file (none: "binlog
// %s (where the backup starts) has not been archived"), each next one carries the next sequence
// number, the record closest in id to the previous one when several do.
base::Result<std::vector<store::LogFile>> BinlogChain(const std::vector<store::LogFile>& files,
                                                      const std::string& start_file, base::TimePoint started);

// The replay steps of checked logs: file by file and, within a file, one step per database of the
// replay request from its own start position (the whole instance from the earliest start for a physical
// base), up to the stop point.
std::vector<BinlogStep> BinlogSteps(const engine::Replay& replay, const engine::ReplaySpec& spec);

}  // namespace brevane::mysql
