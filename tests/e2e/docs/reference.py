"""The OpenAPI reference as the documentation tests read it: its operations, the operation a
request reaches, and whether an answer is one the reference documents."""

import json
import re

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load(path):
    with open(path, encoding="utf-8") as source:
        return yaml.safe_load(source)


def operations(document):
    """(METHOD, path template, operation) of every operation, in document order."""
    for template, item in document.get("paths", {}).items():
        for method in METHODS:
            if method in item:
                yield method.upper(), template, item[method]


def _segments(path):
    return path.split("/")


def match_operation(document, method, path):
    """(template, operation) of the documented operation that `method` and the concrete `path`
    (no query) reach, preferring literal segments over parameters; None when none matches."""
    best = None
    for operation_method, template, operation in operations(document):
        if operation_method != method:
            continue
        expected, actual = _segments(template), _segments(path)
        if len(expected) != len(actual):
            continue
        literal = 0
        for want, got in zip(expected, actual):
            if want.startswith("{") and want.endswith("}"):
                if not got:
                    break
            elif want == got:
                literal += 1
            else:
                break
        else:
            if best is None or literal > best[0]:
                best = (literal, template, operation)
    return best and (best[1], best[2])


def schema_validator(document, schema):
    """A JSON Schema 2020-12 validator of `schema` whose "#/..." references resolve in the
    reference itself."""
    resolver = jsonschema.RefResolver(base_uri="", referrer=document)
    return jsonschema.Draft202012Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())


def schema_problems(document, schema, value, where):
    return [f"{where}: {error.message} (at {'/'.join(map(str, error.absolute_path)) or 'the top'})"
            for error in schema_validator(document, schema).iter_errors(value)]


def resolve(document, node):
    """A response, parameter or request body with its "$ref" followed."""
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def media_type_of(content_type):
    return content_type.split(";")[0].strip().lower() if content_type else None


def decode_body(media_type, body):
    """The body as the schema sees it: parsed JSON, or the text."""
    text = body.decode("utf-8")
    if media_type == "application/json" or (media_type and media_type.endswith("+json")):
        return json.loads(text)
    return text


def documented_media(response, content_type):
    """The media type object of the response that an answer with `content_type` uses."""
    content = response.get("content", {})
    wanted = media_type_of(content_type)
    if wanted is None:
        for media in content.values():
            if media.get("x-sent-without-content-type"):
                return media
        return None
    return content.get(wanted)


def answer_problems(document, operation, status, content_type, body, headers=None, where="answer"):
    """What keeps an answer from being one the operation documents; empty when it is."""
    responses = operation.get("responses", {})
    response = responses.get(str(status))
    if response is None:
        return [f"{where}: status {status} is not documented (documented: {', '.join(responses)})"]
    response = resolve(document, response)
    problems = []
    for name, header in response.get("headers", {}).items():
        header = resolve(document, header)
        if header.get("required") and headers is not None and not any(k == name.lower() for k, _ in headers):
            problems.append(f"{where}: the answer lacks the header {name}")
    if "content" not in response:
        if body:
            problems.append(f"{where}: status {status} is documented without a body, but the answer has one: {body[:200]!r}")
        return problems
    media = documented_media(response, content_type)
    if media is None:
        return problems + [f"{where}: content type {content_type!r} of status {status} is not documented "
                           f"(documented: {', '.join(response['content'])})"]
    try:
        value = decode_body(media_type_of(content_type) or "text/plain", body)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        return problems + [f"{where}: the body does not parse as its content type says: {error}: {body[:200]!r}"]
    if "schema" in media:
        problems += schema_problems(document, media["schema"], value, f"{where} ({status}, body {body[:300]!r})")
    return problems


def fallback_problems(document, status, content_type, body, where="answer"):
    """An answer to a request that reaches no documented route must be the fallback answer."""
    fallback = {"responses": {"404": {"$ref": "#/components/responses/RouteNotFound"}}}
    return answer_problems(document, fallback, status, content_type, body, where=where)
