// tovelmark-open: what the desktop starts when a ".tovel" file is opened. It
// runs "tovelmark open <file> --desktop" from its own folder, in a session of
// its own with its standard streams on /dev/null, and ends at once without
// waiting for it. Its own failures are shown in a small window when there is
// a display (nobody sees the standard error of a program started from a file
// manager), else on standard error.
//
// It is a program of its own and shares no code with tovelmark: the window
// below is drawn with libX11 (and libXft when present) opened at run time,
// so the launcher runs on machines without any X library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// Handed on unchanged to the started program, so it sees the same display and locale settings as
// the launcher.
extern char** environ;

namespace {

// The exit codes of the launcher. kExitStarted means only that the program was started, not that
// it opened the document.
constexpr int kExitStarted = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
// The longest command line the launcher builds, as on other systems.
constexpr size_t kCommandLineLimit = 65536;

// ---------------------------------------------------------------------------
// The message window: the few X11 and Xft declarations it needs (LP64
// layouts of the libraries' own headers).

using XID = unsigned long;
using Window = XID;
using Atom = unsigned long;
// Left incomplete on purpose: the launcher only passes pointers to these between library calls.
struct Display;
struct Visual;
struct GCRecord;
using GC = GCRecord*;

// The event records must match Xlib field for field, since XNextEvent fills them in. A field that
// is moved, dropped or resized would make the later ones, such as `x` and `button`, read the wrong
// bytes.
struct XKeyEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window, root, subwindow;
  unsigned long time;
  int x, y, x_root, y_root;
  unsigned int state, keycode;
  int same_screen;
};
struct XButtonEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window, root, subwindow;
  unsigned long time;
  int x, y, x_root, y_root;
  unsigned int state, button;
  int same_screen;
};
struct XExposeEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  int x, y, width, height, count;
};
struct XClientMessageEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  union {
    char b[20];
    short s[10];
    long l[5];
  } data;
};
// Every member begins with `type`, so it can be read before the right member is known. `pad` gives
// the union the full size Xlib writes, 24 longs or 192 bytes, which also covers events not
// declared here.
union XEvent {
  int type;
  XKeyEvent xkey;
  XButtonEvent xbutton;
  XExposeEvent xexpose;
  XClientMessageEvent xclient;
  long pad[24];
};
// The window manager heeds only the fields whose bits are set in `flags`.
struct XSizeHints {
  long flags;
  int x, y, width, height, min_width, min_height, max_width, max_height, width_inc, height_inc;
  struct {
    int x, y;
  } min_aspect, max_aspect;
  int base_width, base_height, win_gravity;
};
struct XColor {
  unsigned long pixel;
  unsigned short red, green, blue;
  char flags, pad;
};
struct XCharStruct {
  short lbearing, rbearing, width, ascent, descent;
  unsigned short attributes;
};
// Allocated and filled by the library. The launcher reads only `fid`, `ascent` and `descent`, but
// the other fields have to stay to keep these at their offsets.
struct XFontStruct {
  void* ext_data;
  XID fid;
  unsigned direction, min_char_or_byte2, max_char_or_byte2, min_byte1, max_byte1;
  int all_chars_exist;
  unsigned default_char;
  int n_properties;
  void* properties;
  XCharStruct min_bounds, max_bounds;
  XCharStruct* per_char;
  int ascent, descent;
};
struct XRenderColor {
  unsigned short red, green, blue, alpha;
};
struct XftColor {
  unsigned long pixel;
  XRenderColor color;
};
struct XGlyphInfo {
  unsigned short width, height;
  short x, y, xOff, yOff;
};
// Also owned by its library; only the leading `ascent` and `descent` are read here.
struct XftFont {
  int ascent, descent, height, max_advance_width;
  void* charset;
  void* pattern;
};
struct XftDraw;

