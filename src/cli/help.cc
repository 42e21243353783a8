// The general usage text and the help text of each command.
#include <cstdio>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "foundation/version.h"

namespace tovelmark {

namespace {

// Holds the help texts as constants built into the program and writes them to whatever stream the
// caller passes. The general text goes out whole, while a request about one command is matched
// first against the two converter names, which share a printf template, and then against a table
// of fixed texts. The lookup reports through its result whether the name was known and writes
// nothing when it was not, so the caller decides what to say then. Nothing here allocates or keeps
// state, so calls may come in any order.
constexpr char kUsage[] = "tovelmark " TOVELMARK_VERSION R"TXT( - Tovelmark parser and converter

Usage:
  tovelmark check <file|dir>...        Validate syntax and references
  tovelmark run <file>                 Parse and render once, report result
  tovelmark render <file> [--full]     Render Tovelmark to HTML
  tovelmark render <dir> -o <outdir>   Publish a folder as a static site
  tovelmark ast <file>                 Print the syntax tree as JSON
  tovelmark md <file>                  Convert Tovelmark to Markdown
  tovelmark from-md <file>             Convert Markdown to Tovelmark
  tovelmark from-html <file>           Convert HTML to Tovelmark
  tovelmark serve <dir>                Serve a directory over HTTP
  tovelmark daemon [dir]               Run the render daemon for other programs
  tovelmark open <file>                Serve and open a document in a browser
  tovelmark stop [pid]                 Stop one server, or all of them
  tovelmark status                     List running servers
  tovelmark config [path]              Show the effective configuration
  tovelmark init [dir]                 Write a starter tovelmark.config.json
  tovelmark help [command]             Show help for a command
  tovelmark version                    Print the version

Options:
  --config <path>   Use a specific tovelmark.config.json
  --strict          Treat warnings as errors
  --quiet           Hide warnings and success messages
  --full            Wrap rendered HTML in a complete page
  -o, --out <path>  Write output to a file (- for stdout)
  --host <host>     Bind address for serve (default 127.0.0.1)
  --port <port>     Port for serve and open (default 32919)
  --socket <path>   Unix socket for daemon
  --workers <n>     Render workers for serve and daemon (default 4)
  --no-browser      Print the page URL without opening a browser
  --desktop         Show the conflict dialog (used by the desktop launcher)
  --gui             Same dialog switch for a command line
  --another         Keep a running server and use a free port
  --restart         Stop the server on the port, then start this one
  --static <mode>   allow or deny non-.tovel files (default allow)
  --static-ext <l>  Comma-separated extensions to allow (for example .css,.png)
  --list <on|off>   Directory listings (default on)
  --deny-status <n> Status for denied files (default 404)
  --deny-body <s>   Body for denied files
  --redirect-status <n>  Default @redirect status, 301 or 302 (default 302)
  --force           Overwrite files for init
  --safe            Ignore config files and disable templates and modules
  --allow-modules   Run modules configured in the config file
  --allow-html      Pass ::html blocks through without filtering (trusted files only)
  --links <path>    JSON map from link target to href (render)
  --base-url <url>  Address of a published site, for its pages' og:url

Use '-' as <file> to read from standard input.
)TXT";

// One row of the help table: a plain aggregate of two pointers to string literals, which is what
// lets the table be constexpr and means that no row has anything to free. A new command needs a
// row here and its own line in kUsage, since nothing derives one from the other.
struct CommandHelp {
  // The key print_command_help compares with the caller's word. Keep it distinct from the other
  // rows and from from-md and from-html, which are answered before the table is looked at.
  const char* name;
  // Written with fputs and not as a format, so a percent sign in it needs no doubling. Line breaks
  // come out just as they stand in the raw string, including the empty line at the end, because
  // nothing is added when it is printed.
  const char* text;
};

// Each text ends with an empty line.
constexpr CommandHelp kCommandHelp[] = {
    {"check",
     R"TXT(Usage: tovelmark check <file|dir>... [--config <path>] [--strict] [--quiet]

Parse files or every .tovel file under a directory and report syntax
errors, unresolved templates, and unconfigured modules.

  --strict   Treat warnings as errors
  --quiet    Hide warnings and success messages

)TXT"},
    {"run",
     R"TXT(Usage: tovelmark run <file> [--config <path>] [--strict] [--quiet]

Parse and render one document, run templates and modules, then print a
summary. The rendered HTML is discarded; use render to keep it.

)TXT"},
    {"render",
     R"TXT(Usage: tovelmark render <file> [--full] [-o <path>] [--config <path>]
       tovelmark render <dir> -o <outdir> [--base-url <url>] [--config <path>]

Render Tovelmark to HTML. Without --full the output is an HTML fragment.

With a directory, write it to <outdir> as a static site: every document
as the full page serve sends for it, with the static files and listings
serve would send, laid out for any web server. Nothing is written when a
document has errors. An existing <outdir> is replaced only when render
wrote it.

  --full         Wrap the output in a complete HTML page
  -o, --out      Write to a file instead of stdout
  --base-url     Address the site is published at, for the pages' og:url

)TXT"},
    {"ast",
     R"TXT(Usage: tovelmark ast <file> [-o <path>] [--config <path>]

Print the parsed document as a JSON syntax tree. Templates and modules
are listed as nodes but are not executed.

)TXT"},
    {"md",
     R"TXT(Usage: tovelmark md <file> [-o <path>] [--config <path>]

Render a document as Markdown. Templates are expanded and modules run.
Constructs without a Markdown form use inline HTML.

)TXT"},
    {"serve",
     R"TXT(Usage: tovelmark serve <dir> [--host <host>] [--port <port>] [--workers <n>]
       [--another | --restart] [--static allow|deny] [--static-ext <.ext,...>]
       [--list on|off] [--deny-status <n>] [--deny-body <text>]

Serve a directory over HTTP. .tovel files are rendered; other files are
served unchanged unless the static policy denies them. The defaults come
from the serve section of the config.

  --workers <n>     Requests handled at the same time (default 4)
  --another         Keep a server already on the port and use a free port
  --restart         Stop the Tovelmark server on the port, then start this one
  --static deny     Serve only .tovel documents
  --list off        Do not list directories without an index

)TXT"},
    {"daemon",
     R"TXT(Usage: tovelmark daemon [dir] --socket <path> [--workers <n>]
       tovelmark daemon [dir] --port <port> [--host <host>] [--workers <n>]

Run the render daemon. It keeps the parser warm and answers small binary
frames from programs such as Tovel, so one render costs a socket round
trip instead of a process launch. --socket is a Unix domain socket; on
Windows use --port on the loopback interface instead.

  --socket <path>   Unix socket to listen on
  --port <port>     TCP port to listen on
  --host <host>     TCP bind address (default 127.0.0.1)
  --workers <n>     Renders handled at the same time (default 4)
  --safe            Ignore config files and disable templates and modules

)TXT"},
    {"open",
     R"TXT(Usage: tovelmark open <file> [--host <host>] [--port <port>] [--no-browser]
       [--another | --restart] [--desktop | --gui]

Serve the file's directory and open the page in the default browser.
A server already serving the file's directory or a parent directory is
reused. A directory outside the served tree on the port reports the
options and exits with code 3; run it again with --another or --restart.
With --desktop (used by the file association) or --gui, the same choices
appear in a dialog instead.

  --no-browser   Print the page URL instead of opening a browser
  --desktop      Show the conflict dialog; passed by the desktop launcher
  --gui          Same dialog switch for a command line
  --another      Keep the running server and use a free port
  --restart      Stop the running server and serve this document

)TXT"},
    {"stop",
     R"TXT(Usage: tovelmark stop [pid] [--port <port>]

Without arguments, stop every running Tovelmark server. A pid or
--port limits the command to one server.

)TXT"},
    {"status",
     R"TXT(Usage: tovelmark status

List running servers with their pid, URL, and served directory.

)TXT"},
    {"config",
     R"TXT(Usage: tovelmark config [path] [--config <path>]

Show the user-global and system-global candidates, the effective config
file, and a summary of its settings.

)TXT"},
    {"init",
     R"TXT(Usage: tovelmark init [dir] [--force]

Write a starter tovelmark.config.json. Without dir, use the current
directory. --force overwrites an existing file.

)TXT"},
    {"version",
     R"TXT(Usage: tovelmark version

Print the version.

)TXT"},
    {"help",
     R"TXT(Usage: tovelmark help [command]

Show general help or help for one command.

)TXT"},
};

// from-md and from-html share one text, filled with the word as typed.
constexpr char kConverterHelp[] =
    "Usage: tovelmark %s <file> [-o <path>]\n\nConvert %s to Tovelmark and print the result.\n"
    "The conversion is best effort; some structures have no Tovelmark form.\n\n";

}  // namespace

