#!/usr/bin/python3
"""Fails when a file under src/ includes from a folder above its own.

The folders of src/ are layers, lowest first; a file may include from its own folder
(subfolders count as the folder) and from lower layers, never from a higher layer or
from another folder of the same layer. Run by the unit tier:

    tests/unit/include_check.py [SRC_DIR]
"""

import re
import sys
from pathlib import Path

# Lowest first. Folders on one line are side by side: neither includes the other.
LAYERS = [
    ["host"],
    ["record", "runtime"],
    ["parse"],
    ["registry"],
    ["board"],
    ["discovery", "update"],
    ["app"],
    ["shell", "capture_helper"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def climbs(src):
    """Every include that breaks the order, as 'file:line: text' lines."""
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".c") or not path.is_file():
            continue
        relative = path.relative_to(src)
        if len(relative.parts) < 2:
            continue  # src/main.cpp: the program's entry, above everything
        own = relative.parts[0]
        own_rank = layer_of(own)
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{relative}:{line}: #include \"{target}\""
            if own_rank is None:
                faults.append(f"{where}: folder src/{own} is in no layer of {__file__}")
                break
            folder = target.split("/", 1)[0] if "/" in target else own
            if folder == own:
                continue
            rank = layer_of(folder)
            if rank is None:
                faults.append(f"{where}: src/{folder} is in no layer")
            elif rank >= own_rank:
                faults.append(f"{where}: src/{own} may not include from src/{folder}")
    return faults


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "src"
    faults = climbs(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up or sideways; see the layers in {Path(__file__).name}")
        return 1
    print("includes: every arrow points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
