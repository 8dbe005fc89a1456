import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvt  # noqa: E402
import qvt_files  # noqa: E402


@pytest.fixture
def no_leak():
    """Checks that a test leaves no pixel buffer and no file descriptor behind
    (beyond what it still holds when it returns)."""
    import gc

    gc.collect()  # what earlier tests left for the collector (a traceback's frames) is not this test's
    buffers = qvt._qvt._live_buffers()
    descriptors = qvt_files.open_descriptors()
    yield
    gc.collect()
    assert qvt._qvt._live_buffers() == buffers
    assert qvt_files.open_descriptors() == descriptors
