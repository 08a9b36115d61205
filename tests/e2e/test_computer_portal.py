"""Computer use through the desktop portal, on a headless mutter (GNOME).

mutter offers none of wlroots' protocols, so the runner takes the portal
backend. The portal here is portal_standin.py: the real portal's
interfaces, carried out by mutter's own remote desktop and screen cast,
with the user's answer to the consent dialog given on its command line.
Frames come from PipeWire as on a real desktop.

mutter, PipeWire and WirePlumber are large: this file runs only when
TOVRA_PORTAL_E2E is set, as scripts/portal-e2e.sh does (it installs them).
"""

from __future__ import annotations

import json
import os
import stat
import sys
import time
from pathlib import Path

import pytest

from mutter_session import Mutter, missing
from test_computer_wayland import Probe, runner_on
from test_computer_x11 import act, decode_png

COLOUR = (32, 64, 128)

pytestmark = [
    pytest.mark.skipif(not os.environ.get("TOVRA_PORTAL_E2E"),
                       reason="set TOVRA_PORTAL_E2E (scripts/portal-e2e.sh) to run"),
    pytest.mark.skipif(bool(missing()), reason=f"not installed: {missing()}"),
]


def status(shared) -> dict:
    return json.loads(shared.call("computer_status", {})[1])["payload"]


def settled_status(shared, timeout: float = 20.0) -> dict:
    """The status once the session has started or failed (the first probes
    may find it waiting for the user)."""
    deadline = time.monotonic() + timeout
    while True:
        s = status(shared)
        if s["supported"] or "waiting for the user" not in (s["reason"] or ""):
            return s
        assert time.monotonic() < deadline, s
        time.sleep(0.3)


@pytest.fixture(scope="module")
def desk(tovra_bin, tmp_path_factory):
    mutter = Mutter("grant")
    try:
        mutter.env["TOVRA_PROBE_FULLSCREEN"] = "1"
        probe = Probe(mutter, COLOUR, "probe")
        base = tmp_path_factory.mktemp("portal")
        with runner_on(tovra_bin, base, mutter) as shared:
            yield mutter, shared, probe, base
    finally:
        mutter.stop()


def test_status_is_granted_and_the_restore_token_is_kept_private(desk, tovra_bin):
    mutter, shared, _, base = desk
    assert settled_status(shared) == {"accessibility_permission": "granted", "platform": "linux",
                                      "reason": None, "screen_capture_permission": "granted",
                                      "supported": True}
    assert mutter.portal_events.get(timeout=5) == {"start": {"restore_token": ""}}
    token_file = base / "home/.local/state/tovra/desktop-portal-token"
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    token = token_file.read_text().strip()
    assert token.startswith("standin-token-")
    # A second runner of the same user starts its session with the token.
    with runner_on(tovra_bin, base, mutter) as second:
        assert settled_status(second)["supported"]
        assert mutter.portal_events.get(timeout=5) == {"start": {"restore_token": token}}
    assert token_file.read_text().strip() != token  # each token serves once


def test_screenshot_has_the_exact_pixels_of_the_monitor(desk):
    _, shared, _, _ = desk
    act(shared, action="mouse_move", coordinate=[1279, 719])
    shot = act(shared, action="screenshot")
    screen = shot["screen"]
    assert (screen["display_width_px"], screen["display_height_px"],
            screen["capture_width_px"], screen["capture_height_px"],
            screen["display_scale_factor"]) == (1280, 720, 1280, 720, 1.0)
    image = decode_png(shot["screenshot"], "portal.png")
    # The cursor travels as metadata, so the frame holds the window alone.
    assert image.getcolors(4) == [(1280 * 720, (*COLOUR, 255))]


