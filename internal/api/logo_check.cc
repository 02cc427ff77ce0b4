// Logo checks: raster headers read by hand, SVG read token by token with expat.

#include "internal/api/logo_check.h"

#include <expat.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "internal/base/quote.h"

namespace brevane::api {

namespace {

using base::ErrorKind;

base::Error Invalid(std::string msg) { return base::Error(ErrorKind::kInvalid, std::move(msg)); }

// Folds ASCII letters only and leaves other bytes alone, so the length stays the same and UTF-8
// text stays intact whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into s, valid no longer than the caller's text. Whitespace alone gives an empty
// view; " #a " has b = 1 and e = 2, which gives "#a".
std::string_view TrimmedView(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads four bytes with no bounds check, so the caller must know that at + 4 <= s.size(). The
// uint8_t casts keep bytes of 0x80 and above from being sign-extended into the higher bits.
uint32_t BE32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint32_t LE32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at + 3])) << 24) | (uint32_t(uint8_t(s[at + 2])) << 16) |
         (uint32_t(uint8_t(s[at + 1])) << 8) | uint32_t(uint8_t(s[at]));
}

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// Width and height from the PNG header chunk, checked like a decoder's first step.
base::Result<std::pair<uint32_t, uint32_t>> PNGSize(std::string_view d) {
  // 33 bytes are needed: the signature (8), the chunk's length and type (8), its data (13) and its
  // CRC (4). Every fixed offset below relies on this test.
  if (d.size() < 8 + 8 + 13 + 4) return base::Fail(ErrorKind::kInvalid, "unexpected end of file");
  if (BE32(d, 8) != 13 || d.substr(12, 4) != "IHDR")
    return base::Fail(ErrorKind::kInvalid, "invalid format: the first chunk is not IHDR");
  // A PNG chunk's CRC covers its type and data but not its length: 17 bytes from offset 12,
  // compared with the value stored at 29.
  uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(d.data() + 12), 4 + 13);
  if (crc != BE32(d, 29)) return base::Fail(ErrorKind::kInvalid, "invalid checksum");
  uint32_t w = BE32(d, 16), h = BE32(d, 20);
  uint8_t depth = uint8_t(d[24]), color = uint8_t(d[25]);
  bool ok = false;
  // The PNG format allows only certain depths for each color type: 16 bits with type 0 is fine,
  // but a palette image (type 3) stops at 8. An unknown type leaves ok false.
  switch (color) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!ok) return base::Fail(ErrorKind::kInvalid, "unsupported bit depth {} with color type {}", depth, color);
  if (d[26] != 0 || d[27] != 0 || d[28] > 1) return base::Fail(ErrorKind::kInvalid, "invalid header fields");
  // PNG limits a dimension to 2^31 - 1. Zero passes here and is refused by CheckLogo, together
  // with its own pixel limit.
  if (w > 0x7fffffff || h > 0x7fffffff) return base::Fail(ErrorKind::kInvalid, "dimension overflow");
  return std::pair<uint32_t, uint32_t>{w, h};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    // The high bits of the lead byte give the number n of continuation bytes, and its low bits
    // start the code point. A stray continuation byte (0x80 to 0xbf) matches no pattern and is
    // refused.
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. The bytes c0 af decode to 0x2f
    // with n = 1, which is below 0x80 and so overlong.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

constexpr std::string_view kSVGNS = "http://www.w3.org/2000/svg";
constexpr std::string_view kXHTMLNS = "http://www.w3.org/1999/xhtml";
// The character U+0001 is not allowed in XML 1.0, so it cannot occur in a name or namespace and
// SplitName can cut at the first one.
constexpr char kNSSep = '\x01';

// Entries must be lower case, since OnStart compares them with the lower-cased local name;
// "foreignobject" stands for foreignObject.
constexpr std::array<std::string_view, 14> kForbiddenElements = {
    "script", "foreignobject", "iframe", "embed", "object", "handler", "listener",
    "audio",  "video",         "frame",  "frameset", "base", "link", "meta"};

constexpr std::array<std::string_view, 4> kImagePrefixes = {"data:image/png;", "data:image/jpeg;",
                                                            "data:image/gif;", "data:image/webp;"};

