#!/usr/bin/python3
"""A Modbus master on a serial bus for the relay's tests: pymodbus's serial
client in RTU or ASCII mode, on one end of a pseudo-terminal pair whose
other end the relay holds as a bus line.

Each step on the command line is one request, made in order:
  r:UNIT:ADDRESS:COUNT   read holding registers
  w:UNIT:ADDRESS:VALUE   write one register
and gets one line on standard output:
  ok V1 V2 ...   the registers read (or the value written)
  exc N          an exception answer, with its code (decimal)
  none           no answer within the client's time-out
Exit status 0 once every step has its line; 2 when the port cannot be opened.
"""
import argparse
import sys

from pymodbus.client import ModbusSerialClient

try:  # pymodbus 3.0 to 3.5
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer as ASCII
    from pymodbus.framer.rtu_framer import ModbusRtuFramer as RTU
except ImportError:  # later: one framer type per mode
    from pymodbus.framer import FramerType
    ASCII, RTU = FramerType.ASCII, FramerType.RTU


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--mode", choices=["rtu", "ascii"], default="rtu")
    parser.add_argument("--baud", type=int, default=38400)
    parser.add_argument("--timeout", type=float, default=2.0)
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()

    client = ModbusSerialClient(port=args.port, framer=RTU if args.mode == "rtu" else ASCII,
                                baudrate=args.baud, bytesize=8, parity="N", stopbits=1,
                                timeout=args.timeout, retries=0)
    if not client.connect():
        print("fallo: no se abre " + args.port, flush=True)
        return 2
    for step in args.steps:
        kind, unit, address, value = step.split(":")
        unit, address, value = int(unit), int(address), int(value)
        try:
            if kind == "r":
                result = client.read_holding_registers(address, value, slave=unit)
            else:
                result = client.write_register(address, value, slave=unit)
        except Exception:  # no answer, or one the client could not frame
            print("none", flush=True)
            continue
        if result is None or not hasattr(result, "isError"):
            print("none", flush=True)
        elif result.isError():
            code = getattr(result, "exception_code", None)
            print("none" if code is None else "exc %d" % code, flush=True)
        elif kind == "r":
            print("ok " + " ".join(str(v) for v in result.registers), flush=True)
        else:
            print("ok %d" % result.value, flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
