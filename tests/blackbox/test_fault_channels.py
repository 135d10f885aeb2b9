"""The broker closes channels, cancels consumers and loses queues under the agent.

The invariant of every row: the connection stays, the agent puts right what was ended, and every confirmed message
arrives. The figure is the longest time without a delivery.
"""

import concurrent.futures
import time

import grpc
import pika
import pytest

from chaos.proxy import AmqpProxy
from support import figures
from support.load import Load

LOST = "qel: (Publishing c|C)onnection to the broker .* ended"
CONSUMING = 0
REQUESTS, CLIENT_QUEUE = 1, 2
EXCLUSIVE = "somebody.elses"
# What the broker closes a channel for.
WRONG = {
    403: pika.spec.Exchange.Declare(exchange="amq.reserved", type="direct"),
    404: pika.spec.Queue.Declare(queue="missing", passive=True),
    405: pika.spec.Queue.Declare(queue=EXCLUSIVE, passive=True),
    406: pika.spec.Basic.Ack(delivery_tag=1 << 40),
}


@pytest.fixture
def proxied(world):
    """An agent that is connected through a proxy which can speak in its name."""
    with AmqpProxy(world.node.port) as proxy:
        agent = world.agent(urls=f"amqp://guest:guest@127.0.0.1:{proxy.port}/")
        yield agent, proxy


def closed_channels(node):
    """How often the broker has closed a channel."""
    return sum(log.read_text(encoding="utf-8", errors="replace").count("caused a channel exception")
               for log in (node.folder / "log").glob("*.log"))


# The longest gap: 0.2 s when requests are concerned; when deliveries are, the pause before consuming again: 0.5 to 1.5 s, and
# longer each time, up to 10 s, because one follows the other.
@pytest.mark.parametrize("channel", [REQUESTS, CLIENT_QUEUE], ids=["requests", "deliveries"])
def test_the_broker_closes_a_channel(world, proxied, channel):
    agent, proxy = proxied
    beta, plane = world.attach(agent, "beta"), world.plane()
    plane.channel.queue_declare(EXCLUSIVE, exclusive=True)
    with Load(world, agent, "alpha") as load:
        for code, wrong in WRONG.items():
            before = closed_channels(world.node)
            proxy.inject("to_broker", CONSUMING, channel, wrong)
            agent.wait_until(lambda seen=before: closed_channels(world.node) > seen,
                             f"the broker to close the channel with {code}")
            load.wait_for_flow()
            plane.configure(agent, "beta", topics=[f"after.{code}"])
            beta.wait_for_state("APPLIED", [f"after.{code}"])
        result = load.finish()
    assert not agent.log_lines(LOST)
    figures.note(f"channel of {'requests' if channel == REQUESTS else 'deliveries'} closed by {list(WRONG)}", result)
    assert agent.stop() == 0


def refusal(application, exchange, routing_key, **properties):
    """The status with which a publish is refused."""
    with pytest.raises(grpc.RpcError) as error:
        application.publish(exchange, routing_key, b"wrong", **properties)
    return error.value.code(), error.value.details()


# None of the messages beside the refused ones was refused or came twice.
def test_the_broker_closes_the_channel_of_publishes(world):
    agent, plane = world.agent(), world.plane()
    beta, internal = world.attach(agent, "beta"), f"internal.{agent.agent_id}"
    plane.channel.exchange_declare(internal, "fanout", internal=True)
    with Load(world, agent, "alpha") as load, concurrent.futures.ThreadPoolExecutor() as pool:
        wrong = [pool.submit(refusal, beta, exchange, "x", **properties) for _ in range(10)
                 for exchange, properties in ((internal, {}), ("missing.exchange", {}), ("", {"user_id": b"nobody"}))]
        refused = {call.result() for call in wrong}
        load.wait_for_flow()
        result = load.finish()
    assert {status for status, _ in refused} == {grpc.StatusCode.INVALID_ARGUMENT}
    assert {text.split(" ")[0] for _, text in refused} == {"ACCESS_REFUSED", "NOT_FOUND", "PRECONDITION_FAILED"}
    assert not agent.log_lines(LOST)
    figures.note(f"channel of publishes closed {len(wrong)} times by 403, 404, 406", result)
    assert agent.stop() == 0


