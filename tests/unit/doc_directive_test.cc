/*
 * Checks what "@" lines do to a document and which template and module names are reported as
 * unresolved. The first test parses one input per row and compares the metadata fields, the
 * remaining blocks and the diagnostics together, so a side effect in one of them shows up. The
 * second builds a real template directory and a module list, parses against that configuration,
 * and then runs check_references as a separate pass over the finished tree. It changes the
 * configuration between parses, so the order of its steps matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "doc_dump.h"

namespace tovelmark {
namespace {

using testing_dump::Parsed;

// Quotes real strings, so a null pointer prints as null and differs from a field that holds the
// word null.
std::string or_null(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

TEST(DocDirectives, Metadata) {
  struct Row {
    const char* input;
    const char* title;
    const char* description;
    const char* redirect;
    uint32_t status;
    const char* blocks;
    const char* diags;
  } rows[] = {
      {"@title  My page  ", "\"My page\"", "null", "null", 0, "", ""},
      {"@Title T|x=y", "\"T|x=y\"", "null", "null", 0, "", ""},
      {"@TITLE", "null", "null", "null", 0, "", "1:1: error: @title needs a value\n"},
      {"@title |", "null", "null", "null", 0, "", "1:1: error: @title needs a value\n"},
      {"@title | a | target=b", "\"b\"", "null", "null", 0, "", ""},
      {"@title A\n@title B", "\"B\"", "null", "null", 0, "", ""},
      {"@title A\n@title", "\"A\"", "null", "null", 0, "", "2:1: error: @title needs a value\n"},
      {"@description  Short text ", "null", "\"Short text\"", "null", 0, "", ""},
      {"  @description", "null", "null", "null", 0, "", "1:1: error: @description needs a value\n"},
      {"@title:x", "\":x\"", "null", "null", 0, "", ""},
      {"@redirect /new", "null", "null", "\"/new\"", 0, "", ""},
      {"@redirect |/new|301", "null", "null", "\"/new\"", 301, "", ""},
      {"@redirect |/new|Permanent", "null", "null", "\"/new\"", 301, "", ""},
      {"@redirect | target=/x | code=302", "null", "null", "\"/x\"", 302, "", ""},
      {"@redirect | target=/x | status=temporary | permanent=no", "null", "null", "\"/x\"", 301, "", ""},
      {"@redirect | target=/x | code=303", "null", "null", "\"/x\"", 0, "",
       "1:1: error: @redirect status must be 301 or 302\n"},
      {"@redirect |/x|soon|temporary", "null", "null", "\"/x\"", 302, "",
       "1:1: warning: unknown @redirect option 'soon'\n"},
      {"@redirect |/a|target=/b|/c", "null", "null", "\"/b\"", 0, "",
       "1:1: warning: unknown @redirect option '/a'\n1:1: warning: unknown @redirect option '/c'\n"},
      {"@redirect |/a|later=1|TEMPORARY=x", "null", "null", "\"/a\"", 302, "",
       "1:1: warning: unknown @redirect option 'later'\n"},
      {"@redirect", "null", "null", "null", 0, "", "1:1: error: @redirect needs a target\n"},
      {"@redirect |301", "null", "null", "\"301\"", 0, "", ""},
      {"@redirect | code=301", "null", "null", "null", 0, "", "1:1: error: @redirect needs a target\n"},
      {"@redirect /a\n@redirect |x=1", "null", "null", "\"/a\"", 0, "",
       "2:1: warning: unknown @redirect option 'x'\n2:1: error: @redirect needs a target\n"},
      {"@note", "null", "null", "null", 0, "DIR:note[]", "1:1: warning: unknown directive '@note'\n"},
      {"@My_note-2 | k=v | pos", "null", "null", "null", 0, "DIR:My_note-2[k=v|pos]",
       "1:1: warning: unknown directive '@My_note-2'\n"},
      {"@x a | b = c", "null", "null", "null", 0, "DIR:x[\"a | b = c\"]", "1:1: warning: unknown directive '@x'\n"},
      {"@ note", "null", "null", "null", 0, "P(t\"@ note\")", ""},
      {"@1x", "null", "null", "null", 0, "P(t\"@1x\")", ""},
      {"a\n@note\nb", "null", "null", "null", 0, "P(t\"a\") ; DIR:note[] ; P(t\"b\")",
       "2:1: warning: unknown directive '@note'\n"},
  };
  // A repeated directive replaces the earlier value, but one without a value reports an error and
  // leaves it, so "@title A" then "@title" keeps A. For @redirect a named target beats positional
  // ones: "|/a|target=/b|/c" yields /b and warns about /a and /c. Otherwise the first positional
  // is the target, even when it is 301. The words permanent and temporary work by their presence,
  // so permanent=no still sets 301.
  for (const auto& r : rows) {
    Parsed p(r.input);
    EXPECT_EQ(or_null(p.doc->title), r.title) << r.input;
    EXPECT_EQ(or_null(p.doc->description), r.description) << r.input;
    EXPECT_EQ(or_null(p.doc->redirect), r.redirect) << r.input;
    // The status stays 0 when none was given or the given one was refused, as with code=303; the
    // target is kept in both cases.
    EXPECT_EQ(p.doc->redirect_status, r.status) << r.input;
    EXPECT_EQ(p.tree(), r.blocks) << r.input;
    EXPECT_EQ(p.diags(), r.diags) << r.input;
  }
}

TEST(DocDirectives, CheckReferences) {
  char dir[] = "/tmp/doc_refs_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string templates = std::string(dir) + "/templates";
  ASSERT_EQ(mkdir(templates.c_str(), 0700), 0);
  std::string nav = templates + "/nav.tovel";
  FILE* f = std::fopen(nav.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  Arena arena;
  arena_init(arena);
  // The template directory has to be called "templates" and lie under the base directory passed
  // here, because the default configuration looks there for nav.
  Config* config = config_defaults(arena, dir);
  ModuleSpec mods[2] = {};
  mods[0].name = "Clock";
  mods[0].trigger = "function";
  mods[1].name = "bang";
  mods[1].trigger = "line";
  mods[1].prefix = "!!";
  config->modules = mods;
  config->module_count = 2;

  const char* text =
      "{{nav}} {{missing}} {{#clock}} {{#nope:x}}\n"
      "\n"
      "::* {b}{{deep}}{/b}\n"
      "::** {link:x|{{in-label}}}\n"
      "::> :: {{quoted}}\n"
      "::table\n"
      "| {{cell}} |\n"
      "::end\n"
      "!! line module\n"
      "{{arg|{{not-checked}}}}";
  Parsed p(text, config);
  // Head and tail are cleared together so that the next report starts a fresh list, leaving just
  // what check_references adds. The counters are not reset, so they are not compared here.
  p.ctx->diagnostics = p.ctx->diagnostics_tail = nullptr;
  check_references(p.ctx, p.doc);
  EXPECT_EQ(p.diags(),
            "1:9: error: template 'missing' was not found\n"
            "1:32: error: module 'nope' is not configured\n"
            "3:1: error: template 'deep' was not found\n"
            "4:1: error: template 'in-label' was not found\n"
            "5:1: error: template 'quoted' was not found\n"
            "7:1: error: template 'cell' was not found\n"
            "10:1: error: template 'arg' was not found\n");

  // A name is reported at each of its calls, and one found stays found.
  Parsed again("{{missing}} {{nav}}\n{{missing}} {{nav}}", config);
  check_references(again.ctx, again.doc);
  EXPECT_EQ(again.diags(),
            "1:1: error: template 'missing' was not found\n"
            "2:1: error: template 'missing' was not found\n");

  // Without template directories nothing is found; configured modules pass
  // whether or not modules are enabled.
  config->template_path_count = 0;
  config->modules_enabled = 0;
  Parsed safe("{{nav}} {{#CLOCK}}", config);
  check_references(safe.ctx, safe.doc);
  EXPECT_EQ(safe.diags(), "1:1: error: template 'nav' was not found\n");

  // A module block whose module is gone.
  config->module_count = 0;
  // The block is built by hand so that it can name a module the configuration no longer has. Zero
  // initialisation matters: it leaves the next pointer and the child lists null, which ends the
  // walk after this block.
  Block block = {};
  block.kind = BLOCK_MODULE;
  block.line = 4;
  block.name = "bang";
  Document doc = {};
  doc.blocks = &block;
  DocContext* ctx = doc_context_new(arena, config, "x");
  check_references(ctx, &doc);
  EXPECT_EQ(testing_dump::diagnostics(ctx), "4:1: error: module 'bang' is not configured\n");
  arena_free(arena);

  // rmdir removes only empty directories, so the order is file, inner directory, outer directory.
  unlink(nav.c_str());
  rmdir(templates.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tovelmark
