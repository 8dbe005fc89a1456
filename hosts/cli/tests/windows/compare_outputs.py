#!/usr/bin/env python3
"""Compares the outputs qvt.exe wrote with those of the Linux qvt, read back
with tifffile and PIL: for every file of the two folders, the same bytes, and
read back the same pixels, physical sizes and Z x T layout (OME's SizeZ,
SizeT and PhysicalSize, ImageJ's slices, frames and resolution), so that a
difference says what differs.

    compare_outputs.py WINDOWS_FOLDER LINUX_FOLDER

Exits 1, with a line for each difference, when they differ.
"""
import os
import re
import sys

import numpy
import tifffile
from PIL import Image


def pixel_bytes(array):
    """The pixels as their type, shape and bytes: NaN equals NaN."""
    return (str(array.dtype), array.shape, array.tobytes())


def tiff_facts(path):
    with tifffile.TiffFile(path) as tiff:
        series = tiff.series[0]
        page = tiff.pages[0]
        facts = {"axes": series.axes, "shape": series.shape, "pixels": pixel_bytes(series.asarray()),
                 "resolution": (page.tags["XResolution"].value, page.tags["YResolution"].value)
                 if "XResolution" in page.tags else None}
        if tiff.is_ome:
            xml = tiff.ome_metadata
            facts["ome"] = {key: re.search(r'\b%s="([^"]*)"' % key, xml).group(1) if re.search(
                r'\b%s="([^"]*)"' % key, xml) else None
                for key in ("SizeZ", "SizeT", "PhysicalSizeX", "PhysicalSizeY", "PhysicalSizeXUnit")}
        if tiff.is_imagej:
            meta = tiff.imagej_metadata
            facts["imagej"] = {key: meta.get(key) for key in ("slices", "frames", "images", "unit", "spacing")}
        return facts


def main():
    ours, theirs = sys.argv[1], sys.argv[2]
    names = sorted(os.listdir(theirs))
    problems = []
    if sorted(os.listdir(ours)) != names:
        problems.append("files: %s against %s" % (sorted(os.listdir(ours)), names))
    for name in names:
        a, b = os.path.join(ours, name), os.path.join(theirs, name)
        if not os.path.exists(a):
            continue
        if name.endswith(".png"):
            if pixel_bytes(numpy.asarray(Image.open(a))) != pixel_bytes(numpy.asarray(Image.open(b))):
                problems.append("%s: other pixels" % name)
        else:
            left, right = tiff_facts(a), tiff_facts(b)
            for key in right:
                if left.get(key) != right[key]:
                    shown = [str(facts.get(key))[:120] if key != "pixels" else "" for facts in (left, right)]
                    problems.append("%s: other %s %s %s" % (name, key, *shown))
        with open(a, "rb") as first, open(b, "rb") as second:
            if first.read() != second.read():
                problems.append("%s: other bytes" % name)
    for problem in problems:
        print("compare_outputs: " + problem)
    print("compare_outputs: %d files, %d differences" % (len(names), len(problems)))
    return 1 if problems or not names else 0


if __name__ == "__main__":
    sys.exit(main())
