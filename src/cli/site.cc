// render of a folder: the folder written out as a static site. Every
// document becomes the page the server sends for it, static files and
// listings are written where the server would send them, and the layout lets
// a plain web server answer the server's URLs (see the README). The site is
// built in a hidden folder beside the output folder and moved into place in
// one step at the end, so a failed run leaves the output folder as it was.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "platform/platform.h"
#include "render/render.h"
#include "server/server.h"

namespace tovelmark {

namespace {

// Written last into every site; a folder holding it may be replaced.
constexpr char kMarkerName[] = ".tovelmark-site";
constexpr char kMarkerText[] = "tovelmark site\n";
// The folder a site is built in: ".<output name>.tovelmark-<pid>".
constexpr char kBuildTag[] = ".tovelmark-";
constexpr char kConfigFileName[] = "tovelmark.config.json";

struct SiteDir {
  const char* path;  // as walked: for reading and for messages
  std::string rel;   // below the root: "" or "a/b"
  const Config* config;
};

enum SiteJobKind { JOB_DOCUMENT, JOB_COPY, JOB_LISTING };

// One source turned into output files. Only the worker that runs a job
// writes its results.
struct SiteJob {
  SiteJobKind kind = JOB_DOCUMENT;
  const char* source = nullptr;  // the file, or the folder that is listed
  const char* name = nullptr;
  int dir = 0;                          // the folder whose configuration applies
  bool is_index = false;                // what the folder's own URL serves
  std::string url_path;                 // the page's address below the site: og:url, listing title
  std::vector<std::string> files;       // written with the job's bytes
  std::vector<std::string> alias_dirs;  // their index.html points to files[0]
  std::string diagnostics;
  bool has_errors = false;
  std::string failure;
};

struct Site {
  const CliOptions* options = nullptr;
  Arena* arena = nullptr;
  const char* root = nullptr;       // absolute, no trailing "/"
  const char* real_root = nullptr;  // links resolved: for the link rule
  const char* out = nullptr;        // absolute output folder
  const char* build = nullptr;      // absolute build folder beside it
  const char* base_url = nullptr;   // without a trailing "/", or null
  std::vector<SiteDir> dirs;
  std::unordered_map<std::string, int> dir_by_path;
  std::vector<SiteJob> jobs;
  std::unordered_map<std::string, size_t> job_by_source;
  // The layout: folders in the order they are made, and every path below
  // the site that the build writes.
  std::vector<std::string> out_dirs;
  std::unordered_map<std::string, bool> out_entries;  // path → is a folder
  bool replacing = false;                             // a published site is there to be replaced
  const char* spare = nullptr;                        // the site before the published one, kept for the next build
  bool config_failed = false;
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::atomic<int>* stop = nullptr;
};

std::atomic<int> g_site_stop{0};

std::string rel_join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The page that stands for a redirect, which a static host cannot send.
void redirect_page(TextBuf* out, const char* target) {
  textbuf_puts(out, "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">");
  append_favicon_link(out);
  textbuf_puts(out, "<meta http-equiv=\"refresh\" content=\"0; url=");
  html_escape(out, target);
  textbuf_puts(out, "\">\n<title>Moved</title></head><body><p>This page has moved to <a href=\"");
  html_escape(out, target);
  textbuf_puts(out, "\">");
  html_escape(out, target);
  textbuf_puts(out, "</a>.</p></body></html>\n");
}

// ---------------------------------------------------------------------------
// Walking the source folder.

int add_dir(Site& site, const char* path, std::string rel, const Config* config) {
  site.dirs.push_back(SiteDir{path, std::move(rel), config});
  int index = static_cast<int>(site.dirs.size() - 1);
  site.dir_by_path.emplace(path, index);
  return index;
}

void add_job(Site& site, SiteJobKind kind, const char* source, const char* name, int dir) {
  SiteJob job;
  job.kind = kind;
  job.source = source;
  job.name = arena_strdup(*site.arena, name);  // the walk's name lives only during the call
  job.dir = dir;
  site.job_by_source.emplace(source, site.jobs.size());
  site.jobs.push_back(std::move(job));
}

// What the server would never send, or could not be asked for: the
// configuration file (and copies of it), names with a backslash (a request
// turns it into "/"), links out of the tree that belong to someone else.
bool never_published(Site& site, const SourceEntry& entry) {
  if (text_ncompare_nocase(entry.name, kConfigFileName, sizeof kConfigFileName - 1) == 0) return true;
  if (std::strchr(entry.name, '\\')) return true;
  return link_leaves_root(*site.arena, site.real_root, entry.path) == 1;
}

bool visit_entry(Site& site, const SourceEntry& entry) {
  auto parent_at = site.dir_by_path.find(entry.directory);
  if (parent_at == site.dir_by_path.end() || never_published(site, entry)) return false;
  const int parent = parent_at->second;
  const Config* parent_config = site.dirs[static_cast<size_t>(parent)].config;
  if (entry.is_dir) {
    // Templates are what pages are made of, not pages.
    if (config_in_template_dir(parent_config, entry.path)) return false;
    // An output folder inside the source folder is not part of the site.
    const char* full = path_full(*site.arena, entry.path);
    if (std::strcmp(full, site.out) == 0 || std::strcmp(full, site.build) == 0) return false;
    Config* config = load_effective_config(site.options, *site.arena, entry.path);
    if (!config) {
      site.config_failed = true;
      return false;
    }
    add_dir(site, entry.path, rel_join(site.dirs[static_cast<size_t>(parent)].rel, entry.name), config);
    return true;
  }
  // A pipe or a device would block the run.
  if (!is_plain_file(entry.path)) return false;
  if (text_ends_with_nocase(entry.name, ".tovel")) {
    add_job(site, JOB_DOCUMENT, entry.path, entry.name, parent);
  } else if (static_policy_allows(parent_config, entry.path)) {
    add_job(site, JOB_COPY, entry.path, entry.name, parent);
  }
  return false;
}

// ---------------------------------------------------------------------------
// The layout: which files each job writes.

bool exists(Arena& arena, const char* directory, const std::string& name) {
  return file_status(path_join(arena, directory, name.c_str()), nullptr) == 0;
}

// The short address the server also answers for "name<suffix>": the name
// without the suffix, when the server's search would arrive at this file.
// Empty when there is none.
std::string short_name(Arena& arena, const SiteDir& dir, const char* name, const char* suffix) {
  if (!text_ends_with(name, suffix)) return {};
  std::string stem(name, std::strlen(name) - std::strlen(suffix));
  if (stem.empty() || path_extension(stem.c_str())[0] || exists(arena, dir.path, stem)) return {};
  return stem;
}

void lay_out(Site& site, SiteJob& job) {
  const SiteDir& dir = site.dirs[static_cast<size_t>(job.dir)];
  const std::string& rel = dir.rel;
  const std::string folder_url = rel.empty() ? "/" : "/" + rel + "/";
  if (job.kind == JOB_LISTING) {
    job.files.push_back(rel_join(rel, "index.html"));
    job.url_path = folder_url;
    return;
  }
  std::string primary;
  std::string short_url;
  if (job.kind == JOB_DOCUMENT) {
    std::string stem(job.name, std::strlen(job.name) - 6);
    primary = stem + ".html";
    // The document's own name as an address: a folder whose index sends the
    // reader on (a static host would offer the source file for download).
    job.alias_dirs.push_back(rel_join(rel, job.name));
    short_url = short_name(*site.arena, dir, job.name, ".tovel");
  } else {
    primary = job.name;
    // "name.html" is the short address's page unless "name.tovel" comes
    // first in the server's search (then the two clash below anyway).
    short_url = short_name(*site.arena, dir, job.name, ".html");
    if (!short_url.empty() && exists(*site.arena, dir.path, short_url + ".tovel")) short_url.clear();
  }
  job.files.push_back(rel_join(rel, primary));
  if (job.is_index && primary != "index.html") job.files.push_back(rel_join(rel, "index.html"));
  if (!short_url.empty()) job.alias_dirs.push_back(rel_join(rel, short_url));
  if (job.is_index)
    job.url_path = folder_url;
  else
    job.url_path = folder_url + (short_url.empty() ? std::string(job.name) : short_url);
}

// Gives every job its files; two sources that would write one path are an
// error. 0 when the layout holds.
int plan_site(Site& site) {
  for (size_t d = 0; d < site.dirs.size(); ++d) {
    const SiteDir& dir = site.dirs[d];
    const char* index = directory_index(*site.arena, dir.config, dir.path);
    auto found = index ? site.job_by_source.find(index) : site.job_by_source.end();
    if (found != site.job_by_source.end()) {
      site.jobs[found->second].is_index = true;
    } else if (!index && dir.config->list && dir.config->static_allow) {
      SiteJob job;
      job.kind = JOB_LISTING;
      job.source = dir.path;
      job.name = "";
      job.dir = static_cast<int>(d);
      site.jobs.push_back(std::move(job));
    }
  }
  std::unordered_map<std::string, const char*> claimed;
  int clashes = 0;
  auto claim = [&](const std::string& rel, const char* source) {
    auto [at, fresh] = claimed.emplace(rel, source);
    if (fresh) return;
    print_message(stderr, "tovelmark: %s and %s would both be written as %s\n", at->second, source, rel.c_str());
    ++clashes;
  };
  for (const SiteDir& dir : site.dirs) {
    if (dir.rel.empty()) continue;
    claim(dir.rel, dir.path);
    site.out_dirs.push_back(dir.rel);
  }
  for (SiteJob& job : site.jobs) {
    lay_out(site, job);
    for (const std::string& file : job.files) claim(file, job.source);
    for (const std::string& alias : job.alias_dirs) {
      claim(alias, job.source);
      site.out_dirs.push_back(alias);
    }
  }
  for (const std::string& dir : site.out_dirs) site.out_entries.emplace(dir, true);
  for (const SiteJob& job : site.jobs) {
    for (const std::string& file : job.files) site.out_entries.emplace(file, false);
    for (const std::string& alias : job.alias_dirs) site.out_entries.emplace(alias + "/index.html", false);
  }
  site.out_entries.emplace(kMarkerName, false);
  return clashes;
}

// ---------------------------------------------------------------------------
// Running the jobs. Every file goes into the build folder under a name of
// its own: a file the published site already holds with the same bytes gets
// a second name instead of a copy, and a name is removed before anything
// new is written under it, so a file shared with the published site is
// never written through.

std::string in_build(const Site& site, const std::string& rel) { return std::string(site.build) + "/" + rel; }
std::string in_out(const Site& site, const std::string& rel) { return std::string(site.out) + "/" + rel; }

bool same_bytes(const char* path, const char* bytes, size_t n) {
  int64_t size = -1;
  if (file_stamp(path, &size, nullptr) != 0 || size != static_cast<int64_t>(n)) return false;
  size_t length = 0;
  HeapString text(read_whole_file(path, &length, nullptr));
  return text && length == n && std::memcmp(text.get(), bytes, n) == 0;
}

bool same_stamp(const char* a, const char* b) {
  int64_t size_a = -1, size_b = -1, time_a = 0, time_b = 0;
  return file_stamp(a, &size_a, &time_a) == 0 && file_stamp(b, &size_b, &time_b) == 0 && size_a == size_b &&
         time_a == time_b;
}

// Frees a name in the build folder for a new file: what a reused folder
// holds there may be a second name of a published file, which must not be
// written through (or, rarely, a folder).
void clear_name(const std::string& target) {
  if (remove_file(target.c_str()) != 0 && is_directory(target.c_str())) remove_tree(target.c_str());
}

// Makes `target` a second name of the published file. False when it cannot.
bool reuse_published(const std::string& target, const std::string& published) {
  if (same_file(published.c_str(), target.c_str()) == 1) return true;
  clear_name(target);
  return make_hard_link(published.c_str(), target.c_str()) == 0;
}

bool put_bytes(Site& site, SiteJob& job, const std::string& rel, const char* bytes, size_t n) {
  std::string target = in_build(site, rel);
  if (site.replacing) {
    std::string published = in_out(site, rel);
    if (same_bytes(published.c_str(), bytes, n) && reuse_published(target, published)) return true;
  }
  clear_name(target);
  HeapString error;
  if (write_whole_file(target.c_str(), bytes, n, error.out()) == 0) return true;
  job.failure = "tovelmark: " + target + ": " + (error ? error.get() : "write failed");
  return false;
}

bool put_copy(Site& site, SiteJob& job, const std::string& rel) {
  std::string target = in_build(site, rel);
  if (site.replacing) {
    // Copies keep their file's time: the same size and time is taken as
    // the same file.
    std::string published = in_out(site, rel);
    if (same_stamp(job.source, published.c_str()) && reuse_published(target, published)) return true;
  }
  clear_name(target);
  HeapString error;
  if (copy_file(job.source, target.c_str(), error.out()) == 0) return true;
  job.failure = std::string("tovelmark: ") + job.source + ": " + (error ? error.get() : "copy failed");
  return false;
}

bool put_aliases(Site& site, SiteJob& job) {
  ScopedTextBuf target;
  textbuf_puts(&target.buf, "../");
  url_encode_path(&target.buf, path_basename(job.files[0].c_str()));
  ScopedTextBuf page;
  redirect_page(&page.buf, target.buf.data);
  for (const std::string& alias : job.alias_dirs)
    if (!put_bytes(site, job, alias + "/index.html", page.buf.data, page.buf.length)) return false;
  return true;
}

void run_document(Site& site, SiteJob& job) {
  ScopedArena scope;
  const Config* config = site.dirs[static_cast<size_t>(job.dir)].config;
  DocContext* ctx = doc_context_new(scope.arena, config, job.source);
  ctx->strict = site.options->strict;
  Document* doc = doc_parse_file(ctx, job.source);
  HeapString page;
  if (doc) page.reset(render_html(ctx, doc, 1));
  ScopedTextBuf diagnostics;
  format_diagnostics(&diagnostics.buf, job.source, ctx, site.options->quiet != 0);
  if (diagnostics.buf.length) job.diagnostics.assign(diagnostics.buf.data, diagnostics.buf.length);
  // The server would answer with its error page: nothing of the site is kept.
  if (!doc || ctx->error_count > 0) {
    job.has_errors = true;
    site.failed.store(1);
    return;
  }
  if (site.failed.load()) return;
  ScopedTextBuf bytes;
  if (doc->redirect && doc->redirect[0]) {
    redirect_page(&bytes.buf, doc->redirect);
  } else {
    const char* url = site.base_url ? served_page_url(scope.arena, site.base_url, job.url_path.c_str()) : nullptr;
    served_document_page(&bytes.buf, page ? page.get() : "", url);
  }
  for (const std::string& file : job.files)
    if (!put_bytes(site, job, file, bytes.buf.data, bytes.buf.length)) return;
  put_aliases(site, job);
}

void run_copy(Site& site, SiteJob& job) {
  for (const std::string& file : job.files)
    if (!put_copy(site, job, file)) return;
  put_aliases(site, job);
}

void run_listing(Site& site, SiteJob& job) {
  ScopedArena scope;
  ScopedTextBuf page;
  directory_listing_page(&page.buf, scope.arena, site.dirs[static_cast<size_t>(job.dir)].config, job.source,
                         job.url_path.c_str());
  put_bytes(site, job, job.files[0], page.buf.data, page.buf.length);
}

void site_worker(void* argument) {
  Site& site = *static_cast<Site*>(argument);
  for (;;) {
    if (site.stop->load()) return;
    size_t i = site.next.fetch_add(1);
    if (i >= site.jobs.size()) return;
    SiteJob& job = site.jobs[i];
    switch (job.kind) {
      case JOB_DOCUMENT:
        run_document(site, job);
        break;
      case JOB_COPY:
        run_copy(site, job);
        break;
      case JOB_LISTING:
        run_listing(site, job);
        break;
    }
    if (!job.failure.empty()) site.failed.store(1);
  }
}

// ---------------------------------------------------------------------------
// The output folder, the build folder beside it, and the spare: the site
// that was published before the current one. The spare becomes the next
// build folder, so an unchanged site is rebuilt without making or deleting
// a folder, and most of its files are second names of the published ones.

bool holds_marker(Arena& arena, const char* folder) { return is_regular_file(path_join(arena, folder, kMarkerName)); }

bool holds_site(Arena& arena, const char* folder) {
  size_t length = 0;
  HeapString text(read_whole_file(path_join(arena, folder, kMarkerName), &length, nullptr));
  return text && text_starts_with(text.get(), kMarkerText);
}

// Build folders of runs that were cut short (their process is gone) become
// the spare, or go.
void tidy_stale_builds(Site& site, const char* parent, const char* prefix) {
  struct Scan {
    Arena* arena;
    const char* parent;
    const char* prefix;
    std::vector<const char*> stale;
  } scan{site.arena, parent, prefix, {}};
  list_directory(
      parent,
      [](const char* name, void* user) -> int {
        Scan& s = *static_cast<Scan*>(user);
        if (!text_starts_with(name, s.prefix)) return 0;
        int64_t pid = 0;
        if (!read_pid(name + std::strlen(s.prefix), &pid) || process_is_server_program(pid) != 0) return 0;
        s.stale.push_back(path_join(*s.arena, s.parent, name));
        return 0;
      },
      &scan);
  // Only folders that a run of ours began: each holds the marker from its start.
  for (const char* folder : scan.stale) {
    if (!holds_marker(*site.arena, folder)) continue;
    if (rename_path(folder, site.spare) != 0) remove_tree(folder);
  }
}

// Removes from a reused build folder whatever the new layout does not have.
// What is wanted stays untouched; a file of a wanted name that turns out to
// be the wrong kind is replaced when its content is put there.
void sweep(Site& site, const std::string& rel_dir) {
  std::string folder = rel_dir.empty() ? std::string(site.build) : in_build(site, rel_dir);
  std::vector<std::string> names;
  if (list_directory(
          folder.c_str(),
          [](const char* name, void* user) -> int {
            static_cast<std::vector<std::string>*>(user)->push_back(name);
            return 0;
          },
          &names) < 0) {
    remove_file(folder.c_str());  // a file where a folder is wanted
    return;
  }
  for (const std::string& name : names) {
    std::string rel = rel_join(rel_dir, name);
    std::string path = folder;
    path += "/";
    path += name;
    auto wanted = site.out_entries.find(rel);
    if (wanted == site.out_entries.end()) {
      if (remove_file(path.c_str()) != 0) remove_tree(path.c_str());
    } else if (wanted->second) {
      sweep(site, rel);
    }
  }
}

// Takes the spare as the build folder, or makes a new one. 0, or the exit
// code after a message.
int prepare_build(Site& site) {
  if (rename_path(site.spare, site.build) == 0) {
    sweep(site, "");
  } else {
    if (file_status(site.build, nullptr) == 0) remove_tree(site.build);
    if (make_directory(site.build) != 0 ||
        write_whole_file(path_join(*site.arena, site.build, kMarkerName), "", 0, nullptr) != 0) {
      print_message(stderr, "tovelmark: %s: cannot create folder\n", site.build);
      return kExitFailed;
    }
  }
  for (const std::string& dir : site.out_dirs) {
    if (make_directory(in_build(site, dir).c_str()) < 0) {
      print_message(stderr, "tovelmark: %s: cannot create folder\n", in_build(site, dir).c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

// The build folder is kept as the spare when the run does not publish it.
void keep_as_spare(Site& site, const char* folder) {
  if (rename_path(folder, site.spare) != 0) remove_tree(folder);
}

// Moves the finished build folder to the output path; the site it replaces
// becomes the spare. 0, or the exit code after a message.
int move_into_place(Site& site) {
  if (!site.replacing) {
    if (rename_path(site.build, site.out) == 0) return kExitOk;
    print_message(stderr, "tovelmark: %s: cannot move the site into place\n", site.out);
    return kExitFailed;
  }
  // Swapped in one step where the system can; the old site is then where
  // the build folder was.
  if (exchange_paths(site.build, site.out) == 0) {
    keep_as_spare(site, site.build);
    return kExitOk;
  }
  const char* aside = arena_printf(*site.arena, "%s.old", site.build);
  if (rename_path(site.out, aside) != 0) {
    print_message(stderr, "tovelmark: %s: cannot move the published site aside\n", site.out);
    return kExitFailed;
  }
  if (rename_path(site.build, site.out) != 0) {
    rename_path(aside, site.out);
    print_message(stderr, "tovelmark: %s: cannot move the site into place\n", site.out);
    return kExitFailed;
  }
  keep_as_spare(site, aside);
  return kExitOk;
}

// The checks on the output path before anything is written: 0 (and
// site.replacing), or the exit code after a message.
int check_output(Site& site, const char* out_arg) {
  site.replacing = false;
  if (std::strcmp(site.out, site.root) == 0 || path_within_root(site.out, site.root) ||
      (site.real_root && path_within_root(site.out, site.real_root))) {
    print_message(stderr, "tovelmark: %s: the output folder must not hold the source folder\n", out_arg);
    return kExitFailed;
  }
  int link = link_status(site.out, nullptr);
  if (link < 0) return kExitOk;
  // Replacing a link would replace the link, not the site it leads to.
  if (link == 1) {
    print_message(stderr, "tovelmark: %s: is a link; name the folder it leads to\n", out_arg);
    return kExitFailed;
  }
  int is_dir = 0;
  if (file_status(site.out, &is_dir) != 0 || !is_dir) {
    print_message(stderr, "tovelmark: %s: exists and is not a folder\n", out_arg);
    return kExitFailed;
  }
  if (!holds_site(*site.arena, site.out)) {
    print_message(stderr,
                  "tovelmark: %s: exists and holds no site written by render; remove it or choose another folder\n",
                  out_arg);
    return kExitFailed;
  }
  site.replacing = true;
  return kExitOk;
}

char* without_trailing_slash(char* path) {
  size_t n = std::strlen(path);
  if (n > 1 && path[n - 1] == '/' && !(n == 3 && path[1] == ':')) path[n - 1] = '\0';
  return path;
}

// Renders and copies into the prepared build folder; prints the
// diagnostics in the order of the walk. The exit code.
int run_jobs(Site& site, int workers) {
  run_worker_pool(workers, site_worker, &site);
  int result = kExitOk;
  for (const SiteJob& job : site.jobs) {
    std::fputs(job.diagnostics.c_str(), stderr);
    if (job.has_errors) result = kExitErrors;
  }
  for (const SiteJob& job : site.jobs) {
    if (job.failure.empty()) continue;
    print_message(stderr, "%s\n", job.failure.c_str());
    return kExitFailed;
  }
  if (site.stop->load()) {
    std::fputs("tovelmark: interrupted\n", stderr);
    return kExitFailed;
  }
  if (result != kExitOk) return result;
  SiteJob marker;
  if (!put_bytes(site, marker, kMarkerName, kMarkerText, sizeof kMarkerText - 1)) {
    print_message(stderr, "%s\n", marker.failure.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

void print_summary(const Site& site, const char* out_arg) {
  size_t pages = 0, copies = 0, listings = 0;
  for (const SiteJob& job : site.jobs) {
    if (job.kind == JOB_DOCUMENT) ++pages;
    if (job.kind == JOB_COPY) ++copies;
    if (job.kind == JOB_LISTING) ++listings;
  }
  print_message(stdout, "%s: %llu page(s), %llu file(s), %llu listing(s)\n", out_arg,
                static_cast<unsigned long long>(pages), static_cast<unsigned long long>(copies),
                static_cast<unsigned long long>(listings));
}

}  // namespace

int run_site_export(const CliOptions* options, const char* source) {
  const char* out_arg = options->out_path;
  if (!out_arg || !*out_arg || std::strcmp(out_arg, "-") == 0) {
    std::fputs("tovelmark: render of a folder needs -o <folder>\n", stderr);
    return kExitFailed;
  }
  ScopedArena scope;
  Arena& arena = scope.arena;
  Site site;
  site.options = options;
  site.arena = &arena;
  site.root = without_trailing_slash(path_full(arena, source));
  site.real_root = platform_real_path(arena, site.root);
  site.out = without_trailing_slash(path_full(arena, out_arg));
  if (options->base_url) site.base_url = without_trailing_slash(arena_strdup(arena, options->base_url));
  const char* parent = path_dirname(arena, site.out);
  const char* prefix = arena_printf(arena, ".%s%s", path_basename(site.out), kBuildTag);
  site.build = path_join(arena, parent, arena_printf(arena, "%s%u", prefix, current_pid()));
  site.spare = path_join(arena, parent, arena_printf(arena, "%sspare", prefix));

  Config* root_config = load_effective_config(options, arena, source);
  if (!root_config) return kExitFailed;
  if (int failed = check_output(site, out_arg)) return failed;

  add_dir(site, source, "", root_config);
  walk_sources(arena, source, [&site](const SourceEntry& entry) { return visit_entry(site, entry); });
  if (site.config_failed) return kExitFailed;
  if (plan_site(site) != 0) return kExitErrors;

  if (make_directories(parent) != 0) {
    print_message(stderr, "tovelmark: %s: cannot create folder\n", parent);
    return kExitFailed;
  }
  tidy_stale_builds(site, parent, prefix);
  g_site_stop.store(0);
  install_stop_signals(&g_site_stop);
  site.stop = &g_site_stop;
  int result = prepare_build(site);
  if (result != kExitOk) return result;
  result = run_jobs(site, options->workers > 0 ? options->workers : processor_count());
  if (result == kExitOk) result = move_into_place(site);
  if (result != kExitOk) {
    keep_as_spare(site, site.build);
    return result;
  }
  if (!options->quiet) print_summary(site, out_arg);
  return kExitOk;
}

}  // namespace tovelmark
