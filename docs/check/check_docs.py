#!/usr/bin/env python3
"""The documentation checks: the documents of docs/ against the programs they describe.

  check_docs.py globals   DOCS MOVRIT SETTINGS    script reference headings = the engine's globals
  check_docs.py examples  DOCS MOVRIT SETTINGS    runnable examples give the output they show
  check_docs.py routes    DOCS MOVRIT SETTINGS ROUTES_CPP NODE_MODULES
                                                  openapi.yaml = the route table, valid, examples true
  check_docs.py commands  DOCS MOVRIT SETUP       command reference = the programs' --help
  check_docs.py schema    DOCS MOVRIT SETTINGS NODE_MODULES
                                                  every operation against generated requests
  check_docs.py answers   DOCS NODE_MODULES TEST...
                                                  the answers the REST tests receive, as documented
  check_docs.py guide     DOCS MOVRIT SETTINGS SERVERS
                                                  the guide's worked jobs run against real servers

MOVRIT is build/movrit/program/movrit, SETTINGS the helper that stores a port (and, with
"allow-run", enables "movrit run") in a ProgramData before the service starts there. Every
run uses its own temporary ProgramData on a free loopback port. Exit 1 with the findings.
"""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# The language's own globals: what the engine has before the host adds anything.
LANGUAGE_GLOBALS = {
    "AggregateError", "Array", "ArrayBuffer", "BigInt", "BigInt64Array", "BigUint64Array",
    "Boolean", "DataView", "Date", "Error", "EvalError", "Float32Array", "Float64Array",
    "Function", "Infinity", "Int16Array", "Int32Array", "Int8Array", "InternalError", "Intl",
    "JSON", "Map", "Math", "NaN", "Number", "Object", "Promise", "Proxy", "RangeError",
    "ReferenceError", "Reflect", "RegExp", "Set", "String", "Symbol", "SyntaxError", "TypeError",
    "URIError", "Uint16Array", "Uint32Array", "Uint8Array", "Uint8ClampedArray", "WeakMap",
    "WeakSet", "WebAssembly", "decodeURI", "decodeURIComponent", "encodeURI",
    "encodeURIComponent", "escape", "eval", "globalThis", "isFinite", "isNaN", "parseFloat",
    "parseInt", "undefined", "unescape",
}

# How the listing script makes an object of each kind whose methods the reference lists.
OBJECT_MAKERS = {
    "Log": "Log",
    "HttpCli": "new HttpCli()",
    "SqlCli": "new SqlCli()",
    "VirtualFS": "new VirtualFS(VfsTypeDisk, DISK, '')",
    "SftpClient": "new SftpClient()",
    "FtpsClient": "new FtpsClient()",
    "S3Client": "new S3Client()",
    "AzureClient": "new AzureClient()",
    "GCSClient": "new GCSClient()",
    "AmqpClient091": "new AmqpClient091()",
    "AmqpClient10": "new AmqpClient10()",
    "FsWatcher": "new FsWatcher()",
    "RemoteWatcher": "new RemoteWatcher('local-disk')",
    # What the methods return: one kind of object a name, its methods the union over the list.
    "HttpResponse": "new HttpCli().Url('http://127.0.0.1:9/').Timeout(2).Get()",
    "SqlResult": "(function () { var c = new SqlCli(); c.Driver('sqlite'); c.ConnString(DISK + '/listing.db');"
                 " c.Connect(); return c.Exec('CREATE TABLE t(a)', []); })()",
    "VfsResult": ["V.Stat('/')", "V.ReadDir('/')", "V.ReadFileAsText('/none')", "V.TreeSize('/')"],
    "VfsError": "V.Stat('/none').Error()",
}

LISTING_SCRIPT = """
var DISK = %(disk)s;
function methods(o) {
  var s = {};
  for (var n of Object.getOwnPropertyNames(o)) {
    var d = Object.getOwnPropertyDescriptor(o, n);
    if (n !== "prototype" && d && typeof d.value === "function") s[n] = true;
  }
  return Object.keys(s).sort();
}
var out = {globals: Object.getOwnPropertyNames(globalThis), objects: {}};
var makers = %(makers)s;
var V = new VirtualFS(VfsTypeDisk, DISK, "");
for (var k in makers) {
  var all = {};
  for (var e of [].concat(makers[k])) for (var m of methods(eval(e))) all[m] = true;
  out.objects[k] = Object.keys(all).sort();
}
Log(JSON.stringify(out));
"""


