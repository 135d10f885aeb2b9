"""The broker refuses connections for long, in each of the ways that there are.

Five agents are refused at the same time, each in its own way. The invariant: each lives, says why in words of its own,
at most twice a minute in the same words, does next to nothing meanwhile, and is at work again when the reason is gone.
The figures are the lines, the processor time, and how long that takes.
"""

import time

from support import figures
from support.faults import cpu_seconds, most_lines_per_minute
from support.plane import ManagementPlane
from testbed.processes import free_ports, wait_until

WATCHED_SECONDS = 40
# A loop that does not wait would use all of a processor.
MOST_PROCESSOR = 0.2


class Refused:
    """An agent that is refused: the words that it says so with, and how the reason goes away."""

    def __init__(self, agent, words, mend):
        self.agent = agent
        self.words = words
        self.mend = mend
        self.processor = 0.0

    def lines(self):
        return self.agent.log_lines(self.words)


def nobody_listens(world):
    """Two agents; the other one has two addresses in turn, of which one stays dead."""
    dead = f"amqp://guest:guest@127.0.0.1:{free_ports(1)[0]}/"
    agents = [world.agent(), world.agent(urls=[world.node.url(), dead])]
    with ManagementPlane(world.node.url()) as plane:
        for agent in agents:
            # So that it has a connection to publish by, too.
            plane.ping(agent)
    world.node.ctl("suspend_listeners")
    world.node.ctl("close_all_connections", "a test wants it")
    words = f"Cannot connect.*:{world.node.port}/: .*refused"
    return [Refused(agent, words, lambda: world.node.ctl("resume_listeners")) for agent in agents]


def the_user_is_deleted(world):
    url, user = world.broker_user()
    agent = world.agent(urls=url)
    world.node.ctl("delete_user", user)

    def mend():
        world.node.ctl("add_user", user, "secret")
        world.node.ctl("set_permissions", user, ".*", ".*", ".*")

    return Refused(agent, "login refused: 403", mend)


def the_password_is_wrong(world):
    _, user = world.broker_user()
    agent = world.agent(urls=world.node.url(user=user, password="another"), start=False)
    agent.launch()
    return Refused(agent, "login refused: 403", lambda: world.node.ctl("change_password", user, "another"))


def the_virtual_host_is_missing(world):
    agent = world.agent(urls=world.node.url(vhost="missing"), start=False)
    agent.launch()

    def mend():
        world.node.ctl("add_vhost", "missing")
        world.node.ctl("set_permissions", "-p", "missing", "guest", ".*", ".*", ".*")

    return Refused(agent, "virtual host missing refused: 530", mend)


def watch(all_refused):
    """Lets the agents be refused for a while and measures what that costs them."""
    for refused in all_refused:
        refused.agent.wait_until(refused.lines, f"the log to say {refused.words!r}")
    began = [cpu_seconds(refused.agent.pid) for refused in all_refused]
    time.sleep(WATCHED_SECONDS)
    for refused, before in zip(all_refused, began):
        refused.processor = (cpu_seconds(refused.agent.pid) - before) / WATCHED_SECONDS


def is_at_work(agent):
    """Whether the last thing that it says of its queues is that they are there."""
    states = agent.log_lines("Queues and bindings on the broker are in place$|Connection to the broker .* ended")
    return bool(states) and states[-1].endswith("in place")


def mend(all_refused):
    """Ends every reason and waits until all are at work again; how long each took."""
    for refused in all_refused:
        refused.mend()
    mended, back = time.monotonic(), {}

    def all_back():
        for refused in all_refused:
            if refused not in back and is_at_work(refused.agent):
                back[refused] = time.monotonic() - mended
        return len(back) == len(all_refused)

    wait_until(all_back, "all agents to be at work again", 60, all_refused[0].agent.log_tail)
    return back


# Each way: 2 lines a minute, 0.0 % of a processor, at work again after 3 to 30 s (the longest pause between two attempts).
def test_it_is_refused_for_long(battered_world, world):
    all_refused = [*nobody_listens(battered_world), the_user_is_deleted(world), the_password_is_wrong(world),
                   the_virtual_host_is_missing(world)]
    watch(all_refused)
    lines = [most_lines_per_minute(refused.agent.log().splitlines()) for refused in all_refused]
    back = mend(all_refused)
    for refused, (most, text) in zip(all_refused, lines):
        assert most <= 2, text
        assert refused.processor < MOST_PROCESSOR
        figures.note(f"refused for {WATCHED_SECONDS} s: {refused.words}",
                     f"{most} lines a minute, {100 * refused.processor:.2f} % of a processor, "
                     f"at work {back[refused]:.1f} s after the reason was gone")
        assert refused.agent.stop() == 0