@pytest.mark.parametrize("point", [(0, 0), (1279, 719), (640, 17), (333, 555)])
def test_clicks_land_on_the_points_and_the_cursor_is_reported_there(desk, point):
    _, shared, probe, _ = desk
    probe.drain(0)
    answer = act(shared, action="left_click", coordinate=list(point))
    presses = probe.only("press", 1)
    assert [(e["press"], int(e["x"]), int(e["y"])) for e in presses] == [(1, *point)], presses
    assert answer["cursor_position"] == list(point)
    # Read back from the stream's cursor metadata once it has caught up.
    time.sleep(0.3)
    assert act(shared, action="cursor_position")["cursor_position"] == list(point)


def test_keys_chords_and_text(desk):
    _, shared, probe, _ = desk
    probe.drain(0)
    act(shared, action="key", key="ctrl+a")
    keys = probe.only("key", 2)
    assert [(k["key"], k["state"]) for k in keys] == [("Control_L", []), ("a", ["control"])]
    probe.drain(0.2)
    text = "Hello, World! 123 ~"
    act(shared, action="type", text=text)
    typed = probe.only("key", len(text) + 3)  # Shift for H, W and !
    assert "".join(k["char"] for k in typed) == text


def test_a_character_the_layout_lacks_fails_before_anything_is_typed(desk):
    _, shared, probe, _ = desk
    probe.drain(0)
    _, text = shared.call("computer_action", {"action": "type", "text": "café"})
    answer = json.loads(text)
    assert not answer["success"]
    assert "cannot type \"é\" (U+00E9)" in answer["payload"]["error"], answer
    assert "keyboard layout has no key" in answer["payload"]["error"]
    assert [e for e in probe.drain(0.5) if "key" in e] == []


def test_wheel_steps_arrive_one_by_one(desk):
    _, shared, probe, _ = desk
    act(shared, action="mouse_move", coordinate=[400, 300])
    probe.drain(0.2)
    act(shared, action="scroll", scroll_y=3)
    act(shared, action="scroll", scroll_x=-2)
    act(shared, action="scroll", scroll_y=-1)
    steps = [e["scroll"] for e in probe.only("scroll", 6)]
    assert steps == [[0, 1]] * 3 + [[-1, 0]] * 2 + [[0, -1]], steps


@pytest.mark.parametrize("answer,says,capture,input_", [
    ("cancel", "did not allow screen sharing and remote control (the user declined)",
     "denied", "denied"),
    ("no-input", "\"Allow Remote Interaction\" switched on", "granted", "denied"),
])
def test_a_refused_session_says_what_to_switch_on(tovra_bin, tmp_path, answer, says, capture,
                                                  input_):
    mutter = Mutter(answer)
    try:
        with runner_on(tovra_bin, tmp_path, mutter) as shared:
            s = settled_status(shared)
            assert not s["supported"]
            assert says in s["reason"], s
            assert (s["screen_capture_permission"], s["accessibility_permission"]) == (
                capture, input_), s
            # Not asked again at once: one dialog, not one per request.
            assert status(shared)["reason"] == s["reason"]
            assert mutter.portal_events.qsize() == 1
    finally:
        mutter.stop()


def test_without_the_portal_the_reason_names_what_both_backends_lack(tovra_bin, tmp_path):
    mutter = Mutter(None)
    try:
        with runner_on(tovra_bin, tmp_path, mutter) as shared:
            # The bus may start an installed portal on the first question,
            # which can outlast the first probe.
            deadline = time.monotonic() + 20
            while "did not answer" in (s := status(shared))["reason"]:
                assert time.monotonic() < deadline, s
                time.sleep(0.5)
            assert not s["supported"]
            reason = s["reason"]
            for part in ("this compositor (GNOME) offers no screen copy (zwlr_screencopy_manager_v1)",
                         "virtual keyboard (zwp_virtual_keyboard_manager_v1)",
                         "the desktop portal on the session bus offers no remote desktop "
                         "(org.freedesktop.portal.RemoteDesktop) and screen cast "
                         "(org.freedesktop.portal.ScreenCast)"):
                assert part in reason, reason
    finally:
        mutter.stop()
