"""The Debian package, made by CPack from the build under test: the files it holds,
its control data and maintainer script, and what lintian, desktop-file-validate and
appstreamcli say about it. (scripts/package makes the release package the same way.)"""

import configparser
import os
import re
import subprocess
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
APP_ID = "com.quorvane.dovra"
HELPER = "usr/libexec/quorvane-dovra/dovra-capture"
EXECUTABLES = ["usr/bin/quorvane-dovra", "usr/bin/dovra-cli", HELPER]
DATA = [
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    *(f"usr/share/icons/hicolor/{size}/apps/{APP_ID}.png" for size in ("32x32", "128x128", "256x256")),
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "usr/share/man/man1/quorvane-dovra.1.gz",
    "usr/share/man/man1/dovra-cli.1.gz",
    "usr/share/doc/quorvane-dovra/copyright",
    "usr/share/doc/quorvane-dovra/changelog.gz",
]


def build_dir():
    path = Path(os.environ.get("DOVRA_BUILD_DIR", "build/debug"))
    return path if path.is_absolute() else REPO / path


def project_version():
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def real_root():
    with open("/proc/self/uid_map") as f:
        return os.getuid() == 0 and f.read().split() == ["0", "0", "4294967295"]


def run(cmd, **kwargs):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kwargs)


@dataclass
class Package:
    deb: Path
    root: Path      # the files, unpacked
    control: Path   # the control files, unpacked

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name], check=True).stdout.strip()


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    made = run(["cpack", "-G", "DEB", "--config", build_dir() / "CPackConfig.cmake", "-B", out])
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, made.stdout
    root, control = out / "root", out / "control"
    run(["dpkg-deb", "-x", debs[0], root], check=True)
    run(["dpkg-deb", "-e", debs[0], control], check=True)
    return Package(debs[0], root, control)


def test_the_package_holds_the_programs_and_the_desktop_files_and_nothing_else(package):
    arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
    assert package.deb.name == f"quorvane-dovra_{project_version()}_{arch}.deb"
    files = {}
    for line in run(["dpkg-deb", "-c", package.deb], check=True).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == {**{p: "-rwxr-xr-x" for p in EXECUTABLES}, **{p: "-rw-r--r--" for p in DATA}}


def test_control_data_names_what_the_programs_need(package):
    assert package.field("Package") == "quorvane-dovra"
    assert package.field("Version") == project_version()
    depends = {d.split()[0] for d in package.field("Depends").split(", ")}
    # Computed from the executables, plus setcap for the maintainer script.
    assert {"libc6", "libpcap0.8", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libavahi-client3",
            "libcap2-bin"} <= depends
    assert {"avahi-daemon", "net-tools", "xdg-utils"} <= set(package.field("Recommends").split(", "))


def run_postinst(package, tmp_path, argument, mount=None):
    """The package's postinst with its helper path moved to a scratch directory (on
    `mount`, a file system type, when given); returns its result and the helper's
    capabilities as getcap prints them."""
    script = (package.control / "postinst").read_text()
    assert f"helper=/{HELPER}\n" in script
    directory = tmp_path / "libexec"
    directory.mkdir()
    copy = directory / "dovra-capture"
    (tmp_path / "postinst").write_text(script.replace(f"/{HELPER}", str(copy)))
    caps = tmp_path / "getcap"
    steps = f'cp {package.root / HELPER} {copy} && sh {tmp_path / "postinst"} {argument}; rc=$?; ' \
            f'getcap {copy} > {caps}; exit $rc'
    if mount:
        steps = f"mount -t {mount} none {directory} && {steps}"
    result = run(["unshare", "--mount", "sh", "-c", steps])
    return result, (tmp_path / "getcap").read_text().strip()


@pytest.mark.parametrize("argument, mount, expected_caps", [
    ("configure", None, "cap_net_raw=ep"),
    # ramfs holds no extended attributes, so no capabilities: the install still succeeds.
    ("configure", "ramfs", ""),
    ("abort-upgrade", None, ""),
], ids=["configure", "no capabilities on this file system", "not configuring"])
def test_postinst_gives_the_helper_its_capabilities_or_quietly_leaves_them(package, tmp_path, argument, mount,
                                                                          expected_caps):
    if not real_root():
        pytest.skip("needs real root to set capabilities and mount")
    result, caps = run_postinst(package, tmp_path, argument, mount)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert caps.removeprefix(str(tmp_path / "libexec/dovra-capture")).strip() == expected_caps


def test_lintian_finds_no_errors(package):
    result = run(["lintian", "--tag-display-limit", "0", package.deb])
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


def test_menu_entry_and_software_center_data_validate_and_agree(package):
    desktop = package.root / f"usr/share/applications/{APP_ID}.desktop"
    metainfo = package.root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
    validated = run(["desktop-file-validate", desktop])
    assert (validated.returncode, validated.stdout) == (0, ""), validated.stdout
    validated = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    assert validated.returncode == 0, validated.stdout + validated.stderr

    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop)
    entry = entry["Desktop Entry"]
    assert (package.root / "usr/bin" / entry["Exec"].split()[0]).is_file()
    assert (package.root / f"usr/share/icons/hicolor/256x256/apps/{entry['Icon']}.png").is_file()

    component = ET.parse(metainfo).getroot()
    assert component.findtext("id") == APP_ID
    assert component.find("launchable[@type='desktop-id']").text == desktop.name
    assert component.find("releases/release").get("version") == project_version()
    assert component.find("screenshots/screenshot/image").text.startswith("https://")


@pytest.mark.parametrize("page", ["quorvane-dovra.1.gz", "dovra-cli.1.gz"])
def test_manual_pages_render_cleanly(package, page):
    path = package.root / "usr/share/man/man1" / page
    rendered = run(["man", "--warnings", "-l", "-Tutf8", path], env=dict(os.environ, MANWIDTH="80"))
    assert (rendered.returncode, rendered.stderr) == (0, "")
    assert project_version() in rendered.stdout and "@" not in rendered.stdout.replace("@2x", "")
