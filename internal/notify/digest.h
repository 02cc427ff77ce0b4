#pragma once
// The weekly digest: its records (filled by the monitor from the catalogue), its summary event, its
// plain text, its HTML page and its e-mail message, and the small text formats it uses.
// Plain values; rendering is a pure function of the record, safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/notify/notify.h"

namespace brevane::notify {

struct DigestJob {
  std::string name{};
  std::string server{};
  int ok = 0;      // runs of the period that succeeded (deleted since included)
  int failed = 0;  // runs that failed or ended partially
  int verify_ok = 0;
  int verify_failed = 0;
  int64_t size = 0;       // the newest full backup at the end of the period; 0: none
  int64_t prev_size = 0;  // the same at its start
  std::optional<base::TimePoint> last_success{};
  bool overdue = false;

  // "none", "3 ok" or "3 ok, 1 failed".
  std::string Backups() const;
  // "—", "2 ok" or "2 ok, 1 failed".
  std::string Checks() const;
};

struct DigestOverdue {
  std::string job{};
  std::optional<base::TimePoint> last_success{};
  base::TimePoint due{};

  // "last successful backup 4 May, 03:00 (2d ago), a new one was due by 5 May, 03:00".
  std::string Text(base::TimePoint now, const base::Zone& zone) const;
};

struct DigestStorage {
  std::string name{};
  std::string type{};
  int backups = 0;
  int64_t bytes = 0;  // backups and archived logs
  int64_t free = 0;   // of a local storage's file system; 0 otherwise
  int64_t total = 0;

  // "—" without a size, else "1.50 GiB (12%)".
  std::string Free() const;
};

struct DigestDrill {
  std::string name{};
  std::string job{};
  int passed = 0;
  int failed = 0;
  std::string last_status{};  // of the newest run: "passed" or "failed"
  std::chrono::nanoseconds rto{0};
  std::string last_error{};

  // "3 passed" or "3 passed, 1 failed".
  std::string Results() const;
};

// The boundaries and Message-ID token of a MIME message; the default draws them at random. Tests
// pass fixed ones so that a whole message can be compared byte for byte.
using TokenSource = std::function<std::string(std::string_view purpose)>;

struct Digest {
  base::TimePoint from{};
  base::TimePoint to{};
  base::Zone zone = base::Zone::Local();  // the settings' zone: every date is written in it
  std::vector<DigestJob> jobs;            // sorted by name
  std::vector<DigestOverdue> overdue;
  std::vector<DigestStorage> storages;
  std::vector<DigestDrill> drills;
  int64_t written = 0;
  int64_t prev_written = 0;
  std::string url;  // the dashboard; empty without a public base URL
  base::TimePoint time{};
  Brand brand;

  // The summary: kind "digest", status "success" or "partial", the title.
  Event SummaryEvent() const;
  // "4 – 10 May 2026", "28 Apr – 4 May 2026", "29 Dec 2025 – 4 Jan 2026".
  std::string Period() const;
  std::string Text(std::string_view host) const;
  // The e-mail page (the logo referenced as "cid:logo@brevane"); also the web UI's preview.
  std::string HTML(std::string_view host) const;
  // The whole message: plain text and HTML alternatives with the logo inline.
  std::string EmailMessage(const std::string& from, const std::vector<std::string>& to, std::string_view host,
                           const TokenSource& tokens = {}) const;
  int64_t Stored() const;
  bool DrillsFailed() const;
};

// The digest's text formats.
std::string FmtBytes(int64_t n);                        // "512 B", "1.50 KiB"
std::string Growth(int64_t current, int64_t previous);  // "", "new", "±0%", "+25.0%", "−25.0%"
std::string Ago(std::optional<base::TimePoint> t,
                base::TimePoint now);              // "never", "5m ago", "3h ago", "2d ago"
std::string RoundDur(std::chrono::nanoseconds d);  // "59s", "1m00s", "2h05m"
std::string Plural(int64_t n, std::string_view one, std::string_view many);
std::string FirstLine(std::string_view text);

}  // namespace brevane::notify
