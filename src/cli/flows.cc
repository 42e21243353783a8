// What the document commands share: standard input and output, diagnostics,
// the effective configuration, and the document and converter flows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "config/config.h"
#include "convert/convert.h"
#include "doc/doc.h"
#include "platform/platform.h"
#include "render/render.h"

namespace tovelmark {

namespace {

constexpr size_t kReadBlock = 8192;

// Process-wide because standard output is: there is one per process, and the
// check at the end of cli_main (which resets it at the start) must know
// whether any flow already said that writing to it failed. Only the
// command-line flows of the main thread touch it; servers answer on sockets.
bool g_stdout_failure_reported = false;

bool writes_to_stdout(const CliOptions* options) {
  return !options || !options->out_path || std::strcmp(options->out_path, "-") == 0;
}

const char* stdin_read_error() { return "cannot read standard input"; }

// A configuration file found by looking upwards may have been put there by
// someone else (in /tmp, at the top of an unpacked archive): it does not get
// to run programs unless it is the user's own (or the superuser's) and
// nobody else may change it. A file named with --config, and
// --allow-modules, are the user's own choice.
void distrust_modules(Config* config, const char* path, const CliOptions* options) {
  const char* reason = nullptr;
  if (file_trust(path, &reason) == 0) return;
  config->modules_enabled = 0;
  // Said once per file, not once per document that check goes through.
  static std::vector<std::string> warned;
  if (options->quiet || std::find(warned.begin(), warned.end(), path) != warned.end()) return;
  warned.emplace_back(path);
  print_message(stderr, "tovelmark: %s: modules stay disabled, %s (name it with --config to trust it)\n", path,
                reason ? reason : "its owner cannot be told");
}

}  // namespace

bool stdout_failure_reported() { return g_stdout_failure_reported; }
void set_stdout_failure_reported(bool reported) { g_stdout_failure_reported = reported; }

char* read_stdin_checked(Arena& arena, bool* failed, size_t* out_length, size_t* out_size) {
  ScopedTextBuf scoped;
  TextBuf& buf = scoped.buf;
  // A file behind standard input tells its size, which spares the copies of
  // a growing buffer.
  int64_t size = standard_input_file_size();
  if (size > 0) textbuf_reserve(&buf, static_cast<size_t>(size) + kReadBlock);
  const bool keep_all = out_size != nullptr;
  size_t text_length = SIZE_MAX;  // where the first NUL byte ends the text
  char drain[kReadBlock];
  for (;;) {
    char* block = drain;
    const bool keep = keep_all || text_length == SIZE_MAX;
    if (keep) {
      textbuf_reserve(&buf, kReadBlock);
      block = buf.data + buf.length;
    }
    size_t got = std::fread(block, 1, kReadBlock, stdin);
    if (keep) {
      if (text_length == SIZE_MAX) {
        // The rest is still read, so a writer on a pipe is not cut off.
        if (const void* nul = std::memchr(block, '\0', got)) {
          text_length = buf.length + static_cast<size_t>(static_cast<const char*>(nul) - block);
          if (!keep_all) got = text_length - buf.length;
        }
      }
      buf.length += got;
    }
    if (std::feof(stdin) || std::ferror(stdin)) break;
  }
  if (failed) *failed = std::ferror(stdin) != 0;
  char* text = arena_strndup(arena, buf.data, buf.length);
  if (text_length == SIZE_MAX) text_length = buf.length;
  if (out_length) *out_length = text_length;
  if (out_size) *out_size = buf.length;
  return text;
}

char* read_stdin(Arena& arena) { return read_stdin_checked(arena, nullptr, nullptr); }

int write_output(const CliOptions* options, const char* bytes, size_t length) {
  if (writes_to_stdout(options)) {
    bool ok = length == 0 || std::fwrite(bytes, 1, length, stdout) == length;
    if (std::fflush(stdout) != 0) ok = false;
    if (!ok) {
      // Output that never arrived must not end as a success.
      std::fputs("tovelmark: write failed\n", stderr);
      g_stdout_failure_reported = true;
      return -1;
    }
    return 0;
  }
  HeapString error;
  if (write_whole_file(options->out_path, bytes, length, error.out()) != 0) {
    print_message(stderr, "tovelmark: %s\n", error ? error.get() : "write failed");
    return -1;
  }
  return 0;
}

namespace {

// Appends one diagnostic's line; `line` is scratch room.
void format_diagnostic(TextBuf* out, TextBuf* line, const char* path, const Diagnostic* d) {
  line->length = 0;
  textbuf_printf(line, "%s:%u:%u: %s: %s", path, d->line, d->col, d->severity == SEVERITY_ERROR ? "error" : "warning",
                 d->message ? d->message : "");
  escape_controls(out, line->data, line->length);
  textbuf_putc(out, '\n');
}

bool shown(const Diagnostic* d, bool quiet) { return d->severity == SEVERITY_ERROR || !quiet; }

}  // namespace

void format_diagnostics(TextBuf* out, const char* path, const DocContext* ctx, bool quiet) {
  if (!ctx) return;
  ScopedTextBuf line;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    if (shown(d, quiet)) format_diagnostic(out, &line.buf, path, d);
  }
}

