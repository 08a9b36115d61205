"""File requests: reading, writing, listing, and the confinement to the work directory."""

import base64
import json
import os
import time

import pytest

from harness import error_answer, ok_answer, sanitized

ENOENT = "No such file or directory (os error 2)"


def outside(path: str) -> str:
    return f"path {path} is outside the working directory"


def test_write_creates_parents_and_reads_back(shared):
    rid, text = shared.call("write_file", {"path": "w1/a/b/new.txt", "content": "héllo\n\"q\" \\ \u2603"})
    assert text == ok_answer(rid, "write_file", {})
    assert (shared.work / "w1/a/b/new.txt").read_bytes() == "héllo\n\"q\" \\ \u2603".encode()
    rid, text = shared.call("read_file", {"path": "w1/a/b/new.txt"})
    assert text == ok_answer(rid, "read_file", {"content": "héllo\n\"q\" \\ \u2603"})


@pytest.mark.parametrize("type_, payload", [
    ("write_file", {}),
    ("write_file", {"content": None}),
    ("write_file_bytes", {}),
])
def test_write_without_content_empties_the_file(shared, type_, payload):
    target = shared.work / "w2" / "full.txt"
    target.parent.mkdir(exist_ok=True)
    target.write_text("old content that must go")
    rid, text = shared.call(type_, {"path": "w2/full.txt", **payload})
    assert text == ok_answer(rid, type_, {})
    assert target.read_bytes() == b""


def test_invalid_utf8_fails_as_text_and_reads_as_bytes(shared):
    raw = b"ok\xff\xfe\x00\x80end"
    (shared.work / "bin.dat").write_bytes(raw)
    rid, text = shared.call("read_file", {"path": "bin.dat"})
    assert text == error_answer(rid, "read_file", "read file: stream did not contain valid UTF-8")
    rid, text = shared.call("read_file_bytes", {"path": "bin.dat"})
    assert text == ok_answer(rid, "read_file_bytes", {"data": base64.b64encode(raw).decode()})


@pytest.mark.parametrize("type_", ["read_file", "read_file_bytes"])
def test_read_missing_file(shared, type_):
    rid, text = shared.call(type_, {"path": "no/such.txt"})
    assert text == error_answer(rid, type_, f"read file: {ENOENT}")


@pytest.mark.parametrize("data, written, error", [
    ("/w==", b"\xff", None),
    ("AAECA/7/", b"\x00\x01\x02\x03\xfe\xff", None),
    ("/w", None, "Invalid padding"),
    ("/w=", None, "Invalid padding"),
    ("QU\nJD", None, "Invalid symbol 10, offset 2."),
    ("QU JD", None, "Invalid symbol 32, offset 2."),
    ("QUJDR", None, "Invalid input length: 5"),
    ("/x==", None, "Invalid last symbol 120, offset 1."),
])
def test_write_file_bytes(shared, data, written, error):
    name = f"wb/{data.encode().hex()}.bin"
    rid, text = shared.call("write_file_bytes", {"path": name, "data": data})
    target = shared.work / name
    if error is None:
        assert text == ok_answer(rid, "write_file_bytes", {})
        assert target.read_bytes() == written
    else:
        assert text == error_answer(rid, "write_file_bytes", f"base64 decode: {error}")
        assert not target.exists()


@pytest.fixture(scope="module")
def listing(shared):
    d = shared.work / "ls"
    (d / "sub").mkdir(parents=True)
    (d / "three.txt").write_bytes(b"abc")
    (d / ".hidden").write_bytes(b"")
    os.symlink("sub", d / "link")
    return d


def entries(text: str) -> dict[str, dict]:
    return {e["name"]: e for e in json.loads(text)["payload"]["files"]}


@pytest.mark.parametrize("path, prefix", [
    ("ls", "ls/"),
    ("ls/", "ls/"),
    ("./ls", "./ls/"),
    ("ls/sub/..", "ls/sub/../"),
])
def test_list_files_entries(shared, listing, path, prefix):
    rid, text = shared.call("list_files", {"path": path})
    got = entries(text)
    want = {}
    for name in ("sub", "three.txt", ".hidden", "link"):
        st = os.lstat(listing / name)
        want[name] = {"is_dir": name == "sub", "name": name, "path": prefix + name, "size": st.st_size}
    assert got == want
    # Byte for byte, in the order the directory delivered the entries.
    assert text == ok_answer(rid, "list_files", {"files": json.loads(text)["payload"]["files"]})


@pytest.mark.parametrize("path, prefix", [("", ""), (".", "./")])
def test_list_files_of_the_work_directory(shared, listing, path, prefix):
    rid, text = shared.call("list_files", {"path": path})
    got = entries(text)
    assert got["ls"] == {"is_dir": True, "name": "ls", "path": prefix + "ls", "size": os.lstat(listing).st_size}
    assert set(got) == set(os.listdir(shared.work))


@pytest.mark.parametrize("path, error", [
    ("ls/missing", f"list directory: {ENOENT}"),
    ("ls/three.txt", "list directory: Not a directory (os error 20)"),
])
def test_list_files_failures(shared, listing, path, error):
    rid, text = shared.call("list_files", {"path": path})
    assert text == error_answer(rid, "list_files", error)


