// One HTTP request: the request line, the path mapped onto the served
// directory, and the answer (a rendered document, a static file, a listing, a
// redirect, an error page or a refusal). Every connection carries exactly one
// request and is closed afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "render/render.h"
#include "server/icon.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tovelmark {

namespace {

constexpr size_t kResponseHeadSize = 1024;
constexpr size_t kFileBlock = 16384;
constexpr char kConfigFileName[] = "tovelmark.config.json";
constexpr size_t kConfigFileNameLength = sizeof kConfigFileName - 1;
constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kServerError[] = "Internal Server Error\n";

// Lets unique_ptr release the rendered page with free instead of delete.
struct HeapFree {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, HeapFree>;

struct ContentType {
  const char* extension;
  const char* type;
};
// Responses carry nosniff, so browsers do not guess a type themselves: a script or style sheet
// with the wrong entry here would be refused. The comparison ignores case, and an extension not
// listed is sent as application/octet-stream.
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wasm", "application/wasm"},
    {".map", "application/json"},
};

struct Reason {
  int status;
  const char* phrase;
};
constexpr Reason kDeniedReasons[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
};

// Three bytes become four digits of six bits each, and a shorter rest is padded with "=". "Man"
// gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would
    // otherwise spread ones over the higher bits.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits, and the third digit is real
  // only when there is a second byte.
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The <link> of the icon, built once.
const std::string& favicon_link() {
  // The size less one leaves out the closing NUL of the icon text. Initialising a local static is
  // thread-safe, so simultaneous first requests are no problem.
  static const std::string link = "<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml;base64," +
                                  base64(std::string_view(kIconSvg, sizeof kIconSvg - 1)) + "\">\n";
  return link;
}

constexpr char kPageHead[] =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";

// ---------------------------------------------------------------------------
// Writing responses.

// Formats the common head into `out`; false when it does not fit.
bool format_head(TextBuf* out, int status, const char* reason, const char* type, size_t length, const char* extra) {
  // The extra text must be whole header lines, each with its own \r\n, because the format adds
  // only the blank line that ends the head.
  char head[kResponseHeadSize];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\nCache-Control: no-cache\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n%s\r\n",
                        status, reason, type, static_cast<unsigned long>(length), extra ? extra : "");
  // snprintf returns the length it wanted to write, so a value equal to the buffer size already
  // means a cut. Nothing has been appended to the output at that point.
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) return false;
  textbuf_append(out, head, static_cast<size_t>(n));
  return true;
}

// With head_only the body is left out but Content-Length still gives its size, as HEAD must
// describe the answer a GET would get.
void send_response(Socket s, int status, const char* reason, const char* type, const char* body, size_t length,
                   bool head_only, const char* extra) {
  TextBuf out;
  textbuf_init(&out);
  if (!format_head(&out, status, reason, type, length, extra)) {
    // Only a very long redirect target gets here; a cut head would be a
    // broken one, so the answer is a plain server error instead.
    out.length = 0;
    format_head(&out, 500, "Internal Server Error", kPlainText, sizeof kServerError - 1, nullptr);
    if (!head_only) textbuf_append(&out, kServerError, sizeof kServerError - 1);
  } else if (!head_only) {
    textbuf_append(&out, body, length);
  }
  send_all(s, out.data, out.length);
  textbuf_free(&out);
}

void send_text(Socket s, int status, const char* reason, const char* body, bool head_only) {
  send_response(s, status, reason, kPlainText, body, std::strlen(body), head_only, nullptr);
}

void send_server_error(Socket s, bool head_only) {
  send_response(s, 500, "Internal Server Error", kPlainText, kServerError, sizeof kServerError - 1, head_only, nullptr);
}

