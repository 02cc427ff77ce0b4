// The mcp command: an assistant that speaks MCP over a child's standard input and output reaches a
// Brevane server through it. Each line is one JSON-RPC message, posted to the server's /api/mcp
// with the API token; each answer goes back as one line. The bridge keeps no tools of its own.
//
// The token is a bearer credential: it goes only over https checked against the system's trusted
// authorities or the BREVANE_MCP_CA file, or over plain http to this machine. There is no switch
// that turns the check off; a self-signed server is trusted through its certificate file.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/mcp_bridge.h"
#include "internal/base/flags.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/httpc/httpc.h"
#include "internal/httpx/httpx.h"

namespace brevane::cmd {

namespace {

// Relays JSON-RPC lines between standard input and an HTTP endpoint. McpMain loads the env file,
// builds checked settings from the environment and runs the bridge, either for one Check or in
// Serve until the input ends. Serve reads on the calling thread and queues each message for a
// worker, where Forward sends it through Post and writes the answer, so answers can come back in
// another order than their requests. Post attaches the protocol version and session id learned
// from earlier answers, which is why they sit behind a mutex shared by the workers.
constexpr size_t kMcpBridgeSlots = 8;
constexpr size_t kMcpAnswerLimit = 32u << 20;
constexpr auto kMcpExchangeLimit = std::chrono::seconds(300);

// The length runs from the first kept character to the last one inclusive: for " ab\r\n" b is 1
// and e is 2, so two characters are taken. Text of nothing but white space gives an empty string.
std::string McpTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// An unset variable and a blank one both come back as an empty string, so callers need a single
// test for "not given".
std::string McpEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : McpTrim(v);
}

// Compares in lower case and expects trimmed text, as McpEnv returns it. Anything outside the four
// words, the empty string included, counts as off.
bool McpSwitchOn(const std::string& v) {
  std::string s = v;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

base::Error McpFail(std::string msg) { return base::Error(base::ErrorKind::kInvalid, std::move(msg)); }

// The decoder's own words, without the library's exception prefix.
std::string McpDecoderMessage(const std::exception& e) {
  // The library's text looks like "[json.exception.parse_error.101] parse error at ..."; what
  // follows the first "] " is kept. Messages without that prefix, such as those thrown in Serve,
  // pass unchanged.
  std::string m = e.what();
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return m;
}

// The parts of an absolute address "scheme://[user@]host[:port][/path][?query][#fragment]".
struct McpURL {
  std::string scheme, userinfo, host, port, path, query;
  bool has_userinfo = false, has_query = false;
  // Puts back the brackets that parsing removed, since the colons of an IPv6 host would otherwise
  // run into the port. User info is left out, and has_query keeps a bare "?" apart from no query
  // at all.
  std::string String() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string out = scheme + "://" + h;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (has_query) out += "?" + query;
    return out;
  }
};

std::optional<McpURL> McpParseURL(std::string_view text) {
  McpURL u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  u.scheme = std::string(text.substr(0, colon));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 3);
  // The fragment goes first, so that a "/", "?" or "@" inside it can't be taken for a part of the
  // address.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority ends at the first "/" or "?". With neither, end is npos: the authority is the
  // whole rest, and path and query stay empty.
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" divides user info from host, so an earlier one stays in the user info and can't
  // shift the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  // Brackets have to be handled before the search for a port colon, because the address inside
  // them has colons of its own. After the closing bracket nothing but a port may follow.
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    auth = auth.substr(close + 1);
    if (!auth.empty()) {
      if (auth[0] != ':') return std::nullopt;
      u.port = std::string(auth.substr(1));
    }
  } else {
    // The first colon starts the port, so a bare "::1" becomes an empty host with port ":1" and is
    // refused by the digit check below.
    size_t pc = auth.find(':');
    u.host = std::string(auth.substr(0, pc));
    if (pc != std::string_view::npos) u.port = std::string(auth.substr(pc + 1));
  }
  // An empty port, as in "host:", passes this loop, and String then drops the colon.
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Refuses spaces, control characters and slashes of both kinds, none of which belongs in a host
  // name.
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '\\') return std::nullopt;
  // What is left is empty or begins with "/" or "?", so "?a=1" directly after the host gives an
  // empty path and the query "a=1".
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

