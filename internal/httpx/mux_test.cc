/*
 * Checks which pattern the mux picks and how it answers when none fits, then the header, query,
 * cookie and body-limit helpers beside it. No server is started: a request built in memory goes
 * straight to ServeHTTP and a recorder takes the answer. The handlers reply with their own name
 * and the path values they were given, so the body tells which pattern won. Each test builds its
 * own mux, because the patterns registered together decide the outcome.
 */
#include <gtest/gtest.h>

#include "internal/httpx/httpx.h"

namespace brevane::httpx {
namespace {

// The values come out in the fixed order below, not in that of the path: "/{name}/{id}" with
// "/jobs/7" gives "post id=7 name=jobs". Empty ones are left out.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* k : {"id", "rest", "name"}) {
      if (!r.PathValue(k).empty()) out += std::string(" ") + k + "=" + r.PathValue(k);
    }
    (void)w.Write(out);
  };
}

struct MuxCase {
  std::string method;
  std::string target;
  int code;
  std::string body;  // prefix of the body
};

TEST(ServeMux, PicksTheMostSpecificPattern) {
  ServeMux mux;
  mux.Handle("GET /api/jobs", Named("list"));
  mux.Handle("GET /api/jobs/{id}", Named("get"));
  mux.Handle("PUT /api/agents/{id}", Named("agent-put"));
  // Registered after its wildcard rival, so it can win only by rank: 4, 4, 4 against 4, 4, 3.
  mux.Handle("PUT /api/agents/updates", Named("updates-put"));
  mux.Handle("DELETE /api/jobs/{id}", Named("delete"));
  mux.Handle("GET /files/{rest...}", Named("files"));
  mux.Handle("/api/", Named("api-any"));
  // Takes any path and method, so this mux has no 404 or 405; those are tested on others.
  mux.Handle("/", Named("root"));
  // Beats "/" for GET, but a POST to "/" falls back to "root" because of the method.
  mux.Handle("GET /{$}", Named("index"));
  mux.Handle("HEAD /head-only", Named("head"));
  mux.Handle("/api/mcp", Named("mcp-any"));
  // Same segments as the line before, so the method alone decides: POST comes here and GET goes to
  // the one without a method.
  mux.Handle("POST /api/mcp", Named("mcp-post"));

  // The id "a/b" shows that paths are split before they are decoded. The two 301 cases end before
  // any pattern is tried, the 400 one at the bad escape.
  std::vector<MuxCase> cases = {
      {"GET", "/api/jobs", 200, "list"},
      {"GET", "/api/jobs/7", 200, "get id=7"},
      {"GET", "/api/jobs/a%2Fb", 200, "get id=a/b"},
      {"HEAD", "/api/jobs/7", 200, "get id=7"},
      {"DELETE", "/api/jobs/7", 200, "delete id=7"},
      {"POST", "/api/jobs/7", 200, "api-any"},  // a method-less subtree still takes it
      {"PUT", "/api/agents/updates", 200, "updates-put"},
      {"PUT", "/api/agents/3", 200, "agent-put id=3"},
      {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
      {"GET", "/files/", 200, "files"},
      {"GET", "/", 200, "index"},
      {"POST", "/", 200, "root"},
      {"GET", "/anything/else", 200, "root"},
      {"HEAD", "/head-only", 200, "head"},
      {"POST", "/api/mcp", 200, "mcp-post"},
      {"GET", "/api/mcp", 200, "mcp-any"},
      {"GET", "/api/x/../jobs", 301, ""},
      {"GET", "/a//b", 301, ""},
      {"GET", "/api/jobs/%zz", 400, ""},
  };
  for (const auto& c : cases) {
    // ServeHTTP writes the pattern and path values into the request, so every case gets a fresh
    // one.
    auto r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_TRUE(w.body.starts_with(c.body)) << c.method << " " << c.target << " got " << w.body;
  }
}

// Patterns whose first segment is a wildcard compete with literal ones on every path.
TEST(ServeMux, WildcardFirstSegmentsCompeteWithLiteralOnes) {
  ServeMux mux;
  // Takes "/docs/info" too and was registered first, yet loses in the first segment, 3 against 4.
  mux.Handle("GET /{name}/info", Named("any-info"));
  mux.Handle("GET /docs/info", Named("docs-info"));
  mux.Handle("/docs/", Named("docs-any"));
  // "GET /jobs/7" fits only this pattern's path, hence 405; "GET /jobs" has too few segments for
  // it, hence 404.
  mux.Handle("POST /{name}/{id}", Named("post"));
  std::vector<MuxCase> cases = {
      {"GET", "/docs/info", 200, "docs-info"},
      {"GET", "/%64ocs/info", 200, "docs-info"},  // matched on the decoded segment
      {"GET", "/jobs/info", 200, "any-info name=jobs"},
      {"GET", "/docs/other", 200, "docs-any"},
      {"POST", "/docs/7", 200, "docs-any"},  // the literal first segment is the more specific
      {"POST", "/jobs/7", 200, "post id=7 name=jobs"},
      {"GET", "/jobs/7", 405, ""},
      {"GET", "/jobs", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_TRUE(w.body.starts_with(c.body)) << c.method << " " << c.target << " got " << w.body;
  }
}

TEST(ServeMux, AnswersMethodNotAllowedAndNotFound) {
  ServeMux mux;
  mux.Handle("GET /api/jobs/{id}", Named("get"));
  mux.Handle("DELETE /api/jobs/{id}", Named("delete"));
  {
    auto r = NewRequest("POST", "/api/jobs/1");
    ResponseRecorder w;
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.code, 405);
    // Sorted by name, with HEAD added because a GET pattern serves it.
    EXPECT_EQ(w.result_header.Get("Allow"), "DELETE, GET, HEAD");
  }
  {
    auto r = NewRequest("GET", "/api/other");
    ResponseRecorder w;
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.code, 404);
  }
  {
    // A wildcard needs a non-empty segment.
    auto r = NewRequest("GET", "/api/jobs/");
    ResponseRecorder w;
    mux.ServeHTTP(w, *r);
    // The closing slash sets a flag and adds no third segment, so neither path matches and the
    // answer is 404, not 405.
    EXPECT_EQ(w.code, 404);
  }
}