// Streams the file in blocks instead of loading it whole. The size has to be known first because
// the head announces it, hence the seek to the end and back.
void send_static_file(Socket s, const char* path, bool head_only) {
  FILE* f = open_file_utf8(path, "rb");
  if (!f) {
    send_text(s, 403, "Forbidden", "Forbidden\n", head_only);
    return;
  }
  // Stays -1 when the seek fails, so one test below covers a failed seek and a failed ftell.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    send_text(s, 500, "Internal Server Error", "read error\n", head_only);
    return;
  }
  char head[kResponseHeadSize];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %ld\r\nCache-Control: no-cache\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                        content_type_for(path), size);
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) {
    std::fclose(f);
    send_server_error(s, head_only);
    return;
  }
  // The head goes out with the first block.
  std::vector<char> block(static_cast<size_t>(n) + kFileBlock);
  std::memcpy(block.data(), head, static_cast<size_t>(n));
  size_t filled = static_cast<size_t>(n);
  // Never more than the announced length, even when the file grows meanwhile.
  size_t left = head_only ? 0 : static_cast<size_t>(size);
  for (;;) {
    // With a 200-byte head and a 20000-byte file, the first send carries 200 + 16384 bytes and the
    // second the remaining 3616.
    size_t want = left < kFileBlock ? left : kFileBlock;
    size_t got = want ? std::fread(block.data() + filled, 1, want, f) : 0;
    left -= got;
    filled += got;
    // For HEAD or an empty file nothing is read, yet the head is waiting in the block, so it still
    // goes out once before the loop ends.
    if (filled > 0 && send_all(s, block.data(), filled) != 0) break;
    filled = 0;
    // A short read means a read error or a file that shrank. The loop must end here, since left
    // would never reach zero.
    if (got < want || left == 0) break;
  }
  std::fclose(f);
}

void send_error_page(Socket s, const DocContext* ctx, const char* path, bool head_only) {
  TextBuf body;
  textbuf_init(&body);
  textbuf_puts(&body, kPageHead);
  textbuf_append(&body, favicon_link().data(), favicon_link().size());
  textbuf_puts(&body,
               "<title>Tovelmark error</title><style>body{font:16px/1.6 -apple-system,\"Segoe UI\",sans-serif;"
               "max-width:860px;margin:40px auto;padding:0 20px;color:#1f2328}pre{background:#f6f8fa;border:1px solid "
               "#e5e7eb;padding:16px;border-radius:6px;white-space:pre-wrap;font:14px/1.6 ui-monospace,Consolas,"
               "monospace}.e{color:#b42318}.w{color:#9a6700}</style></head><body><h1>Tovelmark error</h1><p>");
  // File names and diagnostic messages can contain "<" or "&", so both are escaped before they
  // enter the page.
  html_escape_minimal(&body, path);
  textbuf_puts(&body, "</p><pre>");
  // Walks the whole list, so warnings appear next to the errors that caused the page, told apart
  // by their class.
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    textbuf_puts(&body, d->severity == SEVERITY_WARNING ? "<span class=\"w\">" : "<span class=\"e\">");
    textbuf_printf(&body, "%u:%u: ", d->line, d->col);
    html_escape_minimal(&body, d->message ? d->message : "");
    textbuf_puts(&body, "</span>\n");
  }
  textbuf_puts(&body, "</pre></body></html>\n");
  send_response(s, 500, "Internal Server Error", kHtml, body.data, body.length, head_only, nullptr);
  textbuf_free(&body);
}

// Parses, renders, then picks one of three answers: error page, redirect or document. Errors are
// tested before the redirect, so a document with errors shows them instead of sending the browser
// away.
void send_document(Socket s, const ServerContext* context, const char* path, const char* page_url, bool head_only) {
  ScopedArena scope;
  DocContext* ctx = doc_context_new(scope.arena, context->config, path);
  Document* doc = doc_parse_file(ctx, path);
  if (!doc) {
    send_error_page(s, ctx, path, head_only);
    return;
  }
  // Rendering comes before the test of error_count so that errors reported by either step are
  // seen.
  HeapText page(render_html(ctx, doc, 1));
  // Warnings never stop a page; errors replace it with the error page.
  if (ctx->error_count > 0) {
    send_error_page(s, ctx, path, head_only);
    return;
  }
  if (doc->redirect && doc->redirect[0]) {
    // A status of 0 in the document means it set none, and the configured one applies.
    int status = doc->redirect_status ? static_cast<int>(doc->redirect_status) : context->config->redirect_status;
    // As large as the buffer for the whole head, so a line that just fits here can still be too
    // long in format_head; send_response then answers with 500.
    char location[kResponseHeadSize];
    int n = std::snprintf(location, sizeof location, "Location: %s\r\n", doc->redirect);
    // A Location line that had to be cut would be a broken head.
    if (n < 0 || static_cast<size_t>(n) >= sizeof location) {
      send_server_error(s, head_only);
      return;
    }
    send_response(s, status, status == 301 ? "Moved Permanently" : "Found", kPlainText, "", 0, head_only, location);
    return;
  }
  const char* html = page ? page.get() : "";
  size_t length = std::strlen(html);
  TextBuf inserted;
  textbuf_init(&inserted);
  // Only the exact text "<head>" is recognised. Without it, at is null, nothing is inserted and
  // the page goes out as rendered.
  const char* at = std::strstr(html, "<head>");
  if (at) {
    // Steps over the six characters of "<head>", so the insertion lands just inside the element.
    at += 6;
    textbuf_append(&inserted, favicon_link().data(), favicon_link().size());
    // Null unless a base URL is configured; see route_file.
    if (page_url) {
      textbuf_puts(&inserted, "<meta property=\"og:url\" content=\"");
      html_escape(&inserted, page_url);
      textbuf_puts(&inserted, "\">\n<meta name=\"tovelmark_url\" content=\"");
      html_escape(&inserted, page_url);
      textbuf_puts(&inserted, "\">\n");
    }
  }
  TextBuf out;
  textbuf_init(&out);
  // The announced length must include the inserted tags, or the browser would cut off the end of
  // the page.
  size_t body_length = length + inserted.length;
  if (format_head(&out, 200, "OK", kHtml, body_length, nullptr) && !head_only) {
    // If "<head>" ends at byte 40 of a 1000-byte page, 40 bytes go out, then the inserted tags,
    // then the other 960. Without a head, before is the full length and the last append adds
    // nothing.
    size_t before = at ? static_cast<size_t>(at - html) : length;
    textbuf_reserve(&out, body_length);
    textbuf_append(&out, html, before);
    textbuf_append(&out, inserted.data, inserted.length);
    textbuf_append(&out, html + before, length - before);
  }
  send_all(s, out.data, out.length);
  textbuf_free(&out);
  textbuf_free(&inserted);
}

