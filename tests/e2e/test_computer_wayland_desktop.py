"""Answers from the desktop as it is now, on a headless sway (wlroots).

The pointer where another program put it, the status of a compositor that
went away, a compositor restarted under the same name, an empty workspace,
fractional scales and display ids.
"""

from __future__ import annotations

import json
import shutil
import signal
import time

import pytest

from sway_session import Sway
from test_computer_wayland import Probe, runner_on
from test_computer_x11 import act

pytestmark = pytest.mark.skipif(shutil.which("sway") is None,
                                reason="sway is not installed (scripts/setup.sh installs it)")

TWO_OUTPUTS = """\
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
output HEADLESS-1 mode 1280x800 position 0 0 scale 1
output HEADLESS-2 mode 1280x800 position 1280 0 scale 1.5
"""


@pytest.fixture
def two(tovra_bin, tmp_path):
    sway = Sway(TWO_OUTPUTS)
    try:
        sway.msg("create_output")
        sway.msg("focus", "output", "HEADLESS-1")
        Probe(sway, (10, 20, 30), "tovra one")
        with runner_on(tovra_bin, tmp_path / "a", sway) as a:
            yield sway, a
    finally:
        sway.stop()


def test_display_ids_are_small_scales_as_set_and_the_same_after_a_restart(two, tovra_bin,
                                                                          tmp_path):
    sway, a = two
    def screens():
        out = {}
        for n in (1, 2):
            s = act(a, action="wait", duration_ms=0, display_id=str(n))["screen"]
            out[s["display_origin_x_px"]] = s
        return out
    first = screens()
    assert set(first) == {0, 1280}, first
    assert first[0]["display_id"] == "primary:1"
    assert first[1280]["display_id"] == "display:2"
    # 1280 pixels at 1.5 are 853 logical ones: the scale is what was set.
    assert (first[1280]["display_width_px"], first[1280]["display_scale_factor"]) == (853, 1.5)

    sway.restart()
    sway.msg("create_output")
    # The first action after the restart reconnects, and finds the same ids.
    assert screens() == first


def test_status_and_info_ask_the_desktop_afresh(two):
    sway, a = two
    act(a, action="wait", duration_ms=0)
    sway.sway.send_signal(signal.SIGKILL)
    sway.sway.wait(5)
    _, text = a.call("computer_status", {})
    payload = json.loads(text)["payload"]
    assert payload["supported"] is False, payload
    assert "compositor" in payload["reason"], payload


def test_the_pointer_moved_by_another_program_is_found(two, tovra_bin, tmp_path):
    sway, a = two
    act(a, action="mouse_move", coordinate=[100, 100])
    with runner_on(tovra_bin, tmp_path / "b", sway) as b:
        # Another program moves the pointer onto the second output.
        act(b, action="mouse_move", display_id="2", coordinate=[200, 150])
    answer = act(a, action="cursor_position")
    assert answer["screen"]["display_id"] == "display:2", answer
    assert answer["cursor_position"] == [200, 150], answer
    # An action without "display_id" acts where the pointer is.
    with runner_on(tovra_bin, tmp_path / "c", sway) as c:
        act(c, action="mouse_move", display_id="1", coordinate=[300, 50])
    answer = act(a, action="scroll", scroll_y=1)
    assert answer["screen"]["display_id"] == "primary:1", answer
    assert answer["cursor_position"] == [300, 50], answer


def test_an_empty_workspace_is_the_bare_desktop(two):
    sway, a = two
    sway.msg("workspace", "9")
    context = act(a, action="wait", duration_ms=0)["desktop_context"]
    assert context == {"is_desktop_state": True,
                       "capabilities": {"focused_element": "unsupported", "frontmost_app": "full",
                                        "frontmost_window": "full"}}, context
    sway.msg("workspace", "1")
    context = act(a, action="wait", duration_ms=0)["desktop_context"]
    assert context.get("is_desktop_state") is False, context


def test_a_drag_cut_short_by_a_stopped_compositor_fails_within_a_step(two):
    sway, a = two
    rid = a.send("computer_action", {"action": "drag", "coordinate": [100, 100],
                                     "coordinate2": [600, 400]})
    time.sleep(0.1)
    began = time.monotonic()
    sway.sway.send_signal(signal.SIGSTOP)
    try:
        answer = json.loads(a.answer(rid, timeout=10))
        took = time.monotonic() - began
    finally:
        sway.sway.send_signal(signal.SIGCONT)
    assert answer["success"] is False, answer
    assert "move the pointer" in answer["payload"]["error"], answer
    assert took < 3.5, took