// The default env file: brevane/mcp.env in the user's configuration folder.
std::string DefaultMCPEnvFile() {
  std::string dir = McpEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated as unset. Without HOME as well, the result is empty,
  // which McpMain takes as no file to load.
  if (dir.empty() || dir[0] != '/') {
    std::string home = McpEnv("HOME");
    if (home.empty()) return "";
    dir = home + "/.config";
  }
  return dir + "/brevane/mcp.env";
}

std::string McpUsage(const base::FlagSet& fs, const std::string& env_file) {
  return fmt::format(
      "Usage: brevane mcp [-check] [-config FILE]\n\n"
      "Serves Brevane's tools to an AI assistant over stdio (Model Context Protocol):\n"
      "the assistant starts this command, which forwards its requests to a Brevane\n"
      "server's /api/mcp endpoint with an API token.\n\n"
      "Settings (environment, or KEY=VALUE lines in the env file, default {}):\n"
      "  BREVANE_MCP_URL         Brevane address, e.g. {}\n"
      "  BREVANE_MCP_TOKEN       API token (API & MCP page → New token), or\n"
      "  BREVANE_MCP_TOKEN_FILE  a file that holds it\n"
      "  BREVANE_MCP_CA          PEM file to trust instead of the system's CAs, e.g. the\n"
      "                          server's self-signed cert.pem\n"
      "  The server's certificate is always checked; plain http:// is taken only for this machine.\n\n"
      "Flags:\n{}",
      env_file, kMcpExampleURL, fs.Usage());
}

