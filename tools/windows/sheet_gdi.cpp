// The contact sheet drawn with Windows' own GDI: thumbnails scaled by StretchDIBits in its
// halftone mode, text in the system's sans-serif face (Segoe UI, or what the system puts in its
// place), the PNG file written as `frames` writes its pictures.
#include <windows.h>

#include <cmath>

#include "tools/output.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

// Draws a contact sheet into a 32-bit bitmap in memory and hands its pixels to the PNG encoder.
// The constructor sets up the device context, bitmap, background and fonts; the drawing methods
// then paint into that bitmap in call order, so later ones cover earlier ones. A failed drawing
// call does not stop the sheet: it clears a shared flag, which is tested only when the sheet is
// written.
BITMAPINFO TopDown(int32_t width, int32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

HFONT Font(int pixels) {
  // A negative height asks GDI for the character height, not the taller cell height that includes
  // internal leading.
  return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                     VARIABLE_PITCH | FF_SWISS, L"Segoe UI");
}

// Rounds to the nearest pixel, halves away from zero: 10.5 gives 11, where a plain cast would give
// 10.
int Pixel(double at) { return int(std::lround(at)); }

class GdiCanvas : public SheetCanvas {
 public:
  GdiCanvas(int width, int height) : width_(width), height_(height) {
    dc_ = CreateCompatibleDC(nullptr);
    const BITMAPINFO info = TopDown(width, height);
    // GDI allocates the pixel memory and points bits_ at it; it belongs to the bitmap and goes
    // when that is deleted.
    bitmap_ = dc_ ? CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0) : nullptr;
    if (bitmap_ == nullptr || bits_ == nullptr) {
      // The destructor does not run when a constructor throws, so whatever was made so far is
      // freed here.
      Release();
      throw Failure(kExitIo, "cannot make a contact sheet of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels");
    }
    previous_ = SelectObject(dc_, bitmap_);
    HBRUSH background = CreateSolidBrush(RGB(31, 31, 31));
    const RECT all{0, 0, width, height};
    ok_ = FillRect(dc_, &all, background) != 0;
    DeleteObject(background);
    title_ = Font(14);
    label_ = Font(12);
    SetBkMode(dc_, TRANSPARENT);
    // The y given for text is its baseline, not its top edge.
    SetTextAlign(dc_, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
  }
  ~GdiCanvas() override { Release(); }

  void Title(const std::string& text, double x, double y) override {
    Text(text, x, y, title_, RGB(242, 242, 242));
  }

  void Picture(const uint8_t* bgra, int32_t width, int32_t height, double x, double y,
               int tileWidth, int tileHeight) override {
    // Halftone averages the source pixels each target pixel covers; the brush origin is reset
    // after choosing it, as the mode asks.
    SetStretchBltMode(dc_, HALFTONE);
    SetBrushOrgEx(dc_, 0, 0, nullptr);
    const BITMAPINFO info = TopDown(width, height);
    // The call stands before `&& ok_`, so the picture is drawn even after an earlier failure, and
    // a success cannot set the flag back to true.
    ok_ = StretchDIBits(dc_, Pixel(x), Pixel(y), tileWidth, tileHeight, 0, 0, width, height, bgra,
                        &info, DIB_RGB_COLORS, SRCCOPY) != 0 &&
          ok_;
  }

  void Label(const std::string& text, double x, double y) override {
    Text(text, x, y, label_, RGB(230, 230, 230));
  }

  void Write(OutputFile& out) override {
    // GDI may batch drawing calls; they must be finished before the pixels are read directly
    // through bits_.
    GdiFlush();
    if (!ok_) throw Failure(kExitIo, "cannot draw the contact sheet: GDI failed");
    // Rows of 32-bit pixels need no padding, so the stride is four bytes a pixel: 400 for a width
    // of 100.
    const std::vector<uint8_t> png =
        EncodePng(static_cast<const uint8_t*>(bits_), width_, height_, size_t(width_) * 4);
    out.Write(png.data(), png.size());
  }

 private:
  void Text(const std::string& text, double x, double y, HFONT font, COLORREF color) {
    const std::u16string wide = hostkit::PathToUtf16(text);
    const HGDIOBJ was = SelectObject(dc_, font);
    SetTextColor(dc_, color);
    ok_ = TextOutW(dc_, Pixel(x), Pixel(y), reinterpret_cast<const wchar_t*>(wide.c_str()),
                   int(wide.size())) &&
          ok_;
    // Leaves neither font selected, so that Release can delete both.
    SelectObject(dc_, was);
  }

  void Release() {
    // A bitmap cannot be deleted properly while selected into a device context, so the original
    // one goes back first.
    if (dc_ && previous_) SelectObject(dc_, previous_);
    for (HGDIOBJ object : {HGDIOBJ(bitmap_), HGDIOBJ(title_), HGDIOBJ(label_)})
      if (object) DeleteObject(object);
    if (dc_) DeleteDC(dc_);
    dc_ = nullptr, bitmap_ = nullptr, title_ = label_ = nullptr, previous_ = nullptr;
  }

  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  HFONT title_ = nullptr, label_ = nullptr;
  void* bits_ = nullptr;
  bool ok_ = true;
};

}  // namespace

std::unique_ptr<SheetCanvas> MakeSheetCanvas(int width, int height) {
  return std::make_unique<GdiCanvas>(width, height);
}

}  // namespace tool