@pytest.fixture(scope="module")
def fence(shared):
    """An outside directory with one file, a sibling named like the work dir, and links leading out."""
    out = shared.work.parent / "outside"
    out.mkdir()
    (out / "secret").write_text("secret")
    sibling = shared.work.parent / (shared.work.name + "2")
    sibling.mkdir()
    (sibling / "x").write_text("sibling")
    (shared.work / "fence").mkdir()
    os.symlink(out, shared.work / "fence" / "out_link")
    os.symlink(out / "not-yet", shared.work / "fence" / "dangling")
    os.symlink(out / "secret", shared.work / "fence" / "secret_link")
    return out, sibling


def snapshot(*roots):
    """Every path below the roots with its content, links not followed."""
    seen = {}
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                seen[p] = os.readlink(p) if os.path.islink(p) else (
                    None if os.path.isdir(p) else open(p, "rb").read())
    return seen


REFUSED = [
    "../x",
    "../outside/secret",
    "fence/../../outside/secret",
    "fence/missing/../../../outside/secret",
    "fence/out_link",
    "fence/out_link/secret",
    "fence/out_link/new/deeper.txt",
    "fence/dangling",
    "fence/secret_link",
    "OUT/secret",
    "OUT/new.txt",
    "SIBLING/x",
    "/",
    "a\"b\\c/../../../x",
    "../tab\there\n",
]


def literal(path: str) -> str:
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\n", "\\n") + '"'


@pytest.mark.parametrize("path", REFUSED)
def test_paths_leading_outside_are_refused(shared, fence, path):
    out, sibling = fence
    path = path.replace("OUT", str(out)).replace("SIBLING", str(sibling))
    before = snapshot(shared.work, out, sibling)
    requests = [
        ("read_file", {"path": path}),
        ("read_file_bytes", {"path": path}),
        ("write_file", {"path": path, "content": "pwned"}),
        ("write_file_bytes", {"path": path, "data": "cHduZWQ="}),
        ("list_files", {"path": path}),
    ]
    for type_, payload in requests:
        rid, text = shared.call(type_, payload)
        assert text == error_answer(rid, type_, outside(literal(path)))
    assert snapshot(shared.work, out, sibling) == before
    assert not (out / "not-yet").exists()


@pytest.mark.parametrize("path", [
    "WORK/fence/inside.txt",
    "fence/../fence/inside2.txt",
    "./fence/./inside3.txt",
    "fence/new1/new2/../inside4.txt",
])
def test_paths_that_stay_inside_are_accepted(shared, fence, path):
    path = path.replace("WORK", str(shared.work))
    rid, text = shared.call("write_file", {"path": path, "content": path})
    assert text == ok_answer(rid, "write_file", {})
    rid, text = shared.call("read_file", {"path": path})
    assert text == ok_answer(rid, "read_file", {"content": path})
    assert os.path.realpath(os.path.join(shared.work, path)).startswith(str(shared.work) + "/")


@pytest.mark.parametrize("type_", ["read_file", "read_file_bytes"])
def test_file_too_big_to_hold_is_a_read_error(tovra_bin, tmp_path, type_):
    """With little address space, reading a big file fails as a read error, and the runner goes on."""
    if sanitized(tovra_bin):
        pytest.skip("sanitizer runtimes need more address space than the limit leaves")
    from harness import Runner, WsServer, clean_env
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    with open(work / "big.bin", "wb") as f:
        f.truncate(2 << 30)  # sparse: takes no disk
    server = WsServer().start()
    argv = ["prlimit", f"--as={768 << 20}", "--", tovra_bin, "connect", "--no-update-check",
            "--token", "t", "--url", server.url(), "--work-dir", str(work.resolve())]
    runner = Runner(argv, clean_env(str(home)))
    try:
        conn = server.next_conn(timeout=10)
        conn.recv(timeout=5)  # info
        conn.send({"id": "big", "type": type_, "payload": {"path": "big.bin"}})
        conn.send({"id": "after", "type": "exec", "payload": {"command": "echo ok"}})
        answers = {}
        while len(answers) < 2:
            msg = json.loads(conn.recv(timeout=10, skip_pings=True))
            answers[msg["id"]] = msg
        assert json.dumps(answers["big"], separators=(",", ":"), ensure_ascii=False) == \
            error_answer("big", type_, "read file: Cannot allocate memory (os error 12)")
        assert answers["after"]["payload"]["stdout"] == "ok\n"
    finally:
        runner.kill()
        server.stop()


ENAMETOOLONG = "File name too long (os error 36)"


@pytest.mark.parametrize("type_, payload, error", [
    ("read_file", {"path": None}, f"read file: {ENAMETOOLONG}"),
    ("list_files", {"path": None}, f"list directory: {ENAMETOOLONG}"),
    ("find_files", {"root": None, "pattern": "*"}, ENAMETOOLONG),
    ("search_in_files", {"root": None, "pattern": "x"}, ENAMETOOLONG),
])
def test_a_path_longer_than_the_system_takes_is_refused_at_once(shared, type_, payload, error):
    """A 0.2 MB path of "./" is refused before any walk, with a short answer
    (it was a 190 MB answer built over seconds, the path repeated in each
    result)."""
    (shared.work / "m").mkdir(exist_ok=True)
    for i in range(1000):
        (shared.work / "m" / f"f{i}").touch()
    path = "m/" + "./" * 100_000
    payload = {k: (path if v is None else v) for k, v in payload.items()}
    t0 = time.monotonic()
    rid, text = shared.call(type_, payload)
    took = time.monotonic() - t0
    assert text == error_answer(rid, type_, error)
    assert len(text) < 200 and took < 5.0, (len(text), took)
