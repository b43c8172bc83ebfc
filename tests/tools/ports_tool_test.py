"""qel-uart ports: the COM ports the library can open, with their devices."""
import fcntl
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_support import PtyDevice, Process, Simulator, env, frame, monitor_frames, run, wait_for


class Ports(unittest.TestCase):
    def test_lists_the_simulated_port(self):
        with Simulator(com=5) as device:
            result = run(["ports"], device.env())
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], "serial ports: %d" % (len(lines) - 1))
            self.assertIn("  COM5   %s  mapped by QEL_UART_COM5" % device.path, lines)

    def test_lists_ptys_in_order_and_marks_a_busy_one(self):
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
        mapped = [line for line in result.stdout.splitlines() if "mapped by" in line]
        self.assertEqual(mapped, [
            "  COM3   %s  mapped by QEL_UART_COM3" % devices[1].path,
            "  COM12  %s  mapped by QEL_UART_COM12" % devices[0].path,
            "  COM16  %s  busy  mapped by QEL_UART_COM16" % devices[2].path])

        every = run(["ports", "--all"], env(**mapping)).stdout.splitlines()
        unlisted = every[every.index("COM1 to COM16 without a listed device:") + 1:]
        self.assertEqual(len(unlisted), 13)
        self.assertRegex(unlisted[0], r"^  COM1 .*/nonexistent/qel-uart-test.* no such path$")
        self.assertFalse(any(" COM3 " in line or " COM16 " in line for line in unlisted))

    def test_a_port_held_open_without_a_lock_is_busy_too(self):
        device = PtyDevice()
        self.addCleanup(device.close)
        # Opened and not locked, as a terminal program that takes no lock does.
        holder = os.open(device.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        result = run(["ports", "--json"], env(COM8=device.path))
        self.assertEqual(result.returncode, 0, result.stderr)
        ports = [json.loads(line) for line in result.stdout.splitlines()]
        mine = [port for port in ports if port["path"] == device.path]
        self.assertEqual(len(mine), 1, ports)
        self.assertEqual((mine[0]["com"], mine[0]["busy"]), (8, True))

    def test_a_port_the_library_holds_is_busy_and_stays_held(self):
        device = PtyDevice()
        self.addCleanup(device.close)
        mapping = env(COM2=device.path)
        holder = Process(["monitor", "2"], mapping)
        try:
            self.assertTrue(wait_for(lambda: "monitoring COM2" in holder.stderr()),
                            holder.stderr())
            result = run(["ports", "--json"], mapping)
            self.assertEqual(result.returncode, 0, result.stderr)
            mine = [json.loads(line) for line in result.stdout.splitlines()
                    if json.loads(line)["com"] == 2]
            self.assertEqual([port["busy"] for port in mine], [True])
            # Listing opened nothing: the monitor still receives.
            device.send(frame(16, seed=3))
            self.assertTrue(wait_for(lambda: monitor_frames(holder.output())), holder.output())
            self.assertEqual(holder.stop(), 0)
        finally:
            holder.kill()

    def test_without_mapped_ports_only_the_machines_own_are_listed(self):
        result = run(["ports", "--json"])
        self.assertEqual(result.returncode, 0)
        for line in result.stdout.splitlines():
            port = json.loads(line)
            self.assertNotIn("mapped by", port["description"])
            self.assertNotEqual(port["path"], "/nonexistent/qel-uart-test")


if __name__ == "__main__":
    unittest.main()