// The stream is the caller's choice, so the same text can serve as a requested answer or accompany
// an error. fputs adds no newline; the one before the closing delimiter of kUsage ends the last
// line. The stream is neither flushed nor closed here.
void print_usage(FILE* stream) { std::fputs(kUsage, stream); }

// The result is 1 when the name was recognised and 0 otherwise; it says nothing about whether the
// bytes arrived. A failed write leaves the stream's error indicator set, where a later check of
// the stream can find it.
int print_command_help(FILE* stream, const char* command) {
  // A missing name counts as an unknown one. This has to come before the comparisons below, which
  // are then handed a real string.
  if (!command) return 0;
  // These two names have no row in kCommandHelp, so without this branch they would run through the
  // whole table and end as unknown commands.
  if (text_equal_nocase(command, "from-md") || text_equal_nocase(command, "from-html")) {
    // Only two names can get here, so one comparison settles which it is: false means from-html.
    bool markdown = text_equal_nocase(command, "from-md");
    std::fprintf(stream, kConverterHelp, command, markdown ? "Markdown" : "HTML");
    return 1;
  }
  // The range comes from the array itself, so a new row needs no count to be updated. The search
  // is linear and stops at the first match: "md" is found at the fifth row, after check, run,
  // render and ast. With distinct names the order of the rows does not affect the result.
  for (const CommandHelp& help : kCommandHelp) {
    if (text_equal_nocase(command, help.name)) {
      std::fputs(help.text, stream);
      return 1;
    }
  }
  // Reached when both converter names and every row have failed to match, as for "publish".
  // Nothing has been written to the stream by then, so the caller can print a message of its own
  // without help text in front of it.
  return 0;
}

}  // namespace tovelmark
