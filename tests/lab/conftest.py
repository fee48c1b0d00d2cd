"""Fixtures of the lab tier: `lab` (a fresh network lab per test), `build_dir`,
`data_home` and `unswept`."""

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


@pytest.fixture
def data_home(tmp_path):
    """XDG_DATA_HOME for the app under test; known_boards.json lands below it."""
    return tmp_path / "data"


@pytest.fixture
def unswept(lab):
    """Call once the desk is on every subnet it needs, and before start_avahi() (the
    daemon does not take up a changed address at once): makes each desk address a /23.
    The subnet sweep leaves subnets wider than 256 addresses alone, so boards on the lab
    subnets are then found only by the method a test is about."""
    def widen():
        for inside, _subnet, addresses in lab.desk.interfaces:
            for address in addresses:
                lab.desk.run(["ip", "addr", "add", f"{address}/23", "dev", inside], check=True)
                lab.desk.run(["ip", "addr", "del", f"{address}/24", "dev", inside], check=True)
    return widen
