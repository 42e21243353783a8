// The question window and the message window on X11. libX11 (and libXft for
// smooth text, when present) is opened at run time: without a display or
// without the libraries the window answers -2 at once and the callers fall
// back to standard error.
//
// A display that goes away while the window is up makes Xlib call its I/O
// error handler, whose default ends the process. Ours jumps back out of the
// library instead, so every call into X happens below one setjmp, in frames
// that hold nothing that needs destroying; the window's state lives in one
// plain record allocated before it.
#include <dlfcn.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/x11_posix.h"

namespace tovelmark {

namespace x11 {

namespace {

template <typename T>
bool find_symbol(void* library, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  return *out != nullptr;
}

bool load_xlib(void* lib, Library* x) {
  bool ok = true;
  ok &= find_symbol(lib, "XOpenDisplay", &x->OpenDisplay);
  ok &= find_symbol(lib, "XCloseDisplay", &x->CloseDisplay);
  ok &= find_symbol(lib, "XDefaultScreen", &x->DefaultScreen);
  ok &= find_symbol(lib, "XRootWindow", &x->RootWindow);
  ok &= find_symbol(lib, "XDefaultVisual", &x->DefaultVisual);
  ok &= find_symbol(lib, "XDefaultColormap", &x->DefaultColormap);
  ok &= find_symbol(lib, "XDisplayWidth", &x->DisplayWidth);
  ok &= find_symbol(lib, "XDisplayHeight", &x->DisplayHeight);
  ok &= find_symbol(lib, "XCreateSimpleWindow", &x->CreateSimpleWindow);
  ok &= find_symbol(lib, "XDestroyWindow", &x->DestroyWindow);
  ok &= find_symbol(lib, "XSelectInput", &x->SelectInput);
  ok &= find_symbol(lib, "XMapRaised", &x->MapRaised);
  ok &= find_symbol(lib, "XInternAtom", &x->InternAtom);
  ok &= find_symbol(lib, "XSetWMProtocols", &x->SetWMProtocols);
  ok &= find_symbol(lib, "XSetWMNormalHints", &x->SetWMNormalHints);
  ok &= find_symbol(lib, "XSetWMHints", &x->SetWMHints);
  ok &= find_symbol(lib, "XSetClassHint", &x->SetClassHint);
  ok &= find_symbol(lib, "XStoreName", &x->StoreName);
  ok &= find_symbol(lib, "XChangeProperty", &x->ChangeProperty);
  ok &= find_symbol(lib, "XCreateGC", &x->CreateGC);
  ok &= find_symbol(lib, "XFreeGC", &x->FreeGC);
  ok &= find_symbol(lib, "XSetForeground", &x->SetForeground);
  ok &= find_symbol(lib, "XSetLineAttributes", &x->SetLineAttributes);
  ok &= find_symbol(lib, "XSetDashes", &x->SetDashes);
  ok &= find_symbol(lib, "XFillRectangle", &x->FillRectangle);
  ok &= find_symbol(lib, "XDrawRectangle", &x->DrawRectangle);
  ok &= find_symbol(lib, "XFillPolygon", &x->FillPolygon);
  ok &= find_symbol(lib, "XAllocColor", &x->AllocColor);
  ok &= find_symbol(lib, "XNextEvent", &x->NextEvent);
  ok &= find_symbol(lib, "XFlush", &x->Flush);
  ok &= find_symbol(lib, "XSync", &x->Sync);
  ok &= find_symbol(lib, "XLookupKeysym", &x->LookupKeysym);
  ok &= find_symbol(lib, "XQueryKeymap", &x->QueryKeymap);
  ok &= find_symbol(lib, "XSetInputFocus", &x->SetInputFocus);
  ok &= find_symbol(lib, "XSendEvent", &x->SendEvent);
  ok &= find_symbol(lib, "XSetErrorHandler", &x->SetErrorHandler);
  ok &= find_symbol(lib, "XSetIOErrorHandler", &x->SetIOErrorHandler);
  ok &= find_symbol(lib, "XLoadQueryFont", &x->LoadQueryFont);
  ok &= find_symbol(lib, "XFreeFont", &x->FreeFont);
  ok &= find_symbol(lib, "XSetFont", &x->SetFont);
  ok &= find_symbol(lib, "XDrawString16", &x->DrawString16);
  ok &= find_symbol(lib, "XTextWidth16", &x->TextWidth16);
  ok &= find_symbol(lib, "XGetDefault", &x->GetDefault);
  find_symbol(lib, "XkbSetDetectableAutoRepeat", &x->XkbSetDetectableAutoRepeat);
  return ok;
}

void load_xft(Library* x) {
  void* lib = dlopen("libXft.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  Library xft{};
  bool ok = true;
  ok &= find_symbol(lib, "XftFontOpenName", &xft.XftFontOpenName);
  ok &= find_symbol(lib, "XftFontClose", &xft.XftFontClose);
  ok &= find_symbol(lib, "XftDrawCreate", &xft.XftDrawCreate);
  ok &= find_symbol(lib, "XftDrawDestroy", &xft.XftDrawDestroy);
  ok &= find_symbol(lib, "XftColorAllocValue", &xft.XftColorAllocValue);
  ok &= find_symbol(lib, "XftColorFree", &xft.XftColorFree);
  ok &= find_symbol(lib, "XftDrawStringUtf8", &xft.XftDrawStringUtf8);
  ok &= find_symbol(lib, "XftTextExtentsUtf8", &xft.XftTextExtentsUtf8);
  if (!ok) return;  // the library stays loaded, unused
  x->XftFontOpenName = xft.XftFontOpenName;
  x->XftFontClose = xft.XftFontClose;
  x->XftDrawCreate = xft.XftDrawCreate;
  x->XftDrawDestroy = xft.XftDrawDestroy;
  x->XftColorAllocValue = xft.XftColorAllocValue;
  x->XftColorFree = xft.XftColorFree;
  x->XftDrawStringUtf8 = xft.XftDrawStringUtf8;
  x->XftTextExtentsUtf8 = xft.XftTextExtentsUtf8;
}

}  // namespace

const Library* load_library() {
  // Loaded once and never unloaded: the libraries keep caches of their own
  // that outlive any one window.
  static const Library* loaded = [] {
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return static_cast<const Library*>(nullptr);
    static Library x{};
    if (!load_xlib(lib, &x)) return static_cast<const Library*>(nullptr);
    load_xft(&x);
    return static_cast<const Library*>(&x);
  }();
  return loaded;
}

}  // namespace x11

namespace {

using namespace x11;

constexpr int kMaxButtons = 4;
constexpr size_t kMaxTextBytes = 8192;
constexpr size_t kMaxLabelBytes = 256;
constexpr int kMaxLines = 512;
constexpr uint32_t kReplacement = 0xFFFD;

// Sizes at 96 dots per inch; everything is scaled for denser screens.
constexpr int kWidth = 560;
constexpr int kMargin = 24;
constexpr int kTextTop = 20;
constexpr int kMessageHeight = 180;
constexpr int kButtonGap = 40;
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 32;
constexpr int kButtonSpacing = 12;
constexpr int kBottomMargin = 28;
constexpr int kFontPixels = 12;
constexpr int kIconSize = 32;
constexpr int kIconGap = 12;

enum Paint : int {
  PAINT_WINDOW,
  PAINT_FOOTER,
  PAINT_SEPARATOR,
  PAINT_TEXT,
  PAINT_FACE,
  PAINT_BORDER,
  PAINT_FACE_HOVER,
  PAINT_BORDER_HOVER,
  PAINT_FACE_PRESSED,
  PAINT_BORDER_PRESSED,
  PAINT_WARNING,
  PAINT_COUNT
};

constexpr unsigned kPaintRgb[PAINT_COUNT] = {
    0xffffff,  // window
    0xf0f0f0,  // footer band behind the buttons
    0xdfdfdf,  // its top line
    0x1b1b1b,  // text
    0xe1e1e1,  // button face
    0xadadad,  // button border
    0xe5f1fb,  // face under the pointer, and of the focused button
    0x0078d7,  // border under the pointer, and of the focused button
    0xcce4f7,  // face while pressed
    0x005499,  // border while pressed
    0xf2c811,  // the warning sign
};

struct Line {
  uint32_t start;
  uint32_t length;
  int indent;  // pixels
};

struct Label {
  char text[kMaxLabelBytes];
  int length;
  int width;
};

// Everything one window needs, in one plain record (see the top of the file).
struct Dialog {
  // What to show.
  char title[kMaxLabelBytes];
  char text[kMaxTextBytes + 4];
  uint32_t text_length;
  Label labels[kMaxButtons];
  int count;
  bool warning_icon;
  bool core_fonts_only;

