#pragma once
// Credential helpers shared by the web layer, the agent endpoints, the storage sign-in flow, the
// mail writer and the user command: bcrypt password hashes, random tokens, SHA-256 digests,
// time-based one-time passwords with a replay guard, and an in-memory limiter of failed attempts.
// Nothing here touches the disk or the catalogue; all state lives in memory for the process.
// The free functions are thread-safe; TOTPGuard and Limiter lock their own state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace brevane::auth {

// ---- Passwords ----

// The bcrypt hash ("$2b$12$…") of a new password. Refuses "password must be at least 8 characters"
// (code points; a malformed UTF-8 byte counts as one) and "password must be at most 72 bytes".
// Slow by design (cost 12): call it without holding any lock.
base::Result<std::string> HashPassword(std::string_view password);

// True when the hash is a non-empty bcrypt hash and bcrypt accepts the password. A damaged or
// foreign hash answers false. Applies no length rule. Slow (cost 12).
bool CheckPassword(std::string_view hash, std::string_view password);

// A bcrypt hash (cost 12) of a fixed placeholder that matches no account. Computed once, on first
// use; the serve start-up may call it early so that no sign-in pays for the computation.
const std::string& DummyHash();

// One bcrypt comparison against DummyHash, so that refusing an unknown user name takes as long as
// refusing a wrong password.
void BurnTime(std::string_view password);

// ---- Tokens and digests ----

// n bytes from the secure random source as unpadded URL-safe base64 (32 bytes give 43
// characters). A failing random source ends the program.
std::string RandomToken(size_t n);

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view text);

// True when both texts have the same length and the same bytes; the time taken does not depend on
// where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// ---- One-time passwords ----

// 20 secure random bytes in unpadded RFC 4648 base32 (32 characters of A-Z and 2-7). A failing
// random source ends the program.
std::string NewTOTPSecret();

// Unpadded RFC 4648 base32 (standard alphabet) encoding and decoding.
std::string Base32Encode(std::string_view bytes);
base::Result<std::string> Base32Decode(std::string_view text);

// The RFC 4226 code of one counter value with the given key bytes, `digits` decimal digits (1-9)
// with leading zeros.
std::string HOTP(std::string_view key, uint64_t counter, int digits);

// The six-digit code of one counter value for a base32 secret (blanks ignored, any letter case);
// the decoding error for a damaged secret.
base::Result<std::string> TOTPAt(std::string_view secret, uint64_t counter);

// The 30-second step (counted from the Unix epoch) among the current one and its two neighbours
// whose code equals `code` (blanks and surrounding white space ignored); nullopt when none does,
// when the code is not six characters long or when the secret is empty.
std::optional<int64_t> TOTPStep(std::string_view secret, std::string_view code,
                                std::chrono::system_clock::time_point t);

// The otpauth:// URL with which an authenticator app enrols the secret.
std::string TOTPURL(std::string_view issuer, std::string_view account, std::string_view secret);

// The replay guard: a code is accepted at most once per user, and never for a step at or before
// the last step accepted for that user. One per web server; thread-safe.
class TOTPGuard {
 public:
  TOTPGuard() = default;
  TOTPGuard(const TOTPGuard&) = delete;
  TOTPGuard& operator=(const TOTPGuard&) = delete;

  bool Use(int64_t user_id, std::string_view secret, std::string_view code,
           std::chrono::system_clock::time_point t);

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, int64_t> last_;  // user id -> last accepted step; never pruned
};

// ---- Failed-attempt limiter ----

// Counts attempts per key within a window that starts with the window's first attempt and locks a
// key that reaches max_fails. Callers pair Check/Fail/Reset (count failures after the fact) or
// Take/Release/Reset (reserve an attempt first). Thread-safe: every operation holds the mutex for
// its whole run and does no I/O under it. Memory is bounded by a sweep of expired entries once
// more than kSweepAbove keys are held.
class Limiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Duration = std::chrono::system_clock::duration;
  static constexpr size_t kSweepAbove = 10000;

  // `now` defaults to the system clock.
  Limiter(int max_fails, Duration window, Duration lockout, Clock now = {});
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Remaining lock time; zero when the key is not locked. Changes nothing.
  Duration Check(const std::string& key);
  // Counts one failure; reaching max_fails locks the key for `lockout` and starts a new window.
  void Fail(const std::string& key);
  // Reserves an attempt before the credentials are checked: zero means go ahead, more than zero
  // is the remaining lock time (the attempt that reaches the limit locks and answers `lockout`).
  Duration Take(const std::string& key);
  // Gives back one reserved attempt (the count never goes below zero).
  void Release(const std::string& key);
  // Forgets the key altogether, lock included.
  void Reset(const std::string& key);

  // The number of keys held.
  size_t Size();

  const int max_fails;     // attempts allowed within a window
  const Duration window;   // length of the counting window, from its first attempt
  const Duration lockout;  // how long a key stays locked

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Attempt {
    int fails = 0;           // attempts counted in the current window
    TimePoint first;         // when the current window began
    TimePoint locked_until;  // epoch when the key was never locked
  };

  void SweepLocked(TimePoint now);

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Attempt> m_;
};

// A limiter with no entries.
std::unique_ptr<Limiter> NewLimiter(int max_fails, Limiter::Duration window, Limiter::Duration lockout);

}  // namespace brevane::auth
