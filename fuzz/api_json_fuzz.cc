// The web API's JSON reader (`base::JSONTooDeepAt`, `ParseJSON` and the body reader
// `api::ParseJSONBody`) and the MCP endpoint behind it, fed deep and wide documents.
//
// Each input is either a request body as it is, or (when its first byte cannot begin one) a
// recipe for a generated one: arrays and objects nested from none to 150,000 deep (often right
// around the limit, seldom past 3,000) in the arguments of a tool call, in its params, in its id
// or as the whole message, or a wide document of up to 2,000 members or 20,000 elements. The
// body goes to POST /api/mcp through the server's whole handler chain with a viewer's read-only
// token, as a client's would.
//
// Properties:
// - the byte scan agrees with the library's own reading of the first value (its SAX events, which
//   the library produces without recursion): whatever the library nests deeper than the limit is
//   refused, and what is refused is either that deep or not JSON;
// - the body reader refuses exactly those texts, with the one message and the byte of the bracket
//   past the limit, and otherwise reads the value the library's own reader makes (members in the
//   same order, repeated ones in the same place), never deeper than the limit;
// - the endpoint answers every body (the process survives), 400 "invalid JSON: ..." for one nested
//   too deep, and for a generated document the answer its place calls for: the tool's own refusal
//   of the arguments, the JSON-RPC error of params or an id of the wrong type, or the batch error;
// - every answer is JSON that the reader itself reads back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/api/api.h"
#include "internal/api/internal.h"
#include "internal/auth/auth.h"
#include "internal/base/json_read.h"
#include "internal/httpx/httpx.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"

namespace brevane::fuzz {
namespace {

using store::Json;
constexpr size_t kLimit = base::kMaxJSONDepth;

// The library's reading of the first value, by its SAX events: how deep it went (stopping one
// level past the limit) and whether it met a syntax error first.
class DepthSax final : public nlohmann::json_sax<Json> {
 public:
  size_t depth = 0, max_depth = 0;
  bool too_deep = false, syntax_error = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error = true;
    return false;
  }

 private:
  bool Open() {
    max_depth = std::max(max_depth, ++depth);
    too_deep = depth > kLimit;
    return !too_deep;
  }
  bool Close() {
    --depth;
    return true;
  }
};

DepthSax LibraryReading(std::string_view text) {
  DepthSax sax;
  (void)Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                        /*strict=*/false);
  return sax;
}

// How deep a parsed value nests, without recursion.
size_t DepthOf(const Json& root) {
  size_t most = 0;
  std::vector<std::pair<const Json*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [j, d] = pending.back();
    pending.pop_back();
    if (!j->is_object() && !j->is_array()) continue;
    most = std::max(most, d + 1);
    for (const Json& e : *j) pending.push_back({&e, d + 1});
  }
  return most;
}

std::string TooDeep(size_t at) {
  return fmt::format("invalid JSON: {} at byte {}", base::JSONTooDeepMessage(), at + 1);
}

// The reader against the library, for any text.
void CheckReader(std::string_view text) {
  const size_t at = base::JSONTooDeepAt(text);
  const DepthSax lib = LibraryReading(text);
  if (lib.too_deep)
    FUZZ_CHECK(at != std::string_view::npos, "the library nests past the limit, the scan does not");
  if (at != std::string_view::npos)
    FUZZ_CHECK(lib.too_deep || lib.syntax_error, "refused at byte {} a value {} deep", at, lib.max_depth);
  auto body = api::ParseJSONBody(text);
  if (at != std::string_view::npos) {
    FUZZ_CHECK(!body, "a body nested too deep was read");
    FUZZ_CHECK(body.error().Message() == TooDeep(at), "refused as {}", body.error().Message());
    return;
  }
  FUZZ_CHECK(body.has_value() == !lib.syntax_error, "the body reader {} what the library {}",
             body ? "read" : "refused", lib.syntax_error ? "refuses" : "reads");
  if (body) {
    FUZZ_CHECK(DepthOf(*body) == lib.max_depth, "read {} deep, the library {}", DepthOf(*body),
               lib.max_depth);
    // The same value as the library's own reader of a first value, members in the same order.
    std::istringstream in{std::string(text)};
    Json ref;
    in >> ref;
    FUZZ_CHECK(ref.dump(-1, ' ', false, Json::error_handler_t::replace) ==
                   body->dump(-1, ' ', false, Json::error_handler_t::replace),
               "read otherwise than the library");
    FUZZ_CHECK(ref == *body, "read otherwise than the library");
    // Copies, comparisons and writing recurse: a value within the limit takes them all.
    Json copy = *body;
    FUZZ_CHECK(copy == *body, "a copy differs");
    (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The server with a fresh catalogue in a scratch folder, made once.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<store::Store> db;
  api::Server srv;
  httpx::Handler handler;
  std::string token;  // "Bearer …" of a viewer's read-only token
};

World& TheWorld() {
  static World* w = [] {
    auto* out = new World;
    const char* base = std::getenv("BRV_FUZZ_TMP");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/api-json-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail(__FILE__, __LINE__, "no scratch folder");
    out->dir = tmpl;
    // The replay programs run under CTest without a scratch folder of the script's: the catalogue
    // goes with the process.
    static std::filesystem::path scratch = out->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    });
    std::array<unsigned char, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    auto st = store::Store::Open((out->dir / "brevane.db").string(), secret::Box::FromKey(key));
    if (!st) Fail(__FILE__, __LINE__, "catalogue: " + st.error().Message());
    out->db = std::move(*st);
    out->srv.cfg.data_dir = out->dir.string();
    out->srv.store = out->db.get();
    out->srv.version = "0.0.0-fuzz";
    out->srv.limiter = api::Server::NewAccountLimiter();
    out->srv.ip_limit = api::Server::NewAddressLimiter();
    store::User u;
    u.username = "vic";
    u.role = "viewer";
    if (!out->db->CreateUser(u)) Fail(__FILE__, __LINE__, "user");
    std::string text = "vq_" + auth::RandomToken(30);
    store::APIToken t;
    t.user_id = u.id;
    t.name = "read";
    t.prefix = text.substr(0, 10);
    t.hash = auth::SHA256Hex(text);
    t.access = "read";
    if (!out->db->CreateToken(t)) Fail(__FILE__, __LINE__, "token");
    out->token = "Bearer " + text;
    out->handler = out->srv.Handler();
    return out;
  }();
  return *w;
}

