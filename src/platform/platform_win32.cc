// Windows form of the platform operations: files, environment, messages,
// processes by pid, threads and the stop signals. Texts cross into the
// system as UTF-16 and come back as UTF-8 with "/" separators.
#include "platform/win32_internal.h"
// The headers below need windows.h first.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace tovelmark {

wchar_t* utf8_to_wide(const char* text) {
  if (!text) return nullptr;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  auto* wide = static_cast<wchar_t*>(heap_alloc(static_cast<size_t>(n) * sizeof(wchar_t)));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n) <= 0) {
    std::free(wide);
    return nullptr;
  }
  return wide;
}

char* wide_to_utf8(const wchar_t* text) {
  if (!text) return nullptr;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  auto* bytes = static_cast<char*>(heap_alloc(static_cast<size_t>(n)));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, bytes, n, nullptr, nullptr) <= 0) {
    std::free(bytes);
    return nullptr;
  }
  return bytes;
}

// The system's large heap blocks are already mapped afresh and returned at
// once; there is nothing to tune here.
void heap_keep_freed_memory() {}

// The system's heap gives large freed blocks back by itself.
void heap_keep_at_most(size_t) {}

void heap_return_free_memory() {}

void heap_prefer_huge_pages(void*, size_t) {}

void exit_at_once(const char* text, size_t n, int code) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(err, text, static_cast<DWORD>(n), &written, nullptr);
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

void console_start() {
  SetConsoleCP(CP_UTF8);
  SetConsoleOutputCP(CP_UTF8);
  // Documents, pages and replies are bytes: no CR LF translation and no end
  // of input at a Ctrl+Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// ---------------------------------------------------------------------------
// Files and directories.

FILE* open_file_utf8(const char* path, const char* mode) {
  if (!path || !*path) return nullptr;
  WideString wide_path(path);
  WideString wide_mode(mode);
  if (!wide_path || !wide_mode) return nullptr;
  return _wfopen(wide_path.get(), wide_mode.get());
}

FILE* open_plain_file(const char* path, int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = READ_CANNOT_OPEN;
  if (!path || !*path) return nullptr;
  WideString wide(path);
  if (!wide) return nullptr;
  DWORD attributes = GetFileAttributesW(wide.get());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *status = READ_DIRECTORY;
    return nullptr;
  }
  FILE* f = _wfopen(wide.get(), L"rb");
  if (!f) return nullptr;
  // A device ("NUL", "CON", a serial port) or a pipe is no document.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    std::fclose(f);
    *status = READ_NOT_PLAIN;
    return nullptr;
  }
  *status = READ_OPENED;
  return f;
}

int64_t open_file_size(FILE* f) {
  LARGE_INTEGER size;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

namespace {
bool write_all(HANDLE h, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    DWORD piece = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(h, p, piece, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}
}  // namespace

int32_t write_file_replacing(const char* path, const void* bytes, size_t n, int32_t flags) {
  if (!path || !*path) return WRITE_CANNOT_CREATE;
  const bool replace = (flags & WRITE_NO_REPLACE) == 0;
  WideString target(path);
  if (!target) return WRITE_CANNOT_CREATE;
  DWORD attributes = GetFileAttributesW(target.get());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && !replace) return WRITE_EXISTS;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return WRITE_CANNOT_CREATE;
  if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return WRITE_CANNOT_CREATE;

  // A device ("NUL", "CON") or a pipe cannot be replaced: it is written as it is.
  HANDLE probe =
      CreateFileW(target.get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    if (GetFileType(probe) != FILE_TYPE_DISK) {
      bool ok = write_all(probe, bytes, n);
      CloseHandle(probe);
      return ok ? WRITE_DONE : WRITE_FAILED;
    }
    CloseHandle(probe);
  }

  // The temporary twin: a new name beside the target, so the rename stays on
  // one volume; made exclusively.
  static std::atomic<unsigned> counter{0};
  std::wstring whole(target.get());
  size_t slash = whole.find_last_of(L"/\\");
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : whole.substr(0, slash + 1);
  std::wstring base = slash == std::wstring::npos ? whole : whole.substr(slash + 1);
  if (base.size() > 200) base.resize(200);
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    wchar_t suffix[64];
    std::swprintf(suffix, 64, L".%lu.%u.%llx.tmp", GetCurrentProcessId(), counter.fetch_add(1),
                  static_cast<unsigned long long>(tick_ms() * 2654435761u + static_cast<uint64_t>(attempt)));
    temp = folder + L"." + base + suffix;
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return WRITE_CANNOT_CREATE;
  bool tracked = track_temporary_file(temp.c_str());
  bool ok = write_all(h, bytes, n) && FlushFileBuffers(h);
  if (!CloseHandle(h)) ok = false;
  int32_t outcome = ok ? WRITE_DONE : WRITE_FAILED;
  bool temp_left = true;
  if (ok) {
    DWORD move = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(temp.c_str(), target.get(), move)) {
      temp_left = false;
    } else {
      DWORD code = GetLastError();
      outcome = !replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) ? WRITE_EXISTS : WRITE_FAILED;
    }
  }
  if (temp_left) DeleteFileW(temp.c_str());
  if (tracked) untrack_temporary_file();
  return outcome;
}

