"""The "find_files" and "search_in_files" requests over a real tree."""

import json
import os
import time

import pytest

from harness import error_answer, ok_answer


def files_of(text: str) -> list[str]:
    return json.loads(text)["payload"]["files"]


def matches_of(text: str) -> list[dict]:
    return json.loads(text)["payload"]["matches"]


def write(path, data: bytes | str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode() if isinstance(data, str) else data)


@pytest.fixture(scope="module")
def tree(shared):
    t = shared.work / "tree"
    for rel in ["a.txt", ".hidden.txt", "deep/er/still/b.txt", ".hid/c.txt", "x.txt/inner.txt", "note.md", "a.txt.bak"]:
        write(t / rel, "x\n")
    os.symlink("a.txt", t / "link.txt")
    os.symlink("deep", t / "dirlink.txt")
    return t


def test_find_files_matches_names_at_every_depth(shared, tree):
    rid, text = shared.call("find_files", {"root": "tree", "pattern": "*.txt"})
    got = files_of(text)
    assert sorted(got) == sorted([
        "tree/a.txt", "tree/.hidden.txt", "tree/deep/er/still/b.txt", "tree/.hid/c.txt",
        "tree/x.txt/inner.txt", "tree/link.txt", "tree/dirlink.txt",
    ])
    assert len(got) == len(set(got))
    assert text == ok_answer(rid, "find_files", {"files": got})


@pytest.mark.parametrize("root, prefix", [
    (".", "./"),
    ("", ""),
    ("./tree/../tree", "./tree/../tree/"),
    ("tree/", "tree/"),
    ("ABS", "ABS/"),
])
def test_find_files_result_paths_start_with_the_root_text(shared, tree, root, prefix):
    if root == "ABS":
        root = prefix = str(tree)
        prefix += "/"
    elif root in (".", ""):
        prefix += "tree/"
    rid, text = shared.call("find_files", {"root": root, "pattern": "b.txt"})
    assert text == ok_answer(rid, "find_files", {"files": [prefix + "deep/er/still/b.txt"]})


@pytest.mark.parametrize("pattern, expected", [
    ("a.txt", ["a.txt"]),
    ("A.TXT", []),
    ("?.txt", ["a.txt", "b.txt", "c.txt"]),
    ("[ab].txt", ["a.txt", "b.txt"]),
    ("[!ab].txt", ["c.txt"]),
    ("*.{md,bak}", ["a.txt.bak", "note.md"]),
    ("**/b.txt", ["b.txt"]),
    ("still/b.txt", []),
    ("*.txt.*", ["a.txt.bak"]),
])
def test_find_files_glob_forms(shared, tree, pattern, expected):
    rid, text = shared.call("find_files", {"root": "tree", "pattern": pattern})
    assert sorted(os.path.basename(p) for p in files_of(text)) == expected


def test_missing_root_is_an_empty_success(shared):
    rid, text = shared.call("find_files", {"root": "no/such/dir", "pattern": "*"})
    assert text == ok_answer(rid, "find_files", {"files": []})
    rid, text = shared.call("search_in_files", {"root": "no/such/dir", "pattern": "x"})
    assert text == ok_answer(rid, "search_in_files", {"matches": []})


@pytest.mark.parametrize("type_, payload, error", [
    ("find_files", {"root": "tree", "pattern": "["},
     "invalid glob: error parsing glob '[': unclosed character class; missing ']'"),
    ("find_files", {"root": "tree", "pattern": "a**"},
     "invalid glob: error parsing glob 'a**': invalid use of **; must be one path component"),
    ("find_files", {"root": "tree", "pattern": "{a,b"},
     "invalid glob: error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"),
    ("find_files", {"root": "tree", "pattern": "[z-a]"},
     "invalid glob: error parsing glob '[z-a]': invalid range; 'z' > 'a'"),
    ("search_in_files", {"root": "tree", "pattern": "x", "include": "["},
     "invalid include glob: error parsing glob '[': unclosed character class; missing ']'"),
    ("find_files", {"root": "../x", "pattern": "*"}, 'path "../x" is outside the working directory'),
    ("search_in_files", {"root": "/", "pattern": "x"}, 'path "/" is outside the working directory'),
])
def test_refused_requests(shared, tree, type_, payload, error):
    rid, text = shared.call(type_, payload)
    assert text == error_answer(rid, type_, error)


@pytest.mark.parametrize("pattern", ["(", "a{2,1}", "[z-a]", "(?<=a)b"])
def test_invalid_regex(shared, tree, pattern):
    rid, text = shared.call("search_in_files", {"root": "tree", "pattern": pattern})
    answer = json.loads(text)
    assert answer["success"] is False and answer["type"] == "search_in_files_result"
    assert answer["payload"]["error"].startswith("invalid regex: ")


