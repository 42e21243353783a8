// Helpers shared by the files of the command line; not part of its interface.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/cli.h"

namespace tovelmark {

void print_usage(FILE* stream);

// The decimal value of the leading digits, an optional sign first; 0 when
// there are none. Values beyond the 32-bit range saturate.
int32_t read_number(const char* text);

// A pid given to stop: optional leading blanks and sign, then digits to the
// end, value above 0. 1 and *pid on success, 0 otherwise.
int read_pid(const char* text, int64_t* pid);

// Runs the option loop over argv[2..argc). `positionals` has room for argc
// entries. -1 when the options are fine, else the exit code (the message has
// been printed).
int parse_options(int argc, char** argv, CliOptions* options, const char** positionals);

// Reads standard input like read_stdin; *failed tells whether reading stopped
// on an error rather than at the end of the input, *out_length the length of
// the text (up to the first NUL byte). Both may be null. With `out_size`, the
// text keeps every byte, NULs included, and *out_size counts them all.
char* read_stdin_checked(Arena& arena, bool* failed, size_t* out_length, size_t* out_size = nullptr);

// Whether a failed write to standard output has been reported, so the check
// at the end of the run does not report it twice.
bool stdout_failure_reported();
void set_stdout_failure_reported(bool reported);

// The shared flows; the results are exit codes.
enum DocumentOutput { OUTPUT_HTML, OUTPUT_SYNTAX_TREE, OUTPUT_MARKDOWN };
int run_document_flow(const CliOptions* options, const char* path, DocumentOutput output);
enum ConverterInput { INPUT_MARKDOWN, INPUT_HTML };
int run_converter_flow(const CliOptions* options, const char* path, ConverterInput input);

}  // namespace tovelmark
