"""cmake --install and pip install . --no-build-isolation give a package that
imports and reads outside the build tree.  Run by ctest, which names the
build and source folders."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("QVT_BUILD_DIR")
SOURCE = os.environ.get("QVT_SOURCE_DIR")
pytestmark = pytest.mark.skipif(not (BUILD and SOURCE), reason="QVT_BUILD_DIR and QVT_SOURCE_DIR unset")

CHECK = """
import sys, numpy, qvt
print(qvt.__file__)
print(qvt.__version__)
im = qvt.read(sys.argv[1])
print(im.data.dtype, im.data.shape, int(im.data.sum()))
# What only the tests' build of the extension has.
print(sorted(name for name in ("_live_buffers", "_lock_held", "CAPSULE_NAME") if hasattr(qvt._qvt, name)))
"""


def sample(tmp_path):
    import numpy

    import _qvt_test_writer as writer

    pixels = numpy.arange(12, dtype=numpy.uint16)
    path = str(tmp_path / "sample.qvt")
    with open(path, "wb") as out:
        out.write(writer.header(2, -4, 4, 3) + writer.compressed(writer.pixel_bytes(pixels)))
    return path


def imported_from(folder, path):
    # Only the installed package on the path: not the build tree, not this folder.
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["PYTHONPATH"] = folder
    done = subprocess.run([sys.executable, "-c", CHECK, path], capture_output=True, text=True,
                          env=environment, cwd=folder, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")


def project_version():
    import re

    with open(os.path.join(SOURCE, "CMakeLists.txt")) as lists:
        return re.search(r"project\(readqvk VERSION ([0-9.]+)", lists.read()).group(1)


def test_build_tree_package_is_the_one_installed(tmp_path):
    folder = os.path.join(BUILD, "python")
    lines = imported_from(folder, sample(tmp_path))
    assert lines[0] == os.path.join(folder, "qvt", "__init__.py")
    assert lines[2:4] == ["uint16 (3, 4) 66", "[]"]


def test_source_folder_has_no_package_to_import():
    # The package's Python files are under src/: in the source folder, import
    # qvt finds nothing there, rather than a package without its extension.
    folder = os.path.join(SOURCE, "hosts", "python")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", "import qvt; print(qvt.__file__)"], capture_output=True,
                          text=True, env=environment, cwd=folder, timeout=60)
    if done.returncode == 0:  # a qvt installed on this system
        assert not os.path.realpath(done.stdout.strip()).startswith(os.path.realpath(folder) + os.sep)
    else:
        assert "ModuleNotFoundError: No module named 'qvt'" in done.stderr, done.stderr


def test_cmake_install(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    packages = [os.path.dirname(os.path.dirname(os.path.join(root, name)))
                for root, _, names in os.walk(prefix) for name in names if name == "__init__.pyi"]
    assert len(packages) == 1
    folder = packages[0]
    assert folder.endswith("-packages")
    installed = set(os.listdir(os.path.join(folder, "qvt")))
    assert {"__init__.py", "__init__.pyi", "dask.py", "py.typed"} <= installed
    lines = imported_from(folder, sample(tmp_path))
    assert lines[0] == os.path.join(folder, "qvt", "__init__.py")
    assert lines[1] == project_version()
    assert lines[2] == "uint16 (3, 4) 66"
    assert lines[3] == "[]"
    # The distribution's metadata beside it: xarray finds the engine "qvt"
    # through its entry point, with the prefix only on PYTHONPATH.
    assert os.path.isfile(os.path.join(folder, "qvt-%s.dist-info" % project_version(), "entry_points.txt"))
    if not has_xarray():
        pytest.skip("python3-xarray is not installed: the engine's entry point is not tested")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["PYTHONPATH"] = folder
    done = subprocess.run([sys.executable, "-c", XARRAY_CHECK, sample(tmp_path)], capture_output=True, text=True,
                          env=environment, cwd=str(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == [os.path.join(folder, "qvt", "__init__.py"), "True",
                                           "('t', 'z', 'y', 'x') (1, 1, 3, 4) 66"]


def source_copy(tmp_path):
    """A copy of what setup.py reads, so that the build leaves the source tree alone."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(SOURCE, "hosts", "python"), tree / "hosts" / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    shutil.copytree(os.path.join(SOURCE, "lib", "reader"), tree / "lib" / "reader")
    for name in ("build_settings.txt", "CMakeLists.txt"):
        shutil.copy(os.path.join(SOURCE, name), tree / name)
    return tree


def test_pip_install_offline(tmp_path):
    tree = source_copy(tmp_path)
    target = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "pip", "install", ".", "--no-build-isolation", "--no-index",
                           "--no-deps", "--target", str(target), "--disable-pip-version-check", "-q"],
                          cwd=tree / "hosts" / "python", capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = imported_from(str(target), sample(tmp_path))
    assert lines[0] == str(target / "qvt" / "__init__.py")
    assert lines[1] == project_version()
    assert lines[2] == "uint16 (3, 4) 66"
    assert lines[3] == "[]"


XARRAY_CHECK = """
import sys, xarray, qvt
print(qvt.__file__)
print("qvt" in xarray.backends.list_engines())
with xarray.open_dataset(sys.argv[1], engine="qvt") as ds:
    print(ds.intensity.dims, ds.intensity.shape, int(ds.intensity.sum()))
"""


