"""Fixtures of the lab tier: `lab` (a fresh network lab per test) and `build_dir`."""

import pytest

import lab as labmod


@pytest.fixture(scope="session", autouse=True)
def lab_session():
    try:
        labmod.start_session()
    except labmod.LabError as exc:
        pytest.exit(f"refusing to run the lab tests: {exc}", returncode=3)
    yield
    left = labmod.leftovers()
    labmod.end_session()
    if left:
        pytest.fail("the lab left these behind (now removed):\n  " + "\n  ".join(left),
                    pytrace=False)


@pytest.fixture
def lab(tmp_path):
    """A desk and two empty subnets; torn down after the test, whatever its outcome."""
    the_lab = labmod.Lab(tmp_path)
    yield the_lab
    problems = the_lab.close()
    if problems:
        pytest.fail("lab teardown: " + "; ".join(problems), pytrace=False)


@pytest.fixture
def build_dir():
    return labmod.build_dir()
