// The process entry: help and version, the option loop, and dispatch on the
// command word.
#include "cli/cli.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cli/cli_internal.h"
#include "config/config.h"
#include "foundation/version.h"
#include "server/server.h"

namespace tovelmark {

namespace {

// Turns the command line into one call of a command and its result into the exit code. cli_main
// first lets answer_help_or_version finish the run, then parse_options fills a CliOptions and the
// array of positionals, and dispatch picks the command by its word. The first two return -1 for
// "go on", while 0 or more is an exit code. The run_ functions check their arguments, load the
// configuration, and let options given on the command line override it. At the end cli_main tests
// whether standard output was really written.
bool word_is(const char* a, const char* b) { return text_equal_nocase(a, b); }

// Lets a caller print and leave in one statement. fputs adds no line break, so the message must
// bring its own.
int fail(const char* message) {
  std::fputs(message, stderr);
  return kExitFailed;
}

int unknown_command(const char* word) {
  print_message(stderr, "tovelmark: unknown command '%s'\n", word);
  print_usage(stderr);
  return kExitFailed;
}

// 2 restarts a server already there, 1 starts another beside it, 0 asks.
int conflict_mode(const CliOptions& options) { return options.restart ? 2 : options.another ? 1 : 0; }

// A served or rendered folder that does not exist: the command would run on
// the configuration of whatever parent folder exists. 0 when it is a folder.
int check_directory(const char* directory) {
  int is_dir = 0;
  // An empty name stands for the current directory; the messages below still print it as it was
  // given.
  if (file_status(directory[0] ? directory : ".", &is_dir) != 0) {
    print_message(stderr, "tovelmark: %s: no such directory\n", directory);
    return kExitFailed;
  }
  if (!is_dir) {
    print_message(stderr, "tovelmark: %s: not a directory\n", directory);
    return kExitFailed;
  }
  return kExitOk;
}

int run_serve(const CliOptions& options) {
  if (options.positional_count != 1) return fail("tovelmark: serve needs one directory\n");
  const char* directory = options.positionals[0];
  ScopedArena scope;
  Config* config = load_effective_config(&options, scope.arena, directory);
  if (!config) return kExitFailed;
  // A server on a missing folder would answer 404 forever.
  if (int failed = check_directory(directory)) return failed;
  ServeOptions serve{};
  // An empty --host counts as not given. The same goes for a port of 0 or less on the next line,
  // so "--port abc", which reads as 0, falls back to the configured port.
  serve.host = options.host && options.host[0] ? options.host : config->host;
  serve.port = options.port > 0 ? options.port : config->port;
  serve.workers = options.workers;
  serve.conflict_mode = conflict_mode(options);
  serve.quiet = options.quiet;
  serve.page_path = "/";
  // The string is in the arena of this scope, which stays alive until serve_start returns.
  serve.state_dir = registry_dir(scope.arena);
  return serve_start(config, directory, &serve);
}

int run_daemon(const CliOptions& options) {
  if (options.positional_count > 1) return fail("tovelmark: daemon takes one optional directory\n");
  const char* dir = options.positional_count == 1 && options.positionals[0][0] ? options.positionals[0] : ".";
  // Decided before any configuration is read.
  bool has_socket = options.socket_path && options.socket_path[0];
  // Only the command line counts here: a port in the configuration does not stand in for --port.
  if (!has_socket && options.port <= 0) return fail("tovelmark: daemon needs --socket <path> or --port <port>\n");
  ScopedArena scope;
  Config* config = load_effective_config(&options, scope.arena, dir);
  if (!config) return kExitFailed;
  if (int failed = check_directory(dir)) return failed;
  DaemonOptions daemon{};
  daemon.socket_path = options.socket_path;
  daemon.host = options.host;
  daemon.port = options.port;
  // The worker count is the one daemon setting here that falls back to the configuration; socket,
  // host and port are passed on as given.
  daemon.workers = options.workers > 0 ? options.workers : config->workers;
  daemon.quiet = options.quiet;
  return daemon_start(config, dir, &daemon);
}

int run_open(const CliOptions& options) {
  if (options.positional_count != 1) return fail("tovelmark: open needs one file\n");
  const char* path = options.positionals[0];
  ScopedArena scope;
  Config* config = load_effective_config(&options, scope.arena, path);
  if (!config) return kExitFailed;
  OpenOptions open{};
  open.host = options.host && options.host[0] ? options.host : config->host;
  open.port = options.port > 0 ? options.port : config->port;
  // The option is negative and the field positive, so the value is turned round.
  open.open_browser = options.no_browser ? 0 : 1;
  open.dialog = options.dialog;
  open.quiet = options.quiet;
  open.conflict_mode = conflict_mode(options);
  return open_document(config, path, &open);
}

int run_stop(const CliOptions& options) {
  if (options.positional_count > 1) return fail("tovelmark: stop takes one optional pid\n");
  int64_t pid = 0;
  if (options.positional_count == 1 && options.positionals[0][0]) {
    // read_pid refuses 0 and negative numbers, so a pid of 0 below can only mean that none was
    // given.
    if (!read_pid(options.positionals[0], &pid)) return fail("tovelmark: stop needs a numeric pid\n");
  }
  // 0 likewise means no port. "stop 42 --port 0" therefore passes the next test and goes on with
  // the pid alone.
  int32_t port = options.port > 0 ? options.port : 0;
  if (pid > 0 && port > 0) return fail("tovelmark: stop takes a pid or --port, not both\n");
  return stop_servers(pid, port);
}

int run_status(const CliOptions& options) {
  if (options.positional_count != 0) return fail("tovelmark: status takes no arguments\n");
  return print_status();
}

int dispatch(const char* command, const CliOptions& options) {
  const int count = options.positional_count;
  // Null without positionals, so each command tests count before it uses first.
  const char* first = count > 0 ? options.positionals[0] : nullptr;
  // Command words match in any case, so "Check" works too; the options are compared exactly in
  // parse_options.
  if (word_is(command, "check")) {
    if (count < 1) return fail("tovelmark: check needs at least one file or directory\n");
    return cmd_check(&options);
  }
  if (word_is(command, "run")) {
    if (count != 1) return fail("tovelmark: run needs one file\n");
    return cmd_run(first, &options);
  }
  if (word_is(command, "render")) {
    if (count != 1) return fail("tovelmark: render needs one file\n");
    return run_document_flow(&options, first, OUTPUT_HTML);
  }
  if (word_is(command, "ast")) {
    if (count != 1) return fail("tovelmark: ast needs one file\n");
    return run_document_flow(&options, first, OUTPUT_SYNTAX_TREE);
  }
  if (word_is(command, "md")) {
    if (count != 1) return fail("tovelmark: md needs one file\n");
    return run_document_flow(&options, first, OUTPUT_MARKDOWN);
  }
  if (word_is(command, "from-md")) {
    if (count != 1) return fail("tovelmark: from-md needs one file\n");
    return run_converter_flow(&options, first, INPUT_MARKDOWN);
  }
  if (word_is(command, "from-html")) {
    if (count != 1) return fail("tovelmark: from-html needs one file\n");
    return run_converter_flow(&options, first, INPUT_HTML);
  }
  if (word_is(command, "serve")) return run_serve(options);
  if (word_is(command, "daemon")) return run_daemon(options);
  if (word_is(command, "open")) return run_open(options);
  if (word_is(command, "stop")) return run_stop(options);
  if (word_is(command, "status")) return run_status(options);
  if (word_is(command, "config")) {
    if (count > 1) return fail("tovelmark: config takes one optional path\n");
    return cmd_config(count == 1 ? first : ".", options.config_path);
  }
  if (word_is(command, "init")) {
    if (count > 1) return fail("tovelmark: init takes one optional directory\n");
    // An empty directory argument is read as the current directory, the same as none.
    return cmd_init(count == 1 && first[0] ? first : ".", options.force != 0 ? 1 : 0);
  }
  return unknown_command(command);
}

// Help and version are answered before any option is looked at; -1 when the
// run goes on to the option loop.
int answer_help_or_version(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return kExitFailed;
  }
  const char* first = argv[1];
  if (word_is(first, "help")) {
    if (argc < 3) {
      print_usage(stdout);
      return kExitOk;
    }
    // Asking for help on a known command succeeds; an unknown word is reported as an unknown
    // command and fails.
    if (print_command_help(stdout, argv[2])) return kExitOk;
    return unknown_command(argv[2]);
  }
  if (word_is(first, "--help") || word_is(first, "-h")) {
    print_usage(stdout);
    return kExitOk;
  }
  if (word_is(first, "version") || word_is(first, "--version")) {
    std::fputs("tovelmark " TOVELMARK_VERSION "\n", stdout);
    return kExitOk;
  }
  // Starts after the command word and looks at every argument, even one that would be an option's
  // value: "render a --out -h" prints help and renders nothing.
  for (int i = 2; i < argc; ++i) {
    if (word_is(argv[i], "-h") || word_is(argv[i], "--help")) {
      // If the first word has no help of its own, the general usage is printed, and the run still
      // counts as a success.
      if (!print_command_help(stdout, first)) print_usage(stdout);
      return kExitOk;
    }
  }
  return -1;
}

// A word option's value: 1 or 0 from the tables, -1 for any other word.
int read_word(const char* value, std::initializer_list<const char*> yes, std::initializer_list<const char*> no) {
  for (const char* w : yes)
    if (word_is(value, w)) return 1;
  for (const char* w : no)
    if (word_is(value, w)) return 0;
  return -1;
}

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

}  // namespace

