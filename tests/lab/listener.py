"""A TCP listener that records every connection it accepts: where a test must prove
that nothing was contacted."""

import socket
import threading


class Listener:
    """Listens on `address`:`port` in `namespace` (a board's, or the desk's own loopback)."""

    def __init__(self, namespace, address, port):
        self.accepted = []
        self._sock = namespace.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((address, port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._running = True
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while self._running:
            try:
                conn, peer = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(1)
            try:
                first = conn.recv(4096)
            except OSError:
                first = b""
            self.accepted.append((peer, first.decode("latin-1")))
            conn.close()

    def close(self):
        self._running = False
        self._thread.join()
        self._sock.close()
