#!/usr/bin/python3
"""Checks every answer that the end-to-end tests recorded (one JSON line per answer, in files
of the directory given) against the reference: its status must be documented for the
operation the request reached, and its content type and body must be the documented ones. A
request that reaches no documented operation must have had the fallback answer.

usage: validate_recorded.py REFERENCE DIRECTORY"""

import glob
import json
import os
import sys
import urllib.parse

import reference


def main(reference_path, directory):
    document = reference.load(reference_path)
    files = sorted(glob.glob(os.path.join(directory, "*.jsonl")))
    if not files:
        print(f"no recorded answers in {directory}: the end-to-end tests did not run")
        return 1
    problems, count, reached = [], 0, set()
    for path in files:
        with open(path, encoding="utf-8") as lines:
            for number, line in enumerate(lines, 1):
                answer = json.loads(line)
                count += 1
                where = f"{os.path.basename(path)}:{number} {answer['method']} {answer['target']}"
                path_only = urllib.parse.urlsplit(answer["target"]).path
                content_type = answer["content_type"] if answer["has_content_type"] else None
                body = answer["body"].encode("utf-8")
                matched = reference.match_operation(document, answer["method"], path_only)
                if matched is None:
                    problems += reference.fallback_problems(document, answer["status"], content_type, body, where)
                    continue
                reached.add((answer["method"], matched[0]))
                problems += reference.answer_problems(document, matched[1], answer["status"], content_type, body,
                                                      where=where)
    for problem in problems:
        print(problem)
    print(f"{count} recorded answers in {len(files)} files, reaching {len(reached)} operations; "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
