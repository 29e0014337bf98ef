"""GCC's sanitizer runtimes preloaded into a build made without them give
the asan build's answer: --tool asan preloads libasan.so.8, --tool lsan
liblsan.so.0. The checks are test_asan's."""

import glob
import os
import subprocess
import tempfile

import detector_checks
import program
import suite
from suite import options
import test_asan

LIBRARIES = {"asan": "libasan.so.8", "lsan": "liblsan.so.0"}
# Each runtime's row of the catalogue.
ROWS = {"asan": "LeakSanitizer preloaded, `libasan.so.8` into the default build",
        "lsan": "LeakSanitizer preloaded, `liblsan.so.0` into the default build"}


def run_preloaded(stdout):
    env = dict(os.environ, LSAN_OPTIONS="report_objects=1", LD_PRELOAD=LIBRARIES[options.tool])
    return program.run(stdout=stdout, env=env)


class PreloadedLeakSanitizer(test_asan.LeakSanitizer):
    def check_report(self, result, output):
        super().check_report(result, output)
        _, rows = program.split_after_prompt(output)
        detector_checks.check_page_row(self, ROWS[options.tool], rows, result.stderr.decode())

    def test_output_to_a_pipe(self):
        result = run_preloaded(subprocess.PIPE)
        self.check_report(result, result.stdout)

    def test_output_to_a_file(self):
        with tempfile.TemporaryFile() as output:
            result = run_preloaded(output)
            output.seek(0)
            self.check_report(result, output.read())


def require_runtime():
    library = LIBRARIES[options.tool]
    word_size = program.address_size()
    if not any(program.elf_address_size(path) == word_size for path in
               glob.glob(f"/usr/lib*/{library}") + glob.glob(f"/usr/lib/*/{library}")):
        suite.skip(f"no {8 * word_size}-bit {library} is installed (it comes with g++)")


if __name__ == "__main__":
    suite.main(require_runtime)