// Reads a leading number and ignores what follows: "80x" gives 80, and text without leading digits
// gives 0. It reports no error, so callers that need a range must test the result.
int32_t read_number(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; ascii_is_digit(static_cast<unsigned char>(*p)); ++p) {
    // Stops adding digits once the value is past INT32_MAX, so it stays below eleven times that
    // and can't overflow 64 bits. "99999999999" stops at 9999999999 and is cut to INT32_MAX below;
    // with a minus it becomes INT32_MIN.
    if (value <= INT32_MAX) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Stricter than read_number: returns 1 only if the whole text is a positive number, and writes
// *pid only then. " 42" and "+42" give 42; "42x", "42 ", "-5" and "0" are refused.
int read_pid(const char* text, int64_t* pid) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!ascii_is_digit(static_cast<unsigned char>(*p))) return 0;
  int64_t value = 0;
  for (; ascii_is_digit(static_cast<unsigned char>(*p)); ++p) {
    // A number too large for any process id is no pid at all.
    int digit = *p - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a digit 7 still fits and gives INT64_MAX, while 8 lowers the limit to 922337203685477579 and
    // is refused.
    if (value > (INT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (*p != '\0' || negative || value <= 0) return 0;
  *pid = value;
  return 1;
}

// Returns -1 when all arguments were read, else the exit code after a message. positionals is the
// caller's array; options only points to it, so it must outlive options and have room for every
// argument.
int parse_options(int argc, char** argv, CliOptions* options, const char** positionals) {
  *options = CliOptions{};
  // -1 marks "not given" here and for listing, because 0 is a real setting, the one --no-static
  // and --no-list store.
  options->static_mode = -1;
  options->listing = -1;
  options->positionals = positionals;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    // Null when the option is the last argument, so each branch below tests it before use.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Options that take a value; as the last argument they are ignored,
    // except --config, which then counts as an unknown option.
    if (is(arg, "--config")) {
      if (!value) {
        print_message(stderr, "tovelmark: unknown option %s\n", arg);
        return kExitFailed;
      }
      options->config_path = value;
    } else if (is(arg, "--out") || is(arg, "-o")) {
      if (value) options->out_path = value;
    } else if (is(arg, "--host")) {
      if (value) options->host = value;
    } else if (is(arg, "--port")) {
      if (value) options->port = read_number(value);
    } else if (is(arg, "--socket")) {
      if (value) options->socket_path = value;
    } else if (is(arg, "--workers")) {
      if (value) {
        int32_t n = read_number(value);
        // Text that is no number reads as 0 and is caught by the lower bound.
        if (n < 1 || n > kMaxWorkers) {
          print_message(stderr, "tovelmark: --workers needs a number from 1 to %d\n", kMaxWorkers);
          return kExitFailed;
        }
        options->workers = n;
      }
    } else if (is(arg, "--links")) {
      if (value) options->links_path = value;
    } else if (is(arg, "--static")) {
      if (value) {
        int mode = static_mode_word(value);
        if (mode < 0) return fail("tovelmark: --static needs allow or deny\n");
        options->static_mode = mode;
      }
    } else if (is(arg, "--static-ext")) {
      if (value) options->static_ext = value;
    } else if (is(arg, "--list")) {
      if (value) {
        int on = read_word(value, {"on", "true", "yes"}, {"off", "false", "no"});
        if (on < 0) return fail("tovelmark: --list needs on or off\n");
        options->listing = on;
      }
    } else if (is(arg, "--deny-status")) {
      if (value) {
        int32_t status = read_number(value);
        // A number beyond 32 bits arrives here cut to INT32_MAX, so it can't wrap round into the
        // accepted range.
        if (!is_denied_status(status)) return fail("tovelmark: --deny-status needs a status from 400 to 599\n");
        options->deny_status = status;
      }
    } else if (is(arg, "--deny-body")) {
      if (value) options->deny_body = value;
    } else if (is(arg, "--redirect-status")) {
      if (value) {
        int32_t status = read_number(value);
        if (!is_redirect_status(status)) return fail("tovelmark: --redirect-status needs 301 or 302\n");
        options->redirect_status = status;
      }
    } else {
      // Flags and positionals.
      if (is(arg, "--strict")) {
        options->strict = 1;
      } else if (is(arg, "--quiet")) {
        options->quiet = 1;
      } else if (is(arg, "--full")) {
        options->full = 1;
      } else if (is(arg, "--force")) {
        options->force = 1;
      } else if (is(arg, "--safe")) {
        options->safe = 1;
      } else if (is(arg, "--allow-modules")) {
        options->allow_modules = 1;
      } else if (is(arg, "--allow-html")) {
        options->allow_html = 1;
      } else if (is(arg, "--no-browser")) {
        options->no_browser = 1;
      } else if (is(arg, "--desktop") || is(arg, "--gui")) {
        options->dialog = 1;
      } else if (is(arg, "--another")) {
        options->another = 1;
      } else if (is(arg, "--restart")) {
        options->restart = 1;
      } else if (is(arg, "--no-static")) {
        options->static_mode = 0;
      } else if (is(arg, "--no-list")) {
        // Writes the same field as --list, so whichever of the two comes last wins.
        options->listing = 0;
      } else if (arg[0] == '-' && arg[1] != '\0') {
        // A lone "-" does not come here: it is a positional, which check and run take as standard
        // input. An empty argument is a positional too.
        print_message(stderr, "tovelmark: unknown option %s\n", arg);
        return kExitFailed;
      } else {
        positionals[options->positional_count++] = arg;
      }
      // Flags and positionals take one argument, so this skips the extra step at the end of the
      // loop.
      continue;
    }
    // Reached by every option that takes a value, which is consumed unread: in "--out --strict"
    // the second word is the path, not a flag. If the value is absent, i merely passes argc and
    // the loop ends.
    ++i;  // the value
  }
  return -1;
}

int cli_main(int argc, char** argv) {
  // Comes first, so that it is in place before the vector below allocates.
  install_out_of_memory_handler();
  set_stdout_failure_reported(false);
  int result = answer_help_or_version(argc, argv);
  if (result < 0) {
    // Room for every argument; freed on every path when the vector goes.
    std::vector<const char*> positionals(static_cast<size_t>(argc));
    CliOptions options;
    result = parse_options(argc, argv, &options, positionals.data());
    if (result < 0) {
      // Tested after the whole loop, so the order of the two options does not matter, and before
      // dispatch, so conflict_mode never sees both.
      if (options.another && options.restart) {
        result = fail("tovelmark: --another and --restart cannot be used together\n");
      } else {
        result = dispatch(argv[1], options);
      }
    }
  }
  // Whatever a command printed must have reached standard output; a full
  // disk or a closed file there is a failed write, not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // The message is left out if a failure was already reported, but the exit code is replaced
    // either way.
    if (!stdout_failure_reported()) std::fputs("tovelmark: write failed\n", stderr);
    result = kExitFailed;
  }
  return result;
}

}  // namespace tovelmark
