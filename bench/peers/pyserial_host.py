#!/usr/bin/env python3
"""The end-to-end host on pySerial, written as a user of it would: the line
opened at 115200 bit/s 8N2, pySerial's own reader thread
(serial.threaded.ReaderThread, which loops on read(in_waiting or 1)) and a
protocol that accumulates bytes and cuts frames by the line's rule (0x7E,
total length in bytes 8 and 9, high byte first, 12 to 1024 bytes).

    pyserial_host.py --port PATH|URL --out FILE

A port that holds "://" is a URL and is opened with serial.serial_for_url,
as pySerial's users open a line across the network: rfc2217://HOST:PORT (a
device server speaking RFC 2217; "?ign_set_control" for a server that never
answers the modem line settings, as ser2net on a line without modem lines
does) or socket://HOST:PORT (raw TCP, where the line settings stay local).

Protocol with bench/run.py: bench/e2e/host_common.h. Each frame is recorded
with its number (bytes 1 to 4) and CRC-32, which run.py compares with the
device's record (tools/devkit/line_frames.h).
"""
import argparse
import json
import resource
import sys
import threading
import time
import zlib

import serial
import serial.threaded

START = 0x7E
MIN_FRAME = 12
MAX_FRAME = 1024


def seq_of(frame):
    return frame[1] << 24 | frame[2] << 16 | frame[3] << 8 | frame[4]


class Framing(serial.threaded.Protocol):
    """Cuts frames from the bytes as they come; records each one."""

    def __init__(self):
        self.buffer = bytearray()
        self.frames = []
        self.tid = None

    def connection_made(self, transport):
        self.tid = threading.get_native_id()

    def data_received(self, data):
        buf = self.buffer
        buf.extend(data)
        at = 0
        while len(buf) - at >= 10:
            if buf[at] != START:
                nxt = buf.find(START, at + 1)
                at = nxt if nxt >= 0 else len(buf)
                continue
            length = buf[at + 8] << 8 | buf[at + 9]
            if length < MIN_FRAME or length > MAX_FRAME:
                at += 1
                continue
            if len(buf) - at < length:
                break
            frame = buf[at:at + length]
            at += length
            self.handle_frame(frame)
        del buf[:at]

    def handle_frame(self, frame):
        now = time.monotonic_ns()
        self.frames.append((seq_of(frame), len(frame), zlib.crc32(frame), now))


def process_usage():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu_ns": int((ru.ru_utime + ru.ru_stime) * 1e9),
            "voluntary": ru.ru_nvcsw, "involuntary": ru.ru_nivcsw,
            "wall_ns": time.monotonic_ns()}


def thread_usage(tid):
    usage = {"cpu_ns": 0, "voluntary": 0, "involuntary": 0,
             "wall_ns": time.monotonic_ns()}
    base = "/proc/self/task/%d/" % tid
    with open(base + "schedstat") as f:
        usage["cpu_ns"] = int(f.read().split()[0])
    with open(base + "status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                usage["voluntary"] = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                usage["involuntary"] = int(line.split()[1])
    return usage


def delta(after, before, prefix=""):
    return {prefix + k: after[k] - before[k] for k in after}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()

    settings = dict(baudrate=115200, bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                    stopbits=serial.STOPBITS_TWO, timeout=None)
    try:
        if "://" in args.port:
            line = serial.serial_for_url(args.port, **settings)
        else:
            line = serial.Serial(args.port, **settings)
    except serial.SerialException as error:
        say(json.dumps({"error": str(error)}))
        return 1
    framing = Framing()
    reader = serial.threaded.ReaderThread(line, lambda: framing)
    reader.start()
    transport, _ = reader.connect()
    tid = framing.tid

    process_start, reader_start = process_usage(), thread_usage(tid)
    say("ready")
    for command in sys.stdin:
        command = command.strip()
        if command == "start":
            process_start, reader_start = process_usage(), thread_usage(tid)
        elif command == "count":
            say("count %d" % len(framing.frames))
        elif command == "stop":
            break
    process = delta(process_usage(), process_start)
    thread = delta(thread_usage(tid), reader_start, "reader_")
    close_start = time.monotonic_ns()
    reader.close()
    close_ns = time.monotonic_ns() - close_start

    if args.out:
        with open(args.out, "w") as f:
            f.writelines("%d %d %d %d\n" % r for r in framing.frames)
    summary = {"frames": len(framing.frames), "close_ns": close_ns}
    summary.update(process)
    summary.update(thread)
    say(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
