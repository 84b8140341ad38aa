#!/usr/bin/python3
"""Checks that the reference is a valid OpenAPI 3.1 document (the vendored OpenAPI 3.1 JSON
Schema, whose integrity is checked first), that each of its schemas is valid JSON Schema
2020-12, that each operation has a unique id and a runnable example, and that every example
body is valid under the schema it illustrates.

usage: check_openapi.py REFERENCE OPENAPI_SCHEMA"""

import hashlib
import json
import re
import sys

import jsonschema

import reference

# The SHA-256 of third_party/openapi-schemas/oas-3.1-schema.json as vendored (see its README).
OPENAPI_SCHEMA_SHA256 = "eb5c4544fa2560f8dbd25da98014b7efc07d1ab1e6d7320afec559ee0df2a1fc"


def structure_problems(document, schema_path):
    with open(schema_path, "rb") as source:
        raw = source.read()
    digest = hashlib.sha256(raw).hexdigest()
    if digest != OPENAPI_SCHEMA_SHA256:
        return [f"{schema_path} has SHA-256 {digest}, not the vendored {OPENAPI_SCHEMA_SHA256}"]
    validator = jsonschema.Draft202012Validator(json.loads(raw))
    return [f"OpenAPI 3.1: {error.message} (at {'/'.join(map(str, error.absolute_path))})"
            for error in validator.iter_errors(document)]


def schemas_of(node, where):
    """Every Schema Object of the document: components, parameters, bodies and answers."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "schema" and isinstance(value, dict):
                yield f"{where}/schema", value
            elif key == "schemas" and where.endswith("components"):
                for name, schema in value.items():
                    yield f"{where}/schemas/{name}", schema
            else:
                yield from schemas_of(value, f"{where}/{key}")
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from schemas_of(value, f"{where}/{index}")


def path_parameter_problems(document):
    """Each "{name}" of a path template is a declared path parameter, and nothing else is."""
    problems = []
    for template, item in document.get("paths", {}).items():
        named = set(re.findall(r"{([^}]+)}", template))
        for method in reference.METHODS:
            if method not in item:
                continue
            declared = {parameter["name"] for parameter in
                        (reference.resolve(document, entry) for entry in
                         item.get("parameters", []) + item[method].get("parameters", []))
                        if parameter["in"] == "path"}
            if declared != named:
                problems.append(f"{method.upper()} {template}: path parameters {sorted(declared)}, template {sorted(named)}")
    return problems


def example_problems(document):
    problems, seen = [], set()
    for method, template, operation in reference.operations(document):
        where = f"{method} {template}"
        operation_id = operation.get("operationId")
        if not operation_id or operation_id in seen:
            problems.append(f"{where}: missing or repeated operationId {operation_id!r}")
        seen.add(operation_id)
        runs = operation.get("x-example")
        if not runs:
            problems.append(f"{where}: no x-example")
            continue
        for run in runs if isinstance(runs, list) else [runs]:
            status = str(run.get("status"))
            response = reference.resolve(document, operation.get("responses", {}).get(status))
            if response is None:
                problems.append(f"{where}: the example's status {status} is not documented")
                continue
            for media_type, media in response.get("content", {}).items():
                if "example" not in media:
                    problems.append(f"{where}: the answer {status} ({media_type}) has no example")
                elif "schema" in media:
                    problems += reference.schema_problems(document, media["schema"], media["example"],
                                                          f"{where}: example answer {status}")
        body = reference.resolve(document, operation.get("requestBody"))
        for media_type, media in (body or {}).get("content", {}).items():
            if "example" not in media:
                problems.append(f"{where}: the request body ({media_type}) has no example")
            elif "schema" in media:
                problems += reference.schema_problems(document, media["schema"], media["example"],
                                                      f"{where}: example request")
    return problems


def main(reference_path, schema_path):
    document = reference.load(reference_path)
    problems = structure_problems(document, schema_path)
    for where, schema in schemas_of(document, ""):
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as error:
            problems.append(f"{where}: not a valid JSON Schema 2020-12: {error.message}")
    problems += path_parameter_problems(document)
    problems += example_problems(document)
    for problem in problems:
        print(problem)
    count = sum(1 for _ in reference.operations(document))
    print(f"{len(problems)} problems in {count} operations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
