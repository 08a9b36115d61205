"""Under a service manager: the systemd unit and the launchd agent that ship
with tovra start it again after every end of a session but a stop and a
replacement. The managers are not run here (a container has neither); each
one's rule for starting a service again is applied, as its documentation
states it, to the settings read from the shipped file and to the exit
status of the real binary run with that file's environment."""

import plistlib
import signal
from pathlib import Path

import pytest

from harness import REPLACED, SHUTTING_DOWN, WAITING

DIST = Path(__file__).resolve().parents[2] / "dist"


def unit_settings() -> tuple[dict[str, str], dict[str, str]]:
    """The [Service] keys of the systemd unit, and the environment it sets."""
    keys, env = {}, {}
    for line in (DIST / "systemd" / "tovra.service.in").read_text().splitlines():
        if not line or line.startswith(("#", "[")):
            continue
        key, _, value = line.partition("=")
        if key == "Environment":
            name, _, v = value.partition("=")
            env[name] = v
        else:
            keys[key] = value
    return keys, env


def systemd_restarts(keys: dict[str, str], status: int) -> bool:
    """systemd.service(5), for a main process that exited with `status`."""
    assert keys["Restart"] == "on-failure", keys["Restart"]
    prevented = {int(s) for s in keys.get("RestartPreventExitStatus", "").split()}
    clean = {0} | {int(s) for s in keys.get("SuccessExitStatus", "").split()}
    return status not in clean and status not in prevented


def agent_settings() -> tuple[dict, dict[str, str]]:
    with open(DIST / "launchd" / "com.tovra.runner.plist.in", "rb") as f:
        agent = plistlib.load(f)
    return agent, agent["EnvironmentVariables"]


def launchd_restarts(agent: dict, status: int) -> bool:
    """launchd.plist(5): KeepAlive's SuccessfulExit false starts the job again
    whenever it exits with a status other than 0."""
    keep_alive = agent["KeepAlive"]
    assert keep_alive.get("SuccessfulExit") is False, keep_alive
    return status != 0


MANAGERS = {
    "systemd": (unit_settings, systemd_restarts),
    "launchd": (agent_settings, launchd_restarts),
}


def end_session(how, server, runner):
    conn = server.next_conn(timeout=10)
    runner.wait_connected()
    if how == "sigterm":
        runner.proc.send_signal(signal.SIGTERM)
    elif how == "replaced":
        conn.close(4002, "")
    else:
        conn.close(int(how), "")
    return runner.wait_exit(timeout=10)


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("how, started_again", [
    ("1000", True),   # the server's ordinary close
    ("1001", True),   # a server deploy
    ("1011", True),   # the machine slept past the server's keepalive
    ("replaced", False),
    ("sigterm", False),
])
def test_the_manager_starts_it_again_after_every_end_but_a_stop_and_a_replacement(
        server, start_runner, manager, how, started_again):
    read, restarts = MANAGERS[manager]
    settings, env = read()
    assert env["TOVRA_SERVICE_MANAGER"] == manager
    runner = start_runner(server.url(), env=env)
    status = end_session(how, server, runner)
    assert restarts(settings, status) == started_again, (status, runner.dump())
    # what the person reading the log sees is a terminal's account
    texts = runner.texts()
    if how == "replaced":
        assert texts[-1] == REPLACED
    elif how == "sigterm":
        assert texts[-1] == SHUTTING_DOWN
    else:
        assert texts[-1].startswith(f"  ▲ Server closed the connection: {how} "), runner.dump()


@pytest.mark.parametrize("how", ["1001", "replaced", "sigterm"])
def test_at_a_terminal_every_end_is_status_0(server, start_runner, how):
    runner = start_runner(server.url(), env={"TOVRA_SERVICE_MANAGER": None})
    assert end_session(how, server, runner) == 0, runner.dump()


@pytest.mark.parametrize("manager, how, status", [
    ("systemd", "1001", 75),
    ("systemd", "replaced", 10),
    ("launchd", "1001", 75),
    ("launchd", "replaced", 0),
    ("Systemd", "1001", 0),  # no convention by that name: a terminal's statuses, with a warning
])
def test_the_statuses_a_manager_asks_for(server, start_runner, manager, how, status):
    runner = start_runner(server.url(), env={"TOVRA_SERVICE_MANAGER": manager})
    assert end_session(how, server, runner) == status, runner.dump()
    warning = (f"  ▲ TOVRA_SERVICE_MANAGER is \"{manager}\", neither systemd nor launchd: every end "
               "of the session exits with status 0")
    i, _ = runner.wait_line(WAITING)
    assert (warning in runner.texts()[:i]) == (manager == "Systemd"), runner.dump()


def test_a_settings_error_is_not_started_again_by_systemd(cli):
    _, env = unit_settings()
    r = cli("connect", "--no-update-check", "--url", "ws://127.0.0.1:1/x", env=env)
    assert r.returncode == 1
    assert not systemd_restarts(unit_settings()[0], r.returncode)


def test_the_commands_it_runs_do_not_inherit_the_service_setting(server, start_runner):
    """A tovra that an agent's command starts is no service: it must not end
    with a service's statuses."""
    runner = start_runner(server.url(), env={"TOVRA_SERVICE_MANAGER": "systemd"})
    conn = server.next_conn(timeout=10)
    runner.wait_connected()
    assert conn.recv_json()["type"] == "info"
    conn.send({"id": "e", "type": "exec", "payload": {"command": "env", "timeout": 10}})
    answer = conn.recv_json(timeout=10)
    assert answer["success"], answer
    assert "TOVRA_SERVICE_MANAGER" not in answer["payload"]["stdout"]
    assert "HOME=" in answer["payload"]["stdout"]