  // The connection and the resources made on it.
  const Library* x;
  Display* dpy;
  int screen;
  Window root;
  Visual* visual;
  Colormap colormap;
  Window window;
  GC gc;
  XftFont* xft;
  XftDraw* draw;
  XftColor xft_text;
  bool xft_text_allocated;
  XFontStruct* core;
  bool core_two_byte;
  unsigned long paint[PAINT_COUNT];
  Atom wm_protocols;
  Atom wm_delete;

  // Measures and layout.
  double scale;
  int ascent;
  int descent;
  int line_height;
  int advance_ascii[128];
  Line lines[kMaxLines];
  int line_count;
  int width;
  int height;
  int text_x;
  int text_y;
  int text_width;
  int text_bottom;
  int footer_y;
  int button_x[kMaxButtons];
  int button_y;
  int button_height;

  // Interaction.
  int focus;
  int hover;
  int pressed;
  unsigned char stale_keys[32];
  bool mapped;
  bool done;
  bool display_lost;
  Dialog* next_abandoned;
  int result;
};

// Rounds half away from zero.
int px(const Dialog* d, int value) {
  double v = value * d->scale;
  return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5);
}

// ---------------------------------------------------------------------------
// Text: valid UTF-8 in, one code point at a time.

uint32_t decode_utf8(const unsigned char* s, size_t n, size_t* i) {
  unsigned char c = s[*i];
  if (c < 0x80) {
    ++*i;
    return c;
  }
  int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
  if (extra < 0) {
    ++*i;
    return kReplacement;
  }
  uint32_t cp = c & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
  for (int k = 1; k <= extra; ++k) {
    if (*i + static_cast<size_t>(k) >= n || (s[*i + static_cast<size_t>(k)] & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    cp = cp << 6 | (s[*i + static_cast<size_t>(k)] & 0x3F);
  }
  bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += static_cast<size_t>(extra) + 1;
  return cp;
}

int encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Copies text that may hold anything into valid UTF-8 that the fonts can
// draw: broken sequences and control characters become U+FFFD, tabs become
// spaces, carriage returns go; line feeds stay. Cut at a character boundary
// when it does not fit. The length written.
uint32_t clean_text(const char* in, char* out, size_t capacity) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in ? in : "");
  size_t n = std::strlen(reinterpret_cast<const char*>(s));
  size_t i = 0;
  size_t used = 0;
  while (i < n) {
    uint32_t cp = decode_utf8(s, n, &i);
    if (cp == '\r') continue;
    if (cp == '\t') cp = ' ';
    if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp < 0xA0)) cp = kReplacement;
    char bytes[4];
    int k = encode_utf8(cp, bytes);
    if (used + static_cast<size_t>(k) > capacity) break;
    std::memcpy(out + used, bytes, static_cast<size_t>(k));
    used += static_cast<size_t>(k);
  }
  out[used] = '\0';
  return static_cast<uint32_t>(used);
}

