// The check and run commands: validate documents without keeping output.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "platform/platform.h"
#include "render/render.h"

namespace tovelmark {

namespace {

// The ".tovel" files below a directory, path strings in the arena.
std::vector<const char*> collect_sources(Arena& arena, const char* directory) {
  std::vector<const char*> files;
  walk_sources(arena, directory, [&](const SourceEntry& entry) {
    // Only plain files: reading a named pipe or a device found by the walk
    // could block the whole check.
    if (!entry.is_dir && text_ends_with_nocase(entry.name, ".tovel") && is_plain_file(entry.path))
      files.push_back(entry.path);
    return true;
  });
  return files;
}

// `sink`: parsed in pieces, handed to it (see doc_parse_file_in_pieces).
Document* parse_input(DocContext* ctx, Arena& arena, const char* path, BlockSink* sink = nullptr) {
  // "-" means standard input, which is read whole into the arena before parsing; other paths are
  // left to the file parser.
  if (std::strcmp(path, "-") == 0) {
    size_t length = 0;
    size_t size = 0;
    char* text = read_stdin_checked(arena, nullptr, &length, &size);
    Document* doc = sink ? doc_parse_text_in_pieces(ctx, text, length, sink) : doc_parse_text(ctx, text, length);
    if (size > length) doc_warn_nul(ctx, text, length);
    return doc;
  }
  return sink ? doc_parse_file_in_pieces(ctx, path, sink) : doc_parse_file(ctx, path);
}

// Siblings are walked in the loop and only children recurse, so the stack grows with nesting, not
// with length. A node with two children and one sibling gives 1 + 2 + 1 = 4.
int count_inlines(const Inline* node) {
  int n = 0;
  for (; node; node = node->next) n += 1 + count_inlines(node->children);
  return n;
}

// Adds to the counters without resetting them, so the caller must start them at 0. List items are
// not blocks themselves: a list of two items with one text node each adds 1 block and 2 inlines.
void count_blocks(const Block* block, int* blocks, int* inlines) {
  for (; block; block = block->next) {
    ++*blocks;
    *inlines += count_inlines(block->inlines);
    for (const ListItem* item = block->items; item; item = item->next) {
      *inlines += count_inlines(item->inlines);
      count_blocks(item->children, blocks, inlines);
    }
    count_blocks(block->children, blocks, inlines);
  }
}

}  // namespace

// Returns 1 or 0, never an exit code, because cmd_check sums the results. A configuration that
// can't be loaded counts as one failed file.
int check_file(const char* path, const CliOptions* options) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  Config* config = load_effective_config(options, arena, path);
  if (!config) return 1;
  DocContext* ctx = doc_context_new(arena, config, path);
  ctx->strict = options->strict;
  ctx->template_mode = config_in_template_dir(config, path) ? 1 : 0;
  // Nothing of the tree is needed after its piece is checked.
  ReferenceCheckInPieces references(ctx);
  parse_input(ctx, arena, path, &references);
  // Must come after the last piece is parsed and before the diagnostics are printed, so that
  // whatever it reports is shown and counted in error_count.
  references.finish();
  print_diagnostics(path, ctx, options->quiet != 0);
  int failed = ctx->error_count > 0 ? 1 : 0;
  if (!failed && !options->quiet) {
    print_message(stdout, "%s: OK\n", path);
    // Keeps the OK lines in step with the diagnostics of the next files when
    // both streams go to one file.
    std::fflush(stdout);
  }
  return failed;
}

int cmd_check(const CliOptions* options) {
  int files = 0;
  int failed = 0;
  for (int i = 0; i < options->positional_count; ++i) {
    const char* arg = options->positionals[i];
    int is_dir = 0;
    // A path whose status can't be read takes the else branch and is checked as a file, so it
    // still counts in the totals.
    if (std::strcmp(arg, "-") != 0 && file_status(arg, &is_dir) == 0 && is_dir) {
      // Holds the path strings, so it must live until the loop over them ends. Each file's own
      // memory is in the arena of check_file and goes after that file.
      ScopedArena list_arena;
      std::vector<const char*> sources = collect_sources(list_arena.arena, arg);
      for (const char* source : sources) {
        ++files;
        failed += check_file(source, options);
      }
      // An empty directory gets a note but is no failure.
      if (sources.empty() && !options->quiet) print_message(stderr, "%s: no .tovel files found\n", arg);
    } else {
      ++files;
      failed += check_file(arg, options);
    }
  }
  // The second number counts failed files, not single errors: a file with five errors adds 1.
  if (!options->quiet) print_message(stdout, "%d file(s) checked, %d error(s)\n", files, failed);
  std::fflush(stdout);
  return failed > 0 ? kExitErrors : kExitOk;
}

int cmd_run(const char* path, const CliOptions* options) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  Config* config = load_effective_config(options, arena, path);
  if (!config) return kExitFailed;
  // Started after the configuration is loaded, so the time shown covers parsing and rendering but
  // not that.
  uint64_t start = tick_ms();
  DocContext* ctx = doc_context_new(arena, config, path);
  ctx->strict = options->strict;
  Document* doc = parse_input(ctx, arena, path);
  HeapString page;
  if (doc) {
    // Rendered even if parsing recorded errors, so errors from both steps are in the diagnostics.
    // The page is only held until the function returns.
    page.reset(render_html(ctx, doc, 1));
    if (doc->redirect && *doc->redirect && !options->quiet) {
      // The document's own status wins; 0 means it set none and the configured one is shown.
      uint32_t status = doc->redirect_status ? doc->redirect_status : static_cast<uint32_t>(config->redirect_status);
      print_message(stdout, "%s: redirect -> %s (%u)\n", path, doc->redirect, status);
      std::fflush(stdout);
    }
  }
  // Taken before the diagnostics are printed, to keep slow output out of the figure.
  unsigned long elapsed = static_cast<unsigned long>(tick_ms() - start);
  print_diagnostics(path, ctx, options->quiet != 0);
  if (doc && ctx->error_count == 0 && !options->quiet) {
    int blocks = 0;
    int inlines = 0;
    count_blocks(doc->blocks, &blocks, &inlines);
    print_message(stdout, "%s: OK - %d block(s), %d inline node(s), %d template node(s), %d module call(s), %lu ms\n",
                  path, blocks, inlines, ctx->template_count, ctx->module_count, elapsed);
  }
  std::fflush(stdout);
  return ctx->error_count > 0 ? kExitErrors : kExitOk;
}

}  // namespace tovelmark
