// Cost of one module call (a process start, request in, reply out) and the
// speed of check over a tree of small documents.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_main.h"
#include "cli/cli.h"
#include "render/render.h"

extern char** environ;

namespace tovelmark {
namespace {

// An array and not a pointer, so sizeof gives its size; the closing zero byte is subtracted where
// the request is sent.
const char kRequest[] =
    "{\"module\":\"clock\",\"trigger\":\"function\",\"match\":\"\",\"text\":\"\",\"args\":[\"utc\",\"short\"],"
    "\"named\":{},\"page\":{\"title\":\"Bench\",\"path\":\"bench.tovel\"}}";

// The floor: starting the same program with nothing but posix_spawn and
// waitpid, its streams on /dev/null. The runner's own cost is the difference.
void BM_SpawnBaseline(benchmark::State& state) {
  // posix_spawn takes argv as pointers to non-const char, so the name sits in a writable array.
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, cat meets the end at once and exits.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting puts the whole life of the process into the time and also reaps it; otherwise the
    // 200 finished processes would pile up as zombies.
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnBaseline)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RunCommandCat(benchmark::State& state) {
  const char* argv[] = {"/bin/cat", nullptr};
  for (auto _ : state) {
    char* output = nullptr;
    size_t length = 0;
    char* error = nullptr;
    int status = run_command(nullptr, argv, kRequest, sizeof kRequest - 1, 5000, &output, &length, &error);
    // cat sends back what it gets, so a matching length shows that the whole request went out and
    // came back.
    if (status != 0 || length != sizeof kRequest - 1) state.SkipWithError("cat did not echo the request");
    // The caller frees both buffers in each pass; free does nothing with null, so `error` needs no
    // test.
    std::free(output);
    std::free(error);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunCommandCat)->Iterations(200)->Unit(benchmark::kMillisecond);

// A whole module call: request built, "/bin/sh -c" started, reply taken as
// text.
void BM_RunModuleShell(benchmark::State& state) {
  // One arena serves all the calls and is freed after the loop, so building the module, the
  // configuration and the context is not timed.
  Arena arena;
  arena_init(arena);
  ModuleSpec module{};
  module.name = "echo";
  // cat only returns the request, so the module adds next to no work of its own and the time is
  // that of the call.
  module.command_line = "cat";
  module.output = "text";
  module.trigger = "function";
  module.timeout_ms = 5000;
  Config config{};
  config.arena = &arena;
  config.base_dir = ".";
  // `config` keeps the address of this local, so `module` must live as long as `config` is in use.
  config.modules = &module;
  config.module_count = 1;
  config.modules_enabled = 1;
  config.redirect_status = 302;
  DocContext* ctx = doc_context_new(arena, &config, "bench.tovel");
  ctx->page_title = "Bench";
  ArgList args{};
  // Built from the tail, because each Arg takes the address of the one after it. The list reads
  // utc, short, and `count` has to match its length.
  Arg second{nullptr, "short", nullptr};
  Arg first{nullptr, "utc", &second};
  args.head = &first;
  args.tail = &second;
  args.count = 2;
  for (auto _ : state) {
    ExpansionResult result;
    if (!run_module(ctx, "echo", nullptr, nullptr, &args, 1, 1, &result) || result.kind != EXPANSION_TEXT)
      state.SkipWithError("module call failed");
  }
  state.SetItemsProcessed(state.iterations());
  arena_free(arena);
}
BENCHMARK(BM_RunModuleShell)->Iterations(200)->Unit(benchmark::kMillisecond);

// check over 10 000 small documents in 100 directories, with a configuration
// file at the root that every document discovers.
void BM_CheckTree(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id in the name keeps two runs at the same time from sharing, or removing, one
  // tree.
  fs::path root = fs::temp_directory_path() / ("tovelmark-check-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "tovelmark.config.json") << "{\"title\": \"Bench\"}\n";
  // 100 directories with 100 files each make the 10000 items reported below, so the three numbers
  // have to change together.
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root / ("section" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("page" + std::to_string(f) + ".tovel"))
          << "@title Page " << f << "\n:: Heading " << f << "\n\nSome {b}bold{/b} text with a {link:other|link}.\n\n"
          << "::* one\n::* two\n";
    }
  }
  // `positionals` holds a pointer into this string, so it must outlive the loop and stay
  // unchanged.
  std::string path = root.string();
  const char* positionals[] = {path.c_str()};
  CliOptions options{};
  options.static_mode = -1;
  options.listing = -1;
  options.quiet = 1;
  options.positionals = positionals;
  options.positional_count = 1;
  // The tree is written once before the loop and removed after it, so the passes time the check
  // alone.
  for (auto _ : state) benchmark::DoNotOptimize(cmd_check(&options));
  state.SetItemsProcessed(state.iterations() * 10000);
  fs::remove_all(root);
}
BENCHMARK(BM_CheckTree)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