def fail(findings):
    for f in findings:
        print(f, file=sys.stderr)
    print(f"docs check: {len(findings)} finding(s)", file=sys.stderr)
    return 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """One temporary ProgramData with its settings, for "movrit run" and "movrit serve"."""

    def __init__(self, movrit, settings, folder):
        self.movrit, self.folder = movrit, folder
        self.port = free_port()
        self.env = dict(os.environ, ProgramData=folder)
        os.makedirs(os.path.join(folder, "disk"))
        subprocess.run([settings, str(self.port), "allow-run", "file-jobs=" + folder,
                        "disk-vfs=local-disk:" + os.path.join(folder, "disk")], env=self.env, check=True)

    def run_script(self, code, params=None):
        """(exit status, [(level, message)] of the script's log, the program's output)."""
        path = os.path.join(self.folder, "example.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(code)
        args = [self.movrit, "run", "--file", path]
        if params is not None:
            args += ["--params", json.dumps(params)]
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=120,
                              cwd=self.folder)
        ids = re.findall(r'jobID="([^"]+)"', done.stdout + done.stderr)
        lines = self.job_lines(ids[0]) if ids else []
        return done.returncode, lines, done.stdout + done.stderr

    def job_lines(self, job_id):
        """[(level, function, message)] of a job's script lines; its end, when it ended with an
        error, as ("ended", "", the error)."""
        lines = []
        log = os.path.join(self.folder, "Tarvoline", "Movrit", "log", "jobs", job_id + ".log")
        with open(log, encoding="utf-8") as f:
            for raw in f:
                entry = json.loads(raw)
                if entry.get("subsystem") != "scripting":
                    continue
                if entry.get("fn") != "execOne":
                    # The file systems' own lines carry their cause as "error", not "comment".
                    text = entry.get("comment") or entry.get("error", "")
                    lines.append((entry.get("level"), entry.get("fn"), text))
                elif entry.get("level") == "error":
                    lines.append(("ended", "", entry.get("error", "")))
        return lines

    @contextlib.contextmanager
    def serving(self):
        log = open(os.path.join(self.folder, "serve.out"), "w")
        child = subprocess.Popen([self.movrit, "serve"], env=self.env, stdout=log, stderr=log,
                                 cwd=self.folder)
        try:
            end = time.time() + 30
            while True:
                try:
                    urllib.request.urlopen(self.url("/init"), timeout=2).read()
                    break
                except (urllib.error.URLError, ConnectionError):
                    if time.time() > end or child.poll() is not None:
                        raise RuntimeError("movrit serve did not start: " +
                                           open(os.path.join(self.folder, "serve.out")).read())
                    time.sleep(0.1)
            yield self
        finally:
            child.terminate()
            try:
                child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            log.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def markdown_files(docs):
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            yield os.path.join(docs, name)


def script_listing(program):
    code = LISTING_SCRIPT % {"disk": json.dumps(program.folder), "makers": json.dumps(OBJECT_MAKERS)}
    status, lines, output = program.run_script(code)
    logged = [m for level, fn, m in lines if fn == "Log"]
    if status != 0 or not logged:
        raise RuntimeError("the listing script failed: " + output + repr(lines))
    return json.loads(logged[-1])


HEADING_GLOBAL = re.compile(r"^### `?(\w+)")
HEADING_METHOD = re.compile(r"^#### `?(?:new )?(\w+)\.(\w+)")


def reference_entries(path):
    """({global: line}, {(object, method): line}) of the script reference's headings."""
    globals_, methods = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if m := HEADING_METHOD.match(line):
                methods.setdefault((m.group(1), m.group(2)), number)
            elif m := HEADING_GLOBAL.match(line):
                globals_.setdefault(m.group(1), number)
    return globals_, methods


