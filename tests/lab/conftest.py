"""Fixtures of the lab tier: `lab` (a fresh network lab per test) and `build_dir`."""

import pytest

import lab as labmod


@pytest.fixture(scope="session", autouse=True)
def lab_session():
    yield from labmod.tier_session("lab")


@pytest.fixture
def lab(tmp_path):
    """A desk and two empty subnets; torn down after the test, whatever its outcome."""
    yield from labmod.lab_for_test(tmp_path)


@pytest.fixture
def build_dir():
    return labmod.build_dir()
