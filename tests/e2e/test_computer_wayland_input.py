"""Long input and a changing keyboard layout on a headless sway (wlroots).

A compositor disconnects a client that falls too far behind in reading its
events, so the runner paces long texts and scrolls: a GTK text view kept
busy half of the time (text_window.py) must receive every character and
every wheel step and stay connected. And the compositor may give the
runner's virtual keyboard another layout (a layout switch, a reload of its
configuration): text must still arrive exact, and chords name the US
layout's keys.
"""

from __future__ import annotations

import json
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sway_session import Sway
from test_computer_wayland import Probe, runner_on
from test_computer_x11 import act

HERE = Path(__file__).resolve().parent
TEXT_WINDOW = HERE / "text_window.py"

pytestmark = pytest.mark.skipif(
    subprocess.run(["which", "sway"], capture_output=True).returncode != 0,
    reason="sway is not installed (scripts/setup.sh installs it)")


class TextWindow:
    """A text_window.py process, asked about its text over stdin."""

    def __init__(self, sway: Sway, busy_ms: int = 0):
        self.proc = sway.spawn([sys.executable, str(TEXT_WINDOW), "tovra text", str(busy_ms)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == '"ready"'

    def ask(self, command: str):
        assert self.proc.poll() is None, "the window lost its connection to the compositor"
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the window lost its connection to the compositor"
        return json.loads(line)

    def wait_length(self, length: int, timeout: float = 10.0) -> int:
        deadline = time.monotonic() + timeout
        while (n := self.ask("length")["length"]) < length and time.monotonic() < deadline:
            time.sleep(0.05)
        return n


@pytest.fixture
def editor(tovra_bin, tmp_path):
    sway = Sway()
    try:
        window = TextWindow(sway, busy_ms=50)
        with runner_on(tovra_bin, tmp_path, sway) as shared:
            yield sway, shared, window
    finally:
        sway.stop()


def mixed_text(length: int) -> str:
    alphabet = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-_()[]{}"
                "\"'/\\@#$%^&*+=<>|~`\nüößéàçÀ€—…äÄ")
    rng = random.Random(27)
    return "".join(rng.choice(alphabet) for _ in range(length))


def test_a_long_text_reaches_a_busy_application_whole_and_it_stays_connected(editor):
    # 3,000 characters sent at once disconnected this window.
    _, shared, window = editor
    assert window.ask("clear") == "cleared"
    text = mixed_text(5000)
    act(shared, timeout=60, action="type", text=text)
    # Answered once delivered: the window has read nearly all of it.
    assert window.ask("length")["length"] >= len(text) - 200
    assert window.wait_length(len(text)) == len(text)
    assert window.ask("text")["text"] == text


def test_a_long_scroll_leaves_a_busy_application_connected(editor):
    _, shared, window = editor
    act(shared, action="left_click", coordinate=[400, 300])
    # 5,000 lines sent at once disconnected mousepad.
    act(shared, timeout=60, action="scroll", scroll_y=5000)
    assert window.ask("scrolls")["scrolls"] >= 5000
    assert window.proc.poll() is None


@pytest.fixture
def probe(tovra_bin, tmp_path):
    sway = Sway()
    try:
        p = Probe(sway, (10, 20, 30), "tovra keys")
        with runner_on(tovra_bin, tmp_path, sway) as shared:
            yield sway, shared, p
    finally:
        sway.stop()


@pytest.mark.parametrize("change", [
    ["input", "type:keyboard", "xkb_layout", "de"],
    ["input", "type:keyboard", "xkb_layout", "ru"],
    ["reload"],
])
def test_text_and_chords_keep_our_layout_when_the_compositor_changes_it(probe, change):
    sway, shared, p = probe
    # Typed first, so that the virtual keyboard is the seat's keyboard in use
    # when the compositor changes layouts, and its keymap already holds the
    # text's characters outside the base layout.
    act(shared, action="type", text="ü€")
    p.only("key", 2)
    sway.msg(*change)
    time.sleep(0.3)
    p.drain(0.1)
    act(shared, action="type", text="Hi yz ü€")
    act(shared, action="key", key="ctrl+z")
    act(shared, action="key", key="ctrl+a")
    keys = p.only("key", 11)
    chars = "".join(k["char"] for k in keys if not k["state"] or k["state"] == ["shift"])
    assert chars == "Hi yz ü€", keys
    chords = [(k["key"], k["state"]) for k in keys if "control" in k["state"]]
    assert chords == [("z", ["control"]), ("a", ["control"])], keys
