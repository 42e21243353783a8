// Shared by the Windows implementation files of the platform operations:
// the UTF-8 <-> UTF-16 boundary and a holder for converted strings.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"

namespace tovelmark {

// A heap wide string (from utf8_to_wide) freed when the holder goes.
class WideString {
 public:
  explicit WideString(const char* text) : text_(text ? utf8_to_wide(text) : nullptr) {}
  ~WideString() { std::free(text_); }
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;
  wchar_t* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  wchar_t* text_;
};

// The job object of a program a module started, so a stop signal can end it
// with everything it started; -1 when every slot is taken (the program then
// runs as before, bounded by its own time limit).
int track_job(HANDLE job);
void untrack_job(int slot);
// True once a server's stop signal has come: a program started after it is
// ended by its caller at once.
bool stop_signal_received();
// The temporary file of a write in progress, removed when Ctrl+C ends the
// process. One at a time: false when another is recorded.
bool track_temporary_file(const wchar_t* path);
void untrack_temporary_file();

// "<operation> failed (error N)" with an explicit system error code.
char* os_error_message_code(const char* operation, unsigned long code);

}  // namespace tovelmark
