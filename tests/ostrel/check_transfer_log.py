#!/usr/bin/python3
"""Reads a transfer log as an administrator's script would and prints one line per record:
job|kind|destination|pages|result|reason. Fails on any line that is not a JSON object with
the expected fields and types."""
import json
import sys

FIELDS = {"time": str, "job": str, "kind": str, "destination": str,
          "seconds": (int, float), "result": str, "reason": str}

with open(sys.argv[1], encoding="utf-8") as log:
    for number, line in enumerate(log, 1):
        record = json.loads(line)
        if not isinstance(record, dict):
            sys.exit("line %d is not an object" % number)
        for name, kind in FIELDS.items():
            if not isinstance(record.get(name), kind):
                sys.exit("line %d: %s is missing or of the wrong type" % (number, name))
        pages = record.get("pages", "absent")
        if pages is not None and not isinstance(pages, int):
            sys.exit("line %d: pages is neither a number nor null" % number)
        if record["seconds"] < 0:
            sys.exit("line %d: negative seconds" % number)
        print("|".join([record["job"], record["kind"], record["destination"],
                        "null" if pages is None else str(pages), record["result"],
                        record["reason"]]))
