// Runs one external program to completion for a module call: the request
// goes to its standard input, its standard output and error are collected,
// and a time limit ends it together with everything it started. The system
// part is run_process; this is the contract module calls rely on.
#include <cstring>

#include "platform/platform.h"
#include "render/render.h"

namespace tovelmark {

namespace {

// The error text of a non-zero exit is the first 2047 bytes of standard error.
constexpr size_t kErrorTextMax = 2047;
// A module's reply is a piece of one page: a program that writes more than
// this (one that never stops, say) is ended instead of filling the memory
// until its time limit.
constexpr size_t kOutputMax = size_t{16} << 20;

void set_error(char** error, const char* text) {
  if (error) *error = heap_strdup(text);
}

}  // namespace

int run_command(const char* working_dir, const char* const* argv, const char* input, size_t input_length,
                int timeout_ms, char** output, size_t* output_length, char** error) {
  if (output) *output = nullptr;
  if (output_length) *output_length = 0;
  if (error) *error = nullptr;
  if (!argv || !argv[0]) {
    set_error(error, "empty command");
    return -1;
  }

  ProcessRun run{};
  run_process(working_dir, argv, input, input ? input_length : 0, timeout_ms, kErrorTextMax, kOutputMax, &run);
  ScopedTextBuf out;
  ScopedTextBuf err;
  out.buf = run.output;
  err.buf = run.errors;
  HeapString failure(run.failure);
  if (run.end == PROCESS_NOT_STARTED) {
    if (error) *error = failure.release();
    return -1;
  }

  // The length counts up to the first NUL byte, also when the caller wants
  // only the length.
  if (output_length) *output_length = out.buf.data ? std::strlen(out.buf.data) : 0;
  if (output) *output = out.buf.data ? textbuf_take(&out.buf) : heap_strdup("");

  switch (run.end) {
    case PROCESS_FAILED:
      if (error) *error = failure.release();
      return -1;
    case PROCESS_TIMED_OUT:
      set_error(error, "module timed out");
      return -1;
    case PROCESS_TOO_MUCH_OUTPUT:
      set_error(error, "module output exceeded 16 MB");
      return -1;
    default:
      break;
  }
  if (run.exit_code != 0) {
    if (error) *error = heap_strdup(err.buf.data ? err.buf.data : "");
    return run.exit_code;
  }
  return 0;
}

}  // namespace tovelmark
