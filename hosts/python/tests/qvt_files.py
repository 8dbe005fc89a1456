"""QVT files for the tests, made by the project's writer (_qvt_test_writer,
the module over tests/support), and the expected pixels beside them."""

import os

import numpy

import _qvt_test_writer as writer

RAW, PACKED, COMPRESSED = 0, 1, 2
ENCODING_NAMES = {RAW: "raw", PACKED: "packed", COMPRESSED: "zlib"}

# The lines of each plane that image types 1 to 5 stand for per stored line.
PLANE_FACTORS = {1: 9, 2: 2, 3: 10, 4: 3, 5: 14}


def plane_factor(image_type):
    return PLANE_FACTORS.get(image_type, 1)


def word_pixels(count, seed=1):
    """16-bit pixels with the extremes, steps of every size and wraps."""
    rng = numpy.random.default_rng(seed)
    pixels = rng.integers(0, 65536, size=count, dtype=numpy.uint32)
    # Runs of small differences, so that the packed code uses every construct.
    smooth = (1000 + numpy.cumsum(rng.integers(-7, 8, size=count))) % 65536
    pixels[::3] = smooth[::3]
    pixels[: min(count, 4)] = [0, 65535, 1, 65534][: min(count, 4)]
    return pixels.astype(numpy.uint16)


def float_pixels(count, seed=2):
    """float32 pixels with negatives, extremes, an infinity and a NaN."""
    rng = numpy.random.default_rng(seed)
    pixels = (rng.standard_normal(count) * 1000).astype(numpy.float32)
    specials = numpy.array([-0.0, numpy.inf, numpy.nan, numpy.finfo(numpy.float32).max,
                            numpy.finfo(numpy.float32).tiny, -3.5], dtype=numpy.float32)
    pixels[: min(count, specials.size)] = specials[: min(count, specials.size)]
    return pixels


def pixel_data(encoding, pixels, level=6):
    """The pixel data of `pixels` in `encoding`, as the writer makes it."""
    if encoding == RAW:
        return writer.raw_floats(pixels) if pixels.dtype == numpy.float32 else writer.raw_words(pixels)
    if encoding == PACKED:
        return writer.packed_words(pixels, 2, 3)
    return writer.compressed(writer.pixel_bytes(pixels), level)


class QvtFile:
    """A file written into a folder, with what it holds."""

    def __init__(self, path, pixels, nx, ny, nz, nf, image_type, encoding):
        self.path = str(path)
        self.pixels = pixels  # every pixel, in file order
        self.nx, self.ny, self.nz, self.nf = nx, ny, nz, nf  # ny with the plane factor
        self.image_type = image_type
        self.encoding = encoding

    @property
    def plane_count(self):
        return self.nz * self.nf

    def planes(self):
        """The pixels as (planes, ny, nx)."""
        return self.pixels.reshape(self.plane_count, self.ny, self.nx)


def image_file(folder, name, encoding=RAW, image_type=-4, nx=7, ny=3, nz=1, nf=1, blocks=b"",
               grid=0, seed=1):
    """A file of random pixels; `ny` is the stored line count, before the
    plane factor of `image_type`."""
    lines = ny * plane_factor(image_type) * nz * nf
    count = nx * lines
    pixels = word_pixels(count, seed) if image_type == -4 else float_pixels(count, seed)
    content = writer.header(encoding, image_type, nx, ny, nz, nf, grid) + pixel_data(encoding, pixels) + blocks
    path = os.path.join(str(folder), name)
    with open(path, "wb") as out:
        out.write(content)
    return QvtFile(path, pixels, nx, ny * plane_factor(image_type), nz, nf, image_type, encoding)


def write_bytes(folder, name, content):
    path = os.path.join(str(folder), name)
    with open(path, "wb") as out:
        out.write(content)
    return path


def open_descriptors():
    """The file descriptors this process holds."""
    return sorted(os.listdir("/proc/self/fd"))