// Writes the whole text to standard output.
base::Status McpStdout(std::string_view line) {
  // A write may take just a part of the text, for example when a pipe is nearly full, so the loop
  // goes on with the remainder. A signal that interrupts the call is no failure and leads to
  // another try.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrorKind::kIo, "{}", std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

// Works on the text alone and looks up no name: a host name other than localhost fails both
// address parsers and gives false.
bool McpLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Makes an answer fit the one-message-per-line framing: valid JSON has no raw line break inside a
// string, so dropping those outside leaves a single line. Working on the text rather than on a
// parsed value keeps numbers and key order as the server wrote them.
std::string McpCompactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      // The character after a backslash is copied without being looked at, so the quote in "a\" b"
      // doesn't end the string and the space after it survives.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// Checks everything that can be checked without the network, so a bad setting stops the command
// before a message is read. The first problem found is the one reported.
base::Result<McpSettings> McpSettingsFromEnv() {
  McpSettings s;
  const std::string example = kMcpExampleURL;
  std::string raw = McpEnv("BREVANE_MCP_URL");
  if (raw.empty())
    return base::Fail(
        McpFail("BREVANE_MCP_URL is not set: the Brevane address, e.g. " + example + " (brevane mcp -h)"));
  auto u = McpParseURL(raw);
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http") || u->has_userinfo)
    return base::Fail(
        McpFail(fmt::format("BREVANE_MCP_URL {} is not an address like {}", base::Quote(raw), example)));
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  if (!u->path.ends_with("/api/mcp")) u->path += "/api/mcp";
  s.url = u->String();
  s.ca_file = McpEnv("BREVANE_MCP_CA");
  s.token = McpEnv("BREVANE_MCP_TOKEN");
  // The variable wins: the token file isn't opened when BREVANE_MCP_TOKEN has a value. Trimming
  // the file's text removes the line feed that editors leave at its end.
  if (s.token.empty()) {
    if (std::string file = McpEnv("BREVANE_MCP_TOKEN_FILE"); !file.empty()) {
      std::ifstream in(file, std::ios::binary);
      if (!in)
        return base::Fail(
            McpFail(fmt::format("BREVANE_MCP_TOKEN_FILE: open {}: {}", file, std::strerror(errno))));
      std::stringstream ss;
      ss << in.rdbuf();
      s.token = McpTrim(ss.str());
    }
  }
  if (s.token.empty())
    return base::Fail(
        McpFail("BREVANE_MCP_TOKEN (or BREVANE_MCP_TOKEN_FILE) is not set: create an API token in Brevane on "
                "the API & MCP page"));
  // The token becomes part of the Authorization header line, where a line break would end the
  // header early. Trimming has dealt with the ends, so this catches characters in the middle.
  for (char c : s.token)
    if (static_cast<unsigned char>(c) <= 32 || c == 127)
      return base::Fail(McpFail("the API token contains a space or a line break"));
  // The parsed host has no brackets or port, so "::1" arrives with two colons and isn't mistaken
  // for a host with a port.
  if (u->scheme == "http" && !McpLoopbackHost(u->host))
    return base::Fail(McpFail(fmt::format(
        "{} would send the API token unencrypted: use https:// (with BREVANE_MCP_CA for a self-signed "
        "certificate); plain http:// is taken only for this machine",
        s.url)));
  if (!s.ca_file.empty()) {
    std::ifstream in(s.ca_file, std::ios::binary);
    if (!in)
      return base::Fail(McpFail(fmt::format("BREVANE_MCP_CA: open {}: {}", s.ca_file, std::strerror(errno))));
    std::stringstream ss;
    ss << in.rdbuf();
    // Looks for the PEM marker and doesn't parse the certificate, which is enough to catch a wrong
    // or empty file early.
    if (ss.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return base::Fail(McpFail(fmt::format("BREVANE_MCP_CA: no PEM certificate in {}", s.ca_file)));
  }
  return s;
}

// Tickets start at 1, so the 0 of a job that was not tracked matches no entry. If id 7 is entered
// twice, with tickets 1 and 2, Finish(7, 1) leaves the entry alone and Finish(7, 2) removes it.
uint64_t McpInflight::Track(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  uint64_t ticket = ++next_;
  entries_[id] = Entry{ticket, std::move(cancel)};
  return ticket;
}

void McpInflight::Cancel(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The function is copied out and run after the lock is released, so it could call back into
    // this table without a deadlock. The entry stays until the request's own Finish.
    cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

void McpInflight::Finish(const std::string& id, uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  // A later request with the same id owns the entry now: it stays cancellable.
  if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
}

size_t McpInflight::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// The version goes in after the slash of the User-Agent, and Check reads it back from there, so
// the two have to keep the same form.
McpBridge::McpBridge(McpSettings set, std::string version, WriteFn out)
    : set_(std::move(set)), agent_("brevane-mcp/" + version), out_(std::move(out)) {
  if (!out_) out_ = McpStdout;
}

std::string McpBridge::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}
std::string McpBridge::Session() const {
  std::lock_guard lk(mu_);
  return session_;
}

void McpBridge::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  // The whole line, line feed included, goes out in one call under the lock; otherwise the answers
  // of two workers could mix within a line.
  std::lock_guard lk(out_mu_);
  if (auto st = out_(text); !st) base::Logf("writing to the client: {}", st.error().Message());
}

void McpBridge::WriteError(std::string_view id, int code, std::string_view message) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["jsonrpc"] = "2.0";
  e["id"] = nullptr;
  // The id is JSON text and is parsed back, so the number 7 and the string "7" return to the
  // client with the type it sent. An empty id leaves null, which Serve uses for lines it can't
  // read.
  if (!id.empty()) e["id"] = base::ParseJSON<nlohmann::ordered_json>(id);
  e["error"] = {{"code", code}, {"message", std::string(message)}};
  // The message may hold bytes from a server or a file that aren't valid UTF-8. The replace
  // handler substitutes them, where the default one would throw.
  WriteLine(e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Called by several workers at once, so the shared version and session are read and written in
// short locked blocks and no lock is held during the exchange.
base::Result<std::string> McpBridge::Post(const base::ContextPtr& ctx, const std::string& body) {
  httpc::Request req;
  req.method = "POST";
  req.url = set_.url;
  req.body = body;
  req.timeout = kMcpExchangeLimit;
  req.max_answer = kMcpAnswerLimit;
  req.ca_file = set_.ca_file;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Authorization", "Bearer " + set_.token},
                 {"User-Agent", agent_}};
  {
    std::lock_guard lk(mu_);
    if (!version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", version_);
    if (!session_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_);
  }
  auto res = httpc::Do(ctx, req);
  if (!res) {
    // A cancelled exchange keeps its plain error: Forward drops it for a request, so advice about
    // the connection would serve nobody.
    if (ctx->Done()) return base::Fail(res.error());
    if (httpc::IsUnknownAuthority(res.error()))
      return base::Fail(McpFail(fmt::format(
          "cannot reach Brevane at {}: {} (a self-signed certificate: set BREVANE_MCP_CA to the server's "
          "cert.pem)",
          set_.url, res.error().Message())));
    return base::Fail(
        base::Error(base::ErrorKind::kUnavailable,
                    fmt::format("cannot reach Brevane at {}: {}", set_.url, res.error().Message())));
  }
  // Stored before the status is looked at, so an error answer can renew the session id too. An
  // answer without the header leaves the old one in place.
  if (std::string sid = res->Header("Mcp-Session-Id"); !sid.empty()) {
    std::lock_guard lk(mu_);
    session_ = sid;
  }
  const long code = res->status;
  if (code == 202) return std::string();
  std::string media = res->Header("Content-Type");
  // Parameters are cut off before the comparison: "Application/JSON; charset=utf-8" becomes
  // "application/json".
  media = McpTrim(media.substr(0, media.find(';')));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (code == 200 && media == "application/json") {
    try {
      // The parsed value is thrown away: parsing proves that the text is valid JSON, which
      // McpCompactJSON requires. A 200 with another media type skips this block and is reported as
      // an error at the end.
      auto checked = base::ParseJSON<nlohmann::json>(res->body);
      (void)checked;
    } catch (const std::exception& e) {
      return base::Fail(McpFail("Brevane sent an unreadable answer: " + McpDecoderMessage(e)));
    }
    return McpCompactJSON(res->body);
  }
  if (code >= 300 && code <= 399)
    return base::Fail(McpFail(fmt::format("{} redirects to {}: set BREVANE_MCP_URL to the final address",
                                          set_.url, res->Header("Location"))));
  std::string status_line = fmt::format("{} {}", code, httpx::StatusText(static_cast<int>(code)));
  std::string text;
  // Prefers the reason in a body like {"error": "..."}. A body that isn't JSON, or has no such
  // string, is no further failure: the status line takes its place.
  try {
    auto j = base::ParseJSON<nlohmann::json>(res->body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
  } catch (const std::exception&) {
  }
  if (text.empty()) text = status_line;
  if (code == 401) return base::Fail(McpFail("Brevane refused the API token: " + text));
  if (code == 404)
    return base::Fail(
        McpFail(fmt::format("no MCP endpoint at {} (it needs Brevane 1.5.0 or later)", set_.url)));
  return base::Fail(McpFail(fmt::format("Brevane answered {}: {}", status_line, text)));
}

void McpBridge::Forward(const base::ContextPtr& ctx, const Message& m) {
  auto ans = Post(ctx, m.line);
  if (!ans) {
    // A cancelled request gets no answer line, not even an error. Other failures are logged, and
    // the client is told of them just for requests, since a notification has no id to answer to.
    if (ctx->Done() && m.request) return;  // the assistant cancelled it
    base::Logf("{}: {}", m.method, ans.error().Message());
    if (m.request) WriteError(m.id, -32000, ans.error().Message());
    return;
  }
  // Empty stands for a 202: the server accepted the message and there is nothing to write.
  if (ans->empty()) return;
  // The version is stored before the answer is written, so a client that waits for that answer has
  // its next message sent with the new header. An answer without a usable version is still passed
  // on.
  if (m.method == "initialize") {
    try {
      auto j = base::ParseJSON<nlohmann::json>(*ans);
      if (j.contains("result") && j["result"].is_object() && j["result"].contains("protocolVersion") &&
          j["result"]["protocolVersion"].is_string()) {
        std::string v = j["result"]["protocolVersion"].get<std::string>();
        if (!v.empty()) {
          std::lock_guard lk(mu_);
          version_ = v;
        }
      }
    } catch (const std::exception&) {
    }
  }
  WriteLine(*ans);
}

// The queue and its locks are locals that the workers use by reference, so the workers must be
// joined before this returns.
base::Status McpBridge::Serve(const base::ContextPtr& ctx, std::istream& in) {
  struct Job {
    Message m;
    base::ContextPtr ctx;
    uint64_t ticket = 0;
  };
  // A slot is taken before a message is queued and given back when its worker is done, so at most
  // 8 messages are queued or running. After that the reader stops taking input until one finishes.
  std::counting_semaphore<kMcpBridgeSlots> slots(kMcpBridgeSlots);
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Job> queue;
  bool closed = false;
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kMcpBridgeSlots; ++i)
    workers.emplace_back([&] {
      for (;;) {
        Job job;
        {
          std::unique_lock lk(qmu);
          qcv.wait(lk, [&] { return closed || !queue.empty(); });
          // An empty queue after the wait means the input has ended. Testing the queue rather than
          // the flag lets the workers finish what is still queued.
          if (queue.empty()) return;
          job = std::move(queue.front());
          queue.pop_front();
        }
        Forward(job.ctx, job.m);
        if (job.m.request) inflight_.Finish(job.m.id, job.ticket);
        // Must come after Forward, which would otherwise see a cancelled context and withhold the
        // answer.
        job.ctx->Cancel();
        slots.release();
      }
    });

  std::string line;
  while (std::getline(in, line)) {
    std::string text = McpTrim(line);
    if (text.empty()) continue;
    Message m;
    m.line = text;
    std::string request_id;
    try {
      auto j = base::ParseJSON<nlohmann::json>(text);
      // The exceptions thrown in this block end in its own catch, so a line of the wrong shape is
      // answered like broken JSON and reading goes on. No slot has been taken yet, so none needs
      // giving back.
      if (!j.is_object())
        throw std::invalid_argument(fmt::format("a message must be a JSON object, not {}", j.type_name()));
      if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("method must be a string");
        m.method = it->get<std::string>();
      }
      // Ids are kept as JSON text, 7 or "7" with its quotes, and requestId below is dumped the
      // same way, so a cancellation finds its request by plain comparison.
      if (auto it = j.find("id"); it != j.end()) m.id = it->dump();
      if (auto p = j.find("params"); p != j.end() && p->is_object())
        if (auto r = p->find("requestId"); r != p->end()) request_id = r->dump();
    } catch (const std::exception& e) {
      WriteError("", -32700, "parse error: " + McpDecoderMessage(e));
      continue;
    }
    // A message with an id but no method is the client's own response, and a null id can't be told
    // apart from others; neither is tracked or answered with an error.
    m.request = !m.method.empty() && !m.id.empty() && m.id != "null";
    // Runs before a slot is awaited. With all 8 slots busy, the cancellation still takes effect,
    // and the request it stops can free the slot that this notification then needs.
    if (m.method == "notifications/cancelled" && !request_id.empty()) inflight_.Cancel(request_id);
    Job job;
    job.ctx = base::WithCancel(ctx);
    // Tracking comes before the job is queued, or a quick worker could call Finish before the
    // entry exists and leave it behind for good. It also has to precede the move of m, which
    // empties the id.
    if (m.request) {
      base::ContextPtr c = job.ctx;
      job.ticket = inflight_.Track(m.id, [c] { c->Cancel(); });
    }
    job.m = std::move(m);
    slots.acquire();
    {
      std::lock_guard lk(qmu);
      queue.push_back(std::move(job));
    }
    qcv.notify_one();
  }
  // A normal end of input sets the end and fail flags but not bad, so bad singles out a real read
  // error.
  const bool failed = in.bad();
  {
    std::lock_guard lk(qmu);
    // Set under the queue's lock, so a worker between its test and its sleep can't miss the
    // wake-up.
    closed = true;
  }
  qcv.notify_all();
  for (auto& w : workers) w.join();
  if (failed) return base::Fail(base::ErrorKind::kIo, "reading standard input: {}", std::strerror(errno));
  return base::Ok();
}

// Sends its messages one after another on the calling thread, without workers or the in-flight
// table. The report is filled in at the end, so out is untouched on failure.
base::Status McpBridge::Check(std::string& out) {
  auto ctx = base::Background();
  int next_id = 0;
  auto call = [&](const std::string& method, nlohmann::json params) -> base::Result<nlohmann::json> {
    nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}};
    std::string ans = BRV_TRY(Post(ctx, msg.dump()));
    nlohmann::json j;
    try {
      j = base::ParseJSON<nlohmann::json>(ans);
    } catch (const std::exception& e) {
      return base::Fail(McpFail(fmt::format("{}: unreadable answer: {}", method, McpDecoderMessage(e))));
    }
    if (!j.is_object()) return base::Fail(McpFail(method + ": unreadable answer"));
    // An "error" member that is null counts as no error. An error without a readable message is
    // shown as its JSON text.
    if (j.contains("error") && !j["error"].is_null()) {
      std::string msg_text =
          j["error"].is_object() && j["error"].contains("message") && j["error"]["message"].is_string()
              ? j["error"]["message"].get<std::string>()
              : j["error"].dump();
      return base::Fail(McpFail(fmt::format("{}: {}", method, msg_text)));
    }
    // A missing result becomes null, which the str helper below turns into empty strings rather
    // than a failure.
    return j.contains("result") ? j["result"] : nlohmann::json();
  };
  auto str = [](const nlohmann::json& o, const char* k) {
    return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  const std::string version = agent_.substr(agent_.find('/') + 1);
  nlohmann::json init =
      BRV_TRY(call("initialize", {{"protocolVersion", "2025-11-25"},
                                  {"capabilities", nlohmann::json::object()},
                                  {"clientInfo", {{"name", "brevane-mcp-check"}, {"version", version}}}}));
  std::string proto = str(init, "protocolVersion");
  std::string server_version =
      init.is_object() && init.contains("serverInfo") ? str(init["serverInfo"], "version") : "";
  std::string instructions = str(init, "instructions");
  {
    std::lock_guard lk(mu_);
    // Has to happen before tools/list, so that Post sends the agreed version with it.
    if (!proto.empty()) version_ = proto;
  }
  nlohmann::json list = BRV_TRY(call("tools/list", nlohmann::json::object()));
  std::vector<std::string> names;
  if (list.is_object() && list.contains("tools") && list["tools"].is_array())
    for (const auto& t : list["tools"]) names.push_back(str(t, "name"));
  std::string account;
  std::istringstream lines(instructions);
  // Keeps the sentence up to the first ". ": "Signed in as u1. More text" gives "Signed in as u1".
  // Without that separator the whole line is kept, and without such a line the account stays
  // empty.
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("Signed in as ")) account = l.substr(0, l.find(". "));
  out = fmt::format("OK: Brevane {} at {} (MCP {})\n{}\n{} tools: {}\n", server_version, set_.url, proto,
                    account, names.size(), fmt::join(names, ", "));
  return base::Ok();
}

