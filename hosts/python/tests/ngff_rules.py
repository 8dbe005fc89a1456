"""OME-NGFF 0.4's rules for the metadata of an image, as JSON Schemas
(draft 2020-12) written here from the rules' text, and the checks across
keys and arrays that a schema cannot state; `store_faults` runs both on a
Zarr store, read with zarr.

`IMAGE` holds what an image MUST have; `STRICT_IMAGE` adds what it SHOULD
have, as NGFF's strict schema does (each multiscale's version, name, type
and metadata, a type for every axis, units from the lists).  Both are at
least as strict as NGFF's own 0.4 schemas (schemas/image.schema and
schemas/strict_image.schema), which also count an axis without a type among
the axes of space: an image must not have 2 or 3 such axes beside an
untyped one.
"""

import itertools
import json

# The UDUNITS-2 names NGFF takes for the unit of an axis of space, and of time.
SPACE_UNITS = [
    "angstrom", "attometer", "centimeter", "decimeter", "exameter", "femtometer", "foot", "gigameter",
    "hectometer", "inch", "kilometer", "megameter", "meter", "micrometer", "mile", "millimeter", "nanometer",
    "parsec", "petameter", "picometer", "terameter", "yard", "yoctometer", "yottameter", "zeptometer",
    "zettameter",
]
TIME_UNITS = [
    "attosecond", "centisecond", "day", "decisecond", "exasecond", "femtosecond", "gigasecond", "hectosecond",
    "hour", "kilosecond", "megasecond", "microsecond", "millisecond", "minute", "nanosecond", "petasecond",
    "picosecond", "second", "terasecond", "yoctosecond", "yottasecond", "zeptosecond", "zettasecond",
]

_NUMBERS = {"type": "array", "minItems": 2, "items": {"type": "number"}}
_SCALE = {"type": "object", "properties": {"type": {"const": "scale"}, "scale": _NUMBERS},
          "required": ["type", "scale"]}
_TRANSLATION = {"type": "object", "properties": {"type": {"const": "translation"}, "translation": _NUMBERS},
                "required": ["type", "translation"]}
# Exactly one scale, then at most one translation, after it.
_TRANSFORMS = {"type": "array", "minItems": 1, "maxItems": 2, "prefixItems": [_SCALE, _TRANSLATION]}


def _typed(kind):
    return {"properties": {"type": {"const": kind}}, "required": ["type"]}


# An axis of neither time nor space: a channel, a type of its own, or none.
_OTHER = {"not": {"properties": {"type": {"enum": ["time", "space"]}}, "required": ["type"]}}


def _axis_orders():
    """Every order of types the axes may have: the time axis first where
    there is one, then one channel or other axis where there is one, then 2
    or 3 of space; 2 to 5 axes in all."""
    orders = []
    for time, other, space in itertools.product((0, 1), (0, 1), (2, 3)):
        prefix = [_typed("time")] * time + [_OTHER] * other + [_typed("space")] * space
        orders.append({"prefixItems": prefix, "items": False, "minItems": len(prefix)})
    return orders


_AXES = {
    "type": "array",
    "minItems": 2,
    "maxItems": 5,
    "items": {"type": "object", "properties": {"name": {"type": "string"}, "type": {"type": "string"},
                                               "unit": {"type": "string"}}, "required": ["name"]},
    "anyOf": _axis_orders(),
    # As NGFF's own schema counts them: an axis of space, or of no type.
    "contains": {"anyOf": [_typed("space"), {"not": {"required": ["type"]}}]},
    "minContains": 2,
    "maxContains": 3,
}

_MULTISCALE = {
    "type": "object",
    "properties": {
        "name": {"type": "string"},
        "version": {"const": "0.4"},
        "axes": _AXES,
        "datasets": {"type": "array", "minItems": 1, "items": {
            "type": "object", "properties": {"path": {"type": "string"}, "coordinateTransformations": _TRANSFORMS},
            "required": ["path", "coordinateTransformations"]}},
        "coordinateTransformations": _TRANSFORMS,
        "type": {"type": "string"},
        "metadata": {"type": "object"},
    },
    "required": ["axes", "datasets"],
}

IMAGE = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {"multiscales": {"type": "array", "minItems": 1, "items": _MULTISCALE}},
    "required": ["multiscales"],
}


def _unit_of(kind, units):
    return {"if": _typed(kind), "then": {"properties": {"unit": {"enum": units}}}}


STRICT_IMAGE = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [IMAGE, {"properties": {"multiscales": {"items": {
        "required": ["version", "name", "type", "metadata"],
        "properties": {"axes": {"items": {"required": ["name", "type"],
                                          "allOf": [_unit_of("space", SPACE_UNITS),
                                                    _unit_of("time", TIME_UNITS)]}}},
    }}}}],
}


def metadata_faults(attrs, ndims, strict=True):
    """What is wrong with the root attributes `attrs` of an image, whose
    arrays (by path) have `ndims` dimensions: the schema's errors, then the
    rules across keys."""
    import jsonschema

    schema = STRICT_IMAGE if strict else IMAGE
    validator = jsonschema.Draft202012Validator(schema)
    faults = ["%s: %s" % ("/".join(str(p) for p in error.absolute_path), error.message)
              for error in validator.iter_errors(attrs)]
    if faults:
        return faults
    for multiscale in attrs["multiscales"]:
        axes = multiscale["axes"]
        names = [axis["name"] for axis in axes]
        if len(set(names)) != len(names):
            faults.append("axis names repeat: %r" % names)
        for dataset in multiscale["datasets"]:
            path = dataset["path"]
            if path not in ndims:
                faults.append("dataset %r is no array of the group" % path)
            elif ndims[path] != len(axes):
                faults.append("dataset %r has %d dimensions for %d axes" % (path, ndims[path], len(axes)))
            for transform in dataset["coordinateTransformations"]:
                values = transform[transform["type"]]
                if len(values) != len(axes):
                    faults.append("%s of %r has %d values for %d axes" % (transform["type"], path, len(values),
                                                                          len(axes)))
    return faults


def _no_constant(name):
    raise ValueError("%s is no JSON number" % name)


def store_faults(store):
    """What is wrong with the Zarr store `store` as an OME-NGFF 0.4 image:
    its root attributes under both schemas and the rules, its JSON (no
    NaN), and its arrays' chunk keys (NGFF's nested layout, "/")."""
    import zarr

    group = zarr.open_group(store, mode="r")
    try:
        attrs = json.loads(group.store[".zattrs"], parse_constant=_no_constant)
    except ValueError as error:
        return ["the root attributes are not plain JSON: %s" % error]
    ndims = {}
    faults = []
    for multiscale in attrs.get("multiscales", []):
        for dataset in multiscale.get("datasets", []):
            path = dataset.get("path")
            if path in group and isinstance(group[path], zarr.Array):
                ndims[path] = group[path].ndim
                if json.loads(group.store[path + "/.zarray"]).get("dimension_separator") != "/":
                    faults.append("array %r does not nest its chunk keys with '/'" % path)
    return faults + metadata_faults(attrs, ndims, strict=False) + metadata_faults(attrs, ndims, strict=True)
