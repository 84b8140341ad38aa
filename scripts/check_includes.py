#!/usr/bin/env python3
"""Holds the include lines of server/src to the dependencies of the folders' libraries.

The rules file (written by server/CMakeLists.txt from the targets' link dependencies) has a line
per target: `target|include prefix|PUBLIC folders|PRIVATE folders|other libraries linked`, the
prefix "." owning the files directly in src/. A source may include its own folder and the folders
its target depends on, directly or through their PUBLIC dependencies; a header, whose includes
every user of the folder sees, only those reached through PUBLIC dependencies. The folder graph
must have no cycle.

Folders named --driver-free use the stores through their interfaces alone: none of their files
may reach, directly or through the headers it includes, a file of a --store-internals folder or a
--driver-headers header, and none of the libraries their library links, however indirectly, may
be a --store-internals folder or a --driver-libraries library.

  check_includes.py --rules build/server/include_rules.txt server/src \
      --driver-free middleware --store-internals drivers sql --driver-libraries PkgConfig::LIBPQ ...
  check_includes.py --rules ... server/src --graph mermaid    # the graph, for docs/architecture.md
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
ROOT = "."


class Library:
    def __init__(self, target, prefix, public, private, linked):
        self.target = target
        self.prefix = prefix
        self.public = public
        self.private = private
        self.linked = linked


def read_rules(path):
    libraries = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        fields = line.split("|")
        if len(fields) != 5:
            sys.exit(f"{path}:{number}: expected target|prefix|public|private|linked, got '{line}'")
        target, prefix, public, private, linked = fields
        libraries[prefix] = Library(target, prefix, public.split(), private.split(), linked.split())
    return libraries


def public_closure(libraries, roots):
    """The folders reached from `roots` through PUBLIC dependencies, the roots included."""
    reached, pending = set(), list(roots)
    while pending:
        folder = pending.pop()
        if folder in reached:
            continue
        reached.add(folder)
        if folder in libraries:
            pending.extend(libraries[folder].public)
    return reached


def folder_of(libraries, path):
    """The longest library prefix that holds `path` (relative to src/), or None."""
    parts = Path(path).parts
    if len(parts) == 1:
        return ROOT if ROOT in libraries else None
    for length in range(len(parts) - 1, 0, -1):
        prefix = "/".join(parts[:length])
        if prefix in libraries and prefix != ROOT:
            return prefix
    return None


def check_file(libraries, src, path):
    relative = path.relative_to(src).as_posix()
    owner = folder_of(libraries, relative)
    if owner is None:
        return [f"{path}: lies in no folder that is a library"]
    library = libraries[owner]
    header = path.suffix == ".hpp"
    direct = library.public if header else library.public + library.private
    allowed = public_closure(libraries, direct) | {owner}
    problems = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        included = match.group(1)
        folder = folder_of(libraries, included)
        if folder is None or folder == ROOT:
            problems.append(f"{path}:{number}: includes '{included}', which lies in no folder that is a library")
        elif folder not in allowed:
            reason = f"{library.target} does not depend on {folder}"
            if header and folder in public_closure(libraries, library.public + library.private):
                reason += " through PUBLIC dependencies (a header's includes are part of its folder's interface)"
            problems.append(f"{path}:{number}: includes '{included}' but {reason}")
    return problems


def within(path, folders):
    return any(path == folder or path.startswith(folder + "/") for folder in folders)


def included_lines(path):
    """The (line number, quoted include, system include) of each include line of `path`."""
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        quoted, system = INCLUDE.match(line), SYSTEM_INCLUDE.match(line)
        if quoted or system:
            yield number, quoted and quoted.group(1), system and system.group(1)


def check_driver_free_includes(src, path, internals, driver_headers):
    """The first chain of include lines from `path` to a store internal or a driver's header."""
    chains, seen = [[path.relative_to(src).as_posix()]], set()
    while chains:
        chain = chains.pop(0)
        file = src / chain[-1]
        if chain[-1] in seen or not file.is_file():
            continue
        seen.add(chain[-1])
        for number, quoted, system in included_lines(file):
            if system and any(system == header or system.startswith(header) for header in driver_headers):
                return [f"{path}: reaches the driver header <{system}>: " + " -> ".join(chain + [f"<{system}>"])]
            if not quoted:
                continue
            if within(quoted, internals):
                return [f"{path}: reaches '{quoted}' behind the store interfaces: " + " -> ".join(chain + [quoted])]
            chains.append(chain + [quoted])
    return []


