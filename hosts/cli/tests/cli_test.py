#!/usr/bin/env python3
"""Runs the qvt command on the files of make_cli_files and reads its outputs
back with tifffile and Pillow, which share no code with qvt.

    cli_test.py GROUP --qvt PATH --files FOLDER --work FOLDER

GROUP is one of info, tiff, flavor, imagej, png, status, interrupt, parallel,
bigtiff, attributes, memcheck.  The
runner prints one line per failed case and closes with "N passed, N failed";
its status is 1 when a case failed.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import traceback

import numpy as np
import tifffile
from PIL import Image

ARGS = None
MANIFEST = None
CASES = {}


def case(group):
    def register(function):
        CASES.setdefault(group, []).append(function)
        return function
    return register


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def qvt(*arguments, timeout=120, **options):
    if "stdout" not in options:
        options["capture_output"] = True
    return subprocess.run([ARGS.qvt, *arguments], timeout=timeout, **options)


def src(name):
    return os.path.join(ARGS.files, name + ".qvt")


def work(name):
    """A new empty folder for one case."""
    folder = os.path.join(ARGS.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def readable():
    return MANIFEST["files"]


def expected_pixels(entry):
    dtype = np.float32 if entry["isFloat"] else np.uint16
    data = np.fromfile(os.path.join(ARGS.files, entry["name"] + ".pixels"), dtype="<" + np.dtype(dtype).str[1:])
    planes = entry["nz"] * entry["nf"]
    check(data.size == entry["nx"] * entry["ny"] * planes, "the .pixels file of %s has the wrong size" % entry["name"])
    return data.reshape(planes, entry["ny"], entry["nx"])


def same_values(actual, expected, what):
    """Bit for bit: floats compared as their 32-bit patterns (NaN, -0 too)."""
    check(actual.shape == expected.shape, "%s: shape %s, expected %s" % (what, actual.shape, expected.shape))
    check(actual.dtype == expected.dtype, "%s: dtype %s, expected %s" % (what, actual.dtype, expected.dtype))
    if expected.dtype == np.float32:
        equal = np.array_equal(actual.astype("<f4").view("<u4"), expected.astype("<f4").view("<u4"))
    else:
        equal = np.array_equal(actual, expected)
    check(equal, "%s: values differ from the pixels the file holds" % what)


def escaped(text):
    """The escape qvt promises: UTF-8 kept, other bytes as \\xHH, a backslash doubled.
    Manifest texts carry one byte per character."""
    raw = text.encode("latin-1").replace(b"\\", b"\\\\")
    return raw.decode("utf-8", errors="qvt_hex")


def hex_errors(error):
    bad = error.object[error.start:error.end]
    return "".join("\\x%02X" % b for b in bad), error.end


import codecs  # noqa: E402
codecs.register_error("qvt_hex", hex_errors)


def unescape(text):
    """The bytes an escaped text stands for."""
    out = bytearray()
    k = 0
    while k < len(text):
        if text.startswith("\\\\", k):
            out += b"\\"
            k += 2
        elif text.startswith("\\x", k):
            out.append(int(text[k + 2:k + 4], 16))
            k += 4
        else:
            out += text[k].encode("utf-8")
            k += 1
    return bytes(out)


def info_json(*names):
    result = qvt("info", "--json", *[src(n) for n in names])
    check(result.returncode == 0, "info --json failed: %r" % result.stderr)
    result.stdout.decode("ascii")  # ASCII only
    return json.loads(result.stdout)


STRUCTURE_KEYS = ["Source", "IsFloat", "IType", "Grid", "Nx", "Ny", "Nz", "Nf", "ScaleX", "ScaleY", "ScaleI",
                  "UnitX", "UnitY", "UnitI", "LabelX", "LabelY", "LabelI", "Comment1", "Comment2", "Date", "Time",
                  "Attributes", "Encoding", "Planes"]


def check_structure(obj, entry, what):
    check(list(obj.keys()) == STRUCTURE_KEYS, "%s: keys %s" % (what, list(obj.keys())))
    check(obj["IsFloat"] == entry["isFloat"] and obj["IType"] == entry["itype"] and obj["Grid"] == entry["grid"],
          "%s: pixel kind, type or grid" % what)
    check([obj[k] for k in ("Nx", "Ny", "Nz", "Nf")] == [entry[k] for k in ("nx", "ny", "nz", "nf")],
          "%s: sizes %s" % (what, [obj[k] for k in ("Nx", "Ny", "Nz", "Nf")]))
    check(obj["Encoding"] == entry["encoding"], "%s: encoding %s" % (what, obj["Encoding"]))
    check(obj["Planes"] == entry["nz"] * entry["nf"], "%s: planes %s" % (what, obj["Planes"]))
    for axis in "XYI":
        factor, offset, unit, label = entry["scale" + axis]
        check(obj["Scale" + axis] == [factor, offset], "%s: Scale%s %s" % (what, axis, obj["Scale" + axis]))
        check(obj["Unit" + axis] == unit and obj["Label" + axis] == label, "%s: unit or label of %s" % (what, axis))
    check(obj["Date"] == entry["date"] and obj["Time"] == entry["time"], "%s: date or time" % what)
    pairs = [(a["name"], a["value"]) for a in obj["Attributes"]]
    expected = [(n, escaped(v)) for n, v in entry["pairs"]]
    check(pairs[:len(expected)] == expected, "%s: newest pairs %s, expected %s" % (what, pairs[:3], expected))
    check(len(pairs) == 8, "%s: %d pairs, expected 8" % (what, len(pairs)))


# ---- info --------------------------------------------------------------------

@case("info")
def info_json_of_every_file():
    for entry in readable():
        objects = info_json(entry["name"])
        check(isinstance(objects, list) and len(objects) == 1, "one file: not an array of one: %r" % objects)
        check_structure(objects[0], entry, "info --json " + entry["name"])


@case("info")
def info_json_of_several_files_is_an_array_in_order():
    names = [e["name"] for e in readable()]
    objects = info_json(*names)
    check(isinstance(objects, list) and len(objects) == len(names), "not an array of %d" % len(names))
    for obj, entry in zip(objects, readable()):
        check_structure(obj, entry, "array element " + entry["name"])
        check(obj["Source"] == src(entry["name"]), "Source %s" % obj["Source"])


@case("info")
def info_json_is_an_array_whatever_the_count():
    """One file, several, and files that fail: always one array, of the files
    read, so that `jq '.[]'` takes any glob."""
    table = [([src("u16_raw_1")], 0, 1), ([src("u16_raw_1"), src("f32_raw_1")], 0, 2),
             ([src("fail_header")], 2, 0), ([src("fail_header"), src("u16_raw_1")], 2, 1)]
    for paths, code, count in table:
        result = qvt("info", "--json", *paths)
        check(result.returncode == code, "%r: status %d" % (paths, result.returncode))
        objects = json.loads(result.stdout)
        check(isinstance(objects, list) and len(objects) == count, "%r: %r" % (paths, objects))


@case("info")
def info_text_names_every_field_and_escapes_bytes():
    for entry in readable():
        result = qvt("info", src(entry["name"]))
        check(result.returncode == 0 and result.stderr == b"", "info %s: %r" % (entry["name"], result.stderr))
        text = result.stdout.decode("utf-8")  # valid UTF-8 whatever the file held
        lines = dict(l.split(":", 1) for l in text.splitlines() if not l.startswith("  "))
        expected = {"Encoding": entry["encoding"], "Planes": str(entry["nz"] * entry["nf"]), "Nx": str(entry["nx"]),
                    "Ny": str(entry["ny"]), "Nz": str(entry["nz"]), "Nf": str(entry["nf"]),
                    "IType": str(entry["itype"]), "Date": entry["date"], "Time": entry["time"], "UnitX": "um",
                    "LabelY": "down", "Attributes": "8"}
        for key, value in expected.items():
            check(lines.get(key, "").strip() == value, "info %s: %s is %r" % (entry["name"], key, lines.get(key)))
        check("  operator=Zo\\xEB \\\\ Lab\n" in text, "the Latin-1 byte is not shown as \\xEB: %r" % text)
        check("  sample=%s \u00b5-stage\n" % entry["name"] in text, "the UTF-8 text is not kept")
        check("_SCALE_X=0.25\\x0A-3\\x0Aum\\x0Aacross" in text, "control characters are not escaped on one line")


def text_line(key, value):
    return "%s:%s%s" % (key, " " * (12 - len(key)), value)


@case("info")
def info_text_lines_in_order():
    """The text form line by line: what the file is first, then the header in the
    structure's order, the count of pairs, and the pairs."""
    for entry in readable():
        result = qvt("info", src(entry["name"]))
        check(result.returncode == 0, "info %s: %r" % (entry["name"], result.stderr))
        lines = result.stdout.decode("utf-8").splitlines()
        expected = [text_line("Source", src(entry["name"])), text_line("Encoding", entry["encoding"]),
                    text_line("Planes", str(entry["nz"] * entry["nf"])),
                    text_line("IsFloat", "1 (float32 pixels)" if entry["isFloat"] else "0 (uint16 pixels)"),
                    text_line("IType", str(entry["itype"])), text_line("Grid", str(entry["grid"]))]
        expected += [text_line(k.capitalize(), str(entry[k])) for k in ("nx", "ny", "nz", "nf")]
        expected += [text_line("Scale" + a, "[%.9g; %.9g]" % tuple(entry["scale" + a][:2])) for a in "XYI"]
        expected += [text_line("Unit" + a, entry["scale" + a][2]) for a in "XYI"]
        expected += [text_line("Label" + a, entry["scale" + a][3]) for a in "XYI"]
        expected += [text_line("Date", entry["date"]), text_line("Time", entry["time"]), text_line("Attributes", "8")]
        check(lines[:len(expected)] == expected, "info %s: %r" % (entry["name"], lines[:len(expected)]))
        check(len(lines) == len(expected) + 8 and all(l.startswith("  ") for l in lines[len(expected):]),
              "info %s: the pairs %r" % (entry["name"], lines[len(expected):]))
    cut = qvt("info", src("blocks_cut"))
    check(cut.returncode == 0 and cut.stdout.decode("utf-8").endswith(
        text_line("Attributes", "1 (attribute pass ended early)") + "\n  kept=yes\n"), "cut blocks: %r" % cut.stdout)
    obj, = json.loads(qvt("info", "--json", src("blocks_cut")).stdout)
    check(list(obj.keys()) == STRUCTURE_KEYS and obj["Comment1"] == "" and obj["Comment2"] == "" and
          obj["Attributes"] == [{"name": "kept", "value": "yes"}], "cut blocks as JSON: %r" % obj)


@case("info")
def info_scales_as_the_shortest_float32_decimal():
    """0.05 as 0.05 and not as its widened double, in text, in JSON and in the
    TIFF description; NaN and the infinities as strings in JSON."""
    expected = {"ScaleX": [0.05, 0.1], "ScaleY": ["NaN", "Infinity"], "ScaleI": ["-Infinity", 3.4028235e38]}
    result = qvt("info", "--json", src("scale_odd"))
    check(result.returncode == 0, "info: %r" % result.stderr)
    check(b"[\n      0.05,\n      0.1\n    ]" in result.stdout, "not the shortest decimal: %r" % result.stdout)
    obj, = json.loads(result.stdout)
    check({k: obj[k] for k in expected} == expected, "JSON scales %r" % {k: obj[k] for k in expected})
    for value in (0.05, 0.1, 3.4028235e38):
        check(np.float32(repr(value)) == np.float32(value), "%r does not read back" % value)
    text = qvt("info", src("scale_odd")).stdout.decode("utf-8").splitlines()
    for line in (text_line("ScaleX", "[0.05; 0.1]"), text_line("ScaleY", "[NaN; Infinity]"),
                 text_line("ScaleI", "[-Infinity; 3.4028235e+38]")):
        check(line in text, "no line %r in %r" % (line, text))
    out = os.path.join(work("info_scales"), "odd.tif")
    check(qvt("convert", src("scale_odd"), "-o", out, "--tiff-flavor", "plain").returncode == 0, "convert")
    with tifffile.TiffFile(out) as tiff:
        description = json.loads(tiff.pages[0].description)
        check({k: description[k] for k in expected} == expected, "TIFF description %r" % description)
    help_text = qvt("--help").stdout
    check(b'"NaN", "Infinity" or "-Infinity"' in help_text, "the strings are not in --help")
    # Whole numbers written out, exponents only where they are shorter: the
    # text of each scale, and JSON's number, read back as the file's float32.
    text = qvt("info", src("scale_round")).stdout.decode("utf-8").splitlines()
    obj, = json.loads(qvt("info", "--json", src("scale_round")).stdout)
    table = {"ScaleX": ((100, "100"), (2, "2")), "ScaleY": ((1e10, "1e+10"), (1e-5, "1e-05")),
             "ScaleI": ((123456792, "123456792"), (-250, "-250"))}
    for key, pair in table.items():
        line = text_line(key, "[%s; %s]" % (pair[0][1], pair[1][1]))
        check(line in text, "no line %r in %r" % (line, text))
        for (written, shown), number in zip(pair, obj[key]):
            check(np.float32(shown) == np.float32(written) and np.float32(number) == np.float32(written) and
                  number == float(shown), "%s: %r and %r for the float32 of %r" % (key, shown, number, written))


@case("info")
def info_never_decodes_the_pixels():
    # A corrupt zlib stream and an image larger than the machine: info reads
    # both, convert refuses both.
    folder = work("info_pixels")
    for name, code in (("zlib_corrupt", 4), ("fail_huge", 5)):
        result = qvt("info", "--json", src(name))
        check(result.returncode == 0, "info %s: %r" % (name, result.stderr))
        converted = qvt("convert", src(name), "-o", os.path.join(folder, "out.tif"))
        check(converted.returncode == code, "convert %s gave %d" % (name, converted.returncode))
    check(json.loads(qvt("info", "--json", src("fail_huge")).stdout)[0]["Nx"] == 1 << 21, "huge Nx")
    pairs = json.loads(qvt("info", "--json", src("zlib_corrupt")).stdout)[0]["Attributes"]
    check(pairs == [{"name": "kept", "value": "yes"}], "the blocks after a corrupt stream: %r" % pairs)
    check(os.listdir(folder) == [], "left %s" % os.listdir(folder))


@case("info")
def info_text_of_several_files_keeps_each_failure_in_place():
    # The listings are buffered across files: a message must still stand
    # between the listings of the files before and after its own where both
    # streams are one, and the first failure gives the status.
    folder = work("info_several")
    missing = os.path.join(folder, "missing.qvt")
    paths = [src("u16_raw_3"), missing, src("zlib_corrupt"), src("fail_unsupported"), src("u16_raw_3")]
    alone = [qvt("info", p) for p in paths]
    merged = qvt("info", *paths, stderr=subprocess.STDOUT, stdout=subprocess.PIPE)
    expected, first = b"", True
    for single in alone:
        if single.returncode == 0:
            expected += (b"" if first else b"\n") + single.stdout
            first = False
        else:
            expected += single.stderr
    check([r.returncode for r in alone] == [0, 1, 0, 3, 0], "alone: %r" % [r.returncode for r in alone])
    check(merged.returncode == 1, "several: status %d" % merged.returncode)
    check(merged.stdout == expected, "several: %r" % merged.stdout[:400])
    split = qvt("info", *paths)
    check(split.stderr == alone[1].stderr + alone[3].stderr, "several, standard error: %r" % split.stderr)


@case("info")
def info_json_stays_valid_for_every_byte():
    payload = MANIFEST["allBytes"].encode("latin-1")
    for arguments in (["--json"], []):
        result = qvt("info", *arguments, src("all_bytes"))
        check(result.returncode == 0, "info: %r" % result.stderr)
        if arguments:
            value = json.loads(result.stdout.decode("ascii"))[0]["Attributes"][0]["value"]
            expected = payload.replace(b"\\", b"\\\\").decode("utf-8", errors="qvt_hex")
        else:
            line = [l for l in result.stdout.decode("utf-8").splitlines() if l.startswith("  all=")]
            check(len(line) == 1, "the pair is not on one line: %r" % line)
            value = line[0][len("  all="):]
            expected = "".join(c if (ord(c) >= 0x20 and ord(c) != 0x7F) else "\\x%02X" % ord(c)
                               for c in payload.replace(b"\\", b"\\\\").decode("utf-8", errors="qvt_hex"))
        check(value == expected, "escaped value %r" % value[-60:])
        check("\u20ac\U0001F600" in value and "\\xED\\xA0\\x80\\xC0\\xAF" in value, "valid kept, invalid escaped")
        check(unescape(value) == payload, "the bytes cannot be told back from %r" % value[-40:])