namespace {
// The SID of the user running us (a heap copy), or null.
PSID current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> info(size ? size : 1);
  PSID copy = nullptr;
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    DWORD length = GetLengthSid(sid);
    copy = heap_alloc(length);
    if (!CopySid(length, copy, sid)) {
      std::free(copy);
      copy = nullptr;
    }
  }
  CloseHandle(token);
  return copy;
}
}  // namespace

namespace {
// Whether the access list lets everyone, all users or all signed-in users
// change the file (a missing list lets anyone do anything).
bool writable_by_others(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return false;
  if (!dacl) return true;
  const DWORD write_rights =
      FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    // Entries that only pass to files made inside do not apply here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (!(allowed->Mask & write_rights)) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinBuiltinUsersSid) ||
        IsWellKnownSid(sid, WinAuthenticatedUserSid))
      return true;
  }
  return false;
}
}  // namespace

int file_trust(const char* path, const char** reason) {
  if (reason) *reason = nullptr;
  if (!path || !*path) return -1;
  WideString wide(path);
  if (!wide) return -1;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return -1;
  PSID me = current_user_sid();
  int result = -1;
  if (me && owner) {
    // The user's own files, and those of the system and the administrators
    // (who could change anything anyway), are trusted unless the access
    // list lets every user write them.
    bool own = EqualSid(owner, me) || IsWellKnownSid(owner, WinLocalSystemSid) ||
               IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    const char* why = !own                             ? "it belongs to another user"
                      : writable_by_others(descriptor) ? "other users may write it"
                                                       : nullptr;
    if (reason) *reason = why;
    result = why ? 1 : 0;
  }
  std::free(me);
  LocalFree(descriptor);
  return result;
}

namespace {
// A heap UTF-8 copy of a system path with "/" separators, or null.
char* utf8_path(const wchar_t* wide) {
  char* text = wide_to_utf8(wide);
  if (text)
    for (char* p = text; *p; ++p)
      if (*p == '\\') *p = '/';
  return text;
}

// Drops the "\\?\" (and "\\?\UNC\") that the system puts before long and
// final paths.
const wchar_t* without_long_prefix(const wchar_t* path, std::wstring* keep) {
  if (std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
    *keep = L"\\\\" + std::wstring(path + 8);
    return keep->c_str();
  }
  if (std::wcsncmp(path, L"\\\\?\\", 4) == 0) return path + 4;
  return path;
}
}  // namespace

char* platform_full_path(Arena& arena, const char* path) {
  WideString wide(path && *path ? path : ".");
  if (!wide) return path_normalize(arena, path ? path : "");
  wchar_t* full = _wfullpath(nullptr, wide.get(), 0);
  if (!full) return path_normalize(arena, path ? path : "");
  char* text = utf8_path(full);
  std::free(full);
  if (!text) return path_normalize(arena, path ? path : "");
  char* result = path_normalize(arena, text);
  std::free(text);
  return result;
}

char* platform_real_path(Arena& arena, const char* path) {
  if (!path || !*path) return nullptr;
  WideString wide(path);
  if (!wide) return nullptr;
  // Opening with backup semantics opens directories too; the name the system
  // gives for the handle has every link resolved.
  HANDLE h = CreateFileW(wide.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= buffer.size()) return nullptr;
  std::wstring keep;
  char* text = utf8_path(without_long_prefix(buffer.data(), &keep));
  if (!text) return nullptr;
  char* result = path_normalize(arena, text);
  std::free(text);
  return result;
}

