"""The real quorvane-dovra window under Xvfb, driven through WebKit's WebDriver, with
simulated boards in the network lab."""

import ipaddress
import json
import os
import socket
from pathlib import Path

import pytest

from conftest import app_environment, running_apps
from webdriver import invoke, wait_until

REPO = Path(__file__).resolve().parents[2]
BOARD = {"address": "198.51.100.10", "hostname": "studio-rack-1", "firmware": "1.2.0"}
# A name that would break a careless native-to-page hand-over: quotes, a closing
# script tag and U+2028 (a line terminator to older script parsers), and markup that
# must stay text.
TRICKY = {"address": "198.51.100.11", "hostname": 'D"B"\u2028</script><b>x</b>'}

def status_line(session):
    # textContent: WebKit's element-text call answers "" for this (visible) element.
    return session.execute("return document.getElementById('board-count').textContent;")


# Cells by column: Name, Label, Board Type, Firmware, Board IP, Data, Up Time.
def rows(session):
    return session.execute(
        "return Array.from(document.querySelectorAll('#board-table-body tr'),"
        " (row) => Array.from(row.cells, (cell) => cell.textContent.trim()));")


def click_until(session, css, done_js, what):
    """Clicks `css` until `done_js` holds. A board's announce shows it without its
    update offer until its state is read again, so a row's button may be gone, or
    replaced, between finding and clicking it."""
    def attempt():
        if session.execute(done_js):  # an earlier click's answer may come late
            return True
        session.click(session.find(css))  # wait_until tries again when this fails
        return session.execute(done_js)
    wait_until(attempt, timeout=30, what=what)


def test_window_shows_boards_from_the_lab(lab, display, window, app_binary):
    lab.start_boards([BOARD, TRICKY])
    session = window.session
    session.set_script_timeout(30)

    # The page came from the embedded assets, under their Content-Security-Policy.
    assert session.title() == "Quorvane Dovra"
    assert session.url().startswith("dovra://app/")
    assert session.execute(
        "return getComputedStyle(document.querySelector('.app-header')).backgroundColor;"
    ) == "rgb(89, 49, 150)"  # styles.css applied
    assert session.execute(
        "try { eval('1'); return 'eval allowed'; } catch (e) { return e.name; }") == "EvalError"

    # The boards reach the table through the back end's events.
    def both_listed():
        found = rows(session)
        return found if len(found) == 2 else None
    listed = wait_until(both_listed, timeout=60, what="two board rows")
    by_ip = {row[4]: row for row in listed}
    assert by_ip["198.51.100.10"][0] == "studio-rack-1"
    assert by_ip["198.51.100.11"][0] == TRICKY["hostname"]
    assert session.execute("return document.querySelectorAll('#board-table-body b, #board-table-body script').length;") == 0
    wait_until(lambda: status_line(session).startswith("2 Boards found!"),
               timeout=60, what="the status line to count both boards")

    # The bridge: invoke answers with JSON, errors reject with text, the version query.
    answer = invoke(session, "list_boards", {})
    assert answer["ok"], answer
    names = {board["ip"]: board["hostname"] for board in answer["value"]}
    assert names == {"198.51.100.10": "studio-rack-1", "198.51.100.11": TRICKY["hostname"]}
    for command, args in (("no_such_command", {}), ("open_board_url", {})):
        refused = invoke(session, command, args)
        assert refused["ok"] is False and isinstance(refused["error"], str) and refused["error"], \
            (command, refused)
    assert session.execute_async(
        "const done = arguments[0]; window.dovraShell.getVersion().then(done);") == "0.3.14"

    # Rescan: the button is busy while the command runs and comes back; the boards stay.
    button = session.find("#rescan-btn")
    session.click(button)
    wait_until(lambda: session.execute(
        "const b = document.getElementById('rescan-btn');"
        " return b.textContent === 'Rescan' && !b.disabled;"),
        timeout=30, what="the Rescan button to come back")
    assert sorted(row[4] for row in rows(session)) == ["198.51.100.10", "198.51.100.11"]

    # Later events fill in each board's details (the board documents say 1 hour up).
    wait_until(lambda: [row[6] for row in rows(session)] == ["1 hour", "1 hour"], timeout=60,
               what="both rows to show their boards' uptime")

    # Every run keeps a copy under artifacts/; the committed picture in docs/screenshots
    # is written when missing or with DOVRA_UPDATE_SCREENSHOT=1.
    png = session.screenshot_png()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 10_000
    artifacts = REPO / "tests" / "window" / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    (artifacts / "window.png").write_bytes(png)
    docs = REPO / "docs" / "screenshots" / "window.png"
    if os.environ.get("DOVRA_UPDATE_SCREENSHOT") == "1" or not docs.exists():
        docs.parent.mkdir(parents=True, exist_ok=True)
        docs.write_bytes(png)

    # The window: 820 x 520 at first, resizable, never smaller than 640 x 360.
    assert session.window_size() == (820, 520)
    assert session.resize_window(300, 200) == (640, 360)
    assert session.resize_window(1000, 600) == (1000, 600)

    # One app process, which the display's audit log saw connect (the port test
    # relies on that log); closing its window ends it.
    [pid] = running_apps(lab, app_binary)
    assert pid in display.clients()
    session.close_window()
    wait_until(lambda: pid not in running_apps(lab, app_binary), timeout=30,
               what="the app to quit once its window closed")