// Forbidden CSS constructs and the word each refusal names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kForbiddenCSS = {{
    {"@import", "@import"},
    {"expression(", "expression("},
    {"javascript:", "javascript"},
    {"behavior:", "behavior"},
    {"-moz-binding", "-moz-binding"},
}};

// Group 1 is the address without its quotes and surrounding spaces: url( '#g' ) gives #g. An empty
// url() still matches, with an empty address that LocalRef refuses.
const RE2& URLPattern() {
  static const RE2 re(R"((?i)url\(\s*['"]?\s*([^'")\s]*))");
  return re;
}

// Splits an expat name "uri\x01local" into its namespace and local part.
std::pair<std::string_view, std::string_view> SplitName(const char* name) {
  std::string_view n(name);
  size_t p = n.find(kNSSep);
  if (p == std::string_view::npos) return {{}, n};
  return {n.substr(0, p), n.substr(p + 1)};
}

struct SVGState {
  XML_Parser parser = nullptr;
  bool root_seen = false;
  bool started = false;  // the first start element was seen (even if it failed)
  int style_depth = 0;
  std::string style_text;
  std::optional<base::Error> err;

  // Keeps the first error, so the refusal names the earliest cause. Expat may still make a few
  // callbacks after XML_StopParser, which is why the element and text handlers return early once
  // err is set.
  void Stop(base::Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

// Judges the style text gathered so far and clears it, so that the next stretch starts empty. It
// does nothing once an error is set.
void FlushStyle(SVGState& s) {
  if (s.style_text.empty() || s.err) return;
  if (auto st = CheckCSS(s.style_text); !st) s.Stop(st.error());
  s.style_text.clear();
}

void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<SVGState*>(ud);
  if (s.err) return;
  // Style text that stands before a child element is judged first, so refusals follow the order of
  // the document.
  FlushStyle(s);
  if (s.err) return;
  auto [ns, local] = SplitName(name);
  std::string lname = Lower(local);
  if (!s.root_seen) {
    // The namespace URI is compared and not the prefix, so <svg:svg> passes when its prefix is
    // bound to the SVG namespace.
    if (lname != "svg" || ns != kSVGNS) {
      s.Stop(Invalid(fmt::format("the file is not an SVG image (its root element must be <svg xmlns=\"{}\">)",
                                 kSVGNS)));
      return;
    }
  }
  bool forbidden = ns == kXHTMLNS;
  for (auto f : kForbiddenElements) forbidden = forbidden || lname == f;
  if (forbidden) {
    s.Stop(Invalid(fmt::format("the SVG has a <{}> element: logos cannot contain scripts or other documents",
                               local)));
    return;
  }
  if (lname == "style") ++s.style_depth;
  const bool animates = lname == "animate" || lname == "set";
  // Expat passes names and values alternately in one array that ends with a null pointer, hence
  // the step of two.
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    auto [ans, alocal] = SplitName(attrs[i]);
    (void)ans;
    std::string aname = Lower(alocal);
    std::string_view value(attrs[i + 1]);
    if (aname.starts_with("on")) {
      s.Stop(Invalid(fmt::format("the SVG has an event handler ({}): logos cannot contain scripts", alocal)));
      return;
    }
    if (aname == "href" || aname == "src") {
      // An empty href is refused as well, since LocalRef takes no empty text.
      if (!LocalRef(value)) {
        s.Stop(Invalid(fmt::format("the SVG links to another file ({}={})", alocal, base::Quote(value))));
        return;
      }
    } else if (animates && aname == "attributename") {
      std::string lv = Lower(value);
      // The suffix test catches both "href" and "xlink:href". Animation could otherwise give an
      // element a link or handler that the checks on its written attributes never saw.
      if (lv.ends_with("href") || lv.starts_with("on")) {
        s.Stop(Invalid(fmt::format("the SVG animates {}", value)));
        return;
      }
    }
    std::string squashed;
    for (char c : value) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') squashed += c;
    }
    // Whitespace is dropped and case folded first, so "java script:" and "JavaScript: x" are both
    // found.
    if (Lower(squashed).find("javascript:") != std::string::npos) {
      s.Stop(Invalid("the SVG has a javascript: link"));
      return;
    }
    // Attributes such as fill can hold url() without being called style, so each value that gets
    // this far is checked as CSS. As a result, a backslash in such a value refuses the logo.
    if (auto st = CheckCSS(value); !st) {
      s.Stop(st.error());
      return;
    }
  }
  // Set only after the root's attributes have passed too; CheckSVG reads it to tell a file without
  // an SVG root.
  s.root_seen = true;
}

void XMLCALL OnEnd(void* ud, const XML_Char* name) {
  auto& s = *static_cast<SVGState*>(ud);
  if (s.err) return;
  auto [ns, local] = SplitName(name);
  (void)ns;
  if (Lower(local) == "style") {
    FlushStyle(s);
    if (s.style_depth > 0) --s.style_depth;
  }
}

// Expat may deliver one run of text in several pieces, without a terminating null. Joining them
// until FlushStyle lets "expres" and "sion(1)" from two CDATA sections be read as one word.
void XMLCALL OnText(void* ud, const XML_Char* text, int len) {
  auto& s = *static_cast<SVGState*>(ud);
  if (s.err || s.style_depth == 0) return;
  s.style_text.append(text, static_cast<size_t>(len));
}

// Stops at the declaration itself, before the content that could use its entities is expanded.
void XMLCALL OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<SVGState*>(ud)->Stop(Invalid("the SVG has a DOCTYPE or entity declarations"));
}

