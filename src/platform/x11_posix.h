// The few X11 and Xft declarations the dialog window needs. libX11 and libXft
// are opened at run time, so the program builds without their headers and
// runs on machines that have no X libraries at all. The records below follow
// the layout of the libraries' own headers on LP64 systems (a unit test
// compares them where the headers are installed).
#pragma once

#include <cstdint>

namespace tovelmark::x11 {

using XID = unsigned long;
using Window = XID;
using Drawable = XID;
using Font = XID;
using Pixmap = XID;
using Colormap = XID;
using Atom = unsigned long;
using Time = unsigned long;
using KeySym = unsigned long;

// Display, Visual and GCRecord stay incomplete on purpose of use: they are handled by pointer
// alone, and the memory behind those pointers belongs to libX11, so no layout is needed.
struct Display;
struct Visual;
struct GCRecord;
using GC = GCRecord*;

// These five leading fields come first, in this order, in each event record of the XEvent union,
// so the type and window can be read through xany before the kind of event is known. XErrorEvent
// has another order.
struct XAnyEvent {
  int type;
  unsigned long serial;
  // The Bool of Xlib is an int, so flags like this one are int; a C++ bool would not match the
  // declared type.
  int send_event;
  Display* display;
  Window window;
};

// KeyPress and KeyRelease.
struct XKeyEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  // x and y are relative to the event window, x_root and y_root to the root window.
  int x, y;
  int x_root, y_root;
  // The modifiers and buttons as they were just before the event, so a Shift press does not yet
  // show kShiftMask here.
  unsigned int state;
  // A keyboard-dependent code, not a character; LookupKeysym turns it into a KeySym such as
  // kXK_Escape.
  unsigned int keycode;
  int same_screen;
};

// ButtonPress and ButtonRelease.
struct XButtonEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  unsigned int button;
  int same_screen;
};

struct XMotionEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  // A char followed by three bytes of padding; same_screen still lands on a four-byte boundary.
  char is_hint;
  int same_screen;
};

struct XExposeEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  int x, y;
  int width, height;
  // How many more Expose events follow for the window; a full redraw can wait until this is 0.
  int count;
};

struct XClientMessageEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  // The format selects the member: 8 for b, 16 for s, 32 for l. With 32 each element is still a
  // long, eight bytes on LP64, so the union takes 40 bytes and not 20.
  union {
    char b[20];
    short s[10];
    long l[5];
  } data;
};

union XEvent {
  int type;
  XAnyEvent xany;
  XKeyEvent xkey;
  XButtonEvent xbutton;
  XMotionEvent xmotion;
  XExposeEvent xexpose;
  XClientMessageEvent xclient;
  // Sets the size of the union: 24 longs are 192 bytes on LP64, while the largest record declared
  // here takes 96. NextEvent stores a whole event of the library's own size, so without this
  // member it would write past the end.
  long pad[24];
};

// The flags field says which of the others count: min_width and min_height are ignored unless
// kPMinSize is set, for example.
struct XSizeHints {
  long flags;
  int x, y;
  int width, height;
  int min_width, min_height;
  int max_width, max_height;
  int width_inc, height_inc;
  struct {
    int x;
    int y;
  } min_aspect, max_aspect;
  int base_width, base_height;
  int win_gravity;
};

// As in XSizeHints, a field counts only when its bit is in flags; input needs kInputHint.
struct XWMHints {
  long flags;
  int input;
  int initial_state;
  Pixmap icon_pixmap;
  Window icon_window;
  int icon_x, icon_y;
  Pixmap icon_mask;
  XID window_group;
};

struct XClassHint {
  char* res_name;
  char* res_class;
};

// AllocColor reads red, green and blue (0 to 65535 each) and fills in pixel, the value that
// SetForeground takes.
struct XColor {
  unsigned long pixel;
  unsigned short red, green, blue;
  char flags;
  char pad;
};

// Coordinates are 16-bit, so a value outside -32768 to 32767 does not fit.
struct XPoint {
  short x, y;
};

// The high byte comes first whatever the machine's byte order: code 0x0416 is {0x04, 0x16}. Codes
// above 0xFFFF cannot be expressed.
struct XChar2b {
  unsigned char byte1;
  unsigned char byte2;
};

struct XCharStruct {
  short lbearing;
  short rbearing;
  short width;
  short ascent;
  short descent;
  unsigned short attributes;
};

struct XFontProp {
  Atom name;
  unsigned long card32;
};