def check_driver_free_links(libraries, folder, internals, driver_libraries):
    """What the library of `folder` links, however indirectly, that only the stores may."""
    parents, pending, problems = {folder: None}, [folder], []

    def path_to(name):
        steps = [name]
        while parents[steps[-1]] is not None:
            steps.append(parents[steps[-1]])
        return " -> ".join(reversed(steps))

    while pending:
        current = pending.pop(0)
        library = libraries.get(current)
        if library is None:
            continue
        for dependency in library.public + library.private + library.linked:
            if dependency in parents:
                continue
            parents[dependency] = current
            if within(dependency, internals) or dependency in driver_libraries:
                problems.append(f"{libraries[folder].target} links {dependency}: {path_to(dependency)}")
            else:
                pending.append(dependency)
    return problems


def folder_graph(libraries):
    return {prefix: sorted(set(lib.public + lib.private) & libraries.keys())
            for prefix, lib in libraries.items() if prefix != ROOT}


def find_cycle(graph):
    """A dependency cycle as a list of folders (first repeated last), or None."""
    state, stack = {}, []

    def visit(folder):
        state[folder] = "open"
        stack.append(folder)
        for dependency in graph.get(folder, []):
            if state.get(dependency) == "open":
                return stack[stack.index(dependency):] + [dependency]
            if dependency not in state:
                cycle = visit(dependency)
                if cycle:
                    return cycle
        stack.pop()
        state[folder] = "done"
        return None

    for folder in sorted(graph):
        if folder not in state:
            cycle = visit(folder)
            if cycle:
                return cycle
    return None


def print_graph(graph, form):
    if form == "text":
        for folder in sorted(graph):
            print(f"{folder}: {' '.join(graph[folder])}")
        return
    # Mermaid, bottom-up, without the edges another path already implies, so it stays readable.
    def reachable(start):
        seen, pending = set(), list(graph[start])
        while pending:
            folder = pending.pop()
            if folder not in seen:
                seen.add(folder)
                pending.extend(graph.get(folder, []))
        return seen

    def node(folder):
        return re.sub(r"\W", "_", folder)

    print("graph BT")
    for folder in sorted(graph):
        print(f'  {node(folder)}["{folder}"]')
    for folder in sorted(graph):
        implied = set().union(*(reachable(dependency) for dependency in graph[folder]))
        for dependency in graph[folder]:
            if dependency not in implied:
                print(f"  {node(folder)} --> {node(dependency)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rules", required=True, help="the rules file CMake writes")
    parser.add_argument("--graph", choices=["text", "mermaid"], help="print the folder graph")
    parser.add_argument("--driver-free", nargs="*", default=[], metavar="FOLDER",
                        help="folders that reach the stores through their interfaces alone")
    parser.add_argument("--store-internals", nargs="*", default=[], metavar="FOLDER",
                        help="the drivers, the SQL layer and the stores' implementations")
    parser.add_argument("--driver-libraries", nargs="*", default=[], metavar="TARGET",
                        help="the client libraries of the database servers")
    parser.add_argument("--driver-headers", nargs="*", default=[], metavar="HEADER",
                        help="their headers (a name ending in / names a folder of them)")
    parser.add_argument("src", type=Path, help="the source root (server/src)")
    arguments = parser.parse_args()

    libraries = read_rules(arguments.rules)
    graph = folder_graph(libraries)
    cycle = find_cycle(graph)
    if cycle:
        sys.exit("the folder graph has a cycle: " + " -> ".join(cycle))
    if arguments.graph:
        print_graph(graph, arguments.graph)
        return

    files = sorted(p for p in arguments.src.rglob("*") if p.suffix in (".cpp", ".hpp"))
    problems = [problem for path in files for problem in check_file(libraries, arguments.src, path)]
    for folder in arguments.driver_free:
        if folder not in libraries:
            sys.exit(f"--driver-free {folder}: no library has that folder")
        problems += check_driver_free_links(libraries, folder, arguments.store_internals, arguments.driver_libraries)
        problems += [problem for path in files if within(path.relative_to(arguments.src).as_posix(), [folder])
                     for problem in check_driver_free_includes(arguments.src, path, arguments.store_internals,
                                                               arguments.driver_headers)]
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(f"{len(problems)} include line(s) or link(s) break the folders' dependencies")


if __name__ == "__main__":
    main()
