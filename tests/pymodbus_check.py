#!/usr/bin/python3
"""Reads holding registers with pymodbus, one connection per register, and
prints "<register>=<value>" per line (value in decimal).

    pymodbus_check.py HOST PORT REGISTER [REGISTER ...]

Exit status 77 when pymodbus cannot be imported, 1 on any Modbus failure.
"""
import sys
import types


def import_client():
    # Debian's pymodbus imports its serial client eagerly; the serial modules are
    # only recommended, and this check never touches a serial port.
    for name in ("serial", "serial_asyncio"):
        try:
            __import__(name)
        except ImportError:
            stub = types.ModuleType(name)
            stub.create_serial_connection = None
            sys.modules[name] = stub
    from pymodbus.client import ModbusTcpClient
    return ModbusTcpClient


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        client_class = import_client()
    except Exception as error:  # noqa: BLE001 - any import failure means "skip"
        print("pymodbus unavailable: %s" % error, file=sys.stderr)
        return 77
    host, port = argv[1], int(argv[2])
    for register in (int(r, 0) for r in argv[3:]):
        client = client_class(host, port=port, timeout=3)
        if not client.connect():
            print("cannot connect to %s:%d" % (host, port), file=sys.stderr)
            return 1
        try:
            result = client.read_holding_registers(register, 1)
            if result.isError():
                print("register %d: %s" % (register, result), file=sys.stderr)
                return 1
            print("%d=%d" % (register, result.registers[0]), flush=True)
        finally:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
