#!/usr/bin/env python3
"""Writes the program's events, as its loopback bridge streams them to every
window, one line each: "<ms since the epoch> <name> <payload>".

    events.py BRIDGE_JSON OUT_FILE

Ends when the stream closes."""
import http.client
import json
import sys
import time


def main():
    info = json.load(open(sys.argv[1]))
    connection = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=None)
    connection.request(
        "GET",
        "/events?all=1",
        headers={
            "Authorization": "Bearer " + info["token"],
            "X-Tiloma-Window": "main",
            "Host": "127.0.0.1:%d" % info["port"],
        },
    )
    response = connection.getresponse()
    if response.status != 200:
        sys.exit("events.py: status %d" % response.status)
    with open(sys.argv[2], "a", buffering=1) as out:
        out.write("%d stream-open -\n" % (time.time() * 1000))
        name = None
        for raw in response:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:") and name is not None:
                out.write("%d %s %s\n" % (time.time() * 1000, name, line[5:].strip()))
                name = None


if __name__ == "__main__":
    main()
