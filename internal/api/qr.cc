// QR codes of enrolment URLs as PNG images (libqrencode, libpng).

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "internal/api/internal.h"

namespace brevane::api {

// Turns a text into a QR code and draws it into an in-memory PNG, one greyscale row at a time. The
// module grid from libqrencode is scaled up and framed by a white border, and libpng appends its
// output to the returned string. A failure in either library gives nullopt, after libpng's
// structures are freed.
std::optional<std::string> QRCodePNG(std::string_view text) {
  constexpr int kScale = 6, kQuiet = 4;
  std::string in(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(in.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                      &QRcode_free);
  if (!qr) return std::nullopt;
  // The border is added on both sides: a code 21 modules wide becomes 29 modules, so 174 pixels.
  const int modules = qr->width + 2 * kQuiet;
  const int size = modules * kScale;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string out;
  std::vector<png_byte> row(static_cast<size_t>(size));
  // libpng reports errors by jumping back here, so out and row are constructed before this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    // Pixels 0 to 23 give -4 to -1, the border; pixel 24 gives module 0.
    const int my = y / kScale - kQuiet;
    for (int x = 0; x < size; ++x) {
      const int mx = x / kScale - kQuiet;
      // The range tests come first to keep the index inside data; only the lowest bit holds the
      // colour.
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace brevane::api
