// The contact sheet drawn with cairo: thumbnails scaled with its good filter, text in DejaVu Sans
// through fontconfig, the PNG file written by cairo.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "tools/output.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

// Text that cairo accepts: it draws nothing more once it has met a string that is not UTF-8,
// and file names are bytes. Each byte outside a well-formed sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (length > 1) {
      // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
      const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      if (i + length > size || p[i + 1] < low || p[i + 1] > high) length = 0;
      for (size_t k = 2; length && k < length; ++k)
        if ((p[i + k] & 0xC0) != 0x80) length = 0;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Cairo and fontconfig keep caches for the life of the process; let them go when the sheet is
// done so that a leak checker sees only real leaks.
struct CairoStatics {
  ~CairoStatics() {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

struct CairoSurface {
  cairo_surface_t* s;
  ~CairoSurface() { cairo_surface_destroy(s); }
};
struct CairoContext {
  cairo_t* c;
  ~CairoContext() { cairo_destroy(c); }
};

class CairoCanvas : public SheetCanvas {
 public:
  CairoCanvas(int width, int height)
      : sheet_{cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)},
        cr_{cairo_create(sheet_.s)} {
    if (cairo_status(cr_.c) != CAIRO_STATUS_SUCCESS) {
      throw Failure(kExitIo, "cannot make a contact sheet of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels");
    }
    cairo_set_source_rgb(cr_.c, 0.12, 0.12, 0.12);
    cairo_paint(cr_.c);
  }

  void Title(const std::string& text, double x, double y) override {
    cairo_select_font_face(cr_.c, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr_.c, 0.95, 0.95, 0.95);
    cairo_set_font_size(cr_.c, 14);
    cairo_move_to(cr_.c, x, y);
    cairo_show_text(cr_.c, ValidUtf8(text).c_str());
    cairo_set_font_size(cr_.c, 12);
  }

  void Picture(const uint8_t* bgra, int32_t width, int32_t height, double x, double y,
               int tileWidth, int tileHeight) override {
    // BGRA bytes are cairo's RGB24 on a little-endian machine (the top byte is ignored); cairo
    // only reads a source.
    CairoSurface picture{cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(bgra), CAIRO_FORMAT_RGB24, width, height, width * 4)};
    cairo_save(cr_.c);
    cairo_translate(cr_.c, x, y);
    cairo_scale(cr_.c, double(tileWidth) / width, double(tileHeight) / height);
    cairo_set_source_surface(cr_.c, picture.s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_.c), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr_.c), CAIRO_EXTEND_PAD);  // crisp edges
    // A padded source reaches to infinity: fill only the tile, or the last frame covers the sheet.
    cairo_rectangle(cr_.c, 0, 0, width, height);
    cairo_fill(cr_.c);
    cairo_restore(cr_.c);
  }

  void Label(const std::string& text, double x, double y) override {
    cairo_set_source_rgb(cr_.c, 0.9, 0.9, 0.9);
    cairo_move_to(cr_.c, x, y);
    cairo_show_text(cr_.c, text.c_str());
  }

  void Write(OutputFile& out) override {
    if (cairo_status(cr_.c) != CAIRO_STATUS_SUCCESS) {
      throw Failure(kExitIo, std::string("cannot draw the contact sheet: ") +
                                 cairo_status_to_string(cairo_status(cr_.c)));
    }
    cairo_surface_flush(sheet_.s);
    const cairo_status_t wrote = cairo_surface_write_to_png_stream(
        sheet_.s,
        [](void* f, const unsigned char* data, unsigned size) {
          return static_cast<OutputFile*>(f)->TryWrite(data, size) == int64_t(size)
                     ? CAIRO_STATUS_SUCCESS
                     : CAIRO_STATUS_WRITE_ERROR;
        },
        &out);
    if (wrote != CAIRO_STATUS_SUCCESS || out.failed()) out.Fail("cannot write");
  }

 private:
  CairoStatics statics_;  // outlives the surfaces below
  CairoSurface sheet_;
  CairoContext cr_;
};

}  // namespace

std::unique_ptr<SheetCanvas> MakeSheetCanvas(int width, int height) {
  return std::make_unique<CairoCanvas>(width, height);
}

}  // namespace tool
