// The stdio MCP bridge: its settings from the environment, the in-flight table, and the forwarding
// of lines against a stand-in MCP endpoint on loopback (cancellation by the exact id, answers as
// one line, notifications and 202 answers without output, parse errors with a null id).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/mcp_bridge.h"
#include "internal/base/io.h"
#include "internal/httpx/httpx.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

// Sets the BREVANE_MCP_* variables for one case and clears them afterwards.
struct McpEnvCase {
  // Unsets all five variables before setting the given ones, so a value from the developer's shell
  // can't reach a case that leaves a variable out to test its absence.
  explicit McpEnvCase(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* k : {"BREVANE_MCP_URL", "BREVANE_MCP_TOKEN", "BREVANE_MCP_TOKEN_FILE", "BREVANE_MCP_CA",
                          "BREVANE_MCP_INSECURE"})
      ::unsetenv(k);
    // setenv copies both strings and the final 1 overwrites an existing value, so the vector
    // needn't outlive the constructor.
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Leaves the variables unset instead of putting back what they held before the constructor ran.
  ~McpEnvCase() {
    for (const char* k : {"BREVANE_MCP_URL", "BREVANE_MCP_TOKEN", "BREVANE_MCP_TOKEN_FILE", "BREVANE_MCP_CA",
                          "BREVANE_MCP_INSECURE"})
      ::unsetenv(k);
  }
};

