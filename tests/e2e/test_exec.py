"""The "exec" request: exit codes, captured output, limits, time-outs and working directories."""

import json
import os
import time
from pathlib import Path

import pytest

from harness import compact, inheritable_fds, ok_answer

OUTPUT_LIMIT = 1_048_576


def result(exit_code: int, stdout: str = "", stderr: str = "") -> dict:
    return {"exit_code": exit_code, "stderr": stderr, "stdout": stdout}


def exec_call(shared, payload, timeout: float = 10.0) -> tuple[str, str]:
    return shared.call("exec", payload, timeout)


@pytest.mark.parametrize("command, expected", [
    ("printf out; printf err >&2; exit 3", result(3, "out", "err")),
    ("echo before; echo warn >&2; kill -9 $$; echo after", result(-1, "before\n", "warn\n")),
    ("exit 255", result(255)),
    # Bytes that are not UTF-8 become one U+FFFD each; the request still succeeds.
    (r"printf 'a\377b\300\n'; printf '\355\240\200' >&2", result(0, "a\ufffdb\ufffd\n", "\ufffd\ufffd\ufffd")),
    ("printf 'h\\303\\251\\t\"q\"\\\\\\n'", result(0, 'hé\t"q"\\\n')),
], ids=["exit-3", "signal-9", "exit-255", "invalid-utf8", "escapes"])
def test_exit_code_and_output(shared, command, expected):
    rid, text = exec_call(shared, {"command": command})
    assert text == ok_answer(rid, "exec", expected)