struct ListingWalk {
  Arena* arena;
  const char* directory;
  const Config* config;
  TextBuf* out;
};

// Runs once per directory entry and writes its list item. Dot names and files the static policy
// refuses are left out, as route_request would refuse their links anyway.
int list_entry(const char* name, void* user) {
  ListingWalk* walk = static_cast<ListingWalk*>(user);
  if (name[0] == '.') return 0;
  if (text_ncompare_nocase(name, kConfigFileName, kConfigFileNameLength) == 0) return 0;
  const char* full = path_join(*walk->arena, walk->directory, name);
  bool dir = is_directory(full);
  if (!dir && !static_policy_allows(walk->config, full)) return 0;
  textbuf_puts(walk->out, "<li><a href=\"");
  url_encode_path(walk->out, name);
  // The closing slash makes the browser resolve links in that folder's listing below it. Opened as
  // /docs, its link a.html would lead to /a.html.
  if (dir) textbuf_putc(walk->out, '/');
  textbuf_puts(walk->out, "\">");
  html_escape_minimal(walk->out, name);
  if (dir) textbuf_putc(walk->out, '/');
  textbuf_puts(walk->out, "</a></li>\n");
  return 0;
}

void send_directory_listing(Socket s, const ServerContext* context, Arena& arena, const char* directory,
                            const char* decoded_path, bool head_only) {
  TextBuf body;
  textbuf_init(&body);
  textbuf_puts(&body, kPageHead);
  textbuf_append(&body, favicon_link().data(), favicon_link().size());
  textbuf_puts(&body, "<title>Index of ");
  html_escape_minimal(&body, decoded_path);
  textbuf_puts(&body,
               "</title><style>body{font:16px/1.6 -apple-system,\"Segoe UI\",sans-serif;max-width:760px;margin:40px "
               "auto;padding:0 20px;color:#1f2328}a{color:#3168d9;text-decoration:none}a:hover{text-decoration:"
               "underline}ul{list-style:none;padding:0}li{padding:4px 0}</style></head><body><h1>Index of ");
  html_escape_minimal(&body, decoded_path);
  textbuf_puts(&body, "</h1><ul>\n");
  // The served root has nothing above it that may be requested, so it gets no parent link.
  if (std::strcmp(decoded_path, "/") != 0) textbuf_puts(&body, "<li><a href=\"../\">../</a></li>\n");
  ListingWalk walk{&arena, directory, context->config, &body};
  list_directory(directory, list_entry, &walk);
  textbuf_puts(&body, "</ul></body></html>\n");
  send_response(s, 200, "OK", kHtml, body.data, body.length, head_only, nullptr);
  textbuf_free(&body);
}

// ---------------------------------------------------------------------------
// Routing.

void route_text(HttpRoute* route, int status, const char* reason, const char* body) {
  // Only the pointers are stored, so reason and body must outlive the route. Callers pass literals
  // or strings owned by the configuration.
  route->kind = ROUTE_TEXT;
  route->status = status;
  route->reason = reason;
  route->body = body;
}

