// The questions the parser, the renderers and the check command ask of a
// Config: template files, modules, pattern captures, links, template folders.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/config.h"

namespace tovelmark {

namespace {

bool has_parent_segment(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t slash = name.find('/', i);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

// True when some segment of the name is more than "." (or empty): a name of
// only those ("", ".", "./", a prefix alone) would name the template
// directory itself, and with the extension added a file beside it.
bool names_something_inside(std::string_view name) {
  size_t i = 0;
  while (i <= name.size()) {
    size_t slash = name.find('/', i);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    std::string_view segment = name.substr(i, end - i);
    if (!segment.empty() && segment != ".") return true;
    i = end + 1;
  }
  return false;
}

// A name that could leave the template directories: rooted, with a
// backslash, or with a ".." segment.
bool template_name_escapes(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  return has_parent_segment(name);
}

// Lookups run on the server's worker threads against one shared Config, so
// they never allocate from its arena. A found template path is kept once for
// the life of the process instead: the set of existing template files is
// small, and repeated requests add nothing.
const char* keep_path(const char* path) {
  static std::mutex lock;
  static auto* paths = new std::unordered_set<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  return paths->insert(path).first->c_str();
}

}  // namespace

int config_find_template(const Config* config, const char* name, const char** out_path, int* out_html) {
  if (out_path) *out_path = nullptr;
  if (out_html) *out_html = 0;
  if (!config || !name || !*name) return 0;

  std::string trimmed = name;
  text_trim(trimmed.data());
  trimmed.resize(std::strlen(trimmed.c_str()));
  if (template_name_escapes(trimmed)) return 0;

  const StringPair* prefix = nullptr;
  size_t prefix_length = 0;
  for (int32_t i = 0; i < config->template_prefix_count; ++i) {
    const StringPair& p = config->template_prefixes[i];
    size_t n = std::strlen(p.name);
    if (n > prefix_length && trimmed.compare(0, n, p.name) == 0) {
      prefix = &p;
      prefix_length = n;
    }
  }
  std::string_view rest(trimmed);
  rest.remove_prefix(prefix_length);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // What is left is always joined below a template directory.
  if (!rest.empty() && rest.front() == '/') return 0;
  if (rest.size() >= 2 && ascii_is_alpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') return 0;
  // A prefix may end inside a segment: "abs" leaves ".." of "abs../x",
  // which would climb out of the prefix's directory.
  if (has_parent_segment(rest)) return 0;
  // The file must lie strictly inside a template directory.
  if (!names_something_inside(rest)) return 0;
  const std::string rest_text(rest);

  ScopedArena scratch;
  Arena& arena = scratch.arena;
  for (int32_t d = 0; d < config->template_path_count; ++d) {
    const char* dir = config->template_paths[d];
    if (prefix) dir = path_is_absolute(prefix->value) ? prefix->value : path_join(arena, dir, prefix->value);
    const char* base = path_join(arena, dir, rest_text.c_str());
    for (int32_t e = 0; e < config->template_extension_count; ++e) {
      const char* candidate = arena_printf(arena, "%s%s", base, config->template_extensions[e]);
      if (!is_regular_file(candidate)) continue;
      if (out_path) *out_path = keep_path(candidate);
      if (out_html) {
        const char* ext = path_extension(candidate);
        *out_html = text_equal_nocase(ext, ".html") || text_equal_nocase(ext, ".htm") ? 1 : 0;
      }
      return 1;
    }
  }
  return 0;
}

const ModuleSpec* config_find_module(const Config* config, const char* name) {
  if (!config || !name) return nullptr;
  for (int32_t i = 0; i < config->module_count; ++i) {
    if (text_equal_nocase(config->modules[i].name, name)) return &config->modules[i];
  }
  return nullptr;
}

int config_module_accepts(const ModuleSpec* module, const char* text, size_t length) {
  if (!module || !text || length == 0 || length > 64) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* allow = reinterpret_cast<const unsigned char*>(module->allow);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    if (!allow) {
      if (c <= 0x20 || c == 0x7F) return 0;
      continue;
    }
    bool matched = false;
    for (size_t k = 0; allow[k] && !matched;) {
      if (allow[k + 1] == '-' && allow[k + 2]) {
        matched = c >= allow[k] && c <= allow[k + 2];
        k += 3;
      } else {
        matched = c == allow[k];
        k += 1;
      }
    }
    if (!matched) return 0;
  }
  return 1;
}

int config_find_link(const Config* config, const char* target, const char** out_address) {
  if (out_address) *out_address = nullptr;
  if (!config || !target) return 0;
  for (int32_t i = 0; i < config->link_count; ++i) {
    if (std::strcmp(config->links[i].name, target) == 0) {
      if (out_address) *out_address = config->links[i].value;
      return 1;
    }
  }
  return 0;
}

int config_in_template_dir(const Config* config, const char* path) {
  if (!config || !path) return 0;
  // Absolute, normalised forms of both: "check ." and "check /abs/site"
  // must agree on which files are templates.
  ScopedArena scratch;
  const char* normal = path_full(scratch.arena, path);
  for (int32_t i = 0; i < config->template_path_count; ++i) {
    const char* dir = path_full(scratch.arena, config->template_paths[i]);
    size_t n = std::strlen(dir);
    if (n == 0 || std::strncmp(normal, dir, n) != 0) continue;
    // A root such as "/" already ends with its separator.
    if (normal[n] == '\0' || normal[n] == '/' || dir[n - 1] == '/') return 1;
  }
  return 0;
}

}  // namespace tovelmark
