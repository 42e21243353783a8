// Defaults, discovery of the configuration file, and loading of the file and
// of link maps into a Config.
#include "config/config.h"

#include <cstdlib>

#include "platform/platform.h"

namespace tovelmark {

namespace {

// config_find looks for this name in the starting directory and in each directory above it.
constexpr const char* kConfigFileName = "tovelmark.config.json";
constexpr int32_t kMaxModules = 256;

// A variable that is set but empty counts as unset, so config_user_global_path moves on to its
// next candidate instead of building a path from "".
HeapString env_value(const char* name) {
  HeapString v(env_get(name));
  if (v && !*v.get()) v.reset();
  return v;
}

// Copies the literals into the arena and returns no count: the caller sets the matching count by
// hand, so adding an entry to a default list means changing the number beside it too.
const char** string_array(Arena& arena, std::initializer_list<const char*> items) {
  const char** out = arena_array<const char*>(arena, items.size());
  size_t i = 0;
  for (const char* s : items) out[i++] = arena_strdup(arena, s);
  return out;
}

// Sizes an array before a second walk over the same members fills it, so both walks must see the
// same list. Null and values of another kind count as 0.
int32_t member_count(const JsonValue* object) {
  int32_t n = 0;
  if (object && object->kind == JSON_OBJECT)
    for (const JsonMember* m = object->members; m; m = m->next) ++n;
  return n;
}

// These four accept null, so the result of a lookup for an absent key can be tested directly.
bool is_string(const JsonValue* v) { return v && v->kind == JSON_STRING; }
bool is_number(const JsonValue* v) { return v && v->kind == JSON_NUMBER; }
bool is_object(const JsonValue* v) { return v && v->kind == JSON_OBJECT; }
bool is_array(const JsonValue* v) { return v && v->kind == JSON_ARRAY; }

// The non-empty strings of an array, each passed through `convert`; the
// target is left alone when none is usable (or the value is no array).
template <class Convert>
void read_string_list(Arena& arena, const JsonValue* array, const char*** out, int32_t* out_count, Convert convert) {
  if (!is_array(array)) return;
  int32_t n = json_array_len(array);
  const char** list = nullptr;
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char* s = json_string(json_array_at(array, i), nullptr);
    if (!s || !*s) continue;
    // Allocated at the first usable string but sized for all n elements, so skipped ones cost
    // unused slots and the writes cannot run past the end. For ["a", "", "b"], n is 3, slots 0 and
    // 1 are filled and count ends at 2.
    if (!list) list = arena_array<const char*>(arena, static_cast<size_t>(n));
    list[count++] = convert(s);
  }
  // Returning here keeps the defaults from config_defaults. A list with at least one usable string
  // replaces the default list as a whole; nothing is appended to it.
  if (count == 0) return;
  *out = list;
  *out_count = count;
}

// Loading stops at the first problem; `error` holds its message.
struct Loader {
  Arena& arena;
  Config* config;
  const char* error = nullptr;

  // Returns false so that a step can record its message and stop in one statement. The pointer is
  // kept as it is, and config_load hands it to its caller after the Loader is gone, so it must be
  // a literal or an arena string.
  bool fail(const char* message) {
    error = message;
    return false;
  }

  // Entries are joined to config->base_dir, which config_load therefore sets before it calls
  // apply().
  void template_paths(const JsonValue* list) {
    // Absolute entries are only normalised; the join does exactly that.
    read_string_list(arena, list, &config->template_paths, &config->template_path_count,
                     [this](const char* s) { return path_join(arena, config->base_dir, s); });
  }

