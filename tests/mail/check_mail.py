#!/usr/bin/python3
"""Parses a mail with Python's email package and reports what it found.

Usage: check_mail.py MAIL.eml OUT_DIR

Writes OUT_DIR/result.json: {"defects": [...], "headers": [[name, value], ...],
"parts": [{"content_type", "filename", "file"}]} and each leaf part's decoded payload to
OUT_DIR/partN.bin. Defects of the message, of every part and of every header count.
"""
import email
import email.policy
import json
import os
import sys


def main():
    path, out_dir = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    message = email.message_from_bytes(data, policy=email.policy.default)
    defects = []
    parts = []
    for part in message.walk():
        defects += [f"{type(d).__name__}: {d}" for d in part.defects]
        for name, value in part.items():
            defects += [f"{name}: {type(d).__name__}: {d}" for d in getattr(value, "defects", ())]
        if part.is_multipart():
            continue
        number = len(parts) + 1
        payload = part.get_payload(decode=True) or b""
        file_name = os.path.join(out_dir, f"part{number}.bin")
        with open(file_name, "wb") as out:
            out.write(payload)
        parts.append({
            "content_type": part.get_content_type(),
            "filename": part.get_filename() or "",
            "file": file_name,
        })
    result = {
        "defects": defects,
        "headers": [[name, str(value)] for name, value in message.items()],
        "parts": parts,
    }
    with open(os.path.join(out_dir, "result.json"), "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    main()
