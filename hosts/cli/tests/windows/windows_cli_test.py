#!/usr/bin/env python3
"""Runs qvt.exe, cross-built for Windows, under Wine on the files of
make_cli_files, named as a Windows user names them (Z:\\...\\file.qvt).

    windows_cli_test.py --wine WINE --qvt QVT.EXE --files FOLDER --work FOLDER

The checks of the JSON structure are those of the Linux suite (cli_test.py).
Closes with "N passed, N failed"; the status is 1 when a case failed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cli_test  # noqa: E402
from cli_test import Failure, check, check_structure, text_line  # noqa: E402

ARGS = None
MANIFEST = None
CASES = []


def case(function):
    CASES.append(function)
    return function


def windows(path):
    """The name Windows programs under Wine give a file of the build machine."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def qvt(*arguments, timeout=120):
    env = dict(os.environ, WINEDEBUG="-all")
    return subprocess.run([ARGS.wine, ARGS.qvt, *arguments], capture_output=True, timeout=timeout, env=env)


def src(name):
    return windows(os.path.join(ARGS.files, name + ".qvt"))


def lines_of(output):
    """The lines of a text written on Windows: each ends in CR LF, none in a
    bare LF."""
    text = output.decode("utf-8")
    check(text.endswith("\r\n"), "the last line does not end in CR LF: %r" % text[-40:])
    check("\n" not in text.replace("\r\n", ""), "a line ends in a bare LF: %r" % text[:200])
    return text[:-2].split("\r\n")