  // "templates" may be a plain array, read as the list of paths, or an object with paths,
  // extensions, prefixes and depth. Another kind of value is ignored and the defaults stay.
  bool templates(const JsonValue* t) {
    if (is_array(t)) {
      template_paths(t);
      return true;
    }
    if (!is_object(t)) return true;
    template_paths(json_get(t, "paths"));
    read_string_list(arena, json_get(t, "extensions"), &config->template_extensions, &config->template_extension_count,
                     [this](const char* s) { return arena_strdup(arena, s); });
    const JsonValue* prefixes = json_get(t, "prefixes");
    if (is_object(prefixes)) {
      int32_t n = member_count(prefixes);
      StringPair* pairs = arena_array<StringPair>(arena, static_cast<size_t>(n > 0 ? n : 1));
      int32_t count = 0;
      for (const JsonMember* m = prefixes->members; m; m = m->next) {
        // One prefix that is not a string fails the whole load, whereas unusable entries in the
        // path and extension lists are skipped.
        if (!is_string(m->value)) return fail(arena_printf(arena, "template prefix '%s' must be a string", m->name));
        pairs[count].name = arena_strdup(arena, m->name);
        pairs[count].value = arena_strdup(arena, m->value->string);
        ++count;
      }
      if (count > 0) {
        config->template_prefixes = pairs;
        config->template_prefix_count = count;
      }
    }
    const JsonValue* depth = json_get(t, "depth");
    if (is_number(depth)) {
      int32_t d = json_int(depth, 0);
      // A depth outside 1 to kMaxTemplateDepth is ignored, not clamped, so the default stays in
      // force.
      if (d >= 1 && d <= kMaxTemplateDepth) config->template_depth = d;
    }
    return true;
  }

  // Builds the spec in a local and writes *out as the last step, so a refused module never touches
  // the array slot.
  bool module(const char* name, const JsonValue* v, ModuleSpec* out) {
    if (!is_object(v)) return fail(arena_printf(arena, "module '%s' must be an object", name));
    // With a full array, modules() passes the address just past its last slot. This test has to
    // come before the write through `out`.
    if (config->module_count >= kMaxModules) return fail("too many modules");

    // Zeroing the spec leaves the optional pointers null, and the checks at the end rely on that
    // to tell a pattern or prefix that was not given.
    ModuleSpec m{};
    m.name = arena_strdup(arena, name);
    const JsonValue* command = json_get(v, "command");
    // A string goes to command_line and an array to argv; the other one stays null, which shows
    // users of the spec which form was configured.
    if (is_string(command)) {
      m.command_line = arena_strdup(arena, command->string);
    } else if (is_array(command)) {
      int32_t n = json_array_len(command);
      if (n == 0) return fail(arena_printf(arena, "module '%s' has an empty command", name));
      // The extra slot is for the null that ends argv. argc leaves it out and the loop below does
      // not write it, so it has to come from arena_array already null.
      m.argv = arena_array<const char*>(arena, static_cast<size_t>(n) + 1);
      for (int32_t i = 0; i < n; ++i) {
        const char* s = json_string(json_array_at(command, i), nullptr);
        if (!s) return fail(arena_printf(arena, "module '%s' command must be strings", name));
        m.argv[i] = arena_strdup(arena, s);
      }
      m.argc = n;
    } else {
      return fail(arena_printf(arena, "module '%s' has no command", name));
    }

    m.output = arena_strdup(arena, "text");
    const char* output = json_string(json_get(v, "output"), nullptr);
    // Stored in the letter case of the file after a comparison that ignores case: "HTML" stays
    // "HTML", so later comparisons must ignore case as well.
    if (output && *output) {
      if (!text_equal_nocase(output, "text") && !text_equal_nocase(output, "html") &&
          !text_equal_nocase(output, "tovel") && !text_equal_nocase(output, "markdown"))
        return fail(arena_printf(arena, "module '%s' has unknown output type '%s'", name, output));
      m.output = arena_strdup(arena, output);
    }

    int32_t timeout = 5000;
    const JsonValue* t = json_get(v, "timeout_ms");
    if (is_number(t)) timeout = json_int(t, 5000);
    // Out-of-range timeouts are clamped, not refused: 50 becomes 100 and 900000 becomes 600000.
    // Clamping before the cast matters, since a negative number would otherwise turn into a huge
    // unsigned one.
    if (timeout < 100) timeout = 100;
    if (timeout > 600000) timeout = 600000;
    m.timeout_ms = static_cast<uint32_t>(timeout);

    m.trigger = arena_strdup(arena, "function");
    const JsonValue* trigger = json_get(v, "trigger");
    // The string form can name only the trigger type. "pattern" or "line" written this way is
    // refused further down, because the pattern or prefix it needs comes from the object form.
    if (is_string(trigger) && *trigger->string) {
      m.trigger = arena_strdup(arena, trigger->string);
    } else if (is_object(trigger)) {
      const char* type = json_string(json_get(trigger, "type"), nullptr);
      // Without a type the trigger stays "function", even when the object has a pattern; the
      // pattern alone does not select the pattern trigger.
      if (type) m.trigger = arena_strdup(arena, type);
      const char* pattern = json_string(json_get(trigger, "pattern"), nullptr);
      if (pattern) {
        // The star splits the pattern into the text before and after the capture: "{{*}}" gives
        // the prefix "{{" and the suffix "}}". A second star would leave the split ambiguous, so
        // it is refused.
        const char* star = std::strchr(pattern, '*');
        if (!star || std::strchr(star + 1, '*'))
          return fail(arena_printf(arena, "module '%s' pattern must contain exactly one '*'", name));
        m.pattern_prefix = arena_strndup(arena, pattern, static_cast<size_t>(star - pattern));
        m.pattern_suffix = arena_strdup(arena, star + 1);
      }
      const char* allow = json_string(json_get(trigger, "allow"), nullptr);
      if (allow) m.allow = arena_strdup(arena, allow);
      const char* prefix = json_string(json_get(trigger, "prefix"), nullptr);
      if (prefix) m.prefix = arena_strdup(arena, prefix);
    }

    if (text_equal_nocase(m.trigger, "pattern")) {
      // Tests for null, not for empty text, unlike the line prefix below, which must have at least
      // one character.
      if (!m.pattern_prefix) return fail(arena_printf(arena, "module '%s' needs a pattern", name));
    } else if (text_equal_nocase(m.trigger, "line")) {
      if (!m.prefix || !*m.prefix) return fail(arena_printf(arena, "module '%s' needs a line prefix", name));
    } else if (!text_equal_nocase(m.trigger, "function")) {
      return fail(arena_printf(arena, "module '%s' has unknown trigger '%s'", name, m.trigger));
    }
    *out = m;
    return true;
  }