LONG = "needle " + "y" * 593


@pytest.fixture(scope="module")
def sources(shared):
    s = shared.work / "src"
    write(s / "code.py", (
        "\tneedle = 1\r\n"     # 1: tab trimmed, CR stripped
        "nothing here\r\n"     # 2
        "  needle and more  \n"  # 3
        + LONG + "\n"          # 4: 600 bytes, cut
        + "\n"                 # 5
        "x = 2\n"               # 6
        + "last needle"        # 7: no terminator
    ))
    write(s / "bad.py", b"needle \xff\xfe\nneedle ok\n")  # a line that is not UTF-8 is skipped
    write(s / "pkg" / "notes.txt", "the needle in notes\n")
    return s


def test_search_lines_are_numbered_trimmed_and_cut(shared, sources):
    rid, text = shared.call("search_in_files", {"root": "src", "pattern": "needle", "include": "code.py"})
    assert text == ok_answer(rid, "search_in_files", {"matches": [
        {"content": "needle = 1", "file": "src/code.py", "line": 1},
        {"content": "needle and more", "file": "src/code.py", "line": 3},
        {"content": LONG[:500] + "...", "file": "src/code.py", "line": 4},
        {"content": "last needle", "file": "src/code.py", "line": 7},
    ]})


def test_multibyte_character_at_the_cut_moves_it_back(shared):
    line = "needle" + "a" * 493 + "é" + "tail"  # "é" occupies bytes 500 and 501
    write(shared.work / "cut" / "f.txt", line + "\n")
    rid, text = shared.call("search_in_files", {"root": "cut", "pattern": "needle"})
    assert text == ok_answer(rid, "search_in_files", {"matches": [
        {"content": line[:499] + "...", "file": "cut/f.txt", "line": 1}]})


@pytest.mark.parametrize("include, files", [
    ("*.py", {"src/code.py", "src/bad.py"}),
    ("*.txt", {"src/pkg/notes.txt"}),
    ("", {"src/code.py", "src/bad.py", "src/pkg/notes.txt"}),
    (None, {"src/code.py", "src/bad.py", "src/pkg/notes.txt"}),
    ("*.rs", set()),
])
def test_include_filter(shared, sources, include, files):
    payload = {"root": "src", "pattern": "needle"}
    if include is not None:
        payload["include"] = include
    rid, text = shared.call("search_in_files", payload)
    found = matches_of(text)
    assert {m["file"] for m in found} == files
    if "src/bad.py" in files:
        assert [m for m in found if m["file"] == "src/bad.py"] == [
            {"content": "needle ok", "file": "src/bad.py", "line": 2}]


def test_search_stops_at_exactly_200_matches(shared):
    for name in ("one", "two", "three"):
        write(shared.work / "cap" / f"{name}.log", "".join(f"hit {i}\n" for i in range(1, 71)))
    rid, text = shared.call("search_in_files", {"root": "cap", "pattern": "^hit"})
    found = matches_of(text)
    assert len(found) == 200
    order = list(dict.fromkeys(m["file"] for m in found))
    assert len(order) == 3
    for k, name in enumerate(order):
        lines = [m["line"] for m in found if m["file"] == name]
        assert lines == list(range(1, 71 if k < 2 else 61)), name
    assert all(m["content"] == f"hit {m['line']}" for m in found)


def test_find_files_stops_at_exactly_1000_paths(shared):
    many = shared.work / "many"
    many.mkdir()
    for i in range(1010):
        (many / f"f{i}.n").touch()
    rid, text = shared.call("find_files", {"root": "many", "pattern": "*.n"})
    got = files_of(text)
    assert len(got) == 1000 and len(set(got)) == 1000
    assert set(got) <= {f"many/f{i}.n" for i in range(1010)}


@pytest.mark.deadline(30)
def test_named_pipe_does_not_block_the_search(shared):
    d = shared.work / "fifo"
    d.mkdir()
    os.mkfifo(d / "pipe")
    write(d / "sub" / "real.txt", "a needle\n")
    try:
        t0 = time.monotonic()
        rid, text = shared.call("search_in_files", {"root": "fifo", "pattern": "needle"}, timeout=5)
        assert time.monotonic() - t0 < 5
        assert text == ok_answer(rid, "search_in_files", {"matches": [
            {"content": "a needle", "file": "fifo/sub/real.txt", "line": 1}]})
        rid, text = shared.call("find_files", {"root": "fifo", "pattern": "*"}, timeout=5)
        assert sorted(files_of(text)) == ["fifo/pipe", "fifo/sub/real.txt"]
    finally:
        # Release a runner thread stuck opening the pipe, so the module can go on.
        try:
            fd = os.open(d / "pipe", os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