@pytest.mark.parametrize("redirect", ["", ">&2"])
def test_output_is_cut_at_one_mebibyte_without_marker(shared, redirect):
    rid, text = exec_call(shared, {"command": f"yes 0123456789 | head -c 2000000 {redirect}"})
    kept = ("0123456789\n" * (OUTPUT_LIMIT // 11 + 1))[:OUTPUT_LIMIT]
    out, err = (kept, "") if not redirect else ("", kept)
    assert text == ok_answer(rid, "exec", result(0, out, err))


def test_character_cut_by_the_limit_ends_in_one_replacement(shared):
    rid, text = exec_call(shared, {"command": rf"head -c {OUTPUT_LIMIT - 1} /dev/zero | tr '\0' a; printf '\303\251zz'"})
    assert text == ok_answer(rid, "exec", result(0, "a" * (OUTPUT_LIMIT - 1) + "\ufffd"))


def children(pid: int) -> dict[int, str]:
    """The runner's direct children and their process states."""
    kids: dict[int, str] = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            listed = Path(f"/proc/{pid}/task/{task}/children").read_text().split()
        except FileNotFoundError:
            continue
        for child in map(int, listed):
            try:
                stat = Path(f"/proc/{child}/stat").read_text()
            except FileNotFoundError:
                continue
            kids[child] = stat.rsplit(")", 1)[1].split()[0]
    return kids


@pytest.mark.deadline(30)
def test_timeout_answers_at_once_and_the_child_is_reaped_later(shared):
    pid = shared.runner.proc.pid
    before = set(children(pid))
    t0 = time.monotonic()
    rid, text = exec_call(shared, {"command": "sleep 3", "timeout": 1}, timeout=5)
    elapsed = time.monotonic() - t0
    assert text == ok_answer(rid, "exec", result(-1, "", "command timed out after 1s"))
    assert 0.9 <= elapsed < 2.0, f"answered after {elapsed:.2f}s"

    # The child runs on after the answer: it is not killed.
    orphans = {c: s for c, s in children(pid).items() if c not in before}
    assert orphans and all(s != "Z" for s in orphans.values()), orphans

    # Once it ends by itself the runner collects it: no defunct child stays behind.
    time.sleep(max(0.0, t0 + 3.2 - time.monotonic()))
    deadline = time.monotonic() + 3
    while (left := {c: s for c, s in children(pid).items() if c in orphans}) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not left, f"children of the runner still present after the command ended: {left}"


def test_default_timeout_is_not_short_and_a_huge_one_means_no_limit(shared):
    for timeout in (None, 2**64 - 1):
        payload = {"command": "sleep 1.2; echo done"}
        if timeout is not None:
            payload["timeout"] = timeout
        rid, text = exec_call(shared, payload)
        assert text == ok_answer(rid, "exec", result(0, "done\n")), payload


@pytest.fixture(scope="module")
def cwd_tree(shared):
    (shared.work / "cwdsub" / "inner").mkdir(parents=True)
    return shared.work


@pytest.mark.parametrize("cwd, where", [
    ("cwdsub", "cwdsub"),
    ("cwdsub/inner/..", "cwdsub"),
    ("", ""),
    (None, ""),
    ("ABS", "cwdsub/inner"),
])
def test_cwd_inside_the_work_directory(shared, cwd_tree, cwd, where):
    payload = {"command": "pwd -P"}
    if cwd == "ABS":
        cwd = str(cwd_tree / "cwdsub" / "inner")
    payload["cwd"] = cwd
    rid, text = exec_call(shared, payload)
    assert text == ok_answer(rid, "exec", result(0, os.path.realpath(cwd_tree / where) + "\n"))


@pytest.mark.parametrize("cwd, error", [
    ("../x", 'path "../x" is outside the working directory'),
    ("/", 'path "/" is outside the working directory'),
    ("cwdsub/../../x", 'path "cwdsub/../../x" is outside the working directory'),
    ("cwdmissing", "No such file or directory (os error 2)"),
    ("cwdsub/nope/deeper", "No such file or directory (os error 2)"),
])
def test_cwd_refused_runs_nothing(shared, cwd_tree, cwd, error):
    marker = cwd_tree / "cwd-marker"
    rid, text = exec_call(shared, {"command": f"touch '{marker}'; echo ran", "cwd": cwd})
    assert text == ok_answer(rid, "exec", result(-1, "", error))
    assert not marker.exists()


def test_array_payload(shared):
    rid = f"arr-{time.monotonic_ns()}"
    shared.send_text(compact({"id": rid, "type": "exec", "payload": ["echo hi", None, 5]}))
    assert shared.answer(rid) == ok_answer(rid, "exec", result(0, "hi\n"))


@pytest.mark.parametrize("size", [125, 126, 127, 128, 65535, 65536, 65537])
def test_request_of_any_frame_size_is_answered(shared, size):
    # The sizes around the WebSocket length encodings: 7 bits, 16 bits, 64 bits.
    rid = f"size-{size}"
    head = '{"id":"' + rid + '","type":"exec","payload":{"command":"echo '
    tail = '"}}'
    pad = "p" * (size - len(head) - len(tail))
    frame = head + pad + tail
    assert len(frame.encode()) == size
    shared.send_text(frame)
    assert shared.answer(rid, timeout=5) == ok_answer(rid, "exec", result(0, pad + "\n"))


@pytest.mark.deadline(20)
def test_fifty_commands_run_at_the_same_time(shared):
    t0 = time.monotonic()
    ids = {shared.send("exec", {"command": f"sleep 1; echo {i}"}): i for i in range(50)}
    for rid, i in ids.items():
        assert shared.answer(rid, timeout=max(t0 + 3.5 - time.monotonic(), 0.01)) == ok_answer(
            rid, "exec", result(0, f"{i}\n"))
    elapsed = time.monotonic() - t0
    assert elapsed < 3.5, f"50 one-second commands took {elapsed:.2f}s"


def test_fast_command_is_answered_before_an_earlier_slow_one(shared):
    slow = shared.send("exec", {"command": "sleep 1; echo slow"})
    fast = shared.send("exec", {"command": "echo fast"})
    first = json.loads(shared.conn.recv(timeout=5, skip_pings=True))
    assert first["id"] == fast and first["payload"] == result(0, "fast\n")
    assert shared.answer(slow, timeout=5) == ok_answer(slow, "exec", result(0, "slow\n"))


LIST_OWN_FDS = 'cd /proc/$$/fd && for f in *; do [ -e "$f" ] && printf "%s " "$f"; done; :'
def test_commands_get_only_their_standard_descriptors(shared):
    # Other commands hold pipes while this one starts; the connection is open.
    busy = [shared.send("exec", {"command": "sleep 1"}) for _ in range(3)]
    rid, text = exec_call(shared, {"command": LIST_OWN_FDS})
    assert text == ok_answer(rid, "exec", result(0, "0 1 2 "))
    assert inheritable_fds(shared.runner.proc.pid) == {}
    for b in busy:
        assert shared.answer(b) == ok_answer(b, "exec", result(0))