def reference_bodies(path):
    """[(line, [heading names], body text)] of the script reference's entries: a run of headings
    with nothing but blank lines between them names one entry, and its body runs to the next
    heading."""
    entries, names, body, start, in_fence = [], [], [], 0, False

    def close():
        if names:
            entries.append((start, list(names), "\n".join(body)))

    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("```"):
                in_fence = not in_fence
            heading = not in_fence and (HEADING_METHOD.match(line) or HEADING_GLOBAL.match(line))
            if heading and names and not "".join(body).strip():
                names.append(line.lstrip("# "))
                continue
            if heading or (not in_fence and line.startswith("#")):
                close()
                names, body, start = ([line.lstrip("# ")] if heading else []), [], number
                continue
            body.append(line)
    close()
    return entries


def entry_findings(reference):
    """Each entry has an example (a js block) and, for a function or method, its "Arguments:", its
    "Result:" and an "On failure:" line: what a failed call returns and logs."""
    findings = []
    for line, names, body in reference_bodies(reference):
        title = names[0].split("(")[0]
        if "```js" not in body:
            findings.append(f"{reference}:{line}: the entry {title} has no example")
        if "(" in names[0] and not re.search(r"\bArguments:", body):
            findings.append(f"{reference}:{line}: the entry {title} names no arguments")
        if "(" in names[0] and not re.search(r"\bResult:", body):
            findings.append(f"{reference}:{line}: the entry {title} gives no result")
        if "(" in names[0] and not re.search(r"^On failure:", body, re.M):
            findings.append(f"{reference}:{line}: the entry {title} says nothing on failure")
    return findings


def check_globals(docs, movrit, settings):
    reference = os.path.join(docs, "script-api.md")
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        listing = script_listing(Program(movrit, settings, folder))
    host = {n for n in listing["globals"] if n not in LANGUAGE_GLOBALS}
    host -= {"DISK", "methods", "out", "makers", "k", "V", "all", "e", "m"}  # the listing script's own
    documented, documented_methods = reference_entries(reference)
    findings = []
    for name in sorted(host - set(documented)):
        findings.append(f"{reference}: the engine's global {name} has no entry")
    for name in sorted(set(documented) - host):
        findings.append(f"{reference}:{documented[name]}: {name} is no global of the engine")
    real = {(obj, m) for obj, ms in listing["objects"].items() for m in ms}
    for obj, m in sorted(real - set(documented_methods)):
        findings.append(f"{reference}: the method {obj}.{m} has no entry")
    for key in sorted(set(documented_methods) - real):
        findings.append(f"{reference}:{documented_methods[key]}: {key[0]}.{key[1]} is no method of the engine")
    findings += entry_findings(reference)
    if findings:
        return fail(findings)
    print(f"script reference: {len(host)} globals and {len(real)} methods, each with its entry, "
          f"every entry with an example and its failure")
    return 0


# A runnable example: a fenced block "```js runnable" (a script, run in an empty folder $WORK;
# the block after it, "```output", holds what it logs: see example_log) or "```sh
# runnable" (run by bash against a served instance with $MOVRIT its address; the "```output"
# block after it is its standard output). In an output block a line "..." stands for any lines.
FENCE = re.compile(r"^```(\S*)(?:\s+(.*))?$")


def fenced_blocks(path):
    """[(line, language, words, text)] of a Markdown file's fenced blocks."""
    blocks, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if current is None:
                if m := FENCE.match(line):
                    current = (number, m.group(1), (m.group(2) or "").split(), [])
            elif line == "```":
                blocks.append((current[0], current[1], current[2], "\n".join(current[3])))
                current = None
            else:
                current[3].append(line)
    return blocks


def output_matches(expected, actual):
    exp, act = expected.splitlines(), actual.splitlines()

    def match(i, j):
        if i == len(exp):
            return j == len(act)
        if exp[i] == "...":
            return any(match(i + 1, k) for k in range(j, len(act) + 1))
        return j < len(act) and exp[i] == act[j] and match(i + 1, j + 1)

    return match(0, 0)


def runnable_examples(docs):
    for path in markdown_files(docs):
        blocks = fenced_blocks(path)
        for i, (line, lang, words, text) in enumerate(blocks):
            if "runnable" not in words:
                continue
            expected = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1][1] == "output" else None
            yield path, line, lang, words, text, expected


