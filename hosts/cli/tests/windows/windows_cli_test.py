#!/usr/bin/env python3
"""Runs qvt.exe, cross-built for Windows, under Wine on the files of
make_cli_files, named as a Windows user names them (Z:\\...\\file.qvt).

    windows_cli_test.py --wine WINE --qvt QVT.EXE --files FOLDER --work FOLDER
                        --hold-file HOLD_FILE.EXE [--linux-qvt QVT]

The checks of the JSON structure are those of the Linux suite (cli_test.py).
Where qvt.exe has convert, its outputs are compared byte for byte with those
the Linux qvt (--linux-qvt) makes of the same files in the same run.
Closes with "N passed, N failed"; the status is 1 when a case failed.
"""
import argparse
import json
import os
import filecmp
import shutil
import signal
import subprocess
import sys
import time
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


def has_convert():
    return ARGS.convert


def convert_case(function):
    """A case of a qvt.exe with convert; skipped where it has info only."""
    function.needs_convert = True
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
    formats = "tiff png" if has_convert() else "none (qvt info only)"
    check(lines_of(result.stdout) == ["qvt 1.1.0", "output formats: " + formats], "version %r" % result.stdout)
    help_text = qvt("--help")
    check(help_text.returncode == 0 and b"a named pipe, a device\r\n" in help_text.stdout,
          "--help: %r" % help_text.stdout[-400:])
    check((b"\r\n  convert " in help_text.stdout) == has_convert(), "--help and the build differ on convert")


def info_only_case(function):
    """A case of a qvt.exe with info only; skipped where it has convert."""
    function.needs_convert = False
    CASES.append(function)
    return function


@info_only_case
def convert_says_when_it_is_not_in_this_build():
    """Without the libraries: whatever follows convert, its options or none,
    the one line and status 69, and no output made."""
    folder = work("convert")
    output = os.path.join(folder, "out.tif")
    expected = ("qvt: convert: not in this build of qvt: it was built without libtiff, libpng, pugixml and "
                "libzstd for Windows (tools/mingw-image-libs builds them) (code 69)\r\n").encode()
    for arguments in ([src("u16_raw_1"), "-o", windows(output)],
                      [src("u16_raw_1"), "-o", windows(output), "--compression", "deflate", "-j", "2", "--force"],
                      ["-o", windows(output)], ["--help"], []):
        result = qvt("convert", *arguments)
        check((result.returncode, result.stdout, result.stderr) == (69, b"", expected),
              "convert %r: %d %r %r" % (arguments, result.returncode, result.stdout, result.stderr))
    check(os.listdir(folder) == [], "convert left %r" % os.listdir(folder))


def convert_both(name, inputs, options, cwd=None):
    """qvt.exe and the Linux qvt convert `inputs` (names relative to the
    files' folder, so that both write the same Source) into folders of
    their own; the two folders, which must hold the same files byte for
    byte, and the statuses, which must be equal."""
    folder = work(name)
    ours, theirs = os.path.join(folder, "windows"), os.path.join(folder, "linux")
    os.makedirs(ours)
    os.makedirs(theirs)
    env = dict(os.environ, WINEDEBUG="-all")
    cwd = cwd or ARGS.files
    check(ARGS.linux_qvt, "no Linux qvt to compare with (configure with -DQVT_LINUX_QVT=..., as tools/test-windows "
                          "does)")
    windows_run = subprocess.run([ARGS.wine, ARGS.qvt, "convert", *inputs, "-o", windows(ours) + "\\", *options],
                                 capture_output=True, timeout=300, env=env, cwd=cwd)
    linux_run = subprocess.run([ARGS.linux_qvt, "convert", *inputs, "-o", theirs + "/", *options],
                               capture_output=True, timeout=300, cwd=cwd)
    check(windows_run.returncode == linux_run.returncode, "%s: status %d on Windows, %d on Linux: %r" % (
        name, windows_run.returncode, linux_run.returncode, windows_run.stderr[-300:]))
    names = sorted(os.listdir(theirs))
    check(sorted(os.listdir(ours)) == names, "%s: Windows wrote %s, Linux %s" % (name, sorted(os.listdir(ours)),
                                                                                names))
    _, mismatch, errors = filecmp.cmpfiles(ours, theirs, names, shallow=False)
    check(not mismatch and not errors, "%s: not the Linux bytes: %s" % (name, mismatch + errors))
    return ours, names


