/*
 * Builds small PNG, WebP and SVG files in memory and checks which of them CheckLogo accepts, and
 * with what text it refuses the others. The helpers write real lengths and checksums, so a case
 * fails for the one property it spoils and not for a malformed frame. Two tables of cases drive
 * the logo tests: refused files are compared by the start of the message, accepted ones by their
 * exact content type. The last test covers the instance name rule, which shares no code path with
 * the logos.
 */
#include "internal/api/logo_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace brevane::api {
namespace {

// Most significant byte first, as PNG stores its numbers; LE32 below is the reverse, for RIFF.
std::string BE32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}
std::string LE32(uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}

// The length field counts the data alone, while the CRC covers type and data, which is what
// PNGSize recomputes. An empty chunk therefore takes 12 bytes.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return BE32(static_cast<uint32_t>(data.size())) + td + BE32(crc);
}

// A PNG header of the given size (8-bit RGBA), padded to `total` bytes with a filler chunk.
std::string PNG(uint32_t w, uint32_t h, size_t total = 0, bool bad_crc = false) {
  // The explicit length 5 is needed because the literal holds null bytes, at which a plain string
  // constructor would stop after two.
  std::string ihdr = BE32(w) + BE32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr);
  // At this point the file ends with the CRC of IHDR, so flipping one bit of the last byte spoils
  // that checksum and nothing else. The step must stay before the next chunks are added.
  if (bad_crc) out[out.size() - 1] ^= 1;
  // The two 12s are the filler chunk's own frame and the closing IEND. For a total of 262145 the
  // file so far has 33 bytes, so the filler holds 262088 and the result is exactly one byte over
  // the limit. A small total adds no filler.
  if (total > out.size() + 12 + 12) out += Chunk("tEXt", std::string(total - out.size() - 12 - 12, 'x'));
  out += Chunk("IEND", "");
  return out;
}

// The body is 16 bytes, so an honest size field says 16 for a file of 24. A size_delta of -2
// writes 14, and 14 + 8 no longer equals the file's size.
std::string WebP(const std::string& tag, int size_delta = 0) {
  std::string body = "WEBP" + tag + LE32(4) + "abcd";
  return "RIFF" + LE32(static_cast<uint32_t>(body.size() + size_delta)) + body;
}

// The attrs text goes inside the root tag and must start with a space. The xlink prefix is
// declared here so that cases can use xlink:href and still be well-formed XML.
std::string SVG(const std::string& inner, const std::string& attrs = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"" + attrs +
         " viewBox=\"0 0 10 10\">" + inner + "</svg>";
}

struct Case {
  std::string name;
  std::string data;
  std::string want;  // the content type, or the start of the refusal
};

