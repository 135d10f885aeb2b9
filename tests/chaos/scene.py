"""A broker, an agent, applications, publishers and a management plane, and what has to hold between them."""

import collections
import contextlib
import time

import pika

from support.agent import AgentProcess
from testbed.processes import ProcessFailed, wait_until
from testbed.rabbitnode import RabbitNode

from .applications import Application
from .ledger import CONFIRMED, RETURNED, RETURNED_AS_WANTED, STATE_NAMES, Destination, Ledger
from .plane import Plane
from .proxy import AmqpProxy
from .publisher import Publisher

SYNC_QUEUE = "chaos.plane"
PROBE = "probe"
PREFETCH = 200
WINDOW = 100
RECOVERY_PATIENCE = 120.0
DRAIN_PATIENCE = 180.0
SETTLE_PATIENCE = 20.0
POLL_PAUSE = 0.3


class Violation(Exception):
    """Something that has to hold does not."""


class ChaosAgent(AgentProcess):
    """The agent, whose readiness is looked for in what it has written since its last launch."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self._launched_at = 0

    def launch(self):
        self._launched_at = self.log_file.stat().st_size if self.log_file.exists() else 0
        super().launch()

    def start(self, patience=RECOVERY_PATIENCE):
        self.launch()
        self.wait_until_ready(patience)

    def wait_until_ready(self, patience=RECOVERY_PATIENCE):
        self.wait_until(self._is_ready, "the agent to be ready", patience)

    def _is_ready(self):
        with open(self.log_file, "rb") as log:
            log.seek(self._launched_at)
            return b"qel-agent is ready" in log.read()


class Scene:
    """Everything that runs. Use it as a context manager, from the main thread; populate(), then load().

    instances      the applications' names and how many instances each has
    sync_requests  whether the agent asks the management plane for configurations when it starts; when not, what it
                   knows after a start is from its journal and from what the broker delivers again
    `node` is the broker, to be asked and changed. A derived class may start another kind of broker.
    Kills are counted by kind in `kills`; for each application the bound of duplicates they allow is duplicate_bound().
    """

    def __init__(self, folder, instances, queue_type="quorum", sync_requests=True):
        self.folder = folder
        self.kills = collections.Counter()
        self.bindings_checked = 0
        self.checks = 0
        self.publishers = []
        self._instances = instances
        self._queue_type = queue_type
        self._sync_requests = sync_requests
        self._ends = contextlib.ExitStack()
        self.node = self.proxy = self.agent = self.ledger = self.plane = None
        self.applications = {}

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._ends.close()
            raise
        return self

    def __exit__(self, *_):
        self._ends.close()

    def _start(self):
        urls, options = self._start_broker(self._ends)
        self.agent = ChaosAgent(
            self.folder, "c", urls,
            {"broker": {"prefetch": PREFETCH, "queue_type": self._queue_type, **options},
             "management": {"routing_key": SYNC_QUEUE if self._sync_requests else ""}, "log": {"level": 4}},
            {name: {"window": WINDOW} for name in self._instances})
        self._ends.callback(self.agent.kill)
        self.ledger = Ledger(self.folder / "ledger", self._instances)
        self._ends.callback(self.ledger.close)
        self.ledger.add_publisher(PROBE)
        self.agent.start()
        self.plane = Plane(self._outsiders_urls(), self.agent, SYNC_QUEUE, self._queue_type)
        self._ends.callback(self.plane.stop)
        self.plane.start()
        for name, count in self._instances.items():
            application = Application(self.agent, name, self.ledger, self.folder, count)
            self.applications[name] = application
            self._ends.callback(application.stop)
            application.start()

    def _start_broker(self, ends):
        """Starts what the agent connects to. @return the agent's URLs and further keys of its table [broker]"""
        self.node = ends.enter_context(RabbitNode(self.folder / "rabbit"))
        self.proxy = ends.enter_context(AmqpProxy(self.node.port))
        return [f"amqp://guest:guest@127.0.0.1:{self.proxy.port}"], {}

    def _outsiders_urls(self):
        """Where publishers and management plane connect."""
        return [self.node.url()]

    def destination(self, name, recipients, routing_key=None, exchange=None, app_id=None):
        """A destination on the agent's exchange unless told otherwise."""
        return Destination(name, self.agent.exchange if exchange is None else exchange, routing_key or name, recipients,
                           app_id)

    def load(self, destinations, rate, publishers=2):
        """Starts publishing at `rate` messages a second in all, the publishers sharing out the broker's URLs."""
        urls = self._outsiders_urls()
        for number in range(publishers):
            self._start_publisher(
                Publisher(urls[number % len(urls)], f"p{number}", rate / publishers, destinations, self.ledger))
        self._destinations = len(destinations)

    def _start_publisher(self, publisher):
        self._ends.callback(publisher.stop)
        self.publishers.append(publisher)
        publisher.start()

    def pause_load(self):
        for publisher in self.publishers:
            publisher.pause()

    def resume_load(self):
        for application in self.applications.values():
            application.gaps.ignore()
        for publisher in self.publishers:
            publisher.resume()

    def kill_agent(self):
        self.kills["agent"] += 1
        self.agent.kill()

    def stop_agent(self):
        """SIGTERM, and the agent has to end well by itself."""
        self.kills["agent stopped"] += 1
        status = self.agent.stop()
        if status != 0:
            raise Violation(f"the agent ended with {status} after SIGTERM (None: killed after 20 s)\n"
                            f"{self.agent.log_tail()}")

    def kill_broker(self):
        self.kills["broker"] += 1
        self.node.kill()

    def kill_instance(self, instance):
        self.kills["application"] += 1
        instance.kill()

    def duplicate_bound(self):
        """Most duplicates that an application may have got by the kills so far.

        The end of the agent or of the broker brings back what was not settled: at most the prefetch of each of the two
        client queues and of an application's own queue, and the window, which is the prefetch of a parking queue. The
        end of an instance brings back its window.
        """
        of_all = self.kills["agent"] + self.kills["agent stopped"] + self.kills["broker"]
        return of_all * (3 * PREFETCH + WINDOW) + self.kills["application"] * WINDOW

    def wait_for_bindings(self, patience=RECOVERY_PATIENCE):
        """Waits until the broker's bindings are what the configurations say, and counts them as checked."""
        self.plane.wait_until_published(patience)
        deadline = time.monotonic() + patience
        while True:
            wanted, found = self.plane.bindings(), self._found_bindings()
            if wanted == found:
                self.bindings_checked += len(wanted)
                self.checks += 1
                return
            if time.monotonic() > deadline:
                raise Violation(f"the bindings are not what the configurations say after {patience:.0f} s\n"
                                f"missing: {sorted(wanted - found)[:20]}\nleft over: {sorted(found - wanted)[:20]}\n"
                                f"{self.agent.log_tail()}")
            time.sleep(POLL_PAUSE)

    def _found_bindings(self):
        return {(queue, topic) for exchange, queue, topic in self.node.list_bindings()
                if exchange == self.agent.exchange}

    def wait_for_queue(self, queue, patience=RECOVERY_PATIENCE):
        """Waits until the agent consumes an application's queue."""
        wait_until(lambda: self.node.list_queues(columns=["consumers"]).get(queue, {}).get("consumers"),
                   f"a consumer of {queue}", patience, self.agent.log_tail)

    def wait_for_flow(self, patience=RECOVERY_PATIENCE):
        """Waits until every publisher gets confirms again, two for each destination at least."""
        before = {publisher.label: self.ledger.confirmed(publisher.label) for publisher in self.publishers}
        wait_until(
            lambda: all(self.ledger.confirmed(name) >= count + 2 * self._destinations
                        for name, count in before.items()),
            "confirms of the load", patience, self.agent.log_tail)

    def wait_for_deliveries(self, patience=DRAIN_PATIENCE):
        """Waits until everything published up to now is confirmed or given up, and has arrived where it is owed."""
        marks = self.ledger.marks()
        try:
            wait_until(lambda: not self.ledger.outstanding(marks), "the deliveries", patience)
        except ProcessFailed:
            missing = self.ledger.outstanding(marks)
            shown = "\n".join(f"  {application}: {self.ledger.describe(message_id)}"
                              for application, message_id in missing[:20])
            raise Violation(f"{len(missing)} confirmed messages have not arrived after {patience:.0f} s:\n{shown}\n"
                            f"queues: {list(self._queues().values())}\n{self.agent.log_tail()}") from None

    def check_recovered(self):
        """After a fault: bindings, flow, and nothing owed any more."""
        self.wait_for_bindings()
        self.wait_for_flow()
        self.wait_for_deliveries()

    def probe(self, topics, recipients):
        """Publishes one message to each topic, which has to be bound, and waits until all have arrived.

        @param topics      by name the priority
        @param recipients  the applications' names
        """
        self._publish_probes(topics, recipients, CONFIRMED)
        self.wait_for_deliveries()

    def probe_unbound(self, topics):
        """Publishes one message to each topic, which nobody may have bound any more."""
        self._publish_probes(topics, (), RETURNED_AS_WANTED)

    def _publish_probes(self, topics, recipients, wanted):
        with contextlib.closing(pika.BlockingConnection(pika.URLParameters(self.node.url()))) as connection:
            channel = connection.channel()
            channel.confirm_delivery()
            for topic, priority in topics.items():
                queue = self.agent.priority_queue if priority else self.agent.client_queue
                self._publish_probe(channel, self.destination(topic, dict.fromkeys(recipients, queue)), wanted)

    def _publish_probe(self, channel, destination, wanted):
        message_id, body = self.ledger.next_message(PROBE, destination)
        state = CONFIRMED
        try:
            channel.basic_publish(destination.exchange, destination.routing_key, body,
                                  pika.BasicProperties(delivery_mode=2, message_id=message_id), mandatory=True)
        except pika.exceptions.UnroutableError:
            state = RETURNED_AS_WANTED if wanted == RETURNED_AS_WANTED else RETURNED
        self.ledger.settle(PROBE, int(message_id.partition(":")[2]), state)
        if state != wanted:
            raise Violation(f"a message to {destination.name} was {STATE_NAMES[state]}, not {STATE_NAMES[wanted]}")

    def unbind(self, queue, topic):
        """Takes a binding away behind the agent's back."""
        with contextlib.closing(pika.BlockingConnection(pika.URLParameters(self.node.url()))) as connection:
            connection.channel().queue_unbind(queue, self.agent.exchange, topic)

    def settle(self):
        """After a failure: lets what is on its way arrive, so that it does not count as lost."""
        marks = self.ledger.marks()
        with contextlib.suppress(ProcessFailed):
            wait_until(lambda: not self.ledger.outstanding(marks), "the deliveries", SETTLE_PATIENCE)

    def drain(self):
        """Ends the load and waits until everything has arrived and no message of ours is left on the broker."""
        self.pause_load()
        self.wait_for_deliveries()
        try:
            wait_until(lambda: not self._left_over(), "the queues to be empty", DRAIN_PATIENCE)
        except ProcessFailed:
            raise Violation(f"messages are left on the broker: {self._left_over()}\n{self.agent.log_tail()}") from None

    def _left_over(self):
        return {name: row for name, row in self._queues().items()
                if row["messages"] and name not in (self.agent.dead_letter_queue, SYNC_QUEUE)}

    def _queues(self):
        return self.node.list_queues(columns=["messages", "messages_ready", "messages_unacknowledged", "consumers"])

    def dead_letters(self):
        """The dead letters as texts: message id, application and reason."""
        letters = []
        with contextlib.closing(pika.BlockingConnection(pika.URLParameters(self.node.url()))) as connection:
            channel = connection.channel()
            while True:
                method, properties, _body = channel.basic_get(self.agent.dead_letter_queue, auto_ack=False)
                if method is None:
                    return letters
                headers = properties.headers or {}
                letters.append(f"{properties.message_id} of {headers.get('x-qel-application')}: "
                               f"{headers.get('x-qel-reason') or headers.get('x-death') or headers}")
