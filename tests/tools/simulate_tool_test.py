"""qel-uart simulate: the device announces its line, follows the host's
coming and going, takes requests from stdin and stops cleanly."""
import os
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import Process, Simulator, monitor_frames, wait_for


class Simulate(unittest.TestCase):
    def test_announces_a_pty_and_stops_on_q(self):
        with Simulator(com=11) as device:
            lines = device.output()
            self.assertEqual(lines[0], "simulated device on " + device.path)
            self.assertEqual(lines[1], "export QEL_UART_COM11=" + device.path)
            self.assertTrue(stat.S_ISCHR(os.stat(device.path).st_mode))
            # Requests while no host has the line are refused, not queued.
            device.request("g")
            device.request("?")
            device.wait_for_line(r"garbage not sent: no host on the line")
            device.wait_for_line(r"unknown key '\?'")
            self.assertEqual(device.quit(), 0, device.stderr())
            self.assertIn("device stopped: sent 0 frames (0 answers)", device.output()[-1])

    def test_requests_reach_a_host_and_sigterm_stops(self):
        with Simulator(com=8) as device:
            monitor = Process(["monitor", "8"], device.env())
            try:
                device.wait_for_line(r"host opened the line")
                for key in "rsbx":
                    device.request(key)
                self.assertTrue(wait_for(lambda: len(monitor_frames(monitor.output())) >= 5),
                                (monitor.output(), device.output()))
                self.assertEqual(monitor.stop(), 0)
            finally:
                monitor.kill()
            device.wait_for_line(r"host closed the line")
            notes = [note for _, note in device.events("tx")]
            self.assertEqual(len(notes), 5, notes)
            self.assertTrue(notes[0].endswith("reading"))
            self.assertTrue(notes[1].startswith("split: 5 + 35 bytes"))
            self.assertEqual(notes[2:4], ["back to back, 1 of 2 in one write",
                                          "back to back, 2 of 2 in one write"])
            self.assertEqual(notes[4], "Vamo reading, bad checksum on purpose")
            self.assertEqual([data for data, _, _ in monitor_frames(monitor.output())],
                             [data for data, _ in device.events("tx")])
            self.assertEqual(device.stop(signal.SIGTERM), 0)
            self.assertIn("device stopped: sent 5 frames", device.output()[-1])

    def test_runs_for_the_time_asked(self):
        with Simulator(com=9, extra=["--seconds", "0.5"]) as device:
            self.assertEqual(device.finish(timeout=10), 0)
            self.assertIn("device stopped", device.output()[-1])


if __name__ == "__main__":
    unittest.main()