def good_inputs(is_float=None):
    return [e["name"] + ".qvt" for e in MANIFEST["files"] if is_float is None or bool(e["isFloat"]) == is_float]


@convert_case
def convert_writes_the_linux_bytes_for_every_flavour_compression_and_format():
    """Every file of make_cli_files, each TIFF flavour with each compression,
    PNG (float pixels with --scale), and plane choices: the files the Linux
    qvt writes, byte for byte, on one worker and on several."""
    made = 0
    for flavor in ("ome", "imagej", "plain"):
        for compression in ("none", "deflate", "zstd", "lzw"):
            _, names = convert_both("tiff_%s_%s" % (flavor, compression), good_inputs(),
                                    ["--tiff-flavor", flavor, "--compression", compression, "-j", "3"])
            made += len(names)
    _, names = convert_both("png_u16", good_inputs(False), ["--format", "png", "-j", "1"])
    made += len(names)
    _, names = convert_both("png_f32", good_inputs(True), ["--format", "png", "--scale", "-2,40"])
    made += len(names)
    for planes in ("3,1", "2-3", "1"):
        for options in (["--format", "png"], ["--tiff-flavor", "imagej"], ["--compression", "deflate"]):
            _, names = convert_both("planes_%s_%s" % (planes.replace(",", "_"), options[-1]),
                                    ["u16_raw_3.qvt", "u16_zlib_4.qvt"], ["--planes", planes, *options])
            made += len(names)
    check(made > 170, "only %d outputs compared" % made)


def listed_with_size(folder):
    try:
        return [n for n in os.listdir(folder) if os.path.getsize(os.path.join(folder, n)) > 0]
    except OSError:
        return []


@convert_case
def an_interrupted_conversion_leaves_nothing():
    """Ctrl-C (Wine hands the console's handler SIGINT) ends the run with
    status 130, as a POSIX shell tells SIGINT; a process ended from outside
    (SIGKILL, what TerminateProcess does: no code of qvt runs) leaves nothing
    either, its temporaries being marked for deletion."""
    for number, status in ((signal.SIGINT, 130), (signal.SIGKILL, -signal.SIGKILL)):
        for fmt in ("tiff", "png"):
            folder = work("interrupt_%d_%s" % (number, fmt))
            arguments = [ARGS.wine, ARGS.qvt, "convert", src("big_raw"), "-o",
                         windows(os.path.join(folder, "out." + fmt[:3])), "--format", fmt]
            if fmt == "tiff":
                arguments += ["--compression", "deflate"]
            process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=dict(os.environ, WINEDEBUG="-all"))
            deadline = time.monotonic() + 60
            seen = []
            while time.monotonic() < deadline and process.poll() is None and not seen:
                seen = listed_with_size(folder)
                time.sleep(0.005)
            check(seen and seen[0].startswith(".out"), "no temporary seen while converting: %r" % seen)
            process.send_signal(number)
            process.wait(timeout=60)
            check(process.returncode == status, "%s, %s: ended with %d" % (number, fmt, process.returncode))
            # The system closes an ended process's handles after it has
            # ended (wineserver, as Windows after TerminateProcess), and
            # only then removes the files marked for deletion: a file still
            # there after a few seconds was left for good.
            deadline = time.monotonic() + 10
            while os.listdir(folder) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(os.listdir(folder) == [], "%s (%s) left %s" % (number, fmt, os.listdir(folder)))


