/*
 * Builds error chains and searches them. Each wrapper holds its own copy of the cause, so a chain
 * stays valid when the original error is gone, and both the text and the Is() tests are worked out
 * by walking from the outermost error inwards.
 */
#include "internal/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace brevane::base {

std::string_view ToString(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown: return "unknown";
    case ErrorKind::kCanceled: return "canceled";
    case ErrorKind::kDeadline: return "deadline";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kExists: return "exists";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kIo: return "io";
    case ErrorKind::kCorrupt: return "corrupt";
    case ErrorKind::kToolFailed: return "tool failed";
    case ErrorKind::kDraining: return "draining";
    case ErrorKind::kInternal: return "internal";
  }
  return "unknown";
}

Error Error::Sentinel(ErrorKind kind, std::string message) {
  // Ids start at 1 because 0 marks an ordinary error; copies keep the id, so a returned copy still
  // matches.
  static std::atomic<uint64_t> next{1};
  Error e(kind, std::move(message));
  e.sentinel_id_ = next.fetch_add(1);
  return e;
}

Error Error::Wrap(const Error& cause, std::string prefix) {
  // The outer error takes over the kind and HTTP status, so callers can read them without walking
  // the chain.
  Error e(cause.kind_, std::move(prefix));
  e.cause_ = std::make_shared<const Error>(cause);
  e.http_status_ = cause.http_status_;
  return e;
}

Error Error::WithText(const Error& cause, std::string full_text) {
  Error e = Wrap(cause, std::move(full_text));
  e.cause_in_text_ = true;
  return e;
}

std::string Error::Message() const {
  if (!cause_ || cause_in_text_) return message_;
  std::string c = cause_->Message();
  // An empty prefix would otherwise leave a leading ": ".
  if (message_.empty()) return c;
  return message_ + ": " + c;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  // Without this, two ordinary errors would match, both having id 0.
  if (sentinel.sentinel_id_ == 0) return false;
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->sentinel_id_ == sentinel.sentinel_id_) return true;
  }
  return false;
}

void AssertFail(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "assertion failed: %s at %s:%d\n", expr, file, line);
  std::abort();
}

}  // namespace brevane::base
