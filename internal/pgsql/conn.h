#pragma once
// The engine's own client connections (libpq behind a pimpl): queries with text parameters and
// text results, simple-protocol statements, and the cancellation of a running query when the
// caller's context ends.
//
// Threads: a Conn is used by one task at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/servers.h"

namespace brevane::pgsql {

struct Rows {
  std::vector<std::string> columns;
  std::vector<uint32_t> types;  // column type OIDs
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Extended protocol with text parameters.
  base::Result<Rows> Query(const base::ContextPtr& ctx, const std::string& sql,
                           const std::vector<std::string>& params = {});
  // Simple protocol; the last result's rows.
  base::Result<Rows> Simple(const base::ContextPtr& ctx, const std::string& sql);
  base::Status Exec(const base::ContextPtr& ctx, const std::string& sql);
  // The first column of the first row; empty on failure, without a row or for NULL.
  std::string Scalar(const base::ContextPtr& ctx, const std::string& sql,
                     const std::vector<std::string>& params = {});
  // Whether the connection uses TLS.
  bool TLS() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// An endpoint: where the server is dialled.
struct Endpoint {
  std::string host;
  int port = 5432;
  bool socket = false;
  std::string server_name;
  bool tunneled = false;
};
base::Result<Endpoint> EndpointOf(const store::Server& server);

// A client connection to database (empty: "postgres").
base::Result<std::unique_ptr<Conn>> Connect(const base::ContextPtr& ctx, const store::Server& server,
                                            const std::string& database);
// A physical replication connection (to "postgres"): replication commands such as IDENTIFY_SYSTEM
// and TIMELINE_HISTORY go through Simple. Bounded like Connect.
base::Result<std::unique_ptr<Conn>> ReplicationConn(const base::ContextPtr& ctx, const store::Server& server);
// "postgres", else "template1"; the first attempt's error when both fail.
base::Result<std::unique_ptr<Conn>> AdminConn(const base::ContextPtr& ctx, const store::Server& server);

// Removes the password file named by WritePassFile's entries when the tools are done.
class PassFileGuard {
 public:
  explicit PassFileGuard(const std::vector<std::string>& env);
  ~PassFileGuard();
  PassFileGuard(const PassFileGuard&) = delete;
  PassFileGuard& operator=(const PassFileGuard&) = delete;

 private:
  std::string path_;
};

// The host's bundle of trusted CA certificates (for TLS checks against the system's roots).
std::string SystemCAFile();

}  // namespace brevane::pgsql