// Table test of the environment settings: each case names the variables to set and then either the
// URL and token expected or a piece of the error message.
TEST(McpBridgeSettings, AddressesTokensAndRefusals) {
  testutil::TempDir dir;
  const std::string token_file = (dir / "token").string();
  // The line feed at the end is deliberate: the case that reads this file expects the bare token
  // without it.
  testutil::WriteFile(token_file, "vq_fromfile\n");
  // This file exists and can be read, so the CA case fails on its content and not on a missing
  // file.
  const std::string not_pem = (dir / "ca.txt").string();
  testutil::WriteFile(not_pem, "no certificate here\n");
  // An empty error marks a case that must succeed; url and token are compared only then, so the
  // refusal cases leave them empty.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url, token, error;
  } cases[] = {
      {"no path gets the endpoint",
       {{"BREVANE_MCP_URL", "https://b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "https://b.example/api/mcp",
       "vq_a",
       ""},
      {"a trailing slash of the endpoint",
       {{"BREVANE_MCP_URL", " https://b.example:8443/api/mcp/ "}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "https://b.example:8443/api/mcp",
       "vq_a",
       ""},
      {"a base path, a query stays, the fragment goes",
       {{"BREVANE_MCP_URL", "https://b.example/base/?x=1#frag"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "https://b.example/base/api/mcp?x=1",
       "vq_a",
       ""},
      {"plain http to this machine",
       {{"BREVANE_MCP_URL", "http://127.0.0.1:6369"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "http://127.0.0.1:6369/api/mcp",
       "vq_a",
       ""},
      {"plain http to localhost",
       {{"BREVANE_MCP_URL", "http://LocalHost:6369"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "http://LocalHost:6369/api/mcp",
       "vq_a",
       ""},
      {"plain http to ::1",
       {{"BREVANE_MCP_URL", "http://[::1]:6369"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "http://[::1]:6369/api/mcp",
       "vq_a",
       ""},
      {"the token from its file, line break and all",
       {{"BREVANE_MCP_URL", "https://b.example"}, {"BREVANE_MCP_TOKEN_FILE", token_file}},
       "https://b.example/api/mcp",
       "vq_fromfile",
       ""},
      {"the token wins, the file is not read",
       {{"BREVANE_MCP_URL", "https://b.example"},
        {"BREVANE_MCP_TOKEN", "vq_env"},
        {"BREVANE_MCP_TOKEN_FILE", (dir / "missing").string()}},
       "https://b.example/api/mcp",
       "vq_env",
       ""},
      {"no address", {{"BREVANE_MCP_TOKEN", "vq_a"}}, "", "", "BREVANE_MCP_URL is not set"},
      {"not an address",
       {{"BREVANE_MCP_URL", "b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "",
       "",
       "BREVANE_MCP_URL \"b.example\" is not an address like https://"},
      {"another scheme",
       {{"BREVANE_MCP_URL", "ftp://b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "",
       "",
       "is not an address like"},
      {"a password in the address",
       {{"BREVANE_MCP_URL", "https://u:p@b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "",
       "",
       "is not an address like"},
      {"no token",
       {{"BREVANE_MCP_URL", "https://b.example"}},
       "",
       "",
       "BREVANE_MCP_TOKEN (or BREVANE_MCP_TOKEN_FILE) is not set"},
      {"a missing token file",
       {{"BREVANE_MCP_URL", "https://b.example"}, {"BREVANE_MCP_TOKEN_FILE", (dir / "missing").string()}},
       "",
       "",
       "BREVANE_MCP_TOKEN_FILE: "},
      {"a blank inside the token",
       {{"BREVANE_MCP_URL", "https://b.example"}, {"BREVANE_MCP_TOKEN", "vq_a b"}},
       "",
       "",
       "the API token contains a space or a line break"},
      {"plain http to another host",
       {{"BREVANE_MCP_URL", "http://b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}},
       "",
       "",
       "http://b.example/api/mcp would send the API token unencrypted"},
      {"the old insecure switch opens nothing",
       {{"BREVANE_MCP_URL", "http://10.0.0.5"}, {"BREVANE_MCP_TOKEN", "vq_a"}, {"BREVANE_MCP_INSECURE", "1"}},
       "",
       "",
       "would send the API token unencrypted"},
      {"a CA file without certificate",
       {{"BREVANE_MCP_URL", "https://b.example"}, {"BREVANE_MCP_TOKEN", "vq_a"}, {"BREVANE_MCP_CA", not_pem}},
       "",
       "",
       "BREVANE_MCP_CA: no PEM certificate in " + not_pem},
  };
  for (const auto& c : cases) {
    // Built anew on each pass and destroyed at its end, so variables of one case are gone before
    // the next. It must stand before the settings are read.
    McpEnvCase env(c.env);
    auto s = McpSettingsFromEnv();
    if (c.error.empty()) {
      // A failed ASSERT returns from the whole test, so the remaining cases don't run; the EXPECT
      // checks below let the loop go on.
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
      EXPECT_EQ(s->url, c.url) << c.name;
      EXPECT_EQ(s->token, c.token) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      // Searches for a fragment because some messages go on with text the table leaves open, such
      // as the reason a token file couldn't be read.
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << s.error().Message();
    }
  }
}

TEST(McpBridgeSettings, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10:80", "[::1]", "[::1]:6369", "::1"})
    EXPECT_TRUE(McpLoopbackHost(h)) << h;
  for (const char* h : {"128.0.0.1", "localhost.example", "10.0.0.1", "[::2]", "example.com"})
    EXPECT_FALSE(McpLoopbackHost(h)) << h;
}

// Two requests share the id "5". Track hands out a separate value for each, and Finish takes it
// along with the id to tell which of them has ended.
TEST(McpBridgeInflight, AFinishedRequestRemovesOnlyItsOwnEntry) {
  McpInflight table;
  int first = 0, second = 0;
  uint64_t a = table.Track("5", [&] { ++first; });
  // The assistant reuses the id while the first request is still being answered.
  uint64_t b = table.Track("5", [&] { ++second; });
  // Ends the first request by its own value a. Removing by id alone would drop the second entry as
  // well and leave it impossible to cancel.
  table.Finish("5", a);
  EXPECT_EQ(table.Size(), 1u);
  table.Cancel("5");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1) << "the later request must stay cancellable after the earlier one finished";
  table.Finish("5", b);
  EXPECT_EQ(table.Size(), 0u);
  table.Cancel("5");  // unknown ids are ignored
  EXPECT_EQ(second, 1);
}

// A loopback stand-in of the MCP endpoint: "slow" holds its answer until the client goes away or
// two seconds pass; "pretty" answers JSON over several lines; notifications get 202.
class McpStandIn {
 public:
  explicit McpStandIn(std::string cert = "", std::string key = "") {
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls_cert_file = cert;
    o.tls_key_file = key;
    tls_ = !cert.empty();
    server_ = std::make_unique<httpx::Server>(o, [this](httpx::ResponseWriter& w, httpx::Request& r) {
      // A body that can't be read is treated as an empty object, which has no id and so gets the
      // 202 answer.
      auto body = base::ReadAll(r.Body());
      auto msg = nlohmann::json::parse(body ? *body : "{}", nullptr, false);
      std::string method = msg.value("method", "");
      {
        // The lock covers only the recording and is released before the wait of "slow"; held
        // longer, it would block the cancellation that arrives during that wait.
        std::lock_guard lk(mu_);
        methods_.push_back(method);
        // dump() keeps the JSON type visible: the number 5 is stored as 5, the string "5" with its
        // quotes.
        if (method == "notifications/cancelled") cancels_.push_back(msg["params"]["requestId"].dump());
      }
      // Tests for the presence of the key, not its value, so a message with a null id would still
      // get a full answer here.
      if (!msg.contains("id")) {
        w.WriteHeader(202);
        return;
      }
      if (method == "slow") (void)r.Context()->WaitFor(std::chrono::seconds(2));
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      // The "pretty" text has line breaks between its members and two blanks inside a string: the
      // first must vanish in the bridge's output, the second must survive.
      std::string text = method == "pretty"
                             ? "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": " + msg["id"].dump() +
                                   ",\n  \"result\": {\"text\": \"a  b\"}\n}\n"
                             : "{\"jsonrpc\":\"2.0\",\"id\":" + msg["id"].dump() + ",\"result\":{}}";
      (void)w.Write(base::AsBytes(text));
    });
    // Listening comes before the thread starts, so the chosen port is known to URL() once the
    // constructor returns. EXPECT is used because ASSERT can't return from a constructor.
    EXPECT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown comes first so that Serve returns and the join can finish; destroying a thread that
  // is still joinable would end the program.
  ~McpStandIn() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  std::string URL() const { return (tls_ ? "https://" : "http://") + server_->Addr() + "/api/mcp"; }
  // Returns a copy made under the lock, so the caller can sort or compare it while the server
  // still records.
  std::vector<std::string> Methods() {
    std::lock_guard lk(mu_);
    return methods_;
  }
  std::vector<std::string> Cancels() {
    std::lock_guard lk(mu_);
    return cancels_;
  }

 private:
  std::unique_ptr<httpx::Server> server_;
  bool tls_ = false;
  std::thread serving_;
  // Guards methods_ and cancels_, which the handler fills while the test's thread reads them.
  std::mutex mu_;
  std::vector<std::string> methods_, cancels_;
};

// The bridge's output lines in the order they were written, each without its line feed.
struct McpRun {
  std::vector<std::string> lines;
};

// Feeds the whole input to a new bridge and returns what it wrote once Serve has come back at the
// end of the input.
McpRun McpServeLines(const std::string& url, const std::string& input, const std::string& ca = "") {
  McpRun run;
  std::mutex mu;
  McpBridge bridge(McpSettings{url, "vq_test", ca}, "9.9.9", [&](std::string_view line) -> base::Status {
    // Keeps the list whole if answers are written from more than one thread.
    std::lock_guard lk(mu);
    // Each write must be a complete line; the line feed is checked here because the next statement
    // cuts off the last character whatever it is.
    EXPECT_TRUE(line.ends_with("\n"));
    run.lines.emplace_back(line.substr(0, line.size() - 1));
    return base::Ok();
  });
  std::istringstream in(input);
  EXPECT_TRUE(bridge.Serve(base::Background(), in));
  return run;
}

TEST(McpBridgeServe, CancellationTakesTheExactIdAndGetsNoAnswer) {
  McpStandIn standin;
  // The number 5 is cancelled by the number 5 ...
  McpRun cancelled = McpServeLines(standin.URL(),
                                   "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"slow\"}\n"
                                   "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
                                   "\"requestId\":5}}\n");
  // The endpoint would have answered after two seconds at the latest, so an empty output shows
  // that the cancellation suppressed the answer.
  EXPECT_TRUE(cancelled.lines.empty()) << cancelled.lines.size();
  // ... not by the string "5"; the notification is posted both times and never answered.
  McpRun answered = McpServeLines(standin.URL(),
                                  "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"slow\"}\n"
                                  "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
                                  "\"requestId\":\"5\"}}\n");
  // Nothing matched the string id, so "slow" runs its full two seconds and is then answered as
  // usual.
  ASSERT_EQ(answered.lines.size(), 1u);
  EXPECT_EQ(answered.lines[0], R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(standin.Cancels(), (std::vector<std::string>{"5", "\"5\""}));
}

TEST(McpBridgeServe, LinesAnswersAndNotifications) {
  McpStandIn standin;
  McpRun run = McpServeLines(standin.URL(),
                             "\n   \n"
                             "[1,2]\n"
                             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"pretty\"}\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");  // no final line feed
  // Answers may come in any order. Sorted, they differ first at the id: a quote sorts before the
  // digit 2, and that before the n of null.
  std::sort(run.lines.begin(), run.lines.end());
  // Seven input lines give four outputs: two answers, and parse errors for the array and for the
  // method that is a number. The two blank lines and the notification give none.
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], R"({"jsonrpc":"2.0","id":"p","result":{"text":"a  b"}})");
  EXPECT_EQ(run.lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )";
  // Only the start is compared, since the two refused lines may carry different reasons after it.
  EXPECT_TRUE(run.lines[2].starts_with(parse_error)) << run.lines[2];
  EXPECT_TRUE(run.lines[3].starts_with(parse_error)) << run.lines[3];
  std::vector<std::string> methods = standin.Methods();
  std::sort(methods.begin(), methods.end());
  // The refused lines are absent, so they never reached the endpoint.
  EXPECT_EQ(methods, (std::vector<std::string>{"notifications/initialized", "ping", "pretty"}));
}

// A line whose id nests 100,000 deep is refused as it is read (writing the id back recursed once
// per level and ended the bridge); it is not posted, and the next line is served.
TEST(McpBridgeServe, ALineNestedPastTheJSONLimitIsAParseError) {
  McpStandIn standin;
  // The object itself is level 1, so 127 brackets reach level 128 and the next one exceeds it. The
  // first bracket has index 38, which puts the 128th at index 165, or byte 166 counted from one.
  const std::string deep =
      R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  McpRun run =
      McpServeLines(standin.URL(), deep + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  std::sort(run.lines.begin(), run.lines.end());
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The 128th bracket of the id is the one past the limit.
  EXPECT_EQ(run.lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: parse error at )"
            "byte " +
                std::to_string(deep.find('[') + 128) +
                R"(: arrays and objects nest deeper than 128 levels"}})");
  // Both lines name "ping", so a single entry proves that only the second was posted.
  EXPECT_EQ(standin.Methods(), std::vector<std::string>{"ping"});
}

TEST(McpBridgeServe, AnUnreachableServerAnswersRequestsOnly) {
  // Nothing listens on the port any more.
  std::string url;
  {
    McpStandIn gone;
    url = gone.URL();
  }
  McpRun run = McpServeLines(url,
                             "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
                             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // Only the request with id 3 gets an error line; the one with a null id and the notification
  // fail silently.
  ASSERT_EQ(run.lines.size(), 1u);
  auto j = nlohmann::json::parse(run.lines[0]);
  EXPECT_EQ(j["id"], 3);
  // This code marks a failed delivery, as opposed to the -32700 of a line the bridge couldn't
  // accept.
  EXPECT_EQ(j["error"]["code"], -32000);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("cannot reach Brevane at " + url + ": "))
      << run.lines[0];
}

TEST(McpBridgeServe, HttpsTrustsTheSystemOrTheGivenCertificateOnly) {
  testutil::TempDir dir;
  // The pair holds the paths of the certificate file and of its key file, in that order.
  auto pair = EnsureSelfSigned(dir.str());
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  McpStandIn standin(pair->first, pair->second);
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  // The system's authorities do not know a self-signed certificate: refused, with the advice.
  McpRun refused = McpServeLines(standin.URL(), ping);
  // A failed TLS handshake still yields one line, so the client isn't left waiting for its
  // request.
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_NE(refused.lines[0].find("(a self-signed certificate: set BREVANE_MCP_CA to the server's cert.pem)"),
            std::string::npos)
      << refused.lines[0];
  // Trusting that very certificate file lets the request through.
  McpRun trusted = McpServeLines(standin.URL(), ping, pair->first);
  ASSERT_EQ(trusted.lines.size(), 1u);
  EXPECT_EQ(trusted.lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Another certificate as the only trusted one refuses the server again.
  testutil::TempDir other;
  auto stranger = EnsureSelfSigned(other.str());
  ASSERT_TRUE(stranger.has_value());
  McpRun wrong = McpServeLines(standin.URL(), ping, stranger->first);
  // The stranger's certificate is valid PEM and loads, so the refusal comes from the server's
  // certificate not matching it.
  ASSERT_EQ(wrong.lines.size(), 1u);
  EXPECT_NE(wrong.lines[0].find("-32000"), std::string::npos) << wrong.lines[0];
}

// Blanks, the line feed and the tab between tokens go. The escaped quote doesn't end its string,
// so the blank after it in "x \" y" stays.
TEST(McpBridgeServe, CompactJSONKeepsBlanksInsideStrings) {
  EXPECT_EQ(McpCompactJSON("{ \"a b\" : [ 1 , \"x \\\" y\" ],\n\t\"c\":true }"),
            R"({"a b":[1,"x \" y"],"c":true})");
}

}  // namespace
}  // namespace brevane::cmd
