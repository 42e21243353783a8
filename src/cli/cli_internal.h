// Helpers shared by the files of the command line; not part of its interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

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

// One entry met by the source walk: `path` is `directory` joined with
// `name`; `level` is the depth of `directory` below the named folder (0).
// `name` is valid during the call only; the paths live in the arena.
struct SourceEntry {
  const char* path;
  const char* name;
  const char* directory;
  bool is_dir;
  int level;
};
// Sees every file and every directory about to be entered; a directory is
// entered only when it returns true (the result is not used for files).
using SourceVisitor = std::function<bool(const SourceEntry&)>;
// The walk of check: every entry below `directory` in the system's order,
// depth first, without hidden names, the folders node_modules, vendor and
// .git, folders more than 32 levels down, and folders already entered under
// another name. Path strings go into the arena.
void walk_sources(Arena& arena, const char* directory, const SourceVisitor& visit);

// Appends the diagnostics as print_diagnostics prints them.
void format_diagnostics(TextBuf* out, const char* path, const DocContext* ctx, bool quiet);

// The shared flows; the results are exit codes.
enum DocumentOutput { OUTPUT_HTML, OUTPUT_SYNTAX_TREE, OUTPUT_MARKDOWN };
int run_document_flow(const CliOptions* options, const char* path, DocumentOutput output);
enum ConverterInput { INPUT_MARKDOWN, INPUT_HTML };
int run_converter_flow(const CliOptions* options, const char* path, ConverterInput input);
// render of a folder: the folder as a static site in options->out_path.
int run_site_export(const CliOptions* options, const char* source);

}  // namespace tovelmark
