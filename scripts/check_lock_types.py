#!/usr/bin/env python3
"""Holds every mutex of server/src to the annotated types of runtime/thread_annotations.hpp.

The thread-safety analysis sees only annotated capabilities: a std::mutex or a std::lock_guard
passes it unchecked. This lists every use of the standard library's mutexes and locks outside
the files that may hold one, and fails when there is any:

  check_lock_types.py server/src
"""

import re
import sys
from pathlib import Path

STANDARD_LOCKS = re.compile(
    r"\bstd::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex"
    r"|lock_guard|unique_lock|scoped_lock|shared_lock)\b")
# The annotated mutexes wrap the standard library's.
ALLOWED = {"runtime/thread_annotations.hpp"}


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    root = Path(argv[0])
    found = []
    for path in sorted(root.rglob("*.[ch]pp")):
        relative = path.relative_to(root).as_posix()
        if relative in ALLOWED:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if STANDARD_LOCKS.search(line.split("//")[0]):
                found.append(f"{relative}:{number}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print("use runtime::Mutex and runtime::MutexLock, with GUARDED_BY on what the mutex guards")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
