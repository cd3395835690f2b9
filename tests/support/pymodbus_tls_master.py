#!/usr/bin/python3
"""A Modbus/TCP Security master for the relay's tests: pymodbus's TLS client
with MBAP framing, a client certificate (or none) and the test CA.

Runs the operations given, one line of outcome each on standard output:
  r3:<address>:<count>   read holding registers  -> "ok <values,...>"
  w6:<address>:<value>   write one register      -> "ok"
and otherwise "excepcion <code>" (a Modbus exception reply) or "error
<text>" (no reply: the connection or the handshake failed). Exit status 0
when every operation got a reply, 1 otherwise.
"""
import argparse
import asyncio
import ssl
import sys

from pymodbus.client import AsyncModbusTlsClient
from pymodbus.framer.socket_framer import ModbusSocketFramer


async def run(args, context):
    client = AsyncModbusTlsClient("127.0.0.1", port=args.port, sslctx=context, framer=ModbusSocketFramer,
                                  timeout=5, retries=0, reconnect_delay=0)
    all_answered = True
    await client.connect()
    if not client.connected:
        for op in args.ops:
            print(op, "error sin conexion", flush=True)
        return 1
    for op in args.ops:
        kind, address, number = op.split(":")
        try:
            if kind == "r3":
                result = await client.read_holding_registers(int(address), int(number), slave=1)
            elif kind == "w6":
                result = await client.write_register(int(address), int(number), slave=1)
            else:
                raise ValueError("unknown operation " + kind)
        except Exception as error:  # pylint: disable=broad-except
            print(op, "error", type(error).__name__, flush=True)
            all_answered = False
            continue
        if hasattr(result, "exception_code"):
            print(op, "excepcion", result.exception_code, flush=True)
        elif result.isError():
            print(op, "error", result, flush=True)
            all_answered = False
        elif kind == "r3":
            print(op, "ok", ",".join(str(v) for v in result.registers), flush=True)
        else:
            print(op, "ok", flush=True)
    await client.close()
    return 0 if all_answered else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("ops", nargs="+")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(args.ca)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    return asyncio.run(run(args, context))


if __name__ == "__main__":
    sys.exit(main())
