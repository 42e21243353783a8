// The question window on Windows: a small modal window of its own, built
// from plain controls (no dialog resources), with the keyboard handled in
// its message loop.
#include <string>

#include "platform/win32_internal.h"

namespace tovelmark {

namespace {

// Shows a question with one to four buttons and blocks until the user answers. choice_dialog
// converts its texts, builds the window and its controls, then runs its own message loop, where
// handle_key sees each message before normal dispatch. Button clicks and Escape reach
// choice_procedure as WM_COMMAND, which stores the answer in the ChoiceState on choice_dialog's
// stack and destroys the window. WM_DESTROY then posts the quit message that ends the loop, and
// the stored result is returned.
constexpr const wchar_t* kClassName = L"TovelmarkChoice";
constexpr int kClientWidth = 560;
constexpr int kClientHeight = 300;
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 32;
constexpr int kButtonStep = 132;
constexpr int kButtonRight = 548;
constexpr int kButtonTop = 240;
constexpr int kFirstButtonId = 1000;
constexpr int kCancelId = 2;

struct ChoiceState {
  // Stays -1, the dismissed answer, unless a button's command overwrites it.
  int result = -1;
};

LRESULT CALLBACK choice_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<ChoiceState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_COMMAND: {
      int id = LOWORD(wparam);
      // The 4 matches the largest count choice_dialog accepts; with three buttons, the last has id
      // 1002 and yields result 2.
      if (id >= kFirstButtonId && id < kFirstButtonId + 4) {
        if (state) state->result = id - kFirstButtonId;
        DestroyWindow(window);
        return 0;
      }
      if (id == kCancelId) {
        if (state) state->result = -1;
        DestroyWindow(window);
        return 0;
      }
      break;
    }
    case WM_CLOSE:
      if (state) state->result = -1;
      DestroyWindow(window);
      return 0;
    // The message text is painted without its own background, on the same system colour the window
    // class uses, so no differing box shows behind it. The brush belongs to the system and must
    // not be deleted.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Line feeds become the line breaks the controls show.
std::string with_crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    // "a\nb" becomes "a\r\nb", while an existing "\r\n" is kept as it is. Testing p == text first
    // avoids reading before the start of the string.
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  return out;
}

// Handles the keys the window answers to; true when the message was used.
bool handle_key(HWND window, const MSG& msg) {
  if (msg.message != WM_KEYDOWN) return false;
  switch (msg.wParam) {
    case VK_ESCAPE:
      SendMessageW(window, WM_COMMAND, MAKEWPARAM(kCancelId, 0), 0);
      return true;
    case VK_RETURN: {
      HWND focus = GetFocus();
      // Enter presses whichever button has the focus, not necessarily button 0. BM_CLICK makes
      // that button send its own WM_COMMAND, so the answer takes the same path as a mouse click.
      if (focus && IsChild(window, focus)) SendMessageW(focus, BM_CLICK, 0, 0);
      return true;
    }
    case VK_TAB: {
      bool back = GetKeyState(VK_SHIFT) < 0;
      HWND next = GetNextDlgTabItem(window, GetFocus(), back ? TRUE : FALSE);
      if (next) SetFocus(next);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int choice_dialog(const char* title, const char* message, const char* const* buttons, int count) {
  // This range also protects labels[4] below and the id range checked in choice_procedure.
  if (!buttons || count < 1 || count > 4) return -2;
  WideString wide_title(title ? title : "Tovelmark");
  WideString wide_message(with_crlf(message ? message : "").c_str());
  if (!wide_title || !wide_message) return -2;
  // Copies are kept because each converted label lives for only one pass of the loop.
  std::wstring labels[4];
  for (int i = 0; i < count; ++i) {
    WideString label(buttons[i] ? buttons[i] : "");
    if (!label) return -2;
    labels[i] = label.get();
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = choice_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kClassName;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  // The class stays registered after the first call, so a later question finds it already there
  // and carries on.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return -2;

  const DWORD style = WS_POPUPWINDOW | WS_DLGFRAME;
  const DWORD ex_style = WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME;
  RECT frame = {0, 0, kClientWidth, kClientHeight};
  // Grows the client size to the outer size, so the control positions can be given in client
  // coordinates.
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - width) / 2;
  int y = work.top + ((work.bottom - work.top) - height) / 2;

  ChoiceState state;
  HWND window = CreateWindowExW(ex_style, kClassName, wide_title.get(), style, x, y, width, height, nullptr, nullptr,
                                instance, nullptr);
  if (!window) return -2;
  // Messages sent during creation arrive before this pointer is set, which is why choice_procedure
  // checks state for null.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));

  HDC screen = GetDC(nullptr);
  int points_to_pixels = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  // A negative height asks for character height rather than cell height: 9 points at 96 pixels per
  // inch give -12.
  HFONT font =
      CreateFontW(-MulDiv(9, points_to_pixels, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                  OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");

  HWND text = CreateWindowExW(0, L"STATIC", wide_message.get(), WS_CHILD | WS_VISIBLE | SS_LEFT, 24, 20, 512, 180,
                              window, nullptr, instance, nullptr);
  if (font && text) SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  HWND first = nullptr;
  for (int i = 0; i < count; ++i) {
    DWORD button_style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // Buttons are aligned to the right: with three, they start at 152, 284 and 416, and the last
    // ends at 536, leaving the same 24 pixel margin as the text has on the left.
    HWND button =
        CreateWindowExW(0, L"BUTTON", labels[i].c_str(), button_style, kButtonRight - (count - i) * kButtonStep,
                        kButtonTop, kButtonWidth, kButtonHeight, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstButtonId + i)), instance, nullptr);
    if (!button) {
      DestroyWindow(window);
      MSG drain;
      // DestroyWindow has led to a posted quit message; left in the queue, it would end the
      // thread's next message loop at once.
      while (PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {
      }
      if (font) DeleteObject(font);
      return -2;
    }
    if (font) SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (i == 0) first = button;
  }

  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  if (first) SetFocus(first);
  MSG msg;
  // Testing for above 0 ends the loop both on the quit message (0) and on an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsWindow(window) && handle_key(window, msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The controls only borrow the font, so it is deleted here, after the loop has ended.
  if (font) DeleteObject(font);
  return state.result;
}

}  // namespace tovelmark
