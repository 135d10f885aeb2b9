"""Moves to another front end, as the management plane's hints ask for them."""

import re
import time

import pytest
from testbed.processes import free_ports
from testbed.rabbitnode import RabbitNode

from support import figures
from support.admin import Admin
from support.load import Load
from support.proxy import Fate, FaultProxy

AT_ONCE = {"broker": {"reassign_within_seconds": 0}}


@pytest.fixture(scope="session")
def node(session_folder):
    """The run's node with two listeners: two nodes of a cluster, as far as an agent can tell."""
    with RabbitNode(session_folder / "rabbit", listeners=2) as started:
        yield started


@pytest.fixture(scope="module")
def other_broker(session_folder):
    """A broker that has nothing to do with the run's node."""
    with RabbitNode(session_folder / "other") as started:
        yield started


def urls(node):
    return [node.url(port=port) for port in node.ports]


def connection(agent):
    return Admin(agent).status()["connection"]


def wait_for_moves(agent, **wanted):
    agent.wait_until(lambda: wanted.items() <= connection(agent)["moves"].items(), f"{wanted} moves")


def pause(agent):
    """For how long nothing was consumed because of the last move, as the agent says."""
    return re.findall(r"nothing was consumed for (\d+ ms)", agent.log())[-1]


def hint(world, agent, count=1, seconds=0.0):
    with world.plane() as plane:
        for _ in range(count):
            plane.reassign(agent)
            time.sleep(seconds / count)


def test_ten_hints_a_second_under_load_are_one_move_and_lose_nothing(world):
    agent = world.agent(AT_ONCE, urls=urls(world.node))
    with Load(world, agent, "alpha", rate=300) as load:
        hint(world, agent, count=50, seconds=5.0)
        wait_for_moves(agent, moved=1, failed=0)
        agent.wait_for_log("Left the broker")
        load.wait_for_flow()
        result = load.finish()
    now = connection(agent)
    assert now["url"].endswith(f":{world.node.ports[1]}/")
    assert now["moves"] == {"moved": 1, "failed": 0}
    assert sum(now["reconnects"].values()) == 0
    figures.note("50 hints in 5 s, one move to another listener", f"{result}; nothing consumed for {pause(agent)}")


def test_a_dead_target_is_not_moved_to(world):
    dead, = free_ports(1)
    agent = world.agent(AT_ONCE, urls=[world.url, f"amqp://guest:guest@127.0.0.1:{dead}/"])
    with Load(world, agent, "alpha") as load:
        hint(world, agent)
        wait_for_moves(agent, moved=0, failed=1)
        load.wait_for_flow()
        result = load.finish()
    now = connection(agent)
    assert "Connection refused" in now["lastMoveError"]
    assert now["url"].endswith(f":{world.node.port}/")
    assert sum(now["reconnects"].values()) == 0
    figures.note("a move to a dead target", result)


def test_a_target_that_is_lost_at_once_is_left_again(world):
    with FaultProxy(world.node.port) as proxy:
        agent = world.agent(AT_ONCE, urls=[world.url, f"amqp://guest:guest@127.0.0.1:{proxy.port}/"])
        with Load(world, agent, "alpha") as load:
            hint(world, agent)
            agent.wait_for_log("Moved to the broker")
            proxy.strike(Fate("reset"))
            agent.wait_for_log("ended: ", start=agent.log().index("Moved to the broker"))
            load.wait_for_flow()
            result = load.finish()
    figures.note("a move to a target that resets its connections at once", result)


def test_another_broker_is_served_and_what_was_left_waits_for_the_return(world, other_broker):
    agent = world.agent(AT_ONCE, urls=[world.url, other_broker.url()])
    alpha, here = world.attach(agent, "alpha"), world.plane()
    here.configure(agent, "alpha", topics=["a"])
    alpha.wait_for_state("APPLIED", ["a"])
    here.publish(agent.exchange, "a", b"in hand")
    in_hand = alpha.next()
    here.reassign(agent)
    wait_for_moves(agent, moved=1, failed=0)
    assert (agent.exchange, agent.client_queue, "a") in other_broker.list_bindings()
    there = world.plane(other_broker.url())
    there.publish(agent.exchange, "a", b"there")
    assert alpha.take() == [b"there"]
    there.ping(agent)
    here.publish(agent.exchange, "a", b"left behind")
    alpha.verdict(in_hand, "done")
    agent.wait_for_log("nothing that came from it is unsettled")
    assert here.count(agent.client_queue) == 1
    assert agent.stop() == 0
    agent.start()
    alpha = world.attach(agent, "alpha")
    assert alpha.take() == [b"left behind"]


def test_the_agent_stops_in_the_middle_of_a_move(world):
    with FaultProxy(world.node.port) as proxy:
        # The target's login takes its time.
        proxy.weather["to_agent"].latency = 2.0
        agent = world.agent(AT_ONCE, urls=[world.url, f"amqp://guest:guest@127.0.0.1:{proxy.port}/"])
        hint(world, agent)
        agent.wait_for_log("Moving to the broker")
        assert agent.stop() == 0
        assert "Moved to the broker" not in agent.log()
