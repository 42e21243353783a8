// The steps of a request that need no socket: the head rule, the request
// line, target decoding, segments, containment, the static policy and the
// content types. The answers themselves are pinned by the serve_*.case files.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tovelmark {
namespace {

// Exercises the request steps that work on plain strings, in the order a request meets them:
// finding the end of the head, splitting the request line, decoding the target, checking its
// segments, testing containment in the root, and choosing policy and content type. Most tests loop
// over a table of inputs with expected results. Decoding feeds the segment check directly, so that
// pair is tested together. The head check is the one step that keeps a position between calls,
// held by the caller.
TEST(HttpHead, CompleteAtABlankLineOrAFullBuffer) {
  struct Row {
    // The row with a NUL passes its length, 12, because a string built from the bare literal would
    // stop at the NUL. Without a blank line, 16381 bytes are still incomplete and 16382 count as a
    // full buffer.
    std::string bytes;
    bool complete;
  } rows[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\n\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\n\r", false},
      {"\n\n", true},
      // A NUL byte does not hide the blank line after it.
      {std::string("GET /\0 x\r\n\r\n", 12), true},
      {std::string(16381, 'a'), false},
      {std::string(16382, 'a'), true},
  };
  for (const Row& r : rows) {
    size_t scan = 0;
    EXPECT_EQ(http_head_complete(r.bytes.data(), r.bytes.size(), &scan), r.complete) << r.bytes.substr(0, 40);
  }
  // The blank line found when it is split over several receives, whatever
  // the split.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // A step of 1 cuts the 27-byte head at every place. A step of 5 stops at 25, exactly between the
  // two line ends that form the blank line.
  for (size_t piece = 1; piece <= 5; ++piece) {
    // scan is kept across the calls for one head, so the end must be found even when an earlier
    // call has already passed over part of it.
    size_t scan = 0, length = 0;
    bool complete = false;
    while (!complete && length < head.size()) {
      length = std::min(head.size(), length + piece);
      complete = http_head_complete(head.data(), length, &scan);
    }
    // Requires the full length too, since completing early would mean that a blank line was seen
    // where there is none.
    EXPECT_TRUE(complete && length == head.size()) << piece;
  }
}

TEST(HttpHead, RequestLineWords) {
  struct Row {
    // Words are split at any whitespace, line ends included, so "GET /\r\nHost: x" is accepted
    // with "Host:" as its version. Fewer than three words fail.
    std::string head;
    bool ok;
    // The method holds at most 15 characters: of the 19 letters A to S the first 15 become the
    // method and "PQRS" becomes the target.
    const char *method, *target, *version;
  } rows[] = {
      {"GET /a HTTP/1.1\r\n\r\n", true, "GET", "/a", "HTTP/1.1"},
      {"  \tget\n/a\r\n\r\nX\r\n", true, "get", "/a", "X"},
      {"GET /\r\n\r\n", false, "", "", ""},
      {"GET /\r\nHost: x\r\n\r\n", true, "GET", "/", "Host:"},
      // A word longer than its limit is cut, and its rest is the next word.
      {"ABCDEFGHIJKLMNOPQRS / HTTP/1.1", true, "ABCDEFGHIJKLMNO", "PQRS", "/"},
      // The text ends at a NUL byte.
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& r : rows) {
    RequestLine line;
    bool ok = read_request_line(r.head.data(), r.head.size(), &line);
    EXPECT_EQ(ok, r.ok) << r.head;
    // The words are compared only when a line was both expected and read, as a failed read
    // promises nothing about them.
    if (!ok || !r.ok) continue;
    EXPECT_STREQ(line.method, r.method);
    EXPECT_STREQ(line.target, r.target);
    EXPECT_STREQ(line.version, r.version);
  }
  std::string long_target = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  RequestLine line;
  ASSERT_TRUE(read_request_line(long_target.data(), long_target.size(), &line));
  EXPECT_EQ(std::string(line.target).size(), 4095u);
  // The target takes "/" and 4094 of the 5000 letters. The 906 left over form the next word, which
  // is cut to 31 as the version, so "HTTP/1.1" is not reached.
  EXPECT_EQ(std::string(line.version), std::string(31, 'a'));
}

TEST(HttpPath, DecodingAndSegments) {
  struct Row {
    const char* target;
    // Escapes are decoded once: "%252e" becomes "%2e" and stays so. An encoded NUL is removed, a
    // backslash turns into "/", malformed escapes and "+" stay as they are, and the text ends at a
    // "?", whether typed or encoded.
    const char* decoded;
    // Refused are "..", names that begin with a dot, and the configuration file's name in any
    // case, each as a whole segment. So "/./page", "/a./b" and "/tovelmark.config.json.bak" pass.
    bool allowed;
  } rows[] = {
      {"/a%2Fb.tovel", "/a/b.tovel", true},
      {"/%2e%2e/secret", "/../secret", false},
      {"/a%20b%C3%A9", "/a b\xC3\xA9", true},
      {"/%252e%252e/x", "/%2e%2e/x", true},
      {"/pa%00ge", "/page", true},
      {"/100%", "/100%", true},
      {"/%zz%4", "/%zz%4", true},
      {"/a+b", "/a+b", true},
      {"/..\\x", "/../x", false},
      {"/a%5c..%5cb", "/a/../b", false},
      {"/page?x=../..", "/page", true},
      {"/page%3F/../x", "/page", true},
      {"/.git/config", "/.git/config", false},
      {"/sub/.env", "/sub/.env", false},
      {"/./page", "/./page", true},
      {"/a./b", "/a./b", true},
      {"/TOVELMARK.Config.JSON", "/TOVELMARK.Config.JSON", false},
      {"/sub/tovelmark.config.json/", "/sub/tovelmark.config.json/", false},
      {"/tovelmark.config.json.bak", "/tovelmark.config.json.bak", true},
      {"http://host/", "http://host/", true},
  };
  for (const Row& r : rows) {
    ScopedArena scope;
    const char* decoded = decode_request_target(scope.arena, r.target);
    EXPECT_STREQ(decoded, r.decoded) << r.target;
    // The check must see the decoded text: in the raw "/%2e%2e/secret" no segment is literally
    // "..".
    EXPECT_EQ(request_segments_allowed(decoded), r.allowed) << r.target;
  }
}

TEST(HttpPath, Containment) {
  struct Row {
    // The root itself counts as inside, and a match must end at a folder boundary. Case matters
    // here, unlike in the registry's lookup by path, and an empty root contains nothing.
    const char *root, *path;
    bool inside;
  } rows[] = {
      {"/srv/site", "/srv/site", true},
      {"/srv/site", "/srv/site/a", true},
      {"/srv/site", "/srv/sitemap/a", false},
      {"/srv/site", "/srv/Site/a", false},
      {"/srv/site", "/etc/passwd", false},
      {"/", "/etc/passwd", true},
      {"C:/", "C:/x", true},
      {"", "/x", false},
  };
  for (const Row& r : rows) EXPECT_EQ(path_within_root(r.root, r.path), r.inside) << r.root << " " << r.path;
}

TEST(HttpPolicy, StaticFilesAndContentTypes) {
  ScopedArena scope;
  Config* config = config_defaults(scope.arena, "/srv");
  EXPECT_TRUE(static_policy_allows(config, "/srv/a.bin"));
  // With no configuration only .tovel files are served, in any case.
  EXPECT_TRUE(static_policy_allows(nullptr, "/srv/A.TOVEL"));
  EXPECT_FALSE(static_policy_allows(nullptr, "/srv/a.css"));
  const char* extensions[] = {".css", ".PNG"};
  // Only the pointer is assigned, so the local array has to stay in scope for the checks below,
  // and the count must be set to match it.
  config->static_extensions = extensions;
  config->static_extension_count = 2;
  EXPECT_TRUE(static_policy_allows(config, "/srv/a.CSS"));
  EXPECT_TRUE(static_policy_allows(config, "/srv/b.png"));
  EXPECT_FALSE(static_policy_allows(config, "/srv/c.txt"));
  // The file's name is "css" but it has no dot, so it has no extension to match.
  EXPECT_FALSE(static_policy_allows(config, "/srv/css"));
  EXPECT_TRUE(static_policy_allows(config, "/srv/d.tovel"));
  // Switching static files off overrides the list, so .css is now refused though still listed,
  // while .tovel documents pass as before.
  config->static_allow = 0;
  EXPECT_FALSE(static_policy_allows(config, "/srv/a.css"));
  EXPECT_TRUE(static_policy_allows(config, "/srv/d.tovel"));

  struct Row {
    const char *path, *type;
  } rows[] = {
      {"a.HTML", "text/html; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.JPEG", "image/jpeg"},
      {"a.woff2", "font/woff2"},
      {"a.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"dir.d/noext", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
  };
  // Extensions match in any case, and a path without a known one falls back to
  // application/octet-stream, as "a.tar.gz" does.
  for (const Row& r : rows) EXPECT_STREQ(content_type_for(r.path), r.type) << r.path;
}

TEST(HttpPolicy, EscapesAndDisplayHost) {
  TextBuf out;
  textbuf_init(&out);
  html_escape_minimal(&out, "<a href=\"x\">Tom & Jerry's</a>");
  // The apostrophe stays as it is, so the result suits text and double-quoted attributes but not
  // single-quoted ones.
  EXPECT_STREQ(out.data, "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;");
  textbuf_free(&out);
  // An empty host or a wildcard address says where to listen, not where to connect, so loopback is
  // shown in its place. Null is treated the same way, and other hosts come back unchanged.
  for (const char* any : {"", "0.0.0.0", "::", "[::]"}) EXPECT_STREQ(display_host(any), "127.0.0.1") << any;
  EXPECT_STREQ(display_host(nullptr), "127.0.0.1");
  EXPECT_STREQ(display_host("localhost"), "localhost");
  EXPECT_STREQ(display_host("192.168.1.5"), "192.168.1.5");
}

}  // namespace
}  // namespace tovelmark
