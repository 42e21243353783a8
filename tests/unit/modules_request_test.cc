/*
 * Builds the JSON request for a module call and compares it byte for byte with the expected text.
 * For each row a helper makes a fresh arena, document context and linked argument list, runs
 * build_module_request into a text buffer, and copies the result out before it frees both. The
 * configuration with its two modules lives in the test's own arena and is shared by the rows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/render.h"

namespace tovelmark {
namespace {

// A null name makes the argument positional. A named one appears under "named" and again, by
// value, in "args".
struct ArgRow {
  const char* name;
  const char* value;
};

std::string request(const Config* config, const char* title, const char* path, const char* name, const char* match,
                    const char* text, const std::vector<ArgRow>& rows_of_args) {
  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, config, path);
  ctx->page_title = title;
  ArgList args{};
  // Appends at the tail, because "args" must list the values in the order of the call; only the
  // first argument sets the head.
  for (const ArgRow& s : rows_of_args) {
    Arg* arg = arena_new<Arg>(arena);
    arg->name = s.name;
    arg->value = s.value;
    if (args.tail)
      args.tail->next = arg;
    else
      args.head = arg;
    args.tail = arg;
    ++args.count;
  }
  TextBuf out;
  textbuf_init(&out);
  build_module_request(ctx, name, match, text, &args, &out);
  // The copy has to be made before textbuf_free. Null data is tested first, since a std::string
  // must not be built from a null pointer.
  std::string s = out.data ? std::string(out.data, out.length) : std::string();
  textbuf_free(&out);
  arena_free(arena);
  return s;
}

TEST(ModuleRequest, ExactJson) {
  Arena arena;
  arena_init(arena);
  ModuleSpec modules[2] = {};
  // The mixed case matters: a call to "TAG" finds "Tag" and its "Pattern" trigger, yet the request
  // repeats the name as the call wrote it.
  modules[0].name = "clock";
  modules[0].command_line = "true";
  modules[0].trigger = "function";
  modules[1].name = "Tag";
  modules[1].command_line = "true";
  modules[1].trigger = "Pattern";
  Config config{};
  config.arena = &arena;
  config.modules = modules;
  config.module_count = 2;

  struct Row {
    const char* what;
    const char* title;
    const char* path;
    const char* name;
    const char* match;
    const char* text;
    std::vector<ArgRow> args;
    // These are raw literals, so \n here is the two-character JSON escape, while the same spelling
    // in an argument above is a real line feed.
    const char* expected;
  } rows[] = {
      {"call with two arguments",
       "Home",
       "a.tovel",
       "clock",
       nullptr,
       nullptr,
       {{nullptr, "utc"}, {nullptr, "short"}},
       R"({"module":"clock","trigger":"function","match":"","text":"","args":["utc","short"],"named":{},)"
       R"("page":{"title":"Home","path":"a.tovel"}})"},
      {"name as written, trigger as configured",
       nullptr,
       nullptr,
       "TAG",
       "x1",
       "#[x1]",
       {},
       R"({"module":"TAG","trigger":"Pattern","match":"x1","text":"#[x1]","args":[],"named":{},)"
       R"("page":{"title":"","path":""}})"},
      {"unknown module",
       "T",
       "p",
       "other",
       "",
       " rest",
       {},
       R"({"module":"other","trigger":"function","match":"","text":" rest","args":[],"named":{},)"
       R"("page":{"title":"T","path":"p"}})"},
      {"named arguments also listed in order among all values",
       "T",
       "p",
       "clock",
       nullptr,
       nullptr,
       {{nullptr, "a"}, {"k", "v"}, {nullptr, "b"}, {"n", ""}},
       R"({"module":"clock","trigger":"function","match":"","text":"","args":["a","v","b",""],)"
       R"("named":{"k":"v","n":""},"page":{"title":"T","path":"p"}})"},
      {"strings escaped",
       "Say \"hi\"",
       "dir\\x.tovel",
       "clock",
       nullptr,
       nullptr,
       {{nullptr, "line\nnext\ttab $(x) `y`; 'z'"}},
       R"({"module":"clock","trigger":"function","match":"","text":"","args":["line\nnext\ttab $(x) `y`; 'z'"],)"
       R"("named":{},"page":{"title":"Say \"hi\"","path":"dir\\x.tovel"}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(request(&config, row.title, row.path, row.name, row.match, row.text, row.args), row.expected) << row.what;
  }
  // config.arena points at this arena, so it is freed only after the last row.
  arena_free(arena);
}

}  // namespace
}  // namespace tovelmark