# ---- TIFF --------------------------------------------------------------------

def read_tiff(path, compression):
    """The pixels as tifffile gives them; Pillow (libtiff inside) decodes LZW
    and zstd, which tifffile leaves to a codec package Debian does not have."""
    if compression not in ("lzw", "zstd"):
        return tifffile.imread(path)
    image = Image.open(path)
    frames = []
    for k in range(image.n_frames):
        image.seek(k)
        frames.append(np.array(image))
    return frames[0] if len(frames) == 1 else np.stack(frames)


def check_tiff(path, entry, compression, planes=None, flavor="ome"):
    what = "%s (%s, %s)" % (os.path.basename(path), compression, flavor)
    expected = expected_pixels(entry)
    if planes is not None:
        expected = expected[[p - 1 for p in planes]]
    array = read_tiff(path, compression)
    shape = expected.shape if expected.shape[0] > 1 else expected.shape[1:]
    if flavor == "ome" and planes is None and compression not in ("lzw", "zstd"):
        # tifffile gives an OME file's T and Z as axes of their own.
        shape = tuple(n for n in (entry["nf"], entry["nz"]) if n > 1) + expected.shape[1:]
    same_values(array, expected.reshape(shape), what)
    # Flattened, the pages are the file's pixels in file order.
    same_values(np.ravel(array), np.ravel(expected), what + " flattened")
    with tifffile.TiffFile(path) as tiff:
        check_tiff_tags(tiff, entry, compression, planes, expected, what, flavor)


def check_tiff_tags(tiff, entry, compression, planes, expected, what, flavor):
    pages = tiff.pages
    check(not tiff.is_bigtiff, "%s: BigTIFF for a small file" % what)
    first = pages[0]
    tags = first.tags
    codes = {"none": 1, "deflate": 8, "lzw": 5, "zstd": 50000}
    check(tags["Compression"].value == codes[compression], "%s: compression tag %s" % (what, tags["Compression"].value))
    check(tags["SampleFormat"].value == (3 if entry["isFloat"] else 1), "%s: sample format" % what)
    check(tags["BitsPerSample"].value == (32 if entry["isFloat"] else 16), "%s: bits per sample" % what)
    check(first.imagewidth == entry["nx"] and first.imagelength == entry["ny"], "%s: page size" % what)
    check(tags["DateTime"].value == "2026:12:21 09:30:15", "%s: DateTime %r" % (what, tags["DateTime"].value))
    # 0.25 um per pixel across, 0.5 um down: 40000 and 20000 pixels per cm.
    check(tags["ResolutionUnit"].value == 3, "%s: resolution unit" % what)
    xres = tags["XResolution"].value
    yres = tags["YResolution"].value
    check(abs(xres[0] / xres[1] - 40000) < 1e-3 and abs(yres[0] / yres[1] - 20000) < 1e-3,
          "%s: resolution %s %s" % (what, xres, yres))
    pages_written = planes or list(range(1, expected.shape[0] + 1))
    if flavor == "plain":
        check(not tiff.is_ome and not tiff.is_imagej, "%s: plain is OME or ImageJ" % what)
        description = json.loads(first.description)
        check(description["Pages"] == pages_written, "%s: Pages" % what)
        check_structure({k: description[k] for k in STRUCTURE_KEYS}, entry, what + " description")
        return
    check(tiff.is_ome, "%s: not OME" % what)
    root = ome_root(first.description, what)
    values = ome_map(root)
    check(values["Pages"] == [",".join(map(str, pages_written))], "%s: Pages %r" % (what, values["Pages"]))
    for key in ("Nx", "Ny", "Nz", "Nf", "IsFloat", "IType"):
        check(values[key] == [str(entry[key.lower() if key != "IsFloat" else "isFloat"])], "%s: %s" % (what, key))
    check(values["Source"] == [src(entry["name"])] and values["Encoding"] == [entry["encoding"]], "%s: source" % what)
    series = tiff.series[0]
    check(int(np.prod(series.shape)) == expected.size, "%s: OME series shape %s" % (what, series.shape))
    check_ome_structure(root, len(pages_written), what)


@case("tiff")
def tiff_of_every_file_and_compression():
    folder = work("tiff_all")
    names = []
    for entry in readable():
        for compression in ("none", "deflate", "lzw", "zstd"):
            for flavor in ("ome", "plain"):
                out = os.path.join(folder, "%s_%s_%s.tif" % (entry["name"], compression, flavor))
                names.append(os.path.basename(out))
                flavor_option = ["--tiff-flavor", flavor] if flavor != "ome" else []  # ome by default
                result = qvt("convert", src(entry["name"]), "-o", out, "--compression", compression, *flavor_option)
                check(result.returncode == 0 and result.stderr == b"", "convert %s: %r" % (out, result.stderr))
                check_tiff(out, entry, compression, flavor=flavor)
    check(sorted(os.listdir(folder)) == sorted(names), "stray files")


def one_core():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