int McpMain(const std::vector<std::string>& args) {
  std::string config = DefaultMCPEnvFile();
  bool check = false;
  base::FlagSet fs("mcp");
  fs.String("config", &config, "env file with the BREVANE_MCP_* settings (KEY=VALUE lines)");
  fs.Bool("check", &check, "connect, print the account and the tools it can use, and exit");
  // A copy, because parsing may overwrite config while the usage text has to go on showing the
  // default.
  const std::string default_env = config;
  fs.SetUsage([&] { std::fputs(McpUsage(fs, default_env).c_str(), stderr); });
  base::ParseOrExit(fs, args);
  // Standard output belongs to the protocol: the log goes to standard error, without time stamps.
  base::SetLogSink([](std::string_view line) {
    // Builds a prefix for the current time just to measure it, then cuts that many characters from
    // the line. A shorter line is left whole.
    const size_t prefix = base::LogPrefix(std::chrono::system_clock::now()).size();
    if (line.size() >= prefix) line.remove_prefix(prefix);
    base::WriteLogToStderr("brevane mcp: " + std::string(line));
  });
  if (!fs.Args().empty()) {
    fs.PrintUsage();
    base::Fatal("no arguments: the address and the token come from the environment or the env file");
  }
  // An empty name means that no default folder was found, and the environment alone has to do. A
  // file that can't be loaded ends the command, and loading comes before the first BREVANE_MCP_*
  // variable is read.
  if (!config.empty())
    if (auto st = config::LoadEnvFile(config); !st)
      base::Fatalf("cannot read {}: {}", config, st.error().Message());
  if (McpSwitchOn(McpEnv("BREVANE_MCP_INSECURE")))
    base::Logf(
        "BREVANE_MCP_INSECURE is ignored: the server's certificate is always checked (set BREVANE_MCP_CA to "
        "its cert.pem)");
  auto set = McpSettingsFromEnv();
  if (!set) base::Fatal(set.error().Message());
  McpBridge bridge(std::move(*set), kVersion);
  if (check) {
    std::string text;
    if (auto st = bridge.Check(text); !st) base::Fatal(st.error().Message());
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Lets std::cin use a buffer of its own. Answers go out through write() and not through a C++
  // stream, so they don't depend on that link, and the call has to come before the first read.
  std::ios::sync_with_stdio(false);
  if (auto st = bridge.Serve(base::Background(), std::cin); !st) base::Fatal(st.error().Message());
  return 0;
}

}  // namespace brevane::cmd