def has_xarray():
    return subprocess.run([sys.executable, "-c", "import xarray"], capture_output=True).returncode == 0


def test_pip_install_into_a_venv_registers_the_xarray_engine(tmp_path):
    if not has_xarray():
        pytest.skip("python3-xarray is not installed: the engine's entry point is not tested")
    venv = tmp_path / "venv"
    # The system's packages (numpy, xarray) seen from the venv, which has no network to get them.
    done = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    python = str(venv / "bin" / "python")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([python, "-m", "pip", "install", ".", "--no-build-isolation", "--no-index", "--no-deps",
                           "--disable-pip-version-check", "-q"], cwd=source_copy(tmp_path) / "hosts" / "python",
                          capture_output=True, text=True, env=environment, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([python, "-c", XARRAY_CHECK, sample(tmp_path)], capture_output=True, text=True,
                          env=environment, cwd=str(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert lines[0].startswith(str(venv) + os.sep)
    assert lines[1:3] == ["True", "('t', 'z', 'y', 'x') (1, 1, 3, 4) 66"]


DEBIAN_WHEELS = "/usr/share/python-wheels"


def python_on_the_path():
    """The interpreter python3 on the PATH runs (pyenv's shim runs another), or None."""
    found = shutil.which("python3")
    if found is None:
        return None
    done = subprocess.run([found, "-c", "import sys; print(sys.executable)"], capture_output=True, text=True,
                          timeout=60)
    return done.stdout.strip() if done.returncode == 0 else None


@pytest.mark.parametrize("which", ["venv of this Python", "python3 on the PATH"])
def test_pip_install_offline_for_a_python_without_wheel(tmp_path, which):
    # A Python of pip's own (pyenv's; a venv without the system's packages)
    # has no wheel, so that pip install . --no-build-isolation fails with
    # "invalid command 'bdist_wheel'", and offline its build isolation finds
    # no setuptools.  Debian's python3-wheel-whl gives it wheel, offline.
    python = sys.executable
    if which == "python3 on the PATH":
        python = python_on_the_path()
        if python is None or os.path.realpath(python) == os.path.realpath(sys.executable):
            pytest.skip("the python3 on the PATH is this one")
    if not glob.glob(os.path.join(DEBIAN_WHEELS, "wheel-*.whl")):
        pytest.skip("python3-wheel-whl is not installed")
    venv = tmp_path / "venv"
    done = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    own = str(venv / "bin" / "python")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if subprocess.run([own, "-c", "import setuptools"], env=environment, capture_output=True).returncode != 0:
        pytest.skip("%s brings no setuptools (Python 3.12 and later): it needs setuptools from PyPI" % python)
    pip = [own, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "-q"]
    done = subprocess.run(pip + ["--find-links", DEBIAN_WHEELS, "wheel"], capture_output=True, text=True,
                          env=environment, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run(pip + [".", "--no-build-isolation", "--no-deps"], cwd=source_copy(tmp_path) / "hosts" / "python",
                          capture_output=True, text=True, env=environment, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([own, "-c", "import sys, sysconfig; print(sysconfig.get_paths()['platlib']); "
                           "print(sysconfig.get_config_var('EXT_SUFFIX')); print(sys.version_info[:2])"],
                          capture_output=True, text=True, env=environment, timeout=60)
    folder, suffix, version = done.stdout.split("\n")[:3]
    assert os.path.isfile(os.path.join(folder, "qvt", "_qvt" + suffix))
    with open(os.path.join(folder, "qvt-%s.dist-info" % project_version(), "entry_points.txt")) as entry_points:
        assert "qvt = qvt.xarray:QvtBackendEntrypoint" in entry_points.read()
    # numpy for it, which the venv has not: this Python's, where the versions match.
    if version != str(sys.version_info[:2]):
        pytest.skip("%s is Python %s: no numpy of that version here to read with" % (python, version))
    import numpy

    environment["PYTHONPATH"] = os.path.dirname(os.path.dirname(numpy.__file__))
    done = subprocess.run([own, "-c", CHECK, sample(tmp_path)], capture_output=True, text=True, env=environment,
                          cwd=str(tmp_path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:4] == [os.path.join(folder, "qvt", "__init__.py"), project_version(),
                                           "uint16 (3, 4) 66", "[]"]


@pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no /usr/bin/python3 on this system")
def test_cmake_takes_usr_bin_python3_before_the_path(tmp_path):
    # Another python3 first on the PATH, as pyenv's shims are: CMake still
    # builds for /usr/bin/python3 unless Python3_EXECUTABLE says otherwise.
    shims = tmp_path / "shims"
    shims.mkdir()
    other = shims / "python3"
    other.write_text('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
    other.chmod(0o755)
    environment = dict(os.environ, PATH="%s:%s" % (shims, os.environ.get("PATH", "")))

    def configured(build, *options):
        done = subprocess.run(["cmake", "-S", SOURCE, "-B", str(build), "-DQVT_TESTS=OFF", *options],
                              capture_output=True, text=True, env=environment, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        with open(os.path.join(str(build), "CMakeCache.txt")) as cache:
            return [line.split("=", 1)[1] for line in cache.read().splitlines()
                    if line.startswith("Python3_EXECUTABLE:")]

    assert configured(tmp_path / "default") == ["/usr/bin/python3"]
    assert configured(tmp_path / "chosen", "-DPython3_EXECUTABLE=%s" % other) == [str(other)]
