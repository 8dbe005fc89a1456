"""import qvt, and its reads and axes, with xarray absent; qvt.xarray then
says what is missing."""

import os
import subprocess
import sys
import textwrap

from qvt_files import RAW, image_file


def test_import_qvt_without_xarray(tmp_path):
    made = image_file(tmp_path, "a.qvt", RAW, -4, nx=3, ny=2)
    script = textwrap.dedent("""
        import sys
        sys.modules["xarray"] = None        # import xarray fails
        import qvt
        image = qvt.read(sys.argv[1])
        print(image.data.shape, list(image.x), image.units["x"])
        try:
            qvt.xarray
        except ImportError:
            print("no xarray")
    """)
    done = subprocess.run([sys.executable, "-c", script, made.path], capture_output=True, text=True,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().split("\n") == [
        "(2, 3) [0.0, 1.0, 2.0] %s" % qvt_unit(made.path), "no xarray"]


def qvt_unit(path):
    import qvt

    return qvt.info(path).units["x"]