def example_log(lines):
    """What an example's output block shows: the script's own Log lines at info and above as
    "LEVEL message", the functions' warnings and errors as "LEVEL Function: message", and a run
    that ended with an error (the job crashed) as "ENDED message"."""
    for level, fn, message in lines:
        if level == "ended":
            yield f"ENDED {message}"
        elif fn.startswith("Log") and level in ("info", "warn", "error"):
            yield f"{level.upper()} {message}"
        elif level in ("warn", "error"):
            yield f"{level.upper()} {fn}: {message}"


def check_examples(docs, movrit, settings):
    findings, count = [], 0
    examples = list(runnable_examples(docs))
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        program = Program(movrit, settings, folder)
        shell = []
        for path, line, lang, words, text, expected in examples:
            where = f"{path}:{line}"
            if expected is None:
                findings.append(f"{where}: a runnable example without an output block after it")
                continue
            if lang == "sh":
                shell.append((where, text, expected[3]))
                continue
            if lang != "js":
                findings.append(f"{where}: runnable examples are js or sh, not {lang!r}")
                continue
            params = None
            for w in words:
                if w.startswith("params="):
                    params = json.loads(w[len("params="):])
            work = os.path.join(folder, "work")
            subprocess.run(["rm", "-rf", work], check=True)
            os.makedirs(work)
            status, lines, output = program.run_script(text.replace("$WORK", work), params)
            actual = "\n".join(example_log(lines))
            count += 1
            if not output_matches(expected[3].replace("$WORK", work), actual):
                findings.append(f"{where}: the example logs\n{actual}\n(exit {status}) instead of\n{expected[3]}")
        if shell:
            with program.serving():
                env = dict(program.env, MOVRIT=program.url(""))
                for where, text, expected in shell:
                    done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], env=env, cwd=folder,
                                          capture_output=True, text=True, timeout=120)
                    count += 1
                    if done.returncode != 0 or not output_matches(expected, done.stdout.rstrip("\n")):
                        findings.append(f"{where}: the example printed\n{done.stdout}{done.stderr}"
                                        f"(exit {done.returncode}) instead of\n{expected}")
    if findings:
        return fail(findings)
    print(f"runnable examples: {count}, each giving the output it shows")
    return 0


ROUTE_ROW = re.compile(r'\{"(GET|POST|PUT|DELETE)", "([^"]+)", "\w+"\}')
ROUTE_ADD = re.compile(r'r->Add\("(GET|POST|PUT|DELETE)",\s*"([^"]+)"')


def route_table(routes_cpp):
    """{(method, openapi path): authentication} of the router's table."""
    text = open(routes_cpp, encoding="utf-8").read()
    table = {}

    def openapi_path(p):
        return re.sub(r":(\w+)", r"{\1}", p)

    for method, path in ROUTE_ROW.findall(text):
        table[(method, openapi_path("/v1/adm" + path))] = "loginToken"
    for method, path in ROUTE_ADD.findall(text):
        if path == "/*":
            continue
        auth = {"/v1/jobs": "apiKey", "/login": "basic"}.get(path, "none")
        table[(method, openapi_path(path))] = auth
    return table


def documented_auth(operation, document):
    security = operation.get("security", document.get("security", []))
    names = sorted({name for entry in security for name in entry})
    return names[0] if len(names) == 1 else ("none" if not names else "+".join(names))


def check_routes(docs, movrit, settings, routes_cpp, node_modules):
    import yaml

    spec_path = os.path.join(docs, "openapi.yaml")
    findings = []
    validate = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "validate_openapi.js"),
                               spec_path], env=dict(os.environ, NODE_PATH=node_modules),
                              capture_output=True, text=True)
    if validate.returncode != 0:
        findings.append(f"{spec_path}: not valid OpenAPI 3.1: {validate.stdout}{validate.stderr}")
    document = yaml.safe_load(open(spec_path, encoding="utf-8"))
    if document.get("openapi", "") != "3.1.0":
        findings.append(f"{spec_path}: openapi is {document.get('openapi')!r}, not 3.1.0")
    documented = {}
    for path, item in document.get("paths", {}).items():
        for method, op in item.items():
            if method.upper() in ("GET", "POST", "PUT", "DELETE"):
                documented[(method.upper(), path)] = op
    table = route_table(routes_cpp)
    for key in sorted(set(table) - set(documented)):
        findings.append(f"{spec_path}: the route {key[0]} {key[1]} is not documented")
    for key in sorted(set(documented) - set(table)):
        findings.append(f"{spec_path}: {key[0]} {key[1]} is no route of the server")
    for key in sorted(set(table) & set(documented)):
        got = documented_auth(documented[key], document)
        if got != table[key]:
            findings.append(f"{spec_path}: {key[0]} {key[1]} is documented with {got}, the server uses {table[key]}")
    answers = []
    if not findings:
        findings += try_examples(movrit, settings, documented, answers)
    if not findings:
        findings += answer_findings(spec_path, node_modules, answers)
    if findings:
        return fail(findings)
    print(f"openapi.yaml: valid, {len(table)} routes with their authentication, each example answered as shown "
          f"and as its schema says")
    return 0