void XMLCALL OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<SVGState*>(ud)->Stop(Invalid("the SVG has a DOCTYPE or entity declarations"));
}

void XMLCALL OnPI(void* ud, const XML_Char* target, const XML_Char*) {
  auto& s = *static_cast<SVGState*>(ud);
  if (std::string_view(target) != "xml") s.Stop(Invalid(fmt::format("the SVG has a <?{}?> instruction", target)));
}

}  // namespace

// This only chooses the route in CheckLogo; CheckSVG makes the decision. "<svg:svg" is found,
// while a root with another prefix, such as "<s:svg", is not and ends in the general refusal.
bool LooksLikeSVG(std::string_view data) {
  return Lower(data.substr(0, 4096)).find("<svg") != std::string::npos;
}

bool EmbeddedImage(std::string_view text) {
  std::string t = Lower(TrimmedView(text));
  for (auto p : kImagePrefixes) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

bool LocalRef(std::string_view text) {
  std::string_view t = TrimmedView(text);
  if (t.empty()) return false;
  return t.front() == '#' || EmbeddedImage(t);
}

base::Status CheckCSS(std::string_view text) {
  // A backslash escape spells any word in hex (\75rl( is url(, @\69mport is @import), and no logo
  // needs one: refusing them keeps the checks below honest.
  if (text.find('\\') != std::string_view::npos)
    return base::Fail(Invalid("the SVG has a style with a backslash escape"));
  // Without its spaces "behavior : x" reads as "behavior:x", so one spelling of each construct in
  // the table is enough.
  std::string squashed;
  squashed.reserve(text.size());
  for (char c : text) {
    if (c != ' ') squashed += c;
  }
  squashed = Lower(squashed);
  for (auto [construct, word] : kForbiddenCSS) {
    if (squashed.find(construct) != std::string::npos)
      return base::Fail(Invalid(fmt::format("the SVG has a style with {}", word)));
  }
  // The search for addresses runs on the original text, so the refusal can quote the address as
  // written. FindAndConsume moves input past each match, so later url() uses are checked too.
  re2::StringPiece input(text.data(), text.size());
  std::string target;
  while (RE2::FindAndConsume(&input, URLPattern(), &target)) {
    if (!LocalRef(target)) return base::Fail(Invalid(fmt::format("the SVG refers to another file (url({}))", target)));
  }
  return {};
}

// The "UTF-8" given to the parser overrides an encoding named in the XML declaration, so the bytes
// are read in the encoding that ValidUTF8 has just checked.
base::Status CheckSVG(std::string_view data) {
  if (!ValidUTF8(data)) return base::Fail(Invalid("the SVG is not UTF-8 text"));
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNSSep);
  if (p == nullptr) return base::Fail(ErrorKind::kInternal, "cannot create the XML reader");
  SVGState s;
  s.parser = p;
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetEntityDeclHandler(p, OnEntityDecl);
  XML_SetProcessingInstructionHandler(p, OnPI);
  // Never read an outside DTD or entity.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status rc = XML_Parse(p, data.data(), static_cast<int>(data.size()), XML_TRUE);
  base::Status out;
  // The handlers' own refusal comes first: stopping the parser also makes XML_Parse fail, and its
  // generic "parsing aborted" would hide the reason.
  if (s.err) {
    out = base::Fail(*s.err);
  } else if (rc != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(p);
    if (code == XML_ERROR_NO_ELEMENTS && !s.root_seen) {
      out = base::Fail(Invalid("the file is not an SVG image"));
    } else {
      out = base::Fail(Invalid(fmt::format("the SVG is not valid XML: line {}: {}", XML_GetCurrentLineNumber(p),
                                           XML_ErrorString(code))));
    }
  } else if (!s.root_seen) {
    out = base::Fail(Invalid("the file is not an SVG image"));
  }
  // Freed only after the message is built, since the line number and error code are read from the
  // parser. New returns after its creation must free it as well.
  XML_ParserFree(p);
  return out;
}

