#!/usr/bin/env python3
"""Every code block of the README and of docs/ runs, and shows what it prints.

Takes each fenced block of README.md and docs/*.md by the language after its
fence and runs it in a temporary folder that holds the build's sample files:

  python    a doctest: each `>>>` example runs with the build's package on
            sys.path (the blocks of one file share their names and folder),
            and what it prints is compared;
  octave    each `>> ` line runs in octave-cli with the build's module folder
            on the path, and what it prints is compared with the lines that
            follow it, blank lines aside (Octave spaces its output);
  console   each `$ ` line runs in bash with the build's qvt first on PATH,
            and its standard output and error are compared with the lines
            that follow, a status other than 0 shown as `[status N]`.

A line `...` of shown output stands for any number of lines.  A text block
marked `file=NAME` is a file the console blocks after it in its document
find in their folder (a macro, a script), and a console block marked
`needs=PROGRAM,...` is left out, and counted, where one of them is not on
PATH.  A block that cannot run here says so after its language
(```sh no-run) and is counted;
any other block (a language not above, none, or sh, matlab, cmake, cpp or
text without no-run) is a fault.  Links within and between these files
(`[x](#anchor)`, `[x](docs/file.md#anchor)`, `[x](path)`) must lead to a
heading or file that exists.

Usage: run_examples.py ROOT --samples DIR [--qvt FILE] [--octave-cli FILE
       --octave-dir DIR] [--python-dir DIR] [--build DIR]
Exit status 0, or 1 with one paragraph a fault.  A runner whose host the
build lacks is left out, and the count of its blocks says so.
"""

import argparse
import doctest
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

RUNNABLE = ("python", "octave", "console")
SHOWN_ONLY = ("sh", "matlab", "cmake", "cpp", "text")
NO_RUN = "no-run"
FENCE = re.compile(r"^( *)```(.*)$")
COMMAND_TIMEOUT_S = 60


class Block:
    def __init__(self, document, line, indent, info, text):
        self.document = document
        self.line = line
        words = info.split()
        self.language = words[0] if words else ""
        self.flags = words[1:]
        self.text = text
        self.indent = indent

    def where(self):
        return "%s:%d (```%s)" % (self.document, self.line, " ".join([self.language] + self.flags))


def blocks_of(document, text):
    """The fenced blocks of a Markdown text, their lines without the fence's
    indentation."""
    found = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent = len(opening.group(1))
        body = []
        j = i + 1
        while j < len(lines) and not re.match(r"^ *```\s*$", lines[j]):
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
            j += 1
        if j == len(lines):
            raise SystemExit("%s:%d: a code block that never ends" % (document, i + 1))
        found.append(Block(document, i + 1, indent, opening.group(2).strip(), "\n".join(body)))
        i = j + 1
    return found


def matches(shown, printed):
    """Whether the printed lines are the shown ones, `...` standing for any
    number of lines; both without blank lines and trailing blanks."""
    shown = [line.rstrip() for line in shown if line.strip()]
    printed = [line.rstrip() for line in printed if line.strip()]

    def match(s, p):
        if s == len(shown):
            return p == len(printed)
        if shown[s] == "...":
            return any(match(s + 1, q) for q in range(p, len(printed) + 1))
        return p < len(printed) and shown[s] == printed[p] and match(s + 1, p + 1)

    return match(0, 0)


def steps_of(block, prompt):
    """(command, shown lines) for each prompt line of a block; None when
    the block holds anything before its first prompt."""
    steps = []
    for line in block.text.split("\n"):
        if line.startswith(prompt):
            steps.append((line[len(prompt):], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            return None
    return steps


def fresh_folder(samples, files=None):
    folder = tempfile.mkdtemp(prefix="qvt-docs-")
    for sample in glob.glob(os.path.join(samples, "*.qvt")):
        shutil.copy(sample, folder)
    for name, text in (files or {}).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
            handle.write(text + "\n")
    return folder


def flag_value(block, name):
    """The value of a flag NAME=VALUE of the block, or None."""
    return next((f.split("=", 1)[1] for f in block.flags if f.startswith(name + "=")), None)


def differences(block, command, shown, printed):
    return "%s: `%s`\n  shown:\n%s\n  printed:\n%s" % (
        block.where(), command, "\n".join("    " + s for s in shown if s.strip()),
        "\n".join("    " + p for p in printed if p.strip()))


def run_console(block, args, files):
    steps = steps_of(block, "$ ")
    if not steps:
        return ["%s: a console block holds lines before its first `$ `" % block.where()]
    folder = fresh_folder(args.samples, files)
    if args.build:
        # The examples name the build as the README's commands make it.
        os.makedirs(os.path.join(folder, "build"))
        os.symlink(os.path.abspath(args.build), os.path.join(folder, "build", "plain"))
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(args.qvt)) + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C.UTF-8"
    faults = []
    try:
        for command, shown in steps:
            done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT_S)
            printed = done.stdout.decode("utf-8", "replace").split("\n")
            if done.returncode != 0:
                printed.append("[status %d]" % done.returncode)
            if not matches(shown, printed):
                faults.append(differences(block, command, shown, printed))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return faults