constexpr int kKeyPress = 2;
constexpr int kButtonPress = 4;
constexpr int kButtonRelease = 5;
constexpr int kExpose = 12;
constexpr int kMapNotify = 19;
constexpr int kClientMessage = 33;
// Key press, button press, button release, exposure and structure changes, the last for MapNotify.
// Client messages need no bit, as they arrive whatever the mask.
constexpr long kWindowEvents = (1L << 0) | (1L << 2) | (1L << 3) | (1L << 15) | (1L << 17);
constexpr unsigned long kKeyReturn = 0xff0d, kKeyPadEnter = 0xff8d, kKeyEscape = 0xff1b, kKeySpace = 0x20;

// The library functions, found at run time so that the launcher has no link-time need for X. The
// Xft entries at the end are either all set or all null, and run_window tests XftFontOpenName to
// learn which.
struct X11 {
  Display* (*OpenDisplay)(const char*);
  int (*CloseDisplay)(Display*);
  int (*DefaultScreen)(Display*);
  Window (*RootWindow)(Display*, int);
  Visual* (*DefaultVisual)(Display*, int);
  XID (*DefaultColormap)(Display*, int);
  int (*DisplayWidth)(Display*, int);
  int (*DisplayHeight)(Display*, int);
  Window (*CreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  int (*DestroyWindow)(Display*, Window);
  int (*SelectInput)(Display*, Window, long);
  int (*MapRaised)(Display*, Window);
  int (*StoreName)(Display*, Window, const char*);
  Atom (*InternAtom)(Display*, const char*, int);
  int (*SetWMProtocols)(Display*, Window, Atom*, int);
  void (*SetWMNormalHints)(Display*, Window, XSizeHints*);
  GC (*CreateGC)(Display*, XID, unsigned long, void*);
  int (*FreeGC)(Display*, GC);
  int (*SetForeground)(Display*, GC, unsigned long);
  int (*SetLineAttributes)(Display*, GC, unsigned, int, int, int);
  int (*FillRectangle)(Display*, XID, GC, int, int, unsigned, unsigned);
  int (*DrawRectangle)(Display*, XID, GC, int, int, unsigned, unsigned);
  int (*FillArc)(Display*, XID, GC, int, int, unsigned, unsigned, int, int);
  int (*DrawLine)(Display*, XID, GC, int, int, int, int);
  int (*AllocColor)(Display*, XID, XColor*);
  int (*NextEvent)(Display*, XEvent*);
  int (*Flush)(Display*);
  unsigned long (*LookupKeysym)(XKeyEvent*, int);
  int (*SetInputFocus)(Display*, Window, int, unsigned long);
  int (*(*SetErrorHandler)(int (*)(Display*, void*)))(Display*, void*);
  int (*(*SetIOErrorHandler)(int (*)(Display*)))(Display*);
  XFontStruct* (*LoadQueryFont)(Display*, const char*);
  int (*SetFont)(Display*, GC, XID);
  int (*DrawString)(Display*, XID, GC, int, int, const char*, int);
  int (*TextWidth)(XFontStruct*, const char*, int);
  XftFont* (*XftFontOpenName)(Display*, int, const char*);
  XftDraw* (*XftDrawCreate)(Display*, XID, Visual*, XID);
  int (*XftColorAllocValue)(Display*, Visual*, XID, const XRenderColor*, XftColor*);
  void (*XftDrawStringUtf8)(XftDraw*, const XftColor*, XftFont*, int, int, const unsigned char*, int);
  void (*XftTextExtentsUtf8)(Display*, XftFont*, const unsigned char*, int, XGlyphInfo*);
};

// `T` is deduced from the slot, so the signature written in X11 is the one the call will use. The
// compiler cannot compare it with the real function; a mistake there shows only at run time.
template <typename T>
bool symbol(void* library, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  return *out != nullptr;
}

// Fails if libX11 or one of its functions is missing; Xft is optional. The libraries are not
// closed afterwards, because the table points into them.
bool load_x11(X11* x) {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  // The chain stops at the first missing name and leaves the later slots unfilled, so the table
  // may be used only when this function returns true.
  bool ok = symbol(lib, "XOpenDisplay", &x->OpenDisplay) && symbol(lib, "XCloseDisplay", &x->CloseDisplay) &&
            symbol(lib, "XDefaultScreen", &x->DefaultScreen) && symbol(lib, "XRootWindow", &x->RootWindow) &&
            symbol(lib, "XDefaultVisual", &x->DefaultVisual) && symbol(lib, "XDefaultColormap", &x->DefaultColormap) &&
            symbol(lib, "XDisplayWidth", &x->DisplayWidth) && symbol(lib, "XDisplayHeight", &x->DisplayHeight) &&
            symbol(lib, "XCreateSimpleWindow", &x->CreateSimpleWindow) &&
            symbol(lib, "XDestroyWindow", &x->DestroyWindow) && symbol(lib, "XSelectInput", &x->SelectInput) &&
            symbol(lib, "XMapRaised", &x->MapRaised) && symbol(lib, "XStoreName", &x->StoreName) &&
            symbol(lib, "XInternAtom", &x->InternAtom) && symbol(lib, "XSetWMProtocols", &x->SetWMProtocols) &&
            symbol(lib, "XSetWMNormalHints", &x->SetWMNormalHints) && symbol(lib, "XCreateGC", &x->CreateGC) &&
            symbol(lib, "XFreeGC", &x->FreeGC) && symbol(lib, "XSetForeground", &x->SetForeground) &&
            symbol(lib, "XSetLineAttributes", &x->SetLineAttributes) &&
            symbol(lib, "XFillRectangle", &x->FillRectangle) && symbol(lib, "XDrawRectangle", &x->DrawRectangle) &&
            symbol(lib, "XFillArc", &x->FillArc) && symbol(lib, "XDrawLine", &x->DrawLine) &&
            symbol(lib, "XAllocColor", &x->AllocColor) && symbol(lib, "XNextEvent", &x->NextEvent) &&
            symbol(lib, "XFlush", &x->Flush) && symbol(lib, "XLookupKeysym", &x->LookupKeysym) &&
            symbol(lib, "XSetInputFocus", &x->SetInputFocus) && symbol(lib, "XSetErrorHandler", &x->SetErrorHandler) &&
            symbol(lib, "XSetIOErrorHandler", &x->SetIOErrorHandler) &&
            symbol(lib, "XLoadQueryFont", &x->LoadQueryFont) && symbol(lib, "XSetFont", &x->SetFont) &&
            symbol(lib, "XDrawString", &x->DrawString) && symbol(lib, "XTextWidth", &x->TextWidth);
  if (!ok) return false;
  if (void* xft = dlopen("libXft.so.2", RTLD_NOW | RTLD_LOCAL)) {
    // Collected in a separate record first: if one Xft function is missing, `x` keeps none of them
    // and text is drawn with the core fonts.
    X11 f{};
    if (symbol(xft, "XftFontOpenName", &f.XftFontOpenName) && symbol(xft, "XftDrawCreate", &f.XftDrawCreate) &&
        symbol(xft, "XftColorAllocValue", &f.XftColorAllocValue) &&
        symbol(xft, "XftDrawStringUtf8", &f.XftDrawStringUtf8) &&
        symbol(xft, "XftTextExtentsUtf8", &f.XftTextExtentsUtf8)) {
      x->XftFontOpenName = f.XftFontOpenName;
      x->XftDrawCreate = f.XftDrawCreate;
      x->XftColorAllocValue = f.XftColorAllocValue;
      x->XftDrawStringUtf8 = f.XftDrawStringUtf8;
      x->XftTextExtentsUtf8 = f.XftTextExtentsUtf8;
    }
  }
  return true;
}

// The window's state, a plain record: a display that goes away makes Xlib
// call the I/O error handler, which jumps out of the library to the setjmp
// below, past frames that must hold nothing that needs destroying.
struct MessageWindow {
  X11 x;
  // A longer message is cut to 255 bytes.
  char text[256];
  int length;
  Display* dpy;
  int screen;
  Window window;
  GC gc;
  // Decides how text is measured and drawn: when it is set, `draw` and `xft_black` are used; when
  // it is null, `core` and `text_color` are.
  XftFont* xft;
  XftDraw* draw;
  XftColor xft_black;
  XFontStruct* core;
  // Pixel values from paint, valid for this display only.
  unsigned long white, face, border, text_color, red;
  Atom protocols, delete_window;
  int width, height, ascent, descent;
  // The button's place inside the window, used both for drawing it and for testing clicks.
  int button_x, button_y, button_w, button_h;
  // Set once the connection has broken; the display must not be used after that, not even to close
  // it.
  bool lost;
};

// Global because the handler is given nothing but the display. It may be jumped to only while
// run_guarded is still on the stack.
jmp_buf g_display_lost;
// Xlib ends the process if this handler returns, so it jumps and lets the message go to standard
// error.
int on_io_error(Display*) { longjmp(g_display_lost, 1); }
// Replaces the default handler, which prints the error and exits. A refused request, such as a
// failed focus change, is ignored and the window goes on.
int on_error(Display*, void*) { return 0; }

// With Xft the advance `xOff` is taken and not the inked width, in keeping with what XTextWidth
// returns for core fonts.
int text_width(MessageWindow* w, const char* s, int n) {
  if (w->xft) {
    XGlyphInfo info{};
    w->x.XftTextExtentsUtf8(w->dpy, w->xft, reinterpret_cast<const unsigned char*>(s), n, &info);
    return info.xOff;
  }
  return w->x.TextWidth(w->core, s, n);
}

// In both branches `y` is the baseline, not the top of the text. Xft carries its own colour, while
// the core call uses the foreground of the shared GC, which redraw keeps changing and which is
// therefore set again here.
void draw_text(MessageWindow* w, int x, int y, const char* s, int n) {
  if (w->xft) {
    w->x.XftDrawStringUtf8(w->draw, &w->xft_black, w->xft, x, y, reinterpret_cast<const unsigned char*>(s), n);
  } else {
    w->x.SetForeground(w->dpy, w->gc, w->text_color);
    w->x.DrawString(w->dpy, w->window, w->gc, x, y, s, n);
  }
}

// Multiplying by 257 spreads 8 bits over the 16 that X expects: 0xd1 becomes 0xd1d1 and 0xff
// becomes 0xffff. If no colour can be allocated, the RGB number itself serves as the pixel value,
// which fits displays that store pixels as 0xRRGGBB.
unsigned long paint(MessageWindow* w, unsigned rgb) {
  XColor c{};
  c.red = static_cast<unsigned short>((rgb >> 16 & 0xFF) * 257);
  c.green = static_cast<unsigned short>((rgb >> 8 & 0xFF) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  return w->x.AllocColor(w->dpy, w->x.DefaultColormap(w->dpy, w->screen), &c) ? c.pixel : rgb;
}

// Paints the whole window from back to front, so the order of the calls matters. It keeps no
// record of what was drawn before and can be repeated at will.
void redraw(MessageWindow* w) {
  const X11& x = w->x;
  x.SetForeground(w->dpy, w->gc, w->white);
  x.FillRectangle(w->dpy, w->window, w->gc, 0, 0, static_cast<unsigned>(w->width), static_cast<unsigned>(w->height));
  // The error sign: a red disc with a white cross.
  x.SetForeground(w->dpy, w->gc, w->red);
  // The disc fills a box of 32 by 32 at (20, 20), so its centre is (36, 36), as is that of the
  // cross from 29 to 43. X measures angles in 64ths of a degree.
  x.FillArc(w->dpy, w->window, w->gc, 20, 20, 32, 32, 0, 360 * 64);
  x.SetForeground(w->dpy, w->gc, w->white);
  x.SetLineAttributes(w->dpy, w->gc, 3, 0, 2, 0);
  x.DrawLine(w->dpy, w->window, w->gc, 29, 29, 43, 43);
  x.DrawLine(w->dpy, w->window, w->gc, 43, 29, 29, 43);
  // Back to thin lines, or the button's border below would be drawn three pixels wide.
  x.SetLineAttributes(w->dpy, w->gc, 1, 0, 1, 0);
  // Centres the text on the disc. With an ascent of 11 and a descent of 3 the baseline is 36 - 7 +
  // 11 = 40, and the text spans 29 to 43.
  draw_text(w, 68, 36 - (w->ascent + w->descent) / 2 + w->ascent, w->text, w->length);
  x.SetForeground(w->dpy, w->gc, w->face);
  x.FillRectangle(w->dpy, w->window, w->gc, w->button_x, w->button_y, static_cast<unsigned>(w->button_w),
                  static_cast<unsigned>(w->button_h));
  x.SetForeground(w->dpy, w->gc, w->border);
  // Two nested outlines make a border two pixels thick. XDrawRectangle covers one pixel more than
  // the width it is given, hence the - 1: for a button 96 wide the widths are 95 and 93.
  for (int t = 0; t < 2; ++t)
    x.DrawRectangle(w->dpy, w->window, w->gc, w->button_x + t, w->button_y + t,
                    static_cast<unsigned>(w->button_w - 1 - 2 * t), static_cast<unsigned>(w->button_h - 1 - 2 * t));
  int label = text_width(w, "OK", 2);
  draw_text(w, w->button_x + (w->button_w - label) / 2,
            w->button_y + (w->button_h - w->ascent - w->descent) / 2 + w->ascent, "OK", 2);
  x.Flush(w->dpy);
}

// The left and top edges belong to the button; the coordinates just past its right and bottom
// edges do not.
bool inside_button(const MessageWindow* w, int px, int py) {
  return px >= w->button_x && px < w->button_x + w->button_w && py >= w->button_y && py < w->button_y + w->button_h;
}

// Shows the window until it is dismissed (OK, Enter, Escape, the close box).
void run_window(MessageWindow* w) {
  const X11& x = w->x;
  w->screen = x.DefaultScreen(w->dpy);
  Visual* visual = x.DefaultVisual(w->dpy, w->screen);
  XID colormap = x.DefaultColormap(w->dpy, w->screen);
  // Xft is preferred because it draws UTF-8 with the desktop's fonts; without the library or a
  // font, the core fonts below take over.
  if (x.XftFontOpenName) w->xft = x.XftFontOpenName(w->dpy, w->screen, "sans-serif:pixelsize=12");
  if (w->xft) {
    w->ascent = w->xft->ascent;
    w->descent = w->xft->descent;
  } else {
    w->core = x.LoadQueryFont(w->dpy, "-misc-fixed-medium-r-*--13-*-*-*-*-*-iso8859-1");
    if (!w->core) w->core = x.LoadQueryFont(w->dpy, "fixed");
    // No window exists yet, so `w->window` is still 0, and run_guarded reports that as not shown.
    if (!w->core) return;
    w->ascent = w->core->ascent;
    w->descent = w->core->descent;
  }
  int text = text_width(w, w->text, w->length);
  // The text starts at 68, right of the error sign, and keeps 24 free behind it. A text 200 wide
  // needs 292 and gets the minimum of 360; one 400 wide gets 492.
  w->width = text + 68 + 24 > 360 ? text + 68 + 24 : 360;
  w->button_w = 96;
  w->button_h = 30;
  // Placed from the right edge: in a window 360 wide the button starts at 240. The height comes to
  // 72 + 30 + 16 = 118.
  w->button_x = w->width - 24 - w->button_w;
  w->button_y = 72;
  w->height = w->button_y + w->button_h + 16;
  int left = (x.DisplayWidth(w->dpy, w->screen) - w->width) / 2;
  int top = (x.DisplayHeight(w->dpy, w->screen) - w->height) / 2;
  // Centred on the screen; a window larger than the screen starts at 0, so its beginning stays
  // visible.
  w->window = x.CreateSimpleWindow(w->dpy, x.RootWindow(w->dpy, w->screen), left > 0 ? left : 0, top > 0 ? top : 0,
                                   static_cast<unsigned>(w->width), static_cast<unsigned>(w->height), 0, 0, 0xFFFFFF);
  if (!w->window) return;
  w->gc = x.CreateGC(w->dpy, w->window, 0, nullptr);
  w->white = paint(w, 0xffffff);
  w->face = paint(w, 0xe5f1fb);
  w->border = paint(w, 0x0078d7);
  w->text_color = paint(w, 0x1b1b1b);
  w->red = paint(w, 0xd13438);
  if (w->xft) {
    w->draw = x.XftDrawCreate(w->dpy, w->window, visual, colormap);
    XRenderColor black{0x1b1b, 0x1b1b, 0x1b1b, 0xffff};
    if (!w->draw || !x.XftColorAllocValue(w->dpy, visual, colormap, &black, &w->xft_black)) return;
  } else {
    // A core font is chosen through the GC, so this is needed once before the first XDrawString.
    x.SetFont(w->dpy, w->gc, w->core->fid);
  }
  x.StoreName(w->dpy, w->window, "Tovelmark");
  w->protocols = x.InternAtom(w->dpy, "WM_PROTOCOLS", 0);
  w->delete_window = x.InternAtom(w->dpy, "WM_DELETE_WINDOW", 0);
  // Asks the window manager to send a message when the close box is used; without this it would
  // cut the connection instead.
  x.SetWMProtocols(w->dpy, w->window, &w->delete_window, 1);
  XSizeHints size{};
  size.flags = (1L << 0) | (1L << 2) | (1L << 3) | (1L << 4) | (1L << 5);
  // Equal minimum and maximum sizes make the window fixed, which the layout needs because it is
  // computed only once.
  size.width = size.min_width = size.max_width = w->width;
  size.height = size.min_height = size.max_height = w->height;
  x.SetWMNormalHints(w->dpy, w->window, &size);
  // Events must be selected before the window is mapped; otherwise the first MapNotify and Expose
  // could be missed and the window would stay unpainted.
  x.SelectInput(w->dpy, w->window, kWindowEvents);
  x.MapRaised(w->dpy, w->window);
  // True while a press that began on the button is held. A click counts only when press and
  // release are both inside, so dragging off the button cancels it.
  bool pressed = false;
  for (;;) {
    XEvent e;
    x.NextEvent(w->dpy, &e);
    // `count` tells how many more exposed areas follow; since redraw paints everything, only the
    // last one triggers it.
    if (e.type == kExpose && e.xexpose.count == 0) redraw(w);
    // Focus can be given only to a window that is viewable, so the request waits for MapNotify.
    if (e.type == kMapNotify) x.SetInputFocus(w->dpy, w->window, 2, 0);
    if (e.type == kKeyPress) {
      // Index 0 takes the key without modifiers, so Shift or Caps Lock makes no difference.
      unsigned long key = x.LookupKeysym(&e.xkey, 0);
      if (key == kKeyReturn || key == kKeyPadEnter || key == kKeyEscape || key == kKeySpace) break;
    }
    if (e.type == kButtonPress && e.xbutton.button == 1) pressed = inside_button(w, e.xbutton.x, e.xbutton.y);
    if (e.type == kButtonRelease && e.xbutton.button == 1 && pressed && inside_button(w, e.xbutton.x, e.xbutton.y))
      break;
    // The close box: the message is of type WM_PROTOCOLS, and its first long names the protocol
    // meant.
    if (e.type == kClientMessage && e.xclient.message_type == w->protocols &&
        static_cast<Atom>(e.xclient.data.l[0]) == w->delete_window)
      break;
  }
  x.DestroyWindow(w->dpy, w->window);
  x.Flush(w->dpy);
}

// Runs the window with the way out for a broken connection in place. setjmp returns 0 at first; if
// the display goes away, control comes back here with 1. The result is then -1 even if the window
// had been visible, so the message is printed as well.
int run_guarded(MessageWindow* w) {
  if (setjmp(g_display_lost) != 0) {
    w->lost = true;
    return -1;
  }
  run_window(w);
  return w->window ? 0 : -1;
}

// True when the message was shown in a window.
bool show_in_window(const char* text) {
  // Tested before any library is loaded, so a session without a display goes straight to standard
  // error.
  const char* display = getenv("DISPLAY");
  if (!display || !display[0]) return false;
  // Static, so it starts out zeroed, which the tests on `window`, `xft` and `core` count on, and
  // its contents outlast the jump out of run_window.
  static MessageWindow w;
  if (!load_x11(&w.x)) return false;
  snprintf(w.text, sizeof w.text, "%s", text);
  w.length = static_cast<int>(strlen(w.text));
  w.dpy = w.x.OpenDisplay(nullptr);
  if (!w.dpy) return false;
  // Both handlers apply to the whole process; they are installed before the first request for the
  // window is made.
  w.x.SetErrorHandler(on_error);
  w.x.SetIOErrorHandler(on_io_error);
  bool shown = run_guarded(&w) == 0;
  // After a loss the connection is left alone, since closing it would use the broken display
  // again.
  if (!w.lost) w.x.CloseDisplay(w.dpy);
  return shown;
}

// Returns only after the window has been dismissed, so on failure the launcher stays until the
// user has answered.
void report(const char* text) {
  if (show_in_window(text)) return;
  fprintf(stderr, "%s\n", text);
}

// Passes the code through, so main can report and leave in one statement.
int fail(const char* text, int code) {
  report(text);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is used; further ones are ignored.
  if (argc < 2) return fail("Usage: tovelmark-open <file.tovel>", kExitUsage);
  const char* document = argv[1];

  // Our own folder, from the link the kernel keeps to our executable.
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  // readlink adds no terminator and cuts a long path without an error, so a completely filled
  // buffer is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) return fail("Cannot locate tovelmark.", kExitCannotStart);
  self.resize(static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return fail("Cannot locate tovelmark.", kExitCannotStart);
  // The slash is kept: "/opt/app/tovelmark-open" becomes "/opt/app/tovelmark". The search path
  // plays no part.
  std::string program = self.substr(0, slash + 1) + "tovelmark";

  const char* open_word = "open";
  const char* desktop = "--desktop";
  if (program.size() + strlen(document) + strlen(open_word) + strlen(desktop) + 8 >= kCommandLineLimit)
    return fail("The path to the document is too long.", kExitCannotStart);

  char message[96];
  // Checked here, while the error can still be told.
  if (access(program.c_str(), X_OK) != 0) {
    // `errno` is formatted before fail is called, because the window code may change it.
    snprintf(message, sizeof message, "Cannot start Tovelmark (error %lu).", static_cast<unsigned long>(errno));
    return fail(message, kExitCannotStart);
  }

  // A session of its own, no terminal, standard streams on /dev/null, the
  // default signal dispositions; we do not wait for it, so when we end it is
  // handed to the system, which collects it when it ends.
  posix_spawn_file_actions_t actions;
  // These are carried out in the new process, so the launcher's own standard error stays usable
  // for a later message.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  // Ignored signals would otherwise stay ignored in the new program, as they survive an exec.
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited too; an empty one lets the program receive everything.
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal set and the mask given above take effect only because their flags are named here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // argv takes pointers to writable characters, so the words are copied into strings that live
  // until the call is done. No shell is involved: a path with spaces or quotes arrives as one
  // argument, unchanged.
  std::string file(document);
  std::string command_word(open_word);
  std::string desktop_option(desktop);
  char* child_argv[] = {program.data(), command_word.data(), file.data(), desktop_option.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number and does not report through errno, so the tests below use
  // `error`. The working directory is inherited, so a relative document path still means the same
  // file.
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, child_argv, environ);
  // Released before the result is examined, so the error returns need no cleanup.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The system's own limit on arguments and environment can be reached even below
  // kCommandLineLimit; it is reported with the same text.
  if (error == E2BIG) return fail("The path to the document is too long.", kExitCannotStart);
  if (error != 0) {
    snprintf(message, sizeof message, "Cannot start Tovelmark (error %lu).", static_cast<unsigned long>(error));
    return fail(message, kExitCannotStart);
  }
  return kExitStarted;
}