@case("tiff")
def tiff_deflate_strips_are_the_same_on_any_number_of_threads():
    """Deflate strips of 64 KiB, compressed on every core for one file, on one
    for one core or for each of several files at once: the same bytes, which
    libtiff (tiffcp) and tifffile decode to the uncompressed file's pixels."""
    folder = work("tiff_deflate")
    table = [("big_raw", 2048 * 2), ("f32_raw_3", None), ("u16_zlib_4", None)]
    for name, row_bytes in table:
        plain = os.path.join(folder, name + "_none.tif")
        check(qvt("convert", src(name), "-o", plain).returncode == 0, "%s: uncompressed" % name)
        runs = {}
        for how, extra, setup in (("threads", [], None), ("one core", [], one_core)):
            out = os.path.join(folder, "%s_%s.tif" % (name, how.replace(" ", "_")))
            result = qvt("convert", src(name), "-o", out, "--compression", "deflate", *extra, preexec_fn=setup)
            check(result.returncode == 0, "%s %s: %r" % (name, how, result.stderr))
            runs[how] = open(out, "rb").read()
        batch = os.path.join(folder, name + "_batch")
        result = qvt("convert", src(name), src("u16_raw_1"), "-o", batch, "-j", "2", "--compression", "deflate")
        check(result.returncode == 0, "%s -j 2: %r" % (name, result.stderr))
        runs["-j 2"] = open(os.path.join(batch, name + ".tif"), "rb").read()
        check(runs["threads"] == runs["one core"] == runs["-j 2"], "%s: the bytes depend on the threads" % name)

        out = os.path.join(folder, "%s_threads.tif" % name)
        expected = tifffile.imread(plain)
        same_values(tifffile.imread(out), expected, name + " deflate (tifffile)")
        with tifffile.TiffFile(out) as tiff:
            for page in tiff.pages:
                width_bytes = page.imagewidth * page.dtype.itemsize
                rows = max(1, min(page.imagelength, 65536 // width_bytes))
                check(page.rowsperstrip == rows and page.compression == 8 and page.predictor == 1,
                      "%s: %d rows per strip, compression %s, predictor %s" %
                      (name, page.rowsperstrip, page.compression, page.predictor))
                if row_bytes is not None:
                    check(page.rowsperstrip == 65536 // row_bytes, "%s: rows per strip %d" % (name, page.rowsperstrip))
        # libtiff's own decoder: tiffcp writes the pixels back uncompressed.
        back = os.path.join(folder, name + "_back.tif")
        result = subprocess.run(["tiffcp", "-c", "none", out, back], capture_output=True)
        check(result.returncode == 0 and result.stderr == b"", "tiffcp %s: %r" % (name, result.stderr))
        same_values(tifffile.imread(back), expected, name + " deflate (libtiff)")


def big_raw_pixels():
    """big_raw's pixels from the file itself: 16-bit, little-endian, stored raw
    past the 256-byte header."""
    return np.fromfile(src("big_raw"), dtype="<u2", offset=256).reshape(4, 2048, 2048)


def fault_environment(log, **settings):
    """qvt's environment with the fault library preloaded and QVT_FAULT_<NAME>
    set for each setting (injected_faults.c).  A sanitizer's runtime is let
    come after the library, and gives a null pointer for memory it refuses,
    as the C library does."""
    env = dict(os.environ, LD_PRELOAD=ARGS.faults, QVT_FAULT_LOG=log)
    for name, value in settings.items():
        env["QVT_FAULT_" + name.upper()] = str(value)
    for key, extra in (("ASAN_OPTIONS", "verify_asan_link_order=0:allocator_may_return_null=1"),
                       ("TSAN_OPTIONS", "allocator_may_return_null=1")):
        env[key] = ":".join(part for part in (os.environ.get(key, ""), extra) if part)
    return env


def own_lines(stderr):
    """qvt's lines of standard error, without a sanitizer's (==PID==...), which
    warns of each allocation it refuses."""
    return [line for line in stderr.decode().splitlines() if not line.startswith("==")]


def faults_made(log):
    """The faults the library made, by kind."""
    if not os.path.exists(log):
        return {}
    kinds = open(log).read().split()
    os.remove(log)
    return {kind: kinds.count(kind) for kind in set(kinds)}


def check_pages_by_tifffile_and_libtiff(path, expected, what):
    """Every page of a TIFF against the pixels, as tifffile decodes it and as
    libtiff does (tiffcp back to uncompressed)."""
    with tifffile.TiffFile(path) as tiff:
        check(len(tiff.pages) == len(expected), "%s: %d pages" % (what, len(tiff.pages)))
        for k, page in enumerate(tiff.pages):
            same_values(page.asarray(), expected[k], "%s page %d (tifffile)" % (what, k + 1))
    back = path + ".back.tif"
    result = subprocess.run(["tiffcp", "-c", "none", path, back], capture_output=True)
    check(result.returncode == 0 and result.stderr == b"", "tiffcp %s: %r" % (what, result.stderr))
    with tifffile.TiffFile(back) as tiff:
        for k, page in enumerate(tiff.pages):
            same_values(page.asarray(), expected[k], "%s page %d (libtiff)" % (what, k + 1))
    os.remove(back)


@case("tiff")
def tiff_deflate_strips_whole_whatever_threads_start():
    """Strip threads that cannot start (a process limit, which root never meets:
    made here by the fault library) leave their strips to the threads that
    did, down to this one alone: every page is the file's, read by tifffile
    and by libtiff, and the file is the same bytes as with every thread.  A
    thread without a compressor takes no strip; with no compressor at all, or
    no memory for a strip's bytes, the conversion fails with 5 and leaves
    nothing."""
    folder = work("tiff_deflate_faults")
    expected = big_raw_pixels()
    reference = os.path.join(folder, "reference.tif")
    check(qvt("convert", src("big_raw"), "-o", reference, "--compression", "deflate").returncode == 0, "reference")
    reference_bytes = open(reference, "rb").read()
    log = os.path.join(folder, "faults.log")
    # Starts that fail now and then (some helpers of a batch start, some not),
    # from some point on (the signal watcher and the page thread start, then
    # one strip helper, then none), or all; compressors for some threads only.
    table = [({"thread_every": 2}, "thread"), ({"thread_every": 3}, "thread"), ({"thread_every": 7}, "thread"),
             ({"threads_started": 0}, "thread"), ({"threads_started": 3}, "thread"),
             ({"compressors_made": 1}, "compressor")]
    for settings, kind in table:
        out = os.path.join(folder, "faults.tif")
        result = qvt("convert", src("big_raw"), "-o", out, "--compression", "deflate",
                     env=fault_environment(log, **settings))
        made = faults_made(log)
        check(result.returncode == 0 and result.stderr == b"", "%s: %d %r" % (settings, result.returncode,
                                                                              result.stderr))
        check(made.get(kind, 0) > 0, "%s: no %s fault was made (%s)" % (settings, kind, made))
        check_pages_by_tifffile_and_libtiff(out, expected, "%s" % settings)
        check(open(out, "rb").read() == reference_bytes, "%s: other bytes than with every thread" % settings)
        os.remove(out)
    for settings in ({"compressors_made": 0}, {"strip_bound": 1}):
        out = os.path.join(folder, "none.tif")
        result = qvt("convert", src("big_raw"), "-o", out, "--compression", "deflate",
                     env=fault_environment(log, **settings))
        check(faults_made(log), "%s: no fault was made" % settings)
        line = "qvt: %s: no memory: %s: the strips cannot be compressed (code 5)" % (src("big_raw"), out)
        check(result.returncode == 5 and own_lines(result.stderr) == [line], "%s: %d %r" % (
            settings, result.returncode, result.stderr[-300:]))
        check(sorted(os.listdir(folder)) == ["reference.tif"], "%s left %s" % (settings, os.listdir(folder)))


@case("tiff")
def tiff_planes_in_any_order_with_repeats():
    entries = {e["name"]: e for e in readable()}
    # The planes come from the reader in file order, each once: orders that
    # keep planes for later pages (reversed, repeated apart, interleaved) in
    # each encoding.
    table = [("u16_raw_3", "3,1,1", [3, 1, 1]), ("u16_raw_3", "2", [2]), ("u16_packed_6", "6-4,1", [6, 5, 4, 1]),
             ("u16_zlib_4", "4,2", [4, 2]), ("f32_raw_3", "1-3", [1, 2, 3]), ("f32_zlib_2", "2,2", [2, 2]),
             ("f32_itype2_2", "2", [2]), ("u16_raw_1", "1", [1]), ("u16_packed_6", "6-1", [6, 5, 4, 3, 2, 1]),
             ("u16_packed_6", "2,5,2,1,5,6,1", [2, 5, 2, 1, 5, 6, 1]), ("u16_zlib_4", "3,1,4,1,3", [3, 1, 4, 1, 3]),
             ("f32_zlib_2", "2,1,2", [2, 1, 2]), ("f32_raw_3", "1,3,1,3", [1, 3, 1, 3])]
    folder = work("tiff_planes")
    for name, text, planes in table:
        for flavor in ("ome", "plain"):
            out = os.path.join(folder, "%s_%s_%s.tif" % (name, text.replace(",", "_"), flavor))
            result = qvt("convert", src(name), "-o", out, "--planes", text, "--compression", "deflate",
                         "--tiff-flavor", flavor)
            check(result.returncode == 0, "convert %s --planes %s: %r" % (name, text, result.stderr))
            check_tiff(out, entries[name], "deflate", planes, flavor)


@case("tiff")
def tiff_without_blocks_has_no_date_or_resolution():
    folder = work("tiff_plain")
    expected = np.fromfile(os.path.join(ARGS.files, "plain.pixels"), dtype="<u2").reshape(6, 8)
    for flavor in ("ome", "plain", "imagej"):
        out = os.path.join(folder, "plain_%s.tif" % flavor)
        check(qvt("convert", src("plain"), "-o", out, "--tiff-flavor", flavor).returncode == 0, "convert")
        with tifffile.TiffFile(out) as tiff:
            tags = tiff.pages[0].tags
            check("DateTime" not in tags and "XResolution" not in tags, "date or resolution without blocks")
            description = tiff.pages[0].description
            if flavor == "plain":
                check(json.loads(description)["Attributes"] == [], "attributes")
            elif flavor == "ome":
                root = ome_root(description, "plain.tif")
                pixels = root.find("ome:Image/ome:Pixels", OME_NS)
                check(root.find("ome:Image/ome:AcquisitionDate", OME_NS) is None, "an acquisition date")
                check(not any(k.startswith("PhysicalSize") for k in pixels.attrib), "a physical size")
            else:
                check(set(tiff.imagej_metadata) == {"ImageJ", "slices", "frames", "hyperstack", "loop"},
                      "ImageJ keys %r" % tiff.imagej_metadata)
            same_values(tiff.asarray(), expected, "plain " + flavor)


@case("tiff")
def tiff_date_time_from_the_forms_qvt_reads():
    folder = work("tiff_dates")
    for name, expected in MANIFEST["dates"]:
        out = os.path.join(folder, name + ".tif")
        check(qvt("convert", src(name), "-o", out).returncode == 0, "convert %s" % name)
        with tifffile.TiffFile(out) as tiff:
            tags = tiff.pages[0].tags
            actual = tags["DateTime"].value if "DateTime" in tags else None
            check(actual == expected, "%s: DateTime %r, expected %r" % (name, actual, expected))


@case("tiff")
def tiff_resolution_from_length_units():
    folder = work("tiff_units")
    for name, per_cm in MANIFEST["units"]:
        out = os.path.join(folder, name + ".tif")
        check(qvt("convert", src(name), "-o", out).returncode == 0, "convert %s" % name)
        with tifffile.TiffFile(out) as tiff:
            tags = tiff.pages[0].tags
            if per_cm == 0:
                check("XResolution" not in tags and "YResolution" not in tags, "%s: a resolution" % name)
                continue
            check(tags["ResolutionUnit"].value == 3, "%s: unit" % name)
            for key in ("XResolution", "YResolution"):
                value = tags[key].value[0] / tags[key].value[1]
                check(abs(value / per_cm - 1) < 1e-6, "%s: %s %g, expected %g" % (name, key, value, per_cm))


# ---- TIFF flavours --------------------------------------------------------------

OME_URI = "http://www.openmicroscopy.org/Schemas/OME/2016-06"
OME_NS = {"ome": OME_URI}
# The units OME 2016-06 names for a length and for a time (UnitsLength,
# UnitsTime), those qvt can write among them.
OME_LENGTHS = {"km", "m", "dm", "cm", "mm", "\u00b5m", "nm", "\u00c5", "pm"}
OME_TIMES = {"h", "min", "s", "ms", "\u00b5s", "ns", "ps"}


def ome_root(description, what):
    import xml.etree.ElementTree as ET
    check(description.startswith('<?xml version="1.0" encoding="UTF-8"?>'), "%s: no XML declaration" % what)
    root = ET.fromstring(description.encode("utf-8"))
    check(root.tag == "{%s}OME" % OME_URI, "%s: root %s" % (what, root.tag))
    return root


def ome_map(root):
    """The MapAnnotation's pairs, each key with its values in order."""
    values = {}
    for m in root.findall("ome:StructuredAnnotations/ome:MapAnnotation/ome:Value/ome:M", OME_NS):
        values.setdefault(m.get("K"), []).append(m.text or "")
    return values


def tag_name(element):
    return element.tag.split("}")[1]


def check_ome_structure(root, pages, what):
    """What the OME 2016-06 schema asks of the elements qvt writes: every name
    in the OME namespace, the required attributes and their types, children in
    the schema's order, a TiffData and a Plane per page covering SizeZ x SizeT
    once each, and references that resolve."""
    for element in root.iter():
        check(element.tag.startswith("{%s}" % OME_URI), "%s: %s outside the OME namespace" % (what, element.tag))
    images = root.findall("ome:Image", OME_NS)
    check(len(images) == 1 and images[0].get("ID") == "Image:0", "%s: Image" % what)
    image = images[0]
    order = [tag_name(child) for child in image]
    check(order in (["AcquisitionDate", "Pixels", "AnnotationRef"], ["Pixels", "AnnotationRef"]),
          "%s: Image's children %s" % (what, order))
    date = image.find("ome:AcquisitionDate", OME_NS)
    if date is not None:
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", date.text), "%s: date %r" % (what, date.text))
    pixels = image.find("ome:Pixels", OME_NS)
    for key in ("ID", "DimensionOrder", "Type", "SizeX", "SizeY", "SizeZ", "SizeC", "SizeT"):
        check(key in pixels.attrib, "%s: Pixels has no %s" % (what, key))
    check(pixels.get("DimensionOrder") == "XYZTC" and pixels.get("Type") in ("uint16", "float"), "%s: order" % what)
    size = {axis: int(pixels.get("Size" + axis)) for axis in "XYZCT"}
    check(all(v >= 1 for v in size.values()) and size["C"] == 1, "%s: sizes %s" % (what, size))
    check(size["Z"] * size["T"] == pages, "%s: SizeZ x SizeT %s for %d pages" % (what, size, pages))
    for axis in "XYZ":
        if "PhysicalSize" + axis in pixels.attrib:
            check(float(pixels.get("PhysicalSize" + axis)) > 0, "%s: PhysicalSize%s" % (what, axis))
            check(pixels.get("PhysicalSize%sUnit" % axis) in OME_LENGTHS, "%s: unit of %s" % (what, axis))
    if "TimeIncrement" in pixels.attrib:
        check(pixels.get("TimeIncrementUnit") in OME_TIMES, "%s: TimeIncrementUnit" % what)
    children = [tag_name(child) for child in pixels]
    check(children == sorted(children, key=["Channel", "TiffData", "Plane"].index), "%s: Pixels' order" % what)
    channels = pixels.findall("ome:Channel", OME_NS)
    check(len(channels) == 1 and channels[0].get("ID") == "Channel:0:0", "%s: Channel" % what)
    data = pixels.findall("ome:TiffData", OME_NS)
    planes = pixels.findall("ome:Plane", OME_NS)
    check(len(data) == pages and len(planes) == pages, "%s: %d TiffData, %d Plane for %d pages" %
          (what, len(data), len(planes), pages))
    check([int(d.get("IFD")) for d in data] == list(range(pages)), "%s: IFDs" % what)
    places = [(int(d.get("FirstZ")), int(d.get("FirstT"))) for d in data]
    # XYZTC: z fastest, and the pages in that order.
    check(places == [(k % size["Z"], k // size["Z"]) for k in range(pages)], "%s: TiffData places" % what)
    check([(int(p.get("TheZ")), int(p.get("TheT"))) for p in planes] == places, "%s: Plane places" % what)
    for plane in planes:
        for key, value in plane.attrib.items():
            if key.startswith("Position") and not key.endswith("Unit") or key == "DeltaT":
                check(np.isfinite(float(value)), "%s: %s=%s" % (what, key, value))
            if key.endswith("Unit"):
                check(value in (OME_TIMES if key == "DeltaTUnit" else OME_LENGTHS), "%s: %s=%s" % (what, key, value))
    refs = [r.get("ID") for r in image.findall("ome:AnnotationRef", OME_NS)]
    ids = [a.get("ID") for a in root.findall("ome:StructuredAnnotations/ome:MapAnnotation", OME_NS)]
    check(refs == ids == ["Annotation:0"], "%s: annotation %s %s" % (what, refs, ids))
    return pixels


def xml_escaped(raw):
    """The text of bytes in qvt's OME-XML: qvt's escape (UTF-8 kept, other bytes
    and control characters as \\xHH, a backslash doubled), and the two
    non-characters U+FFFE and U+FFFF as their bytes, which XML cannot hold."""
    text = escaped(raw.decode("latin-1"))
    text = re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02X" % ord(m.group()), text)
    return text.replace("\ufffe", "\\xEF\\xBF\\xBE").replace("\uffff", "\\xEF\\xBF\\xBF")


def axis_pixels(name, dtype, nz, nf, ny, nx):
    data = np.fromfile(os.path.join(ARGS.files, name + ".pixels"), dtype=dtype)
    return data.reshape(nf, nz, ny, nx)


# What each axis file of make_cli_files must show: its sizes, the OME Pixels
# attributes, each page's Plane attributes (the file's planes in order), the
# acquisition date, and the ImageJ description's keys for 16-bit and float.
AXIS_FILES = {
    "axes_u16": {
        "dtype": "<u2", "nz": 2, "nf": 3, "ny": 5, "nx": 7,
        "pixels": {"PhysicalSizeX": "0.25", "PhysicalSizeXUnit": "\u00b5m", "PhysicalSizeY": "0.5",
                   "PhysicalSizeYUnit": "\u00b5m", "PhysicalSizeZ": "1.5", "PhysicalSizeZUnit": "\u00b5m",
                   "TimeIncrement": "0.1", "TimeIncrementUnit": "s"},
        "plane": lambda z, t: {"PositionX": -3.0, "PositionXUnit": "\u00b5m", "PositionY": 1.5,
                               "PositionYUnit": "\u00b5m", "PositionZ": 0.5 + 1.5 * z, "PositionZUnit": "\u00b5m",
                               "DeltaT": 0.1 * t, "DeltaTUnit": "s"},
        "date": "2026-12-21T09:30:15",
        "channel": "signal",
        "imagej": {"slices": 2, "frames": 3, "hyperstack": True, "unit": "\\u00B5m", "spacing": 1.5,
                   "xorigin": 12, "yorigin": -3, "zorigin": -1 / 3, "finterval": 0.1, "tunit": "s", "cf": 0,
                   "c0": 100, "c1": 2, "vunit": "mV", "loop": False},
        "resolution": (4.0, 2.0),
    },
    "axes_f32": {
        "dtype": "<f4", "nz": 2, "nf": 3, "ny": 4, "nx": 6,
        # Y in Latin-1 micrometres, Z in nanometres, T in milliseconds from 5.
        "pixels": {"PhysicalSizeX": "0.002", "PhysicalSizeXUnit": "mm", "PhysicalSizeY": "4",
                   "PhysicalSizeYUnit": "\u00b5m", "PhysicalSizeZ": "250", "PhysicalSizeZUnit": "nm",
                   "TimeIncrement": "40", "TimeIncrementUnit": "ms"},
        "plane": lambda z, t: {"PositionX": 1.25, "PositionXUnit": "mm", "PositionY": -8.0, "PositionYUnit": "\u00b5m",
                               "PositionZ": 250.0 * z, "PositionZUnit": "nm", "DeltaT": 5 + 40.0 * t,
                               "DeltaTUnit": "ms"},
        "date": None,
        "channel": "v",
        # One unit for ImageJ, X's: 4 um and 250 nm in mm.  No calibration
        # for float pixels, which ImageJ never calibrates.
        "imagej": {"slices": 2, "frames": 3, "hyperstack": True, "unit": "mm", "spacing": 0.00025,
                   "xorigin": -625, "yorigin": 2, "finterval": 40, "tunit": "ms", "loop": False},
        "resolution": (500.0, 250.0),
    },
    "axes_counts": {
        "dtype": "<u2", "nz": 1, "nf": 2, "ny": 3, "nx": 5,
        "pixels": {},
        # No length: the positions in OME's default unit, none named.
        "plane": lambda z, t: {"PositionX": 2.0, "PositionY": 0.0},
        "date": None,
        "channel": None,
        "imagej": {"slices": 1, "frames": 2, "hyperstack": True, "loop": False},
        "resolution": None,
    },
}


@case("flavor")
def ome_of_the_axis_files():
    """tifffile reads each as OME, with Z and T as the file has them, the
    physical sizes and units, a Plane per page at its position and time, and
    the pixels of each (z, t) where they belong."""
    folder = work("ome_axes")
    for name, want in AXIS_FILES.items():
        for compression in ("none", "deflate"):
            out = os.path.join(folder, "%s_%s.tif" % (name, compression))
            result = qvt("convert", src(name), "-o", out, "--compression", compression)
            check(result.returncode == 0 and result.stderr == b"", "convert %s: %r" % (name, result.stderr))
            what = os.path.basename(out)
            nz, nf = want["nz"], want["nf"]
            with tifffile.TiffFile(out) as tiff:
                check(tiff.is_ome and tiff.ome_metadata == tiff.pages[0].description, "%s: not OME" % what)
                series = tiff.series[0]
                axes = "".join(a for a, n in zip("TZ", (nf, nz)) if n > 1) + "YX"
                shape = tuple(n for n in (nf, nz) if n > 1) + (want["ny"], want["nx"])
                check(series.axes == axes and series.shape == shape, "%s: %s %s" % (what, series.axes, series.shape))
                expected = axis_pixels(name, want["dtype"], nz, nf, want["ny"], want["nx"])
                same_values(series.asarray(), expected.reshape(shape), what)
                # tifffile's own reading of the XML, then the elements themselves.
                parsed = tifffile.xml2dict(tiff.ome_metadata)["OME"]["Image"]["Pixels"]
                for key, value in want["pixels"].items():
                    actual = parsed.get(key)
                    check(actual == (value if key.endswith("Unit") else float(value)),
                          "%s: tifffile reads %s as %r, expected %r" % (what, key, actual, value))
                root = ome_root(tiff.pages[0].description, what)
            pixels = check_ome_structure(root, nz * nf, what)
            physical = {k: v for k, v in pixels.attrib.items() if k.startswith(("PhysicalSize", "TimeIncrement"))}
            check(physical == want["pixels"], "%s: %r" % (what, physical))
            for k, plane in enumerate(pixels.findall("ome:Plane", OME_NS)):
                attributes = {key: (value if key.endswith("Unit") else float(value))
                              for key, value in plane.attrib.items() if not key.startswith("The")}
                expected_plane = want["plane"](k % nz, k // nz)
                check(attributes.keys() == expected_plane.keys() and
                      all(v == expected_plane[key] if isinstance(v, str) else abs(v - expected_plane[key]) < 1e-9
                          for key, v in attributes.items()), "%s: Plane %d %r" % (what, k, attributes))
            date = root.find("ome:Image/ome:AcquisitionDate", OME_NS)
            check((date.text if date is not None else None) == want["date"], "%s: date" % what)
            channel = pixels.find("ome:Channel", OME_NS)
            check(channel.get("Name") == want["channel"], "%s: channel %r" % (what, channel.get("Name")))


@case("flavor")
def ome_structure_of_every_file():
    """Every readable file, the one with odd scales (NaN, infinities), every
    byte in a pair, and planes chosen in any order: the OME-XML holds what its
    schema asks, and tifffile reads its pages as the pixels of the planes."""
    folder = work("ome_every")
    table = [(e["name"], None) for e in readable()]
    table += [("scale_odd", None), ("all_bytes", None), ("plain", None), ("axes_counts", None),
              ("u16_packed_6", "6,1,2"), ("u16_packed_6", "3-6"), ("axes_u16", "4,1"), ("f32_itype2_2", "2")]
    for name, planes in table:
        out = os.path.join(folder, "%s_%s.tif" % (name, (planes or "all").replace(",", "_")))
        result = qvt("convert", src(name), "-o", out, *(["--planes", planes] if planes else []))
        check(result.returncode == 0, "convert %s: %r" % (name, result.stderr))
        with tifffile.TiffFile(out) as tiff:
            pages = len(tiff.pages)
            check(tiff.is_ome, "%s: not OME" % out)
            pixels = check_ome_structure(ome_root(tiff.pages[0].description, out), pages, out)
            check(int(pixels.get("SizeX")) == tiff.pages[0].imagewidth and
                  int(pixels.get("SizeY")) == tiff.pages[0].imagelength, "%s: SizeX, SizeY" % out)
            series = tiff.series[0]
            check(int(np.prod(series.shape)) == pages * tiff.pages[0].imagewidth * tiff.pages[0].imagelength,
                  "%s: series %s" % (out, series.shape))
            same_values(np.ravel(series.asarray()), np.ravel(tiff.asarray(key=range(pages))), out)
    scale_odd = os.path.join(folder, "scale_odd_all.tif")
    pixels = ome_root(tifffile.TiffFile(scale_odd).pages[0].description, "scale_odd").find("ome:Image/ome:Pixels",
                                                                                          OME_NS)
    # 0.05 um across: its shortest decimal; Y's NaN factor gives no size.
    check(pixels.get("PhysicalSizeX") == "0.05" and "PhysicalSizeY" not in pixels.attrib, "scale_odd sizes")


@case("flavor")
def ome_planes_that_are_not_a_grid():
    """--planes that are whole frames in z order keep Z and T (and the time
    increment only where the frames follow one another); any other choice is a
    series in T of single planes, each with its own z position and time."""
    folder = work("ome_planes")
    # (planes, SizeZ, SizeT, TimeIncrement, [(TheZ, TheT, PositionZ, DeltaT)])
    table = [("3-6", 2, 2, "0.1", [(0, 0, 0.5, 0.1), (1, 0, 2.0, 0.1), (0, 1, 0.5, 0.2), (1, 1, 2.0, 0.2)]),
             ("5,6,1,2", 2, 2, None, [(0, 0, 0.5, 0.2), (1, 0, 2.0, 0.2), (0, 1, 0.5, 0.0), (1, 1, 2.0, 0.0)]),
             ("4,1", 1, 2, None, [(0, 0, 2.0, 0.1), (0, 1, 0.5, 0.0)]),
             ("2,1", 1, 2, None, [(0, 0, 2.0, 0.0), (0, 1, 0.5, 0.0)]),
             ("1,1", 1, 2, None, [(0, 0, 0.5, 0.0), (0, 1, 0.5, 0.0)]),
             ("2", 1, 1, None, [(0, 0, 2.0, 0.0)])]
    expected = axis_pixels("axes_u16", "<u2", 2, 3, 5, 7).reshape(6, 5, 7)
    for planes, size_z, size_t, increment, places in table:
        out = os.path.join(folder, "axes_u16_%s.tif" % planes.replace(",", "_"))
        check(qvt("convert", src("axes_u16"), "-o", out, "--planes", planes).returncode == 0, "convert")
        with tifffile.TiffFile(out) as tiff:
            root = ome_root(tiff.pages[0].description, out)
            series = tiff.series[0]
            numbers = [p - 1 for p in parse_planes(planes)]
            same_values(series.asarray().reshape(-1, 5, 7), expected[numbers], out)
        pixels = check_ome_structure(root, len(places), out)
        check((int(pixels.get("SizeZ")), int(pixels.get("SizeT"))) == (size_z, size_t), "%s: sizes" % out)
        check(pixels.get("TimeIncrement") == increment, "%s: TimeIncrement %r" % (out, pixels.get("TimeIncrement")))
        check(("PhysicalSizeZ" in pixels.attrib) == (size_z == 2), "%s: PhysicalSizeZ" % out)
        actual = [(int(p.get("TheZ")), int(p.get("TheT")), float(p.get("PositionZ")), float(p.get("DeltaT")))
                  for p in pixels.findall("ome:Plane", OME_NS)]
        check(len(actual) == len(places) and all(a[:2] == e[:2] and abs(a[2] - e[2]) < 1e-9 and
                                                 abs(a[3] - e[3]) < 1e-9 for a, e in zip(actual, places)),
              "%s: planes %r" % (out, actual))
        check(ome_map(root)["Pages"] == [",".join(str(p + 1) for p in numbers)], "%s: Pages" % out)


def parse_planes(text):
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        a, b = int(first), int(last or first)
        out += list(range(a, b + 1)) if a <= b else list(range(a, b - 1, -1))
    return out


@case("flavor")
def ome_map_annotation_keeps_every_byte():
    """The listing's fields and every pair, XML's specials (<, &, quotes, ]]>)
    escaped by the XML and read back as they were, bytes that are not UTF-8,
    control characters and U+FFFF as \\xHH: unescaped, each value is the
    file's bytes."""
    folder = work("ome_texts")
    pairs = {
        "axes_counts": [(b"<key&>", b"v"), (b"nonchar", b"\xef\xbf\xbfend"), (b"tab", b"a\tb\x01"),
                        (b"bytes", b"\xff\xfeok\xc3"), (b"note", b"<a href=\"x\">&amp; 'q' ]]></a>")],
        "all_bytes": [(b"all", MANIFEST["allBytes"].encode("latin-1"))],
        "u16_raw_1": [(b"_COMMENT", b"made by make_cli_files"), (b"sample", b"u16_raw_1 \xc2\xb5-stage"),
                      (b"operator", b"Zo\xeb \\ Lab")],
    }
    for name, expected in pairs.items():
        out = os.path.join(folder, name + ".tif")
        check(qvt("convert", src(name), "-o", out).returncode == 0, "convert %s" % name)
        root = ome_root(tifffile.TiffFile(out).pages[0].description, out)
        elements = root.findall("ome:StructuredAnnotations/ome:MapAnnotation/ome:Value/ome:M", OME_NS)
        items = [(m.get("K"), m.text or "") for m in elements]
        keys = [k for k, _ in items]
        listed = info_json(name)[0]
        fields = [k for k in listed if k != "Attributes"]
        # The listing's fields in its order, the pairs where its Attributes are.
        at = keys.index(fields[fields.index("Time")])
        check(keys[:at + 1] == fields[:fields.index("Time") + 1], "%s: keys %r" % (name, keys))
        check(keys[-1] == "Pages", "%s: Pages last" % name)
        for key, value in items:
            if key in listed and key != "Attributes" and not isinstance(listed[key], list):
                check(value == xml_escaped(unescape(str(listed[key])) if isinstance(listed[key], str)
                                           else str(listed[key]).encode()),
                      "%s: %s=%r, listing %r" % (name, key, value, listed[key]))
        found = [(unescape(k), unescape(v)) for k, v in items]
        for pair in expected:
            check(pair in found, "%s: pair %r not kept: %r" % (name, pair, found))
            check((xml_escaped(pair[0]), xml_escaped(pair[1])) in items, "%s: %r not escaped as qvt does" % (name, pair))
        check(all(not re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]", k + v) for k, v in items),
              "%s: a character XML cannot hold" % name)


@case("flavor")
def ome_acquisition_date_from_the_forms_qvt_reads():
    """AcquisitionDate where the TIFF's DateTime is (both from the same forms of
    Date and Time), as an xsd:dateTime; none where the date is no valid one."""
    folder = work("ome_dates")
    for name, tiff_date in MANIFEST["dates"]:
        out = os.path.join(folder, name + ".tif")
        check(qvt("convert", src(name), "-o", out).returncode == 0, "convert %s" % name)
        date = ome_root(tifffile.TiffFile(out).pages[0].description, out).find("ome:Image/ome:AcquisitionDate", OME_NS)
        expected = None if tiff_date is None else tiff_date[:4] + "-" + tiff_date[5:7] + "-" + tiff_date[8:10] + \
            "T" + tiff_date[11:]
        check((date.text if date is not None else None) == expected, "%s: %r, expected %r" %
              (name, date.text if date is not None else None, expected))


@case("flavor")
def ome_of_more_pages_than_plane_elements():
    """16385 pages, one more than the OME-XML names a Plane for: one TiffData
    maps them all, and tifffile still reads 16385 frames of the file's pixels."""
    out = os.path.join(work("ome_many"), "many.tif")
    check(qvt("convert", src("axes_many"), "-o", out).returncode == 0, "convert")
    with tifffile.TiffFile(out) as tiff:
        root = ome_root(tiff.pages[0].description, out)
        check(len(tiff.pages[0].description) < 4 << 20, "a description of %d bytes" % len(tiff.pages[0].description))
        series = tiff.series[0]
        check(series.axes == "TYX" and series.shape == (16385, 1, 2), "series %s %s" % (series.axes, series.shape))
        same_values(series.asarray(), axis_pixels("axes_many", "<u2", 1, 16385, 1, 2).reshape(16385, 1, 2), out)
    pixels = root.find("ome:Image/ome:Pixels", OME_NS)
    data = pixels.findall("ome:TiffData", OME_NS)
    check(pixels.get("SizeT") == "16385" and pixels.get("SizeZ") == "1", "sizes")
    check(len(data) == 1 and data[0].attrib == {"IFD": "0", "PlaneCount": "16385"}, "TiffData %r" % data)
    check(pixels.findall("ome:Plane", OME_NS) == [], "Plane elements")


@case("flavor")
def imagej_description_and_resolution():
    """tifffile reads the imagej flavour as an ImageJ hyperstack: TZYX as the
    file's Z and T, its keys, and 1 / pixel size as the resolution with no unit
    (ImageJ's convention); images= only where the pages are compressed, as
    ImageJ reads uncompressed pages as one block when it is there."""
    folder = work("imagej_tifffile")
    for name, want in AXIS_FILES.items():
        for compression in ("none", "deflate"):
            out = os.path.join(folder, "%s_%s.tif" % (name, compression))
            result = qvt("convert", src(name), "-o", out, "--tiff-flavor", "imagej", "--compression", compression)
            check(result.returncode == 0 and result.stderr == b"", "convert %s: %r" % (name, result.stderr))
            what = os.path.basename(out)
            with tifffile.TiffFile(out) as tiff:
                check(tiff.is_imagej and not tiff.is_ome, "%s: not ImageJ" % what)
                metadata = dict(tiff.imagej_metadata)
                check(metadata.pop("ImageJ") == "1.11a", "%s: version" % what)
                images = metadata.pop("images", None)
                check(images == (None if compression == "none" else want["nz"] * want["nf"]), "%s: images" % what)
                check(metadata.keys() == want["imagej"].keys() and
                      all(metadata[k] == v if not isinstance(v, float) else abs(metadata[k] - v) < 1e-12
                          for k, v in want["imagej"].items()), "%s: %r" % (what, metadata))
                nz, nf = want["nz"], want["nf"]
                series = tiff.series[0]
                shape = tuple(n for n in (nf, nz) if n > 1) + (want["ny"], want["nx"])
                check(series.shape == shape, "%s: shape %s" % (what, series.shape))
                same_values(series.asarray(), axis_pixels(name, want["dtype"], nz, nf, want["ny"],
                                                          want["nx"]).reshape(shape), what)
                tags = tiff.pages[0].tags
                if want["resolution"] is None:
                    check("XResolution" not in tags and "YResolution" not in tags, "%s: a resolution" % what)
                else:
                    check(tags["ResolutionUnit"].value == 1, "%s: resolution unit" % what)
                    for key, value in zip(("XResolution", "YResolution"), want["resolution"]):
                        actual = tags[key].value[0] / tags[key].value[1]
                        check(abs(actual / value - 1) < 1e-6, "%s: %s %g" % (what, key, actual))


@case("flavor")
def tiff_flavor_for_png_is_a_usage_error():
    folder = work("flavor_png")
    result = qvt("convert", src("u16_raw_1"), "-o", os.path.join(folder, "x.png"), "--tiff-flavor", "ome")
    check(result.returncode == 64 and b"--tiff-flavor" in result.stderr and os.listdir(folder) == [],
          "status %d %r" % (result.returncode, result.stderr))
    result = qvt("convert", src("u16_raw_1"), "-o", os.path.join(folder, "x.tif"), "--tiff-flavor", "bioformats")
    check(result.returncode == 64 and os.listdir(folder) == [], "an unknown flavour: %d" % result.returncode)
    help_text = qvt("convert", "--help").stdout.decode()
    for words in ("--tiff-flavor", "ome (default)", "TIFF FLAVOURS", "imagej    an ImageJ hyperstack", "plain     the",
                  "x = offset + factor * i", "z fastest", "SizeZ = 1"):
        check(words in help_text, "--help does not say %r" % words)


# ---- ImageJ, headless ------------------------------------------------------------

IMAGEJ_JAR = "/usr/share/java/ij.jar"


def imagej_checker():
    """The folder of ImageJCheck.class, compiled here; None without java,
    javac or ImageJ."""
    javac, java = shutil.which("javac"), shutil.which("java")
    if not (javac and java and os.path.exists(IMAGEJ_JAR)):
        return None
    folder = work("imagej_class")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ImageJCheck.java")
    result = subprocess.run([javac, "-cp", IMAGEJ_JAR, "-d", folder, source], capture_output=True, timeout=300)
    check(result.returncode == 0, "javac: %s" % result.stderr.decode("utf-8", "replace"))
    return folder


def imagej_open(classes, path):
    result = subprocess.run(["java", "-Djava.awt.headless=true", "-cp", IMAGEJ_JAR + os.pathsep + classes,
                             "ImageJCheck", path], capture_output=True, timeout=300)
    check(result.returncode == 0, "ImageJ cannot open %s: %s" % (path, result.stdout + result.stderr))
    facts, raw, values = {}, [], []
    for line in result.stdout.decode("ascii").splitlines():
        if line.startswith("raw "):
            raw.append([float(v) for v in line.split()[1:]])
        elif line.startswith("value "):
            values.append([float(v) for v in line.split()[1:]])
        else:
            key, _, value = line.partition("=")
            facts[key] = value.encode("ascii").decode("unicode_escape")
    return facts, np.array(raw), np.array(values)


@case("imagej")
def imagej_opens_the_imagej_flavour():
    """ImageJ 1.53 itself, headless: the true pixel size, origin, Z spacing and
    frame interval in the file's units, the value unit and straight line of
    ScaleI for 16-bit pixels, slices = Nz and frames = Nf, and every pixel of
    every (z, t) where it belongs, compressed or not."""
    classes = imagej_checker()
    if classes is None:
        print("skip: java, javac or %s is missing (tools/install-deps installs imagej and "
              "default-jdk-headless)" % IMAGEJ_JAR)
        return
    folder = work("imagej_open")
    # name: (unit, width, height, depth, x, y, z origin, interval, time unit, value unit, function, c0, c1)
    table = {
        "axes_u16": ("\u00b5m", 0.25, 0.5, 1.5, 12.0, -3.0, -1 / 3, 0.1, "s", "mV", 0, 100.0, 2.0),
        # Float: ImageJ keeps no calibration function for 32-bit images.
        "axes_f32": ("mm", 0.002, 0.004, 0.00025, -625.0, 2.0, 0.0, 40.0, "ms", "Gray Value", 20, 0.0, 1.0),
        "axes_counts": ("pixel", 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, "sec", "Gray Value", 20, 0.0, 1.0),
    }
    for name, (unit, width, height, depth, x0, y0, z0, interval, tunit, vunit, function, c0, c1) in table.items():
        want = AXIS_FILES[name]
        expected = axis_pixels(name, want["dtype"], want["nz"], want["nf"], want["ny"], want["nx"])
        expected = expected.reshape(want["nz"] * want["nf"], -1).astype(np.float64)
        for compression in ("none", "deflate"):
            out = os.path.join(folder, "%s_%s.tif" % (name, compression))
            check(qvt("convert", src(name), "-o", out, "--tiff-flavor", "imagej", "--compression",
                      compression).returncode == 0, "convert %s" % name)
            facts, raw, values = imagej_open(classes, out)
            what = os.path.basename(out)
            check(facts["unit"] == unit and facts["timeUnit"] == tunit and facts["valueUnit"] == vunit,
                  "%s: units %r" % (what, facts))
            numbers = {"pixelWidth": width, "pixelHeight": height, "pixelDepth": depth, "xOrigin": x0,
                       "yOrigin": y0, "zOrigin": z0, "frameInterval": interval}
            for key, value in numbers.items():
                check(abs(float(facts[key]) - value) < 1e-9 * max(1, abs(value)),
                      "%s: %s %s, expected %r" % (what, key, facts[key], value))
            check(int(facts["function"]) == function, "%s: function %s" % (what, facts["function"]))
            check((int(facts["slices"]), int(facts["frames"]), int(facts["channels"])) ==
                  (want["nz"], want["nf"], 1), "%s: slices %s frames %s" % (what, facts["slices"], facts["frames"]))
            check(int(facts["bitDepth"]) == (32 if want["dtype"] == "<f4" else 16), "%s: bit depth" % what)
            check(raw.shape == expected.shape and np.array_equal(raw, expected), "%s: ImageJ's pixels differ" % what)
            check(np.allclose(values, c0 + c1 * expected, rtol=1e-6), "%s: calibrated values differ" % what)
    # Planes that are no grid: one frame each.
    out = os.path.join(folder, "axes_u16_planes.tif")
    check(qvt("convert", src("axes_u16"), "-o", out, "--tiff-flavor", "imagej", "--planes", "4,1").returncode == 0,
          "convert --planes")
    facts, raw, _ = imagej_open(classes, out)
    expected = axis_pixels("axes_u16", "<u2", 2, 3, 5, 7).reshape(6, -1)[[3, 0]]
    check((facts["slices"], facts["frames"]) == ("1", "2") and np.array_equal(raw, expected),
          "--planes 4,1: %s slices, %s frames" % (facts["slices"], facts["frames"]))


# The macro the README gives for a script: File > Open's own code (open()),
# then what ImageJ made of the file.
IMAGEJ_MACRO = """\
open(getArgument());
getDimensions(width, height, channels, slices, frames);
getVoxelSize(pixelWidth, pixelHeight, pixelDepth, unit);
Stack.getUnits(x, y, z, time, value);
print(getTitle() + ": " + width + " x " + height + " pixels, " + slices + " slices, " + frames + " frames");
print("voxel: " + pixelWidth + " x " + pixelHeight + " x " + pixelDepth + " " + unit);
print("frame interval: " + Stack.getFrameInterval() + " " + time);
Stack.setPosition(1, 2, 3);
getRawStatistics(count, mean, min, max);
print("slice 2 of frame 3: pixels up to " + max + ", " + calibrate(max) + " " + value);
"""


@case("imagej")
def imagej_macro_opens_the_imagej_flavour():
    """The README's macro, run by ImageJ's -batch on a display of its own
    (xvfb-run: ImageJ 1.53t's -batch builds its menus, which needs one, even
    where it shows no window), opens the file as File > Open does: the
    hyperstack's sizes, its calibration, and the largest pixel of the last
    frame's second slice with its calibrated value."""
    xvfb_run, java = shutil.which("xvfb-run"), shutil.which("java")
    if not (xvfb_run and java and os.path.exists(IMAGEJ_JAR)):
        print("skip: xvfb-run, java or %s is missing (tools/install-deps installs xvfb, imagej and "
              "default-jdk-headless)" % IMAGEJ_JAR)
        return
    folder = work("imagej_macro")
    macro = os.path.join(folder, "show.ijm")
    with open(macro, "w") as out:
        out.write(IMAGEJ_MACRO)
    image = os.path.join(folder, "axes_u16.tif")
    check(qvt("convert", src("axes_u16"), "-o", image, "--tiff-flavor", "imagej", "--compression",
              "deflate").returncode == 0, "convert axes_u16")
    result = subprocess.run([xvfb_run, "-a", java, "-Dsun.stdout.encoding=UTF-8", "-jar", IMAGEJ_JAR, "-batch",
                             macro, image], capture_output=True, timeout=300)
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    check(result.returncode == 0 and len(lines) == 4, "ImageJ's -batch: %r %r" % (lines, result.stderr[-2000:]))
    pixel = int(axis_pixels("axes_u16", "<u2", 2, 3, 5, 7)[2, 1].max())
    numbers = re.fullmatch(r"slice 2 of frame 3: pixels up to (\d+), ([0-9.]+) mV", lines[3])
    check(lines[:3] == ["axes_u16.tif: 7 x 5 pixels, 2 slices, 3 frames", "voxel: 0.25 x 0.5 x 1.5 \u00b5m",
                        "frame interval: 0.1 s"] and numbers is not None and int(numbers.group(1)) == pixel and
          abs(float(numbers.group(2)) - (100 + 2 * pixel)) < 1e-3, "the macro printed %r" % lines)
    # With no display at all: the README's command, Java running the checker's source file as it is.
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ImageJCheck.java")
    result = subprocess.run([java, "-Djava.awt.headless=true", "-cp", IMAGEJ_JAR, source, image], capture_output=True,
                            timeout=300)
    facts = result.stdout.decode("ascii", "replace").splitlines()
    check(result.returncode == 0 and {"opened=true", "slices=2", "frames=3", "pixelDepth=1.5"} <= set(facts),
          "java %s: %r %r" % (os.path.basename(source), facts[:20], result.stderr[-2000:]))


# ---- PNG ---------------------------------------------------------------------

def png_values(path):
    image = Image.open(path)
    check(image.mode in ("I", "I;16"), "%s: mode %s" % (path, image.mode))
    return image, np.array(image).astype(np.int64)


@case("png")
def png_of_every_16_bit_file():
    folder = work("png_words")
    for entry in (e for e in readable() if not e["isFloat"]):
        expected = expected_pixels(entry)
        out = os.path.join(folder, entry["name"] + ".png")
        result = qvt("convert", src(entry["name"]), "-o", out)
        check(result.returncode == 0 and result.stderr == b"", "convert %s: %r" % (entry["name"], result.stderr))
        planes = expected.shape[0]
        names = [out] if planes == 1 else [os.path.join(folder, "%s_p%04d.png" % (entry["name"], k + 1))
                                           for k in range(planes)]
        for k, name in enumerate(names):
            check(os.path.exists(name), "%s missing" % name)
            image, values = png_values(name)
            check(values.shape == (entry["ny"], entry["nx"]), "%s: size" % name)
            check(np.array_equal(values, expected[k].astype(np.int64)), "%s: values" % name)
            for key in ("Date", "Time", "Attributes", "Description", "Source", "Plane"):
                check(key in image.text, "%s: no %s text" % (name, key))
            check(image.text["Date"] == "21.12.26" and image.text["Time"] == "09:30:15", "%s: date" % name)
            check(image.text["Plane"] == "%d of %d" % (k + 1, planes), "%s: plane %r" % (name, image.text["Plane"]))
            check("operator=Zo\\xEB \\\\ Lab\n" in image.text["Attributes"], "%s: attributes" % name)
            check(json.loads(image.text["Description"])["Pages"] == list(range(1, planes + 1)), "Pages")
            check("dpi" in image.info, "%s: no physical size" % name)
        if planes > 1:
            check(not os.path.exists(out), "%s written besides the planes" % out)


@case("png")
def png_of_floats_needs_a_mapping():
    folder = work("png_floats")
    for entry in (e for e in readable() if e["isFloat"]):
        out = os.path.join(folder, entry["name"] + ".png")
        refused = qvt("convert", src(entry["name"]), "-o", out)
        check(refused.returncode == 64 and b"--scale" in refused.stderr, "float PNG: %r" % refused.stderr)
        check(os.listdir(folder) == [], "a file after the refusal: %s" % os.listdir(folder))
    for entry in (e for e in readable() if e["isFloat"]):
        out = os.path.join(folder, entry["name"] + ".png")
        result = qvt("convert", src(entry["name"]), "-o", out, "--scale", "-2.5,4")
        check(result.returncode == 0, "--scale: %r" % result.stderr)
        check(b"mapped" in result.stdout, "no word that values were mapped: %r" % result.stdout)
        expected = expected_pixels(entry).astype(np.float64)
        with np.errstate(invalid="ignore"):
            mapped = (expected + 2.5) / 6.5 * 65535.0
            mapped = np.where(np.isnan(mapped), 0, np.clip(np.floor(mapped + 0.5), 0, 65535))
        planes = expected.shape[0]
        names = [out] if planes == 1 else [os.path.join(folder, "%s_p%04d.png" % (entry["name"], k + 1))
                                           for k in range(planes)]
        for k, name in enumerate(names):
            image, values = png_values(name)
            check(np.array_equal(values, mapped[k].astype(np.int64)), "%s: mapped values" % name)
            check("-2.5 to 0 and 4 to 65535" in image.text.get("Value mapping", ""), "%s: mapping text" % name)


@case("png")
def png_mapping_note_escapes_the_name():
    """The note on standard output names the input as failure lines do: control
    bytes as \\xHH, so that a name cannot move the cursor or end the line."""
    folder = work("png_note")
    name = os.path.join(os.path.abspath(folder), "a\nb\x1b[2Jc.qvt")
    os.symlink(os.path.abspath(src("f32_raw_1")), name)
    result = qvt("convert", name, "-o", os.path.join(folder, "o.png"), "--scale", "0,1")
    expected = "qvt: %s: float values mapped to 16 bits, 0 to 0 and 1 to 65535\n" % (
        name.replace("\n", "\\x0A").replace("\x1b", "\\x1B"))
    check(result.returncode == 0 and result.stdout == expected.encode(), "note %r" % result.stdout)


@case("png")
def png_page_names_of_two_inputs_collide():
    """s.qvt (3 planes) writes s_p0001.png, which is also the output of
    s_p0001.qvt (1 plane): the later input of the list is refused while planning,
    with or without --force, and the earlier one is written whole."""
    folder = work("png_collide")
    inputs = os.path.join(folder, "in")
    os.mkdir(inputs)
    many, one = os.path.join(inputs, "s.qvt"), os.path.join(inputs, "s_p0001.qvt")
    os.symlink(os.path.abspath(src("u16_raw_3")), many)
    os.symlink(os.path.abspath(src("u16_raw_1")), one)
    planes = expected_pixels(next(e for e in readable() if e["name"] == "u16_raw_3"))
    single = expected_pixels(next(e for e in readable() if e["name"] == "u16_raw_1"))
    table = [([many, one], [], one, "its output %s is also a page of %s", planes[0]),
             ([one, many], ["--force"], many, "its page %s is also the output of %s", single[0])]
    for k, (order, extra, refused, message, first_page) in enumerate(table):
        out = os.path.join(folder, "o%d" % k)
        result = qvt("convert", *order, "-o", out, "--format", "png", *extra)
        page = os.path.join(out, "s_p0001.png")
        expected = "qvt: %s: %s (code 73)\n" % (refused, message % (page, order[0]))
        check(result.returncode == 73 and result.stderr.decode("utf-8") == expected,
              "%r: %d %r" % (order, result.returncode, result.stderr))
        written = ["s_p0001.png", "s_p0002.png", "s_p0003.png"] if order[0] == many else ["s_p0001.png"]
        check(sorted(os.listdir(out)) == written, "%r: %s" % (order, os.listdir(out)))
        check(np.array_equal(png_values(page)[1], first_page.astype(np.int64)), "%r: s_p0001.png" % order)
    # One plane of s.qvt: its output is s.png, and no name is shared.
    out = os.path.join(folder, "planes")
    result = qvt("convert", many, one, "-o", out, "--format", "png", "--planes", "1")
    check(result.returncode == 0 and sorted(os.listdir(out)) == ["s.png", "s_p0001.png"], "one plane: %r %s" % (
        result.stderr, os.listdir(out) if os.path.isdir(out) else None))


@case("png")
def png_pages_past_the_descriptors_kept_get_named_temporaries():
    """Under a low limit of descriptors, the pages past those kept open for
    unnamed files go through named temporaries: the set is whole either way."""
    folder = work("png_descriptors")
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (10, 10))
    out = os.path.join(folder, "m.png")
    result = qvt("convert", src("u16_packed_6"), "-o", out, preexec_fn=few_descriptors)
    check(result.returncode == 0, "convert: %r" % result.stderr)
    expected = expected_pixels(next(e for e in readable() if e["name"] == "u16_packed_6"))
    check(sorted(os.listdir(folder)) == ["m_p%04d.png" % k for k in range(1, 7)], "names %s" % os.listdir(folder))
    for k in range(6):
        check(np.array_equal(png_values(os.path.join(folder, "m_p%04d.png" % (k + 1)))[1], expected[k]),
              "page %d" % (k + 1))


def entry_of(name):
    return next(e for e in readable() if e["name"] == name)


def page_source(path, sources):
    """Which of `sources` (name: pixels of each page, from 1) a page holds: its
    own number's pixels, bit for bit; None for none of them."""
    number = int(re.fullmatch(r".*_p(\d{4,})\.png", path).group(1))
    values = png_values(path)[1]
    for name, pixels in sources.items():
        if number <= len(pixels) and np.array_equal(values, pixels[number - 1]):
            return name
    return None


def check_whole_set(folder, stem, name, pixels, what, others=()):
    """folder holds the pages of one set of `name` and nothing else (but `others`)."""
    pages = ["%s_p%04d.png" % (stem, k) for k in range(1, len(pixels) + 1)]
    check(sorted(os.listdir(folder)) == sorted(pages + list(others)), "%s: %s" % (what, sorted(os.listdir(folder))))
    for page in pages:
        check(page_source(os.path.join(folder, page), {name: pixels}) == name, "%s: %s" % (what, page))


@case("png")
def png_force_replaces_the_whole_set():
    """--force replaces an older set whole: its pages past the new set's last,
    or its one page, go; never another input's output; a page of the older
    set that is not a regular file refuses the set (73) and changes nothing.
    Of two runs with --force at once (each naming its pages slowly, through the
    fault library, so that their commits overlap), one set wins whole."""
    folder = work("png_force_set")
    six, four = expected_pixels(entry_of("u16_packed_6")), expected_pixels(entry_of("u16_zlib_4"))
    out = os.path.join(folder, "o.png")
    steps = [("u16_packed_6", [], ["o_p%04d.png" % k for k in range(1, 7)]),
             ("u16_zlib_4", [], ["o_p%04d.png" % k for k in range(1, 5)]),
             ("u16_zlib_4", ["--planes", "2"], ["o.png"]),
             ("u16_zlib_4", ["--planes", "1,2"], ["o_p0001.png", "o_p0002.png"])]
    for name, extra, names in steps:
        result = qvt("convert", src(name), "-o", out, "--force", *extra)
        check(result.returncode == 0, "%s %r: %r" % (name, extra, result.stderr))
        check(sorted(os.listdir(folder)) == names, "%s %r: %s" % (name, extra, sorted(os.listdir(folder))))
    check(np.array_equal(png_values(os.path.join(folder, "o_p0002.png"))[1], four[1]), "the last set's pages")

    # An older page that is not a regular file: nothing of the set changes.
    shutil.rmtree(folder)
    os.makedirs(folder)
    check(qvt("convert", src("u16_packed_6"), "-o", out).returncode == 0, "the older set")
    os.remove(os.path.join(folder, "o_p0006.png"))
    os.mkfifo(os.path.join(folder, "o_p0006.png"))
    result = qvt("convert", src("u16_zlib_4"), "-o", out, "--force")
    check(result.returncode == 73 and b"o_p0006.png is not a regular file" in result.stderr, "FIFO: %r" %
          result.stderr)
    for k in range(1, 6):
        check(page_source(os.path.join(folder, "o_p%04d.png" % k), {"six": six}) == "six", "page %d replaced" % k)

    # In a folder of several inputs, s_p0006.png is the output of s_p0006.qvt,
    # not an older page of s.qvt's set.
    inputs = os.path.join(folder, "inputs")
    os.makedirs(inputs)
    os.symlink(os.path.abspath(src("u16_zlib_4")), os.path.join(inputs, "s.qvt"))
    os.symlink(os.path.abspath(src("u16_raw_1")), os.path.join(inputs, "s_p0006.qvt"))
    many = os.path.join(folder, "many")
    os.makedirs(many)
    open(os.path.join(many, "s_p0005.png"), "wb").write(b"older")
    result = qvt("convert", os.path.join(inputs, "s.qvt"), os.path.join(inputs, "s_p0006.qvt"), "-o", many,
                 "--format", "png", "--force", "-j", "2")
    check(result.returncode == 0, "folder: %r" % result.stderr)
    check_whole_set(many, "s", "four", four, "folder", others=["s_p0006.png"])

    # Two runs at once: one that names its pages slowly, and one that starts
    # as the first is in the middle of its commit, or so, and overtakes it
    # where nothing keeps it out.  Four pages each, so that only an
    # interleaving of the two commits could mix them.
    race = os.path.join(folder, "race")
    os.makedirs(race)
    log = os.path.join(folder, "faults.log")
    for delay in (0.005, 0.01, 0.02, 0.03, 0.045):
        slow = subprocess.Popen([ARGS.qvt, "convert", src("u16_packed_6"), "--planes", "1-4", "-o",
                                 os.path.join(race, "r.png"), "--force"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=fault_environment(log, link_delay_us=10000))
        time.sleep(delay)
        fast = subprocess.Popen([ARGS.qvt, "convert", src("u16_zlib_4"), "-o", os.path.join(race, "r.png"), "--force"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for run in (slow, fast):
            run.wait(timeout=60)
            check(run.returncode == 0, "%g s apart: %d %r" % (delay, run.returncode, run.stderr.read()))
            run.stderr.close()
        pages = sorted(os.listdir(race))
        sources = {page_source(os.path.join(race, page), {"six": six, "four": four}) for page in pages}
        check(len(sources) == 1 and None not in sources, "%g s apart: a mixed set %s of %s" % (delay, pages, sources))
        winner = sources.pop()
        check_whole_set(race, "r", winner, six[:4] if winner == "six" else four, "%g s apart" % delay)
    faults_made(log)


@case("png")
def png_planes_numbered_by_page():
    folder = work("png_planes")
    out = os.path.join(folder, "sel.png")
    result = qvt("convert", src("u16_packed_6"), "-o", out, "--planes", "5,2")
    check(result.returncode == 0, "convert: %r" % result.stderr)
    expected = expected_pixels(next(e for e in readable() if e["name"] == "u16_packed_6"))
    check(sorted(os.listdir(folder)) == ["sel_p0001.png", "sel_p0002.png"], "names %s" % os.listdir(folder))
    for page, plane in ((1, 5), (2, 2)):
        image, values = png_values(os.path.join(folder, "sel_p%04d.png" % page))
        check(np.array_equal(values, expected[plane - 1]), "page %d is not plane %d" % (page, plane))
        check(image.text["Plane"] == "%d of 6" % plane, "Plane text %r" % image.text["Plane"])
    # Pages whose planes come out of file order and again, zlib as packed.
    for name, planes in (("u16_zlib_4", [4, 1, 4, 2]), ("u16_packed_6", [3, 6, 3, 1])):
        out = os.path.join(work("png_planes_" + name), "o.png")
        result = qvt("convert", src(name), "-o", out, "--planes", ",".join(map(str, planes)))
        check(result.returncode == 0, "convert %s: %r" % (name, result.stderr))
        expected = expected_pixels(next(e for e in readable() if e["name"] == name))
        for page, plane in enumerate(planes, 1):
            image, values = png_values(os.path.join(os.path.dirname(out), "o_p%04d.png" % page))
            check(np.array_equal(values, expected[plane - 1]), "%s page %d is not plane %d" % (name, page, plane))
            check(json.loads(image.text["Description"])["Pages"] == planes, "%s Pages" % name)


# ---- exit statuses -----------------------------------------------------------

def failure_lines(result):
    return [l for l in result.stderr.decode("utf-8").splitlines() if l]


@case("status")
def status_of_each_reader_code():
    folder = work("status_codes")
    fifo = os.path.join(folder, "fifo.qvt")
    os.mkfifo(fifo)
    table = [(os.path.join(folder, "missing.qvt"), 1), (folder, 1), (fifo, 1), ("/dev/zero", 1)]
    table += [(src(f["name"]), f["code"]) for f in MANIFEST["failures"]]
    for command in ("info", "convert"):
        for path, code in table:
            out = os.path.join(folder, "out.tif")
            arguments = [command, path] + (["-o", out] if command == "convert" else [])
            started = time.monotonic()
            if command == "info" and path == src("fail_huge"):
                code = 0  # the header alone is sound: only its pixels cannot be had
            result = qvt(*arguments, timeout=20)
            check(time.monotonic() - started < 10, "%s %s took too long" % (command, path))
            check(result.returncode == code, "%s %s: status %d, expected %d" % (command, path, result.returncode,
                                                                                 code))
            lines = failure_lines(result)
            if code == 0:
                continue
            check(len(lines) == 1 and lines[0].startswith("qvt: %s: " % path) and
                  lines[0].endswith("(code %d)" % code), "%s %s: %r" % (command, path, lines))
            check(not os.path.exists(out), "%s %s left an output" % (command, path))
    huge = qvt("convert", src("fail_huge"), "-o", os.path.join(folder, "huge.tif"))
    check(b"needs 68719476736 bytes" in huge.stderr, "the size is not in %r" % huge.stderr)
    check(sorted(os.listdir(folder)) == ["fifo.qvt"], "left %s" % os.listdir(folder))


@case("status")
def status_line_of_each_failure():
    """The whole line of each failure: the reader's words, and what qvt adds to
    them (why a file cannot be opened, the sizes, the number of planes)."""
    folder = work("status_lines")
    fifo = os.path.join(folder, "fifo.qvt")
    os.mkfifo(fifo)
    sock = os.path.join(folder, "socket.qvt")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock)
    missing = os.path.join(folder, "missing.qvt")
    out = os.path.join(folder, "out.tif")
    table = [(missing, [], "cannot open: No such file or directory", 1),
             (folder, [], "cannot open: is a folder", 1),
             (fifo, [], "cannot open: is a FIFO, not a regular file", 1),
             ("/dev/zero", [], "cannot open: is a device, not a regular file", 1),
             (sock, [], "cannot open: is a socket, not a regular file", 1),
             (src("fail_header"), [], "invalid header: shorter than 256 bytes, a negative size, or sizes whose "
                                      "pixels no buffer can hold", 2),
             (src("fail_unsupported"), [], "not supported: a reserved word, pack mode or image type this reader does "
                                           "not know, or packed float pixels", 3),
             (src("fail_data"), [], "invalid data: pixel data missing, short or malformed, or an image larger than "
                                    "the file's bytes can fill", 4),
             (src("fail_stream"), [], "compressed pixel data end before the image is full", 5),
             (src("zlib_overfull"), [], "bad compressed stream: it holds more pixels than the image", 5),
             (src("u16_raw_3"), ["--planes", "4"], "no such plane: the file has 3 plane(s)", 64)]
    for path, extra, message, code in table:
        result = qvt("convert", path, "-o", out, *extra)
        expected = "qvt: %s: %s (code %d)\n" % (path, message, code)
        check(result.returncode == code and result.stderr.decode("utf-8") == expected,
              "%s: status %d, %r; expected %r" % (path, result.returncode, result.stderr, expected))
    huge = qvt("convert", src("fail_huge"), "-o", out)
    check(re.fullmatch(r"qvt: %s: no memory: the image needs 68719476736 bytes, more than the machine's [1-9][0-9]* "
                       r"bytes of memory \(code 5\)\n" % re.escape(src("fail_huge")), huge.stderr.decode("utf-8")),
          "huge: %r" % huge.stderr)
    listener.close()
    check(sorted(os.listdir(folder)) == ["fifo.qvt", "socket.qvt"], "left %s" % os.listdir(folder))


@case("status")
def status_of_a_fault_met_after_pages_were_written_leaves_nothing():
    """Files whose fault the reader meets in a later plane, or after the last
    one: pages have been written by then, and the run still ends with the read's
    own status and line and leaves no output and no temporary file, whatever
    the format, the planes and the number of workers."""
    invalid = ("invalid data: pixel data missing, short or malformed, or an image larger than the file's bytes "
               "can fill", 4)
    faults = [("late_zlib_corrupt", invalid),
              ("late_zlib_cut", ("compressed pixel data end before the image is full", 5)),
              ("late_zlib_overfull", ("bad compressed stream: it holds more pixels than the image", 5))]
    outputs = [("o.tif", []), ("o.tif", ["--compression", "deflate"]), ("o.png", []), ("o.tif", ["--planes", "4,1"]),
               ("o.png", ["--planes", "1,2"]), ("o.tif", ["--planes", "2,1,1"])]
    folder = work("status_late")
    # Planes of 64 x 48, and of 1024 x 512, whose pages are written on a
    # thread beside the reader's.
    faults += [(name + "_wide", fault) for name, fault in faults]
    for name, (message, code) in faults:
        for out, extra in outputs:
            result = qvt("convert", src(name), "-o", os.path.join(folder, out), *extra)
            expected = "qvt: %s: %s (code %d)\n" % (src(name), message, code)
            check(result.returncode == code and result.stderr.decode("utf-8") == expected,
                  "%s %s %r: %d %r" % (name, out, extra, result.returncode, result.stderr))
            check(os.listdir(folder) == [], "%s %s %r left %s" % (name, out, extra, os.listdir(folder)))
    # Several files at once: the sound one is written whole, the others leave nothing.
    inputs = [src(name) for name, _ in faults] + [src("u16_zlib_4")]
    for fmt in ("tiff", "png"):
        out = os.path.join(folder, "many_" + fmt)
        result = qvt("convert", *inputs, "-o", out, "-j", "4", "--format", fmt)
        check(result.returncode == 4 and len(failure_lines(result)) == len(faults),
              "-j 4 %s: %d %r" % (fmt, result.returncode, result.stderr))
        written = ["u16_zlib_4.tif"] if fmt == "tiff" else ["u16_zlib_4_p%04d.png" % k for k in range(1, 5)]
        check(sorted(os.listdir(out)) == written, "-j 4 %s: %s" % (fmt, os.listdir(out)))


@case("status")
def status_64_for_bad_usage():
    folder = work("status_usage")
    out = os.path.join(folder, "o.tif")
    table = [[], ["bogus"], ["info"], ["convert", src("u16_raw_1")], ["convert", "-o", out],
             ["convert", src("u16_raw_1"), "-o", out, "--format", "gif"],
             ["convert", src("u16_raw_1"), "-o", out, "--compression", "jpeg"],
             ["convert", src("u16_raw_1"), "-o", out, "--format", "1"],  # the names only, not the enum's numbers
             ["convert", src("u16_raw_1"), "-o", out, "--compression", "2"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "0"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "1,,2"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "x"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "1-99999999999"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", ""],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "1,"],
             ["convert", src("f32_raw_1"), "-o", os.path.join(folder, "o.png"), "--scale", "-1e308,1e308"],
             ["convert", src("f32_raw_1"), "-o", os.path.join(folder, "o.png"), "--scale", "0,inf"],
             ["convert", src("f32_raw_1"), "-o", os.path.join(folder, "o.png"), "--scale", "nan,1"],
             ["convert", src("u16_raw_1"), "-o", out, "--planes", "2"],   # one plane only
             ["convert", src("u16_raw_3"), "-o", out, "--planes", "4"],
             ["convert", src("u16_raw_1"), "-o", out, "-j", "0"],
             ["convert", src("u16_raw_1"), "-o", out, "--scale", "1,2"],
             ["convert", src("u16_raw_1"), "-o", os.path.join(folder, "o.png"), "--compression", "lzw"],
             ["convert", src("f32_raw_1"), "-o", os.path.join(folder, "o.png"), "--scale", "2,1"],
             ["convert", src("f32_raw_1"), "-o", os.path.join(folder, "o.png")],
             ["info", "--frobnicate", src("u16_raw_1")]]
    for arguments in table:
        result = qvt(*arguments)
        check(result.returncode == 64, "%r: status %d" % (arguments, result.returncode))
        check(result.stderr != b"", "%r: no message" % arguments)
    check(os.listdir(folder) == [], "left %s" % os.listdir(folder))


@case("status")
def status_64_names_what_is_wrong_with_a_name():
    """A file name with a leading dash, "-" and the empty name: one line that
    says what went wrong, and nothing written."""
    folder = work("status_names")
    out = os.path.join(folder, "o.tif")
    dash = "no option of this name; a file whose name starts with a dash goes after -- (qvt info -- -dash.qvt)"
    table = [(["info", "-dash.qvt"], "qvt: -dash.qvt: " + dash),
             (["convert", "-dash.qvt", "-o", out], "qvt: -dash.qvt: " + dash),
             (["info", "-"], 'qvt: -: the input "-" is not standard input or output: qvt reads and writes named '
                             'files (./- for a file of that name)'),
             (["convert", src("u16_raw_1"), "-o", "-"], 'qvt: -: the output "-" is not standard input or output: '
                                                        'qvt reads and writes named files (./- for a file of that '
                                                        'name)'),
             (["convert", src("u16_raw_1"), "-o", ""], "qvt: (empty name): the output is an empty name")]
    for arguments, line in table:
        result = qvt(*arguments)
        check(result.returncode == 64 and result.stderr.decode("utf-8") == line + " (code 64)\n",
              "%r: %d %r" % (arguments, result.returncode, result.stderr))
    shutil.copy(src("u16_raw_1"), os.path.join(folder, "-dash.qvt"))
    result = qvt("info", "--", "-dash.qvt", cwd=folder)
    check(result.returncode == 0, "after --: %r" % result.stderr)
    check(os.listdir(folder) == ["-dash.qvt"], "left %s" % os.listdir(folder))


def meminfo(key):
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


@case("status")
def status_5_for_a_plane_larger_than_the_memory_available():
    """The run's memory budget counts what a conversion holds, one plane (and a
    small workspace), not the whole image: a plane that fits the machine's
    memory but not what is available is refused, naming both sizes, before any
    pixel is decoded; as many bytes in planes that each fit are read (and fail
    here on their stream, which the file does not hold)."""
    available, physical = meminfo("MemAvailable"), os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    if ARGS.maker is None or physical - available < (1 << 29):
        return  # no room between the two on this machine
    line = 2 * 65536
    lines = ((available + physical) // 2) // line
    folder = work("status_budget")
    path = os.path.join(folder, "unfilled.qvt")
    for nz, ny, code in ((1, lines, 5), (lines // 1024, 1024, 4)):
        made = subprocess.run([ARGS.maker, "--unfilled-zlib", "65536", str(ny), str(nz), path], capture_output=True)
        check(made.returncode == 0, "make: %r" % made.stderr)
        result = qvt("convert", path, "-o", os.path.join(folder, "o.tif"))
        text = result.stderr.decode("utf-8")
        check(result.returncode == code, "%d planes: status %d, %r" % (nz, result.returncode, text))
        if code == 5:
            match = re.fullmatch(r"qvt: %s: no memory: the image needs ([0-9]+) bytes, more than the [1-9][0-9]* "
                                 r"bytes of memory available to this run \(MemAvailable when it began\) \(code 5\)\n"
                                 % re.escape(path), text)
            check(match and 0 <= int(match.group(1)) - ny * line <= (64 << 20), "one plane: %r" % text)
        else:
            check(text.startswith("qvt: %s: invalid data: " % path), "planes that fit: %r" % text)
        os.remove(path)
        check(os.listdir(folder) == [], "left %s" % os.listdir(folder))
    check(b"MemAvailable" in qvt("--help").stdout, "the budget is not told in --help")


@case("status")
def status_0_for_help_and_version():
    version = qvt("--version")
    check(version.returncode == 0 and version.stdout == b"qvt 1.1.0\noutput formats: tiff png\n",
          "version %r" % version.stdout)
    for arguments in (["--help"], ["info", "--help"], ["convert", "--help"]):
        result = qvt(*arguments)
        check(result.returncode == 0, "%r: %d" % (arguments, result.returncode))
        for word in (b"EXIT STATUS", b"73", b"74", b"64", b"--force" if arguments[0] == "convert" else b"info"):
            check(word in result.stdout, "%r: no %r in the help" % (arguments, word))
    named = qvt("convert", "--help").stdout
    check(b"--format TEXT:{tiff,png} " in named and b"--compression TEXT:{none,deflate,zstd,lzw}\n" in named,
          "the names of --format and --compression: %r" % named)
    refused = qvt("convert", src("u16_raw_1"), "-o", "x.tif", "--format", "gif")
    check(refused.stderr == b"--format: gif not in {tiff,png}\nRun with --help for more information.\n",
          "refused --format: %r" % refused.stderr)


@case("status")
def status_73_and_no_overwrite_without_force():
    folder = work("status_force")
    for out in (os.path.join(folder, "x.tif"), os.path.join(folder, "x.png")):
        open(out, "wb").write(b"keep me")
        result = qvt("convert", src("u16_raw_1"), "-o", out)
        check(result.returncode == 73 and b"--force" in result.stderr, "%s: %d %r" % (out, result.returncode,
                                                                                      result.stderr))
        check(open(out, "rb").read() == b"keep me", "%s was overwritten" % out)
        result = qvt("convert", src("u16_raw_1"), "-o", out, "--force")
        check(result.returncode == 0, "--force: %r" % result.stderr)
        check(open(out, "rb").read() != b"keep me", "--force did not replace %s" % out)
    # One page of a set exists: no page is written.
    open(os.path.join(folder, "m_p0002.png"), "wb").write(b"keep")
    result = qvt("convert", src("u16_raw_3"), "-o", os.path.join(folder, "m.png"))
    check(result.returncode == 73, "set: %d" % result.returncode)
    check(not os.path.exists(os.path.join(folder, "m_p0001.png")), "a page of a refused set")
    # A folder where the output would go, a folder that cannot be made, a
    # path under a regular file.
    os.mkdir(os.path.join(folder, "d.tif"))
    table = [os.path.join(folder, "d.tif", "sub", "o.tif"), os.path.join(folder, "x.tif", "o.tif")]
    for out in table:
        result = qvt("convert", src("u16_raw_1"), "-o", out)
        check(result.returncode == 73, "%s: %d %r" % (out, result.returncode, result.stderr))
    result = qvt("convert", src("u16_raw_1"), src("u16_raw_3"), "-o", os.path.join(folder, "x.tif", "sub"))
    check(result.returncode == 73, "folder under a file: %d" % result.returncode)
    # Two inputs of the same name into one folder.
    other = os.path.join(folder, "other")
    os.mkdir(other)
    shutil.copy(src("u16_raw_1"), os.path.join(other, "u16_raw_1.qvt"))
    result = qvt("convert", src("u16_raw_1"), os.path.join(other, "u16_raw_1.qvt"), "-o", os.path.join(folder, "o"))
    check(result.returncode == 73 and len(failure_lines(result)) == 1, "same names: %r" % result.stderr)
    check(os.listdir(os.path.join(folder, "o")) == ["u16_raw_1.tif"], "same names wrote %s" %
          os.listdir(os.path.join(folder, "o")))
    check(not any(n.startswith(".") for n in os.listdir(folder)), "temporary files left")


@case("status")
def status_73_for_a_target_is_told_before_the_pixels_are_read():
    """A missing output folder, or an output or PNG page that exists without
    --force, is told before any pixel is decoded: for files whose pixel data
    fail in a later plane the status is 73, not the data's own."""
    folder = work("status_targets_first")
    missing = os.path.join(folder, "missing")
    page = os.path.join(folder, "o_p0002.png")
    table = [([os.path.join(missing, "o.tif")], "cannot create a file in %s: No such file or directory" % missing),
             ([os.path.join(missing, "o.png")], "cannot create a file in %s: No such file or directory" % missing),
             ([os.path.join(folder, "o.png")], "%s exists (use --force to replace it)" % page),
             ([os.path.join(folder, "o.png"), "--planes", "1,2"], "%s exists (use --force to replace it)" % page)]
    for name in ("late_zlib_corrupt", "late_zlib_cut_wide"):
        for arguments, message in table:
            open(page, "wb").write(b"keep")
            result = qvt("convert", src(name), "-o", *arguments)
            check(result.returncode == 73 and result.stderr.decode() == "qvt: %s: %s (code 73)\n" % (
                src(name), message), "%s %r: %d %r" % (name, arguments, result.returncode, result.stderr))
            check(os.listdir(folder) == ["o_p0002.png"] and open(page, "rb").read() == b"keep",
                  "%s %r: left %s" % (name, arguments, os.listdir(folder)))


@case("status")
def status_73_for_what_force_never_replaces():
    """The input itself (by any name) and anything that is not a regular file;
    for a set of pages, every page is checked before the first is replaced."""
    folder = work("status_force_never")
    keep = os.path.join(folder, "keep.qvt")
    shutil.copy(src("u16_raw_1"), keep)
    os.link(keep, os.path.join(folder, "hard.tif"))
    fifo = os.path.join(folder, "fifo.tif")
    os.mkfifo(fifo)
    os.symlink(keep, os.path.join(folder, "link.tif"))
    table = [(keep, "keep.qvt is the input itself: --force never replaces it"),
             (os.path.join(folder, "hard.tif"), "hard.tif is the input itself: --force never replaces it"),
             (fifo, "fifo.tif is not a regular file: --force replaces regular files only"),
             (os.path.join(folder, "link.tif"), "link.tif is not a regular file: --force replaces regular files only")]
    original = open(keep, "rb").read()
    for out, message in table:
        result = qvt("convert", keep, "-o", out, "--force")
        expected = "qvt: %s: %s (code 73)\n" % (keep, os.path.join(folder, message))
        check(result.returncode == 73 and result.stderr.decode("utf-8") == expected,
              "%s: %d %r" % (out, result.returncode, result.stderr))
    check(open(keep, "rb").read() == original and stat.S_ISFIFO(os.stat(fifo).st_mode), "replaced")
    # An old set whose third page is now a FIFO: the first two stay as they were.
    pages = [os.path.join(folder, "set_p%04d.png" % k) for k in (1, 2)]
    for page in pages:
        open(page, "wb").write(b"old")
    os.mkfifo(os.path.join(folder, "set_p0003.png"))
    result = qvt("convert", src("u16_raw_3"), "-o", os.path.join(folder, "set.png"), "--force")
    check(result.returncode == 73 and b"set_p0003.png is not a regular file" in result.stderr, "set: %r" %
          result.stderr)
    check(all(open(page, "rb").read() == b"old" for page in pages), "an old page was replaced")
    check(sorted(os.listdir(folder)) == ["fifo.tif", "hard.tif", "keep.qvt", "link.tif", "set_p0001.png",
                                         "set_p0002.png", "set_p0003.png"], "left %s" % os.listdir(folder))


def limit_file_size(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@case("status")
def status_74_for_a_write_error_leaves_nothing():
    folder = work("status_write")
    for out, extra in ((os.path.join(folder, "big.tif"), []), (os.path.join(folder, "big.png"), []),
                       (os.path.join(folder, "big_d.tif"), ["--compression", "deflate"])):
        result = qvt("convert", src("big_raw"), "-o", out, *extra, preexec_fn=limit_file_size(1 << 20))
        check(result.returncode == 74, "%s: %d %r" % (out, result.returncode, result.stderr))
        # The system's reason and the output, not libpng's "Write Error" or
        # libtiff's last words.
        written = out if not out.endswith(".png") else out[:-4] + "_p0001.png"  # big_raw has 4 planes
        expected = "qvt: %s: write error: %s: File too large (code 74)\n" % (src("big_raw"), written)
        check(result.stderr.decode("utf-8") == expected, "message %r" % result.stderr)
        check(os.listdir(folder) == [], "%s left %s" % (out, os.listdir(folder)))


@case("status")
def status_5_for_memory_an_address_space_limit_refuses():
    """Under ulimit -v, what a conversion cannot have (the reader's plane,
    libtiff's or libpng's buffers, a strip thread, its compressor or its
    bytes) ends it with 5 and leaves nothing, or it goes on with what it has
    and every pixel is right: never a write error (74), an exception out of a
    thread (134) or a wrong page."""
    def limited(mib):
        def apply():
            resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
        return apply
    if qvt("--version", preexec_fn=limited(20)).returncode != 0:
        return  # a sanitizer's shadow memory alone passes the limit
    folder = work("status_address_space")
    expected = big_raw_pixels()
    # zstd and PNG compress on one thread: one page of them is enough.
    few = [20, 40, 60, 100, 300]
    table = [("o.tif", ["--compression", "deflate"], few + [80, 150, 200, 250, 400, 500, 700]),
             ("o.tif", ["--compression", "zstd", "--planes", "2"], few), ("o.png", ["--planes", "2"], few)]
    statuses = set()
    for name, extra, limits in table:
        pages = expected[1:2] if "--planes" in extra else expected
        for mib in limits:
            out = os.path.join(folder, name)
            result = qvt("convert", src("big_raw"), "-o", out, *extra, preexec_fn=limited(mib))
            what = "%s %s under %d MiB" % (name, extra, mib)
            statuses.add(result.returncode)
            if result.returncode == 5:
                check(re.fullmatch(r"qvt: %s: no memory[^\n]*\(code 5\)\n" % re.escape(src("big_raw")),
                                   result.stderr.decode()), "%s: %r" % (what, result.stderr))
                check(os.listdir(folder) == [], "%s left %s" % (what, os.listdir(folder)))
                continue
            check(result.returncode == 0 and result.stderr == b"", "%s: %d %r" % (what, result.returncode,
                                                                                   result.stderr[-300:]))
            if name.endswith(".png"):
                check(np.array_equal(png_values(out)[1], pages[0]), "%s: the page's pixels" % what)
            else:
                same_values(read_tiff(out, extra[1]), pages if len(pages) > 1 else pages[0], what)
            shutil.rmtree(folder)
            os.makedirs(folder)
    check(statuses == {0, 5}, "statuses %s: the limits do not span what the conversion needs" % statuses)


@case("status")
def status_of_the_first_failure_and_every_file_tried():
    folder = work("status_many")
    names = ["u16_raw_1", "fail_data", "u16_zlib_1", "fail_header", "f32_raw_1"]
    result = qvt("convert", *[src(n) for n in names], os.path.join(folder, "none.qvt"), "-o", folder, "-j", "1")
    check(result.returncode == 4, "status %d" % result.returncode)
    lines = failure_lines(result)
    check(len(lines) == 3, "lines %r" % lines)
    check(lines[0].endswith("(code 4)") and lines[1].endswith("(code 2)") and lines[2].endswith("(code 1)"),
          "lines %r" % lines)
    check(sorted(os.listdir(folder)) == ["f32_raw_1.tif", "u16_raw_1.tif", "u16_zlib_1.tif"],
          "outputs %s" % os.listdir(folder))


def float_copies(folder, count):
    """Links to f32_raw_1 under other names: each gets a mapping note on stdout."""
    copies = []
    for k in range(count):
        copy = os.path.join(folder, "fl%d.qvt" % k)
        os.symlink(os.path.abspath(src("f32_raw_1")), copy)
        copies.append(copy)
    return copies


@case("status")
def status_74_for_a_standard_output_that_fails():
    """A closed pipe and a full device on standard output: every output is still
    complete, nothing temporary is left, and the run ends with 74 and one line."""
    folder = work("status_stdout")
    copies = float_copies(folder, 8)
    for target in ("pipe", "/dev/full"):
        out = os.path.join(folder, "out_" + target.replace("/", "_"))
        arguments = ["convert", *copies, "-o", out, "--format", "png", "--scale", "-1000,1000", "-j", "4"]
        if target == "pipe":
            read_end, write_end = os.pipe()
            os.close(read_end)
            result = qvt(*arguments, stdout=write_end, stderr=subprocess.PIPE)
            os.close(write_end)
        else:
            with open(target, "wb") as full:
                result = qvt(*arguments, stdout=full, stderr=subprocess.PIPE)
        reason = "Broken pipe" if target == "pipe" else "No space left on device"
        check(result.returncode == 74, "%s: status %d, %r" % (target, result.returncode, result.stderr))
        check(result.stderr == ("qvt: (standard output): write error: %s (code 74)\n" % reason).encode(),
              "%s: %r" % (target, result.stderr))
        check(sorted(os.listdir(out)) == sorted("fl%d.png" % k for k in range(8)), "%s: %s" % (target,
                                                                                             os.listdir(out)))
    for arguments in (["info", src("u16_raw_1")], ["info", "--json", src("u16_raw_1")]):
        with open("/dev/full", "wb") as full:
            result = qvt(*arguments, stdout=full, stderr=subprocess.PIPE)
        check(result.returncode == 74 and b"No space left on device (code 74)" in result.stderr,
              "%r to /dev/full: %d %r" % (arguments, result.returncode, result.stderr))


# ---- the file changing while it is read ------------------------------------------

EVENTS = ("chmod", "touch", "append", "rewrite", "rename", "truncate")
FILE_CHANGED = ("file changed while it was read: its size, time of change or inode is not what it was when it was "
                "opened")


def event_environment(path, log, event="none", after_read=0):
    """qvt's environment with the file-events library preloaded
    (tests/support/file_events.c): `event` done to `path` after its
    `after_read`-th positioned read, and every read of it logged."""
    env = dict(os.environ, LD_PRELOAD=ARGS.events, QVT_EVENT_FILE=path, QVT_EVENT=event,
               QVT_EVENT_AFTER_READ=str(after_read), QVT_EVENT_LOG=log)
    env["ASAN_OPTIONS"] = ":".join(part for part in (os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0")
                                   if part)
    return env


def logged(log):
    """The library's lines, and the log emptied for the next run."""
    if not os.path.exists(log):
        return []
    lines = open(log).read().splitlines()
    os.remove(log)
    return lines


@case("events")
def every_file_event_during_a_read_gives_the_one_verdict():
    """chmod, touch -m, an append, a rewrite in place of the same size that
    sets mtime back, a rename over the file and a truncation, each done in
    the middle of a read (after the first positioned read of the file and
    after its last), fail qvt info and every kind of conversion with code 4,
    the file changed, and leave no output: a raw file copied to an
    uncompressed TIFF, and raw, zlib and packed files decoded to a deflate
    TIFF and to PNG.  Without an event, each succeeds."""
    if ARGS.events is None:
        return
    commands = {"info": ["info"], "tiff": ["convert", "-o", "out.tif"],
                "deflate": ["convert", "-o", "out.tif", "--compression", "deflate"],
                "png": ["convert", "-o", "out.png"]}
    root = work("events")
    runs = []
    for name in ("u16_raw_3", "u16_zlib_4", "u16_packed_6"):
        for command, arguments in commands.items():
            folder = os.path.join(root, "%s_%s" % (name, command))
            os.makedirs(folder)
            path = os.path.join(folder, "in.qvt")
            log = os.path.join(root, "%s_%s.log" % (name, command))
            shutil.copy(src(name), path)
            control = qvt(*arguments[:1], path, *arguments[1:], cwd=folder, env=event_environment(path, log))
            reads = [line for line in logged(log) if line.startswith("read ")]
            check(control.returncode == 0 and reads, "%s %s without an event: %d, %d reads, %r" % (
                name, command, control.returncode, len(reads), control.stderr))
            for event in EVENTS:
                for after in sorted({1, len(reads)}):
                    runs.append((name, command, arguments, event, after))
    failures = []
    for name, command, arguments, event, after in runs:
        folder = os.path.join(root, "%s_%s" % (name, command))
        path = os.path.join(folder, "in.qvt")
        log = os.path.join(root, "event.log")
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
        shutil.copy(src(name), path)
        # Past the clock's tick of the copy, so that a chmod moves the time of change.
        time.sleep(0.005)
        result = qvt(*arguments[:1], path, *arguments[1:], cwd=folder,
                     env=event_environment(path, log, event, after))
        made = [line for line in logged(log) if line.startswith("event")]
        expected = "qvt: %s: %s (code 4)" % (path, FILE_CHANGED)
        what = "%s, %s after read %d of %s" % (command, event, after, name)
        if made != ["event " + event]:
            failures.append("%s: the event was not made (%r)" % (what, made))
        elif result.returncode != 4 or own_lines(result.stderr) != [expected]:
            failures.append("%s: status %d, %r" % (what, result.returncode, result.stderr[-300:]))
        elif sorted(os.listdir(folder)) != ["in.qvt"]:
            failures.append("%s: left %s" % (what, sorted(os.listdir(folder))))
    check(not failures, "%d of %d runs: %s" % (len(failures), len(runs), "; ".join(failures[:6])))


# ---- interruption ------------------------------------------------------------

def open_outputs(process, folder):
    """The sizes of the files the process holds open in folder: its outputs
    while they are written, named or not."""
    sizes = []
    fds = "/proc/%d/fd" % process.pid
    try:
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith(folder + "/"):
                    sizes.append(os.stat(os.path.join(fds, fd)).st_size)
            except OSError:
                pass
    except OSError:
        pass
    return sizes


@case("interrupt")
def interrupted_conversions_leave_no_partial_file():
    # SIGUSR2 ends a run as SIGUSR1 does: no outside signal stops the watcher
    # and leaves Ctrl-C without effect.
    # SIGKILL (the OOM killer's) cannot be caught: outputs are unnamed files
    # until they are complete, so that it leaves nothing either.
    for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGKILL):
        for fmt in ("tiff", "png"):
            folder = os.path.abspath(work("interrupt_%d_%s" % (signal_number, fmt)))
            arguments = [ARGS.qvt, "convert", src("big_raw"), "-o", os.path.join(folder, "out." + fmt[:3]),
                         "--format", fmt]
            if fmt == "tiff":
                arguments += ["--compression", "deflate"]
            process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # Wait until the output is being written, then stop it.
            deadline = time.monotonic() + 60
            seen = False
            while time.monotonic() < deadline and process.poll() is None:
                if any(size > 0 for size in open_outputs(process, folder)):
                    seen = True
                    break
                time.sleep(0.005)
            check(seen, "no output seen while converting (%s)" % fmt)
            process.send_signal(signal_number)
            process.wait(timeout=30)
            check(process.returncode == -signal_number, "ended with %d, not by the signal" % process.returncode)
            check(os.listdir(folder) == [], "signal %d (%s) left %s" % (signal_number, fmt, os.listdir(folder)))


def wait_for_an_output(process, folder, what):
    """Waits until the process writes an output in folder."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        if any(size > 0 for size in open_outputs(process, folder)):
            return
        time.sleep(0.005)
    raise Failure("no output seen while converting (%s)" % what)


def close_standard_descriptors():
    for fd in (0, 1, 2):
        os.close(fd)


@case("interrupt")
def interrupted_with_the_standard_descriptors_closed():
    """Started with standard input, output and error closed, qvt still stops on
    SIGINT, SIGTERM and SIGHUP, after a failure line has been written (to the
    closed standard error, not into the signal watcher's pipe), and leaves
    nothing; the run without a signal still tells its status."""
    folder = os.path.abspath(work("interrupt_closed"))
    out = os.path.join(folder, "out")
    arguments = [ARGS.qvt, "convert", src("fail_header"), src("big_raw"), "-o", out, "-j", "1",
                 "--compression", "deflate"]
    for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=close_standard_descriptors)
        wait_for_an_output(process, folder, "signal %d" % signal_number)
        process.send_signal(signal_number)
        process.wait(timeout=30)
        check(process.returncode == -signal_number, "signal %d: ended with %d" % (signal_number, process.returncode))
        check(os.listdir(out) == [], "signal %d left %s" % (signal_number, os.listdir(out)))
    result = subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=close_standard_descriptors, timeout=120)
    check(result.returncode == 2 and os.listdir(out) == ["big_raw.tif"], "without a signal: %d, %s" % (
        result.returncode, os.listdir(out)))


@case("interrupt")
def png_commit_cut_by_sigkill_leaves_no_first_page_beside_others():
    """SIGKILL in the middle of a set's commit (at each rename in turn, through
    the fault library): pages appear from the last one to the first, so that
    what is left is the pages after some page, each whole and the set's
    own, never the first page; with --force over an older, longer set, its
    first page and its pages past the new set's last are gone before any
    rename, and every page left is an old or a new one of its number, with
    no temporary name.  A run with --force then gives the set whole."""
    folder = os.path.abspath(work("interrupt_commit"))
    six, four = expected_pixels(entry_of("u16_packed_6")), expected_pixels(entry_of("u16_zlib_4"))
    out = os.path.join(folder, "o.png")
    log = os.path.join(folder, "..", "interrupt_commit.log")
    for k in range(1, 7):
        result = qvt("convert", src("u16_packed_6"), "-o", out, env=fault_environment(log, kill_at_link=k))
        check(result.returncode == -signal.SIGKILL and faults_made(log) == {"kill": 1}, "kill at %d: %d" % (
            k, result.returncode))
        left = ["o_p%04d.png" % page for page in range(8 - k, 7)]
        check(sorted(os.listdir(folder)) == left, "kill at %d: %s" % (k, sorted(os.listdir(folder))))
        for page in left:
            check(page_source(os.path.join(folder, page), {"six": six}) == "six", "kill at %d: %s" % (k, page))
        shutil.rmtree(folder)
        os.makedirs(folder)
    for k in range(1, 5):
        check(qvt("convert", src("u16_packed_6"), "-o", out).returncode == 0, "the older set")
        result = qvt("convert", src("u16_zlib_4"), "-o", out, "--force", env=fault_environment(log, kill_at_link=k))
        check(result.returncode == -signal.SIGKILL and faults_made(log) == {"kill": 1}, "--force, kill at %d: %d" % (
            k, result.returncode))
        names = sorted(os.listdir(folder))
        check(all(re.fullmatch(r"o_p000[234]\.png", name) for name in names), "--force, kill at %d: %s" % (k, names))
        for name in names:
            check(page_source(os.path.join(folder, name), {"six": six, "four": four}) is not None,
                  "--force, kill at %d: %s is neither set's" % (k, name))
        result = qvt("convert", src("u16_zlib_4"), "-o", out, "--force")
        check(result.returncode == 0, "--force after the kill: %r" % result.stderr)
        check_whole_set(folder, "o", "four", four, "--force after a kill at %d" % k)
        shutil.rmtree(folder)
        os.makedirs(folder)


@case("interrupt")
def interrupted_workers_leave_whole_sets_only():
    # Many workers commit at once; a signal waits for those in the middle of
    # a set of pages, lets no other begin, and ends the run before its end.
    folder = os.path.abspath(work("interrupt_workers"))
    copies = []
    for k in range(60):
        copy = os.path.join(folder, "in%02d.qvt" % k)
        os.symlink(os.path.abspath(src("big_raw")), copy)
        copies.append(copy)
    out = os.path.join(folder, "out")
    process = subprocess.Popen([ARGS.qvt, "convert", *copies, "-o", out, "--format", "png", "-j", "8"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.isdir(out) and any(name.endswith(".png") for name in os.listdir(out)):
            break
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    process.wait(timeout=60)
    check(process.returncode == -signal.SIGINT, "ended with %d, not by the signal" % process.returncode)
    names = sorted(os.listdir(out))
    check(all(re.fullmatch(r"in\d\d_p000[1-4]\.png", n) for n in names), "left %s" % names)
    sets = {}
    for name in names:
        sets.setdefault(name[:4], []).append(name)
    check(0 < len(sets) < len(copies), "%d of %d sets" % (len(sets), len(copies)))
    for stem, pages in sets.items():
        check(len(pages) == 4, "%s: pages %s" % (stem, pages))
    for name in names[:4]:
        with Image.open(os.path.join(out, name)) as image:
            image.load()
            check(image.size == (2048, 2048), "%s: %r" % (name, image.size))


# ---- several files at once -------------------------------------------------------

@case("parallel")
def mixed_list_under_j_matches_j1():
    names = [e["name"] for e in readable()] + [f["name"] for f in MANIFEST["failures"]]
    inputs = [src(n) for n in names] + [os.path.join(ARGS.files, "absent.qvt")]
    outputs = {}
    # Without -j the run picks its own count of workers, by the work.
    for jobs in ("1", "4", "15", "default"):
        folder = work("parallel_j" + jobs)
        option = [] if jobs == "default" else ["-j", jobs]
        result = qvt("convert", *inputs, "-o", folder, *option, "--compression", "lzw")
        check(result.returncode == 2, "-j %s: status %d" % (jobs, result.returncode))  # fail_header comes first
        lines = failure_lines(result)
        check(len(lines) == len(MANIFEST["failures"]) + 1, "-j %s: lines %r" % (jobs, lines))
        check(sorted(lines) == sorted(outputs.get("lines", lines)), "-j %s: other messages" % jobs)
        outputs["lines"] = lines
        produced = {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}
        check(sorted(produced) == sorted(e["name"] + ".tif" for e in readable()), "-j %s: %s" % (jobs, list(produced)))
        if "files" in outputs:
            check(produced == outputs["files"], "-j %s: outputs differ from -j 1" % jobs)
        outputs["files"] = produced
    for entry in readable():
        check_tiff(os.path.join(ARGS.work, "parallel_j15", entry["name"] + ".tif"), entry, "lzw")


@case("parallel")
def threads_that_cannot_start_under_an_address_space_limit():
    """Under ulimit -v, -j 1024 cannot start every thread: the run goes on with
    those it has, converts every file, and leaves nothing temporary."""
    folder = work("parallel_limit")
    copies = []
    for k in range(300):
        copy = os.path.join(folder, "in%d.qvt" % k)
        os.symlink(os.path.abspath(src("u16_raw_1")), copy)
        copies.append(copy)
    limit = 600000 * 1024
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if qvt("--version", preexec_fn=limited).returncode != 0:
        return  # a sanitizer's shadow memory alone passes the limit
    out = os.path.join(folder, "out")
    result = qvt("convert", *copies, "-o", out, "-j", "1024", preexec_fn=limited)
    check(result.returncode == 0 and result.stderr == b"", "status %d, %r" % (result.returncode, result.stderr[-300:]))
    check(sorted(os.listdir(out)) == sorted("in%d.tif" % k for k in range(300)), "outputs %d" % len(os.listdir(out)))


@case("parallel")
def progress_bar_on_a_terminal_only():
    folder = work("progress")
    copies = []
    for k in range(6):
        copy = os.path.join(folder, "in%d.qvt" % k)
        os.symlink(src("big_raw"), copy)
        copies.append(copy)
    out = os.path.join(folder, "out")
    plain = qvt("convert", *copies, "-o", out, "-j", "2", "--compression", "deflate")
    check(plain.returncode == 0 and plain.stderr == b"", "not a terminal: %r" % plain.stderr[:200])
    if shutil.which("script") is None:
        return
    for quiet, expect in (([], True), (["--quiet"], False)):
        shutil.rmtree(out)
        command = " ".join([ARGS.qvt, "convert", *copies, "-o", out, "-j", "2", "--compression", "deflate", *quiet])
        result = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True, timeout=300)
        check(result.returncode == 0, "under script: %d" % result.returncode)
        check((b"qvt: [" in result.stdout and b"/6 files" in result.stdout) == expect,
              "bar %s: %r" % ("missing" if expect else "shown with --quiet", result.stdout[-200:]))


# ---- BigTIFF -----------------------------------------------------------------

def run_measured(arguments, timeout):
    """Runs qvt and returns its status, its standard error and its peak RSS in
    bytes, as the kernel counted it for that process alone (ru_maxrss of
    wait4, the VmHWM it had)."""
    process = subprocess.Popen([ARGS.qvt, *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    killer = threading.Timer(timeout, process.kill)
    killer.start()
    try:
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        killer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    stderr = process.stderr.read()
    process.stderr.close()
    return process.returncode, stderr, usage.ru_maxrss * 1024


@case("bigtiff")
def bigtiff_when_the_output_could_pass_4_gib():
    folder = work("bigtiff")
    out = os.path.join(folder, "zeros.tif")
    status, stderr, peak = run_measured(["convert", src("big_zeros"), "-o", out, "--compression", "deflate"], 600)
    check(status == 0, "convert: %d %r" % (status, stderr))
    # Each page is written as its plane is decoded: the conversion holds two
    # planes of 67 MB (the reader's, and the copy its pages are written from
    # while the next is decoded) and, under a sanitizer, their shadow; not the
    # 4.3 GB image.
    limit = ARGS.peak_rss_mib << 20
    check(peak < limit, "peak RSS %d MiB, more than %d MiB" % (peak >> 20, ARGS.peak_rss_mib))
    line = np.fromfile(os.path.join(ARGS.files, "big_zeros.line"), dtype="<u2")
    with tifffile.TiffFile(out) as tiff:
        check(tiff.is_bigtiff, "not BigTIFF")
        check(len(tiff.pages) == 64, "%d pages" % len(tiff.pages))
        check(tiff.series[0].shape == (64, 8200, 4096), "shape %s" % (tiff.series[0].shape,))
        # A page at a time: the stream holds only the first line, and every
        # plane after it is zeros, not what the reader's buffer held before.
        for k, page in enumerate(tiff.pages):
            pixels = page.asarray()
            check(pixels.shape == (8200, 4096), "page %d: shape %s" % (k + 1, pixels.shape))
            if k == 0:
                check(np.array_equal(pixels[0], line) and not pixels[1:].any(), "page 1")
            else:
                check(not pixels.any(), "page %d is not zeros" % (k + 1))
    os.remove(out)


# ---- attribute text ------------------------------------------------------------

@case("attributes")
def attribute_text_held_once_by_info_and_counted_by_convert():
    """A file whose 400,000 pairs (46 MB) outweigh its pixels: qvt info, text
    and JSON, holds them only in the reader's list (it writes each pair as it
    goes), and convert holds no more than the list and the copies of its
    description the run's memory budget counts (three), for OME, plain TIFF
    and PNG.  Every pair is in each output."""
    if ARGS.maker is None:
        return
    folder = work("attributes")
    path = os.path.join(folder, "pairs.qvt")
    # Fewer under a sanitizer, where the bounds are not checked.
    count, length = (40000 if ARGS.sanitized else 400000), 120
    made = subprocess.run([ARGS.maker, "--attributes", str(count), str(length), path], capture_output=True)
    check(made.returncode == 0, "make: %r" % made.stderr)
    pair_bytes = count * (length - 1)  # the "=" is no byte of a text
    # What a run holds before any pair: the program, its libraries, a small file.
    status, stderr, base = run_measured(["info", src("u16_raw_1")], 60)
    check(status == 0, "baseline: %r" % stderr)
    list_bytes = 3 * pair_bytes // 2  # the reader's list: the texts, their nodes and its blocks' slack
    slack = 32 << 20

    def measured(arguments, what):
        status, stderr, peak = run_measured(arguments, 300)
        check(status == 0 and stderr == b"", "%s: %d %r" % (what, status, stderr[-300:]))
        return peak - base

    # Every run measured before this process reads a large output: the peak a
    # child reports counts this process's memory as it started the child.
    infos = {}
    for json_option in ([], ["--json"]):
        infos[tuple(json_option)] = measured(["info", *json_option, path], "info %s" % json_option)
    outputs = {"ome": os.path.join(folder, "ome.tif"), "plain": os.path.join(folder, "plain.tif"),
               "png": os.path.join(folder, "p.png")}
    converts = {kind: measured(["convert", path, "-o", out] + ([] if kind == "png" else ["--tiff-flavor", kind]), kind)
                for kind, out in outputs.items()}

    for json_option, held in infos.items():
        check(ARGS.sanitized or held < list_bytes + slack, "info %s holds %d MiB, the list %d MiB" % (
            list(json_option), held >> 20, list_bytes >> 20))
    listing = json.loads(qvt("info", "--json", path).stdout)[0]["Attributes"]
    check(len(listing) == count and listing[-1] == {"name": "a0", "value": "a" * (length - 3)},
          "info --json: %d pairs" % len(listing))
    del listing

    for flavor in ("ome", "plain"):
        with tifffile.TiffFile(outputs[flavor]) as tiff:
            description = tiff.pages[0].description
        described = len(description.encode("utf-8"))
        check(ARGS.sanitized or converts[flavor] < list_bytes + 3 * described + slack, "%s holds %d MiB: the list "
              "%d MiB, the description %d MiB" % (flavor, converts[flavor] >> 20, list_bytes >> 20, described >> 20))
        if flavor == "ome":
            keys = len(ome_map(ome_root(description, flavor)))
            check(keys == count + len(STRUCTURE_KEYS), "OME: %d keys" % keys)
        else:
            check(len(json.loads(description)["Attributes"]) == count, "plain: pairs")

    from PIL import PngImagePlugin
    PngImagePlugin.MAX_TEXT_CHUNK = PngImagePlugin.MAX_TEXT_MEMORY = 1 << 30
    with Image.open(outputs["png"]) as image:
        texts = image.text
    described = len(texts["Attributes"].encode("utf-8")) + len(texts["Description"].encode("utf-8"))
    check(ARGS.sanitized or converts["png"] < list_bytes + 3 * described + slack, "PNG holds %d MiB: the list %d "
          "MiB, the texts %d MiB" % (converts["png"] >> 20, list_bytes >> 20, described >> 20))
    check(texts["Attributes"].count("\n") == count and len(json.loads(texts["Description"])["Attributes"]) == count,
          "PNG: pairs")


# ---- memcheck ------------------------------------------------------------------

@case("memcheck")
def memcheck_over_each_command():
    """valgrind's memcheck over info, convert to TIFF and PNG with several
    threads and failing files, and a usage error: no error and no leak."""
    folder = work("memcheck")
    table = [["info", "--json", src("all_bytes"), src("u16_packed_6"), src("fail_data")],
             ["info", src("f32_itype2_2")],
             ["convert", src("u16_packed_6"), src("f32_zlib_2"), src("fail_stream"), src("fail_huge"), "-o",
              os.path.join(folder, "tiffs"), "-j", "3", "--compression", "deflate", "--planes", "1"],
             ["convert", src("u16_zlib_4"), "-o", os.path.join(folder, "x.png"), "--planes", "4,1"],
             ["convert", src("f32_raw_3"), "-o", os.path.join(folder, "f.png"), "--scale", "-1,1"],
             ["convert", src("u16_raw_1"), "-o", os.path.join(folder, "x.png")],
             ["convert", "--planes", "1-"]]
    for arguments in table:
        result = subprocess.run(["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                                 "--errors-for-leak-kinds=all", ARGS.qvt, *arguments], capture_output=True,
                                timeout=300)
        check(result.returncode != 99 and b"==" not in result.stderr,
              "%r: memcheck: %s" % (arguments, result.stderr.decode("utf-8", "replace")[-600:]))


def main():
    global ARGS, MANIFEST
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(CASES))
    parser.add_argument("--qvt", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--maker", help="make_cli_files, for files sized to the machine")
    parser.add_argument("--peak-rss-mib", type=int, default=256,
                        help="the most memory the BigTIFF conversion may hold, in MiB")
    parser.add_argument("--faults", help="the fault library (injected_faults.c) the tests preload into qvt")
    parser.add_argument("--events", help="the file-events library (tests/support/file_events.c)")
    parser.add_argument("--sanitized", action="store_true",
                        help="qvt runs under a sanitizer: bounds of what it holds are not checked")
    ARGS = parser.parse_args()
    MANIFEST = json.load(open(os.path.join(ARGS.files, "manifest.json")))
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    passed = failed = 0
    for function in CASES[ARGS.group]:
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