@convert_case
def force_never_replaces_the_input_nor_a_device():
    """The input by another name (a hard link, another spelling), devices and
    a pipe: status 73, nothing written, with and without --force."""
    folder = work("force")
    keep = os.path.join(folder, "keep.qvt")
    shutil.copy(os.path.join(ARGS.files, "u16_raw_1.qvt"), keep)
    os.link(keep, os.path.join(folder, "hard.tif"))
    original = open(keep, "rb").read()
    itself = "is the input itself: --force never replaces it"
    device = "is not a regular file: --force replaces regular files only"
    table = [(windows(os.path.join(folder, "hard.tif")), itself), (windows(folder).upper() + "\\KEEP.QVT", itself),
             ("NUL", device), ("con", device), ("COM1", device), (windows(folder) + "\\NUL", device)]
    for target, message in table:
        result = qvt("convert", windows(keep), "-o", target, "--force")
        check(result.returncode == 73 and result.stderr.decode("utf-8") == "qvt: %s: %s %s (code 73)\r\n" % (
            windows(keep), target, message), "%s: %d %r" % (target, result.returncode, result.stderr))
        plain = qvt("convert", windows(keep), "-o", target)
        check(plain.returncode == 73 and b"exists (use --force to replace it)" in plain.stderr,
              "%s without --force: %d %r" % (target, plain.returncode, plain.stderr))
    pipe = qvt("convert", windows(keep), "-o", "\\\\.\\pipe\\qvt-test", "--force")
    check(pipe.returncode == 73, "a pipe: %d %r" % (pipe.returncode, pipe.stderr))
    check(open(keep, "rb").read() == original, "the input was changed")
    check(sorted(os.listdir(folder)) == ["hard.tif", "keep.qvt"], "left %s" % os.listdir(folder))


@convert_case
def names_that_differ_in_case_are_one_output():
    """Two inputs whose outputs differ in case only (one file on Windows):
    the second is refused as the Linux qvt refuses a name written twice,
    and with --force it does not replace the first one's output."""
    folder = work("case")
    for inner, name in (("one", "Scan.qvt"), ("two", "scan.qvt")):
        os.makedirs(os.path.join(folder, inner))
        shutil.copy(os.path.join(ARGS.files, "u16_raw_1.qvt" if inner == "one" else "u16_raw_3.qvt"),
                    os.path.join(folder, inner, name))
    out = os.path.join(folder, "out")
    inputs = [windows(os.path.join(folder, "one", "Scan.qvt")), windows(os.path.join(folder, "two", "scan.qvt"))]
    result = qvt("convert", *inputs, "-o", windows(out) + "\\", "--force")
    expected = "qvt: %s: its output %s\\scan.tif is also that of an earlier input (code 73)\r\n" % (
        inputs[1], windows(out))
    check(result.returncode == 73 and result.stderr.decode("utf-8") == expected, "%d %r" % (
        result.returncode, result.stderr))
    check(os.listdir(out) == ["Scan.tif"], "out holds %s" % os.listdir(out))
    import tifffile  # noqa: E402 - only where convert is built
    check(tifffile.imread(os.path.join(out, "Scan.tif")).shape == (23, 37), "Scan.tif is not the first input's")


@convert_case
def read_only_targets():
    """An existing output that is read-only (the attribute Wine shows for a
    file without write permission): refused without --force, and with
    --force too, as Windows refuses to rename over it (Wine would): status
    73, the old file kept and no temporary left.  An output folder that is a
    file: 73 before any read."""
    folder = work("read_only")
    old = os.path.join(folder, "old.tif")
    open(old, "wb").write(b"old")
    os.chmod(old, 0o444)
    for force, message in (([], "exists (use --force to replace it)"),
                           (["--force"], "is read-only: --force replaces writable files only")):
        result = qvt("convert", src("u16_raw_1"), "-o", windows(old), *force)
        check(result.returncode == 73 and result.stderr.decode("utf-8") == "qvt: %s: %s %s (code 73)\r\n" % (
            src("u16_raw_1"), windows(old), message), "%r: %d %r" % (force, result.returncode, result.stderr))
    check(open(old, "rb").read() == b"old" and os.listdir(folder) == ["old.tif"], "left %s" % os.listdir(folder))
    os.chmod(old, 0o644)
    replaced = qvt("convert", src("u16_raw_1"), "-o", windows(old), "--force")
    check(replaced.returncode == 0 and open(old, "rb").read(4) == b"II*\x00", "writable: %r" % replaced.stderr)
    check(os.stat(old).st_mode & 0o777 == 0o644, "mode %o" % os.stat(old).st_mode)
    blocked = qvt("convert", src("u16_raw_1"), "-o", windows(old) + "\\out.tif")
    check(blocked.returncode == 73 and b"cannot create a file in" in blocked.stderr, "in a file: %r" %
          blocked.stderr)


