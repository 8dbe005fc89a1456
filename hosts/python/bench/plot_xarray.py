"""The README's picture (not a benchmark): a QVT file opened with
xarray.open_dataset(engine="qvt") and drawn by xarray's plot, whose axes
and colour bar take their names and units from the file.

    PYTHONPATH=build/python:build/python/tests \\
        /usr/bin/python3 hosts/python/bench/plot_xarray.py [--out docs/xarray_plot.png] [--folder DIR]

The file is written with the project's writer (the test module
_qvt_test_writer of the build tree): 2 z planes of 3 frames of 160 x 120
16-bit pixels of rings that widen from frame to frame, with the scales
x = -40 + 0.5 i µm, y = -30 + 0.5 j µm, the value 0.01 * pixel - 5 mV,
a z spacing of 2 µm and a frame interval of 0.25 s.  The picture is frame
1 (t = 0.25 s) at z = 0.  Needs python3-xarray and python3-matplotlib.
"""

import argparse
import os
import tempfile

import numpy

NX, NY, NZ, NF = 160, 120, 2, 3

BLOCKS = [
    ("TAG_SCALE_X", b"0.5 -40 um x"),
    ("TAG_SCALE_Y", b"0.5 -30 um y"),
    ("TAG_SCALE_I", b"0.01 -5 mV signal"),
    ("TAG_SCALE_Z", b"2 0 um depth"),
    ("TAG_SCALE_F", b"0.25 0 s time"),
    ("TAG_DATE", b"25.12.26"),
    ("TAG_TIME", b"12:00:00"),
]


def rings():
    """The pixels, (planes, ny, nx) with z fastest: plane k is z = k mod 2
    of frame k div 2."""
    y, x = numpy.mgrid[0:NY, 0:NX]
    radius = numpy.hypot(x - NX * 0.55, y - NY * 0.45)
    planes = []
    for frame in range(NF):
        for z in range(NZ):
            wave = numpy.cos(radius / (4.0 + 1.5 * frame) - z) * numpy.exp(-radius / 90.0)
            planes.append(500 + 400 * (wave + 1))
    return numpy.round(planes).astype(numpy.uint16)


def write_file(path):
    import _qvt_test_writer as writer

    blocks = b"".join(writer.text_block(getattr(writer, tag), text) for tag, text in BLOCKS)
    with open(path, "wb") as out:
        out.write(writer.header(0, -4, NX, NY, NZ, NF) + writer.raw_words(rings().ravel()) + blocks)


def plot(path, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    import xarray

    with xarray.open_dataset(path, engine="qvt") as ds:
        figure, axes = pyplot.subplots(figsize=(5.6, 3.9), dpi=80)
        ds.intensity.isel(t=1, z=0).plot(ax=axes, cmap="viridis")
        axes.set_aspect("equal")
        axes.set_title("xarray.open_dataset(..., engine=\"qvt\"): t = %g %s, z = %g %s" % (
            ds.t[1], ds.t.attrs["units"], ds.z[0], ds.z.attrs["units"]), fontsize=9)
        figure.tight_layout()
        figure.savefig(out, metadata={"Software": None})
        pyplot.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join("docs", "xarray_plot.png"))
    parser.add_argument("--folder", help="where the QVT file is written (default: a temporary folder)")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        path = os.path.join(arguments.folder or temporary, "rings_zt.qvt")
        write_file(path)
        plot(path, arguments.out)
    print("%s: %d bytes" % (arguments.out, os.path.getsize(arguments.out)))


if __name__ == "__main__":
    main()
