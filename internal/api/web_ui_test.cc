// The UI file server, robots rules, branding of the index page and the development folder's
// containment, over real HTTP.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

// Checks how the server hands out its pages and files: the index page, assets with and without a
// build id in their path, the logo, and a development folder on disk. The build id is read from a
// response header first and then used to form the strings and addresses expected in the page. An
// uploaded logo changes the icon link of that same page, and deleting it brings the default icon
// back. The folder test plants symbolic links and asks for their targets twice, through the server
// and directly on the tree from DirWebFS.
class UITest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
  }
};

TEST_F(UITest, IndexPageBuildURLsAndEntityTags) {
  Response idx = Do("GET", "/");
  ASSERT_EQ(idx.status, 200);
  EXPECT_EQ(idx.Header("Content-Type"), "text/html; charset=utf-8");
  std::string build = Do("GET", "/api/x").Header("X-Brevane-Build");
  ASSERT_TRUE(IsBuild(build));
  EXPECT_NE(idx.body.find("<meta charset=\"utf-8\">\n  <meta name=\"brevane-build\" content=\"" + build + "\">"),
            std::string::npos);
  EXPECT_NE(idx.body.find("href=\"/assets/" + build + "/app.css\""), std::string::npos);
  EXPECT_NE(idx.body.find("<meta name=\"robots\" content=\"noindex, nofollow\">"), std::string::npos);
  EXPECT_EQ(Do("GET", "/", "", {"If-None-Match: " + idx.Header("ETag")}).status, 304);
  EXPECT_EQ(Do("GET", "/jobs/7/edit").body, idx.body) << "paths of no file get the index page";

  Response css = Do("GET", "/assets/" + build + "/app.css");
  EXPECT_EQ(css.status, 200);
  // The build id is part of the address, so another build has another address and this answer can
  // be cached for a year (31536000 seconds) without a new request.
  EXPECT_EQ(css.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  Response other = Do("GET", "/assets/0123456789ab/app.css");
  EXPECT_EQ(other.status, 404);
  // The refusal must not be cached, or a browser could go on showing it for that address.
  EXPECT_EQ(other.Header("Cache-Control"), "no-store");
  EXPECT_EQ(other.body, "this file belongs to another version of Brevane: reload the page\n");
  Response plain = Do("GET", "/assets/app.css");
  EXPECT_EQ(plain.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(plain.Header("ETag").size(), 22u);
  EXPECT_EQ(Do("GET", "/assets/app.css", "", {"If-None-Match: " + plain.Header("ETag")}).status, 304);
  Response range = Do("GET", "/assets/app.css", "", {"Range: bytes=0-4"});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range count, so 0-4 is five bytes.
  EXPECT_EQ(range.body, plain.body.substr(0, 5));
  EXPECT_EQ(Do("POST", "/", "x", {}, false).status, 405);
  EXPECT_EQ(Do("POST", "/robots.txt", "x", {}, false).status, 405);
  EXPECT_EQ(Do("GET", "/robots.txt").body, "User-agent: *\nDisallow: /\n");
  EXPECT_EQ(Do("GET", "/api/branding/logo").Header("Location"), "/assets/favicon.svg");
}

TEST_F(UITest, LogoUploadBrandsTheIndexPage) {
  auto admin = MakeUser("ada", "admin");
  auto s = MakeSession(admin);
  std::vector<std::string> h = {s.cookie, s.csrf};
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>";
  Response bad = Do("PUT", "/api/branding/logo",
                    Json{{"data", Base64Encode("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"x()\"/>")}}.dump(), h);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "the SVG has an event handler (onload): logos cannot contain scripts");
  EXPECT_EQ(Do("PUT", "/api/branding/logo", R"({"data":"***"})", h).Error(), "the logo is not valid base64");
  // The data may be bare base64, as in the refused upload above, which got as far as the SVG
  // check, or a whole data URL as here.
  Response up = Do("PUT", "/api/branding/logo", Json{{"data", "data:image/svg+xml;base64," + Base64Encode(svg)}}.dump(), h);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string url = up.JSON()["logo"];
  ASSERT_TRUE(url.starts_with("/api/branding/logo?v="));
  Response logo = Do("GET", url);
  EXPECT_EQ(logo.body, svg);
  EXPECT_EQ(logo.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.Header("Cache-Control"), "public, max-age=31536000, immutable");
  // An SVG opened by its own address is a document, so this policy puts it in a sandbox and blocks
  // scripts and outside resources.
  EXPECT_EQ(logo.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox");
  // An address with a version other than the current one is still answered, but only the exact one
  // may be cached for long.
  EXPECT_EQ(Do("GET", "/api/branding/logo?v=old").Header("Cache-Control"), "no-cache");
  EXPECT_NE(Do("GET", "/").body.find("<link rel=\"icon\" href=\"" + url + "\" type=\"image/svg+xml\">"), std::string::npos);
  EXPECT_EQ(Do("DELETE", "/api/branding/logo", "", h).JSON()["logo"], "");
  EXPECT_NE(Do("GET", "/").body.find("/favicon.svg\" type=\"image/svg+xml\">"), std::string::npos);
}

class DevFolderTest : public WebTest {
 protected:
  void Configure(Server& s) override {
    namespace fs = std::filesystem;
    root_ = dir_ / "web";
    testutil::WriteFile(root_ / "index.html", "<html><head><meta charset=\"utf-8\"><title>Brevane</title></head></html>");
    testutil::WriteFile(root_ / "assets" / "app.css", "body{}");
    testutil::WriteFile(dir_ / "secret.txt", "top secret");
    testutil::WriteFile(root_ / "assets" / "inside.txt", "inside");
    fs::create_symlink(dir_ / "secret.txt", root_ / "assets" / "out.txt");
    // A relative target is resolved from the folder that holds the link: from web/assets, two
    // steps up is dir_, so this reaches the same secret.txt as the absolute link above.
    fs::create_symlink("../../secret.txt", root_ / "assets" / "rel.txt");
    fs::create_symlink("inside.txt", root_ / "assets" / "ok.txt");
    // A link to a whole folder, and to the one that contains web itself. Following it would expose
    // secret.txt and lead back into the tree without end.
    fs::create_symlink(dir_.path(), root_ / "assets" / "up");
    auto tree = DirWebFS(root_.string());
    // ASSERT only leaves this function, so on failure web_fs keeps the value it had before.
    ASSERT_TRUE(tree.has_value());
    s.web_fs = std::move(*tree);
  }
  std::filesystem::path root_;
};

TEST_F(DevFolderTest, FilesStayInsideTheFolder) {
  Start();
  EXPECT_EQ(Do("GET", "/assets/inside.txt").body, "inside");
  EXPECT_EQ(Do("GET", "/assets/ok.txt").body, "inside") << "a link that stays inside is followed";
  for (std::string path : {"/assets/out.txt", "/assets/rel.txt", "/assets/up/secret.txt", "/../secret.txt",
                           "/assets/../../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt", "//etc/passwd",
                           "/assets/..%2f..%2fsecret.txt"}) {
    Response r = Do("GET", path);
    // The body is searched instead of expecting a 404, because a path of no file can be answered
    // with the index page.
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << path;
    EXPECT_NE(r.status, 500) << path;
  }
  // The server owns the first tree, so a second one is opened on the same folder. Asking it
  // directly tests the containment without any path handling by the HTTP layer.
  auto tree = DirWebFS(root_.string()).value();
  EXPECT_FALSE(tree->Stat("assets/out.txt").has_value());
  EXPECT_FALSE(tree->ReadFile("assets/rel.txt").has_value());
  EXPECT_FALSE(tree->ReadFile("../secret.txt").has_value());
  EXPECT_FALSE(tree->ReadFile((dir_ / "secret.txt").string()).has_value());
  EXPECT_TRUE(tree->ReadFile("assets/ok.txt").has_value());
  std::vector<std::string> files = tree->Files();
  // The listing is sorted and follows the same rule: ok.txt is in it, while the two links that
  // lead out and everything below "up" are not.
  EXPECT_EQ(files, (std::vector<std::string>{"assets/app.css", "assets/inside.txt", "assets/ok.txt", "index.html"}));
}

}  // namespace
}  // namespace brevane::api::testing