void print_diagnostics(const char* path, const DocContext* ctx, bool quiet) {
  if (!ctx) return;
  // Written in pieces: a document with a great many diagnostics needs no
  // buffer holding them all.
  constexpr uint64_t kPiece = uint64_t{64} << 10;
  ScopedTextBuf text;
  ScopedTextBuf line;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    if (!shown(d, quiet)) continue;
    format_diagnostic(&text.buf, &line.buf, path, d);
    if (text.buf.length >= kPiece) {
      std::fwrite(text.buf.data, 1, text.buf.length, stderr);
      text.buf.length = 0;
    }
  }
  if (text.buf.length) std::fwrite(text.buf.data, 1, text.buf.length, stderr);
}

void apply_static_ext(Config* config, const char* text) {
  std::vector<const char*> pieces;
  std::string_view rest = text ? text : "";
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      const char* dot = piece.front() == '.' ? "" : ".";
      pieces.push_back(arena_printf(*config->arena, "%s%.*s", dot, static_cast<int>(piece.size()), piece.data()));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  config->static_extension_count = static_cast<int32_t>(pieces.size());
  config->static_extensions = nullptr;
  if (pieces.empty()) return;
  const char** list = arena_array<const char*>(*config->arena, pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) list[i] = pieces[i];
  config->static_extensions = list;
}

Config* load_effective_config(const CliOptions* options, Arena& arena, const char* path) {
  if (!path || !*path) path = ".";
  char* full = path_full(arena, path);
  const char* base_dir = is_directory(full) ? full : path_dirname(arena, full);

  Config* config = nullptr;
  const char* error = nullptr;
  if (options->safe) {
    // No file is read: the defaults, without templates or modules.
    config = config_defaults(arena, base_dir);
    if (config) {
      config->template_paths = nullptr;
      config->template_path_count = 0;
      config->modules_enabled = 0;
    }
  } else if (options->config_path) {
    // A named file has no fallback: if it fails, the command fails.
    config = config_load(arena, options->config_path, base_dir, &error);
  } else {
    const char* found = config_find(arena, path);
    config = found ? config_load(arena, found, base_dir, &error) : config_defaults(arena, base_dir);
    if (config && found && config->modules_enabled && !options->allow_modules) distrust_modules(config, found, options);
  }
  if (!config) {
    print_message(stderr, "tovelmark: config: %s\n", error ? error : "invalid configuration");
    return nullptr;
  }

  if (options->allow_modules && !options->safe) config->modules_enabled = 1;
  // Only the command line can let raw HTML through, and never under --safe.
  config->allow_html = options->allow_html && !options->safe ? 1 : 0;
  if (options->static_mode >= 0) config->static_allow = options->static_mode;
  if (options->listing >= 0) config->list = options->listing;
  if (options->deny_status > 0) config->denied_status = options->deny_status;
  if (options->deny_body) config->denied_body = arena_strdup(arena, options->deny_body);
  if (options->redirect_status > 0) config->redirect_status = options->redirect_status;
  if (options->static_ext) apply_static_ext(config, options->static_ext);
  if (options->links_path) {
    const char* links_error = nullptr;
    if (config_load_links(config, options->links_path, &links_error) != 0) {
      print_message(stderr, "tovelmark: links: %s\n", links_error ? links_error : "invalid link map");
      return nullptr;
    }
  }
  return config;
}

