"""A signal during a long read reaches Python while the read goes on: Ctrl-C
raises KeyboardInterrupt, and the read given up frees all it holds.

The long read is a read held in the middle by the test hook _stall_reads,
after its pixel buffer is made, for as long as the test likes: without the
interruption, the process would wait there until the test's time runs out.
Each case runs in a process of its own, so that a signal goes to it alone."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from qvt_files import RAW, image_file

# Generous: a case that passes takes a fraction of a second.
TIME_LIMIT = 120

CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import qvt
    from qvt_files import open_descriptors

    path, case = sys.argv[1], sys.argv[2]

    class Stop(Exception):
        pass

    def stop(number, frame):
        raise Stop()

    if case == "handled":
        # A handler that does not raise: the read goes on to its end.
        signal.signal(signal.SIGINT, lambda number, frame: qvt._qvt._stall_reads(-1))
    elif case == "raising":
        signal.signal(signal.SIGTERM, stop)

    buffers, descriptors = qvt._qvt._live_buffers(), open_descriptors()
    qvt._qvt._stall_reads(1)  # "stalled" on stdout, for the test to signal
    try:
        image = qvt.read(path)
        outcome = "read %d" % int(image.data.sum(dtype="uint64"))
        del image
    except (KeyboardInterrupt, Stop) as error:
        outcome = type(error).__name__
        # The read given up still holds its buffer, then frees it when it ends.
        held = qvt._qvt._live_buffers() - buffers
        qvt._qvt._stall_reads(-1)
        deadline = time.monotonic() + 60
        while qvt._qvt._live_buffers() != buffers and time.monotonic() < deadline:
            time.sleep(0.01)
        outcome += " held %d" % held
    print(outcome, qvt._qvt._live_buffers() - buffers, open_descriptors() == descriptors)
    print("again", int(qvt.read(path).data.sum(dtype="uint64")))
""")


@pytest.mark.parametrize("case,number,outcome", [
    ("default", signal.SIGINT, "KeyboardInterrupt held 0"),
    ("raising", signal.SIGTERM, "Stop held 0"),
    ("handled", signal.SIGINT, "read"),
])
def test_signal_during_a_long_read(tmp_path, case, number, outcome):
    # Of 128 KiB: smaller files are read on the calling thread.
    made = image_file(tmp_path, "long.qvt", RAW, -4, nx=256, ny=128, nz=2)
    total = int(made.pixels.sum(dtype="uint64"))
    child = subprocess.Popen([sys.executable, "-c", CHILD, made.path, case], stdout=subprocess.PIPE,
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
    # No buffer left and no descriptor open once the read given up has ended.
    assert out.splitlines() == ["%s 0 True" % expected, "again %d" % total]


def test_read_in_a_child_of_fork(tmp_path):
    # The threads that read for the main thread are not in the child.
    made = image_file(tmp_path, "long.qvt", RAW, -4, nx=256, ny=128, nz=2)
    script = textwrap.dedent("""
        import os, sys
        import qvt
        qvt.read(sys.argv[1])
        child = os.fork()
        if child == 0:
            os._exit(0 if qvt.read(sys.argv[1]).data.shape == (2, 128, 256) else 1)
        print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    """)
    done = subprocess.run([sys.executable, "-c", script, made.path], capture_output=True, text=True,
                          timeout=TIME_LIMIT)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr
