#pragma once
// Outgoing HTTP requests and SMTP deliveries over libcurl, each bound to a context: a transfer
// stops the moment its context ends and never outlasts the context's deadline. libcurl stays
// inside this package. Every function is safe to call from many threads at once.
//
// Error texts name the scheme and host of a URL, never its path or query: webhook addresses carry
// their secret in the path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::httpc {

struct Request {
  std::string method = "POST";
  std::string url;
  // Sent in this order; a header named twice is sent twice.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole request: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{20000};
  // At most this many bytes of the answer are kept; the rest is read and dropped.
  size_t max_answer = 64 * 1024;
  // Redirects are followed (at most 10; from an https URL only to https ones).
  bool follow_redirects = false;
  // Streaming instead of keeping the answer: on_head is called once with the final status, the
  // status line's text (as Response::status_text) and the length the answer announces (-1 when
  // none), before the body or at the end of a body-less answer; on_data with each piece of the
  // body. An error of either stops the transfer and is the call's result as it is.
  std::function<base::Status(long status, const std::string& status_text, int64_t length)> on_head;
  std::function<base::Status(std::string_view piece)> on_data;
  // A PEM file whose certificates are the only ones trusted for https (empty: the system's).
  std::string ca_file;
  // The server's public key as libcurl pins it ("sha256//<base64>"): with it, the server must
  // show exactly that key, and no authority or host name is asked for (a self-signed server of
  // this machine).
  std::string pinned_key;
  // The SHA-256 fingerprint of the server's certificate (64 hexadecimal digits; colons, blanks
  // and letter case do not matter): with it, the server must show exactly that certificate, which
  // replaces the authority and host-name checks. Redirects are held to it as well.
  std::string pin_sha256;
};

struct Response {
  long status = 0;
  // The status line after the protocol: "404 Not Found" (just the code when the server sent no
  // reason).
  std::string status_text;
  std::string body;
  // The answer's header fields as received, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header field, matched ignoring letter case; empty when there is none.
  std::string Header(std::string_view name) const;
};

// Whether an error of Do is the refusal of a server certificate whose issuer is not trusted
// (a self-signed certificate, or one of an authority outside the trusted set).
bool IsUnknownAuthority(const base::Error& err);

// Performs the request ("HEAD" asks for no body). Only http and https are allowed, TLS 1.2 at
// least; redirects are not followed unless the request asks for it (a 3xx answer is returned as it
// is). Errors: the context's own error when it ended, otherwise
// "<METHOD> <scheme>://<host>: <reason>".
base::Result<Response> Do(const base::ContextPtr& ctx, const Request& request);

// "scheme://host[:port]" of a URL: what error texts may show of it.
std::string Origin(const std::string& url);

// The URL with its password replaced by "xxxxx".
std::string Redacted(const std::string& url);

// An absolute URL's parts (lower-case scheme; host without brackets; path "/" when empty).
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};
base::Result<URLParts> ParseURL(const std::string& url);
// ref resolved against the absolute URL base (ref may be absolute itself).
base::Result<std::string> ResolveURL(const std::string& base, const std::string& ref);
// The URL with its path replaced (query and fragment dropped).
base::Result<std::string> WithPath(const std::string& url, const std::string& path);

// One SMTP delivery.
struct Mail {
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::string port = "587";
  std::string security;  // "tls" (implicit), "starttls" (required), "none", "" (when offered)
  std::string username;  // empty: no authentication
  std::string password;
  bool insecure = false;  // true: the server's certificate is not checked
  std::string from;
  std::vector<std::string> to;
  std::string message;  // the whole message, CRLF line ends
  std::chrono::milliseconds connect_timeout{20000};
};

// Sends the message: greeting, EHLO localhost, STARTTLS as the security asks, AUTH PLAIN,
// MAIL FROM, RCPT TO for each recipient, DATA, QUIT. TLS 1.2 is the lowest version accepted.
// Credentials go only over TLS or to the local machine; otherwise "unencrypted connection".
// Under "starttls" a server without STARTTLS gives "the server does not support STARTTLS".
base::Status SendMail(const base::ContextPtr& ctx, const Mail& mail);

}  // namespace brevane::httpc
