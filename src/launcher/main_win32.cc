// tovelmark-open for Windows: what Explorer starts when a ".tovel" file is
// opened. It runs "tovelmark.exe open <file> --desktop" from its own folder
// without a console window and ends at once without waiting for it. It has
// no console: its failures are shown in message boxes.
//
// It is a program of its own and shares no code with tovelmark.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr int kExitStarted = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr DWORD kModulePathLimit = 32768;
constexpr size_t kCommandLineLimit = 65536;

wchar_t g_module_path[kModulePathLimit];
wchar_t g_command_line[kCommandLineLimit];

int fail(const wchar_t* text, int code) {
  MessageBoxW(nullptr, text, L"Tovelmark", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count < 2) {
    if (args) LocalFree(args);
    return fail(L"Usage: tovelmark-open <file.tovel>", kExitUsage);
  }

  DWORD length = GetModuleFileNameW(nullptr, g_module_path, kModulePathLimit);
  wchar_t* last = length > 0 && length < kModulePathLimit ? std::wcsrchr(g_module_path, L'\\') : nullptr;
  if (!last) {
    LocalFree(args);
    return fail(L"Cannot locate tovelmark.exe.", kExitCannotStart);
  }
  *last = L'\0';

  // Quoted, so a path with spaces arrives as one argument. A document path
  // that ends in a backslash or holds a quote cannot be a file name.
  int written = std::swprintf(g_command_line, kCommandLineLimit, L"\"%ls\\tovelmark.exe\" open \"%ls\" --desktop",
                              g_module_path, args[1]);
  LocalFree(args);
  if (written < 0 || static_cast<size_t>(written) >= kCommandLineLimit) {
    return fail(L"The path to the document is too long.", kExitCannotStart);
  }

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  if (!CreateProcessW(nullptr, g_command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    wchar_t text[128];
    std::swprintf(text, 128, L"Cannot start Tovelmark (error %lu).", GetLastError());
    return fail(text, kExitCannotStart);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return kExitStarted;
}