// ---------------------------------------------------------------------------
// Fonts: Xft when the library is there, else the server's own fonts.

XChar2b core_char(const Dialog* d, uint32_t cp) {
  if (cp > 0xFFFF || (!d->core_two_byte && cp > 0xFF)) cp = '?';
  return XChar2b{static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp & 0xFF)};
}

int measure_one(const Dialog* d, const unsigned char* bytes, int n, uint32_t cp) {
  if (d->xft) {
    XGlyphInfo info{};
    d->x->XftTextExtentsUtf8(d->dpy, d->xft, bytes, n, &info);
    return info.xOff;
  }
  XChar2b c = core_char(d, cp);
  return d->x->TextWidth16(d->core, &c, 1);
}

int advance(Dialog* d, const unsigned char* bytes, int n, uint32_t cp) {
  if (cp < 128) {
    if (d->advance_ascii[cp] < 0) d->advance_ascii[cp] = measure_one(d, bytes, n, cp);
    return d->advance_ascii[cp];
  }
  return measure_one(d, bytes, n, cp);
}

int text_width(Dialog* d, const char* text, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  int width = 0;
  for (size_t i = 0; i < n;) {
    size_t start = i;
    uint32_t cp = decode_utf8(s, n, &i);
    width += advance(d, s + start, static_cast<int>(i - start), cp);
  }
  return width;
}

bool open_fonts(Dialog* d) {
  const Library& x = *d->x;
  if (x.XftFontOpenName && !d->core_fonts_only) {
    char name[64];
    std::snprintf(name, sizeof name, "sans-serif:pixelsize=%d", px(d, kFontPixels));
    d->xft = x.XftFontOpenName(d->dpy, d->screen, name);
    if (d->xft) {
      d->ascent = d->xft->ascent;
      d->descent = d->xft->descent;
      return true;
    }
  }
  // The misc-fixed family comes with every X server installation that has
  // fonts at all; "fixed" is built into the server.
  char sized[96];
  std::snprintf(sized, sizeof sized, "-misc-fixed-medium-r-*--%d-*-*-*-*-*-iso10646-1", d->scale >= 1.5 ? 20 : 13);
  for (const char* name : {static_cast<const char*>(sized), "-*-*-medium-r-normal--13-*-*-*-*-*-iso10646-1", "fixed"}) {
    d->core = x.LoadQueryFont(d->dpy, name);
    if (d->core) break;
  }
  if (!d->core) return false;
  d->core_two_byte = d->core->max_byte1 > 0;
  d->ascent = d->core->ascent;
  d->descent = d->core->descent;
  return true;
}

