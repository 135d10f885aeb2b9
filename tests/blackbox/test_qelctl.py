"""qelctl against a running agent and against nothing."""

import json
import re
import subprocess

import pytest

from support.paths import program


def qelctl(*arguments, **options):
    return subprocess.run([program("qelctl"), *map(str, arguments)], capture_output=True, text=True, timeout=120,
                          check=False, **options)


def worked(done):
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


def write_configuration(folder, content):
    file = folder / "configuration.json"
    file.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return file


def test_ping_prints_the_round_trip(world):
    agent = world.agent()
    line = json.loads(worked(qelctl("--broker", world.node.url(), "--json", "ping", agent.agent_id)))
    assert line["agent"] == agent.agent_id
    assert line["roundTripMs"] > 0
    assert line["report"]["applications"] == [{"name": "alpha", "state": "missing", "hash": ""},
                                              {"name": "beta", "state": "missing", "hash": ""}]
    text = worked(qelctl("--broker", world.node.url(), "ping", agent.agent_id))
    assert text.startswith(f"answer from {agent.agent_id} in ") and ": version " in text
    assert re.search(r"^  alpha  missing", text, re.M)


def test_ping_of_an_agent_that_never_was_says_so(world):
    done = qelctl("--broker", world.node.url(), "ping", "nobody-at-all")
    assert done.returncode == 1
    assert "qel.client.nobody-at-all" in done.stderr


def test_ping_of_an_agent_that_is_down_times_out_and_says_so(world):
    agent = world.agent()
    assert agent.stop() == 0
    done = qelctl("--broker", world.node.url(), "--timeout", "1", "ping", agent.agent_id)
    assert done.returncode == 1
    assert f"no answer from agent {agent.agent_id} within 1 s" in done.stderr


@pytest.mark.parametrize("verb", [("ping", "anybody"), ("dead-letters", "list", "anybody")], ids=lambda verb: verb[0])
@pytest.mark.parametrize("wrong, told", [({"password": "wrong"}, "login refused: 403"),
                                         ({"vhost": "nowhere"}, "virtual host nowhere refused: 530")])
def test_a_login_that_is_refused_ends_it_at_once(world, verb, wrong, told):
    # Longer than qelctl() waits for it.
    done = qelctl("--broker", world.node.url(**wrong), "--timeout", "600", *verb)
    assert done.returncode == 1
    assert told in done.stderr and "check user, password and virtual host" in done.stderr
    assert "wrong" not in done.stderr


def test_configure_publish_attach(world):
    agent = world.agent()
    queue = f"work.{agent.agent_id}"
    file = write_configuration(agent.folder, {
        "topicInfo": [{"topic": "a.one"}, {"topic": "a.two", "priority": 1}], "queueName": [queue]})
    broker = ("--broker", world.node.url())
    application = world.attach_qelctl(agent, "alpha")
    application.wait_for(lambda line: line["event"] == "welcome", "the welcome")
    worked(qelctl(*broker, "configure", agent.agent_id, "alpha", file))
    applied = application.wait_for(
        lambda line: line["event"] == "configuration" and line["state"] == "APPLIED", "the configuration")
    assert sorted(applied["topics"]) == ["a.one", "a.two"]
    assert applied["queues"] == [queue]

    worked(qelctl(*broker, "publish", "--exchange", agent.exchange, "--routing-key", "a.two", "--type", "my.type",
                  "--header", "colour=red", "--mandatory", "--correlation-id", "c1", "--reply-to", "answers",
                  "--content-type", "text/plain", "--expiration", "60000", "hello"))
    delivery = application.wait_for(lambda line: line.get("body") == "hello", "the message")
    assert delivery["routingKey"] == "a.two"
    assert delivery["type"] == "my.type"
    assert delivery["headers"] == {"colour": "red"}
    assert delivery["priority"] is True
    assert (delivery["correlationId"], delivery["replyTo"]) == ("c1", "answers")
    assert (delivery["contentType"], delivery["expiration"]) == ("text/plain", "60000")
    worked(qelctl(*broker, "publish", "--routing-key", queue, "by queue"))
    application.wait_for(lambda line: line.get("body") == "by queue", "the message of the queue")


def test_attach_ends_after_count_and_gives_the_verdict_asked_for(world):
    agent, plane = world.agent(), world.plane()
    for body in (b"one", b"two"):
        plane.publish("", agent.client_queue, body, app_id="alpha")
    application = world.attach_qelctl(agent, "alpha", "--verdict", "dead", "--reason", "tested", "--count", "2")
    assert application.wait_for_exit() == 0
    assert [line["body"] for line in application.lines() if line["event"] == "delivery"] == ["one", "two"]
    for body in (b"one", b"two"):
        properties, dead = plane.wait_and_take(agent.dead_letter_queue, agent)
        assert (dead, properties.headers["x-qel-reason"]) == (body, "tested")


