"""The lines of code of the Python layer's core: the package's __init__.py
and the extension's qvt_module.cpp, blank lines, comments and docstrings
aside, in the working tree or at any git revision.

    python3 hosts/python/bench/core_lines.py            # the working tree
    python3 hosts/python/bench/core_lines.py fc36589    # a revision (1.1.0)
"""
import ast
import io
import os
import subprocess
import sys
import tokenize

CORE = ("hosts/python/src/qvt/__init__.py", "hosts/python/ext/qvt_module.cpp")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def python_code_lines(text):
    """The numbers of the lines that hold Python code other than comments
    and docstrings."""
    docstring_lines = set()
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
                    and isinstance(first.value.value, str)):
                docstring_lines.update(range(first.lineno, first.end_lineno + 1))
    code = set()
    skipped = (tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT,
               tokenize.ENDMARKER, tokenize.ENCODING)
    for token in tokenize.tokenize(io.BytesIO(text.encode()).readline):
        if token.type not in skipped:
            code.update(range(token.start[0], token.end[0] + 1))
    return code - docstring_lines


def cpp_code_lines(text):
    """The numbers of the lines that hold C++ other than comments (string and
    character literals kept whole)."""
    code, line, i, n = set(), 1, 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "\n":
            line += 1
        elif not c.isspace():
            code.add(line)
            if c in "\"'":
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                line += text.count("\n", i, j)
                i = j
        i += 1
    return code


def source_of(path, revision):
    if revision is None:
        with open(os.path.join(ROOT, path), encoding="utf-8") as file:
            return file.read()
    return subprocess.run(["git", "-C", ROOT, "show", "%s:%s" % (revision, path)], check=True,
                          capture_output=True, text=True).stdout


def main():
    revision = sys.argv[1] if len(sys.argv) > 1 else None
    total = 0
    for path in CORE:
        text = source_of(path, revision)
        count = len(python_code_lines(text) if path.endswith(".py") else cpp_code_lines(text))
        print("%6d  %s" % (count, path))
        total += count
    print("%6d  in all (%s)" % (total, revision or "working tree"))


if __name__ == "__main__":
    main()
