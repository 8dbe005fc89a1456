#!/usr/bin/env python3
"""Checks the libtiff and libpng of a cross build for Windows: runs
image_libs_check.exe under Wine and reads what it wrote with tifffile and
Pillow on the build machine.

    image_libs_test.py --wine WINE --check IMAGE_LIBS_CHECK.EXE --work FOLDER

libtiff must have been built with the codecs qvt writes and no others.
"""
import argparse
import os
import shutil
import subprocess
import sys

import numpy
import PIL.Image
import tifffile

# What tools/mingw-image-libs builds libtiff with: no compression, LZW, and
# deflate under both of its tags.
EXPECTED_CODECS = {"None", "LZW", "AdobeDeflate", "Deflate", "ZSTD"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    folder = "Z:" + os.path.abspath(args.work).replace("/", "\\")
    result = subprocess.run([args.wine, args.check, folder], capture_output=True, timeout=120,
                            env=dict(os.environ, WINEDEBUG="-all"))
    failures = []
    if result.returncode != 0:
        print("image_libs_check: status %d: %r" % (result.returncode, result.stderr))
        return 1
    codecs = {line.split()[1] for line in result.stdout.decode().splitlines() if line.startswith("codec ")}
    if codecs != EXPECTED_CODECS:
        failures.append("libtiff's codecs are %s, expected %s" % (sorted(codecs), sorted(EXPECTED_CODECS)))

    y, x = numpy.mgrid[0:5, 0:37].astype(numpy.uint32)
    words = [((x * 131 + y * 17 + page * 4099) & 0xFFFF).astype(numpy.uint16) for page in (0, 1)]
    floats = (x.astype(numpy.float32) * numpy.float32(0.5) - y.astype(numpy.float32) * numpy.float32(1.25))

    with tifffile.TiffFile(os.path.join(args.work, "deflate.tif")) as tif:
        pages = [(page.compression, page.predictor, page.rowsperstrip, page.asarray()) for page in tif.pages]
    if len(pages) != 2:
        failures.append("deflate.tif has %d pages" % len(pages))
    for index, (compression, predictor, rows, pixels) in enumerate(pages[:2]):
        if (compression, predictor, rows) != (tifffile.COMPRESSION.ADOBE_DEFLATE, tifffile.PREDICTOR.HORIZONTAL, 3):
            failures.append("deflate.tif page %d: %s, %s, %d rows a strip" % (index, compression, predictor, rows))
        if pixels.dtype != numpy.uint16 or not numpy.array_equal(pixels, words[index]):
            failures.append("deflate.tif page %d: other pixels (%s)" % (index, pixels.dtype))

    # tifffile leaves LZW to a codec Debian does not package: Pillow decodes it.
    with tifffile.TiffFile(os.path.join(args.work, "lzw.tif")) as tif:
        if tif.pages[0].compression != tifffile.COMPRESSION.LZW:
            failures.append("lzw.tif: %s" % tif.pages[0].compression)
    with PIL.Image.open(os.path.join(args.work, "lzw.tif")) as image:
        mode, pixels = image.mode, numpy.asarray(image)
    if mode != "F" or not numpy.array_equal(pixels, floats):
        failures.append("lzw.tif: mode %s, other pixels" % mode)

    with PIL.Image.open(os.path.join(args.work, "gray16.png")) as image:
        mode, pixels = image.mode, numpy.asarray(image)
    if mode not in ("I;16", "I") or not numpy.array_equal(pixels.astype(numpy.uint32), words[0]):
        failures.append("gray16.png: mode %s, other pixels" % mode)

    for failure in failures:
        print("FAIL " + failure)
    print("the cross-built libtiff and libpng: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