def test_attach_answers_by_rules_and_by_what_is_typed(world):
    agent, plane = world.agent(), world.plane()
    plane.publish("", agent.client_queue, b"bad", app_id="alpha", type="order.bad")
    plane.publish("", agent.client_queue, b"asked", app_id="alpha", type="order.new")
    done = qelctl("--json", "attach", "alpha", "--socket", agent.socket("alpha"), "--rule", "type=*.bad:dead",
                  "--verdict", "ask", "--reason", "a rule", "--count", "3", input="retry 1\ndone\n")
    deliveries = [line for line in map(json.loads, worked(done).splitlines()) if line["event"] == "delivery"]
    assert [(line["body"], line["tries"]) for line in deliveries] == [("bad", 0), ("asked", 0), ("asked", 1)]
    properties, dead = plane.wait_and_take(agent.dead_letter_queue, agent)
    assert (dead, properties.headers["x-qel-reason"]) == (b"bad", "a rule")


def test_attach_without_an_agent_says_so(tmp_path):
    done = qelctl("attach", "alpha", "--runtime-directory", tmp_path)
    assert done.returncode == 1
    assert str(tmp_path / "apps" / "alpha.sock") in done.stderr


def test_attach_ends_when_the_agent_stops(world):
    agent = world.agent()
    application = world.attach_qelctl(agent, "alpha")
    application.wait_for(lambda line: line["event"] == "welcome", "the welcome")
    assert agent.stop() == 0
    assert application.wait_for_exit() == 1


@pytest.mark.parametrize("text, place, mention", [
    ('{\n  "topicInfo": [\n    {"topic": "a", "priority": -1}\n  ]\n}', ":3:", "topicInfo[0].priority"),
    ('{\n  "topicInfo": [{"priority": 1}]\n}', ":2:", "topicInfo[0]"),
    ('{\n\n  "queueNames": ["q"]\n}', ":3:", "queueName"),
    ('{\n  "queueName": "q"\n}', ":2:", "queueName"),
    ('{\n  "queueName": ["q"\n', ":", ""),
    ('[]', ":1:", "object"),
])
def test_configure_names_file_line_and_field_of_a_mistake(world, tmp_path, text, place, mention):
    agent = world.agent()
    file = write_configuration(tmp_path, text)
    done = qelctl("--broker", world.node.url(), "configure", agent.agent_id, "alpha", file)
    assert done.returncode == 1
    assert f"{file}{place}" in done.stderr
    assert mention in done.stderr
    assert world.plane().count(agent.client_queue) == 0
    assert "Msg Received" not in agent.log(), "nothing was sent"


def test_a_broker_that_is_away_is_named_and_waited_for_no_longer_than_asked(tmp_path):
    file = write_configuration(tmp_path, {"queueName": ["q"]})
    for verb in (["ping", "a1"], ["reassign", "a1"], ["configure", "a1", "alpha", file],
                 ["publish", "--routing-key", "q", "body"]):
        done = qelctl("--broker", "amqp://guest:guest@127.0.0.1:1/", "--timeout", "1", *verb)
        assert done.returncode == 1, verb
        assert "127.0.0.1:1" in done.stderr
        assert "within 1 s" in done.stderr


def test_a_broker_that_refuses_is_named_and_the_password_is_not_shown(world):
    url, _ = world.broker_user()
    done = qelctl("--broker", url.replace("secret", "hunter2x"), "--timeout", "3", "ping", "a1")
    assert done.returncode == 1
    assert "refused" in done.stderr.lower()
    assert "hunter2x" not in done.stdout + done.stderr


def test_publish_to_nobody_fails_when_mandatory(world):
    done = qelctl("--broker", world.node.url(), "publish", "--routing-key", "no.such.queue", "--mandatory", "body")
    assert done.returncode == 1
    assert "no queue takes it" in done.stderr


def test_reassign_moves_the_agent_to_the_other_broker_address(lonely_world):
    node = lonely_world.own_node(listeners=2)
    agent = lonely_world.agent(urls=[node.url(port=port) for port in node.ports],
                               options={"broker": {"reassign_within_seconds": 1}})
    user_port = ("list_connections", "port")
    assert f"{node.ports[0]}" in node.ctl(*user_port)
    worked(qelctl("--broker", node.url(), "reassign", agent.agent_id))
    agent.wait_until(lambda: str(node.ports[1]) in node.ctl(*user_port), "a connection to the other address")
    worked(qelctl("--broker", node.url(), "ping", agent.agent_id))


def test_publish_many_large_messages(world, tmp_path):
    """More bytes than may wait for the broker's confirms at a time."""
    body = tmp_path / "body"
    body.write_bytes(b"x" * (16 << 20))
    worked(qelctl("--broker", world.node.url(), "publish", "--routing-key", "no.such.queue", "--count", "6",
                  "--body-file", body))


@pytest.mark.parametrize("arguments", [[], ["dance"], ["ping"], ["publish", "--routing-key", "q"]])
def test_a_wrong_command_line_ends_with_status_2(arguments):
    done = qelctl("--broker", "amqp://127.0.0.1:1/", *arguments)
    assert done.returncode == 2
    assert done.stderr