void draw_text(Dialog* d, int x, int baseline, const char* text, size_t n) {
  if (n == 0) return;
  if (d->xft) {
    d->x->XftDrawStringUtf8(d->draw, &d->xft_text, d->xft, x, baseline, reinterpret_cast<const unsigned char*>(text),
                            static_cast<int>(n));
    return;
  }
  XChar2b chars[256];
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    int k = 0;
    while (i < n && k < 256) chars[k++] = core_char(d, decode_utf8(s, n, &i));
    d->x->SetForeground(d->dpy, d->gc, d->paint[PAINT_TEXT]);
    d->x->DrawString16(d->dpy, d->window, d->gc, x, baseline, chars, k);
    for (int c = 0; c < k; ++c) x += d->x->TextWidth16(d->core, &chars[c], 1);
  }
}

// ---------------------------------------------------------------------------
// Layout.

void add_line(Dialog* d, size_t start, size_t end, int indent) {
  if (d->line_count >= kMaxLines) return;
  d->lines[d->line_count++] = Line{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), indent};
}

// Breaks the text into lines no wider than the text area: at line feeds, at
// the last space that fits (or after a "/" or "-", for paths and addresses),
// and inside a word that is wider than a line on its own, so nothing is ever
// cut off at the side. A paragraph that begins with spaces keeps that indent
// on the lines it wraps onto.
void wrap_text(Dialog* d) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(d->text);
  const size_t n = d->text_length;
  size_t line_start = 0;
  size_t break_end = SIZE_MAX;  // where the line would end at the last break
  size_t break_next = 0;        // and where the next one would begin
  int width = 0;
  int width_to_next = 0;
  int indent = 0;       // of the paragraph's wrapped lines
  int line_indent = 0;  // of the line being filled
  bool leading = true;  // only spaces so far in the paragraph
  for (size_t i = 0; i < n;) {
    size_t start = i;
    uint32_t cp = decode_utf8(s, n, &i);
    if (cp == '\n') {
      add_line(d, line_start, start, line_indent);
      line_start = i;
      break_end = SIZE_MAX;
      width = indent = line_indent = 0;
      leading = true;
      continue;
    }
    int w = advance(d, s + start, static_cast<int>(i - start), cp);
    if (leading && cp != ' ') {
      leading = false;
      if (width < d->text_width / 2) indent = width;
    }
    if (width + w > d->text_width - line_indent && break_end != SIZE_MAX) {
      add_line(d, line_start, break_end, line_indent);
      line_start = break_next;
      width -= width_to_next;
      break_end = SIZE_MAX;
      line_indent = indent;
    }
    if (width + w > d->text_width - line_indent && start > line_start) {
      add_line(d, line_start, start, line_indent);
      line_start = start;
      width = 0;
      line_indent = indent;
    }
    width += w;
    if (leading) continue;
    if (cp == ' ') {
      break_end = start;
      break_next = i;
      width_to_next = width;
    } else if (cp == '/' || cp == '-') {
      break_end = break_next = i;
      width_to_next = width;
    }
  }
  add_line(d, line_start, n, line_indent);
}

void lay_out(Dialog* d, int screen_height) {
  d->width = px(d, kWidth);
  d->text_y = px(d, kTextTop);
  d->text_x = px(d, kMargin) + (d->warning_icon ? px(d, kIconSize + kIconGap) : 0);
  d->text_width = d->width - d->text_x - px(d, kMargin);
  d->line_height = d->ascent + d->descent + px(d, 3);
  for (int& a : d->advance_ascii) a = -1;

  // Buttons: right-aligned, button 0 leftmost, each at least the standard
  // width and wide enough for its label.
  d->button_height = px(d, kButtonHeight);
  int right = d->width - px(d, kMargin);
  for (int i = d->count - 1; i >= 0; --i) {
    Label& label = d->labels[i];
    int w = text_width(d, label.text, static_cast<size_t>(label.length)) + px(d, 24);
    if (w < px(d, kButtonWidth)) w = px(d, kButtonWidth);
    label.width = w;
    d->button_x[i] = right - w;
    right = d->button_x[i] - px(d, kButtonSpacing);
  }
  if (right < px(d, kMargin) - px(d, kButtonSpacing)) {
    // Labels too wide for the standard width: widen the window.
    int extra = px(d, kMargin) - px(d, kButtonSpacing) - right;
    d->width += extra;
    d->text_width += extra;
    for (int i = 0; i < d->count; ++i) d->button_x[i] += extra;
  }

  wrap_text(d);
  int text_height = d->line_count * d->line_height;
  int area = d->warning_icon ? std::max(px(d, kIconSize), text_height) : std::max(px(d, kMessageHeight), text_height);
  int gap = d->warning_icon ? px(d, 28) : px(d, kButtonGap);
  d->button_y = d->text_y + area + gap;
  d->height = d->button_y + d->button_height + (d->warning_icon ? px(d, 16) : px(d, kBottomMargin));
  // A text taller than the screen is cut at the last line that fits.
  int limit = screen_height - px(d, 60);
  if (d->height > limit && limit > px(d, 200)) {
    int over = d->height - limit;
    d->height = limit;
    d->button_y -= over;
  }
  d->footer_y = d->button_y - px(d, 14);
  d->text_bottom = d->footer_y - px(d, 4);
}

