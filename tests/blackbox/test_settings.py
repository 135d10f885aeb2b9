"""The agent's own configuration: shown, warned of, read again."""

import os
import re
import signal
import subprocess
import tomllib

import pytest

from support.agent import toml
from support.admin import Admin
from support.paths import ROOT, program


def qel_agent(agent, *arguments, status=0):
    done = subprocess.run([program("qel-agent"), *arguments, "--config", agent.config_file], capture_output=True,
                          text=True, timeout=60, check=False)
    assert done.returncode == status, done.stdout + done.stderr
    return done.stdout if status == 0 else done.stderr


def flat(table, prefix=""):
    """The keys of a parsed file as the documentation writes them."""
    keys = {}
    for name, value in table.items():
        keys.update(flat(value, f"{prefix}{name}.") if isinstance(value, dict) else {prefix + name: value})
    return keys


def shown(text):
    """{key: value} of what config show has printed; None for keys that are not set."""
    keys = flat(tomllib.loads(text))
    section = ""
    for line in text.splitlines():
        section = line[1:-1] + "." if line.startswith("[") else section
        if not_set := re.fullmatch(r"# (\w+) is not set", line):
            keys[section + not_set[1]] = None
    return keys


def documented(heading):
    """{key: default} of the table below a heading of the reference."""
    text = (ROOT / "docs/configuration.md").read_text(encoding="utf-8").split(f"\n## {heading}\n")[1].split("\n## ")[0]
    rows = [line.split("|")[1:3] for line in text.splitlines() if line.startswith("| `")]
    return {key: default.strip() for keys, default in rows for key in re.findall(r"`([^`]+)`", keys)}


def written(default, agent):
    """A documented default as a value; None when the page describes it in words."""
    value = re.fullmatch(r"`([^`]+)`", default)
    if not value:
        return None
    text = value[1].replace("CLIENT_QUEUE", agent.client_queue).replace("ID", agent.agent_id)
    return {"true": True, "false": False}.get(text, int(text) if text.isdigit() else text)


def least(agent):
    """Leaves everything to the defaults."""
    agent.config_file.write_text(f'[agent]\nid = "{agent.agent_id}"\n[broker]\nurls = ["amqp://127.0.0.1"]\n[applications]\n'
                                 f"directory = {toml(agent.applications_directory)}\n", encoding="utf-8")


def test_the_reference_has_every_key_with_its_default(lonely_world):
    agent = lonely_world.agent(urls="amqp://127.0.0.1", start=False)
    least(agent)
    keys = shown(qel_agent(agent, "config", "show", "--effective"))
    pages = documented("The agent's file")
    assert set(keys) == set(pages)
    given = {"agent.id", "broker.urls", "applications.directory"}
    stated = {key: written(default, agent) for key, default in pages.items() if key not in given}
    assert {key: keys[key] for key, value in stated.items() if value is not None} == \
        {key: value for key, value in stated.items() if value is not None}
    assert len([value for value in stated.values() if value is not None]) > 15


def test_the_reference_has_every_key_of_a_drop_in(lonely_world):
    agent = lonely_world.agent(urls="amqp://127.0.0.1", start=False)
    (agent.applications_directory / "alpha.toml").write_text("", encoding="ascii")
    keys = shown(qel_agent(agent, "config", "show", "--effective", "--application", "alpha"))
    pages = documented("An application's drop-in")
    assert set(keys) == set(pages)
    stated = {key: written(default, agent) for key, default in pages.items()}
    assert {key: keys[key] for key, value in stated.items() if value is not None} == \
        {key: value for key, value in stated.items() if value is not None}


def test_show_says_what_counts_and_no_secret(lonely_world):
    urls = ["amqp://me:secret@127.0.0.1:5672/x", "amqps://127.0.0.1"]
    agent = lonely_world.agent({"broker": {"prefetch": 7}}, urls=urls, start=False)
    text = qel_agent(agent, "config", "show")
    assert "secret" not in text
    keys = shown(text)
    assert keys["broker.urls"] == ["amqp://me:***@127.0.0.1:5672/x", "amqps://127.0.0.1"]
    assert keys["broker.prefetch"] == 7 and "broker.heartbeat_seconds" not in keys
    effective = qel_agent(agent, "config", "show", "--effective")
    assert "heartbeat_seconds = 10  # default" in effective and "secret" not in effective
    assert shown(effective).items() >= keys.items()
    agent.config_file.write_text(effective, encoding="utf-8")
    assert shown(qel_agent(agent, "config", "show")) == shown(effective), "what is shown is a configuration"
    assert "no sound drop-in" in qel_agent(agent, "config", "show", "--application", "gamma", status=78)


@pytest.mark.parametrize("options,warning", [
    ({"broker": {"loop_probe_seconds": 0}}, "broker.loop_probe_seconds is 0"),
    ({"management": {"exchange": "plane"}}, "management.exchange counts for nothing"),
    ({"log": {"level": 1}}, "log.level leaves out errors"),
    ({"broker": {"prefetch": 9}}, "the window of alpha (10) is more than broker.prefetch (9)"),
    ({}, None),
])
def test_check_warns_of_what_is_probably_not_meant(lonely_world, options, warning):
    agent = lonely_world.agent(options, applications={"alpha": {"window": 10}}, urls="amqp://127.0.0.1", start=False)
    warnings = [line for line in qel_agent(agent, "check").splitlines() if line.startswith("warning: ")]
    assert [warning in line for line in warnings] == [True] if warning else warnings == []


