// The dialog window declares the few X11 and Xft records it uses itself, so
// the program builds without the X headers. Where the headers are installed,
// every declared record must have the layout of the real one.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/x11_posix.h"

#if __has_include(<X11/Xlib.h>) && __has_include(<X11/Xutil.h>) && __has_include(<X11/extensions/Xrender.h>)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
// Set only when all three headers were found. The Xft macro is not set here, so it must already be
// defined before this point.
#define TOVELMARK_HAVE_X11_HEADERS 1
#endif
#if defined(TOVELMARK_HAVE_X11_HEADERS) && defined(TOVELMARK_HAVE_XFT_HEADERS)
#include <X11/Xft/Xft.h>
#endif

namespace {

namespace ours = tovelmark::x11;

// Compares both offset and size, so a field in the right place but of the wrong width is caught.
// Types are not compared: int against unsigned would pass. The last assertion has no semicolon
// because each use supplies it.
#define SAME_FIELD(Ours, Real, field)                                  \
  static_assert(offsetof(ours::Ours, field) == offsetof(Real, field)); \
  static_assert(sizeof(ours::Ours::field) == sizeof(Real::field))
// Catches a missing or extra trailing member, which checks on earlier fields can't see.
#define SAME_SIZE(Ours, Real) static_assert(sizeof(ours::Ours) == sizeof(Real))

#ifdef TOVELMARK_HAVE_X11_HEADERS
// Xlib writes a whole XEvent into storage the caller provides, so a smaller record here would be
// overrun.
SAME_SIZE(XEvent, XEvent);
SAME_SIZE(XKeyEvent, XKeyEvent);
SAME_FIELD(XKeyEvent, XKeyEvent, window);
SAME_FIELD(XKeyEvent, XKeyEvent, state);
SAME_FIELD(XKeyEvent, XKeyEvent, keycode);
SAME_SIZE(XButtonEvent, XButtonEvent);
SAME_FIELD(XButtonEvent, XButtonEvent, x);
SAME_FIELD(XButtonEvent, XButtonEvent, y);
SAME_FIELD(XButtonEvent, XButtonEvent, button);
SAME_SIZE(XMotionEvent, XMotionEvent);
SAME_FIELD(XMotionEvent, XMotionEvent, x);
SAME_FIELD(XMotionEvent, XMotionEvent, y);
SAME_SIZE(XExposeEvent, XExposeEvent);
SAME_FIELD(XExposeEvent, XExposeEvent, count);
SAME_SIZE(XClientMessageEvent, XClientMessageEvent);
SAME_FIELD(XClientMessageEvent, XClientMessageEvent, message_type);
SAME_FIELD(XClientMessageEvent, XClientMessageEvent, format);
// The real field is a union whose largest member is five longs: 40 bytes where long has 8.
SAME_FIELD(XClientMessageEvent, XClientMessageEvent, data);
SAME_SIZE(XSizeHints, XSizeHints);
// flags is the first member and win_gravity the last, so a shift anywhere between them shows up in
// one of these checks.
SAME_FIELD(XSizeHints, XSizeHints, flags);
SAME_FIELD(XSizeHints, XSizeHints, min_width);
SAME_FIELD(XSizeHints, XSizeHints, max_height);
SAME_FIELD(XSizeHints, XSizeHints, win_gravity);
SAME_SIZE(XWMHints, XWMHints);
SAME_FIELD(XWMHints, XWMHints, input);
SAME_FIELD(XWMHints, XWMHints, window_group);
SAME_SIZE(XClassHint, XClassHint);
SAME_SIZE(XColor, XColor);
SAME_FIELD(XColor, XColor, pixel);
SAME_FIELD(XColor, XColor, blue);
SAME_SIZE(XPoint, XPoint);
SAME_SIZE(XChar2b, XChar2b);
SAME_SIZE(XCharStruct, XCharStruct);
SAME_SIZE(XFontStruct, XFontStruct);
SAME_FIELD(XFontStruct, XFontStruct, fid);
SAME_FIELD(XFontStruct, XFontStruct, max_byte1);
SAME_FIELD(XFontStruct, XFontStruct, ascent);
SAME_FIELD(XFontStruct, XFontStruct, descent);
SAME_SIZE(XErrorEvent, XErrorEvent);
SAME_FIELD(XErrorEvent, XErrorEvent, error_code);
SAME_SIZE(XRenderColor, XRenderColor);
SAME_SIZE(XGlyphInfo, XGlyphInfo);
SAME_FIELD(XGlyphInfo, XGlyphInfo, xOff);
// In the X headers these names are macros; the k prefix keeps our constants from being replaced by
// them.
static_assert(ours::kKeyPress == KeyPress && ours::kButtonRelease == ButtonRelease && ours::kExpose == Expose &&
              ours::kMapNotify == MapNotify && ours::kClientMessage == ClientMessage &&
              ours::kMotionNotify == MotionNotify && ours::kLeaveNotify == LeaveNotify);
static_assert(ours::kExposureMask == ExposureMask && ours::kStructureNotifyMask == StructureNotifyMask &&
              ours::kPointerMotionMask == PointerMotionMask && ours::kLeaveWindowMask == LeaveWindowMask &&
              ours::kSubstructureRedirectMask == SubstructureRedirectMask);
static_assert(ours::kPPosition == PPosition && ours::kUSPosition == USPosition && ours::kPMaxSize == PMaxSize &&
              ours::kInputHint == InputHint);
#endif
#if defined(TOVELMARK_HAVE_X11_HEADERS) && defined(TOVELMARK_HAVE_XFT_HEADERS)
// Guarded separately, as the Xft headers may be absent where the others are present.
SAME_SIZE(XftFont, XftFont);
SAME_FIELD(XftFont, XftFont, ascent);
SAME_FIELD(XftFont, XftFont, descent);
SAME_SIZE(XftColor, XftColor);
#endif

// The comparison itself happens at compile time. At run time this test only reports a skip when
// some headers were absent, so that a passing run does not suggest a check that never took place.
TEST(X11Declarations, HeadersWereThereToCompareWith) {
#ifndef TOVELMARK_HAVE_X11_HEADERS
  GTEST_SKIP() << "no X11 headers on this machine (scripts/deps.sh test installs libx11-dev)";
#endif
#ifndef TOVELMARK_HAVE_XFT_HEADERS
  // GTEST_SKIP returns from the test, so with both sets of headers absent only the first message
  // appears.
  GTEST_SKIP() << "no Xft headers on this machine (scripts/deps.sh test installs libxft-dev)";
#endif
}

}  // namespace