def work(name):
    folder = os.path.join(ARGS.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


@case
def version_lists_the_output_formats():
    result = qvt("--version")
    check(result.returncode == 0, "status %d" % result.returncode)
    check(lines_of(result.stdout) == ["qvt 1.1.0", "output formats: none (qvt info only)"],
          "version %r" % result.stdout)
    help_text = qvt("--help")
    check(help_text.returncode == 0 and b"a named pipe, a device\r\n" in help_text.stdout,
          "--help: %r" % help_text.stdout[-400:])
    check(b"\r\n  convert " not in help_text.stdout, "--help offers convert, which this build lacks")

@case
def convert_says_it_is_not_in_this_build():
    """Whatever follows convert, its options or none, the one line and
    status 69, and no output made."""
    folder = work("convert")
    output = os.path.join(folder, "out.tif")
    expected = ("qvt: convert: not in this build of qvt: convert writes its outputs with POSIX calls "
                "and has no Windows port yet (code 69)\r\n").encode()
    for arguments in ([src("u16_raw_1"), "-o", windows(output)],
                      [src("u16_raw_1"), "-o", windows(output), "--compression", "deflate", "-j", "2", "--force"],
                      ["-o", windows(output)], ["--help"], []):
        result = qvt("convert", *arguments)
        check((result.returncode, result.stdout, result.stderr) == (69, b"", expected),
              "convert %r: %d %r %r" % (arguments, result.returncode, result.stdout, result.stderr))
    check(os.listdir(folder) == [], "convert left %r" % os.listdir(folder))


@case
def info_json_of_every_file_with_windows_names():
    names = [e["name"] for e in MANIFEST["files"]]
    result = qvt("info", "--json", *[src(n) for n in names])
    check(result.returncode == 0 and result.stderr == b"", "info --json: %r" % result.stderr)
    lines_of(result.stdout)
    objects = json.loads(result.stdout.decode("ascii"))
    check(len(objects) == len(names), "%d objects for %d files" % (len(objects), len(names)))
    for obj, entry in zip(objects, MANIFEST["files"]):
        check_structure(obj, entry, "info --json " + entry["name"])
        check(obj["Source"] == src(entry["name"]), "Source %r, expected %r" % (obj["Source"], src(entry["name"])))


@case
def info_text_in_crlf_lines_with_backslashes_kept():
    for entry in MANIFEST["files"]:
        result = qvt("info", src(entry["name"]))
        check(result.returncode == 0 and result.stderr == b"", "info %s: %r" % (entry["name"], result.stderr))
        lines = lines_of(result.stdout)
        check(lines[0] == text_line("Source", src(entry["name"])), "Source line %r" % lines[0])
        check(text_line("Planes", str(entry["nz"] * entry["nf"])) in lines, "no Planes line in %r" % lines)
        check("  sample=%s \u00b5-stage" % entry["name"] in lines, "the UTF-8 text is not kept: %r" % lines)
        check("  operator=Zo\\xEB \\\\ Lab" in lines, "a backslash of the file's text is not doubled")


@case
def unicode_names_in_and_out():
    folder = work("unicode")
    name = "\u00b5m M\u00fcller \u65e5\u672c.qvt"
    inner = os.path.join(folder, "donn\u00e9es")
    os.makedirs(inner)
    shutil.copy(os.path.join(ARGS.files, "u16_raw_1.qvt"), os.path.join(inner, name))
    path = windows(os.path.join(inner, name))
    result = qvt("info", "--json", path)
    check(result.returncode == 0, "info --json %r: %d %r" % (path, result.returncode, result.stderr))
    obj, = json.loads(result.stdout)
    check(obj["Source"] == path and obj["Nx"] == 37, "Source %r" % obj["Source"])
    text = qvt("info", path)
    check(lines_of(text.stdout)[0] == text_line("Source", path), "text Source %r" % text.stdout[:120])
    missing = windows(os.path.join(inner, "\u65e5\u672c-missing.qvt"))
    failed = qvt("info", missing)
    check(failed.returncode == 1 and failed.stderr.decode("utf-8") ==
          "qvt: %s: cannot open: No such file or directory (code 1)\r\n" % missing, "missing: %r" % failed.stderr)


@case
def status_and_line_of_each_failure():
    folder = work("status")
    missing = os.path.join(folder, "missing.qvt")
    table = [(windows(missing), "cannot open: No such file or directory", 1),
             (windows(folder), "cannot open: is a folder", 1),
             ("NUL", "cannot open: is a device, not a regular file", 1),
             (src("fail_header"), "invalid header: shorter than 256 bytes, a negative size, or sizes whose "
                                  "pixels no buffer can hold", 2),
             (src("fail_unsupported"), "not supported: a reserved word, pack mode or image type this reader does "
                                       "not know, or packed float pixels", 3)]
    for path, message, code in table:
        result = qvt("info", path)
        expected = "qvt: %s: %s (code %d)\r\n" % (path, message, code)
        check(result.returncode == code and result.stderr.decode("utf-8") == expected,
              "%s: status %d, %r; expected %r" % (path, result.returncode, result.stderr, expected))
    for failure in MANIFEST["failures"]:
        code = 0 if failure["name"] == "fail_huge" else failure["code"]
        result = qvt("info", src(failure["name"]))
        if failure["code"] in (4, 5) and failure["name"] != "fail_huge":
            # info never decodes pixel data: its faults are convert's to find.
            continue
        check(result.returncode == code, "%s: status %d, expected %d" % (failure["name"], result.returncode, code))
    several = qvt("info", src("fail_header"), src("u16_raw_1"), src("fail_unsupported"))
    check(several.returncode == 2 and len(lines_of(several.stderr)) == 2, "several: %d %r" % (several.returncode,
                                                                                              several.stderr))
    usage = qvt("info")
    check(usage.returncode == 64, "no FILE: status %d" % usage.returncode)


@case
def a_file_another_program_holds_without_sharing_is_told_by_the_reason_of_the_open():
    """The reason is the one the reader's open met (a sharing violation:
    "Permission denied"), not that of a second open, which asks for no
    access and succeeds."""
    folder = work("held")
    path = os.path.join(folder, "held.qvt")
    shutil.copy(os.path.join(ARGS.files, "u16_raw_1.qvt"), path)
    env = dict(os.environ, WINEDEBUG="-all")
    holder = subprocess.Popen([ARGS.wine, ARGS.hold_file, windows(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env)
    try:
        check(holder.stdout.readline().strip() == b"held", "the file could not be held")
        result = qvt("info", windows(path))
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    check(result.returncode == 1 and result.stderr.decode("utf-8") ==
          "qvt: %s: cannot open: Permission denied (code 1)\r\n" % windows(path), "held: %d %r" % (
              result.returncode, result.stderr))
    released = qvt("info", windows(path))
    check(released.returncode == 0, "after the holder: %d %r" % (released.returncode, released.stderr))


def main():
    global ARGS, MANIFEST
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--qvt", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--hold-file", required=True, help="hold_file.exe, which holds a file without sharing it")
    ARGS = parser.parse_args()
    MANIFEST = json.load(open(os.path.join(ARGS.files, "manifest.json")))
    cli_test.MANIFEST = MANIFEST
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    passed = failed = 0
    for function in CASES:
        try:
            function()
            passed += 1
            print("ok   %s" % function.__name__)
        except Exception as failure:  # noqa: BLE001 - every failure is reported
            failed += 1
            print("FAIL %s: %s" % (function.__name__, failure))
            if not isinstance(failure, Failure):
                traceback.print_exc()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
