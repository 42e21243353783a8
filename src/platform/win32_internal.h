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

// "<operation> failed (error N)" with an explicit system error code.
char* os_error_message_code(const char* operation, unsigned long code);

}  // namespace tovelmark
