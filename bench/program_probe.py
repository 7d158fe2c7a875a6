"""What the real-program benches read of the running program: how long it
takes to answer a later launch on its single-instance channel (a round trip
of its event loop), and its memory."""
import socket
import time


def answer_ms(port, timeout):
    """One later launch's round trip, in ms; OSError when it is not answered."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.settimeout(timeout)
        s.sendall(b"activate")
        got = b""
        while b"\n" not in got:
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    return (time.monotonic() - t0) * 1000


def memory_kib(pid, field):
    """A field of /proc/<pid>/status in KiB (e.g. "VmRSS:"); -1 when absent."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return -1
