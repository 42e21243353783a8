// Module calls: the request a module's program reads, the run, and the turn
// of its reply into something a renderer can place.
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "convert/convert.h"
#include "json/json.h"
#include "platform/platform.h"
#include "render/modules_internal.h"
#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

// Turns a module call into a JSON request, feeds that to the configured program's standard input,
// and sorts what it prints into HTML, plain text or a parsed document. The block and inline entry
// points all end in run_module_within, which checks the configuration and the budget before it
// starts anything. Only a run with status 0 goes on to module_reply_result, where the reply may
// override the configured output type. The ExpansionBudget is passed by pointer, so calls that
// share one draw down the same counters.
void build_module_request(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
                          TextBuf* out) {
  const ModuleSpec* module = config_find_module(ctx->config, name);
  // An unknown module, or one without a trigger, is announced as "function", so the member is
  // present either way.
  const char* trigger = module && module->trigger ? module->trigger : "function";

  textbuf_puts(out, "{\"module\":");
  json_write_string(out, name);
  textbuf_puts(out, ",\"trigger\":");
  json_write_string(out, trigger);
  textbuf_puts(out, ",\"match\":");
  json_write_string(out, match);
  textbuf_puts(out, ",\"text\":");
  json_write_string(out, text);

  // Every argument's value goes in here, named or not, in source order. Arguments a and k=b give
  // "args":["a","b"] and "named":{"k":"b"}.
  textbuf_puts(out, ",\"args\":[");
  bool first = true;
  for (const Arg* arg = args ? args->head : nullptr; arg; arg = arg->next) {
    if (!first) textbuf_putc(out, ',');
    json_write_string(out, arg->value);
    first = false;
  }
  textbuf_puts(out, "],\"named\":{");
  // Starts the comma logic afresh for the object. Unnamed arguments are skipped before it is
  // touched, so a leading one leaves no stray comma.
  first = true;
  for (const Arg* arg = args ? args->head : nullptr; arg; arg = arg->next) {
    if (!arg->name) continue;
    if (!first) textbuf_putc(out, ',');
    json_write_string(out, arg->name);
    textbuf_putc(out, ':');
    json_write_string(out, arg->value);
    first = false;
  }
  textbuf_puts(out, "},\"page\":{\"title\":");
  json_write_string(out, ctx->page_title);
  textbuf_puts(out, ",\"path\":");
  json_write_string(out, ctx->path);
  textbuf_puts(out, "}}");
}

