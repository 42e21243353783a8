// The page path that open announces: the document's place below the served
// root, percent-encoded.
#include <gtest/gtest.h>

#include "server/server.h"

namespace tovelmark {
namespace {

TEST(PagePath, DocumentBelowTheRoot) {
  struct Row {
    const char* file;
    const char* root;
    const char* page;
  };
  const Row rows[] = {
      {"/srv/site/a.tovel", "/srv/site", "/a.tovel"},
      {"/srv/site/docs/a.tovel", "/srv/site", "/docs/a.tovel"},
      {"/srv/site/my notes.tovel", "/srv/site", "/my%20notes.tovel"},
      {"/srv/site/l'\xC3\xA9t\xC3\xA9 #1?.tovel", "/srv/site", "/l%27%C3%A9t%C3%A9%20%231%3F.tovel"},
      {"/srv/site", "/srv/site", "/"},
      {"/a/b.tovel", "/", "/a/b.tovel"},
      // Prefixes count at folder boundaries only; outside, the whole path.
      {"/srv/sitemap/c.tovel", "/srv/site", "//srv/sitemap/c.tovel"},
  };
  for (const Row& row : rows) {
    ScopedArena scope;
    EXPECT_STREQ(page_path_for(scope.arena, row.file, row.root), row.page) << row.file << " under " << row.root;
  }
}

}  // namespace
}  // namespace tovelmark
