"""A signal during a long read reaches Python while the read goes on: Ctrl-C
raises KeyboardInterrupt once the read has stopped and freed all it held.

The long read is a read held in the middle by the test hook _stall_reads,
at its first stop check (after its pixel memory is made) or as it hands on
a plane, until it is asked to stop: without the stop, the process would
wait there until the test's time runs out.  The reads of the main thread
run on a thread of their own from _set_long_read_bytes' bytes on, 64 KiB
here.
Each case runs in a process of its own, so that a signal goes to it alone."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from qvt_files import COMPRESSED, RAW, image_file

# Generous: a case that passes takes a fraction of a second.
TIME_LIMIT = 120

CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy
    import qvt
    from qvt_files import open_descriptors

    path, case, how = sys.argv[1], sys.argv[2], sys.argv[3]
    qvt._qvt._set_long_read_bytes(64 << 10)

    class Stop(Exception):
        pass

    def stop(number, frame):
        raise Stop()

    if case == "stubborn":
        # A read that does not stop when asked: given up, it frees what it
        # holds when it ends.
        qvt._qvt._stall_reads(1, False)
    if case == "handled":
        # A handler that does not raise: the read goes on to its end.
        signal.signal(signal.SIGINT, lambda number, frame: qvt._qvt._stall_reads(-1))
    elif case == "raising":
        signal.signal(signal.SIGTERM, stop)

    content = open(path, "rb").read()
    f = qvt.open(path)
    reads = {
        "read": lambda: qvt.read(path).data,
        "memory": lambda: qvt.read(content).data,
        "index": lambda: f[len(f) - 1],
        "iter": lambda: numpy.stack(list(f.iter_planes())),
        "asarray": f.asarray,
        "index of memory": lambda: qvt.open(content)[[2, 0]],
    }

    def total(data):
        return int(data.sum(dtype="uint64"))

    buffers, descriptors = qvt._qvt._live_buffers(), open_descriptors()
    qvt._qvt._stall_reads(1, case != "stubborn")  # "stalled" on stdout, for the test to signal
    try:
        outcome = "read %d" % total(reads[how]())
    except (KeyboardInterrupt, Stop) as error:
        # The read has stopped and freed all it held by the time the
        # exception is raised.
        outcome = "%s held %d running %d" % (type(error).__name__, qvt._qvt._live_buffers() - buffers,
                                             qvt._qvt._tasks_running())
    qvt._qvt._stall_reads(-1)
    # A read given up ends once it is let go on, and frees all it held then.
    deadline = time.monotonic() + 60
    while (qvt._qvt._tasks_running() or qvt._qvt._live_buffers() != buffers) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(outcome, qvt._qvt._live_buffers() - buffers, open_descriptors() == descriptors)
    print("again", total(reads[how]()))
""")

HOWS = ["read", "memory", "index", "iter", "asarray", "index of memory"]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("case,number,outcome", [
    ("default", signal.SIGINT, "KeyboardInterrupt held 0 running 0"),
    ("raising", signal.SIGTERM, "Stop held 0 running 0"),
    ("handled", signal.SIGINT, "read"),
])
def test_signal_during_a_long_read(tmp_path, case, number, outcome, how):
    # Of 256 KiB: planes of 64 KiB; a stream (iter) is stalled as it hands
    # on a plane, every other read at its first stop check.
    made = image_file(tmp_path, "long.qvt", COMPRESSED, -4, nx=256, ny=128, nz=4)
    planes = made.planes()
    total = int((planes[[2, 0]] if how == "index of memory" else planes[-1] if how == "index" else planes).sum(
        dtype="uint64"))
    child = subprocess.Popen([sys.executable, "-c", CHILD, made.path, case, how], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)),
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                 [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")])))
    try:
        assert child.stdout.readline() == "stalled\n"
        child.send_signal(number)
        out, err = child.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail("the signal did not end the read within %d s: %s" % (TIME_LIMIT, err))
    assert child.returncode == 0, err
    expected = outcome + (" %d" % total if outcome == "read" else "")
    # No buffer left and no descriptor open.
    assert out.splitlines() == ["%s 0 True" % expected, "again %d" % total], err


@pytest.mark.parametrize("how", ["read", "index"])
def test_a_read_that_does_not_stop_is_given_up(tmp_path, how):
    # Stopped in vain for 2 s: KeyboardInterrupt is raised while the read
    # still holds its buffer and thread, which it frees when it ends.
    made = image_file(tmp_path, "long.qvt", COMPRESSED, -4, nx=256, ny=128, nz=4)
    child = subprocess.Popen([sys.executable, "-c", CHILD, made.path, "stubborn", how], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)),
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                 [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")])))
    try:
        assert child.stdout.readline() == "stalled\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail("the read was not given up within %d s: %s" % (TIME_LIMIT, err))
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "KeyboardInterrupt held 1 running 1 0 True", err
    assert lines[1].startswith("again ")


def test_read_in_a_child_of_fork(tmp_path):
    # The thread that streams the planes is not in the child.
    made = image_file(tmp_path, "long.qvt", RAW, -4, nx=256, ny=128, nz=2)
    script = textwrap.dedent("""
        import os, sys
        import qvt
        qvt.read(sys.argv[1])
        planes = qvt.open(sys.argv[1]).iter_planes()
        next(planes)
        child = os.fork()
        if child == 0:
            # The thread that read the planes is not in the child.
            try:
                next(planes)
                os._exit(2)
            except RuntimeError:
                pass
            os._exit(0 if qvt.read(sys.argv[1]).data.shape == (2, 128, 256) else 1)
        print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    """)
    done = subprocess.run([sys.executable, "-c", script, made.path], capture_output=True, text=True,
                          timeout=TIME_LIMIT)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr
