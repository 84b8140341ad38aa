#!/usr/bin/python3
"""Checks that the reference documents exactly the server's route table: the (method, path)
pairs that the program built from build_app prints, each method of a path counted apart, and
that each operation of a named route carries the route's name as its operationId (a route of
several methods names one of them so, the others NAME_method, since ids are unique). The
console's files, "/" (its redirect) and the metrics listener are described in the guide.

usage: check_routes.py PRINT_ROUTES_PROGRAM REFERENCE"""

import subprocess
import sys

import reference


def served_routes(program):
    """{(method, path): route name or ""} of the printed table."""
    output = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    routes = {}
    for line in output.splitlines():
        method, path, name = (line.split(" ") + [""])[:3]
        if path == "/" or path == "/admin-ui" or path.startswith("/admin-ui/"):
            continue
        routes[(method, path)] = name
    return routes


def misnamed_operations(served, documented):
    """Lines for each named route whose operations' ids are not its name."""
    by_name = {}
    for route, name in served.items():
        if name and route in documented:
            by_name.setdefault(name, []).append(route)
    problems = []
    for name, routes in sorted(by_name.items()):
        ids = {route: documented[route] for route in routes}
        allowed = {route: {name, f"{name}_{route[0].lower()}"} for route in routes}
        for (method, path), operation_id in sorted(ids.items()):
            if operation_id not in allowed[(method, path)]:
                problems.append(f"{method} {path}: operationId {operation_id!r}, the route's name is {name!r}")
        if name not in ids.values():
            problems.append(f"route {name!r}: no operation has its name as operationId")
    return problems


def main(program, reference_path):
    served = served_routes(program)
    documented = {(method, template): operation.get("operationId", "")
                  for method, template, operation in reference.operations(reference.load(reference_path))}
    for method, path in sorted(served.keys() - documented.keys(), key=lambda route: (route[1], route[0])):
        print(f"served but not documented: {method} {path}")
    for method, path in sorted(documented.keys() - served.keys(), key=lambda route: (route[1], route[0])):
        print(f"documented but not served: {method} {path}")
    misnamed = misnamed_operations(served, documented)
    for problem in misnamed:
        print(problem)
    named = sum(1 for name in served.values() if name)
    print(f"{len(served)} routes served ({named} named), {len(documented)} documented")
    return 0 if served.keys() == documented.keys() and not misnamed else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