def answer_findings(spec_path, node_modules, answers):
    """Checks answers ({method, path, status, contentType, body}) against the document's schemas."""
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        records = os.path.join(folder, "answers.jsonl")
        with open(records, "w", encoding="utf-8") as f:
            for a in answers:
                f.write(json.dumps(a) + "\n")
        done = node_script("check_answers.js", [spec_path, records], node_modules)
    if done.returncode != 0:
        return [f"{spec_path}: {line}" for line in (done.stderr or done.stdout).splitlines()]
    print(done.stdout.rstrip("\n"))
    return []


def node_script(name, args, node_modules, timeout=600):
    return subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), name)] + args,
                          env=dict(os.environ, NODE_PATH=node_modules), capture_output=True, text=True,
                          timeout=timeout)


# The generated requests of the schema-driven test: a fixed seed, so every run sends the same.
SCHEMA_SEED = 20261224
SCHEMA_PER_OPERATION = 20


def check_schema(docs, movrit, settings, node_modules):
    spec_path = os.path.join(docs, "openapi.yaml")
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        program = Program(movrit, settings, folder)
        with program.serving():
            done = node_script("schema_driven.js", [spec_path, program.url(""), "--seed", str(SCHEMA_SEED),
                                                    "--per-operation", str(SCHEMA_PER_OPERATION)], node_modules)
    if done.returncode != 0:
        return fail([f"{spec_path}: {line}" for line in (done.stderr or done.stdout).splitlines()])
    print(done.stdout.rstrip("\n"))
    return 0


def check_answers(docs, node_modules, *tests):
    """Runs the REST tests with MOVRIT_REST_ANSWERS set, then checks every answer they received."""
    spec_path = os.path.join(docs, "openapi.yaml")
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        records = os.path.join(folder, "answers.jsonl")
        open(records, "w").close()
        for test in tests:
            done = subprocess.run([test], env=dict(os.environ, MOVRIT_REST_ANSWERS=records), cwd=folder,
                                  capture_output=True, text=True, timeout=900)
            if done.returncode != 0:
                # The failures and their messages, not the whole run.
                lines = (done.stdout + done.stderr).splitlines()
                told = [l for i, l in enumerate(lines) if "FAILED" in l or "Failure" in l or
                        any("Failure" in p for p in lines[max(0, i - 6):i])]
                return fail([f"{test} failed:"] + (told or lines[-40:]))
        done = node_script("check_answers.js", [spec_path, records], node_modules)
    if done.returncode != 0:
        return fail([f"{spec_path}: {line}" for line in (done.stderr or done.stdout).splitlines()])
    print(done.stdout.rstrip("\n"))
    return 0


