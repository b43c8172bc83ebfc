"""qel-uart ports: the COM ports the library can open, with their devices."""
import fcntl
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import PtyDevice, Simulator, env, run


class Ports(unittest.TestCase):
    def test_lists_the_simulated_port(self):
        with Simulator(com=5) as device:
            result = run(["ports"], device.env())
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [
                "COM ports that can be opened: 1",
                "  COM5   %s  (QEL_UART_COM5)" % device.path])

    def test_lists_ptys_in_order_and_skips_a_busy_one(self):
        devices = [PtyDevice() for _ in range(3)]
        for device in devices:
            self.addCleanup(device.close)
        mapping = {"COM12": devices[0].path, "COM3": devices[1].path, "COM16": devices[2].path}
        # COM16's device is held by another program, as the library holds a line.
        holder = os.open(devices[2].path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)

        result = run(["ports"], env(**mapping))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "COM ports that can be opened: 2",
            "  COM3   %s  (QEL_UART_COM3)" % devices[1].path,
            "  COM12  %s  (QEL_UART_COM12)" % devices[0].path])

        every = run(["ports", "--all"], env(**mapping)).stdout.splitlines()
        self.assertEqual(len(every), 17)
        self.assertRegex(every[3], r"^  COM3 .* available$")
        self.assertRegex(every[16], r"^  COM16 .*%s.* busy: another program has it open$" %
                         devices[2].path)
        self.assertRegex(every[1], r"^  COM1 .*/nonexistent/qel-uart-test.* no such device$")

    def test_no_ports(self):
        result = run(["ports"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("no COM port can be opened", result.stdout)


if __name__ == "__main__":
    unittest.main()