def test_check_warns_of_files_that_everybody_may_read_or_change(lonely_world, tmp_path):
    secret = tmp_path / "password"
    secret.write_text("secret\n", encoding="ascii")
    secret.chmod(0o644)
    agent = lonely_world.agent({"broker": {"password_file": secret}}, urls="amqp://broker.example", start=False)
    agent.config_file.chmod(0o666)
    text = qel_agent(agent, "check")
    assert f"{secret} can be read by everybody" in text
    assert f"{agent.config_file} can be changed by everybody" in text
    assert "the connection to broker.example is not encrypted" in text
    assert "must be a whole number from 1 to 65535" in check_of_window(agent, 0)


def check_of_window(agent, window):
    agent.add_application("alpha", window=window)
    return qel_agent(agent, "check", status=78)


def reload(agent):
    """SIGHUP; returns what the agent has logged until it has read everything."""
    start = len(agent.log())
    agent.signal(signal.SIGHUP)
    agent.wait_until(lambda: re.search("configuration (read again|stays as it was)", agent.log()[start:]),
                     "the agent to read its configuration")
    return agent.log()[start:]


def needing_restart(log):
    return set(re.findall(r"(\S+) has changed in the configuration, which counts from the next start only", log))


def test_a_reload_takes_over_what_it_can_and_names_the_rest(world):
    agent = world.agent()
    agent.write_config([world.url], {"log": {"level": 5}, "broker": {"prefetch": 3, "queue_type": "classic"},
                                   "management": {"routing_key": "plane"}})
    agent.add_application("gamma")
    log = reload(agent)
    assert needing_restart(log) == {"broker.prefetch", "broker.queue_type", "management.routing_key"}
    status = Admin(agent).status()
    assert status["agent"]["logLevel"] == 5
    assert "gamma" in {each["name"] for each in status["applications"]}

    agent.write_config([world.url.replace("guest:guest", "guest:other")], {"log": {"level": 5}})
    assert needing_restart(reload(agent)) == {"broker.urls"}
    agent.write_config([world.url], {"log": {"level": 5}})
    assert needing_restart(reload(agent)) == set()


def test_a_reload_with_any_mistake_changes_nothing(world):
    agent = world.agent()
    agent.write_config([world.url], {"log": {"level": 3}})
    agent.add_application("gamma", window=0)
    assert "gamma.toml:3:10: window must be" in reload(agent)
    agent.add_application("gamma", user="nobody-of-this-name")
    assert "no user" in reload(agent)
    agent.add_application("gamma")
    agent.config_file.write_text("[agent]\n", encoding="ascii")
    assert "agent.id must be given" in reload(agent)
    status = Admin(agent).status()
    assert status["agent"]["logLevel"] == 6
    assert {each["name"] for each in status["applications"]} == {"alpha", "beta"}


def test_a_new_password_counts_for_the_next_connection(world, tmp_path):
    url, user = world.broker_user()
    secret = tmp_path / "password"
    secret.write_text("secret\n", encoding="ascii")
    agent = world.agent({"broker": {"user": user, "password_file": secret}}, urls=url.replace(f"{user}:secret@", ""))
    world.node.ctl("change_password", user, "changed")
    secret.write_text("changed\n", encoding="ascii")
    assert needing_restart(reload(agent)) == set()
    seen = agent.log().count("Connected to the broker")
    world.node.ctl("close_all_user_connections", user, "test")
    agent.wait_until(lambda: agent.log().count("Connected to the broker") > seen, "a new connection")
    assert "ACCESS_REFUSED" not in agent.log()


def test_many_reloads_at_once_end_in_the_last(world):
    agent, plane = world.agent(), world.plane()
    alpha = world.attach(agent, "alpha")
    plane.configure(agent, "alpha", topics=["a.one"])
    alpha.wait_for_state("APPLIED", ["a.one"])
    alpha.close()
    drop_in = agent.applications_directory / "alpha.toml"
    content = drop_in.read_text(encoding="utf-8")
    for round_number in range(20):
        # Away and back again: the last time it stays.
        staged = drop_in.with_suffix(".new")
        staged.write_text(f"{content}window = {round_number + 1}\n", encoding="utf-8")
        drop_in.unlink()
        agent.signal(signal.SIGHUP)
        os.rename(staged, drop_in)
        agent.write_config([world.url], {"log": {"level": 4 + round_number % 2}})
        agent.signal(signal.SIGHUP)
    admin = Admin(agent)

    def is_last():
        status = admin.status()
        names = {each["name"] for each in status["applications"]}
        return status["agent"]["logLevel"] == 5 and names == {"alpha", "beta"}

    agent.wait_until(is_last, "the last configuration to count")
    alpha = world.attach(agent, "alpha")
    agent.wait_until(lambda: admin.application("alpha")["window"] == 20, "the last window to count")
    plane.configure(agent, "alpha", topics=["a.two"])
    alpha.wait_for_state("APPLIED", ["a.two"])
    plane.publish(agent.exchange, "a.two", b"after all")
    assert alpha.take() == [b"after all"]
