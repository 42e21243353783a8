#!/usr/bin/env python3
"""Holds the manual pages to the program they describe.

Usage: manual_matches_program.py <tovelmark> <source dir> <built man dir>

- The commands of the usage text are exactly the subsections of COMMANDS in
  tovelmark(1), and each subsection names exactly the options of that
  command's help text (`tovelmark help <command>`), both ways.
- OPTIONS in tovelmark(1) names exactly the options that the option loop
  accepts, and at least every option of the usage text.
- ENVIRONMENT names every environment variable the program reads, and
  tovelmark-open(1) every message and variable of the launcher.
Prints each difference with the command it belongs to; exit 1 on any.
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(-o|-h|--[a-z][a-z0-9-]*)(?![\w-])")
ENV_READ = re.compile(r'\b(?:env_value|env_get|getenv)\("([A-Z_][A-Z0-9_]*)"\)')

failures = []


def fail(message):
    failures.append(message)


def run(program, *args):
    result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30,
                            env={**os.environ, "LC_ALL": "C"})
    if result.returncode != 0:
        fail(f"tovelmark {' '.join(args)}: exit {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def roff_text(line):
    """The words a roff line shows, without fonts, quotes or escapes."""
    line = re.sub(r"\\f(\[[^\]]*\]|.)", "", line)
    line = line.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    line = re.sub(r"\\\(..", " ", line)
    if line.startswith("."):
        # A macro: its arguments are the text. The font-alternating ones
        # (.BR, .IR ...) join their arguments without a space.
        name, _, rest = line.partition(" ")
        words = [quoted or plain for quoted, plain in re.findall(r'"([^"]*)"|(\S+)', rest)]
        line = ("" if name in (".BI", ".BR", ".IB", ".IR", ".RB", ".RI") else " ").join(words)
    return line


def read_sections(path):
    """{section: [lines]} for .SH, and {subsection: [lines]} within COMMANDS."""
    sections, subsections = {}, {}
    section = subsection = None
    with open(path, encoding="utf-8") as page:
        for raw in page:
            raw = raw.rstrip("\n")
            if raw.startswith('.\\"'):
                continue
            if raw.startswith(".SH"):
                section, subsection = roff_text(raw).strip(), None
                sections[section] = []
                continue
            if raw.startswith(".SS") and section == "COMMANDS":
                subsection = roff_text(raw).strip()
                subsections[subsection] = []
                continue
            if section is None:
                continue
            text = roff_text(raw)
            sections[section].append(text)
            if subsection:
                subsections[subsection].append(text)
    return sections, subsections


def options_in(lines):
    return set(OPTION.findall("\n".join(lines)))


def compare(what, documented, actual, documented_name, actual_name):
    for name in sorted(actual - documented):
        fail(f"{what}: {name} is in {actual_name} but not in {documented_name}")
    for name in sorted(documented - actual):
        fail(f"{what}: {name} is in {documented_name} but not in {actual_name}")


def main():
    program, source, man_dir = sys.argv[1:4]
    sections, subsections = read_sections(os.path.join(man_dir, "tovelmark.1"))
    for needed in ("SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                   "EXAMPLES"):
        if needed not in sections:
            fail(f"tovelmark(1) has no section {needed}")

    usage = run(program, "--help")
    commands = []
    for line in usage.splitlines():
        match = re.match(r"  tovelmark (\S+)", line)
        if match and match.group(1) not in commands:
            commands.append(match.group(1))
    if len(commands) < 10:
        fail(f"the usage text lists only {commands}")

    # Subsections may document several commands: "from-md, from-html".
    manual_commands = {}
    for title, lines in subsections.items():
        for word in title.split(","):
            manual_commands[word.strip()] = lines
    compare("commands", set(manual_commands), set(commands), "tovelmark(1) COMMANDS", "the usage text")

    for command in commands:
        help_text = run(program, "help", command)
        if command in manual_commands:
            compare(f"command {command}", options_in(manual_commands[command]), options_in([help_text]),
                    "its subsection of tovelmark(1)", f"'tovelmark help {command}'")

    # Every option the loop accepts, and the help switches answered before it.
    with open(os.path.join(source, "src/cli/cli.cc"), encoding="utf-8") as code:
        cli = code.read()
    accepted = set(re.findall(r'\bis\(arg, "(-[^"]+)"\)', cli))
    accepted |= set(re.findall(r'\bword_is\(\w+(?:\[\w+\])?, "(-[^"]+)"\)', cli))
    if "--config" not in accepted or "--static" not in accepted:
        fail(f"could not read the option loop of src/cli/cli.cc (found {sorted(accepted)})")
    manual_options = options_in(sections.get("OPTIONS", []))
    compare("OPTIONS", manual_options, accepted, "tovelmark(1) OPTIONS", "the option loop (src/cli/cli.cc)")
    usage_options = options_in(usage.split("\nOptions:\n", 1)[-1].splitlines())
    for name in sorted(usage_options - manual_options):
        fail(f"OPTIONS: {name} is in the usage text but not in tovelmark(1) OPTIONS")

    # Environment variables the programs read.
    program_env, launcher_env = set(), set()
    for folder, _, files in os.walk(os.path.join(source, "src")):
        for name in files:
            if name.endswith("_win32.cc"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as code:
                found = set(ENV_READ.findall(code.read()))
            (launcher_env if folder.endswith("launcher") else program_env).update(found)
    environment = "\n".join(sections.get("ENVIRONMENT", []))
    for variable in sorted(program_env):
        if not re.search(rf"\b{variable}\b", environment):
            fail(f"ENVIRONMENT of tovelmark(1) does not name {variable}, which the program reads")
    if "TOVELMARK_STATE_DIR" not in program_env:
        fail("the program no longer reads TOVELMARK_STATE_DIR: update this test and the manual")

    # The launcher's page: its messages and its variables.
    launcher_sections, _ = read_sections(os.path.join(man_dir, "tovelmark-open.1"))
    launcher_page = "\n".join(line for lines in launcher_sections.values() for line in lines)
    with open(os.path.join(source, "src/launcher/main.cc"), encoding="utf-8") as code:
        launcher = code.read()
    messages = set(re.findall(r'"((?:Usage|Cannot|The path)[^"]*)"', launcher))
    if len(messages) < 3:
        fail(f"could not read the launcher's messages (found {sorted(messages)})")
    for message in sorted(messages):
        shown = re.sub(r"%\w+", "n", message)
        if shown not in launcher_page:
            fail(f"tovelmark-open(1) does not show the launcher's message {message!r}")
    for variable in sorted(launcher_env):
        if not re.search(rf"\b{variable}\b", "\n".join(launcher_sections.get("ENVIRONMENT", []))):
            fail(f"ENVIRONMENT of tovelmark-open(1) does not name {variable}, which the launcher reads")

    for message in failures:
        print(message)
    print(f"{len(commands)} commands, {len(accepted)} options, {len(program_env)} variables compared; "
          f"{len(failures)} difference(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
