// CSS backslash escapes can spell every forbidden word and address (\75rl( is url(), so a logo
// whose style text holds one is refused, in a <style> element and in a style attribute alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/logo_check.h"

namespace brevane::api {
namespace {

std::string Svg(const std::string& inner) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">" + inner + "</svg>";
}

TEST(LogoCSSTest, BackslashEscapesAreRefused) {
  const std::vector<std::string> hostile = {
      Svg("<style>rect{fill:\\75rl(https://evil.example/a)}</style><rect/>"),
      Svg("<style>@\\69mport 'https://evil.example/x.css';</style>"),
      Svg("<rect style=\"fill:\\75 rl(https://evil.example/a)\"/>"),
      Svg("<rect style=\"background:u\\rl(//evil.example/a)\"/>"),
      Svg("<style>a{width:expr\\65ssion(1)}</style>"),
  };
  for (const std::string& svg : hostile) {
    auto got = CheckLogo(svg);
    ASSERT_FALSE(got.has_value()) << svg;
    EXPECT_EQ(got.error().Message(), "the SVG has a style with a backslash escape") << svg;
  }
  // Plain styles still pass.
  auto ok = CheckLogo(Svg("<style>.a{fill:url(#g)}</style><rect class=\"a\" style=\"fill:#123\"/>"));
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

}  // namespace
}  // namespace brevane::api
