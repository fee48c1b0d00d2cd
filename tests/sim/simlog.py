"""Reading the simulated boards' event log (JSON lines written by board_sim.py).

    from simlog import read_events
    gets = read_events(path, kind="http", board="198.51.100.10", path="/system_state")

Entry kinds: "ready"; "http" (board, method, path, query, remote, headers, body);
"datagram" (source [ip, port], destination, length, probe, hex) for everything that
reaches the presence socket; "announce" (board, destination, reason, length,
error) for every announce sent; "control" (board, changes); "mdns" (board, event, host)
for every registration; "lldp" (board, management_ip, error) for every LLDP frame sent;
"update" (board, phase) and "ws" (board, event, ...) for firmware updates (see README.md).
"""

import json


def read_events(log_path, **match):
    """Every entry of the log, in order, whose fields equal all of `match`.

    A line still being written (no final newline yet) is left out.
    """
    try:
        with open(log_path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    events = []
    for line in text.splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        entry = json.loads(line)
        if all(entry.get(key) == value for key, value in match.items()):
            events.append(entry)
    return events
