#!/usr/bin/env python3
"""The hosts include of the reader what ARCHITECTURE.md says they may.

ARCHITECTURE.md's paragraph that begins "The layers' own headers" names the
public headers a host's code includes (each `<qvt/...>` in it) and the host
tests that reach a private header (each `hosts/.../*.cpp` in it, with the
private headers it names, `format/...` and the like).  This checks every
C++ file under hosts/ (tracked by git): each reader header it includes is
one of those public headers, or a private header (a header of
lib/reader/src/) that the paragraph names for that very file; and each such
test the paragraph names does reach the headers it names, so that the
exception never says more than is true either.

Usage: check_includes.py [ROOT]     exit status 0, or 1 with one line a fault
"""

import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def private_headers(root):
    """The reader's private headers, as its include path names them."""
    source = os.path.join(root, "lib", "reader", "src")
    names = set()
    for folder, _, files in os.walk(source):
        for name in files:
            if name.endswith(".h"):
                names.add(os.path.relpath(os.path.join(folder, name), source).replace(os.sep, "/"))
    return names


def rule_paragraph(root):
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as text:
        paragraphs = text.read().split("\n\n")
    for paragraph in paragraphs:
        if paragraph.startswith("The layers' own headers"):
            return " ".join(paragraph.split())
    return None


def main(root):
    paragraph = rule_paragraph(root)
    if paragraph is None:
        print("check_includes: ARCHITECTURE.md has no paragraph on the layers' own headers")
        return 1
    private = private_headers(root)
    public = set(re.findall(r"`<(qvt/\w+\.h)>`", paragraph))
    # Each host test named, with the private headers named after it up to the
    # next file.
    allowed = {}
    for test, rest in re.findall(r"`(hosts/[\w/]+\.cpp)`([^`]*(?:`[^`]*`[^`]*)*?)(?=`hosts/|$)", paragraph):
        allowed[test] = set(name for name in re.findall(r"`([\w/]+\.h)`", rest) if name in private)
    if not public:
        print("check_includes: the paragraph names no public header")
        return 1
    files = subprocess.run(["git", "ls-files", "hosts"], cwd=root, capture_output=True, text=True,
                           check=True).stdout.split()
    used_private = {}
    faults = []
    for path in files:
        if not path.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            includes = INCLUDE.findall(source.read())
        for name in includes:
            if name.startswith("qvt/"):
                if name not in public:
                    faults.append("%s includes <%s>, which ARCHITECTURE.md does not name for hosts" % (path, name))
            elif name in private:
                used_private.setdefault(path, set()).add(name)
                if name not in allowed.get(path, set()):
                    faults.append("%s includes the reader's private %s, which ARCHITECTURE.md does not name "
                                  "for it" % (path, name))
    for test, names in sorted(allowed.items()):
        for name in sorted(names - used_private.get(test, set())):
            faults.append("ARCHITECTURE.md says %s reaches %s, but it does not" % (test, name))
    for fault in faults:
        print("check_includes: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")))