// The status can come from the configuration, so a number outside the table, such as 418, still
// needs a phrase.
const char* denied_reason(int status) {
  for (const Reason& r : kDeniedReasons)
    if (r.status == status) return r.phrase;
  return "Denied";
}

// Used for things that exist but may not be served. The defaults equal the answer of
// route_not_found, so unless configured otherwise a refused file looks like a missing one.
void route_denied(const Config* config, HttpRoute* route) {
  int status = config && config->denied_status ? config->denied_status : 404;
  const char* body = config && config->denied_body ? config->denied_body : "Not Found\n";
  route_text(route, status, denied_reason(status), body);
}

void route_not_found(HttpRoute* route) { route_text(route, 404, "Not Found", "Not Found\n"); }

// A link below the root that leads out of it is followed only when it
// belongs to the user running the server: a link planted by someone else in
// a shared folder must not open the rest of the disk.
bool links_allowed(const ServerContext* context, Arena& arena, const char* path) {
  if (!context->real_root) return true;
  size_t root_length = std::strlen(context->root);
  size_t length = std::strlen(path);
  if (length <= root_length) return true;
  std::string prefix(path);
  // Tests each prefix below the root, down to the full path. For root /srv and path /srv/a/b.tovel
  // these are /srv/a and /srv/a/b.tovel, so a link in the middle is noticed as well as one at the
  // end.
  for (size_t i = root_length + 1; i <= length; ++i) {
    if (i < length && path[i] != '/') continue;
    prefix.assign(path, i);
    bool owned = false;
    int link = link_status(prefix.c_str(), &owned);
    if (link < 0) return true;  // nothing further down exists
    // A link of another owner is still followed when its real target lies inside the real root. A
    // target that cannot be resolved counts as outside.
    if (link == 1 && !owned) {
      const char* real = platform_real_path(arena, prefix.c_str());
      if (!real || !path_within_root(context->real_root, real)) return false;
    }
  }
  return true;
}

void route_file(const ServerContext* context, Arena& arena, const char* file, HttpRoute* route) {
  // Checked here so that direct files, index files and names completed with a suffix all pass the
  // same test.
  if (!links_allowed(context, arena, file)) {
    route_text(route, 403, "Forbidden", "Forbidden\n");
    return;
  }
  route->file_path = file;
  if (text_ends_with_nocase(file, ".tovel")) {
    route->kind = ROUTE_DOCUMENT;
    if (context->base_url && context->base_url[0]) {
      TextBuf url;
      textbuf_init(&url);
      textbuf_puts(&url, context->base_url);
      // The URL is built from the path as requested, not from the file found: /guide stays /guide
      // when guide.tovel answers. The decoded path begins with "/" by now, so none is added
      // between the parts.
      url_encode_path(&url, route->decoded_path);
      route->page_url = arena_strndup(arena, url.data, url.length);
      textbuf_free(&url);
    }
  } else {
    route->kind = ROUTE_STATIC;
  }
}

bool servable(const Config* config, const char* candidate) {
  return text_ends_with_nocase(candidate, ".tovel") || static_policy_allows(config, candidate);
}

}  // namespace

// ---------------------------------------------------------------------------

bool static_policy_allows(const Config* config, const char* path) {
  // Documents come first because they are served even without a configuration or with static files
  // switched off.
  if (text_ends_with_nocase(path, ".tovel")) return true;
  if (!config || !config->static_allow) return false;
  // An empty extension list means no restriction, not that nothing is allowed.
  if (config->static_extension_count <= 0) return true;
  const char* extension = path_extension(path);
  for (int32_t i = 0; i < config->static_extension_count; ++i) {
    if (text_equal_nocase(extension, config->static_extensions[i])) return true;
  }
  return false;
}

// The first matching entry of kContentTypes wins, compared without case, so PHOTO.PNG is
// image/png.
const char* content_type_for(const char* path) {
  const char* extension = path_extension(path_basename(path));
  for (const ContentType& t : kContentTypes)
    if (text_equal_nocase(extension, t.extension)) return t.type;
  return "application/octet-stream";
}