base::Result<std::string> CheckLogo(std::string_view d) {
  if (d.empty()) return base::Fail(Invalid("the logo is empty"));
  // The size limit comes before any parsing. It also keeps the length well within the int that
  // XML_Parse takes.
  if (d.size() > kMaxLogoBytes) return base::Fail(Invalid("the logo must be at most 256 KB"));
  if (d.starts_with(kPNGSignature)) {
    auto size = PNGSize(d);
    if (!size) return base::Fail(Invalid(fmt::format("the PNG cannot be read: png: {}", size.error().Message())));
    auto [w, h] = *size;
    if (w < 1 || h < 1 || w > kMaxLogoPixels || h > kMaxLogoPixels)
      return base::Fail(
          Invalid(fmt::format("the logo must be at most {}\u00d7{} pixels", kMaxLogoPixels, kMaxLogoPixels)));
    return std::string("image/png");
  }
  if (d.size() >= 20 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
    // The RIFF size counts the bytes after its first 8: a 24-byte file must say 16. The sum is
    // made in 64 bits so that a size near 2^32 cannot wrap around.
    if (uint64_t(LE32(d, 4)) + 8 != d.size()) return base::Fail(Invalid("the WebP file is truncated or has extra data"));
    std::string_view tag = d.substr(12, 4);
    if (tag != "VP8 " && tag != "VP8L" && tag != "VP8X") return base::Fail(Invalid("the WebP file holds no image"));
    return std::string("image/webp");
  }
  if (LooksLikeSVG(d)) {
    BRV_TRY(CheckSVG(d));
    return std::string("image/svg+xml");
  }
  return base::Fail(Invalid("the logo must be a PNG, SVG or WebP image"));
}

base::Status CheckInstanceName(std::string_view name) {
  size_t chars = 0;
  bool bad = false;
  for (size_t i = 0; i < name.size();) {
    // The lead byte alone gives the length of a character, and the loop below stops at the end of
    // the name, so a sequence cut short still counts as one. The bytes c2 85 give (2 << 6) | 5 =
    // 0x85, a control character.
    uint8_t c = uint8_t(name[i]);
    uint32_t cp = c;
    int n = 0;
    if (c >= 0xf0) { n = 3; cp = c & 0x07; }
    else if (c >= 0xe0) { n = 2; cp = c & 0x0f; }
    else if (c >= 0xc0) { n = 1; cp = c & 0x1f; }
    size_t k = 1;
    for (; k <= static_cast<size_t>(n) && i + k < name.size(); ++k) cp = (cp << 6) | (uint8_t(name[i + k]) & 0x3f);
    i += k;
    ++chars;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '<' || cp == '>') bad = true;
  }
  // The length is reported before a bad character when a name has both problems.
  if (chars > 60)
    return base::Fail(Invalid(fmt::format("the instance name must be at most {} characters", 60)).WithHttpStatus(400));
  if (bad)
    return base::Fail(Invalid("the instance name cannot contain < > or control characters").WithHttpStatus(400));
  return {};
}

}  // namespace brevane::api