namespace {

// Output gathered in memory, written when the messages are out.
class HeldOutput final : public OutputSink {
 public:
  HeldOutput() { textbuf_init(&text_); }
  ~HeldOutput() { textbuf_free(&text_); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  bool write(const char* bytes, size_t length) override {
    textbuf_append(&text_, bytes, length);
    return true;
  }
  const char* data() const { return text_.data ? text_.data : ""; }
  size_t length() const { return static_cast<size_t>(text_.length); }

 private:
  TextBuf text_;
};

// The document of the flow's file argument ("-": standard input), parsed
// whole (`sink` null), in pieces, or twice (see doc_parse_file_twice). A
// broken standard input is reported like an unreadable file, not parsed in
// part.
Document* parse_argument(DocContext* ctx, const char* path, BlockSink* sink, bool twice) {
  if (std::strcmp(path, "-") != 0) {
    if (!sink) return doc_parse_file(ctx, path);
    return twice ? doc_parse_file_twice(ctx, path, sink) : doc_parse_file_in_pieces(ctx, path, sink);
  }
  bool failed = false;
  size_t length = 0;
  size_t size = 0;
  char* text = read_stdin_checked(*ctx->arena, &failed, &length, &size);
  if (failed) {
    doc_error(ctx, 1, 1, "%s: %s", path, stdin_read_error());
    return nullptr;
  }
  Document* doc = !sink   ? doc_parse_text(ctx, text, length)
                  : twice ? doc_parse_text_twice(ctx, text, length, sink)
                          : doc_parse_text_in_pieces(ctx, text, length, sink);
  if (size > length) doc_warn_nul(ctx, text, length);
  return doc;
}

// Output written to standard output as it is made.
class DirectOutput final : public OutputSink {
 public:
  bool write(const char* bytes, size_t length) override { return std::fwrite(bytes, 1, length, stdout) == length; }
};

// The document flow with the output made while the document is parsed, in
// pieces (RenderInPieces, SyntaxTreeInPieces; a page and the syntax tree
// parse it twice): the same output and messages as parsing it whole,
// then rendering. Standard output gets the output as it is made when the
// messages go elsewhere; otherwise (and for -o) it is held until they are
// out.
int run_document_in_pieces(const CliOptions* options, const char* path, DocumentOutput output, DocContext* ctx) {
  const bool direct = writes_to_stdout(options) && !standard_streams_may_meet();
  HeldOutput held;
  DirectOutput to_stdout;
  OutputSink* sink = direct ? static_cast<OutputSink*>(&to_stdout) : &held;
  const bool tree = output == OUTPUT_SYNTAX_TREE;
  const PieceFormat format = output == OUTPUT_MARKDOWN ? PIECES_MARKDOWN : options->full ? PIECES_PAGE : PIECES_HTML;
  std::optional<RenderInPieces> rendering;
  std::optional<SyntaxTreeInPieces> syntax_tree;
  BlockSink* pieces = nullptr;
  if (tree) {
    pieces = &syntax_tree.emplace(sink);
  } else {
    pieces = &rendering.emplace(ctx, format, sink);
  }
  // Output that begins with the document's metadata needs it first.
  const bool twice = tree || format == PIECES_PAGE;
  // A reader that goes away while the output is made still gets the
  // messages first, as when the output comes after them.
  if (direct) pipe_signal_hold();
  Document* doc = parse_argument(ctx, path, pieces, twice);
  bool written = tree ? syntax_tree->finish(doc) : rendering->finish(doc);
  print_diagnostics(path, ctx, options->quiet);
  if (!doc) {
    if (direct) pipe_signal_release();
    return kExitErrors;
  }
  if (direct) {
    if (std::fflush(stdout) != 0) written = false;
    pipe_signal_release();
    if (!written) {
      // Output that never arrived must not end as a success.
      std::fputs("tovelmark: write failed\n", stderr);
      g_stdout_failure_reported = true;
      return kExitFailed;
    }
  } else if (write_output(options, held.data(), held.length()) != 0) {
    return kExitFailed;
  }
  return ctx->error_count > 0 ? kExitErrors : kExitOk;
}

}  // namespace

int run_document_flow(const CliOptions* options, const char* path, DocumentOutput output) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  Config* config = load_effective_config(options, arena, path);
  if (!config) return kExitFailed;

