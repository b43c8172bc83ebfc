"""Helpers for the qel-uart tests: run the installed tool as a user would,
play a device on a pseudo-terminal, and run the tool's simulated device.

Every test maps COM1 to COM16 away from the machine's own serial ports, so
that only the ports a test sets up exist.
"""
import errno
import os
import re
import select
import shlex
import signal
import subprocess
import threading
import time
import tty

TOOL = os.environ.get("QEL_UART_TOOL", "qel-uart")
# What runs the tool: the tool itself, or e.g. "wine" before a Windows build.
COMMAND = shlex.split(os.environ.get("QEL_UART_TOOL_RUNNER", "")) + [TOOL]
MISSING = "/nonexistent/qel-uart-test"

# A frame line of `monitor` and of `send --answer`: time, port, length,
# bytes, the verdict of the check the frame carries.
MONITOR_LINE = re.compile(
    r"^(?P<time>\d\d:\d\d:\d\d\.\d{3})\s+(?P<port>\S+)\s+(?P<length>\d+) bytes"
    r"\s+(?P<hex>[0-9A-F]{2}(?: [0-9A-F]{2})*)"
    r"\s+(?P<check>lesk|vamo|lesk\+vamo|lesk\|vamo)=(?P<good>good|bad)$")
# A line of `monitor --raw`: time, port, the bytes of one read.
RAW_LINE = re.compile(
    r"^\d\d:\d\d:\d\d\.\d{3}\s+(?P<port>\S+)\s+rx\s+(?P<length>\d+) bytes"
    r"\s+(?P<hex>[0-9A-F]{2}(?: [0-9A-F]{2})*)(?:  \|(?P<text>.*)\|)?$")
# A frame typed into `monitor` as it went out.
SENT_LINE = re.compile(
    r"^\d\d:\d\d:\d\d\.\d{3}\s+(?P<port>\S+)\s+(?P<length>\d+) bytes"
    r"\s+(?P<hex>[0-9A-F]{2}(?: [0-9A-F]{2})*)\s+sent$")
# A line of `simulate`: time, direction, length, bytes, note.
SIMULATE_LINE = re.compile(
    r"^\d\d:\d\d:\d\d\.\d{3}\s+(tx|rx)\s+(\d+) bytes\s+([0-9A-F]{2}(?: [0-9A-F]{2})*)\s+(.*)$")


def env(**ports):
    """The environment for the tool: every COM port unmapped except those
    given as COM5="/dev/pts/3"."""
    result = dict(os.environ)
    for n in range(1, 17):
        result["QEL_UART_COM%d" % n] = MISSING
    for name, path in ports.items():
        result["QEL_UART_" + name] = path
    return result


def run(args, environment=None, timeout=30):
    return subprocess.run(COMMAND + list(args), env=environment or env(), capture_output=True,
                          text=True, timeout=timeout)


def hex_bytes(text):
    return bytes.fromhex(text)


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it holds or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.01)
    return True


# The two checksums, written here from their definitions, as the oracle.
def lesk_sum(covered):
    return (0x32 - sum(covered)) & 0xFF


