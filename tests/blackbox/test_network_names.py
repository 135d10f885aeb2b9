"""The broker is a name: with an address that is dead or refuses, with nobody to ask for it, with several URLs.

The invariant of every row: the agent gets to the broker as soon as there is a way, what is confirmed arrives, and SIGTERM
ends the agent in order at any moment. The figure is the time until the agent is ready, or until it has ended.
"""

import signal
import time

import pytest

from support import figures
from support.load import Load
from support.network import DEAD, NameService
from testbed.network import OURS

NAME = "broker.test"
URL = f"amqp://guest:guest@{NAME}:5672"


@pytest.fixture
def names(distant_world, distant_host):
    """The agent's names; there is no answer from its name server."""
    return NameService(distant_world.folder, distant_host, DEAD)


def started(world, names):
    """An agent, and how long it took to get ready."""
    agent = world.agent(urls=URL, side=names, start=False)
    began = time.monotonic()
    agent.start(patience=90)
    return agent, time.monotonic() - began


# Ready after 0.4 s; it was 5.3 s when each address had its time to itself.
def test_the_first_address_is_dead(distant_world, distant_host, names):
    names.set_addresses({NAME: [DEAD, OURS]})
    before = distant_host.sent_in_vain()
    agent, took = started(distant_world, names)
    assert distant_host.sent_in_vain() > before, "the dead address was not tried first"
    with Load(distant_world, agent, "alpha") as load:
        result = load.finish()
    figures.note("the first address is dead", f"ready after {took:.1f} s; {result}")
    assert agent.stop() == 0


# Ready after 0.3 s.
def test_the_first_address_refuses(distant_world, distant_host, names):
    names.set_addresses({NAME: [distant_host.address, OURS]})
    agent, took = started(distant_world, names)
    figures.note("the first address refuses", f"ready after {took:.1f} s")
    assert agent.stop() == 0


# Ready after 6.2 s: five for the address and the first wait.
def test_every_address_of_the_first_url_is_dead(distant_world, distant_host, names):
    names.set_addresses({"elsewhere.test": [DEAD], NAME: [OURS]})
    agent = distant_world.agent(urls=["amqp://guest:guest@elsewhere.test:5672", URL], side=names, start=False)
    began = time.monotonic()
    agent.start(patience=90)
    took = time.monotonic() - began
    assert agent.log_lines(f"elsewhere.test.*: {DEAD}:5672: no answer within 5 s")
    figures.note("every address of the first URL is dead", f"ready after {took:.1f} s")
    assert agent.stop() == 0


# Ended after 0.1 s although the resolver goes on waiting.
def test_sigterm_while_nobody_answers_for_the_name(distant_world, distant_host, names):
    before = distant_host.sent_in_vain()
    agent = distant_world.agent(urls=URL, side=names, start=False)
    agent.launch()
    agent.wait_until(lambda: distant_host.sent_in_vain() > before, "a question to the name server")
    agent.signal(signal.SIGTERM)
    began = time.monotonic()
    assert agent.wait_for_exit() == 0
    figures.note("SIGTERM while nobody answers for the name", f"ended after {time.monotonic() - began:.1f} s")


# The name is given up after 10 s; messages again 2.6 to 3.5 s after it was known again.
def test_the_name_is_lost_while_running(distant_world, distant_host, names):
    names.set_addresses({NAME: [OURS]})
    agent, _ = started(distant_world, names)
    with Load(distant_world, agent, "alpha") as load:
        names.set_addresses({})
        distant_world.node.ctl("close_all_connections", "test")
        began = time.monotonic()
        agent.wait_for_log(f"cannot resolve {NAME}: ", patience=60)
        told = time.monotonic() - began
        names.set_addresses({NAME: [OURS]})
        known = time.monotonic()
        load.wait_for_flow()
        back = time.monotonic() - known
        result = load.finish()
    figures.note("the name is lost while running",
                 f"told after {told:.1f} s, flow {back:.1f} s after the name was back; {result}")
    assert agent.stop() == 0
