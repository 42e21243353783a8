// A configuration file is outside input: whatever it holds, loading ends with
// a Config that keeps its promises or with a message, and the lookups over
// that Config stay within their inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"

namespace {

using namespace tovelmark;

bool one_of(const char* word, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text_equal_nocase(word, w)) return true;
  return false;
}

void check_module(const Config* c, const ModuleSpec& m, const uint8_t* data, size_t size) {
  if (!m.name || (m.command_line == nullptr) == (m.argv == nullptr)) __builtin_trap();
  if (m.argv) {
    if (m.argc < 1) __builtin_trap();
    for (int32_t i = 0; i < m.argc; ++i)
      if (!m.argv[i]) __builtin_trap();
    if (m.argv[m.argc]) __builtin_trap();
  }
  if (!one_of(m.output, {"text", "html", "tovel", "markdown"})) __builtin_trap();
  if (!one_of(m.trigger, {"function", "pattern", "line"})) __builtin_trap();
  if (m.timeout_ms < 100 || m.timeout_ms > 600000) __builtin_trap();
  if (text_equal_nocase(m.trigger, "pattern") && (!m.pattern_prefix || !m.pattern_suffix)) __builtin_trap();
  if (text_equal_nocase(m.trigger, "line") && (!m.prefix || !*m.prefix)) __builtin_trap();
  const ModuleSpec* found = config_find_module(c, m.name);
  if (!found || !text_equal_nocase(found->name, m.name)) __builtin_trap();
  // The allow set of the file against the fuzz bytes as a capture.
  int accepted = config_module_accepts(&m, reinterpret_cast<const char*>(data), size);
  if (accepted && (size == 0 || size > 64)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("tovelmark.config.json", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  Arena arena;
  const char* error = nullptr;
  Config* c = config_load(arena, path, nullptr, &error);
  if (!c) {
    if (!error || !*error) __builtin_trap();
    arena_free(arena);
    return 0;
  }
  // Every byte is parsed, and a NUL byte is no JSON anywhere.
  if (std::memchr(data, 0, size)) __builtin_trap();
  if (c->module_count < 0 || c->module_count > 256) __builtin_trap();
  for (int32_t i = 0; i < c->module_count; ++i) check_module(c, c->modules[i], data, size);
  if (c->template_path_count < 1 || c->template_extension_count < 1 || c->index_count < 1) __builtin_trap();
  if (c->template_depth < 1 || c->template_depth > 64) __builtin_trap();
  if (c->port < 1 || c->port > 65535 || c->workers < 1 || c->workers > 64) __builtin_trap();
  if (c->denied_status < 400 || c->denied_status > 599) __builtin_trap();
  if (c->redirect_status != 301 && c->redirect_status != 302) __builtin_trap();
  for (int32_t i = 0; i < c->static_extension_count; ++i)
    if (c->static_extensions[i][0] != '.') __builtin_trap();
  for (int32_t i = 0; i < c->symbol_count; ++i)
    if (!c->symbols[i].name[0] || !c->symbols[i].value) __builtin_trap();

  // The fuzz bytes as a template name, split by the file's prefixes.
  std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const char* found = nullptr;
  if (config_find_template(c, name.c_str(), &found, nullptr) && !found) __builtin_trap();
  arena_free(arena);
  return 0;
}
