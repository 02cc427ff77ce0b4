#pragma once
// Connections to SQL Server (FreeTDS db-lib behind a pimpl; no client header leaks out): the
// connection settings made from a server record, a pool of logged-in connections, statements run
// in message mode (informational messages handed to the caller one at a time, in order, error
// messages gathered), one-value queries, row queries with positional parameters @p1, @p2, … and
// the reading of server errors (their numbers and the words to show).
//
// Threads: a Pool may be used by several tasks at once; each call takes a connection of its own
// (at most 8 at a time, further calls wait). The free functions keep no state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/servers.h"

namespace brevane::mssql {

// The encryption modes of the TDS pre-login exchange.
enum class Encryption {
  kNotSupported,  // ENCRYPT_NOT_SUP: nothing is encrypted
  kOff,           // ENCRYPT_OFF: the server may encrypt the login only
  kRequired,      // ENCRYPT_ON: the whole connection is encrypted
};

struct TLSSettings {
  std::string server_name{};       // the name the certificate is checked against
  std::string min_version = "1.2";
  bool dynamic_record_sizing = false;
  bool verify = false;           // verify the certificate (against ca_pem, or the system's roots)
  std::string ca_pem{};            // PEM of the CA certificates; empty: the system's roots
  bool trust_server_certificate = false;
  bool host_name_given = false;
};

// What one Open hands to the client.
struct Settings {
  std::string host{};
  int port = 0;          // 0: a named instance looked up through the SQL Server Browser
  std::string instance{};  // empty when a port is used
  std::string user{};
  std::string password{};  // never logged
  std::string database{};  // "master" when none is asked for
  std::chrono::seconds dial_timeout{15};
  std::chrono::seconds keep_alive{30};
  bool retries = true;
  std::string app_name = "Brevane";
  Encryption encryption = Encryption::kNotSupported;
  std::optional<TLSSettings> tls{};
};

// One server message (error or informational).
struct ServerMessage {
  int number = 0;
  int state = 0;
  int severity = 0;  // the class
  std::string text{};
  std::string server{};
  std::string procedure{};
  int line = 0;
};

// A value of a result row as the client gives it.
struct Value {
  enum class Kind { kNull, kInt, kFloat, kBool, kText, kBytes, kTime };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double f = 0;
  std::string s{};  // text (also decimals and money in their text form) or raw bytes
  // kTime: the clock reading as the server gives it (no zone).
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanosecond = 0;
  bool IsNull() const { return kind == Kind::kNull; }
};

struct Column {
  std::string name{};
  std::string type{};  // upper-case type name: "INT", "NVARCHAR", "UNIQUEIDENTIFIER", "DATETIME", …
};

struct Rows {
  std::vector<Column> columns{};
  std::vector<std::vector<Value>> rows{};
};

// A query argument, sent as @p1, @p2, … .
class Arg {
 public:
  Arg(std::nullptr_t) : null_(true) {}                       // NOLINT(runtime/explicit)
  Arg(const char* s) : text_(s) {}                           // NOLINT(runtime/explicit)
  Arg(std::string s) : text_(std::move(s)) {}                // NOLINT(runtime/explicit)
  Arg(std::string_view s) : text_(s) {}                      // NOLINT(runtime/explicit)
  Arg(int v) : is_int_(true), int_(v) {}                     // NOLINT(runtime/explicit)
  Arg(long v) : is_int_(true), int_(v) {}                    // NOLINT(runtime/explicit)
  Arg(long long v) : is_int_(true), int_(v) {}               // NOLINT(runtime/explicit)
  bool null() const { return null_; }
  bool is_int() const { return is_int_; }
  int64_t int_value() const { return int_; }
  const std::string& text() const { return text_; }

 private:
  bool null_ = false;
  bool is_int_ = false;
  int64_t int_ = 0;
  std::string text_{};
};

// A pool of connections made with one Settings record.
class Pool {
 public:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Closes the idle connections; calls still running finish first.
  void Close();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// host trimmed and cut at the first backslash: (host, instance).
std::pair<std::string, std::string> SplitInstance(std::string_view host);
// The connection settings for a database of the server ("master" when empty).
base::Result<Settings> Config(const store::Server& server, std::string_view database);
base::Result<TLSSettings> TLSConfig(const store::Server& server, std::string_view server_name, bool verify);
// Config, then Ping; an empty TLS mode falls back once to encryption off when the server does not
// support encryption.
base::Result<std::unique_ptr<Pool>> Open(const base::ContextPtr& ctx, const store::Server& server,
                                         std::string_view database);
// A pool with these settings that has answered one round trip (30 seconds at most).
base::Result<std::unique_ptr<Pool>> Ping(const base::ContextPtr& ctx, const Settings& settings);

using MessageFn = std::function<void(const std::string& text)>;
// Runs one statement in message mode; on_message (may be empty) gets each informational message.
// A cancelled context cancels the request on the server and returns the context's error.
base::Status Exec(const base::ContextPtr& ctx, Pool& pool, std::string_view statement,
                  const MessageFn& on_message = {});
// Runs a query with positional arguments and returns its first result set.
base::Result<Rows> Query(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                         const std::vector<Arg>& args = {});
// The first column of the first row as text; empty on failure, without a row or for NULL.
std::string QueryString(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                        const std::vector<Arg>& args = {});
// The first column of the first row as an integer; nullopt on failure, without a row or for NULL.
std::optional<int64_t> QueryInt(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                                const std::vector<Arg>& args = {});

// ---- Server errors ----

// An error that carries the server's messages (the last one as its own number and text).
base::Error ServerError(std::vector<ServerMessage> messages);
// The server's messages of err (searched along its cause chain); empty for other errors.
std::vector<ServerMessage> ServerMessages(const base::Error& err);
// The numbers of all error messages of a server error, in order; empty for any other error.
std::vector<int> ErrorNumbers(const base::Error& err);
bool HasNumber(const base::Error& err, std::initializer_list<int> numbers);
// The words to show for an error.
std::string ErrText(const base::Error& err);

// ---- SQL text ----

// [name] with each "]" doubled.
std::string QuoteName(std::string_view name);
// N'text' with each "'" doubled.
std::string Unicode(std::string_view text);

// Small text helpers the engine's files share (ASCII white space and letters).
std::string Trim(std::string_view s);
std::string Lower(std::string s);
std::string Upper(std::string s);

}  // namespace brevane::mssql