int link_status(const char* path, bool* owned) {
  if (!path || !*path) return -1;
  WideString wide(path);
  if (!wide) return -1;
  DWORD attributes = GetFileAttributesW(wide.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  // Links and junctions are reparse points. Who made one is not told by the
  // file itself; creating links needs a privilege on Windows, so none is
  // taken as the user's own and each one must stay inside the served tree.
  if (owned) *owned = false;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0;
}

namespace {
// The C runtime's stat refuses a folder named with a trailing separator
// ("docs/"); the separators go, except where they make a root ("/", "C:/").
bool stat_path(const char* path, struct _stat64* st) {
  if (!path || !*path) return false;
  std::string trimmed(path);
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\') &&
         !(trimmed.size() == 3 && trimmed[1] == ':'))
    trimmed.pop_back();
  WideString wide(trimmed.c_str());
  return wide && _wstat64(wide.get(), st) == 0;
}
}  // namespace

int file_status(const char* path, int* is_directory) {
  struct _stat64 st;
  if (!stat_path(path, &st)) return -1;
  if (is_directory) *is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
  return 0;
}

bool is_plain_file(const char* path) {
  struct _stat64 st;
  return stat_path(path, &st) && (st.st_mode & _S_IFMT) == _S_IFREG;
}

int64_t standard_input_file_size() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!in || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(in, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool standard_streams_may_meet() {
  // Telling two consoles or pipes apart is not worth it here: output is
  // then held until the messages are out, as always before.
  return true;
}

int list_directory(const char* directory, int (*callback)(const char* name, void* user), void* user) {
  std::string pattern(directory ? directory : "");
  if (pattern.empty() || pattern.back() == '/' || pattern.back() == '\\')
    pattern += "*";
  else
    pattern += "\\*";
  WideString wide(pattern.c_str());
  if (!wide) return -1;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(wide.get(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty drive root has no entries at all; it was still opened.
    return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
  }
  int result = 0;
  do {
    const wchar_t* name = entry.cFileName;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    char* text = wide_to_utf8(name);
    if (!text) continue;
    int stop = callback(text, user);
    std::free(text);
    if (stop != 0) {
      result = 1;
      break;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return result;
}

int make_directories(const char* path, bool) {
  // New folders take the permissions of their parent; the per-user places
  // the registry lives in are private to the user already.
  if (!path || !*path) return -1;
  std::string whole(path);
  auto make = [&](size_t end) -> int {
    WideString wide(whole.substr(0, end).c_str());
    if (!wide) return -1;
    if (CreateDirectoryW(wide.get(), nullptr)) return 0;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    // Something that is not a folder in the way is a failure.
    DWORD attributes = GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
  };
  for (size_t i = 1; i < whole.size(); ++i) {
    if (whole[i] != '/' && whole[i] != '\\') continue;
    if (i == 2 && whole[1] == ':') continue;
    if (whole[i - 1] == '/' || whole[i - 1] == '\\') continue;
    if (make(i) != 0) return -1;
  }
  return make(whole.size());
}

int remove_file(const char* path) {
  WideString wide(path);
  if (!wide) return -1;
  return _wremove(wide.get());
}

int make_directory(const char* path) {
  WideString wide(path);
  if (!wide) return -1;
  if (CreateDirectoryW(wide.get(), nullptr)) return 0;
  return GetLastError() == ERROR_ALREADY_EXISTS ? 1 : -1;
}

int rename_path(const char* from, const char* to) {
  WideString wide_from(from);
  WideString wide_to(to);
  if (!wide_from || !wide_to) return -1;
  if (MoveFileExW(wide_from.get(), wide_to.get(), MOVEFILE_REPLACE_EXISTING)) return 0;
  // A folder never replaces another by a move; an empty one in the way goes first.
  DWORD attributes = GetFileAttributesW(wide_to.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  if (!RemoveDirectoryW(wide_to.get())) return -1;
  return MoveFileExW(wide_from.get(), wide_to.get(), 0) ? 0 : -1;
}

// The system has no swap of two names in one step; the caller renames twice.
int exchange_paths(const char*, const char*) { return -1; }

namespace {
bool remove_tree_wide(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path.c_str()) != 0;
  // A link or junction to a folder is removed as a name, never entered.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveDirectoryW(path.c_str()) != 0;
  bool ok = true;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) continue;
      if (!remove_tree_wide(path + L"\\" + entry.cFileName)) ok = false;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return RemoveDirectoryW(path.c_str()) != 0 && ok;
}
}  // namespace

int remove_tree(const char* path) {
  WideString wide(path);
  if (!wide) return -1;
  return remove_tree_wide(wide.get()) ? 0 : -1;
}

int make_hard_link(const char* existing, const char* link) {
  WideString wide_existing(existing);
  WideString wide_link(link);
  if (!wide_existing || !wide_link) return -1;
  return CreateHardLinkW(wide_link.get(), wide_existing.get(), nullptr) ? 0 : -1;
}

int copy_file(const char* from, const char* to, char** error) {
  WideString wide_from(from);
  WideString wide_to(to);
  // CopyFileW keeps the modification time.
  if (wide_from && wide_to && CopyFileW(wide_from.get(), wide_to.get(), FALSE)) return 0;
  if (error) *error = os_error_message("CopyFile");
  return -1;
}

namespace {
bool file_identity(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  WideString wide(path);
  if (!wide) return false;
  HANDLE h = CreateFileW(wide.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return ok;
}
}  // namespace

int same_file(const char* a, const char* b) {
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  if (!file_identity(a, &first) || !file_identity(b, &second)) return -1;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
                 first.nFileIndexLow == second.nFileIndexLow
             ? 1
             : 0;
}

int file_stamp(const char* path, int64_t* size, int64_t* modified_ns) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!file_identity(path, &info)) return -1;
  if (size) *size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  if (modified_ns) {
    // 100 ns ticks since 1601 to nanoseconds since 1970.
    uint64_t ticks =
        (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    *modified_ns = (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
  }
  return 0;
}

const char* system_config_path() {
  // Worked out once: the system drive does not change while we run.
  static const std::string path = [] {
    char* drive = env_get("SystemDrive");
    std::string text = drive && *drive ? drive : "C:";
    std::free(drive);
    return text + "/tovel/tovelmark/config.json";
  }();
  return path.c_str();
}

// ---------------------------------------------------------------------------
// Environment, user and desktop.

char* env_get(const char* name) {
  WideString wide(name);
  if (!wide) return nullptr;
  const wchar_t* value = _wgetenv(wide.get());
  return value ? wide_to_utf8(value) : nullptr;
}

void show_message(const char* text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD type = err && err != INVALID_HANDLE_VALUE ? GetFileType(err) : FILE_TYPE_UNKNOWN;
  if (!GetConsoleWindow() && type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    WideString wide(text ? text : "");
    if (wide) MessageBoxW(nullptr, wide.get(), L"Tovelmark", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    return;
  }
  print_message(stderr, "%s\n", text ? text : "");
  std::fflush(stderr);
}

int open_url(const char* url) {
  WideString wide(url);
  if (!wide) return -1;
  HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.get(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Time, processes and threads.

uint32_t current_pid() { return static_cast<uint32_t>(GetCurrentProcessId()); }

uint64_t tick_ms() { return static_cast<uint64_t>(GetTickCount64()); }

int processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask) {
    int count = 0;
    for (; process_mask; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

void sleep_ms(int milliseconds) {
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

int process_is_server_program(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : -1;
  // A process that has ended but whose object someone still holds is not
  // running any more.
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE) {
    CloseHandle(process);
    return 0;
  }
  std::vector<wchar_t> image(32768);
  DWORD size = static_cast<DWORD>(image.size());
  BOOL named = QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!named) return -1;
  const wchar_t* base = std::wcsrchr(image.data(), L'\\');
  base = base ? base + 1 : image.data();
  return _wcsicmp(base, L"tovelmark.exe") == 0 ? 1 : 0;
}

int terminate_process(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return 1;
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER ? 1 : -1;
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE) {
    CloseHandle(process);
    return 1;
  }
  BOOL ended = TerminateProcess(process, 0);
  WaitForSingleObject(process, 2000);
  CloseHandle(process);
  return ended ? 0 : -1;
}

namespace {
struct ThreadStart {
  void (*worker)(void*);
  void* argument;
};

unsigned __stdcall thread_main(void* block) {
  ThreadStart start = *static_cast<ThreadStart*>(block);
  std::free(block);
  start.worker(start.argument);
  return 0;
}
}  // namespace

int run_worker_pool(int count, void (*worker)(void* argument), void* argument) {
  if (!worker) return -1;
  if (count <= 0) count = 1;
  if (count > kMaxWorkers) count = kMaxWorkers;
  std::vector<HANDLE> threads;
  threads.reserve(static_cast<size_t>(count - 1));
  for (int i = 1; i < count; ++i) {
    auto* block = static_cast<ThreadStart*>(heap_alloc(sizeof(ThreadStart)));
    block->worker = worker;
    block->argument = argument;
    uintptr_t handle = _beginthreadex(nullptr, 0, thread_main, block, 0, nullptr);
    if (handle == 0) {
      std::free(block);
      break;  // stop starting threads when the system refuses one
    }
    threads.push_back(reinterpret_cast<HANDLE>(handle));
  }
  worker(argument);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  return 0;
}

}  // namespace tovelmark