def try_examples(movrit, settings, documented, answers):
    """Sends each operation's example request (x-example) and compares the status; each answer
    is added to answers."""
    findings = []
    with tempfile.TemporaryDirectory(prefix="movrit-docs-") as folder:
        program = Program(movrit, settings, folder)
        with program.serving():
            state = {"FOLDER": folder}
            setup = [
                ("POST", "/init", None, {"username": "admin", "password": "Correct-Horse-42"}, 201),
            ]
            for method, path, auth, body, status in setup:
                send(program, method, path, auth, body, state)
            state["TOKEN"] = send(program, "GET", "/login", "basic:admin:Correct-Horse-42", None, state)[1]["token"]
            # The examples run in the order of their x-example "order", then by path.
            ordered = sorted(documented.items(),
                             key=lambda kv: (kv[1].get("x-example", {}).get("order", 50), kv[0][1], kv[0][0]))
            for (method, path), op in ordered:
                example = op.get("x-example")
                if example is None:
                    findings.append(f"openapi.yaml: {method} {path} has no x-example request")
                    continue
                target = example.get("path", path)
                status, reply = send(program, method, target, example.get("auth"), example.get("body"), state,
                                     answers)
                if status != example["status"]:
                    findings.append(f"openapi.yaml: {method} {target} answered {status} ({reply}), "
                                    f"documented {example['status']}")
                for name, field in example.get("keep", {}).items():
                    value = reply
                    try:
                        for part in field.split("."):
                            value = value[part] if isinstance(value, dict) else value[int(part)]
                    except (KeyError, IndexError, ValueError, TypeError):
                        findings.append(f"openapi.yaml: {method} {target}: the reply {reply} has no {field}")
                        return findings
                    state[name] = value
    return findings


def substitute(text, state):
    return re.sub(r"\$\{(\w+)\}", lambda m: str(state[m.group(1)]), text)


def send(program, method, path, auth, body, state, answers=None):
    import base64

    headers = {}
    if auth:
        auth = substitute(auth, state)
        kind, _, value = auth.partition(":")
        if kind == "basic":
            headers["Authorization"] = "Basic " + base64.b64encode(value.encode()).decode()
        elif kind == "token":
            headers["Authorization"] = "Bearer " + value
        elif kind == "apikey":
            headers["X-API-Key"] = value
    data = None
    if body is not None:
        data = substitute(json.dumps(body), state).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(program.url(substitute(path, state)), data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            status, text, content_type = r.status, r.read().decode(errors="replace"), r.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        status, text, content_type = e.code, e.read().decode(errors="replace"), e.headers.get("Content-Type", "")
    if answers is not None:
        answers.append({"method": method, "path": substitute(path, state).split("?")[0], "status": status,
                        "contentType": content_type, "body": text})
    try:
        reply = json.loads(text)
    except ValueError:
        reply = text[:200]
    return status, reply


def help_text(program, words):
    done = subprocess.run([program] + words + ["--help"], capture_output=True, text=True, timeout=30)
    return done.stdout.rstrip("\n")


def command_tree(program, name):
    """{"name sub ...": help text} of a program's commands, from its own help."""
    out, todo = {}, [[]]
    while todo:
        words = todo.pop(0)
        text = help_text(program, words)
        out[" ".join([name] + words)] = text
        if "Subcommands:" in text:
            for line in text.split("Subcommands:", 1)[1].splitlines():
                m = re.match(r"^  (\S+)\s{2,}", line)
                if m and m.group(1) != "help":
                    todo.append(words + [m.group(1)])
    return out


def check_commands(docs, movrit, setup):
    reference = os.path.join(docs, "commands.md")
    documented = {}
    heading = None
    for line, lang, words, text in fenced_blocks(reference):
        if "help" in words:
            documented[" ".join(w for w in words if w != "help")] = (line, text)
    findings = []
    tree = {**command_tree(movrit, "movrit"), **command_tree(setup, "movrit-setup")}
    for command, text in sorted(tree.items()):
        if command not in documented:
            findings.append(f"{reference}: the command \"{command}\" has no help block")
        elif documented[command][1].rstrip("\n") != text:
            findings.append(f"{reference}:{documented[command][0]}: the help of \"{command}\" differs from "
                            f"the program's:\n{text}")
    for command in sorted(set(documented) - set(tree)):
        findings.append(f"{reference}:{documented[command][0]}: \"{command}\" is no command of the programs")
    del heading
    if findings:
        return fail(findings)
    print(f"command reference: {len(tree)} commands, each help as the programs print it")
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    what, args = argv[1], [os.path.abspath(a) for a in argv[2:]]
    import guide_jobs

    checks = {"globals": check_globals, "examples": check_examples, "routes": check_routes,
              "commands": check_commands, "schema": check_schema, "answers": check_answers,
              "guide": guide_jobs.check_guide}
    if what not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    return checks[what](*args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
