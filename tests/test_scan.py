"""Nothing refers to the 20 blocks while the program waits: a scan of the
waiting process, as a conservative leak scanner makes it, finds none of the
printed addresses outside the blocks themselves."""

import unittest

from scan_checks import ScanChecks
import suite


class ConservativeScan(ScanChecks, unittest.TestCase):
    def test_nothing_in_the_process_refers_to_the_blocks(self):
        # With the C library's allocator the whole process is the program's
        # own: stack, registers, data and bss, the heap around the blocks.
        snapshot, blocks, _ = self.scan()
        self.check_registers(snapshot, blocks)
        self.assertEqual(self.copies(snapshot, blocks, snapshot.mappings), [])


if __name__ == "__main__":
    suite.main()
