#!/usr/bin/python3
"""A Modbus/TCP Security device for the relay's tests: pymodbus's TLS server
with MBAP framing on 127.0.0.1:<port>. It requires a client certificate from
--ca, as a TLS-only device does, and holds 100 holding registers, register i
holding 1000 + i. It runs until killed; the test knows it is ready when the
port listens.
"""
import argparse
import asyncio
import ssl

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncTlsServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    # Address 0 of the block is never read by pymodbus's server (it adds 1).
    block = ModbusSequentialDataBlock(0, [1000 + i - 1 for i in range(101)])
    store = ModbusServerContext(slaves=ModbusSlaveContext(hr=block), single=True)
    asyncio.run(StartAsyncTlsServer(context=store, address=("127.0.0.1", args.port), sslctx=context,
                                    framer=ModbusSocketFramer, allow_reuse_address=True))


if __name__ == "__main__":
    main()
