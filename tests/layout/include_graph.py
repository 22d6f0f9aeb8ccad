#!/usr/bin/env python3
"""Checks that the modules under src/ include each other downwards only.

A module may include its own headers and those of the modules in the tiers below its own; a
module in the same tier (sideways) or above it is a violation. Every folder under src/ must be
placed in a tier, so a new module is placed deliberately. Prints every violation and exits 1 when
there is any.

Usage: include_graph.py SRC_DIR
"""

import pathlib
import re
import sys

# From the bottom up.
TIERS = [
    ["records"],
    ["core"],
    ["imap_service", "mime"],
    ["cloud_items"],
    ["source_reading"],
    ["browsing", "migration", "export"],
    ["schedule_manager"],
    ["app_shell"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)


def tier_of_module():
    return {module: tier for tier, modules in enumerate(TIERS) for module in modules}


def violations(src):
    tiers = tier_of_module()
    found = []
    for module_dir in sorted(p for p in src.iterdir() if p.is_dir()):
        module = module_dir.name
        if module not in tiers:
            found.append(f"src/{module}: not placed in a tier of {pathlib.Path(__file__).name}")
            continue
        for path in sorted(module_dir.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                other = match.group(1)
                if other == module or other not in tiers:
                    continue
                if tiers[other] >= tiers[module]:
                    line = text.count("\n", 0, match.start()) + 1
                    way = "sideways" if tiers[other] == tiers[module] else "upwards"
                    found.append(f"{path.relative_to(src.parent)}:{line}: includes {other}/ ({way})")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = violations(pathlib.Path(sys.argv[1]))
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