// ---------------------------------------------------------------------------
// Drawing.

void fill(Dialog* d, int paint, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  d->x->SetForeground(d->dpy, d->gc, d->paint[paint]);
  d->x->FillRectangle(d->dpy, d->window, d->gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

void frame(Dialog* d, int paint, int x, int y, int w, int h, int thickness) {
  for (int t = 0; t < thickness; ++t) {
    d->x->SetForeground(d->dpy, d->gc, d->paint[paint]);
    d->x->DrawRectangle(d->dpy, d->window, d->gc, x + t, y + t, static_cast<unsigned>(w - 1 - 2 * t),
                        static_cast<unsigned>(h - 1 - 2 * t));
  }
}

void draw_warning_icon(Dialog* d) {
  const int x = px(d, kMargin);
  const int y = d->text_y;
  const int s = px(d, kIconSize);
  XPoint points[3] = {{static_cast<short>(x + s / 2), static_cast<short>(y + 1)},
                      {static_cast<short>(x + s - 1), static_cast<short>(y + s - 3)},
                      {static_cast<short>(x), static_cast<short>(y + s - 3)}};
  d->x->SetForeground(d->dpy, d->gc, d->paint[PAINT_WARNING]);
  d->x->FillPolygon(d->dpy, d->window, d->gc, points, 3, kComplex, kCoordModeOrigin);
  const int bar = std::max(2, s / 10);
  fill(d, PAINT_TEXT, x + s / 2 - bar / 2, y + s * 10 / 32, bar, s * 11 / 32);
  fill(d, PAINT_TEXT, x + s / 2 - bar / 2, y + s * 23 / 32, bar, bar);
}

void draw_button(Dialog* d, int i) {
  const int x = d->button_x[i];
  const int y = d->button_y;
  const int w = d->labels[i].width;
  const int h = d->button_height;
  int face = PAINT_FACE;
  int border = PAINT_BORDER;
  int thickness = 1;
  if (d->pressed == i && d->hover == i) {
    face = PAINT_FACE_PRESSED;
    border = PAINT_BORDER_PRESSED;
  } else if (d->hover == i || d->focus == i) {
    face = PAINT_FACE_HOVER;
    border = PAINT_BORDER_HOVER;
  }
  if (d->focus == i) thickness = 2;
  fill(d, face, x, y, w, h);
  frame(d, border, x, y, w, h, thickness);
  if (d->focus == i) {
    // The keyboard focus: a dotted line inside the border.
    const int inset = px(d, 4);
    d->x->SetLineAttributes(d->dpy, d->gc, 1, kLineOnOffDash, kCapButt, kJoinMiter);
    frame(d, PAINT_TEXT, x + inset, y + inset, w - 2 * inset, h - 2 * inset, 1);
    d->x->SetLineAttributes(d->dpy, d->gc, 1, kLineSolid, kCapButt, kJoinMiter);
  }
  const Label& label = d->labels[i];
  int text_x = x + (w - text_width(d, label.text, static_cast<size_t>(label.length))) / 2;
  int baseline = y + (h - d->ascent - d->descent) / 2 + d->ascent;
  draw_text(d, text_x, baseline, label.text, static_cast<size_t>(label.length));
}

void draw_all(Dialog* d) {
  fill(d, PAINT_WINDOW, 0, 0, d->width, d->footer_y);
  fill(d, PAINT_FOOTER, 0, d->footer_y, d->width, d->height - d->footer_y);
  fill(d, PAINT_SEPARATOR, 0, d->footer_y, d->width, 1);
  if (d->warning_icon) draw_warning_icon(d);
  for (int k = 0; k < d->line_count; ++k) {
    int top = d->text_y + k * d->line_height;
    if (top + d->ascent + d->descent > d->text_bottom) break;
    const Line& line = d->lines[k];
    draw_text(d, d->text_x + line.indent, top + d->ascent, d->text + line.start, line.length);
  }
  for (int i = 0; i < d->count; ++i) draw_button(d, i);
  d->x->Flush(d->dpy);
}

// ---------------------------------------------------------------------------
// The window and its events.

unsigned long allocate_paint(Dialog* d, unsigned rgb) {
  XColor color{};
  color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
  color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
  color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  if (d->x->AllocColor(d->dpy, d->colormap, &color)) return color.pixel;
  return rgb;  // right for the true-colour screens of today
}

bool allocate_paints(Dialog* d) {
  for (int p = 0; p < PAINT_COUNT; ++p) d->paint[p] = allocate_paint(d, kPaintRgb[p]);
  if (!d->xft) return true;
  d->draw = d->x->XftDrawCreate(d->dpy, d->window, d->visual, d->colormap);
  if (!d->draw) return false;
  const unsigned rgb = kPaintRgb[PAINT_TEXT];
  XRenderColor text{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                    static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
                    static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
  d->xft_text_allocated = d->x->XftColorAllocValue(d->dpy, d->visual, d->colormap, &text, &d->xft_text) != 0;
  return d->xft_text_allocated;
}

void set_properties(Dialog* d) {
  const Library& x = *d->x;
  x.StoreName(d->dpy, d->window, d->title);
  Atom utf8 = x.InternAtom(d->dpy, "UTF8_STRING", 0);
  x.ChangeProperty(d->dpy, d->window, x.InternAtom(d->dpy, "_NET_WM_NAME", 0), utf8, 8, kPropModeReplace,
                   reinterpret_cast<const unsigned char*>(d->title), static_cast<int>(std::strlen(d->title)));
  long type = static_cast<long>(x.InternAtom(d->dpy, "_NET_WM_WINDOW_TYPE_DIALOG", 0));
  x.ChangeProperty(d->dpy, d->window, x.InternAtom(d->dpy, "_NET_WM_WINDOW_TYPE", 0), kXA_ATOM, 32, kPropModeReplace,
                   reinterpret_cast<const unsigned char*>(&type), 1);
  long pid = static_cast<long>(getpid());
  x.ChangeProperty(d->dpy, d->window, x.InternAtom(d->dpy, "_NET_WM_PID", 0), kXA_CARDINAL, 32, kPropModeReplace,
                   reinterpret_cast<const unsigned char*>(&pid), 1);
  char res_name[] = "tovelmark";
  char res_class[] = "Tovelmark";
  XClassHint class_hint{res_name, res_class};
  x.SetClassHint(d->dpy, d->window, &class_hint);
  XWMHints wm_hints{};
  wm_hints.flags = kInputHint;
  wm_hints.input = 1;
  x.SetWMHints(d->dpy, d->window, &wm_hints);
  // A fixed size, where the window manager is told to put it.
  XSizeHints size{};
  size.flags = kPPosition | kUSPosition | kPSize | kPMinSize | kPMaxSize;
  size.width = size.min_width = size.max_width = d->width;
  size.height = size.min_height = size.max_height = d->height;
  x.SetWMNormalHints(d->dpy, d->window, &size);
  d->wm_protocols = x.InternAtom(d->dpy, "WM_PROTOCOLS", 0);
  d->wm_delete = x.InternAtom(d->dpy, "WM_DELETE_WINDOW", 0);
  x.SetWMProtocols(d->dpy, d->window, &d->wm_delete, 1);
}

// Takes the keyboard once the window is on screen; asks the window manager
// to bring it to the front as well.
void take_focus(Dialog* d) {
  const Library& x = *d->x;
  x.SetInputFocus(d->dpy, d->window, kRevertToParent, 0);
  XEvent activate{};
  activate.xclient.type = kClientMessage;
  activate.xclient.window = d->window;
  activate.xclient.message_type = x.InternAtom(d->dpy, "_NET_ACTIVE_WINDOW", 0);
  activate.xclient.format = 32;
  activate.xclient.data.l[0] = 1;  // from an application
  x.SendEvent(d->dpy, d->root, 0, kSubstructureRedirectMask | kSubstructureNotifyMask, &activate);
  // Keys held down while the window appeared (the Enter that opened the
  // document, say) belong to another window: ignored until released.
  x.QueryKeymap(d->dpy, reinterpret_cast<char*>(d->stale_keys));
  x.Flush(d->dpy);
}

int button_at(const Dialog* d, int x, int y) {
  if (y < d->button_y || y >= d->button_y + d->button_height) return -1;
  for (int i = 0; i < d->count; ++i)
    if (x >= d->button_x[i] && x < d->button_x[i] + d->labels[i].width) return i;
  return -1;
}

void finish(Dialog* d, int result) {
  d->result = result;
  d->done = true;
}

void on_key_press(Dialog* d, XKeyEvent* key) {
  unsigned code = key->keycode & 0xFF;
  if (d->stale_keys[code / 8] & (1u << (code % 8))) return;
  KeySym sym = d->x->LookupKeysym(key, 0);
  bool shift = (key->state & kShiftMask) != 0;
  if (sym == kXK_Escape) {
    finish(d, -1);
  } else if (sym == kXK_Return || sym == kXK_KP_Enter || sym == kXK_space) {
    finish(d, d->focus);
  } else if (sym == kXK_Tab || sym == kXK_ISO_Left_Tab) {
    int step = shift || sym == kXK_ISO_Left_Tab ? d->count - 1 : 1;
    d->focus = (d->focus + step) % d->count;
    draw_all(d);
  }
}

void on_event(Dialog* d, XEvent* event) {
  switch (event->type) {
    case kExpose:
      if (event->xexpose.count == 0) draw_all(d);
      break;
    case kMapNotify:
      if (!d->mapped) take_focus(d);
      d->mapped = true;
      break;
    case kKeyPress:
      on_key_press(d, &event->xkey);
      break;
    case kKeyRelease: {
      unsigned code = event->xkey.keycode & 0xFF;
      d->stale_keys[code / 8] = static_cast<unsigned char>(d->stale_keys[code / 8] & ~(1u << (code % 8)));
      break;
    }
    case kButtonPress:
      if (event->xbutton.button == 1) {
        d->pressed = button_at(d, event->xbutton.x, event->xbutton.y);
        d->hover = d->pressed;
        if (d->pressed >= 0) d->focus = d->pressed;
        draw_all(d);
      }
      break;
    case kButtonRelease:
      if (event->xbutton.button == 1) {
        int over = button_at(d, event->xbutton.x, event->xbutton.y);
        if (d->pressed >= 0 && over == d->pressed) finish(d, over);
        d->pressed = -1;
        if (!d->done) draw_all(d);
      }
      break;
    case kMotionNotify: {
      int over = button_at(d, event->xmotion.x, event->xmotion.y);
      if (over != d->hover) {
        d->hover = over;
        draw_all(d);
      }
      break;
    }
    case kLeaveNotify:
      if (d->hover != -1) {
        d->hover = -1;
        draw_all(d);
      }
      break;
    case kClientMessage:
      if (event->xclient.message_type == d->wm_protocols && static_cast<Atom>(event->xclient.data.l[0]) == d->wm_delete)
        finish(d, -1);
      break;
    default:
      break;
  }
}

void release_resources(Dialog* d) {
  const Library& x = *d->x;
  if (d->xft_text_allocated) x.XftColorFree(d->dpy, d->visual, d->colormap, &d->xft_text);
  if (d->draw) x.XftDrawDestroy(d->draw);
  if (d->xft) x.XftFontClose(d->dpy, d->xft);
  if (d->core) x.FreeFont(d->dpy, d->core);
  if (d->gc) x.FreeGC(d->dpy, d->gc);
  if (d->window) x.DestroyWindow(d->dpy, d->window);
  x.Sync(d->dpy, 0);
}

// One window from creation to answer. Every X call of the window happens in
// here (see the top of the file).
int run_window(Dialog* d) {
  const Library& x = *d->x;
  d->screen = x.DefaultScreen(d->dpy);
  d->root = x.RootWindow(d->dpy, d->screen);
  d->visual = x.DefaultVisual(d->dpy, d->screen);
  d->colormap = x.DefaultColormap(d->dpy, d->screen);
  d->scale = 1.0;
  if (const char* dpi = x.GetDefault(d->dpy, "Xft", "dpi")) {
    double value = std::atof(dpi);
    if (value >= 120 && value <= 480) d->scale = value / 96.0;
  }
  if (!open_fonts(d)) return -2;
  const int screen_width = x.DisplayWidth(d->dpy, d->screen);
  const int screen_height = x.DisplayHeight(d->dpy, d->screen);
  lay_out(d, screen_height);

  const int left = std::max(0, (screen_width - d->width) / 2);
  const int top = std::max(0, (screen_height - d->height) / 2);
  d->window = x.CreateSimpleWindow(d->dpy, d->root, left, top, static_cast<unsigned>(d->width),
                                   static_cast<unsigned>(d->height), 0, 0, 0xFFFFFF);
  if (!d->window) return -2;
  d->gc = x.CreateGC(d->dpy, d->window, 0, nullptr);
  if (!d->gc || !allocate_paints(d)) return -2;
  if (d->core) x.SetFont(d->dpy, d->gc, d->core->fid);
  static const char dots[] = {1, 1};
  x.SetDashes(d->dpy, d->gc, 0, dots, 2);
  set_properties(d);
  x.SelectInput(d->dpy, d->window,
                kExposureMask | kKeyPressMask | kKeyReleaseMask | kButtonPressMask | kButtonReleaseMask |
                    kPointerMotionMask | kLeaveWindowMask | kStructureNotifyMask);
  if (x.XkbSetDetectableAutoRepeat) x.XkbSetDetectableAutoRepeat(d->dpy, 1, nullptr);
  x.MapRaised(d->dpy, d->window);
  x.Flush(d->dpy);

  while (!d->done) {
    XEvent event;
    x.NextEvent(d->dpy, &event);
    on_event(d, &event);
  }
  return d->result;
}

// The jump out of Xlib when the display goes away.
jmp_buf g_display_lost;

int on_io_error(Display*) { longjmp(g_display_lost, 1); }

// Protocol errors (a window manager that refuses focus, say) are not fatal
// for a window that only asks a question.
int on_protocol_error(Display*, XErrorEvent*) { return 0; }

// Runs the window below the jump point. -2 when the display went away.
int run_guarded(Dialog* d) {
  if (setjmp(g_display_lost) != 0) {
    d->display_lost = true;
    return -2;
  }
  int result = run_window(d);
  release_resources(d);
  return result;
}

std::mutex g_window_lock;
// The windows whose display went away (see show_window).
Dialog* g_abandoned = nullptr;

int show_window(const char* title, const char* message, const char* const* buttons, int count, bool warning,
                bool core_fonts_only) {
  if (count < 1 || count > kMaxButtons || !buttons) return -2;
  for (int i = 0; i < count; ++i)
    if (!buttons[i]) return -2;
  const char* display = std::getenv("DISPLAY");
  if (!display || !display[0]) return -2;
  const Library* x = load_library();
  if (!x) return -2;

  auto d = std::make_unique<Dialog>();
  std::memset(d.get(), 0, sizeof(Dialog));
  clean_text(title ? title : "Tovelmark", d->title, sizeof d->title - 1);
  d->text_length = clean_text(message, d->text, kMaxTextBytes);
  for (int i = 0; i < count; ++i) {
    // A label is one line.
    d->labels[i].length = static_cast<int>(clean_text(buttons[i], d->labels[i].text, kMaxLabelBytes - 1));
    for (int k = 0; k < d->labels[i].length; ++k)
      if (d->labels[i].text[k] == '\n') d->labels[i].text[k] = ' ';
  }
  d->count = count;
  d->warning_icon = warning;
  d->core_fonts_only = core_fonts_only;
  d->x = x;
  d->focus = 0;
  d->hover = -1;
  d->pressed = -1;
  d->result = -1;

  std::lock_guard<std::mutex> one_at_a_time(g_window_lock);
  d->dpy = x->OpenDisplay(nullptr);
  if (!d->dpy) return -2;
  auto previous_error = x->SetErrorHandler(on_protocol_error);
  auto previous_io_error = x->SetIOErrorHandler(on_io_error);
  int result = run_guarded(d.get());
  x->SetErrorHandler(previous_error);
  x->SetIOErrorHandler(previous_io_error);
  if (d->display_lost) {
    // Closing the connection or freeing what was made on it would talk to a
    // server that is gone: it is kept as it is, for the life of the process.
    d->next_abandoned = g_abandoned;
    g_abandoned = d.release();
    return result;
  }
  x->CloseDisplay(d->dpy);
  return result;
}

// Where standard error shows the text to someone: a terminal, a file or a
// pipe. Anything else (/dev/null, nothing at all) does not.
bool standard_error_is_seen() {
  if (isatty(STDERR_FILENO)) return true;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

}  // namespace

int choice_dialog(const char* title, const char* message, const char* const* buttons, int count) {
  return show_window(title, message, buttons, count, false, false);
}

// The same window, drawn with the server's own fonts even where Xft is
// there; for looking at the fallback.
int choice_dialog_core_fonts(const char* title, const char* message, const char* const* buttons, int count) {
  return show_window(title, message, buttons, count, false, true);
}

void show_message(const char* text) {
  if (!standard_error_is_seen()) {
    const char* const ok[] = {"OK"};
    if (show_window("Tovelmark", text, ok, 1, true, false) != -2) return;
  }
  print_message(stderr, "%s\n", text ? text : "");
  std::fflush(stderr);
}

}  // namespace tovelmark