  bool modules(const JsonValue* list) {
    if (!is_object(list)) return true;
    // No more than the limit can ever be stored, so a file with a huge
    // "modules" object costs no more than that much room.
    int32_t n = member_count(list);
    if (n > kMaxModules) n = kMaxModules;
    config->modules = arena_array<ModuleSpec>(arena, static_cast<size_t>(n > 0 ? n : 1));
    for (const JsonMember* m = list->members; m; m = m->next) {
      // module_count serves as both the next free slot and the number module() checks against the
      // limit, so it grows only after success. With 300 members there is room for 256, and the
      // 257th call fails before it writes. Names that differ only in letter case are both stored;
      // config_find_module returns the earlier one.
      if (!module(m->name, m->value, &config->modules[config->module_count])) return false;
      ++config->module_count;
    }
    return true;
  }

  bool symbols(const JsonValue* list) {
    if (!is_object(list)) return true;
    int32_t n = member_count(list);
    StringPair* pairs = arena_array<StringPair>(arena, static_cast<size_t>(n > 0 ? n : 1));
    int32_t count = 0;
    for (const JsonMember* m = list->members; m; m = m->next) {
      if (!is_string(m->value)) return fail(arena_printf(arena, "symbol '%s' must map to a string", m->name));
      // An empty name is dropped, but only after the type check above, so an empty name with a
      // value that is no string still fails the load.
      if (!*m->name) continue;
      pairs[count].name = arena_strdup(arena, m->name);
      pairs[count].value = arena_strdup(arena, m->value->string);
      ++count;
    }
    if (count > 0) {
      config->symbols = pairs;
      config->symbol_count = count;
    }
    return true;
  }