TEST(LogoCheckTest, HostileFilesAreRefusedWithTheirReason) {
  // Each entry differs from an acceptable file in the point its name gives. Where several checks
  // could refuse a file, the expected text also fixes which one speaks first.
  std::vector<Case> cases = {
      {"empty", "", "the logo is empty"},
      {"oversized svg", SVG(std::string(kMaxLogoBytes, ' ')), "the logo must be at most 256 KB"},
      {"oversized png", PNG(16, 16, kMaxLogoBytes + 1), "the logo must be at most 256 KB"},
      {"png too wide", PNG(4097, 1), "the logo must be at most 4096\u00d74096 pixels"},
      {"png zero height", PNG(10, 0), "the logo must be at most 4096\u00d74096 pixels"},
      {"png bad checksum", PNG(10, 10, 0, true), "the PNG cannot be read: "},
      {"png truncated", PNG(10, 10).substr(0, 20), "the PNG cannot be read: "},
      {"webp short by two", WebP("VP8 ", -2), "the WebP file is truncated or has extra data"},
      {"webp without image", WebP("ALPH"), "the WebP file holds no image"},
      {"gif", "GIF89a\x01\x00\x01\x00", "the logo must be a PNG, SVG or WebP image"},
      {"html", "<html><body>hi</body></html>", "the logo must be a PNG, SVG or WebP image"},
      {"script element", SVG("<script>alert(1)</script>"), "the SVG has a <script> element"},
      {"script in capitals", SVG("<SCRIPT>alert(1)</SCRIPT>"), "the SVG has a <SCRIPT> element"},
      {"foreignObject", SVG("<foreignObject><p>x</p></foreignObject>"), "the SVG has a <foreignObject> element"},
      {"xhtml element", SVG("<p xmlns=\"http://www.w3.org/1999/xhtml\">x</p>"), "the SVG has a <p> element"},
      {"onload handler", SVG("", " onload=\"alert(1)\""), "the SVG has an event handler (onload)"},
      {"xlink to outside", SVG("<image xlink:href=\"https://evil.example/x.png\"/>"),
       "the SVG links to another file (href=\"https://evil.example/x.png\")"},
      {"href to svg data", SVG("<use href=\"data:image/svg+xml;base64,PHN2Zz4=\"/>"), "the SVG links to another file"},
      {"javascript link", SVG("<a href=\"#x\" title=\"java script:\"/><rect fill=\"JavaScript: x\"/>"),
       "the SVG has a javascript: link"},
      {"animate href", SVG("<animate attributeName=\"href\" to=\"x\"/>"), "the SVG animates href"},
      {"set onclick", SVG("<set attributeName=\"onclick\" to=\"x\"/>"), "the SVG animates onclick"},
      {"style url outside", SVG("<rect style=\"fill:url(https://evil.example/a)\"/>"),
       "the SVG refers to another file (url(https://evil.example/a))"},
      {"style import", SVG("<style>@import url(x.css);</style>"), "the SVG has a style with @import"},
      {"style expression split", SVG("<style><![CDATA[a{width:expres]]><![CDATA[sion(1)}]]></style>"),
       "the SVG has a style with expression("},
      {"moz binding", SVG("<rect style=\"-moz-binding: url(#x)\"/>"), "the SVG has a style with -moz-binding"},
      {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"b\">]>" + SVG("&a;"),
       "the SVG has a DOCTYPE or entity declarations"},
      {"billion laughs",
       "<!DOCTYPE svg [<!ENTITY l0 \"ha\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
       "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">]>" +
           SVG("<text>&l2;</text>"),
       "the SVG has a DOCTYPE or entity declarations"},
      {"undefined entity", SVG("<text>&nope;</text>"), "the SVG is not valid XML: "},
      {"stylesheet instruction", "<?xml-stylesheet href=\"x.css\"?>" + SVG(""), "the SVG has a <?xml-stylesheet?> instruction"},
      {"no namespace", "<svg viewBox=\"0 0 1 1\"></svg>",
       "the file is not an SVG image (its root element must be <svg xmlns=\"http://www.w3.org/2000/svg\">)"},
      {"html root with svg inside", "<html><svg xmlns=\"http://www.w3.org/2000/svg\"/></html>",
       "the file is not an SVG image (its root element"},
      {"not xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect></svg>", "the SVG is not valid XML: "},
      {"not utf-8", SVG("<text>\xff\xfe</text>"), "the SVG is not UTF-8 text"},
      {"iframe", SVG("<iframe src=\"#a\"/>"), "the SVG has a <iframe> element"},
  };
  for (const Case& c : cases) {
    auto got = CheckLogo(c.data);
    // Stops the test at the first accepted file, because the next line reads the error, which only
    // a refusal has.
    ASSERT_FALSE(got.has_value()) << c.name << " was accepted as " << *got;
    // Only the start is compared, since many refusals go on with details such as the parser's own
    // words.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
  }
}

TEST(LogoCheckTest, CleanFilesAreAccepted) {
  // These guard against checks that grow too strict: the largest allowed size, a quoted and spaced
  // url( '#g' ), an embedded PNG and a prefixed root must go on passing.
  std::vector<Case> cases = {
      {"png 4096 square", PNG(4096, 4096), "image/png"},
      {"png 1x1", PNG(1, 1), "image/png"},
      {"webp lossy", WebP("VP8 "), "image/webp"},
      {"webp lossless", WebP("VP8L"), "image/webp"},
      {"webp extended", WebP("VP8X"), "image/webp"},
      {"svg with gradient and embedded png",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- logo -->" +
           SVG("<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#fff\"/></linearGradient></defs>"
               "<style>.a{fill:url(#g)}</style><rect class=\"a\" fill=\"url( '#g' )\" width=\"10\" height=\"10\"/>"
               "<image xlink:href=\"data:image/png;base64,iVBORw0KGgo=\" width=\"1\" height=\"1\"/>"
               "<use href=\"#g\"/>"),
       "image/svg+xml"},
      {"svg root with a prefix", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"><svg:circle r=\"1\"/></svg:svg>",
       "image/svg+xml"},
  };
  for (const Case& c : cases) {
    auto got = CheckLogo(c.data);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(LogoCheckTest, InstanceNameCountsCharactersNotBytes) {
  EXPECT_TRUE(CheckInstanceName(std::string(60, 'a')).has_value());
  std::string sixty_cyrillic;
  // Each step adds one two-byte character, so the name ends with 120 bytes but 60 characters.
  // Counting bytes would refuse it.
  for (int i = 0; i < 60; ++i) sixty_cyrillic += "\xd0\x96";
  EXPECT_TRUE(CheckInstanceName(sixty_cyrillic).has_value());
  // One more character makes 61, the first length over the limit.
  auto long_name = CheckInstanceName(sixty_cyrillic + "x");
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().Message(), "the instance name must be at most 60 characters");
  EXPECT_EQ(long_name.error().http_status(), 400);
  // Covers both ranges of control characters: a tab below 0x20, DEL at 0x7f, and U+0085, which is
  // written in UTF-8 as the two bytes c2 85.
  for (std::string bad : {"a\tb", "a<b", "a>b", "a\x7f", "a\xc2\x85"}) {
    auto r = CheckInstanceName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "the instance name cannot contain < > or control characters");
  }
}

}  // namespace
}  // namespace brevane::api
