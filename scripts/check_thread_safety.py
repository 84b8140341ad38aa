#!/usr/bin/env python3
"""Runs Clang's thread-safety analysis over the source files of one library.

tests/CMakeLists.txt gives each library of server/src a test that calls this with the library's
own sources, include directories and definitions, read from its CMake target, so that a new file
is checked without being listed anywhere:

  check_thread_safety.py --jobs N clang++-16 [compiler flags...] -- file.cpp...

Each file is compiled with -fsyntax-only and the analysis' warnings as errors, N at a time (the
test's PROCESSORS tell CTest so); every failing file is reported, and the exit status is 1 when
any failed.
"""

import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ANALYSIS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]


def main(argv):
    if len(argv) < 4 or argv[0] != "--jobs" or "--" not in argv:
        sys.exit(__doc__)
    jobs = int(argv[1])
    split = argv.index("--")
    compiler, flags, files = argv[2], argv[3:split], argv[split + 1:]
    if not files:
        sys.exit("no source files given: the library's SOURCES came out empty")
    started = time.monotonic()

    def analyse(file):
        return file, subprocess.run([compiler, *ANALYSIS, *flags, file], capture_output=True, text=True)

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, result in pool.map(analyse, files):
            if result.returncode != 0:
                failed.append(file)
                sys.stderr.write(result.stdout + result.stderr)
    took = time.monotonic() - started
    print(f"thread-safety analysis: {len(files)} files, {len(failed)} failing, {took:.1f} s")
    for file in failed:
        print(f"failed: {file}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