// Copies stretches of ordinary text in one piece; run marks where the uncopied text starts. For
// "a<b" it appends "a", then the entity, and the last line adds "b". Single quotes pass unchanged,
// so the result suits text and double-quoted attributes, not single-quoted ones.
void html_escape_minimal(TextBuf* out, const char* text) {
  const char* run = text;
  for (const char* p = text; *p; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '"':
        entity = "&quot;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        continue;
    }
    textbuf_append(out, run, static_cast<size_t>(p - run));
    textbuf_puts(out, entity);
    run = p + 1;
  }
  textbuf_puts(out, run);
}

// Called after each receive with all bytes so far; scan_from carries the search position between
// calls and must start at 0. If 10 bytes end in "\r\n\r", the next search starts at 7 and finds
// the blank line once "\n" arrives.
bool http_head_complete(const char* data, size_t length, size_t* scan_from) {
  size_t from = *scan_from;
  std::string_view seen(data, length);
  bool found =
      seen.find("\r\n\r\n", from) != std::string_view::npos || seen.find("\n\n", from) != std::string_view::npos;
  // A blank line may straddle two receives: look back three bytes next time.
  *scan_from = length > 3 ? length - 3 : 0;
  // A nearly full buffer also counts as complete. Otherwise a head without a blank line would keep
  // the caller waiting for data it has no room for.
  return found || length + 2 >= kHttpHeadBuffer;
}

// Reads the method, target and version in that order and fails when the bytes run out first, which
// route_request answers with 400. The input is bounded by length and needs no closing NUL.
bool read_request_line(const char* head, size_t length, RequestLine* line) {
  const char* end = static_cast<const char*>(std::memchr(head, '\0', length));
  if (!end) end = head + length;
  const char* p = head;
  // The limit is one less than the size of the array, which leaves room for the NUL written after
  // the loop.
  auto word = [&](char* out, size_t limit) {
    while (p < end && ascii_is_space(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return false;
    size_t n = 0;
    while (p < end && !ascii_is_space(static_cast<unsigned char>(*p)) && n < limit) out[n++] = *p++;
    out[n] = '\0';
    return true;
  };
  return word(line->method, sizeof line->method - 1) && word(line->target, sizeof line->target - 1) &&
         word(line->version, sizeof line->version - 1);
}

// Decodes in a single pass, so %252e becomes the text %2e and is not decoded again. The result is
// never longer than the target, so n + 1 bytes are enough.
char* decode_request_target(Arena& arena, const char* target) {
  size_t n = std::strlen(target);
  char* out = static_cast<char*>(arena_alloc(arena, n + 1));
  size_t o = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    // i < strlen(target): the analyzer does not tie strlen to the bytes it
    // counted, and takes target[i] past the NUL for unset.
    char c = target[i];  // NOLINT(clang-analyzer-core.uninitialized.Assign)
    // Both digits must lie inside the string and be valid; otherwise the percent sign stays as
    // ordinary text, as in %zz or a final %4.
    if (c == '%' && i + 2 < n && hex(target[i + 1]) >= 0 && hex(target[i + 2]) >= 0) {
      // For %2F this is 2 * 16 + 15 = 47, the code of "/".
      c = static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
      // A decoded NUL would end the C string early and hide the rest from the checks, so it is
      // dropped: a%00b becomes ab.
      if (c == '\0') continue;
    }
    // A backslash is a separator wherever it came from.
    if (c == '\\') c = '/';
    out[o++] = c;
  }
  out[o] = '\0';
  if (char* query = std::strchr(out, '?')) *query = '\0';
  return out;
}

// Expects decoded text and looks at each part between slashes; repeated slashes produce no empty
// parts.
bool request_segments_allowed(const char* decoded_path) {
  const char* p = decoded_path;
  while (*p) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p && *p != '/') ++p;
    size_t length = static_cast<size_t>(p - start);
    // Refuses ".." as well as hidden names such as .git. A single "." has length 1 and passes.
    if (length > 1 && start[0] == '.') return false;
    // Compared without case, because on a file system that ignores case another spelling opens the
    // same file.
    if (length == kConfigFileNameLength && text_ncompare_nocase(start, kConfigFileName, length) == 0) return false;
  }
  return true;
}

// A plain text comparison of paths; links are the concern of links_allowed. A null or empty root
// contains nothing.
bool path_within_root(const char* root, const char* path) {
  if (!root || !root[0]) return false;
  if (std::strcmp(root, "/") == 0) return path[0] == '/';
  size_t n = std::strlen(root);
  if (std::strncmp(path, root, n) != 0) return false;
  // The match must end at a path boundary: root /srv/www accepts /srv/www/a but not /srv/www2.
  // Reading path[n] is within the string because the first n characters were equal.
  return root[n - 1] == '/' || path[n] == '\0' || path[n] == '/';
}

