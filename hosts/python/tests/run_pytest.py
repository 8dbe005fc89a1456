"""Runs pytest with the arguments given; an exit code of 5 (no test was
collected) is a failure with a message of its own, never a pass."""
import sys

import pytest

NO_TESTS_COLLECTED = 5

if __name__ == "__main__":
    code = pytest.main(sys.argv[1:])
    if code == NO_TESTS_COLLECTED:
        print("run_pytest: pytest collected no test from %s" % " ".join(sys.argv[1:]), file=sys.stderr)
        sys.exit(1)
    sys.exit(int(code))
