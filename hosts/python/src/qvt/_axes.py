"""The physical axes of an image, as the reader defines them (qvt/axes.h),
in the forms Image, QvtFile and qvt.xarray hand on.  Nothing here derives
an axis: the factors, offsets, units and standard symbols are the reader's;
this module only lays them out along the pixel indices.

The rule, which every docstring repeats in short:

* x = offset + factor * i for pixel i = 0 .. nx - 1 of a line, y the same
  for line j = 0 .. ny - 1 of a plane;
* the physical value = offset + factor * pixel (the intensity's scale);
* plane k of the (planes, ny, nx) array holds z = k mod nz and frame
  t = k div nz: z varies fastest, so the array reshapes to (nf, nz, ny, nx);
* z and t have a spacing only where the file has a "_SCALE_Z" or "_SCALE_F"
  pair; elsewhere nothing is claimed (None).
"""

AXIS_NAMES = ("x", "y", "z", "t", "intensity")


def coordinates(axis, count):
    """offset + factor * arange(count), float64; None for an axis the file
    gives no scale."""
    if not axis["known"]:
        return None
    import numpy  # here, so that import qvt works without it

    with numpy.errstate(invalid="ignore"):  # an infinite factor times pixel 0: NaN, as IEEE says
        return axis["offset"] + axis["factor"] * numpy.arange(count, dtype=numpy.float64)


def unit_of(axis):
    """The standard symbol where the unit names a length (x, y, z) or a
    time (t), else the file's text as it stands."""
    symbol = axis["standard_unit"]
    return symbol if symbol is not None else axis["unit"]


def units(axes):
    return {name: unit_of(axes[name]) for name in AXIS_NAMES}


def labels(axes):
    return {name: axes[name]["label"] for name in AXIS_NAMES}


def spacing(axes):
    """The z spacing and the frame interval, (factor, offset) of each, or
    None where the file has no pair for it."""
    return {name: (axes[name]["factor"], axes[name]["offset"]) if axes[name]["known"] else None
            for name in ("z", "t")}


class Coordinates:
    """The coordinates of an image, for Image and QvtFile, from the ``axes``
    the reader gave (``_axes_image`` is the Image that holds them)."""

    __slots__ = ()

    @property
    def x(self):
        """The x coordinate of each pixel of a line, offset + factor * i,
        in ``units["x"]``, as a float64 array of ``nx``."""
        image = self._axes_image()
        return coordinates(image.axes["x"], image.nx)

    @property
    def y(self):
        """The y coordinate of each line of a plane, offset + factor * j,
        in ``units["y"]``, as a float64 array of ``ny``."""
        image = self._axes_image()
        return coordinates(image.axes["y"], image.ny)

    @property
    def z(self):
        """The z of each of the ``nz`` planes of a frame, where the file has
        a "_SCALE_Z" pair; else None."""
        image = self._axes_image()
        return coordinates(image.axes["z"], image.nz)

    @property
    def t(self):
        """The time of each of the ``nf`` frames, where the file has a
        "_SCALE_F" pair; else None."""
        image = self._axes_image()
        return coordinates(image.axes["t"], image.nf)

    @property
    def units(self):
        """The units, keyed "x", "y", "z", "t", "intensity": the standard
        symbol where the unit names a length or a time ("µm", "Å", "ms"),
        else the file's text ("pixel", "counts", "")."""
        return units(self._axes_image().axes)

    @property
    def labels(self):
        """The labels, keyed as ``units``: the file's texts."""
        return labels(self._axes_image().axes)

    @property
    def spacing(self):
        """``{"z": (factor, offset) or None, "t": ...}``: the z spacing and
        the frame interval where the file has them; None claims none."""
        return spacing(self._axes_image().axes)
