#!/usr/bin/env python3
"""Prints, as one JSON object, every message of every mbox file below a folder (Base64, the
mboxrd quoting undone), every .eml file's message, and every other file found there.

Usage: read_mbox_tree.py FOLDER
"""
import base64
import email
import email.policy
import json
import mailbox
import os
import re
import sys

messages, others = [], []
for base, _, names in os.walk(sys.argv[1]):
    for name in names:
        path = os.path.join(base, name)
        if name.endswith(".eml"):
            with open(path, "rb") as f:
                data = f.read()
            # Only a file that reads as a message with headers counts as one.
            if email.message_from_bytes(data, policy=email.policy.compat32).keys():
                messages.append(base64.b64encode(data).decode())
            else:
                others.append(os.path.relpath(path, sys.argv[1]))
            continue
        if not name.endswith(".mbox"):
            others.append(os.path.relpath(path, sys.argv[1]))
            continue
        box = mailbox.mbox(path, create=False)
        for key in box.keys():
            data = re.sub(rb"(?m)^>(>*From )", rb"\1", box.get_bytes(key))
            messages.append(base64.b64encode(data).decode())
        box.close()
print(json.dumps({"messages": messages, "others": others}))
