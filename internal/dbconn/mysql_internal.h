#pragma once
// Pieces of the MySQL connection code that its tests reach directly. Not for other packages.

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/servers.h"

struct st_mysql;

namespace brevane::dbconn::internal {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The OpenSSL context of the TLS probe: TLS 1.2 or later; for mode "verify" with the certificates
// of ca_text (the system's roots when it is blank; "invalid CA certificate" when it holds none)
// and peer verification.
base::Result<std::unique_ptr<SSL_CTX, SSLCtxDeleter>> ProbeContext(const std::string& mode,
                                                                   const std::string& ca_text);

// Reads the server's greeting, refuses a server that offers no TLS ("TLS requested but server does
// not support TLS"), performs the TLS handshake (verifying chain and check_host when verify) and
// returns the lower-case hex SHA-1 fingerprint of the server's certificate. Sends no credentials.
base::Result<std::string> ProbeTLS(const base::ContextPtr& ctx, const store::ServerAddr& addr, SSL_CTX* tls,
                                   bool verify, const std::string& check_host);

// The library's last error on a connection as "Error <n> (<state>): <message>".
base::Error ClientError(st_mysql* m);

}  // namespace brevane::dbconn::internal
