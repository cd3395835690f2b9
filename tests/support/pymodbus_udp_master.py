#!/usr/bin/python3
"""A Modbus/UDP master for the relay's tests: pymodbus's synchronous UDP
client toward 127.0.0.1:<port>, unit --unit.

Runs the operations given, one line of outcome each on standard output:
  r3:<address>:<count>   read holding registers  -> "ok <values,...>"
  r2:<address>:<count>   read discrete inputs    -> "ok"
  w6:<address>:<value>   write one register      -> "ok"
and otherwise "excepcion <code>" (a Modbus exception reply) or "error
<text>" (no reply within the time-out). Exit status 0 when every
operation got a reply, 1 otherwise.
"""
import argparse
import sys

from pymodbus.client import ModbusUdpClient
from pymodbus.framer.socket_framer import ModbusSocketFramer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("ops", nargs="+")
    args = parser.parse_args()

    client = ModbusUdpClient("127.0.0.1", port=args.port, framer=ModbusSocketFramer,
                             timeout=args.timeout, retries=0)
    client.connect()
    all_answered = True
    for op in args.ops:
        kind, address, number = op.split(":")
        try:
            if kind == "r3":
                result = client.read_holding_registers(int(address), int(number), slave=args.unit)
            elif kind == "r2":
                result = client.read_discrete_inputs(int(address), int(number), slave=args.unit)
            elif kind == "w6":
                result = client.write_register(int(address), int(number), slave=args.unit)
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
    client.close()
    return 0 if all_answered else 1


if __name__ == "__main__":
    sys.exit(main())
