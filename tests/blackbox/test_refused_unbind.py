"""Topics that cannot be unbound at once, or at all.

One that the broker refuses to unbind: the broker's state is unknown, and the agent ends to be started afresh. One that is
not bound any more, or whose unbinding is cut off in the middle, is no reason for that.
"""

import time

import pytest

from chaos.proxy import AmqpProxy, Strike
from support import figures

RESTART_LINE = "Restarting the QEL due to unbind error:: "


def refuse_unbinding(world, agent, plane, user, other):
    """Revokes the right to topics of alpha's and makes the agent notice.

    An open channel remembers what its user may do. A bind that is refused closes it, so that the next request is made
    on a new channel, which asks anew.
    """
    world.node.ctl("set_topic_permissions", user, agent.exchange, ".*", r"^nothing$")
    plane.configure(agent, "beta", topics=["refused.topic"])
    other.wait_for_state("FAILED")


# Ended after 0.1 s.
def test_ends_the_process_with_status_0_and_both_lines(world):
    url, user = world.broker_user()
    agent, plane = world.agent(urls=url), world.plane()
    alpha, beta = world.attach(agent, "alpha"), world.attach(agent, "beta")
    plane.configure(agent, "alpha", topics=["old.topic"])
    alpha.wait_for_state("APPLIED", ["old.topic"])
    refuse_unbinding(world, agent, plane, user, beta)

    began = time.monotonic()
    plane.configure(agent, "alpha", topics=["new.topic"])
    assert agent.wait_for_exit() == 0
    figures.note("unbind refused", f"ended with status 0 after {time.monotonic() - began:.2f} s")
    lines = [line for line in agent.log().splitlines() if line.endswith(
        (RESTART_LINE, f"Unable to unbind topic (old.topic) from client queue ({agent.client_queue})"))]
    assert len(lines) == 2
    assert lines[0].endswith(RESTART_LINE)


def test_the_successor_starts_and_carries_the_configuration_out(world):
    url, user = world.broker_user()
    agent, plane = world.agent(urls=url), world.plane()
    alpha, beta = world.attach(agent, "alpha"), world.attach(agent, "beta")
    plane.configure(agent, "alpha", topics=["old.topic"])
    alpha.wait_for_state("APPLIED", ["old.topic"])
    refuse_unbinding(world, agent, plane, user, beta)
    plane.configure(agent, "alpha", topics=["new.topic"])
    assert agent.wait_for_exit() == 0

    world.node.ctl("clear_topic_permissions", user, agent.exchange)
    agent.start()
    alpha = world.attach(agent, "alpha")
    # The broker has the unfinished configuration still and delivers it again.
    alpha.wait_for_state("APPLIED", ["new.topic"])

    def topics():
        return {key for exchange, _, key in world.node.list_bindings() if exchange == agent.exchange}

    # Beside beta's, which comes again as well.
    agent.wait_until(lambda: "new.topic" in topics() and "old.topic" not in topics(),
                     "the old binding to be gone and the new one made")
    plane.publish(agent.exchange, "new.topic", b"through")
    assert alpha.take() == [b"through"]


def test_exits_cleanly_with_every_thread_at_work(world):
    url, user = world.broker_user()
    agent, plane = world.agent(urls=url), world.plane()
    alpha, beta = world.attach(agent, "alpha"), world.attach(agent, "beta")
    plane.configure(agent, "alpha", topics=["old.topic"])
    alpha.wait_for_state("APPLIED", ["old.topic"])
    refuse_unbinding(world, agent, plane, user, beta)
    for number in range(300):
        plane.publish("", agent.client_queue, str(number).encode(), app_id="beta")
    plane.configure(agent, "alpha", topics=["new.topic"])
    for number in range(300):
        plane.publish("", agent.client_queue, str(number).encode(), app_id="beta")
    assert agent.wait_for_exit() == 0


def bindings(world, agent):
    """What the agent's exchange is bound to."""
    return {key for exchange, _, key in world.node.list_bindings() if exchange == agent.exchange}


def test_a_topic_that_is_not_bound_any_more(world):
    agent, plane = world.agent(), world.plane()
    alpha, pid = world.attach(agent, "alpha"), agent.pid
    plane.configure(agent, "alpha", topics=["old.topic"])
    alpha.wait_for_state("APPLIED", ["old.topic"])
    plane.channel.queue_unbind(agent.client_queue, agent.exchange, "old.topic")
    plane.configure(agent, "alpha", topics=["new.topic"])
    alpha.wait_for_state("APPLIED", ["new.topic"])
    assert bindings(world, agent) == {"new.topic"}
    assert agent.running() and agent.pid == pid


# Applied 1.0 to 1.9 s after the cut: the pause before the agent connects again.
@pytest.mark.parametrize("how, step", [("before", 1), ("withheld", 1), ("before", 2), ("withheld", 2)])
def test_an_unbind_that_is_cut_off_is_repeated(world, how, step):
    with AmqpProxy(world.node.port) as proxy:
        agent, plane = world.agent(urls=f"amqp://guest:guest@127.0.0.1:{proxy.port}/"), world.plane()
        alpha, pid = world.attach(agent, "alpha"), agent.pid
        plane.configure(agent, "alpha", topics=["old.one", "old.two"])
        alpha.wait_for_state("APPLIED", ["old.one", "old.two"])
        cut = []
        strike = Strike(how, step, lambda: cut.append(time.monotonic()))
        proxy.arm(strike)
        plane.configure(agent, "alpha", topics=["new.one", "new.two"])
        assert strike.fired.wait(30)
        alpha.wait_for_state("APPLIED", ["new.one", "new.two"], patience=60)
        figures.note(f"unbind {step} cut off, {'not ' if how == 'before' else ''}carried out",
                     f"applied {time.monotonic() - cut[0]:.1f} s later")
        assert bindings(world, agent) == {"new.one", "new.two"}
        assert agent.running() and agent.pid == pid
        assert plane.count(agent.dead_letter_queue) == 0
        assert agent.stop() == 0