# As when the queue's node goes away: the queue and its bindings are still there. The longest gap was 1.5 s.
def test_the_broker_cancels_a_consumer(world, proxied):
    agent, proxy = proxied
    with Load(world, agent, "alpha") as load:
        bindings = world.node.list_bindings()
        proxy.inject("to_agent", CONSUMING, CLIENT_QUEUE, pika.spec.Basic.Cancel(consumer_tag="qel-1", nowait=True))
        agent.wait_for_log(f"The broker ended our consumer of queue {agent.client_queue}")
        agent.wait_until(lambda: agent.log_lines("in place")[1:], "the queue to be consumed again")
        load.wait_for_flow()
        result = load.finish()
    assert world.node.list_bindings() == bindings
    assert not agent.log_lines(LOST)
    figures.note("consumer cancelled", result)
    assert agent.stop() == 0


# Whatever was in a deleted queue is gone with it, so nothing is published meanwhile. Every queue was back after 0.7 to
# 1.5 s but the dead-letter queue, which nobody consumes: it is made again by the next dead letter.
def test_queues_are_deleted(world):
    agent, plane = world.agent(), world.plane()
    alpha, queue = world.attach(agent, "alpha"), f"work.{agent.agent_id}"
    plane.configure(agent, "alpha", topics=["a.one", ("a.two", 1)], queues=[queue])
    alpha.wait_for_state("APPLIED", ["a.one", "a.two"])
    bindings = world.node.list_bindings()
    parking = f"{agent.client_queue}.parked.alpha"
    roads = {agent.client_queue: (agent.exchange, "a.one"), agent.priority_queue: (agent.exchange, "a.two"),
             queue: ("", queue), parking: None}
    for deleted, road in roads.items():
        start = len(agent.log())
        world.node.ctl("delete_queue", deleted)
        agent.wait_for_log(f"The broker ended our consumer of queue {deleted}", start=start)
        began = time.monotonic()
        agent.wait_for_log("in place", start=start)
        figures.note(f"queue deleted: {deleted.replace(agent.agent_id, '')}", f"back after {time.monotonic() - began:.1f} s")
        if road:
            plane.publish(*road, b"through")
            assert alpha.take() == [b"through"]
    assert world.node.list_bindings() == bindings
    world.node.ctl("delete_queue", agent.dead_letter_queue)
    plane.publish(agent.exchange, "a.one", b"poison")
    alpha.verdict(alpha.next(), "dead", reason="no")
    agent.wait_until(lambda: agent.dead_letter_queue in world.node.list_queues(), "the dead-letter queue")
    assert plane.wait_and_take(agent.dead_letter_queue, agent)[1] == b"poison"
    assert not agent.log_lines(LOST)
    assert agent.stop() == 0


@pytest.fixture
def impatient_node(node):
    """Channels that are opened from now on wait 3 s for an acknowledgement; the broker looks at them every second."""
    def set_timeouts(tick, timeout):
        node.ctl("eval", f"application:set_env(rabbit, channel_tick_interval, {tick}), "
                         f"application:set_env(rabbit, consumer_timeout, {timeout}).")

    set_timeouts(1000, 3000)
    yield node
    set_timeouts(60000, 1800000)


# The application does not answer; the broker loses patience twice. What it holds by then comes again, and nothing else
# comes twice: what had not been given to it yet is not given from before and again.
def test_the_broker_loses_patience_with_a_consumer(world, impatient_node):
    agent, plane = world.agent({"broker": {"queue_type": "classic"}}), world.plane()
    alpha, beta = world.attach(agent, "alpha", window=5), world.attach(agent, "beta")
    bodies = [str(number).encode() for number in range(20)]
    for body in bodies:
        plane.publish("", agent.client_queue, body, app_id="alpha")
    before = closed_channels(impatient_node)
    held = [alpha.next() for _ in range(5)]
    agent.wait_until(lambda: closed_channels(impatient_node) >= before + 2, "the broker to lose patience twice")
    assert alpha.pending() == 0
    began = time.monotonic()
    for delivery in held:
        alpha.verdict(delivery, "done")
    assert alpha.take(20, patience=60) == bodies
    plane.publish("", agent.client_queue, b"meanwhile", app_id="beta")
    assert beta.take() == [b"meanwhile"]
    agent.wait_until(lambda: world.node.list_queues()[agent.client_queue]["messages"] == 0, "everything to be settled")
    assert alpha.pending() == 0
    assert plane.count(agent.dead_letter_queue) == 0
    assert not agent.log_lines(LOST)
    figures.note("consumer timeout, twice", f"5 of 20 messages came again, all settled {time.monotonic() - began:.1f} s "
                                            "after the application went on")