// Only decides on the answer and sends nothing. It tries the exact file, then the index files or
// listing of a directory, then longer names. Strings in the route may point into the arena, so the
// arena must outlive it.
void route_request(const ServerContext* context, Arena& arena, const char* head, size_t length, HttpRoute* route) {
  *route = HttpRoute{};
  const Config* config = context->config;
  RequestLine line;
  if (!read_request_line(head, length, &line)) {
    route_text(route, 400, "Bad Request", "Bad Request\n");
    return;
  }
  bool head_only = text_equal_nocase(line.method, "HEAD");
  if (!head_only && !text_equal_nocase(line.method, "GET")) {
    route_text(route, 405, "Method Not Allowed", "Method Not Allowed\n");
    return;
  }
  route->head_only = head_only;
  // Decoding comes before the path checks, so %2e%2e is tested as "..".
  const char* decoded = decode_request_target(arena, line.target);
  route->decoded_path = decoded;
  if (decoded[0] != '/') {
    route_text(route, 400, "Bad Request", "Bad Request\n");
    return;
  }
  if (!request_segments_allowed(decoded)) {
    route_not_found(route);
    return;
  }
  // The first character is known to be "/", and skipping it gives a path relative to the root:
  // with root /srv, /a/b.html becomes /srv/a/b.html.
  const char* file = path_join(arena, context->root, decoded + 1);
  // Tests the joined result itself. For //etc the join receives /etc, and whatever it makes of
  // that must still lie below the root.
  if (!path_within_root(context->root, file)) {
    route_text(route, 403, "Forbidden", "Forbidden\n");
    return;
  }

  int dir = 0;
  if (file_status(file, &dir) == 0) {
    if (!dir) {
      if (static_policy_allows(config, file))
        route_file(context, arena, file, route);
      else
        route_denied(config, route);
      return;
    }
    // Index names are tried in configured order and the first regular file that may be served
    // wins. One that is refused is skipped, so the request can still end in a listing.
    for (int32_t i = 0; config && i < config->index_count; ++i) {
      const char* candidate = path_join(arena, file, config->index_names[i]);
      if (servable(config, candidate) && is_regular_file(candidate)) {
        route_file(context, arena, candidate, route);
        return;
      }
    }
    // A listing needs both settings; switching off static files also switches off listings.
    if (config && config->list && config->static_allow) {
      // A listing does not pass through route_file, so the directory needs its own link check.
      if (!links_allowed(context, arena, file)) {
        route_text(route, 403, "Forbidden", "Forbidden\n");
        return;
      }
      route->kind = ROUTE_LISTING;
      route->file_path = file;
    } else {
      route_denied(config, route);
    }
    return;
  }

  // Nothing at that path: a name without an extension may be a document or
  // a page under a longer name.
  if (path_extension(file)[0]) {
    route_not_found(route);
    return;
  }
  // Remembers that a candidate exists but may not be served, so the configured denial is sent
  // instead of the plain 404.
  bool refused = false;
  // The order decides between files of the same name: for /guide, guide.tovel is tried before
  // guide.html, so the document wins.
  for (const char* suffix : {".tovel", "/index.tovel", ".html", "/index.html"}) {
    const char* candidate = arena_printf(arena, "%s%s", file, suffix);
    if (!is_regular_file(candidate)) continue;
    if (servable(config, candidate)) {
      route_file(context, arena, candidate, route);
      return;
    }
    // The search goes on, because a later candidate may still be allowed.
    refused = true;
  }
  if (refused)
    route_denied(config, route);
  else
    route_not_found(route);
}

void handle_http_request(Socket s, const ServerContext* context, const char* head, size_t length) {
  // Holds the paths the route points to, so it has to live until the answer has been sent.
  ScopedArena scope;
  HttpRoute route;
  route_request(context, scope.arena, head, length, &route);
  switch (route.kind) {
    case ROUTE_DOCUMENT:
      send_document(s, context, route.file_path, route.page_url, route.head_only);
      break;
    case ROUTE_STATIC:
      send_static_file(s, route.file_path, route.head_only);
      break;
    case ROUTE_LISTING:
      send_directory_listing(s, context, scope.arena, route.file_path, route.decoded_path, route.head_only);
      break;
    // Refusals and errors set by route_text end up here; it also fills the status, reason and body
    // used below.
    default:
      send_text(s, route.status, route.reason, route.body, route.head_only);
      break;
  }
}

}  // namespace tovelmark