struct Answer {
  int code = 0;
  std::string body;
  Json json;  // the body read back, when it is JSON
};

Answer PostMCP(const std::string& body) {
  World& w = TheWorld();
  auto req = httpx::NewRequest("POST", "/api/mcp", body);
  FUZZ_CHECK(req != nullptr, "no request");
  req->header.Set("Authorization", w.token);
  req->header.Set("Content-Type", "application/json");
  req->host = "127.0.0.1";
  req->remote_addr = "127.0.0.1:40000";
  httpx::ResponseRecorder rec;
  w.handler(rec, *req);
  Answer a{rec.code, std::move(rec.body), {}};
  if (a.code == 202) {
    FUZZ_CHECK(a.body.empty(), "a 202 with a body");
    return a;
  }
  FUZZ_CHECK(a.code == 200 || a.code == 400, "answered {}: {}", a.code, a.body.substr(0, 200));
  try {
    a.json = base::ParseJSON<Json>(a.body);
  } catch (const std::exception& e) {
    Fail(__FILE__, __LINE__,
         fmt::format("an answer the reader refuses ({}): {}", e.what(), a.body.substr(0, 200)));
  }
  if (a.code == 200) FUZZ_CHECK(a.json.is_object() && a.json.value("jsonrpc", "") == "2.0", "not JSON-RPC");
  return a;
}

std::string ErrorOf(const Answer& a) {
  return a.json.is_object() && a.json.contains("error") && a.json["error"].is_string()
             ? a.json["error"].get<std::string>()
             : std::string();
}

// A generated document and what its answer must be.
struct Generated {
  std::string body;
  size_t past = std::string::npos;  // the offset of the bracket one level past the limit
  std::string tool_error;           // the tool result's text, or
  int rpc_code = 0;                 // the JSON-RPC error code
};

// Appends n nested arrays or objects (kinds drawn by the rng, with up to `side` scalar siblings
// beside each nested child) around inner, counting from the depth already open.
void Nest(std::string& out, size_t n, size_t open, Rng& rng, unsigned style, size_t side,
          std::string_view inner, size_t& past) {
  std::vector<char> closes;
  closes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    bool obj = style == 0 ? false : style == 1 ? true : rng.OneIn(2);
    if (open + i + 1 == kLimit + 1) past = out.size();
    out += obj ? '{' : '[';
    const size_t k = side == 0 ? 0 : rng.Below(side + 1);
    for (size_t s = 0; s < k; ++s) out += obj ? fmt::format(R"("s{}":{},)", s, s) : fmt::format("{},", s);
    if (obj) out += R"("k":)";
    closes.push_back(obj ? '}' : ']');
  }
  out += inner;
  for (size_t i = closes.size(); i-- > 0;) out += closes[i];
}