  // Two policies meet here: a port or worker count out of range is ignored and the default kept,
  // while a bad static, denied_status or redirect_status stops the load with a message.
  bool serve(const JsonValue* s) {
    if (!is_object(s)) return true;
    const char* host = json_string(json_get(s, "host"), nullptr);
    if (host && *host) config->host = arena_strdup(arena, host);

    const JsonValue* port = json_get(s, "port");
    if (is_number(port)) {
      // The fallback 0 lies below the accepted range, so a number that cannot be converted is
      // ignored like one out of range.
      int32_t p = json_int(port, 0);
      if (p >= 1 && p <= 65535) config->port = p;
    }
    const JsonValue* workers = json_get(s, "workers");
    if (is_number(workers)) {
      int32_t w = json_int(workers, 0);
      if (w >= 1 && w <= kMaxWorkers) config->workers = w;
    }
    read_string_list(arena, json_get(s, "index"), &config->index_names, &config->index_count,
                     [this](const char* x) { return arena_strdup(arena, x); });

    const JsonValue* st = json_get(s, "static");
    if (st && st->kind == JSON_BOOL) {
      config->static_allow = st->boolean ? 1 : 0;
    } else if (is_string(st)) {
      // Shares its word list with static_mode_word, so "Tovel" and "off" both store 0, the same as
      // the boolean false.
      int value = static_mode_word(st->string);
      if (value < 0) return fail("serve.static must be allow, deny, tovel, or a boolean");
      config->static_allow = value;
    } else if (!json_is_null(st)) {
      return fail("serve.static must be a boolean or a string");
    }

    read_string_list(arena, json_get(s, "static_extensions"), &config->static_extensions,
                     &config->static_extension_count, [this](const char* x) -> const char* {
                       // Gives each extension its leading dot: "css" becomes ".css" and ".css"
                       // stays. Reading x[0] is meaningful because read_string_list passes on only
                       // non-empty strings.
                       return x[0] == '.' ? arena_strdup(arena, x) : arena_printf(arena, ".%s", x);
                     });

    const JsonValue* list = json_get(s, "list");
    if (list && list->kind == JSON_BOOL) config->list = list->boolean ? 1 : 0;

    const JsonValue* denied = json_get(s, "denied_status");
    if (!json_is_null(denied)) {
      int32_t d = json_int(denied, 0);
      if (!is_denied_status(d)) return fail("serve.denied_status must be 400-599");
      config->denied_status = d;
    }
    const char* body = json_string(json_get(s, "denied_body"), nullptr);
    // An empty body is accepted, unlike an empty host, so a file can replace the default text with
    // nothing.
    if (body) config->denied_body = arena_strdup(arena, body);

    const JsonValue* redirect = json_get(s, "redirect_status");
    if (!json_is_null(redirect)) {
      int32_t r = json_int(redirect, 0);
      if (!is_redirect_status(r)) return fail("serve.redirect_status must be 301 or 302");
      config->redirect_status = r;
    }
    return true;
  }

  bool apply(const JsonValue* root) {
    const JsonValue* title = json_get(root, "title");
    if (is_string(title)) {
      // An empty title keeps the default and still hides site.title.
      if (*title->string) config->site_title = arena_strdup(arena, title->string);
    } else {
      const char* site_title = json_string(json_get(json_get(root, "site"), "title"), nullptr);
      if (site_title && *site_title) config->site_title = arena_strdup(arena, site_title);
    }
    if (!templates(json_get(root, "templates"))) return false;
    if (!modules(json_get(root, "modules"))) return false;
    // The fallback is 0: listing modules does not enable them, the file has to set modules_enabled
    // as well.
    config->modules_enabled = json_bool(json_get(root, "modules_enabled"), 0);
    if (!symbols(json_get(root, "symbols"))) return false;
    return serve(json_get(root, "serve"));
  }
};

// Reads and parses a JSON file into `scratch`; null with *error set (in
// `arena`) when the file cannot be read or is not valid JSON.
JsonValue* read_json_file(Arena& arena, Arena& scratch, const char* path, const char** error) {
  size_t length = 0;
  size_t size = 0;
  HeapString read_message;
  HeapString text(read_text_file(path, &length, &size, read_message.out()));
  if (!text) {
    *error = arena_printf(arena, "cannot read %s: %s", path, read_message ? read_message.get() : "unknown error");
    return nullptr;
  }
  // Every byte of the file is parsed: a NUL byte is no JSON, so a file
  // holding one is refused at it instead of read up to it.
  const char* parse_error = nullptr;
  // The text is released when this function returns while the tree lives on in `scratch`, so
  // callers must keep that arena until they have copied what they need.
  JsonValue* root = json_parse(scratch, text.get(), size, &parse_error);
  if (!root) *error = arena_printf(arena, "%s: %s", path, parse_error ? parse_error : "invalid JSON");
  return root;
}

void set_error(const char** error, const char* message) {
  if (error) *error = message;
}

}  // namespace

