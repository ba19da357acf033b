#!/usr/bin/env python3
"""Two python-can clients (its "socketcand" interface) join a bus of vcan_hub,
exchange frames in both directions, and python-can reads every frame exactly
as sent without a single warning: the hub's messages are socketcand's to the
character, so nothing is left between or after them that a client would call
bad data.

Frames go in bursts small enough for one read of python-can (it reads 1024
bytes at a time and cannot join a message split across two reads).

usage: python_can_client_test.py <vcan_hub program>
"""
import logging
import subprocess
import sys
import time

import can

BUS = "can0"
BURSTS = 12
FRAMES_PER_BURST = 8


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append(record.getMessage())


def start_hub(program):
    hub = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = hub.stdout.readline()
    prefix = "vcan_hub: listening on "
    if not line.startswith(prefix):
        hub.kill()
        raise RuntimeError("no port from vcan_hub: %r" % line)
    host, port = line[len(prefix):].strip().rsplit(":", 1)
    return hub, host, int(port)


def receive(bus, count, deadline_s=5.0):
    got = []
    deadline = time.monotonic() + deadline_s
    while len(got) < count and time.monotonic() < deadline:
        message = bus.recv(0.2)
        if message is not None:
            got.append(message)
    return got


def exchange(sender, receiver, base_id):
    """Sends bursts from sender; returns the mismatches seen at receiver."""
    problems = []
    for burst in range(BURSTS):
        sent = []
        for n in range(FRAMES_PER_BURST):
            length = (burst + n) % 9
            data = bytes((burst * 16 + n + k) & 0xFF for k in range(length))
            message = can.Message(arbitration_id=base_id + n, data=data, is_extended_id=False)
            sender.send(message)
            sent.append((message.arbitration_id, bytes(message.data)))
        got = [(m.arbitration_id, bytes(m.data)) for m in receive(receiver, len(sent))]
        if got != sent:
            problems.append("burst %d: sent %r, received %r" % (burst, sent, got))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    warnings = Warnings()
    logging.getLogger("can").addHandler(warnings)
    logging.getLogger("can").setLevel(logging.DEBUG)

    hub, host, port = start_hub(sys.argv[1])
    problems = []
    try:
        first = can.Bus(interface="socketcand", host=host, port=port, channel=BUS)
        second = can.Bus(interface="socketcand", host=host, port=port, channel=BUS)
        try:
            # The hub keeps frames back for a moment after the raw-mode answer.
            time.sleep(0.2)
            problems += exchange(first, second, 0x120)
            problems += exchange(second, first, 0x340)
            # Nothing else arrives: every frame reached the other client once.
            for name, bus in (("first", first), ("second", second)):
                extra = bus.recv(0.3)
                if extra is not None:
                    problems.append("%s client received an extra frame: %r" % (name, extra))
        finally:
            first.shutdown()
            second.shutdown()
    finally:
        hub.terminate()
        hub.wait(10)

    problems += ["python-can warned: " + text for text in warnings.records]
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%d frames each way, no warnings" % (BURSTS * FRAMES_PER_BURST))
    return 0


if __name__ == "__main__":
    sys.exit(main())
