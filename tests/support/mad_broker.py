"""A broker of our own that says what no broker would say.

It is sane as long as nothing else is asked of it: agents log in, declare, consume, publish and are answered. live() then
gives the agent's consuming connection to a test, which sends through it whatever it likes, and next_login() has the next
connection's login done by the test. Frames are encoded and decoded by pika.
"""

import asyncio
import struct

import pika.frame
from pika import spec

from testbed.processes import wait_until

from .listener import LoopListener
from .plane import PING

FRAME_MAX = 131072
METHOD, HEADER, BODY, HEARTBEAT = 1, 2, 3, 8
END = b"\xce"
PROPERTIES = {"capabilities": {"consumer_cancel_notify": True, "basic.nack": True, "connection.blocked": True}}


def raw_frame(kind, channel, payload, size=None, end=END):
    """A frame; `size` and `end` lie when they are given."""
    return struct.pack(">BHI", kind, channel, len(payload) if size is None else size) + payload + end


def raw_method(channel, class_id, method_id, arguments=b""):
    return raw_frame(METHOD, channel, struct.pack(">HH", class_id, method_id) + arguments)


def method(channel, what):
    """A method of pika's as a frame."""
    return pika.frame.Method(channel, what).marshal()


def content_header(channel, size, properties=b"\0\0"):
    """A content header frame of basic messages; `properties` are encoded, with their flags."""
    return raw_frame(HEADER, channel, struct.pack(">HHQ", spec.Basic.INDEX, 0, size) + properties)


def body_frames(channel, body):
    piece = FRAME_MAX - 8
    return b"".join(raw_frame(BODY, channel, body[at:at + piece]) for at in range(0, len(body), piece))