def run_octave(block, args):
    steps = steps_of(block, ">> ")
    if not steps:
        return ["%s: an octave block holds lines before its first `>> `" % block.where()]
    marker = "@@qvt-docs-step %d@@"
    script = []
    for number, (command, _) in enumerate(steps):
        quoted = command.replace("'", "''")
        script.append("fprintf('\\n%s\\n');" % (marker % number))
        script.append("try, eval('%s'), catch failure, disp(['error: ' failure.message]), end" % quoted)
    folder = fresh_folder(args.samples)
    try:
        with open(os.path.join(folder, "qvt_docs_example.m"), "w", encoding="utf-8") as handle:
            handle.write("\n".join(script) + "\n")
        done = subprocess.run([args.octave_cli, "--no-gui", "--norc", "--no-history", "--quiet", "--no-window-system",
                               "--path", os.path.abspath(args.octave_dir), "qvt_docs_example.m"], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT_S)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    output = done.stdout.decode("utf-8", "replace")
    pieces = re.split(r"\n?@@qvt-docs-step (\d+)@@\n", output)
    printed = {int(pieces[k]): pieces[k + 1].split("\n") for k in range(1, len(pieces) - 1, 2)}
    faults = []
    if pieces[0].strip():
        faults.append("%s: octave-cli printed before the first step:\n%s" % (block.where(), pieces[0]))
    for number, (command, shown) in enumerate(steps):
        if number not in printed:
            faults.append("%s: `%s` did not run (octave-cli's status %d):\n%s" % (
                block.where(), command, done.returncode, output[-2000:]))
            break
        if not matches(shown, printed[number]):
            faults.append(differences(block, command, shown, printed[number]))
    return faults


class PythonDocument:
    """The python blocks of one document: one namespace, one folder."""

    def __init__(self, args):
        self.folder = fresh_folder(args.samples)
        self.names = {"__name__": "__docs__"}
        self.parser = doctest.DocTestParser()
        self.runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)

    def run(self, block):
        text = block.text
        first = next((line for line in text.split("\n") if line.strip()), "")
        if not first.startswith(">>>"):
            return ["%s: a python block that is not a doctest (no `>>>` first)" % block.where()]
        test = self.parser.get_doctest(text, self.names, block.where(), block.document, block.line)
        report = []
        here = os.getcwd()
        os.chdir(self.folder)
        try:
            failed, _ = self.runner.run(test, out=report.append, clear_globs=False)
        finally:
            os.chdir(here)
        self.names = test.globs  # a DocTest runs in a copy of the names it is given
        return ["".join(report)] if failed else []

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def slug(heading):
    """GitHub's anchor of a heading."""
    text = re.sub(r"[`*]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_of(text):
    """A Markdown text without its code blocks."""
    kept = []
    inside = False
    for line in text.split("\n"):
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            kept.append(line)
    return "\n".join(kept)


def anchors_of(text):
    text = prose_of(text)
    seen = {}
    anchors = set()
    for heading in re.findall(r"^#+ (.*)$", text, flags=re.M):
        name = slug(heading)
        count = seen.get(name, 0)
        seen[name] = count + 1
        anchors.add(name if count == 0 else "%s-%d" % (name, count))
    return anchors


def link_faults(root, documents):
    faults = []
    texts = {d: open(os.path.join(root, d), encoding="utf-8").read() for d in documents}
    for document, text in texts.items():
        prose = prose_of(text)
        for target in re.findall(r"\]\(([^)\s]+)\)", prose):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            if not os.path.exists(os.path.join(root, file)):
                faults.append("%s: link to %s: no such file" % (document, target))
                continue
            if anchor:
                if file not in texts and file.endswith(".md"):
                    texts[file] = open(os.path.join(root, file), encoding="utf-8").read()
                if anchor not in anchors_of(texts.get(file, "")):
                    faults.append("%s: link to %s: no such heading" % (document, target))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--samples", required=True)
    parser.add_argument("--qvt")
    parser.add_argument("--octave-cli")
    parser.add_argument("--octave-dir")
    parser.add_argument("--python-dir")
    parser.add_argument("--build")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    documents = ["README.md"] + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    if args.python_dir:
        sys.path.insert(0, os.path.abspath(args.python_dir))
    available = {"python": bool(args.python_dir), "octave": bool(args.octave_cli and args.octave_dir),
                 "console": bool(args.qvt)}

    faults = link_faults(root, documents)
    ran = {language: 0 for language in RUNNABLE + ("file",)}
    left_out = {language: 0 for language in RUNNABLE + ("file",)}
    not_run = 0
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as handle:
            blocks = blocks_of(document, handle.read())
        python = None
        files = {}
        for block in blocks:
            if block.language not in RUNNABLE + SHOWN_ONLY:
                faults.append("%s: a block of no language this runner knows" % block.where())
                continue
            if block.language == "text" and flag_value(block, "file"):
                files[flag_value(block, "file")] = block.text
                ran["file"] += 1
                continue
            if NO_RUN in block.flags:
                not_run += 1
                continue
            if block.language not in RUNNABLE:
                faults.append("%s: a block that does not run here must say `%s` after its language" % (
                    block.where(), NO_RUN))
                continue
            needs = (flag_value(block, "needs") or "").split(",")
            if not available[block.language] or not all(shutil.which(p) for p in needs if p):
                left_out[block.language] += 1
                continue
            ran[block.language] += 1
            if block.language == "python":
                python = python or PythonDocument(args)
                faults += python.run(block)
            elif block.language == "octave":
                faults += run_octave(block, args)
            else:
                faults += run_console(block, args, files)
        if python:
            python.close()

    for fault in faults:
        print(fault)
    print("%s; %d blocks marked %s" % (", ".join(
        "%d %s blocks run%s" % (ran[k], k, " (%d left out: not in this build or machine)" % left_out[k]
                                if left_out[k] else "")
        for k in RUNNABLE), not_run, NO_RUN) + "; %d files written" % ran["file"])
    print("%d faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
