// Windows form of run_process: CreateProcessW with three anonymous pipes,
// no console window, polled output, and the program in a job object so that
// a time limit ends it together with everything it started.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32_internal.h"
// After windows.h.
#include <process.h>

namespace tovelmark {

namespace {

constexpr DWORD kReadChunk = 4096;
constexpr DWORD kPollSliceMs = 10;
constexpr DWORD kFinalWaitMs = 2000;
constexpr UINT kTimedOutExitCode = 124;

// The command line that the C runtime splits back into the same vector.
void append_argument(std::wstring* line, const wchar_t* argument) {
  if (*argument && !std::wcspbrk(argument, L" \t\"")) {
    *line += argument;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (const wchar_t* p = argument; *p; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    if (*p == L'"') {
      line->append(2 * backslashes + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += *p;
    backslashes = 0;
  }
  line->append(2 * backslashes, L'\\');
  *line += L'"';
}

bool is_shell_form(const char* const* argv) {
  return std::strcmp(argv[0], "cmd.exe") == 0 && argv[1] && std::strcmp(argv[1], "/c") == 0 && argv[2] && !argv[3];
}

// Null when an argument is not UTF-8.
bool build_command_line(const char* const* argv, std::wstring* line) {
  if (is_shell_form(argv)) {
    // The command interpreter does not split its command line by the
    // runtime's rules: a backslash before a quote means nothing to it. With
    // /s it takes everything between the first and the last quote as the
    // command exactly as written.
    WideString command(argv[2]);
    if (!command) return false;
    *line = L"cmd.exe /s /c \"";
    *line += command.get();
    *line += L'"';
    return true;
  }
  line->clear();
  for (size_t i = 0; argv[i]; ++i) {
    WideString argument(argv[i]);
    if (!argument) return false;
    if (i > 0) *line += L' ';
    append_argument(line, argument.get());
  }
  return true;
}

// The input for the program and the pipe it goes into; the bytes follow the
// record in the same heap block, which the feeding thread frees.
struct Feed {
  HANDLE pipe;
  size_t length;
};

unsigned __stdcall feed_input(void* block) {
  auto* feed = static_cast<Feed*>(block);
  const char* bytes = reinterpret_cast<const char*>(feed + 1);
  size_t written = 0;
  while (written < feed->length) {
    size_t left = feed->length - written;
    DWORD piece = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(feed->pipe, bytes + written, piece, &n, nullptr) || n == 0) break;  // the program stopped reading
    written += n;
  }
  CloseHandle(feed->pipe);
  std::free(feed);
  return 0;
}

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Collects what one output pipe delivers. Standard error is kept only as far
// as the error text can use it, but is read to its end so the program never
// blocks on a full pipe.
struct Collector {
  HANDLE pipe = nullptr;
  TextBuf text{};
  size_t keep = SIZE_MAX;
  size_t limit = 0;  // above 0: more output than this ends the program
  bool over_limit = false;

  // Reads what the pipe holds now, at most one chunk; true when it read.
  bool read_available(char* buffer) {
    if (!pipe) return false;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      close_handle(pipe);  // the program and all it started closed it
      return false;
    }
    if (available == 0) return false;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, available < kReadChunk ? available : kReadChunk, &got, nullptr) || got == 0) {
      close_handle(pipe);
      return false;
    }
    size_t room = text.length < keep ? keep - text.length : 0;
    textbuf_append(&text, buffer, got < room ? got : room);
    if (limit > 0 && text.length > limit) over_limit = true;
    return true;
  }

  // Everything already in the pipe, without waiting for more: a program's
  // own children may keep the pipe open after it has ended.
  void drain(char* buffer) {
    while (!over_limit && read_available(buffer)) {
    }
  }
};

}  // namespace

char* os_error_message_code(const char* operation, unsigned long code) {
  char text[512];
  std::snprintf(text, sizeof text, "%s failed (error %lu)", operation ? operation : "", code);
  return heap_strdup(text);
}

char* os_error_message(const char* operation) { return os_error_message_code(operation, GetLastError()); }

void shell_command_argv(const char* command_line, const char* argv[4]) {
  argv[0] = "cmd.exe";
  argv[1] = "/c";
  argv[2] = command_line;
  argv[3] = nullptr;
}