def test_page_cannot_navigate_away(lab, window):
    boards = lab.start_boards([BOARD])
    session = window.session
    session.set_script_timeout(30)
    start = session.url()
    session.execute("window.location.href = 'http://198.51.100.10/';")
    # Refused: the board never sees the request, and the page keeps answering.
    with pytest.raises(AssertionError):
        wait_until(lambda: boards.requests(kind="http", path="/"), timeout=5,
                   what="a navigation request at the board")
    assert session.url() == start
    answer = invoke(session, "list_boards", {})
    assert answer["ok"], answer


def test_port_2405_taken_fails_before_any_window(lab, display, app_binary, tmp_path):
    holder = lab.desk.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no SO_REUSEADDR
    try:
        holder.bind(("0.0.0.0", 2405))
        result = lab.desk.run([app_binary], env=app_environment(tmp_path, display), timeout=60)
    finally:
        holder.close()
    assert result.returncode != 0
    assert "Failed to bind UDP port 2405" in result.stderr
    assert not display.clients(), "the app connected to the X server"


def test_command_line_switch_alone_does_not_open_the_window_to_webdriver(lab, display, app_binary, tmp_path):
    from conftest import start_window
    with pytest.raises(AssertionError, match="no WebDriver session"):
        start_window(lab, display, app_binary, tmp_path, automation=False)


def test_update_outcome_reaches_the_row_through_the_bridge(lab, window):
    # The product's own update periods: the board finishes within a second,
    # restarts and is back on the offered version a few seconds later.
    boards = lab.start_boards([dict(BOARD, offer="1.3.0")])
    session = window.session
    session.set_script_timeout(30)
    wait_until(lambda: session.execute(
        "const b = document.querySelector('#board-table-body .btn-update-inline');"
        " return b && b.textContent === 'Update to 1.3.0';"),
        timeout=60, what="the row's update button")

    click_until(session, "#board-table-body .btn-update-inline",
                "return !document.getElementById('update-modal').hidden;", what="the update dialog")
    session.click(session.find("#update-confirm-btn"))
    wait_until(lambda: boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update"),
               timeout=30, what="the start request at the board")
    outcome = wait_until(lambda: session.execute(
        "const o = document.querySelector('#board-table-body .update-outcome');"
        " return o && o.textContent;"),
        timeout=60, what="the update's outcome on the row")
    assert outcome == "Updated to 1.3.0"
    assert boards.requests(kind="update", phase="back")


