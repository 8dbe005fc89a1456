#!/usr/bin/env python3
"""Every name the docs put in backticks exists in the tree.

Reads README.md, ARCHITECTURE.md, docs/*.md and the comments of the public headers
(lib/reader/include/qvt/*.h), takes each `span` that names one thing -- an
identifier (readImageFile, qvt::reader, ReadOptions::allocator,
QVT_LIBDEFLATE), a file or folder of the tree (hosts/mex/readqvt.m,
build_settings.txt) -- and checks that the sources, scripts and build files
(everything tracked but the Markdown files) hold it.  Spans with blanks,
options, placeholders and values are not names and are passed over; so are
the names of other projects listed in EXTERNAL.

Usage: check_names.py [ROOT]     exit status 0, or 1 with one line a name
"""

import os
import re
import subprocess
import sys

# Names of other projects' interfaces that the docs mention and the tree
# need not hold.
EXTERNAL = {
    "numpy.fromfile", "tifffile", "TiffFile", "aszarr", "asarray", "imread", "dask.array",
    "ThreadPoolExecutor", "concurrent.futures.ThreadPoolExecutor", "LocalCluster",
    "surrogateescape", "PYTHONPATH", "HOME", "PATH", "CXX", "MADV_HUGEPAGE",
    "mex", "mkoctfile", "pkg", "cmake", "ctest", "pip", "apt-get", "octave-cli", "octave",
    "jq", "gnuplot", "valgrind", "tiffcp", "tiffinfo", "convert", "python3", "sudo", "perf",
    "ImageDescription",
}

# Where the build and the packages go: not part of the tree.
OUTPUT_FOLDERS = ("build/", "dist/")

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(?:(?:::|\.)[A-Za-z_][A-Za-z0-9_]*)*(?:\(\))?$")
PATH = re.compile(r"^[A-Za-z0-9_.+-]+(?:/[A-Za-z0-9_.+-]+)*/?$")
FILE_SUFFIXES = (".m", ".h", ".cpp", ".py", ".pyi", ".txt", ".cmake", ".in", ".map", ".sh", ".toml", ".gp")


def tracked(root):
    """The tree's files: git's list in a checkout, else every file outside
    build and dist folders (an exported tree)."""
    done = subprocess.run(["git", "ls-files"], cwd=root, capture_output=True, text=True)
    if done.returncode == 0 and done.stdout:
        return [line for line in done.stdout.splitlines() if line]
    files = []
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = [d for d in subfolders if not d.startswith((".", "build", "dist"))]
        files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return files


def spans_of_markdown(text):
    # Code blocks hold commands and output, not names.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    return re.findall(r"`([^`\n]+)`", text)


def spans_of_header(text):
    comments = re.findall(r"//([^\n]*)", text)
    return re.findall(r"`([^`\n]+)`", "\n".join(comments))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    files = tracked(root)
    sources = [f for f in files if not f.endswith(".md") and not f.startswith("fuzz/reproducers/")
               and not f.startswith("bench/results/") and not f.endswith(".png")]
    corpus = []
    for name in sources:
        try:
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as handle:
                corpus.append(handle.read())
        except OSError:
            pass
    corpus = "\n".join(corpus)
    paths = set(files)
    folders = {os.path.dirname(f) for f in files}
    while "" in folders:
        folders.discard("")
    for f in list(folders):
        while f:
            folders.add(f)
            f = os.path.dirname(f)
    basenames = {os.path.basename(f) for f in files}

    documents = [(d, spans_of_markdown) for d in ("README.md", "ARCHITECTURE.md")]
    documents += [(f, spans_of_markdown) for f in sorted(files) if f.startswith("docs/") and f.endswith(".md")]
    documents += [(f, spans_of_header) for f in files if f.startswith("lib/reader/include/qvt/") and f.endswith(".h")]

    missing = []
    for document, spans_of in documents:
        with open(os.path.join(root, document), encoding="utf-8") as handle:
            spans = spans_of(handle.read())
        for span in spans:
            name = span.strip()
            if name != span or name in EXTERNAL:
                continue
            if "/" in name and PATH.match(name):
                if name.startswith(OUTPUT_FOLDERS):
                    continue
                # A path may be named from a folder it is in (qvt/reader.h,
                # tests/: support/).
                wanted = "/" + name.rstrip("/")
                if not any(("/" + known).endswith(wanted) for known in paths | folders):
                    missing.append((document, name, "no such file or folder"))
                continue
            if not IDENTIFIER.match(name):
                continue
            bare = name[:-2] if name.endswith("()") else name
            if bare.endswith(FILE_SUFFIXES):
                if bare not in basenames and bare not in corpus:
                    missing.append((document, name, "no such file"))
                continue
            if re.search(r"(?<![A-Za-z0-9_])" + re.escape(bare) + r"(?![A-Za-z0-9_])", corpus):
                continue
            last = re.split(r"::|\.", bare)[-1]
            if last != bare and re.search(r"(?<![A-Za-z0-9_])" + re.escape(last) + r"(?![A-Za-z0-9_])", corpus):
                continue
            missing.append((document, name, "named nowhere in the sources"))

    for document, name, why in missing:
        print("%s: `%s`: %s" % (document, name, why))
    print("%d names checked against %d files; %d missing" % (
        sum(len(spans_of(open(os.path.join(root, d), encoding="utf-8").read())) for d, spans_of in documents),
        len(sources), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