// LoadQueryFont returns a pointer to a record in the library's memory, which FreeFont releases.
// Fields are read straight from it, so the unused ones must stay to keep the later offsets right.
struct XFontStruct {
  void* ext_data;
  Font fid;
  unsigned direction;
  unsigned min_char_or_byte2;
  unsigned max_char_or_byte2;
  unsigned min_byte1;
  unsigned max_byte1;
  int all_chars_exist;
  unsigned default_char;
  int n_properties;
  XFontProp* properties;
  XCharStruct min_bounds;
  XCharStruct max_bounds;
  XCharStruct* per_char;
  int ascent;
  int descent;
};

// Here display precedes serial, unlike in the other events, so this record must not be read
// through XAnyEvent.
struct XErrorEvent {
  int type;
  Display* display;
  XID resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

// Xft and XRender.
struct XRenderColor {
  unsigned short red, green, blue, alpha;
};
struct XftColor {
  unsigned long pixel;
  XRenderColor color;
};
// xOff is the advance to the next text position, trailing spaces included; width covers only the
// inked box.
struct XGlyphInfo {
  unsigned short width, height;
  short x, y;
  short xOff, yOff;
};
// Only the public start of the library's font object, so it is used through the pointer and never
// copied by value. The two void pointers stand for Fontconfig types, which spares its header.
struct XftFont {
  int ascent;
  int descent;
  int height;
  int max_advance_width;
  void* charset;
  void* pattern;
};
struct XftDraw;

// Protocol constants.
inline constexpr int kKeyPress = 2;
inline constexpr int kKeyRelease = 3;
inline constexpr int kButtonPress = 4;
inline constexpr int kButtonRelease = 5;
inline constexpr int kMotionNotify = 6;
inline constexpr int kLeaveNotify = 8;
inline constexpr int kExpose = 12;
inline constexpr int kMapNotify = 19;
inline constexpr int kClientMessage = 33;

// Masks select events and have their own numbering: kKeyPress is type 2, but its mask is bit 0.
inline constexpr long kKeyPressMask = 1L << 0;
inline constexpr long kKeyReleaseMask = 1L << 1;
inline constexpr long kButtonPressMask = 1L << 2;
inline constexpr long kButtonReleaseMask = 1L << 3;
inline constexpr long kLeaveWindowMask = 1L << 5;
inline constexpr long kPointerMotionMask = 1L << 6;
inline constexpr long kExposureMask = 1L << 15;
inline constexpr long kStructureNotifyMask = 1L << 17;
inline constexpr long kSubstructureNotifyMask = 1L << 19;
inline constexpr long kSubstructureRedirectMask = 1L << 20;

// Tested against the state field of an event. It has the same value as kKeyPressMask but belongs
// to a different set.
inline constexpr unsigned int kShiftMask = 1U << 0;
inline constexpr int kPropModeReplace = 0;
// Predefined atoms have fixed numbers in the protocol, so they need no InternAtom call.
inline constexpr Atom kXA_ATOM = 4;
inline constexpr Atom kXA_CARDINAL = 6;
inline constexpr int kRevertToParent = 2;
inline constexpr int kLineSolid = 0;
inline constexpr int kLineOnOffDash = 1;
inline constexpr int kCapButt = 1;
inline constexpr int kJoinMiter = 0;
inline constexpr int kComplex = 0;
inline constexpr int kCoordModeOrigin = 0;

inline constexpr long kPPosition = 1L << 2;
inline constexpr long kPSize = 1L << 3;
inline constexpr long kPMinSize = 1L << 4;
inline constexpr long kPMaxSize = 1L << 5;
inline constexpr long kUSPosition = 1L << 0;
// A flag for XWMHints, while the ones above are for XSizeHints; kUSPosition has the same value.
inline constexpr long kInputHint = 1L << 0;

inline constexpr KeySym kXK_Tab = 0xff09;
// Shift+Tab commonly yields this symbol instead of kXK_Tab.
inline constexpr KeySym kXK_ISO_Left_Tab = 0xfe20;
inline constexpr KeySym kXK_Return = 0xff0d;
inline constexpr KeySym kXK_KP_Enter = 0xff8d;
inline constexpr KeySym kXK_Escape = 0xff1b;
inline constexpr KeySym kXK_space = 0x20;

// The entry points, looked up once per process; null members where the
// library lacks them (the optional ones are marked).
struct Library {
  Display* (*OpenDisplay)(const char*);
  int (*CloseDisplay)(Display*);
  int (*DefaultScreen)(Display*);
  Window (*RootWindow)(Display*, int);
  Visual* (*DefaultVisual)(Display*, int);
  Colormap (*DefaultColormap)(Display*, int);
  int (*DisplayWidth)(Display*, int);
  int (*DisplayHeight)(Display*, int);
  Window (*CreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  int (*DestroyWindow)(Display*, Window);
  int (*SelectInput)(Display*, Window, long);
  int (*MapRaised)(Display*, Window);
  Atom (*InternAtom)(Display*, const char*, int);
  int (*SetWMProtocols)(Display*, Window, Atom*, int);
  void (*SetWMNormalHints)(Display*, Window, XSizeHints*);
  int (*SetWMHints)(Display*, Window, XWMHints*);
  int (*SetClassHint)(Display*, Window, XClassHint*);
  int (*StoreName)(Display*, Window, const char*);
  // With format 32 the data must be an array of longs, eight bytes each on LP64, despite the byte
  // pointer. The last argument counts elements, not bytes.
  int (*ChangeProperty)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
  GC (*CreateGC)(Display*, Drawable, unsigned long, void*);
  int (*FreeGC)(Display*, GC);
  int (*SetForeground)(Display*, GC, unsigned long);
  int (*SetLineAttributes)(Display*, GC, unsigned, int, int, int);
  int (*SetDashes)(Display*, GC, int, const char*, int);
  int (*FillRectangle)(Display*, Drawable, GC, int, int, unsigned, unsigned);
  int (*DrawRectangle)(Display*, Drawable, GC, int, int, unsigned, unsigned);
  int (*FillPolygon)(Display*, Drawable, GC, XPoint*, int, int, int);
  int (*AllocColor)(Display*, Colormap, XColor*);
  int (*NextEvent)(Display*, XEvent*);
  int (*Flush)(Display*);
  // Unlike Flush, waits until the server has handled all requests, so their errors have reached
  // the error handler on return. A non-zero second argument also discards queued events.
  int (*Sync)(Display*, int);
  KeySym (*LookupKeysym)(XKeyEvent*, int);
  // Fills 32 bytes with one bit per keycode: keycode 38 is bit 6 of byte 4.
  int (*QueryKeymap)(Display*, char[32]);
  int (*SetInputFocus)(Display*, Window, int, Time);
  int (*SendEvent)(Display*, Window, int, long, XEvent*);
  // Takes the new handler and returns the previous one, so it can be put back. The handler serves
  // the whole process, not one display.
  int (*(*SetErrorHandler)(int (*)(Display*, XErrorEvent*)))(Display*, XErrorEvent*);
  int (*(*SetIOErrorHandler)(int (*)(Display*)))(Display*);
  XFontStruct* (*LoadQueryFont)(Display*, const char*);
  int (*FreeFont)(Display*, XFontStruct*);
  int (*SetFont)(Display*, GC, Font);
  int (*DrawString16)(Display*, Drawable, GC, int, int, const XChar2b*, int);
  int (*TextWidth16)(XFontStruct*, const XChar2b*, int);
  // The returned string belongs to the library and must not be freed.
  char* (*GetDefault)(Display*, const char*, const char*);
  // When it takes effect, a held key repeats KeyPress without a KeyRelease in between. Test the
  // pointer before the call.
  int (*XkbSetDetectableAutoRepeat)(Display*, int, int*);  // optional

  // libXft; all null when it is missing (core fonts are used then).
  XftFont* (*XftFontOpenName)(Display*, int, const char*);
  void (*XftFontClose)(Display*, XftFont*);
  XftDraw* (*XftDrawCreate)(Display*, Drawable, Visual*, Colormap);
  void (*XftDrawDestroy)(XftDraw*);
  int (*XftColorAllocValue)(Display*, Visual*, Colormap, const XRenderColor*, XftColor*);
  void (*XftColorFree)(Display*, Visual*, Colormap, XftColor*);
  // The last argument is a length in bytes, not in characters.
  void (*XftDrawStringUtf8)(XftDraw*, const XftColor*, XftFont*, int, int, const unsigned char*, int);
  void (*XftTextExtentsUtf8)(Display*, XftFont*, const unsigned char*, int, XGlyphInfo*);
};

// The loaded library, or null when libX11 cannot be opened. Loaded once; the
// libraries stay loaded for the life of the process.
const Library* load_library();

}  // namespace tovelmark::x11
