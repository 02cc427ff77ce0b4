#pragma once
// Helpers for the package's tests and its benchmark (not part of the product): a deterministic
// generator of SQL-dump-like text, and runners for the standard tools (zstd, gzip, pigz, age),
// age through a pseudo-terminal because it reads passphrases only from a terminal.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::pipeline::testing {

// A reader over memory that hands out at most max_read bytes per call and counts its calls.
class MemReader final : public base::Reader {
 public:
  explicit MemReader(std::string_view data, size_t max_read = SIZE_MAX)
      : data_(data), max_read_(max_read) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    ++reads;
    size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }
  int reads = 0;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t max_read_;
};

// Reads a file descriptor (not owned).
class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return base::Fail(base::ErrorKind::kIo, "read: {}", strerror(errno));
    }
  }

 private:
  int fd_;
};

// Writes a file descriptor (not owned).
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrorKind::kIo, "write: {}", strerror(errno));
      data = data.subspan(size_t(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

// An endless, deterministic stream of mysqldump-like text: CREATE TABLE statements followed by
// long extended INSERT lines of varied rows. The same seed gives the same bytes however the
// stream is cut up. It compresses about as well as real dumps do.
class SqlDumpGenerator {
 public:
  explicit SqlDumpGenerator(uint64_t seed = 1) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {
    pending_ =
        "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n"
        "--\n-- Host: localhost    Database: shop\n"
        "-- ------------------------------------------------------\n"
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
        "/*!40101 SET NAMES utf8mb4 */;\n\n";
  }

  // Fills out with the next n bytes of the stream.
  void Fill(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
        NextStatement();
      }
      size_t take = std::min(n, pending_.size() - pos_);
      std::memcpy(out, pending_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

  std::string Take(size_t n) {
    std::string s(n, '\0');
    Fill(s.data(), n);
    return s;
  }

 private:
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

  void Num(uint64_t v) {
    char buf[24];
    int i = 0;
    do {
      buf[i++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    while (i) pending_ += buf[--i];
  }
  void Num2(uint64_t v) {
    pending_ += char('0' + v / 10 % 10);
    pending_ += char('0' + v % 10);
  }

  void NextStatement() {
    static constexpr std::string_view kFirst[] = {
        "James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William",
        "Elizabeth", "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah",
        "Nguyen", "Tran", "Anh", "Minh", "Hana", "Yuki", "Olga", "Pierre", "Sofia", "Lucas"};
    static constexpr std::string_view kLast[] = {
        "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez",
        "Martinez", "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Thomas", "Taylor",
        "Moore", "Jackson", "Martin", "Lee", "Perez", "Thompson", "White", "Harris", "Clark"};
    static constexpr std::string_view kStatus[] = {"new", "paid", "shipped", "delivered",
                                                   "cancelled", "refunded", "on_hold"};
    static constexpr std::string_view kWords[] = {
        "order", "delivery", "please", "call", "before", "arrival", "gift", "wrap", "fragile",
        "leave", "at", "door", "customer", "requested", "express", "shipping", "invoice", "address",
        "changed", "second", "floor", "reception", "weekend", "only", "thanks", "discount", "code",
        "applied", "warehouse", "backorder", "partial", "refund", "issued", "priority", "the", "and",
        "with", "for", "box", "damaged", "replacement", "sent", "tracking", "number", "updated"};
    if (table_rows_ == 0) {
      ++table_;
      pending_ += "\n--\n-- Table structure for table `orders_";
      Num(table_);
      pending_ += "`\n--\n\nDROP TABLE IF EXISTS `orders_";
      Num(table_);
      pending_ += "`;\nCREATE TABLE `orders_";
      Num(table_);
      pending_ +=
          "` (\n  `id` bigint(20) NOT NULL AUTO_INCREMENT,\n  `created_at` datetime NOT NULL,\n"
          "  `customer` varchar(100) NOT NULL,\n  `email` varchar(255) DEFAULT NULL,\n"
          "  `amount` decimal(12,2) NOT NULL,\n  `status` varchar(20) NOT NULL,\n"
          "  `note` text,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n\n";
      table_rows_ = 20000 + Below(60000);
    }
    pending_ += "INSERT INTO `orders_";
    Num(table_);
    pending_ += "` VALUES ";
    const int rows = 200 + static_cast<int>(Below(200));
    for (int r = 0; r < rows && table_rows_ > 0; ++r, --table_rows_) {
      if (r) pending_ += ',';
      pending_ += '(';
      Num(++id_);
      pending_ += ",'20";
      Num2(18 + Below(8));
      pending_ += '-';
      Num2(1 + Below(12));
      pending_ += '-';
      Num2(1 + Below(28));
      pending_ += ' ';
      Num2(Below(24));
      pending_ += ':';
      Num2(Below(60));
      pending_ += ':';
      Num2(Below(60));
      pending_ += "','";
      auto first = kFirst[Below(std::size(kFirst))];
      auto last = kLast[Below(std::size(kLast))];
      pending_ += first;
      pending_ += ' ';
      pending_ += last;
      pending_ += "','";
      for (char c : first) pending_ += char(c | 0x20);
      pending_ += '.';
      for (char c : last) pending_ += char(c | 0x20);
      Num(Below(1000));
      pending_ += "@example.";
      pending_ += Below(3) == 0 ? "org" : "com";
      pending_ += "',";
      Num(Below(500000) / 100 + 1);
      pending_ += '.';
      Num2(Below(100));
      pending_ += ",'";
      pending_ += kStatus[Below(std::size(kStatus))];
      pending_ += "',";
      if (Below(4) == 0) {
        pending_ += "NULL";
      } else {
        pending_ += '\'';
        const int words = 2 + static_cast<int>(Below(14));
        for (int w = 0; w < words; ++w) {
          if (w) pending_ += ' ';
          pending_ += kWords[Below(std::size(kWords))];
        }
        if (Below(3) == 0) {
          pending_ += " #";
          Num(Next() % 100000000);
        }
        pending_ += '\'';
      }
      pending_ += ')';
    }
    pending_ += ";\n";
  }

  uint64_t state_;
  std::string pending_;
  size_t pos_ = 0;
  uint64_t table_ = 0;
  uint64_t table_rows_ = 0;
  uint64_t id_ = 0;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally (or timed out)
  std::string output;  // what it wrote on standard error (and, for a terminal, everything)
};

namespace detail {
inline void ExecOrDie(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}
}  // namespace detail

// Runs argv with standard input and output from/to files ("" leaves them /dev/null) and
// standard error captured.
inline RunResult RunTool(const std::vector<std::string>& argv, const std::string& stdin_path = "",
                     const std::string& stdout_path = "") {
  RunResult res;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    int out = open(stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    detail::ExecOrDie(argv);
  }
  close(err_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) res.output.append(buf, size_t(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

// Runs argv on a pseudo-terminal and answers every passphrase prompt it shows with passphrase.
// Gives up (killing the program) after the time limit.
inline RunResult RunWithPassphrase(const std::vector<std::string>& argv, const std::string& passphrase,
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  RunResult res;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) detail::ExecOrDie(argv);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t answered = 0;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    res.output.append(buf, size_t(n));
    // Each prompt names the passphrase and ends with ": ".
    size_t prompts = 0, at = 0;
    while ((at = res.output.find("assphrase", at)) != std::string::npos) {
      size_t colon = res.output.find(": ", at);
      if (colon == std::string::npos) break;
      ++prompts;
      at = colon;
    }
    for (; answered < prompts; ++answered) {
      std::string line = passphrase + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

}  // namespace brevane::pipeline::testing
