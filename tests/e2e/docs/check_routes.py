#!/usr/bin/python3
"""Checks that the reference documents exactly the server's route table: the (method, path)
pairs that the program built from build_app prints, each method of a path counted apart. The
console's files, "/" (its redirect) and the metrics listener are described in the guide.

usage: check_routes.py PRINT_ROUTES_PROGRAM REFERENCE"""

import subprocess
import sys

import reference


def served_routes(program):
    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    routes = set()
    for line in output.splitlines():
        method, _, path = line.partition(" ")
        if path == "/" or path == "/admin-ui" or path.startswith("/admin-ui/"):
            continue
        routes.add((method, path))
    return routes


def main(program, reference_path):
    served = served_routes(program)
    documented = {(method, template) for method, template, _ in reference.operations(reference.load(reference_path))}
    for method, path in sorted(served - documented, key=lambda route: (route[1], route[0])):
        print(f"served but not documented: {method} {path}")
    for method, path in sorted(documented - served, key=lambda route: (route[1], route[0])):
        print(f"documented but not served: {method} {path}")
    print(f"{len(served)} routes served, {len(documented)} documented")
    return 0 if served == documented else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
