#!/usr/bin/python3
"""A pipelining Modbus/TCP master for the relay's tests: pymodbus's async
TCP client with N read requests in flight at once, round after round.

Each round sends N read-holding-registers requests together (asyncio.gather,
so every request leaves before any reply is read), each for its own address
and count, and checks every reply against the device's map: register i
holds i. The client frames replies by their MBAP length within each receive
it gets; a reply cut inside its header makes it drop the connection, and one
cut further on is lost. The whole run has a deadline.

Prints one summary line on standard output ("ok <replies>" or "fallo ..."),
and up to ten lines on what went wrong. Exit status 0 only when every reply
was right and the connection never dropped, 1 otherwise.
"""
import argparse
import asyncio
import sys

from pymodbus.client import AsyncModbusTcpClient
from pymodbus.framer.socket_framer import ModbusSocketFramer

MAP_SIZE = 200   # registers 0..199 exist on the device
MAX_COUNT = 8    # reads of 1..8 registers, so that replies differ in length


def request_of(round_no, k, in_flight):
    """The address and count of request k of a round: every request of a
    round reads a different place, so a reply given to the wrong request
    shows."""
    count = 1 + (round_no + k) % MAX_COUNT
    address = (round_no * in_flight + k * 3) % (MAP_SIZE - count)
    return address, count


async def run(args):
    client = AsyncModbusTcpClient("127.0.0.1", port=args.port, framer=ModbusSocketFramer,
                                  timeout=args.timeout, retries=0, reconnect_delay=0)
    drops = []
    closing = False
    lost = client.protocol_lost_connection

    def on_lost(protocol):
        if not closing:
            drops.append(protocol)
        lost(protocol)

    client.protocol_lost_connection = on_lost
    await client.connect()
    if not client.connected:
        print("fallo sin conexion", flush=True)
        return 1
    protocol = client.protocol

    problems = []
    replies = 0
    for round_no in range(args.rounds):
        places = [request_of(round_no, k, args.in_flight) for k in range(args.in_flight)]
        results = await asyncio.gather(
            *(client.read_holding_registers(address, count, slave=1) for address, count in places),
            return_exceptions=True)
        for (address, count), result in zip(places, results):
            if isinstance(result, BaseException):
                problems.append(f"ronda {round_no} r3:{address}:{count} {type(result).__name__}")
            elif result.isError():
                problems.append(f"ronda {round_no} r3:{address}:{count} {result}")
            elif list(result.registers) != list(range(address, address + count)):
                problems.append(f"ronda {round_no} r3:{address}:{count} valores {result.registers}")
            else:
                replies += 1
        if drops or client.protocol is not protocol:
            problems.append(f"ronda {round_no}: conexion perdida")
            break
    closing = True
    await client.close()

    if problems:
        print("fallo", len(problems), "de", args.rounds * args.in_flight, flush=True)
        for problem in problems[:10]:
            print(problem, flush=True)
        return 1
    print("ok", replies, flush=True)
    return 0


async def bounded(args):
    try:
        return await asyncio.wait_for(run(args), timeout=args.deadline)
    except asyncio.TimeoutError:
        print(f"fallo plazo de {args.deadline} s agotado", flush=True)
        return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--in-flight", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--deadline", type=int, default=30, help="seconds for the whole run")
    parser.add_argument("--timeout", type=int, default=10, help="seconds for each reply")
    args = parser.parse_args()
    return asyncio.run(bounded(args))


if __name__ == "__main__":
    sys.exit(main())
