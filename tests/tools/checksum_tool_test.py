"""qel-uart checksum: the library's checksums and verdicts, against values
worked out by hand and against an independent computation."""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import lesk_good, lesk_sum, run, vamo_sum, with_lesk, with_vamo


def spaced(data):
    return " ".join("%02X" % b for b in data)


class VamoChecksum(unittest.TestCase):
    def test_worked_example(self):
        bare = "10 20 30 40 50 60 70 80 90 A0 00 00 01 02 03"
        result = run(["checksum", "vamo", bare])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Vamo frame of 15 bytes: 12-byte header, 3 payload bytes", result.stdout)
        self.assertIn("checksum 0x1C6A (bytes 10 and 11: 6A 1C); the frame holds 00 00",
                      result.stdout)
        self.assertIn("Check_Vamo: bad", result.stdout)
        self.assertIn("with the checksum filled in: 10 20 30 40 50 60 70 80 90 A0 6A 1C 01 02 03",
                      result.stdout)
        self.assertIn("the frame fails Check_Vamo", result.stderr)

        good = run(["checksum", "vamo", "10203040", "50:60:70:80", "0x90", "a0", "6A1C", "01,02,03"])
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertIn("Check_Vamo: good", good.stdout)

    def test_matches_an_independent_computation(self):
        rng = random.Random(7)
        for _ in range(40):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(12, 80)))
            expected = vamo_sum(data[:10] + b"\0\0" + data[12:])
            result = run(["checksum", "vamo", data.hex()])
            self.assertIn("checksum 0x%04X" % expected, result.stdout)
            fixed = with_vamo(data)
            checked = run(["checksum", "vamo", fixed.hex()])
            self.assertEqual(checked.returncode, 0, (fixed.hex(), checked.stdout))


class LeskChecksum(unittest.TestCase):
    def test_worked_example(self):
        data = bytearray(20)
        data[13] = 0x10
        result = run(["checksum", "lesk", data.hex()])
        self.assertIn("Lesk frame of 20 bytes: the checksum covers bytes 13 to 13 (1 byte)",
                      result.stdout)
        self.assertIn("checksum 0x22; byte 19 holds 0x00; the marker (byte 18, 0x03) holds 0x00",
                      result.stdout)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Check_Lesk: bad", result.stdout)
        self.assertIn("the frame fails Check_Lesk", result.stderr)

        # The checksum alone is not enough: the marker must be there too.
        data[19] = 0x22
        self.assertEqual(run(["checksum", "lesk", data.hex()]).returncode, 1)
        data[18] = 0x03
        good = run(["checksum", "lesk", data.hex()])
        self.assertEqual(good.returncode, 0, good.stdout)
        self.assertIn("Check_Lesk: good", good.stdout)

    def test_matches_an_independent_computation(self):
        rng = random.Random(11)
        for _ in range(40):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(19, 80)))
            expected = lesk_sum(data[13:len(data) - 6])
            result = run(["checksum", "lesk", data.hex()])
            self.assertIn("checksum 0x%02X; byte %d holds 0x%02X" %
                          (expected, len(data) - 1, data[-1]), result.stdout)
            self.assertEqual(result.returncode, 0 if lesk_good(data) else 1)
            if data[-1] != expected:
                self.assertIn("with the checksum filled in: " + spaced(with_lesk(data)),
                              result.stdout)
            marked = bytearray(data)
            marked[-2] = 0x03
            self.assertEqual(run(["checksum", "lesk", with_lesk(marked).hex()]).returncode, 0)

    def test_nineteen_bytes_cover_nothing(self):
        result = run(["checksum", "lesk", "00" * 19])
        self.assertIn("the checksum covers no bytes", result.stdout)
        self.assertIn("checksum 0x32", result.stdout)


if __name__ == "__main__":
    unittest.main()
