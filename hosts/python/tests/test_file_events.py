"""A file that changes while it is read: chmod, touch -m, an append, a
rewrite in place of the same size (its mtime set back), a rename over it and
a truncation, each made in the middle of a read by the file-events library
(tests/support/file_events.c, preloaded into a python3 of its own), fail
qvt.read, QvtFile indexing, a memory map, iter_planes and read_stack's
compute with FileChangedError, and without an event each of them reads.

Every read of the file is a place for the event: after the first, inside
it, and so on to the last, the open's included.  A memory map is not read
by positioned reads, so the map's events are made at the open's reads, and
checkUnchanged, after the map is made, is what sees those of its last."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from qvt_files import COMPRESSED, PACKED, RAW, image_file

LIBRARY = os.environ.get("QVT_FILE_EVENTS")
EVENTS = ("chmod", "touch", "append", "rewrite", "rename", "truncate")

pytestmark = pytest.mark.skipif(not LIBRARY, reason="QVT_FILE_EVENTS names no file-events library (a Windows build)")

# Runs every case of the table given on stdin (JSON: [row, original, path,
# event], event None for the control run that counts the reads), and prints
# one JSON line per case: [outcome, reads of the file, events made].
CHILD = textwrap.dedent("""
    import json, os, shutil, sys, time
    import qvt

    def read_stack(path):
        import qvt.dask
        return qvt.dask.read_stack([path]).compute(scheduler="synchronous")

    ROWS = {
        "read": lambda path: qvt.read(path).data,
        "index": lambda path: qvt.open(path)[1],
        "index list": lambda path: qvt.open(path)[[2, 0]],
        "mmap": lambda path: qvt.read(path, mmap=True).data.sum(),
        "iter_planes": lambda path: list(qvt.open(path).iter_planes()),
        "read_stack": read_stack,
    }
    log = sys.argv[1]
    for serial, line in enumerate(sys.stdin):
        row, original, path, event, after = json.loads(line)
        shutil.copy(original, path)
        time.sleep(0.005)  # past the clock's tick of the copy, which a chmod's time of change must move from
        os.environ.update(QVT_EVENT_FILE=path, QVT_EVENT="%s:%d" % (event or "none", serial),
                          QVT_EVENT_AFTER_READ=str(after))
        try:
            ROWS[row](path)
            outcome = "read"
        except qvt.QvtError as error:
            outcome = type(error).__name__
        os.environ["QVT_EVENT"] = "none"
        lines = open(log).read().splitlines() if os.path.exists(log) else []
        if lines:
            os.remove(log)
        print(json.dumps([outcome, sum(l.startswith("read ") for l in lines),
                          [l for l in lines if l.startswith("event")]]), flush=True)
""")


def run_cases(tmp_path, cases):
    """The [outcome, reads, events] of each case, in one python3 with the
    library preloaded."""
    log = str(tmp_path / "events.log")
    env = dict(os.environ, LD_PRELOAD=LIBRARY, QVT_EVENT_LOG=log, QVT_EVENT="none",
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                           os.environ.get("PYTHONPATH", "")]))
    env["ASAN_OPTIONS"] = ":".join(part for part in (env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if part)
    given = "".join(json.dumps(case) + "\n" for case in cases)
    done = subprocess.run([sys.executable, "-c", CHILD, log], input=given, capture_output=True, text=True, env=env,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_every_event_during_a_read_is_file_changed(tmp_path):
    try:
        import dask  # noqa: F401
        rows = ["read", "index", "index list", "mmap", "iter_planes", "read_stack"]
    except ImportError:
        rows = ["read", "index", "index list", "mmap", "iter_planes"]
    originals = {encoding: image_file(tmp_path, "%d.qvt" % encoding, encoding, -4, nx=64, ny=32, nz=3).path for encoding in (RAW, COMPRESSED, PACKED)}
    path = str(tmp_path / "read.qvt")
    table = [(row, original) for row in rows for encoding, original in originals.items()
             if row != "mmap" or encoding == RAW]
    controls = run_cases(tmp_path, [[row, original, path, None, 0] for row, original in table])
    cases = []
    for (row, original), (outcome, reads, _) in zip(table, controls):
        assert outcome == "read" and reads > 0, (row, original, outcome, reads)
        cases += [[row, original, path, event, after] for event in EVENTS for after in range(1, reads + 1)]
    failures = [(case, result) for serial, (case, result) in enumerate(zip(cases, run_cases(tmp_path, cases)))
                if result[0] != "FileChangedError" or result[2] != ["event %s:%d" % (case[3], serial)]]
    assert not failures, "%d of %d cases: %s" % (len(failures), len(cases), failures[:6])
