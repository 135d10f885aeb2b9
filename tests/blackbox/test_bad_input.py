"""Wrong configuration files and brokers that are away or refuse: a clear line, and the agent goes on where it can."""

import subprocess

import pytest

from support.paths import program

GOOD = """\
[agent]
id = "a1"
state_directory = "{folder}/state"
runtime_directory = "{folder}/run"
[broker]
urls = ["amqp://127.0.0.1:1/"]
[applications]
directory = "{folder}/apps.d"
"""


def run_agent(verb, file):
    return subprocess.run([program("qel-agent"), verb, "--config", str(file)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, check=False)


def write_config(folder, replace="", by=""):
    assert replace in GOOD
    (folder / "apps.d").mkdir()
    file = folder / "qel.toml"
    file.write_text(GOOD.replace(replace, by, 1).format(folder=folder) if replace else GOOD.format(folder=folder),
                    encoding="utf-8")
    return file


def test_a_good_configuration_passes_the_check(tmp_path):
    done = run_agent("check", write_config(tmp_path))
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("verb", ["run", "check"])
@pytest.mark.parametrize("replace, by, line, mention", [
    ('urls = ["amqp://127.0.0.1:1/"]', 'urls = ["amqp://127.0.0.1:1/"]\nexchang = "x"', 7, "exchange"),
    ("[broker]", "[brocker]", 5, "broker"),
    ('id = "a1"', "id = 5", 2, "id"),
    ('urls = ["amqp://127.0.0.1:1/"]', 'urls = ["amqp://127.0.0.1:1/"]\nqueue_type = "quick"', 7, "quorum"),
    ('urls = ["amqp://127.0.0.1:1/"]', 'urls = ["http://127.0.0.1:1/"]', 6, "amqp"),
    ('urls = ["amqp://127.0.0.1:1/"]', 'urls = ["amqp://127.0.0.1:1/"', 7, "array"),
    ('urls = ["amqp://127.0.0.1:1/"]', 'urls = ["amqp://127.0.0.1:1/"]\nprefetch = -1', 7, "prefetch"),
    ("[applications]", "[log]\nlevel = 8\n[applications]", 8, "level"),
])
def test_a_mistake_is_named_with_file_and_line(tmp_path, verb, replace, by, line, mention):
    file = write_config(tmp_path, replace, by)
    done = run_agent(verb, file)
    assert done.returncode == 78
    assert f"{file}:{line}" in done.stderr
    assert mention in done.stderr


@pytest.mark.parametrize("verb", ["run", "check"])
def test_a_missing_key_is_named(tmp_path, verb):
    done = run_agent(verb, write_config(tmp_path, 'id = "a1"\n'))
    assert done.returncode == 78
    assert "qel.toml" in done.stderr
    assert "id" in done.stderr


@pytest.mark.parametrize("verb", ["run", "check"])
def test_a_missing_file_is_named(tmp_path, verb):
    done = run_agent(verb, tmp_path / "absent.toml")
    assert done.returncode == 78
    assert "absent.toml" in done.stderr


@pytest.mark.parametrize("text, line, mention", [
    ("windw = 3\n", 1, "window"),
    ("window = 10\nack_timeout_seconds = 0\n", 2, "ack_timeout_seconds"),
    ('window = "many"\n', 1, "window"),
    ("window = \n", 1, ""),
])
def test_a_mistake_in_an_applications_file_is_named(tmp_path, text, line, mention):
    file = write_config(tmp_path)
    drop_in = tmp_path / "apps.d" / "alpha.toml"
    drop_in.write_text(text, encoding="utf-8")
    done = run_agent("check", file)
    assert done.returncode == 78
    assert f"{drop_in}:{line}" in done.stderr
    assert mention in done.stderr


def test_an_application_with_a_mistake_is_left_out_and_the_others_are_served(world):
    agent = world.agent(applications={"alpha": {}, "beta": {"windw": 3}})
    assert agent.log_lines(r"beta\.toml:\d+.*windw")
    assert not agent.socket("beta").exists()
    plane = world.plane()
    alpha = world.attach(agent, "alpha")
    plane.publish("", agent.client_queue, b"served", app_id="alpha")
    assert alpha.take() == [b"served"]


def test_an_application_of_an_unknown_user_is_named(world):
    agent = world.agent(applications={"alpha": {}, "beta": {"user": "no-such-user-here"}})
    assert agent.log_lines("beta.*no-such-user-here|no-such-user-here.*beta")
    world.attach(agent, "alpha")


def test_a_wrong_command_line_is_explained():
    done = subprocess.run([program("qel-agent"), "dance"], capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode not in (0, 78)
    assert done.stderr


def test_a_broker_that_is_away_is_waited_for(lonely_world):
    node = lonely_world.own_node()
    node.stop()
    agent = lonely_world.agent(start=False)
    agent.launch()
    agent.wait_for_log(f"127.0.0.1:{node.port}")
    assert agent.log_lines(rf"127\.0\.0\.1:{node.port}.*([Rr]efused|cannot connect)")
    node.start()
    agent.wait_for_log("qel-agent is ready", patience=60)
    lonely_world.plane().ping(agent)


def test_a_broker_that_refuses_the_password_is_tried_again_and_the_password_is_not_logged(world):
    url, user = world.broker_user()
    wrong = url.replace("secret", "hunter2x")
    agent = world.agent(urls=wrong, start=False)
    agent.launch()
    agent.wait_for_log("ACCESS_REFUSED")
    assert agent.running()
    world.node.ctl("change_password", user, "hunter2x")
    agent.wait_for_log("qel-agent is ready", patience=60)
    assert "hunter2x" not in agent.log()


def test_an_exchange_of_another_type_is_named(world):
    agent = world.agent(start=False)
    plane = world.plane()
    plane.channel.exchange_declare(agent.exchange, "fanout", durable=True)
    agent.launch()
    agent.wait_until(lambda: agent.log_lines(rf"{agent.exchange}.*(PRECONDITION_FAILED|inequivalent)"),
                     "a line that names the exchange and why")
    assert agent.running()
    plane.channel.exchange_delete(agent.exchange)
    agent.wait_for_log("qel-agent is ready", patience=90)


def test_the_second_of_two_brokers_is_used_when_the_first_is_away(world):
    agent = world.agent(urls=["amqp://guest:guest@127.0.0.1:1/", world.node.url()])
    world.plane().ping(agent)


def test_messages_of_any_bytes_do_not_stop_the_agent(world):
    agent, plane = world.agent(), world.plane()
    alpha = world.attach(agent, "alpha")
    nasty = [dict(type="x\n[forged log line]"), dict(app_id="no\x1b[31msuch"),
             dict(headers={"a": {"b": [1, {"c": None}]}}),
             dict(type="com.brelix.vtx.messaging.appinit.AppInitConfigMsg"),
             dict(type="com.brelix.vtx.messaging.appinit.AppInitConfigMsg", app_id="\xff")]
    for properties in nasty:
        plane.publish("", agent.client_queue, b"\x00\xff\n", **properties)
    for properties in nasty:
        plane.wait_and_take(agent.dead_letter_queue, agent)
    plane.publish("", agent.client_queue, b"fine", app_id="alpha")
    assert alpha.take() == [b"fine"]
    assert not agent.log_lines(r"^\[forged")
    assert "\x1b" not in agent.log()