// Fields not set here, such as module_count and the link map, are expected to start out zero;
// modules() counts up from that value without resetting it.
Config* config_defaults(Arena& arena, const char* start_dir) {
  Config* c = arena_new<Config>(arena);
  c->arena = &arena;
  c->base_dir = path_full(arena, start_dir && *start_dir ? start_dir : ".");
  c->template_paths = arena_array<const char*>(arena, 1);
  c->template_paths[0] = path_join(arena, c->base_dir, "templates");
  c->template_path_count = 1;
  c->template_extensions = string_array(arena, {".tovel", ".html"});
  c->template_extension_count = 2;
  c->template_depth = kDefaultTemplateDepth;
  c->site_title = arena_strdup(arena, "Tovelmark");
  c->index_names = string_array(arena, {"index.tovel", "index.html"});
  c->index_count = 2;
  c->host = arena_strdup(arena, "127.0.0.1");
  c->port = kDefaultPort;
  c->workers = kDefaultWorkers;
  c->static_allow = 1;
  c->list = 1;
  c->denied_status = 404;
  c->denied_body = arena_strdup(arena, "Not Found\n");
  c->redirect_status = 302;
  return c;
}

// Tries USERPROFILE, then HOMEDRIVE and HOMEPATH together, then HOME. The pair counts only when
// both are set: "C:" and "\Users\me" are joined to "C:\Users\me". Null means no home directory was
// found.
const char* config_user_global_path(Arena& arena) {
  HeapString home = env_value("USERPROFILE");
  if (!home) {
    HeapString drive = env_value("HOMEDRIVE");
    HeapString rest = env_value("HOMEPATH");
    if (drive && rest) {
      const char* joined = arena_printf(arena, "%s%s", drive.get(), rest.get());
      return path_join(arena, joined, ".tovel/tovelmark/config.json");
    }
    // On POSIX systems the home directory is HOME.
    home = env_value("HOME");
  }
  if (!home) return nullptr;
  return path_join(arena, home.get(), ".tovel/tovelmark/config.json");
}

const char* config_system_global_path(Arena& arena) {
  const char* path = system_config_path();
  return path ? arena_strdup(arena, path) : nullptr;
}

namespace {
constexpr const char* kStaticAllowWords[] = {"allow", "on", "true", "yes"};
// "tovel", "documents" and "only-tovel" belong with the deny words because they restrict serving
// to documents. The allow list is searched first, so a word must not appear in both.
constexpr const char* kStaticDenyWords[] = {"deny", "off", "false", "no", "tovel", "documents", "only-tovel"};
}  // namespace

int static_mode_word(const char* word) {
  for (const char* w : kStaticAllowWords)
    if (text_equal_nocase(word, w)) return 1;
  for (const char* w : kStaticDenyWords)
    if (text_equal_nocase(word, w)) return 0;
  return -1;
}

// The nearest file wins and nothing is merged: for /a/b/page.tovel the directories /a/b, /a and /
// are tried in turn, then the user's file, then the system's.
const char* config_find(Arena& arena, const char* start_path) {
  char* dir = path_full(arena, start_path && *start_path ? start_path : ".");
  // A path that is no existing directory, whether a file or a name not yet created, starts the
  // search at its parent.
  if (!is_directory(dir)) dir = path_dirname(arena, dir);
  for (;;) {
    char* candidate = path_join(arena, dir, kConfigFileName);
    if (is_regular_file(candidate)) return candidate;
    char* parent = path_dirname(arena, dir);
    // The root is its own parent, which ends the climb after the root itself has been tried.
    if (std::strcmp(parent, dir) == 0) break;
    dir = parent;
  }
  const char* user = config_user_global_path(arena);
  if (user && is_regular_file(user)) return user;
  const char* system = config_system_global_path(arena);
  if (system && is_regular_file(system)) return system;
  return nullptr;
}

