"""The fleet inventory at its limit: 4,096 boards loaded, saved and answered by
get_inventory (bench/inventory_bench.cpp), and the page showing the Missing view
with 2,000 missing boards (bench/inventory_page_bench.mjs). Prints the figures next
to their goals; asserts nothing.

    bench/run-lab bench/inventory_bench.py

The page part starts Chromium, so it runs inside the private network namespace that
bench/run-lab makes.
"""
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("DOVRA_BUILD_DIR", REPO / "build" / "bench"))


def main():
    if not os.environ.get("DOVRA_IN_TEST_NETNS"):
        sys.exit("run it through bench/run-lab: the page part starts a browser")
    native = BUILD / "bench" / "inventory_bench"
    if not native.exists():
        sys.exit(f"{native} is missing: build the inventory_bench target")
    print(subprocess.run([str(native)], check=True, capture_output=True, text=True).stdout, end="")
    page = subprocess.run(["node", str(REPO / "bench" / "inventory_page_bench.mjs")], capture_output=True,
                          text=True, timeout=600)
    print(page.stdout, end="")
    if page.returncode != 0:
        print(page.stderr, file=sys.stderr)
        sys.exit(page.returncode)


if __name__ == "__main__":
    main()