TEST(ServeMux, RefusesBadAndDuplicatePatterns) {
  ServeMux mux;
  EXPECT_TRUE(mux.TryHandle("GET /a/{id}", Named("x")).has_value());
  // Only the wildcard's name differs, which makes it the same pattern.
  EXPECT_FALSE(mux.TryHandle("GET /a/{other}", Named("x")).has_value());
  // In order: no leading slash, a lower-case method, an unclosed brace, a rest wildcard before the
  // end, a repeated name, an empty segment, {$} before the end, a name that begins with a digit.
  for (const char* bad :
       {"GET a", "get /a", "/a/{x", "/a/{x...}/b", "/a/{x}/{x}", "/a//b", "/a/{$}/b", "/{1x}"}) {
    EXPECT_FALSE(mux.TryHandle(bad, Named("x")).has_value()) << bad;
  }
  auto m = mux.Find("GET", "/a/5");
  ASSERT_TRUE(m);
  // The refused patterns left no trace: the first one still answers, under its original text.
  EXPECT_EQ(m->pattern, "GET /a/{id}");
  EXPECT_FALSE(mux.Find("GET", "/b"));
}

TEST(Message, HeadersQueryAndCookies) {
  HeaderMap h;
  h.Add("content-type", "a");
  h.Add("X-FORWARDED-FOR", "1");
  h.Add("x-forwarded-for", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string>{"1", "2"}));
  // Set replaces both values that Add had collected.
  h.Set("x-forwarded-for", "3");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string>{"3"}));

  // One bad pair does not spoil the rest: "bad" is dropped and reported in err, while the pairs
  // around it are kept. A key without "=" counts as present.
  auto [v, err] = ParseQuery("a=1&b=x+y%21&a=2&bad=%zz&c");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a").size(), 2u);
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_FALSE(v.Has("bad"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(Unescape("%4").has_value());
  // The letter é is two bytes in UTF-8 and so becomes two escapes. A space turns into "+" here but
  // into "%20" in a path.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");

  auto r = NewRequest("GET", "/x?q=1");
  r->header.Add("Cookie", "brevane_session=abc; other=\"q\"; bad name=1");
  auto c = r->CookieNamed("brevane_session");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(r->CookieNamed("other")->value, "q");
  // Three pairs were sent; the one whose name holds a space is skipped.
  EXPECT_EQ(r->Cookies().size(), 2u);

  Cookie out;
  out.name = "s";
  out.value = "v";
  out.path = "/";
  // A negative age is written as Max-Age=0, which tells the browser to drop the cookie at once.
  out.max_age = -1;
  out.secure = true;
  out.http_only = true;
  out.same_site = SameSite::kLax;
  EXPECT_EQ(out.String(), "s=v; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(Message, MaxBytesReaderStopsAtTheLimit) {
  ResponseRecorder w;
  auto r = NewRequest("POST", "/", std::string(100, 'x'));
  LimitBody(w, *r, 10);
  std::array<std::byte, 64> buf;
  auto first = r->Body().Read(buf);
  EXPECT_FALSE(first.has_value());  // the declared length is over the limit: nothing is read
  EXPECT_TRUE(Is(first.error(), ErrBodyTooLarge()));
  EXPECT_EQ(first.error().http_status(), 413);

  auto r2 = NewRequest("POST", "/", std::string(10, 'x'));
  // With no declared length the limit can only be enforced while reading. Exactly 10 bytes pass
  // here, and the 11 below fail.
  r2->content_length = -1;
  LimitBody(w, *r2, 10);
  auto all = base::ReadAll(r2->Body());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);

  auto r3 = NewRequest("POST", "/", std::string(11, 'x'));
  r3->content_length = -1;
  LimitBody(w, *r3, 10);
  EXPECT_FALSE(base::ReadAll(r3->Body()).has_value());
}

}  // namespace
}  // namespace brevane::httpx
