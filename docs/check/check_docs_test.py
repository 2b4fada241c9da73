#!/usr/bin/env python3
"""The documentation checks fail on planted omissions: each case plants one in a copy of docs/
(or of the route table) and expects the check to fail, naming it.

check_docs_test.py DOCS MOVRIT SETTINGS SETUP ROUTES_CPP NODE_MODULES REST_TEST SERVERS
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def replace_once(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{path}: the text to plant over is gone: {old!r}")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def drop_heading(name):
    def plant(docs, routes):
        path = os.path.join(docs, "script-api.md")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text, n = re.subn(r"^#{3,4} `?" + name + r"\b.*$", "### (removed)", text, count=1, flags=re.M)
        assert n == 1, name
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return plant


def add_text(file, text):
    def plant(docs, routes):
        with open(os.path.join(docs, file), "a", encoding="utf-8") as f:
            f.write(text)
    return plant


def change(file, old, new):
    return lambda docs, routes: replace_once(os.path.join(docs, file), old, new)


def add_route(docs, routes):
    replace_once(routes, '{"GET", "/gauges", "getGauges"},', '{"GET", "/gauges", "getGauges"},\n    {"GET", "/planted", "getPlanted"},')


# (check, plant, a text the findings must hold)
CASES = [
    ("globals", drop_heading("GetSecret"), "the engine's global GetSecret has no entry"),
    ("globals", drop_heading("VirtualFS\\.CopyToVFS"), "the method VirtualFS.CopyToVFS has no entry"),
    ("globals", add_text("script-api.md", "\n### NoSuchFunction(x)\n"), "NoSuchFunction is no global of the engine"),
    ("globals", add_text("script-api.md", "\n#### SqlCli.NoSuchMethod()\n"), "SqlCli.NoSuchMethod is no method of the engine"),
    ("globals", change("script-api.md", 'On failure: `""`, with the error line "secret not found: NAME".',
                       'It gives `""` then.'), "the entry GetSecret says nothing on failure"),
    ("globals", change("script-api.md", "```js runnable\nLog(ExtractName(", "```text\nLog(ExtractName("),
     "the entry ExtractName has no example"),
    ("examples", change("script-api.md", "INFO 3 parts", "INFO 4 parts"), "instead of"),
    ("examples", add_text("script-api.md", "\n```js runnable\nLog('x');\n```\n"), "without an output block"),
    ("routes", add_route, "the route GET /v1/adm/planted is not documented"),
    ("routes", change("openapi.yaml", "  /v1/adm/gauges:\n", "  /v1/adm/gauge:\n"), "GET /v1/adm/gauge is no route of the server"),
    ("routes", change("openapi.yaml", "openapi: 3.1.0", "openapi: 3.1.0\nplanted: true"), "not valid OpenAPI 3.1"),
    ("routes", change("openapi.yaml", "status: 409", "status: 201"), "answered 409"),
    ("commands", change("commands.md", "  --compact ", "  --compactly "), "the help of \"movrit info\" differs"),
    # The answers' schemas: a member the handler requires left out of the schema, a status the
    # service answers removed, a member's type changed, a body given to a status without one.
    ("schema", change("openapi.yaml", "    ScriptRequest:\n      type: object\n      required:\n      - name\n      - code\n",
                      "    ScriptRequest:\n      type: object\n      required:\n      - code\n"),
     "POST /v1/adm/scripts (valid) answered 400: a body the schema accepts was refused"),
    ("schema", change("openapi.yaml", "        '404':\n          description: no such script\n",
                      "        '499':\n          description: no such script\n"),
     "POST /v1/jobs: status 404 is not documented"),
    ("schema", change("openapi.yaml", "    Job:\n      type: object\n", "    Job:\n      type: array\n"),
     "does not match"),
    ("answers", change("openapi.yaml", "    NoContent:\n      description: done; no body\n",
                       "    NoContent:\n      description: done; no body\n      content:\n        application/json: {}\n"),
     "answered 204 as \"\", documented as application/json"),
    # The guide's worked jobs: one that the program refuses as it runs, one whose text no longer
    # names what the check replaces with its test server's.
    ("guide", change("getting-started.md", 's3.Options.OTFE = true;                          // encrypted on the fly, AES-256-GCM\n'
                     's3.Options.OTFEKey = GetSecret("upload-pass");\n',
                     's3.EncryptionPass = GetSecret("upload-pass");\n'),
     "it logged 'ERROR S3Client.Connect: EncryptionPass cannot be used by S3Client"),
    ("guide", change("getting-started.md", 'ftp.User = "reports";', 'ftp.User = "report";'),
     "the job no longer holds 'ftp.User = \"reports\";'"),
]


def main(argv):
    docs, movrit, settings, setup, routes, node_modules, rest_test, servers = (os.path.abspath(a) for a in argv[1:9])
    failures = 0
    for number, (check, plant, expected) in enumerate(CASES, 1):
        with tempfile.TemporaryDirectory(prefix="movrit-docs-plant-") as folder:
            copy = os.path.join(folder, "docs")
            shutil.copytree(docs, copy, ignore=shutil.ignore_patterns("node_modules", "check"))
            routes_copy = os.path.join(folder, "routes.cpp")
            shutil.copy(routes, routes_copy)
            plant(copy, routes_copy)
            args = {"globals": [movrit, settings], "examples": [movrit, settings],
                    "routes": [movrit, settings, routes_copy, node_modules],
                    "commands": [movrit, setup], "schema": [movrit, settings, node_modules],
                    "answers": [node_modules, rest_test], "guide": [movrit, settings, servers]}[check]
            done = subprocess.run([sys.executable, os.path.join(HERE, "check_docs.py"), check, copy] + args,
                                  capture_output=True, text=True, timeout=300)
            output = done.stdout + done.stderr
            if done.returncode != 1 or expected not in output:
                failures += 1
                print(f"case {number} ({check}): exit {done.returncode}, no {expected!r} in:\n{output}")
            else:
                print(f"case {number} ({check}): fails as it should: "
                      f"{next(l for l in output.splitlines() if expected in l)[:160]}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