def test_add_board_dialog_and_export_through_the_bridge(lab, display, app_binary, tmp_path):
    from conftest import start_window

    # Only the address typed in reaches this board: it sits behind a router.
    boards = lab.start_boards([{"address": "203.0.113.10", "firmware": "1.2.0"}])
    lab.route_through_router(boards)
    export = tmp_path / "exported" / "boards.csv"
    export.parent.mkdir()
    app = start_window(lab, display, app_binary, tmp_path, extra_env={"DOVRA_EXPORT_PATH": str(export)})
    session = app.session
    session.set_script_timeout(30)

    def add(address):
        session.click(session.find("#add-board-btn"))
        session.execute("document.getElementById('add-board-address').value = arguments[0];", address)
        session.click(session.find("#add-board-confirm-btn"))

    add("198.51.100.77")
    error = wait_until(lambda: session.execute(
        "const e = document.getElementById('add-board-error'); return !e.hidden && e.textContent;"),
        timeout=20, what="the dialog's error")
    assert error == "No board answered at 198.51.100.77"
    session.click(session.find("#add-board-cancel-btn"))

    add(" 203.0.113.10 ")
    found = wait_until(lambda: [r for r in rows(session) if r[4].startswith("203.0.113.10")],
                       timeout=20, what="the added board's row")
    assert found[0][2] == "Quorvane One"
    assert session.execute("return document.getElementById('add-board-modal').hidden;") is True
    remembered = (Path(app.env["XDG_DATA_HOME"]) / "com.quorvane.dovra/known_boards.json").read_text()
    assert "203.0.113.10" in remembered

    # The export button asks the shell for a path; the variable answers for the dialog.
    session.click(session.find("#export-csv-btn"))
    wait_until(lambda: export.exists() and export.stat().st_size > 0, timeout=20, what="the exported file")
    lines = export.read_bytes().split(b"\r\n")
    assert lines[0] == b"Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update,Label,Tags,Note"
    assert lines[1].split(b",")[:5] == [b"203.0.113.10", b"Quorvane One", b"1.2.0", b"203.0.113.10",
                                        b"mdns-203.0.113.10"]
    assert lines[2:] == [b""]
    toast = wait_until(lambda: session.execute(
        "const t = document.getElementById('toast'); return !t.hidden && t.textContent;"),
        timeout=10, what="the toast")
    assert toast == "Exported 1 board to boards.csv"


def ip_column(session):
    return [row[4].split()[0] for row in rows(session) if len(row) > 4]


def test_sort_chosen_through_the_bridge_is_kept_for_the_next_run(lab, display, app_binary, tmp_path):
    from conftest import start_window

    lab.start_boards([{"address": ip, "firmware": "1.2.0"} for ip in
                      ("198.51.100.11", "198.51.100.10", "198.51.100.12")])
    app = start_window(lab, display, app_binary, tmp_path)
    session = app.session
    wait_until(lambda: len(ip_column(session)) == 3, timeout=30, what="three rows")
    ip_header = session.find('.sort-btn[data-sort="ip"]')
    session.click(ip_header)
    session.click(ip_header)
    assert ip_column(session) == ["198.51.100.12", "198.51.100.11", "198.51.100.10"]
    settings = Path(app.env["XDG_DATA_HOME"]) / "com.quorvane.dovra/settings.json"
    wait_until(lambda: settings.exists()
               and json.loads(settings.read_text()).get("table_sort") == {"column": "ip", "descending": True},
               timeout=10, what="the sort in settings.json")
    session.delete()

    again = start_window(lab, display, app_binary, tmp_path).session
    wait_until(lambda: len(ip_column(again)) == 3, timeout=30, what="three rows after the restart")
    assert ip_column(again) == ["198.51.100.12", "198.51.100.11", "198.51.100.10"]
    assert again.execute("return document.querySelector('th[aria-sort]').getAttribute('aria-sort');") == "descending"


