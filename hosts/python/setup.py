"""Builds the qvt package for `pip install . --no-build-isolation` (run in
this folder), from the project's one list of reader sources,
build_settings.txt, and with the version of the top-level CMakeLists.txt:
the package's Python files from src/qvt/, the extension qvt._qvt from ext/.
CMake builds the same package (CMakeLists.txt beside this file)."""

import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
os.chdir(HERE)
# Sources are named relative to this folder: setuptools refuses absolute ones.
SOURCE_ROOT = os.path.join("..", "..")


def build_settings():
    """The reader's sources, definitions and flags from build_settings.txt."""
    sources, includes, definitions, flags = [], [], [], []
    with open(os.path.join(ROOT, "build_settings.txt"), encoding="utf-8") as settings:
        for line in settings:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            kind, values = fields[0], fields[1:]
            if kind == "include":
                includes.append(os.path.join(ROOT, values[0]))
            elif kind == "reader":
                sources.append(os.path.join(SOURCE_ROOT, values[0]))
            elif kind == "define":
                name, _, value = values[0].partition("=")
                definitions.append((name, value or None))
            elif kind == "flag":
                flags.append(values[0])
    return sources, includes, definitions, flags


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"project\(\s*readqvk\s+VERSION\s+([0-9][0-9.]*)", lists.read())
    if found is None:
        raise RuntimeError("the top-level CMakeLists.txt gives project(readqvk) no VERSION")
    return found.group(1)


def pybind11_include():
    """pybind11's headers: the Python package's when it is installed, else the
    system's (Debian's pybind11-dev puts them in /usr/include)."""
    try:
        import pybind11
    except ImportError:
        return []
    return [pybind11.get_include()]


version = project_version()
reader_sources, reader_includes, definitions, flags = build_settings()

extension = Extension(
    "qvt._qvt",
    sources=[os.path.join("ext", "qvt_module.cpp"), os.path.join("ext", "pixel_pool.cpp")] + reader_sources,
    include_dirs=reader_includes + pybind11_include(),
    define_macros=definitions + [("QVT_MODULE_VERSION", '"%s"' % version)],
    extra_compile_args=flags + ["-fvisibility=hidden", "-O2"],
    libraries=["z"],
    language="c++",
)

setup(
    version=version,
    package_dir={"": "src"},
    packages=["qvt"],
    package_data={"qvt": ["__init__.pyi", "dask.pyi", "xarray.pyi", "py.typed"]},
    ext_modules=[extension],
)