Generated Generate(std::string_view in) {
  Rng rng(Hash(in));
  auto byte = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0u; };
  Generated g;
  const unsigned where = byte(1) % 4;  // 0 arguments, 1 params, 2 id, 3 the whole message
  const size_t prefix = where == 0 ? 2 : where == 3 ? 0 : 1;
  const bool wide = byte(2) % 5 == 0;
  const unsigned style = byte(3) % 3;  // arrays, objects, both
  // Often right at the limit; else anywhere up to 3,000, or up to 150,000 (slower to make and to
  // send, so less often).
  const size_t far = byte(5) | byte(6) << 8 | byte(7) << 16;
  size_t depth = byte(4) % 4 == 0   ? far % 150001
                 : byte(4) % 2 == 1 ? far % 3001
                                    : kLimit - prefix - 3 + far % 7;
  // The innermost value: a text of the input's own bytes (so a control character may be in it).
  std::string inner = Json(std::string(in.substr(std::min<size_t>(8, in.size()), 16)))
                          .dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string doc;
  if (wide) {
    // One level of many members or elements (objects keep their members in order, and each
    // insertion looks the name up, so they stay narrower).
    const bool obj = style != 0;
    const size_t n = 1 + (byte(5) | byte(6) << 8) % (obj ? 2000 : 20000);
    doc = obj ? "{" : "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) doc += ',';
      doc += obj ? fmt::format(R"("k{}":{})", i, i % 3 == 0 ? inner : std::to_string(i)) : inner;
    }
    doc += obj ? "}" : "]";
    depth = 1;
  } else {
    Nest(doc, depth, prefix, rng, style, byte(2) % 3, inner, g.past);
  }
  const std::string head = R"({"jsonrpc":"2.0","id":)";
  switch (where) {
    case 0:
      g.body = head + R"(7,"method":"tools/call","params":{"name":"get_overview","arguments":)";
      break;
    case 1:
      g.body = head + R"(7,"method":"tools/call","params":)";
      break;
    case 2:
      g.body = head;
      break;
    default:
      break;
  }
  if (g.past != std::string::npos) g.past += g.body.size();
  g.body += doc;
  switch (where) {
    case 0:
      g.body += "}}";
      break;
    case 1:
      g.body += "}";
      break;
    case 2:
      g.body += R"(,"method":"ping"})";
      break;
    default:
      break;
  }
  // What a document within the limit is answered.
  const bool object = !doc.empty() && doc[0] == '{';
  if (where == 0) {
    // A list or a text is refused first; then the walk of every level for control characters,
    // then the tool's own reading, which names the first member.
    const bool control = [&] {
      for (unsigned char c : in.substr(std::min<size_t>(8, in.size()), 16))
        if (c < 0x20 || c == 0x7F) return true;
      return false;
    }();
    if (!object)
      g.tool_error = "the arguments must be a JSON object";
    else if (control)
      g.tool_error = "an argument contains a line break or another control character";
    else
      g.tool_error =
          fmt::format(R"(invalid arguments: unknown field "{}")", doc.substr(2, doc.find('"', 2) - 2));
  } else if (where == 1) {
    g.rpc_code = -32602;  // params that are no object with a name
  } else if (where == 2) {
    g.rpc_code = depth == 0 ? 0 : -32600;  // a text is an id; a list or an object is not
  } else {
    g.rpc_code = -32600;  // a list is a batch; an object or a text is no message
  }
  return g;
}

void CheckGenerated(std::string_view in) {
  Generated g = Generate(in);
  CheckReader(g.body);
  Answer a = PostMCP(g.body);
  if (g.past != std::string::npos) {
    FUZZ_CHECK(a.code == 400, "a body nested too deep answered {}", a.code);
    FUZZ_CHECK(ErrorOf(a) == TooDeep(g.past), "refused as {}", ErrorOf(a));
    return;
  }
  FUZZ_CHECK(a.code == 200, "answered {}: {}", a.code, a.body.substr(0, 200));
  if (!g.tool_error.empty()) {
    const Json& res = a.json["result"];
    FUZZ_CHECK(res.value("isError", false), "the tool ran: {}", a.body.substr(0, 200));
    FUZZ_CHECK(res["content"][0]["text"] == g.tool_error, "the tool said {}, not {}",
               res["content"][0]["text"].dump(), g.tool_error);
  } else if (g.rpc_code != 0) {
    FUZZ_CHECK(a.json["error"]["code"] == g.rpc_code, "answered {}", a.body.substr(0, 200));
  } else {
    FUZZ_CHECK(a.json["result"] == Json::object(), "a ping answered {}", a.body.substr(0, 200));
  }
}

void CheckRaw(std::string_view in) {
  CheckReader(in);
  const size_t at = base::JSONTooDeepAt(in);
  Answer a = PostMCP(std::string(in));
  if (at != std::string_view::npos) {
    FUZZ_CHECK(a.code == 400 && ErrorOf(a) == TooDeep(at), "a body nested too deep answered {} {}", a.code,
               ErrorOf(a));
  }
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevane::fuzz;
  std::string_view in = AsText(data, size);
  // The first byte says how the input is read: one that can begin a body (a bracket, a quote,
  // white space, a byte order mark) makes it a body as it is; any other makes it a recipe.
  const bool raw = size > 0 && std::string_view("{[\" \t\r\n\xEF").find(in[0]) != std::string_view::npos;
  if (raw)
    CheckRaw(in);
  else
    CheckGenerated(in);
  return 0;
}
