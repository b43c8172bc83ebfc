"""qel-uart demo: ends by itself, and its summary counts what its log shows
crossing the line, frame by frame."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import hex_bytes, run

EVENT = re.compile(r"^\s*\d+\.\d{3}\s{2}(host sends|host got|device sends|device got|"
                   r"device garbage)\s+(\d+) bytes\s+([0-9A-F]{2}(?: [0-9A-F]{2})*)\s+(.*)$")


def summary_numbers(line):
    return [int(n) for n in re.findall(r"\d+", line)]


class Demo(unittest.TestCase):
    def test_ends_by_itself_with_a_summary_that_matches_the_line(self):
        result = run(["demo"], timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        events = {}
        for line in lines:
            match = EVENT.match(line)
            if match:
                data = hex_bytes(match.group(3))
                self.assertEqual(len(data), int(match.group(2)), line)
                events.setdefault(match.group(1), []).append((data, match.group(4)))

        host_sent = events.get("host sends", [])
        host_got = events.get("host got", [])
        device_sent = events.get("device sends", [])
        device_got = [e for e in events.get("device got", []) if "resend" not in e[1]]
        resends = [e for e in events.get("device got", []) if "resend" in e[1]]
        garbage = events.get("device garbage", [])

        summary = lines[lines.index("summary") + 1:]
        self.assertEqual(summary_numbers(summary[0]),
                         [len(host_sent), len(device_got), len(resends)], summary[0])
        numbers = summary_numbers(summary[1])
        self.assertEqual(numbers[0], len(device_sent), summary[1])
        self.assertEqual(numbers[-1], len(host_got), summary[1])
        self.assertEqual(summary_numbers(summary[3])[:2], [len(garbage), len(resends)], summary[3])

        # Everything crossed whole and in order, split and back to back included.
        self.assertEqual([d for d, _ in host_got], [d for d, _ in device_sent])
        self.assertEqual([d for d, _ in device_got], [d for d, _ in host_sent])
        self.assertTrue(any(note.startswith("split") for _, note in device_sent))
        self.assertTrue(any(note.startswith("back to back") for _, note in device_sent))
        # Each resend repeats a frame of the host's, at most three after a fresh send.
        for data, note in resends:
            self.assertIn(data, [d for d, _ in host_sent])
            self.assertIn(note.split()[1], "123", note)
        self.assertGreater(len(resends), 0)
        self.assertLess(len(resends), len(garbage))
        # The verdicts: every frame passes one of its checks, but the spoilt one.
        spoilt = [d for d, note in device_sent if "bad checksum" in note]
        for data, verdicts in host_got:
            self.assertEqual("good" not in verdicts, data in spoilt, (data.hex(), verdicts))


if __name__ == "__main__":
    unittest.main()
