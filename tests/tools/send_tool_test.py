"""qel-uart send: the frame reaches the device byte for byte, with its
length and checksums filled in on request, and resends as the library
serves them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import (PtyDevice, Simulator, env, frame, run, wait_for, with_length,
                          with_lesk, with_vamo)


def spaced(data):
    return " ".join("%02X" % b for b in data)


class SendOnPty(unittest.TestCase):
    def setUp(self):
        self.device = PtyDevice()
        self.addCleanup(self.device.close)
        self.env = env(COM4=self.device.path)

    def send(self, words, *options):
        result = run(["send", "COM4"] + list(words) + list(options), self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_bytes_arrive_as_given(self):
        blank = bytes([0x7E] + [0] * 19)
        cases = [
            # (words on the command line, options, bytes the device must get)
            ([spaced(frame(20, seed=9))], [], frame(20, seed=9)),
            (["7E0102", "0x03", "04:05:06", "07,08"], [], b"\x7E" + bytes(range(1, 9))),
            ([spaced(bytes(range(256)))], [], bytes(range(256))),
            ([frame(1024, seed=3).hex()], [], frame(1024, seed=3)),
            ([blank.hex()], ["--length"], with_length(blank)),
            ([blank.hex()], ["--length", "--vamo"], with_vamo(with_length(blank))),
            ([frame(24, seed=7).hex()], ["--vamo"], with_vamo(frame(24, seed=7))),
            ([frame(25, seed=8).hex()], ["--lesk"], with_lesk(frame(25, seed=8))),
        ]
        for words, options, expected in cases:
            with self.subTest(words=words, options=options):
                result = self.send(words, *options)
                got = self.device.receive(len(expected), timeout=5)
                self.assertEqual(got.hex(), expected.hex())
                self.assertEqual(self.device.receive(1, timeout=0.1), b"")
                self.assertIn("sent %d of %d bytes to COM4: %s" %
                              (len(expected), len(expected), spaced(expected)), result.stdout)

    def test_resends_after_a_fresh_send(self):
        sent = with_vamo(frame(16, seed=2))
        result = self.send([sent.hex()], "--resend", "5")
        got = self.device.receive(len(sent) * 4, timeout=5)
        self.assertEqual(got, sent * 4)  # the send and three resends
        self.assertEqual(self.device.receive(1, timeout=0.2), b"")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1:], [
            "resend 1: 16 bytes", "resend 2: 16 bytes", "resend 3: 16 bytes",
            "resend 4: 0 bytes (refused: at most three resends follow a fresh send)",
            "resend 5: 0 bytes (refused: at most three resends follow a fresh send)"])

    def test_frames_the_library_refuses(self):
        cases = [
            (["7E" * 1025], [], "a frame is at most 1024 bytes; this one is 1025"),
            (["7E" * 18], ["--lesk"], "--lesk needs a frame of at least 19 bytes"),
            (["7E" * 11], ["--vamo"], "--vamo needs a frame of at least 12 bytes"),
            (["7E" * 9], ["--length"], "--length needs a frame of at least 10 bytes"),
        ]
        for words, options, message in cases:
            with self.subTest(options=options):
                result = run(["send", "4"] + words + options, self.env)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
        self.assertEqual(self.device.receive(1, timeout=0.3), b"")


class SendToSimulatedDevice(unittest.TestCase):
    def test_the_device_receives_answers_and_counts_resends(self):
        sent = with_vamo(with_length(bytes([0x7E, 0x48] + [0x11] * 18)))
        with Simulator(com=6) as device:
            result = run(["send", "6", sent.hex(), "--resend", "2"], device.env())
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(wait_for(lambda: len(device.events("rx")) >= 3), device.output())
            self.assertTrue(wait_for(lambda: len(device.events("tx")) >= 3), device.output())
            self.assertEqual(device.quit(), 0)
            received = device.events("rx")
            self.assertEqual([data for data, _ in received], [sent] * 3)
            self.assertEqual([note for _, note in received][1:], ["resend 1", "resend 2"])
            self.assertIn("vamo=good", received[0][1])
            answers = device.events("tx")
            self.assertEqual([note for _, note in answers], ["answer"] * 3)
            self.assertIn("received 1 frame, 2 resends", device.output()[-1])


if __name__ == "__main__":
    unittest.main()