async def send_body(connection, channel, size):
    """Body frames of so many bytes, not all of them in our memory at once."""
    piece = FRAME_MAX - 8
    frame = raw_frame(BODY, channel, bytes(piece))
    for _ in range(size // piece):
        connection.send(frame)
        await connection.flush()
    connection.send(body_frames(channel, bytes(size % piece)))
    await connection.flush()


class Connection:
    """One connection of an agent, on the broker's loop."""

    def __init__(self, broker, reader, writer):
        self.broker = broker
        self.reader = reader
        self.writer = writer
        self.consumers = {}
        self.beats = True
        self._tags = {}
        self._contents = {}
        self.publications = 0

    def send(self, data):
        self.writer.write(data)

    async def flush(self):
        await self.writer.drain()

    def deliver(self, queue, **more):
        """The basic.deliver frame for a queue's consumer; the content has to follow."""
        channel, tag = self.consumers[queue]
        self._tags[channel] = self._tags.get(channel, 0) + 1
        arguments = dict(consumer_tag=tag, delivery_tag=self._tags[channel], redelivered=False, exchange="",
                         routing_key=queue)
        arguments.update(more)
        return method(channel, spec.Basic.Deliver(**arguments))

    def message(self, queue, body=b"", **properties):
        """A whole, sane delivery."""
        channel = self.consumers[queue][0]
        header = pika.frame.Header(channel, len(body), pika.BasicProperties(**properties)).marshal()
        return self.deliver(queue) + header + body_frames(channel, body)

    async def receive(self):
        """The next frame of the agent."""
        head = await self.reader.readexactly(7)
        rest = await self.reader.readexactly(struct.unpack(">I", head[3:])[0] + 1)
        return pika.frame.decode_frame(head + rest)[1]

    async def expect(self, what):
        """The next method of the agent, which has to be of this class."""
        while True:
            frame = await self.receive()
            if isinstance(frame, pika.frame.Method):
                assert isinstance(frame.method, what), f"{frame.method} came instead of {what}"
                return frame

    async def log_in(self):
        """A sane login up to the opened connection."""
        await self.reader.readexactly(8)
        self.send(method(0, spec.Connection.Start(0, 9, PROPERTIES, "PLAIN EXTERNAL", "en_US")))
        await self.expect(spec.Connection.StartOk)
        self.send(method(0, spec.Connection.Tune(2047, FRAME_MAX, 60)))
        await self.finish_login()

    async def finish_login(self):
        await self.expect(spec.Connection.TuneOk)
        await self.expect(spec.Connection.Open)
        self.send(method(0, spec.Connection.OpenOk()))

    async def beat(self):
        """Sends heartbeats; not while `beats` is false."""
        while True:
            await asyncio.sleep(0.3)
            if self.beats:
                self.send(raw_frame(HEARTBEAT, 0, b""))

    async def serve(self):
        """Answers the agent until the connection ends."""
        while True:
            frame = await self.receive()
            if isinstance(frame, pika.frame.Method):
                self._on_method(frame.channel_number, frame.method)
            elif isinstance(frame, pika.frame.Header):
                self._contents[frame.channel_number] += [frame, bytearray()]
                self._on_content(frame.channel_number)
            elif isinstance(frame, pika.frame.Body):
                self._contents[frame.channel_number][2] += frame.fragment
                self._on_content(frame.channel_number)

    def _on_method(self, channel, asked):
        if isinstance(asked, spec.Basic.Publish):
            self._contents[channel] = [asked]
        elif isinstance(asked, (spec.Basic.Ack, spec.Basic.Nack, spec.Basic.Reject)):
            self.broker.settled.append((type(asked).__name__, channel, asked.delivery_tag))
        elif isinstance(asked, spec.Connection.Close):
            self.send(method(0, spec.Connection.CloseOk()))
        elif isinstance(asked, spec.Basic.Consume):
            self.consumers[asked.queue] = (channel, asked.consumer_tag)
            self.send(method(channel, spec.Basic.ConsumeOk(asked.consumer_tag)))
            if self not in self.broker.consumers:
                self.broker.consumers.append(self)
        elif isinstance(asked, spec.Queue.Declare):
            self.send(method(channel, spec.Queue.DeclareOk(asked.queue, 0, 0)))
        elif isinstance(asked, spec.Basic.Cancel):
            self.send(method(channel, spec.Basic.CancelOk(asked.consumer_tag)))
        elif asked.synchronous:
            owner, name = asked.NAME.split(".")
            self.send(method(channel, getattr(getattr(spec, owner), name + "Ok")()))

    def _on_content(self, channel):
        publish, header, body = self._contents[channel]
        if len(body) == header.body_size:
            self.broker.published.append((publish.routing_key, header.properties, bytes(body)))
            self.publications += 1
            self.send(method(channel, spec.Basic.Ack(self.publications)))


def send(data):
    """The madness that sends these bytes and nothing else."""
    async def madness(connection):
        connection.send(data)
        await connection.flush()
    return madness


class MadBroker(LoopListener):
    """Listens on a free loopback port, `port`, for as long as the context lives; runs in a thread of its own.

    published  what agents have published, as (routing key, properties, body)
    settled    what agents have said about deliveries, as ("Ack", channel, delivery tag)
    logins     how many connections have been opened
    """

    def __init__(self):
        super().__init__("mad-broker")
        self.published = []
        self.settled = []
        self.consumers = []
        self.logins = 0
        self._next_login = None
        self._connections = set()

    def url(self):
        return f"amqp://guest:guest@127.0.0.1:{self.port}/"

    def live(self, madness, patience=60.0):
        """Runs the coroutine function `madness(connection)` on the connection that consumes, beside the sane one."""
        self.run(madness, self.consumers[-1], patience)

    def run(self, madness, connection, patience=60.0):
        asyncio.run_coroutine_threadsafe(self._guard(madness(connection)), self._loop).result(patience)

    def publishing(self):
        """A connection that has published."""
        return next(one for one in list(self._connections) if one.publications)

    def next_login(self, madness):
        """Ends all connections; the next one is `madness(connection)`'s, who may call log_in() when it has had enough."""
        async def cut():
            self._next_login = madness
            for connection in list(self._connections):
                connection.writer.transport.abort()
        asyncio.run_coroutine_threadsafe(cut(), self._loop).result(10)

    def ping(self, agent, patience=30.0):
        """Pings the agent through the newest connection that consumes and waits for the reply."""
        correlation_id = f"ping {len(self.published)}"
        queue = agent.client_queue

        async def send(connection):
            connection.send(connection.message(queue, type=PING, reply_to="replies", correlation_id=correlation_id))

        self.live(send)
        wait_until(lambda: any(key == "replies" and properties.correlation_id == correlation_id
                               for key, properties, _body in list(self.published)),
                   "the agent's answer to a ping", patience, agent.log_tail)

    def wait_for_agent(self, agent, logins):
        """Waits until the agent has logged in anew, after so many logins, and answers."""
        agent.wait_until(lambda: self.logins > logins and any(len(one.consumers) == 2 for one in list(self.consumers)),
                         "the agent to be back", 60)
        self.ping(agent)

    @staticmethod
    async def _guard(madness):
        try:
            await madness
        except (OSError, asyncio.IncompleteReadError):
            # The agent has had enough.
            pass

    async def _accept(self, reader, writer):
        connection = Connection(self, reader, writer)
        self._connections.add(connection)
        madness, self._next_login = self._next_login, None
        beating = None
        try:
            if madness:
                await madness(connection)
            else:
                await connection.log_in()
            self.logins += 1
            beating = asyncio.ensure_future(connection.beat())
            await connection.serve()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            if beating:
                beating.cancel()
            self._connections.discard(connection)
            if connection in self.consumers:
                self.consumers = [one for one in self.consumers if one is not connection]
            writer.transport.abort()
