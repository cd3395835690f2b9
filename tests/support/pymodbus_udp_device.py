#!/usr/bin/python3
"""A Modbus/UDP device for the relay's tests: pymodbus's UDP server with
MBAP framing on 127.0.0.1:<port>, holding 100 holding registers, register
i holding 1000 + i, for every unit id. It runs until killed; the test knows
it is ready when the port is bound.
"""
import argparse
import asyncio

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncUdpServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    # Address 0 of the block is never read by pymodbus's server (it adds 1).
    block = ModbusSequentialDataBlock(0, [1000 + i - 1 for i in range(101)])
    store = ModbusServerContext(slaves=ModbusSlaveContext(hr=block), single=True)
    asyncio.run(StartAsyncUdpServer(context=store, address=("127.0.0.1", args.port),
                                    framer=ModbusSocketFramer))


if __name__ == "__main__":
    main()