Config* config_load(Arena& arena, const char* path, const char* start_dir, const char** error) {
  if (!path) return config_defaults(arena, start_dir);
  // The parse tree is only read while the Config is built, so it lives in an
  // arena of its own and leaves nothing behind in the Config's.
  ScopedArena scratch;
  const char* message = nullptr;
  JsonValue* root = read_json_file(arena, scratch.arena, path, &message);
  if (!root) {
    set_error(error, message);
    return nullptr;
  }
  if (root->kind != JSON_OBJECT) {
    set_error(error, arena_printf(arena, "%s: top level must be an object", path));
    return nullptr;
  }
  // The defaults (their template directory included) are rooted at the
  // absolute directory, but the file's own relative entries are joined to
  // the directory as the caller named it.
  const char* dir = path_dirname(arena, path);
  Config* config = config_defaults(arena, dir);
  config->config_path = arena_strdup(arena, path);
  // Replaces the absolute directory before apply() joins entries to it. For
  // "site/tovelmark.config.json" the entry "tpl" becomes "site/tpl", while the default template
  // directory keeps its absolute form.
  config->base_dir = dir;
  // The loader copies the strings it keeps into the Config's arena, since the tree they come from
  // goes away with `scratch` on return.
  Loader loader{arena, config};
  if (!loader.apply(root)) {
    set_error(error, loader.error);
    return nullptr;
  }
  return config;
}

int config_apply_links(Config* config, const JsonValue* links, const char** error) {
  if (!config) return -1;
  Arena& arena = *config->arena;
  if (!is_object(links)) {
    set_error(error, arena_strdup(arena, "links must be an object"));
    return -1;
  }
  int32_t n = member_count(links);
  // An empty object leaves links from an earlier call in place; a non-empty one replaces them.
  if (n == 0) return 0;
  config->links = arena_array<StringPair>(arena, static_cast<size_t>(n));
  // The count restarts with the new array and grows pair by pair, so after a failure in the loop
  // the Config holds just the links that came before the refused one.
  config->link_count = 0;
  for (const JsonMember* m = links->members; m; m = m->next) {
    // Null is a valid value: it records a target known to be missing, for which config_find_link
    // returns 1 with a null address. A target not in the map returns 0.
    if (!is_string(m->value) && !json_is_null(m->value)) {
      set_error(error, arena_printf(arena, "link '%s' must be a string or null", m->name));
      return -1;
    }
    // Every link to the target would carry the address: a script there
    // would run in the reader's browser.
    if (is_string(m->value) && address_has_unsafe_scheme(m->value->string, std::strlen(m->value->string))) {
      set_error(error, arena_printf(arena, "link '%s' has an address with a scheme other than http, https or mailto",
                                    m->name));
      return -1;
    }
    StringPair& pair = config->links[config->link_count++];
    pair.name = arena_strdup(arena, m->name);
    pair.value = is_string(m->value) ? arena_strdup(arena, m->value->string) : nullptr;
  }
  return 0;
}

int config_load_links(Config* config, const char* path, const char** error) {
  if (!config || !path) return -1;
  Arena& arena = *config->arena;
  ScopedArena scratch;
  const char* message = nullptr;
  JsonValue* root = read_json_file(arena, scratch.arena, path, &message);
  if (!root) {
    set_error(error, message);
    return -1;
  }
  // config_apply_links makes the same check, but its message cannot name the file, so it is made
  // here first.
  if (root->kind != JSON_OBJECT) {
    set_error(error, arena_printf(arena, "%s: links must be an object", path));
    return -1;
  }
  return config_apply_links(config, root, error);
}

}  // namespace tovelmark