@convert_case
def a_path_of_300_characters_and_unicode_names():
    """Inputs and outputs (a folder qvt.exe makes) in a folder whose name is
    past 300 characters, named in UTF-8 with characters of no ANSI code
    page: read back, the pixels of the Linux qvt's outputs of the same
    files, and the OME-XML's image name the file's own."""
    import numpy  # noqa: E402 - only where convert is built
    import tifffile  # noqa: E402
    from PIL import Image  # noqa: E402
    name = "\u00b5m M\u00fcller \u65e5\u672c"
    deep = os.path.join(ARGS.work, "long", *(["d" * 60] * 5), "donn\u00e9es")
    shutil.rmtree(os.path.join(ARGS.work, "long"), ignore_errors=True)
    os.makedirs(deep)
    check(len(windows(deep)) > 300, "the folder's name is %d characters long" % len(windows(deep)))
    inputs = []
    for source in ("u16_raw_3", "u16_zlib_4"):
        inputs.append(os.path.join(deep, "%s %s.qvt" % (name, source)))
        shutil.copy(os.path.join(ARGS.files, source + ".qvt"), inputs[-1])
    for options in (["--compression", "deflate"], ["--format", "png"]):
        ours = os.path.join(deep, "out_" + options[-1])
        theirs = work("long_linux_" + options[-1])
        result = qvt("convert", *[windows(i) for i in inputs], "-o", windows(ours) + "\\", *options)
        check(result.returncode == 0, "%s: %d %r" % (options, result.returncode, result.stderr))
        reference = subprocess.run([ARGS.linux_qvt, "convert", *inputs, "-o", theirs + "/", *options],
                                   capture_output=True, timeout=120)
        check(reference.returncode == 0, "Linux: %r" % reference.stderr)
        names = sorted(os.listdir(theirs))
        check(sorted(os.listdir(ours)) == names and len(names) == (2 if options[-1] == "deflate" else 7),
              "Windows wrote %s, Linux %s" % (sorted(os.listdir(ours)), names))
        for output in names:
            if output.endswith(".png"):
                pixels = [numpy.asarray(Image.open(os.path.join(f, output))) for f in (ours, theirs)]
            else:
                pixels = [tifffile.imread(os.path.join(f, output)) for f in (ours, theirs)]
                with tifffile.TiffFile(os.path.join(ours, output)) as tiff:
                    check('Name="%s"' % output.replace(".tif", ".qvt") in tiff.pages[0].description,
                          "image name: %r" % tiff.pages[0].description[:400])
            check(numpy.array_equal(pixels[0], pixels[1]), "%s: not the Linux pixels" % output)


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
        check(result.returncode == 0 and result.stderr == b"", "info %s: status %d, %r" % (
            entry["name"], result.returncode, result.stderr))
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
    parser.add_argument("--convert", action="store_true", help="qvt.exe has convert")
    parser.add_argument("--linux-qvt", help="the Linux qvt whose outputs qvt.exe convert's must equal")
    ARGS = parser.parse_args()
    MANIFEST = json.load(open(os.path.join(ARGS.files, "manifest.json")))
    cli_test.MANIFEST = MANIFEST
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    passed = failed = 0
    skipped = 0
    for function in CASES:
        needs = getattr(function, "needs_convert", None)
        if needs is not None and needs != has_convert():
            skipped += 1
            print("skip %s: this qvt.exe has %s" % (function.__name__, "convert" if has_convert() else "info only"))
            continue
        try:
            function()
            passed += 1
            print("ok   %s" % function.__name__)
        except Exception as failure:  # noqa: BLE001 - every failure is reported
            failed += 1
            print("FAIL %s: %s" % (function.__name__, failure))
            if not isinstance(failure, Failure):
                traceback.print_exc()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
