#pragma once
// Row counts of SQL dumps, taken from the dump's bytes as they stream past: a byte-level state
// machine (not a SQL parser) that follows quotes, comments, DELIMITER blocks and parentheses, reads
// the head of each statement up to its first parenthesis, and counts the top-level tuples after
// VALUES of every INSERT and REPLACE. CREATE TABLE registers a table with zero rows, so empty tables
// are listed too. Quoted text, nearly all of a dump, is skipped in bulk with a byte search; heads
// are capped at 1024 bytes, so memory stays small whatever the dump holds.
//
// Threads: a RowCounter belongs to one stream and one writer; it has no locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/store/runs.h"

namespace brevane::mysql {

// The byte masks of one block of a dump (inside the counter only).
struct RowCountMasks;

class RowCounter final : public base::Writer {
 public:
  // How Write reads: kFast in bulk with the widest vector instructions of the processor (as
  // described above); kBaseline in bulk with those every processor of the architecture has;
  // kByteByByte one byte at a time through the state machine alone, the reference reading that
  // tests compare the others with. All three give the same counts.
  enum class Reading { kFast, kBaseline, kByteByByte };

  // db: the default database (the database being dumped), empty for none.
  explicit RowCounter(std::string db = {}, Reading reading = Reading::kFast);

  // Consumes the bytes; never fails, so the counter can sit beside the other writers of a stream.
  base::Status Write(std::span<const std::byte> data) override;
  // Ends the statement in progress and returns the counts so far: database → table → rows.
  // Tables without a default or named database are left out.
  store::TableStats Tables();

 private:
  enum Mode : uint8_t { kHead, kSkip, kAfterTable, kValues, kLineComment, kBlockComment, kDelimiterBlock };

  const uint8_t* Scan(const uint8_t* p, const uint8_t* end);
  const uint8_t* FullBlock(const uint8_t* blk, size_t len, const uint8_t* start);
  void Step(uint8_t c);
  void HeadByte(uint8_t c);
  void AfterTableByte(uint8_t c);
  void DelimLine(uint8_t c);
  void Open();
  void End();
  void Flush();
  void Push(uint8_t c) {
    if (head_.size() < kMaxHead) head_.push_back(static_cast<char>(c));
  }
  int64_t& Table(const std::string& db, const std::string& table);

  static constexpr size_t kMaxHead = 1024;
  static constexpr size_t kMaxLine = 32;

  std::string db_;
  const Reading reading_;
  store::TableStats tables_;
  Mode mode_ = kHead;
  Mode ret_ = kHead;
  uint8_t quote_ = 0;
  bool esc_ = false;
  uint8_t prev_ = 0;
  int64_t depth_ = 0;
  std::string head_;
  std::string cdb_;
  std::string ctab_;
  int64_t rows_ = 0;
  char tail_[6] = {};
  int tail_n_ = 0;
  std::string line_;
  // The entry the last insert statement was added to (entries of a std::map stay in place).
  std::string last_db_, last_table_;
  int64_t* last_entry_ = nullptr;
};

// Counts the rows of a mydumper folder: the table schema files give the tables, the data files
// (chunks of one table added up) their rows, each file read through its compression ending. No
// statistics and no error when the dump cannot be counted: data in CSV, TSV or load-data form, or
// a file whose name starts with none of the databases. Errors: the folder cannot be listed, or a
// file cannot be opened, decoded or read ("<name>: <error>").
// For tests: whether every byte-mask variant this processor can run agrees with the portable one
// on the whole 64-byte blocks of data.
bool RowCountMaskVariantsAgree(std::span<const std::byte> data);

base::Result<std::optional<store::TableStats>> MydumperTableStats(const std::string& folder,
                                                                  const std::vector<std::string>& databases);

}  // namespace brevane::mysql