def test_chosen_boards_updated_one_at_a_time_through_the_bridge(lab, window):
    first, second = "198.51.100.10", "198.51.100.11"
    boards = lab.start_boards([{"address": ip, "firmware": "1.2.0", "offer": "1.3.0"} for ip in (first, second)])
    session = window.session
    session.set_script_timeout(30)
    wait_until(lambda: len(session.find_all("#board-table-body .btn-update-inline")) == 2,
               timeout=60, what="both rows offering the update")
    # Rows may be drawn again meanwhile (see click_until): tick until both are ticked.
    def choose_both():
        for box in session.find_all("#board-table-body .row-select:not(:checked)"):
            session.click(box)
        return session.execute("return document.querySelectorAll('#board-table-body .row-select:checked').length;") == 2
    wait_until(choose_both, timeout=30, what="both rows chosen")

    # The dialog names the boards that offer their update when the page reads the list
    # again; one caught between its announce and its state read is left out.
    def open_dialog_for_both():
        if session.execute("return document.getElementById('select-modal').hidden;"):
            session.click(session.find("#update-selected-btn"))
            return False
        if session.execute("return document.getElementById('select-modal-body').textContent;").startswith(
                "Update 2 boards?"):
            return True
        session.click(session.find("#select-cancel-btn"))
        return False
    wait_until(open_dialog_for_both, timeout=30, what="the update dialog for both boards")
    # One at a time is a rollout of one board at a time; its line sums it up at the end.
    session.click(session.find("#select-way-one"))
    session.click(session.find("#select-confirm-btn"))
    summary = wait_until(lambda: session.execute(
        "const s = document.getElementById('rollout-text'); "
        "return s.textContent.startsWith('Rollout finished') && s.textContent;"),
        timeout=120, what="the rollout's summary line")
    assert summary == "Rollout finished: 2 updated"
    starts = boards.requests(kind="http", method="POST", path="/pelrin_ota/start_update")
    assert [e["board"] for e in starts] == [first, second]
    # The second board was told to start only once the first was back on its new version.
    [back] = [e for e in boards.requests(kind="update", phase="back") if e["board"] == first]
    assert back["t"] < starts[1]["t"]


def test_two_thousand_boards_reach_the_page_while_one_updates(lab, display, app_binary, tmp_path):
    """The window hands the page whole lists of a large fleet while one board's update
    sends progress (each step asks for the list again)."""
    from conftest import start_window

    lab.join_fleet()
    first = ipaddress.IPv4Address("198.18.0.10")
    fleet = [{"address": str(first + i), "hostname": f"board-{i:04d}"} for i in range(2000)]
    steps = 120  # four a second: the update runs half a minute
    fleet[0].update(firmware="1.2.0", offer="1.3.0", step_every=0.25,
                    progress=[{"state": "updating", "progress": i, "total": steps} for i in range(steps + 1)])
    boards = lab.start_boards(fleet, ready_timeout=120)
    lab.pin_neighbours(boards)  # more neighbours than the kernel learns by default
    session = start_window(lab, display, app_binary, tmp_path).session
    session.set_script_timeout(60)

    wait_until(lambda: session.execute(
        "const b = document.querySelector('#board-table-body .btn-update-inline');"
        " return b && b.textContent === 'Update to 1.3.0';"),
        timeout=180, what="board-0000 offering its update")
    started = invoke(session, "start_update", {"ip": fleet[0]["address"]})
    assert started["ok"], started
    boards.wait_for(timeout=30, kind="update", phase="start", board=fleet[0]["address"])

    wait_until(lambda: status_line(session).startswith("2000 Boards found!"),
               timeout=180, what="the status line to count 2,000 boards")
    session.execute("const f = document.getElementById('board-filter'); f.value = arguments[0];"
                    " f.dispatchEvent(new Event('input'));", "board-1999")
    found = wait_until(lambda: [r for r in rows(session) if r[0] == "board-1999"],
                       timeout=30, what="the last board through the filter")
    assert found[0][4] == fleet[-1]["address"]