namespace {

// A reply that is a JSON object may name its own type: the first string
// member among these wins.
constexpr const char* kReplyTypes[] = {"html", "tovel", "markdown", "text"};

// Leaves *text and *type alone unless a typed member is found, so malformed JSON or an object
// without one is shown whole under the configured type. The order of kReplyTypes decides, not that
// of the reply: {"text":"a","html":"b"} yields b as html, while {"html":5,"text":"a"} yields a as
// text.
void apply_reply_object(Arena& arena, const char* reply, size_t length, const char** text, const char** type) {
  size_t i = 0;
  while (i < length && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\n' || reply[i] == '\r')) ++i;
  if (i >= length || reply[i] != '{') return;
  JsonValue* object = json_parse(arena, reply + i, length - i, nullptr);
  if (!object || object->kind != JSON_OBJECT) return;
  for (const char* key : kReplyTypes) {
    JsonValue* member = json_get(object, key);
    if (member && member->kind == JSON_STRING && member->string) {
      *text = member->string;
      *type = key;
      return;
    }
  }
}

}  // namespace

void module_reply_result(DocContext* ctx, const char* name, const char* output_type, const char* reply, size_t length,
                         ExpansionResult* result) {
  *result = ExpansionResult{};
  // The reply lives in the arena like everything else the document keeps;
  // a NUL byte ends it.
  Arena& arena = *ctx->arena;
  // strnlen keeps the scan within `length`, and the result may point at this copy, so it does not
  // depend on the caller's buffer.
  const char* text = arena_strndup(arena, reply, strnlen(reply, length));
  const char* type = output_type && *output_type ? output_type : "text";
  apply_reply_object(arena, text, std::strlen(text), &text, &type);

  if (text_equal_nocase(type, "html")) {
    result->kind = EXPANSION_HTML;
    result->text = text;
  } else if (text_equal_nocase(type, "tovel")) {
    parse_fragment(ctx, text, name, result);
  } else if (text_equal_nocase(type, "markdown")) {
    // Markdown is first converted to source, then takes the same parser as a "tovel" reply.
    const char* source = md_to_source(arena, text, std::strlen(text));
    parse_fragment(ctx, source, name, result);
  } else {
    // Any unrecognised type name ends up here as plain text.
    result->kind = EXPANSION_TEXT;
    result->text = text;
  }
}

// Runs without a budget: neither calls nor reply bytes are counted.
int run_module(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
               uint32_t line, uint32_t col, ExpansionResult* result) {
  return run_module_within(ctx, name, match, text, args, line, col, nullptr, result);
}

// Returns 1 with *result filled, or 0 after reporting an error, with *result left at
// EXPANSION_NONE.
int run_module_within(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
                      uint32_t line, uint32_t col, ExpansionBudget* budget, ExpansionResult* result) {
  *result = ExpansionResult{};
  const int32_t column = static_cast<int32_t>(col);
  const Config* config = ctx->config;
  const ModuleSpec* module = config_find_module(config, name);
  if (!module) {
    doc_error(ctx, line, column, "module '%s' is not configured", name);
    return 0;
  }
  if (!config->modules_enabled) {
    doc_error(ctx, line, column, "module '%s' is disabled; start tovelmark with --allow-modules", name);
    return 0;
  }

  if (budget) {
    if (budget->calls_left == 0) {
      report_expansion_limit(ctx, "module", name, line, col);
      return 0;
    }
    // Charged before the run, so a program that fails still uses up a call, while an unknown or
    // disabled module costs nothing.
    --budget->calls_left;
  }

  ScopedTextBuf request;
  build_module_request(ctx, name, match, text, args, &request.buf);

  // A command string is the configuration's own and goes to the shell as
  // written; what the document supplies travels only in the request.
  const char* shell_argv[4];
  shell_command_argv(module->command_line, shell_argv);
  // The command string wins when a module has both forms.
  const char* const* argv = module->command_line ? shell_argv : module->argv;

  HeapString output;
  size_t output_length = 0;
  HeapString error;
  int status = run_command(config->base_dir, argv, request.buf.data ? request.buf.data : "", request.buf.length,
                           static_cast<int>(module->timeout_ms), output.out(), &output_length, error.out());
  // Covers -1 (not started or timed out) as well as a non-zero exit code; whatever the program
  // printed is dropped.
  if (status != 0) {
    if (error && *error.get()) {
      // The precision caps the program's own message at 300 bytes.
      doc_error(ctx, line, column, "module '%s' failed: %.300s", name, error.get());
    } else {
      doc_error(ctx, line, column, "module '%s' failed", name);
    }
    return 0;
  }

  // Keeps the length in step with the empty string passed on below.
  if (!output) output_length = 0;
  if (budget) {
    // A reply is at most the runner's cap, so the budget is overrun by no
    // more than one reply.
    if (output_length > budget->bytes_left) {
      // With 100 bytes left, a 150-byte reply is dropped and the rest forfeited, so later
      // non-empty replies are refused too.
      budget->bytes_left = 0;
      report_expansion_limit(ctx, "module", name, line, col);
      return 0;
    }
    // Cannot wrap below zero, because larger replies have already returned.
    budget->bytes_left -= output_length;
  }
  module_reply_result(ctx, name, module->output, output ? output.get() : "", output_length, result);
  return 1;
}

int run_module_block(DocContext* ctx, const Block* block, ExpansionResult* result) {
  return run_module(ctx, block->name, block->match, block->text, &block->args, block->line, 1, result);
}

// The depth test comes first, so a call refused for nesting takes nothing from the budget.
int run_module_block_within(DocContext* ctx, int32_t depth, ExpansionBudget* budget, const Block* block,
                            ExpansionResult* result) {
  if (module_depth_exceeded(ctx, depth)) {
    report_module_depth(ctx, block->name, block->line, 1);
    return 0;
  }
  return run_module_within(ctx, block->name, block->match, block->text, &block->args, block->line, 1, budget, result);
}

}  // namespace tovelmark
