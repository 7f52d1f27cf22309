#!/usr/bin/env python3
"""Talks to a native-messaging host the way the browser does.

Usage: nmclient.py HOST_PROGRAM < requests
Each input line is one JSON request; each is sent as a frame (4-byte
little-endian length, then the UTF-8 text) and the answer is printed.
"""
import json
import struct
import subprocess
import sys


def main():
    host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in sys.stdin:
        line = line.strip()
        if not line or line.startswith("#"):
            if line:
                print(line)
            continue
        data = line.encode("utf-8")
        host.stdin.write(struct.pack("<I", len(data)) + data)
        host.stdin.flush()
        header = host.stdout.read(4)
        if len(header) < 4:
            print("  (the host ended without answering)")
            break
        (length,) = struct.unpack("<I", header)
        answer = host.stdout.read(length).decode("utf-8", "replace")
        print("-> " + line)
        try:
            shown = json.dumps(json.loads(answer), ensure_ascii=False)
        except ValueError:
            shown = answer
        print("<- " + shown)
    host.stdin.close()
    return host.wait()


if __name__ == "__main__":
    sys.exit(main())