def vamo_sum(data):
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | (data[i + 1] << 8)
    if len(data) % 2:
        total += data[-1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def with_length(frame):
    frame = bytearray(frame)
    frame[8] = len(frame) >> 8
    frame[9] = len(frame) & 0xFF
    return bytes(frame)


def with_vamo(frame):
    frame = bytearray(frame)
    frame[10] = frame[11] = 0
    value = vamo_sum(bytes(frame))
    frame[10] = value & 0xFF
    frame[11] = value >> 8
    return bytes(frame)


def with_lesk(frame):
    frame = bytearray(frame)
    frame[-1] = lesk_sum(frame[13:len(frame) - 6])
    return bytes(frame)


def lesk_good(frame):
    return (len(frame) >= 19 and frame[-1] == lesk_sum(frame[13:len(frame) - 6])
            and frame[-2] == 0x03)


def vamo_good(frame):
    return len(frame) >= 12 and vamo_sum(frame) == 0


def verdict(frame):
    """(check, good) as the monitor must show them: the check that passes
    (both when both do); for a frame that passes neither, "vamo" when it
    cannot be a Lesk frame, else "lesk|vamo" (cannot tell)."""
    lesk, vamo = lesk_good(frame), vamo_good(frame)
    if lesk and vamo:
        return ("lesk+vamo", True)
    if lesk or vamo:
        return ("lesk" if lesk else "vamo", True)
    may_be_lesk = len(frame) >= 19 and frame[-2] == 0x03
    return ("lesk|vamo" if may_be_lesk else "vamo", False)


def frame(length, seed=0):
    """A frame as the line carries it: 0x7E, filler, the length in bytes 8-9."""
    data = bytearray((seed + i * 7) & 0xFF for i in range(length))
    data[0] = 0x7E
    return with_length(bytes(data))


class PtyDevice:
    """A device on a pseudo-terminal: the tool opens the slave, the test
    plays the device on the master side."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        tty.setraw(slave)  # no echo, no translation, before the tool opens it
        os.close(slave)
        os.set_blocking(self.master, False)

    def close(self):
        os.close(self.master)

    def send(self, data):
        view = memoryview(data)
        while view:
            select.select([], [self.master], [], 1.0)
            try:
                put = os.write(self.master, view)
            except BlockingIOError:
                continue
            view = view[put:]

    def receive(self, count, timeout=5.0):
        """Up to `count` bytes that the tool wrote, waiting up to `timeout`."""
        got = bytearray()
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                got += os.read(self.master, count - len(got))
            except BlockingIOError:
                pass
            except OSError as error:  # EIO while no one has the slave open
                if error.errno != errno.EIO:
                    raise
                time.sleep(0.01)
        return bytes(got)


class Process:
    """A long-running tool command whose output lines are collected as they
    come."""

    def __init__(self, args, environment, stdin=False):
        self.proc = subprocess.Popen(
            COMMAND + list(args), env=environment, text=True, bufsize=1,
            stdin=subprocess.PIPE if stdin is True else stdin if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.errors = []
        self._lock = threading.Lock()
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._collect, args=(self.proc.stderr, self.errors), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _collect(self, stream, into):
        for line in stream:
            with self._lock:
                into.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def stderr(self):
        with self._lock:
            return "\n".join(self.errors)

    def wait_for_line(self, pattern, timeout=10.0):
        regex = re.compile(pattern)
        found = []

        def seen():
            found[:] = [line for line in self.output() if regex.search(line)]
            return bool(found)

        if not wait_for(seen, timeout):
            raise AssertionError("no line matching %r in %r / %r" % (pattern, self.output(),
                                                                     self.stderr()))
        return found[0]

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends `sig` and returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=10.0):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the tool did not end within %s s" % timeout)
        self._close()
        return code

    def _close(self):
        for reader in self._readers:
            reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()


class Simulator(Process):
    """`qel-uart simulate`, announcing COM `com`."""

    def __init__(self, com=5, every_ms=0, extra=()):
        super().__init__(["simulate", "--com", str(com), "--every", str(every_ms)] + list(extra),
                         env(), stdin=True)
        self.com = com
        line = self.wait_for_line(r"^export QEL_UART_COM%d=" % com)
        self.path = line.split("=", 1)[1]

    def request(self, key):
        self.proc.stdin.write(key + "\n")
        self.proc.stdin.flush()

    def quit(self):
        """Asks the device to quit; returns its exit code."""
        if self.proc.poll() is None:
            self.request("q")
        return self.finish()

    def events(self, direction):
        """(bytes, note) of every tx or rx line so far."""
        result = []
        for line in self.output():
            match = SIMULATE_LINE.match(line)
            if match and match.group(1) == direction:
                data = hex_bytes(match.group(3))
                assert len(data) == int(match.group(2)), line
                result.append((data, match.group(4)))
        return result

    def env(self, **more):
        return env(**{"COM%d" % self.com: self.path}, **more)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def monitor_frames(lines, port=None, pattern=MONITOR_LINE):
    """(bytes, check, good) of every frame line of `monitor` output, of all
    ports or of the one named; with another pattern (RAW_LINE, SENT_LINE)
    the bytes of those lines, with None for the verdict."""
    result = []
    for line in lines:
        match = pattern.match(line)
        if match and port in (None, match.group("port")):
            data = hex_bytes(match.group("hex"))
            assert len(data) == int(match.group("length")), line
            if pattern is MONITOR_LINE:
                result.append((data, match.group("check"), match.group("good") == "good"))
            else:
                result.append((data, None, None))
    return result