  DocContext* ctx = doc_context_new(arena, config, path);
  ctx->strict = options->strict;
  if (output == OUTPUT_SYNTAX_TREE || render_in_pieces_exact(ctx)) {
    return run_document_in_pieces(options, path, output, ctx);
  }
  Document* doc = parse_argument(ctx, path, nullptr, false);
  if (!doc) {
    print_diagnostics(path, ctx, options->quiet);
    return kExitErrors;
  }

  HeapString result;
  switch (output) {
    case OUTPUT_HTML:
      result.reset(render_html(ctx, doc, options->full ? 1 : 0));
      break;
    case OUTPUT_SYNTAX_TREE:
      result.reset(write_syntax_tree(ctx, doc));
      break;
    case OUTPUT_MARKDOWN:
      result.reset(render_markdown(ctx, doc));
      break;
  }
  print_diagnostics(path, ctx, options->quiet);
  const char* bytes = result ? result.get() : "";
  if (write_output(options, bytes, std::strlen(bytes)) != 0) return kExitFailed;
  return ctx->error_count > 0 ? kExitErrors : kExitOk;
}

namespace {

// A NUL byte in Markdown is read as U+FFFD, as Markdown readers do, and
// what follows it is kept; in HTML the text ends at it, as in documents.
// Either way the first one is reported where it stands. The result lives
// in the arena.
const char* treat_nul_bytes(Arena& arena, const CliOptions* options, const char* path, ConverterInput input,
                            const char* text, size_t* length, size_t size) {
  if (size == *length) return text;
  if (!options->quiet) {
    uint32_t line = 1, col = 1;
    text_end_position(text, *length, &line, &col);
    print_message(stderr, "%s:%u:%u: warning: NUL byte; %s\n", path, line, col,
                  input == INPUT_MARKDOWN ? "read as U+FFFD" : "the text after it is ignored");
  }
  if (input != INPUT_MARKDOWN) return text;
  ScopedTextBuf out;
  textbuf_reserve(&out.buf, size + size / 8);
  size_t start = 0;
  for (size_t i = *length; i < size; ++i) {
    if (text[i] != '\0') continue;
    textbuf_append(&out.buf, text + start, i - start);
    textbuf_puts(&out.buf, "\xEF\xBF\xBD");
    start = i + 1;
  }
  textbuf_append(&out.buf, text + start, size - start);
  *length = out.buf.length;
  return arena_strndup(arena, out.buf.data, out.buf.length);
}

}  // namespace

int run_converter_flow(const CliOptions* options, const char* path, ConverterInput input) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  const char* text = nullptr;
  size_t length = 0;
  size_t size = 0;
  // The file's heap buffer is kept until the conversion is done.
  HeapString file_text;
  if (std::strcmp(path, "-") == 0) {
    bool failed = false;
    text = read_stdin_checked(arena, &failed, &length, &size);
    if (failed) {
      print_message(stderr, "tovelmark: %s: %s\n", path, stdin_read_error());
      return kExitFailed;
    }
  } else {
    HeapString error;
    file_text.reset(read_text_file(path, &length, &size, error.out()));
    if (!file_text) {
      print_message(stderr, "tovelmark: %s: %s\n", path, error ? error.get() : "read failed");
      return kExitFailed;
    }
    text = file_text.get();
  }
  text = treat_nul_bytes(arena, options, path, input, text, &length, size);
  char* source = input == INPUT_MARKDOWN ? md_to_source(arena, text, length) : html_to_source(arena, text, length);
  if (!source) source = arena_strdup(arena, "");
  return write_output(options, source, std::strlen(source)) != 0 ? kExitFailed : kExitOk;
}

}  // namespace tovelmark
