// The complete page around a rendered fragment: head with the generator and
// document metadata, the optional redirect, the title and the one style sheet.
#include <cstring>

#include "foundation/version.h"
#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

// Writes the HTML that surrounds a rendered fragment. write_page_head emits everything up to the
// opening main element, the caller appends the fragment to the output, and write_page_tail closes
// what the head left open. The head takes its title from the context, so set_page_title has to run
// before it.
constexpr char kStyleSheet[] =
    "body{margin:0;background:#f5f6f8;color:#1f2328;font:16px/1.65 -apple-system,BlinkMacSystemFont,\"Segoe UI\","
    "\"Microsoft YaHei\",sans-serif}.tovelmark{max-width:760px;margin:0 auto;padding:40px 24px;background:#fff;"
    "border-left:1px solid #e5e7eb;border-right:1px solid #e5e7eb;min-height:100vh;box-sizing:border-box}"
    ".tovelmark h2,.tovelmark h3,.tovelmark h4,.tovelmark h5,.tovelmark h6{line-height:1.3;margin:1.4em 0 .5em}"
    ".tovelmark p{margin:.8em 0}.tovelmark blockquote{margin:1em 0;padding:.2em 1em;border-left:3px solid #d0d7de;"
    "color:#57606a}.tovelmark pre{overflow:auto;padding:12px 14px;background:#f6f8fa;border:1px solid #e5e7eb;"
    "border-radius:6px}.tovelmark code{font-family:ui-monospace,SFMono-Regular,Consolas,monospace;font-size:.92em}"
    ".tovelmark :not(pre)>code{background:#f0f2f4;padding:.1em .35em;border-radius:4px}.tovelmark img{max-width:100%;"
    "height:auto}.tovelmark hr{border:0;border-top:1px solid #e5e7eb;margin:1.6em 0}.tovelmark .tm-redlink{"
    "color:#b42318}.tovelmark .tm-error{color:#b42318;font-size:14px}@media(max-width:800px){.tovelmark{border:0;"
    "padding:24px 16px}}";

bool present(const char* s) { return s && s[0]; }

}  // namespace

// `attribute` is written as it stands and must be a plain attribute name; `name` and `content` are
// escaped, and null becomes an empty string.
void write_meta(TextBuf* out, const char* attribute, const char* name, const char* content) {
  textbuf_puts(out, "<meta ");
  textbuf_puts(out, attribute);
  textbuf_puts(out, "=\"");
  html_escape(out, name ? name : "");
  textbuf_puts(out, "\" content=\"");
  html_escape(out, content ? content : "");
  textbuf_puts(out, "\">\n");
}

// Accepts a null `doc` or configuration; the tags that depend on them are then left out.
void write_page_head(DocContext* ctx, const Document* doc, TextBuf* out) {
  const char* description = doc ? doc->description : nullptr;
  const char* redirect = doc ? doc->redirect : nullptr;
  const char* site_title = ctx->config ? ctx->config->site_title : nullptr;
  // Only null falls back to the built-in name. An empty title stays empty and gets no og:title
  // tag.
  const char* title = ctx->page_title ? ctx->page_title : "Tovelmark";

  // Makes room for the style sheet and about 1 KiB of markup in one step.
  textbuf_reserve(out, sizeof kStyleSheet + 1024);
  textbuf_puts(out, "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  textbuf_puts(out, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // Adjacent literals are joined at compile time, so TOVELMARK_VERSION must remain a string
  // literal.
  write_meta(out, "name", "generator", "Tovelmark " TOVELMARK_VERSION);
  write_meta(out, "name", "tovelmark_version", TOVELMARK_VERSION);
  write_meta(out, "name", "tovelmark_edition", "C");
  write_meta(out, "name", "tovelmark_language", "3.0");
  textbuf_puts(out, "<meta name=\"color-scheme\" content=\"light\">\n");
  if (present(description)) write_meta(out, "name", "description", description);
  if (present(site_title)) write_meta(out, "property", "og:site_name", site_title);
  if (title[0]) write_meta(out, "property", "og:title", title);
  if (present(description)) write_meta(out, "property", "og:description", description);
  textbuf_puts(out, "<meta property=\"og:type\" content=\"article\">\n");
  // A path of "-" is treated like a missing one; otherwise only the base name is published, not
  // the directories.
  if (present(ctx->path) && std::strcmp(ctx->path, "-") != 0) {
    const char* base = path_basename(ctx->path);
    if (base[0]) write_meta(out, "name", "tovelmark_document", base);
  }
  if (present(redirect)) {
    // Written out by hand because the fixed "0; url=" prefix shares the content attribute with the
    // escaped address. The zero delay makes the browser move on at once.
    textbuf_puts(out, "<meta http-equiv=\"refresh\" content=\"0; url=");
    html_escape(out, redirect);
    textbuf_puts(out, "\">\n");
  }
  textbuf_puts(out, "<title>");
  html_escape(out, title);
  textbuf_puts(out, "</title>\n<style>");
  // The size less one leaves out the closing NUL. The text goes in unescaped, since browsers do
  // not decode entities inside a style element and a selector such as :not(pre)>code would break.
  textbuf_append(out, kStyleSheet, sizeof kStyleSheet - 1);
  textbuf_puts(out, "</style>\n</head>\n<body>\n<main class=\"tovelmark\">\n");
}

// Opens with a line feed because the fragment's last block is not followed by one.
void write_page_tail(TextBuf* out) { textbuf_puts(out, "\n</main>\n</body>\n</html>\n"); }

}  // namespace tovelmark