void run_process(const char* working_dir, const char* const* argv, const char* input, size_t input_length,
                 int timeout_ms, size_t error_keep, size_t output_limit, ProcessRun* run) {
  run->end = PROCESS_NOT_STARTED;
  run->exit_code = 0;
  textbuf_init(&run->output);
  textbuf_init(&run->errors);
  run->failure = nullptr;
  if (!input) input_length = 0;

  std::wstring command_line;
  if (!build_command_line(argv, &command_line)) {
    run->failure = heap_strdup("cannot encode command");
    return;
  }
  wchar_t* directory = nullptr;
  if (working_dir && *working_dir) {
    directory = utf8_to_wide(working_dir);
    if (!directory) {
      run->failure = heap_strdup("cannot encode command");
      return;
    }
  }
  struct DirectoryHolder {
    wchar_t* p;
    ~DirectoryHolder() { std::free(p); }
  } directory_holder{directory};

  // Three pipes; only the child's ends are inheritable, and only they are
  // handed to the child (concurrent runs on other threads never inherit each
  // other's pipes or the server's sockets).
  HANDLE child_in = nullptr, parent_in = nullptr;
  HANDLE parent_out = nullptr, child_out = nullptr;
  HANDLE parent_err = nullptr, child_err = nullptr;
  auto close_all = [&]() {
    close_handle(child_in);
    close_handle(parent_in);
    close_handle(parent_out);
    close_handle(child_out);
    close_handle(parent_err);
    close_handle(child_err);
  };
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&child_in, &parent_in, &inherit, 0) || !CreatePipe(&parent_out, &child_out, &inherit, 0) ||
      !CreatePipe(&parent_err, &child_err, &inherit, 0)) {
    DWORD code = GetLastError();
    close_all();
    run->failure = os_error_message_code("CreatePipe", code);
    return;
  }
  SetHandleInformation(parent_in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(parent_out, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(parent_err, HANDLE_FLAG_INHERIT, 0);

  HANDLE handles[3] = {child_in, child_out, child_err};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_bytes(list_size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  bool have_list = InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) &&
                   UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                             nullptr, nullptr);

  STARTUPINFOEXW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  if (have_list) startup.lpAttributeList = attributes;

  // The job holds the program and everything it starts; it is created
  // suspended so that nothing it starts can slip out before it is in.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, directory,
                                &startup.StartupInfo, &info);
  DWORD start_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attributes);
  close_handle(child_in);
  close_handle(child_out);
  close_handle(child_err);
  if (!started) {
    close_all();
    close_handle(job);
    run->failure = os_error_message_code("CreateProcess", start_error);
    return;
  }
  // Without a job (a system that refuses one) the program itself is still
  // ended by a time limit.
  if (job && !AssignProcessToJobObject(job, info.hProcess)) close_handle(job);
  int job_slot = job ? track_job(job) : -1;
  // A server that is stopping ends what starts after its stop at once.
  if (stop_signal_received() && job) TerminateJobObject(job, 1);
  ResumeThread(info.hThread);

  // The input goes in from a thread of its own, so a program that writes
  // much before it reads its input is not stalled; the pipe is closed after
  // the last byte, so the program sees the end of its input.
  HANDLE feeder = nullptr;
  if (input_length > 0) {
    auto* feed = static_cast<Feed*>(heap_alloc(sizeof(Feed) + input_length));
    feed->pipe = parent_in;
    feed->length = input_length;
    std::memcpy(feed + 1, input, input_length);
    uintptr_t thread = _beginthreadex(nullptr, 0, feed_input, feed, 0, nullptr);
    if (thread) {
      parent_in = nullptr;  // the thread closes it
      feeder = reinterpret_cast<HANDLE>(thread);
    } else {
      std::free(feed);
      close_handle(parent_in);  // the program reads an empty input
    }
  } else {
    close_handle(parent_in);
  }

  Collector out;
  out.limit = output_limit;
  out.pipe = parent_out;
  parent_out = nullptr;
  Collector err;
  err.pipe = parent_err;
  err.keep = error_keep;
  parent_err = nullptr;
  textbuf_init(&out.text);
  textbuf_init(&err.text);

  // One read buffer per run, on the heap: a thread-local one would be
  // cleared at the start of every thread and of the program itself.
  std::unique_ptr<char[]> read_buffer(new char[kReadChunk]);
  char* buffer = read_buffer.get();
  bool timed_out = false;
  bool failed = false;
  DWORD failed_code = 0;
  const uint64_t start = tick_ms();
  for (;;) {
    bool got = out.read_available(buffer);
    got = err.read_available(buffer) || got;
    if (out.over_limit) break;
    DWORD waited = WaitForSingleObject(info.hProcess, got ? 0 : kPollSliceMs);
    if (waited == WAIT_OBJECT_0) {
      out.drain(buffer);
      err.drain(buffer);
      break;
    }
    if (waited == WAIT_FAILED) {
      failed = true;
      failed_code = GetLastError();
      break;
    }
    if (timeout_ms > 0 && tick_ms() - start > static_cast<uint64_t>(timeout_ms)) {
      timed_out = true;
      break;
    }
  }

  if (timed_out || failed || out.over_limit) {
    if (job) TerminateJobObject(job, kTimedOutExitCode);
    TerminateProcess(info.hProcess, kTimedOutExitCode);
  }
  close_handle(out.pipe);
  close_handle(err.pipe);
  // A feeder still blocked on a pipe that a child of the program holds open
  // without reading is released; if the system cannot, it is left to end
  // with that child (it owns its copy of the input).
  if (feeder && WaitForSingleObject(feeder, 0) != WAIT_OBJECT_0) {
    CancelSynchronousIo(feeder);
    WaitForSingleObject(feeder, kPollSliceMs);
  }
  close_handle(feeder);
  WaitForSingleObject(info.hProcess, kFinalWaitMs);
  DWORD exit_code = 0;
  BOOL have_code = GetExitCodeProcess(info.hProcess, &exit_code);
  DWORD code_error = GetLastError();
  close_handle(info.hProcess);
  close_handle(info.hThread);
  untrack_job(job_slot);
  close_handle(job);

  run->output = out.text;
  run->errors = err.text;
  if (failed) {
    run->end = PROCESS_FAILED;
    run->failure = os_error_message_code("WaitForSingleObject", failed_code);
  } else if (timed_out) {
    run->end = PROCESS_TIMED_OUT;
  } else if (out.over_limit) {
    run->end = PROCESS_TOO_MUCH_OUTPUT;
  } else if (!have_code) {
    run->end = PROCESS_FAILED;
    run->failure = os_error_message_code("GetExitCodeProcess", code_error);
  } else {
    run->end = PROCESS_EXITED;
    run->exit_code = static_cast<int32_t>(exit_code);
  }
}

}  // namespace tovelmark
