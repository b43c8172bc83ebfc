"""tools/example_host.cpp, the README's host: prints the frames a device
sends, whole, in order and with verdicts that agree with the checksums'
definitions; names the ports that can be opened when its own cannot; refuses
bad arguments."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import Simulator, env, hex_bytes, lesk_good, vamo_good

EXAMPLE = os.environ["QEL_UART_EXAMPLE"]
FRAME_LINE = re.compile(
    r"^\s*(\d+) bytes\s+([0-9A-F]{2}(?: [0-9A-F]{2})*)\s+lesk=(good|bad) vamo=(good|bad)$")


def example(args, environment, timeout=30):
    return subprocess.run([EXAMPLE] + list(args), env=environment, capture_output=True,
                          text=True, timeout=timeout)


class ExampleHostOnTheSimulatedDevice(unittest.TestCase):
    def test_every_frame_whole_and_in_order_with_the_verdicts(self):
        with Simulator(com=5, every_ms=40) as device:
            host = subprocess.Popen([EXAMPLE, "5", "2"], env=device.env(), text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                device.wait_for_line(r"host opened the line")
                # Among the readings: a frame split over two writes, two in
                # one write, and one with a spoilt checksum.
                for key in "sbx":
                    device.request(key)
                out, err = host.communicate(timeout=30)
            finally:
                host.kill()
            self.assertEqual(host.returncode, 0, err)
            self.assertEqual(device.quit(), 0)
            sent = device.events("tx")

        lines = out.splitlines()
        self.assertEqual(lines[0], "receiving on COM5 for 2 s")
        shown = []
        for line in lines[1:-1]:
            match = FRAME_LINE.match(line)
            self.assertIsNotNone(match, line)
            data = hex_bytes(match.group(2))
            self.assertEqual(len(data), int(match.group(1)), line)
            self.assertEqual(match.group(3) == "good", lesk_good(data), line)
            self.assertEqual(match.group(4) == "good", vamo_good(data), line)
            shown.append(data)
        self.assertEqual(lines[-1], "%d frames; 0 bytes made no frame" % len(shown))
        # Frames that arrive while the host closes the line may be dropped,
        # none before: what it shows is the start of what the device sent.
        self.assertGreaterEqual(len(shown), 20, out)
        self.assertEqual(shown, [data for data, _ in sent][:len(shown)])
        notes = [note for _, note in sent[:len(shown)]]
        self.assertTrue(any(note.startswith("split") for note in notes), notes)
        self.assertTrue(any("bad checksum" in note for note in notes), notes)


class ExampleHostWithoutItsPort(unittest.TestCase):
    def test_a_port_that_cannot_be_opened(self):
        result = example(["7", "1"], env())
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stderr, "COM7 cannot be opened; ports that can: none\n")
        self.assertEqual(result.stdout, "")

    def test_bad_arguments(self):
        for args in (["0"], ["256"], ["COM5"], ["5", "-1"], ["5", "1", "extra"]):
            with self.subTest(args=args):
                result = example(args, env())
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage: qel-uart-example", result.stderr)


if __name__ == "__main__":
    unittest.main()
