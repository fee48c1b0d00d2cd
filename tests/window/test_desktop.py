"""The window among the desktop's other programs: one window however often the app is
started, notifications while the user looks elsewhere, and the desktop's light or
dark preference reaching the page."""

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import helper_environment, running_apps, start_window
from webdriver import invoke, wait_until

REPO = Path(__file__).resolve().parents[2]
TITLE = "Quorvane Dovra"

def page_has_focus(session):
    return session.execute("return document.hasFocus();")


def stacking(lab, env):
    """Titles of the display's shown top-level windows, the topmost first."""
    out = lab.desk.run(["xwininfo", "-root", "-children"], env=env, check=True).stdout
    titles = []
    for line in out.splitlines():
        found = re.match(r'\s+(0x[0-9a-f]+) "(.*)": \(', line)
        if found:
            window = lab.desk.run(["xwininfo", "-id", found.group(1)], env=env, check=True).stdout
            if "Map State: IsViewable" in window:
                titles.append(found.group(2))
    return titles


def test_second_start_raises_the_one_window(lab, display, app_binary, tmp_path, session_bus, other_window):
    app = start_window(lab, display, app_binary, tmp_path, extra_env={"DBUS_SESSION_BUS_ADDRESS": session_bus})
    session = app.session
    [first] = running_apps(lab, app_binary)
    wait_until(lambda: page_has_focus(session), timeout=20, what="the new window to have the focus")

    elsewhere = other_window()
    wait_until(lambda: not page_has_focus(session), timeout=10, what="the window to lose the focus")

    env = helper_environment(tmp_path, display, session_bus)
    assert stacking(lab, env) == ["Elsewhere", TITLE]
    started = time.monotonic()
    second = lab.desk.popen([app_binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = second.communicate(timeout=30)
    took = time.monotonic() - started
    assert second.returncode == 0, err
    assert "Failed to bind UDP port" not in err
    assert took < 10, f"the second start took {took:.1f} s"
    # It only asked the first one to show its window: it never opened the display.
    assert second.pid not in display.clients()
    assert running_apps(lab, app_binary) == [first]

    wait_until(lambda: page_has_focus(session), timeout=10, what="the window to take the focus back")
    assert "inactive" in elsewhere.seen()
    assert stacking(lab, env) == [TITLE, "Elsewhere"]  # one window, raised above the other

    # The page still answers: the back end kept running in the first process.
    answer = invoke(session, "list_boards", {})
    assert answer["ok"], answer


def notifications(service):
    return [record for record in service.records() if record.get("call") == "Notify"]


def test_notification_only_while_the_user_looks_elsewhere(lab, display, app_binary, tmp_path, desktop_services,
                                                           session_bus, other_window):
    service = desktop_services()
    app = start_window(lab, display, app_binary, tmp_path, extra_env={"DBUS_SESSION_BUS_ADDRESS": session_bus})
    session = app.session
    session.set_script_timeout(30)
    wait_until(lambda: page_has_focus(session), timeout=20, what="the new window to have the focus")

    # The window has the focus: the answer is the same, but nothing is shown.
    assert invoke(session, "notify_desktop", {"text": "1 updated"}) == {"ok": True, "value": None}

    other_window()
    wait_until(lambda: not page_has_focus(session), timeout=10, what="the window to lose the focus")
    summary = "2 updated \u00b7 stopped at 198.51.100.7: did not come back \u00b7 3 not started"
    assert invoke(session, "notify_desktop", {"text": summary}) == {"ok": True, "value": None}
    [shown] = wait_until(lambda: notifications(service), timeout=10, what="a notification at the service")
    assert (shown["summary"], shown["body"], shown["replaces_id"]) == (TITLE, summary, 0)

    # A later one takes the place of the one still shown; refused text never gets there.
    refused = invoke(session, "notify_desktop", {"text": "line one\nline two"})
    assert refused == {"ok": False, "error": "Notification text must not hold control characters"}
    assert invoke(session, "notify_desktop", {"text": "1 updated"}) == {"ok": True, "value": None}
    shown = wait_until(lambda: notifications(service)[1:], timeout=10, what="the second notification")
    assert [(r["body"], r["replaces_id"]) for r in shown] == [("1 updated", 1)]
    # Nothing from the call made while the window had the focus came late.
    assert [r["body"] for r in notifications(service)] == [summary, "1 updated"]

    # A board's name may reach the text; services that read markup find no tag in it.
    named = "<a href='http://198.51.100.9/'>rack</a> & <img src='x'>: updated"
    assert invoke(session, "notify_desktop", {"text": named}) == {"ok": True, "value": None}
    third = wait_until(lambda: notifications(service)[2:], timeout=10, what="the third notification")
    assert third[0]["body"] == "\u2039a href='http://198.51.100.9/'>rack\u2039/a> & \u2039img src='x'>: updated"


THEMES = [
    # (case, environment, settings.ini, dark, screenshot)
    ("default", {}, None, False, "window-light.png"),
    ("theme variable", {"GTK_THEME": "Adwaita:dark"}, None, True, "window-dark.png"),
    ("prefer dark setting", {}, "[Settings]\ngtk-application-prefer-dark-theme=true\n", True, None),
]


@pytest.mark.parametrize("case, env, settings, dark, screenshot", THEMES, ids=[t[0] for t in THEMES])
def test_page_follows_the_desktop_theme(lab, display, app_binary, tmp_path, case, env, settings, dark, screenshot):
    if settings is not None:
        ini = tmp_path / "home" / "config" / "gtk-3.0" / "settings.ini"
        ini.parent.mkdir(parents=True)
        ini.write_text(settings)
    if screenshot:
        lab.start_boards([
            {"address": "198.51.100.10", "hostname": "studio-rack-1", "firmware": "1.2.0"},
            {"address": "198.51.100.11", "hostname": "stage-left", "firmware": "1.3.0"},
            {"address": "198.51.100.12", "hostname": "foyer", "firmware": "1.2.0", "offer": "1.3.0"},
        ])
    app = start_window(lab, display, app_binary, tmp_path, extra_env=env)
    session = app.session
    assert session.execute("return matchMedia('(prefers-color-scheme: dark)').matches;") is dark
    assert session.execute("return matchMedia('(prefers-color-scheme: light)').matches;") is not dark
    if not screenshot:
        return
    wait_until(lambda: session.execute(
        "return Array.from(document.querySelectorAll('#board-table-body tr'),"
        " (row) => row.cells[6].textContent.trim()).join() === '1 hour,1 hour,1 hour';"),
        timeout=60, what="three rows with their details")
    png = session.screenshot_png()
    artifacts = REPO / "tests" / "window" / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    (artifacts / screenshot).write_bytes(png)
    if os.environ.get("DOVRA_UPDATE_SCREENSHOT") == "1":
        (REPO / "docs" / "screenshots" / screenshot).write_bytes(png)


def test_page_follows_the_dark_preference_the_settings_portal_gives(lab, display, app_binary, tmp_path, session_bus,
                                                                     desktop_services):
    service = desktop_services(color_scheme=1)
    app = start_window(lab, display, app_binary, tmp_path, extra_env={"DBUS_SESSION_BUS_ADDRESS": session_bus})
    session = app.session

    def dark():
        return session.execute("return matchMedia('(prefers-color-scheme: dark)').matches;")

    wait_until(dark, timeout=10, what="the page to turn dark")
    assert {"call": "Read", "args": ["org.freedesktop.appearance", "color-scheme"]} in service.records()
    # Changes follow while the window is open; "light" and "no preference" give the
    # GTK configuration's own (light) choice back.
    for scheme, want in ((2, False), (1, True), (0, False)):
        service.send(f"color-scheme {scheme}")
        wait_until(lambda: dark() is want, timeout=10, what=f"the page to follow color-scheme {scheme}")


# Removal after 18 s without contact, alerts' flapping window 6 s, batches of 1 s.
FAST_CLOCKS = {"DOVRA_TEST_FAST_CLOCKS": "10"}
FLAPPING_S = 6


def inventory_entry(session, board_id):
    answer = invoke(session, "get_inventory", {})
    assert answer["ok"], answer
    return next((e for e in answer["value"] if e["id"] == board_id), None)


def test_a_labelled_board_that_stays_missing_is_notified_one_that_flaps_is_not(
        lab, display, app_binary, tmp_path, desktop_services, session_bus, other_window):
    gone = lab.start_boards([{"address": "198.51.100.30", "mac": "02:00:00:bb:00:01"}])
    flapping = lab.start_boards([{"address": "198.51.100.31", "mac": "02:00:00:bb:00:02"}])
    ids = {"020000bb0001": "Rack 3 left", "020000bb0002": "Bench flapper"}
    service = desktop_services()
    app = start_window(lab, display, app_binary, tmp_path,
                       extra_env={"DBUS_SESSION_BUS_ADDRESS": session_bus, **FAST_CLOCKS})
    session = app.session
    session.set_script_timeout(30)
    for board_id, label in ids.items():
        wait_until(lambda: (inventory_entry(session, board_id) or {}).get("listed"), timeout=30,
                   what=f"{board_id} in the inventory")
        answer = invoke(session, "set_board_notes", {"id": board_id, "label": label, "note": "", "tags": []})
        assert answer["ok"], answer
    other_window()  # the user looks elsewhere
    wait_until(lambda: not page_has_focus(session), timeout=10, what="the window to lose the focus")

    gone.stop()
    flapping.stop()
    wait_until(lambda: not inventory_entry(session, "020000bb0002")["listed"], timeout=60,
               what="the flapping board to go missing")
    flapping.start_again()
    assert invoke(session, "rescan_network", {})["ok"]
    back = wait_until(lambda: inventory_entry(session, "020000bb0002")["listed"], timeout=FLAPPING_S,
                      what="the flapping board back within the flapping window")
    assert back

    shown = wait_until(lambda: [r for r in notifications(service) if "Rack 3 left" in r["body"]],
                       timeout=30, what="a notification naming the missing board")[0]
    assert shown["summary"] == TITLE
    time.sleep(FLAPPING_S + 3)  # past the window and a batch: whatever was held back is out
    assert not [r for r in notifications(service) if "Bench flapper" in r["body"]], notifications(service)
