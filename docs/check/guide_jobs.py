"""The guide's worked transfer jobs, run as the guide gives them against real servers.

Each js block below the guide's "## Worked examples" heading names its job ("```js
job=partner-to-s3"). The check starts the test servers (movrit_doc_servers: sshd, s3rver, vsftpd
with explicit TLS), serves a temporary ProgramData, stores the job's secrets and script over
REST, replaces in the script only what names the guide's own servers, users, keys and folders
(each replacement must find its text: a guide that changed it fails here until the table below
follows), runs the job the way the guide starts it and checks what it did on the servers and in
its log.
"""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

import check_docs as cd

GUIDE = "getting-started.md"
SECTION = "## Worked examples"
BUCKET = "acme-inbound"
PASSWORD = "Correct-Horse-42"


def worked_blocks(path):
    """({job name: (line, code)}, {trigger name: (line, text)}, [findings]) of the guide's section."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i + 1 for i, line in enumerate(lines) if line == SECTION), None)
    if start is None:
        return {}, {}, [f"{path}: no section \"{SECTION}\""]
    end = next((i + 1 for i, line in enumerate(lines) if i + 1 > start and line.startswith("## ")), len(lines) + 1)
    jobs, triggers, findings = {}, {}, []
    for line, lang, words, text in cd.fenced_blocks(path):
        if not start < line < end:
            continue
        named = dict(w.split("=", 1) for w in words if "=" in w)
        if lang == "js":
            if "job" not in named:
                findings.append(f"{path}:{line}: a worked job without its name (```js job=NAME)")
            else:
                jobs[named["job"]] = (line, text)
        elif "trigger" in named:
            triggers[named["trigger"]] = (line, text)
    return jobs, triggers, findings


class Service:
    """The served instance: REST calls as the first administrator."""

    def __init__(self, program):
        self.program = program
        self.token = None

    def call(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        if self.token:
            headers.setdefault("Authorization", "Bearer " + self.token)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.program.url(path), data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, text = r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode(errors="replace")
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def must(self, method, path, body=None):
        status, reply = self.call(method, path, body)
        if status >= 300:
            raise RuntimeError(f"{method} {path}: {status} {reply}")
        return reply

    def sign_in(self):
        self.must("POST", "/init", {"username": "admin", "password": PASSWORD})
        status, reply = self.call("GET", "/login", headers={
            "Authorization": "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()})
        if status != 200:
            raise RuntimeError(f"sign-in: {status} {reply}")
        self.token = reply["token"]

    def secret(self, name, value):
        self.must("POST", "/v1/adm/secrets", {"name": name, "value": {"status": 1, "payload": value}})

    def script(self, name, code):
        return self.must("POST", "/v1/adm/scripts", {"name": name, "code": code})["data"]["_id"]

    def start(self, script_id):
        return self.must("POST", "/v1/adm/jobs", {"scriptId": script_id})["data"]["id"]

    def status(self, job_id):
        return self.must("GET", f"/v1/adm/jobs/{job_id}")["data"]["status"]

    def wait_end(self, job_id, limit=300):
        end = time.time() + limit
        while time.time() < end:
            status = self.status(job_id)
            if status >= 100:
                return status
            time.sleep(0.2)
        raise RuntimeError(f"job {job_id} did not end within {limit} s")


def replaced(code, subs):
    """The code with each (guide text, test text) replaced, and the guide texts it lacks."""
    missing = [old for old, _ in subs if old not in code]
    for old, new in subs:
        code = code.replace(old, new)
    return code, missing


def log_of(program, job_id):
    return list(cd.example_log(program.job_lines(job_id)))


# Each job: the replacements, its secrets, what to lay out before it runs, how it runs and what
# must hold afterwards. A check returns a list of findings.

def partner_to_s3(servers, work):
    sftp, s3 = servers["sftp"], servers["s3"]
    home = sftp["home"]
    files = {"2026-12-24.csv": "id,amount\n1,100\n2,250\n", "2026-12-25.csv": "id,amount\n3,75\n"}
    subs = [
        ('"sftp.partner.example:22"', json.dumps(sftp["address"])),
        ('sftp.User = "acme";', f'sftp.User = {json.dumps(sftp["user"])};'),
        ('"SHA256:3QnY8vOTmJ3w1EfjqFD0oM2ZpWfUkYl7vWZ1dZLr1Ug"', json.dumps(sftp["sha256"])),
        ('s3.Region = "eu-central-1";',
         f's3.Region = {json.dumps(s3["region"])}; s3.Endpoint = {json.dumps(s3["endpoint"])}; '
         's3.UsePathStyle = true;'),
        ('"AKIAEXAMPLE"', json.dumps(s3["access_key"])),
        ('"/var/tmp/partner-"', json.dumps(work + "/partner-")),
        ('"/outgoing', '"' + home + "/outgoing"),
        ('"/archive/', '"' + home + "/archive/"),
    ]
    secrets = {"partner-sftp-key": sftp["key"], "s3-secret": s3["secret_key"], "upload-pass": "a long upload key"}

    def lay_out():
        os.makedirs(os.path.join(home, "outgoing"))
        os.makedirs(os.path.join(home, "archive"))
        for name, text in files.items():
            with open(os.path.join(home, "outgoing", name), "w") as f:
                f.write(text)
        with open(os.path.join(home, "outgoing", "readme.txt"), "w") as f:
            f.write("not a CSV file\n")

    def check(status, log):
        found = []
        if status != 100:
            found.append(f"ended {status}, not 100 (done)")
        for name, text in files.items():
            if f"INFO moved {name} ({len(text)} bytes)" not in log:
                found.append(f"no line \"moved {name} ({len(text)} bytes)\"")
            if not os.path.exists(os.path.join(home, "archive", name)):
                found.append(f"{name} was not moved to the archive folder")
            stored = [os.path.join(d, n) for d, _, ns in os.walk(s3["dir"]) for n in ns
                      if name in n and "partner" in d and not n.endswith(".json")]
            if not stored:
                found.append(f"{name} is not in the bucket below partner/")
            for p in stored:
                with open(p, "rb") as f:
                    if text.encode() in f.read():
                        found.append(f"{name} is stored in the bucket unencrypted ({p})")
        if sorted(os.listdir(os.path.join(home, "outgoing"))) != ["readme.txt"]:
            found.append("the outgoing folder holds " + ", ".join(sorted(os.listdir(os.path.join(home, "outgoing")))))
        if os.path.exists(work + "/partner-"):
            found.append("the work folder was not removed")
        return found

    return subs, secrets, lay_out, check


def push_report(servers, work):
    ftps = servers["ftps"]
    report = b"%PDF-1.4 the December report\n"
    subs = [
        ('"ftp.example.net:21"', json.dumps(ftps["address"])),
        ('ftp.User = "reports";', 'ftp.User = "anonymous";'),
        ('"/srv/reports', '"' + work + "/reports"),
        ('"/incoming"', '"/pub"'),
    ]
    secrets = {"ftp-reports": "any password"}

    def lay_out():
        os.makedirs(os.path.join(work, "reports"))
        with open(os.path.join(work, "reports", "2026-12.pdf"), "wb") as f:
            f.write(report)

    def check(status, log):
        found = []
        if status != 100:
            found.append(f"ended {status}, not 100 (done)")
        pushed = os.path.join(ftps["files"], "2026-12.pdf.zip")
        if not os.path.exists(pushed):
            return found + ["2026-12.pdf.zip is not on the FTPS server"]
        with zipfile.ZipFile(pushed) as z:
            names = z.namelist()
            if names != ["2026-12.pdf"] or z.read(names[0]) != report:
                found.append(f"the pushed zip holds {names}, not the report")
        with open(pushed, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if f"INFO pushed 2026-12.pdf.zip, sha256 {digest}" not in log:
            found.append(f"no line \"pushed 2026-12.pdf.zip, sha256 {digest}\"")
        return found

    return subs, secrets, lay_out, check


def folder_watcher(servers, work):
    subs = [('"/srv/drop"', '"' + work + '/drop"')]

    def lay_out():
        os.makedirs(os.path.join(work, "drop"))
        os.makedirs(os.path.join(work, "outbox"))

    def check(status, log):
        found = []
        if status != 200:
            found.append(f"ended {status}, not 200 (halted)")
        delivered = sorted(os.listdir(os.path.join(work, "outbox", "in")))
        if not delivered:
            found.append("nothing was delivered to the outbox's /in")
        for name in delivered:
            if f"INFO delivered {name}" not in log:
                found.append(f"no line \"delivered {name}\"")
            if os.path.exists(os.path.join(work, "drop", name)):
                found.append(f"{name} is still in the drop folder")
        return found

    return subs, {}, lay_out, check


JOBS = {"partner-to-s3": partner_to_s3, "push-report": push_report, "folder-watcher": folder_watcher}


def run_partner_or_push(service, name, code, triggers, env):
    script_id = service.script(name, code)
    if name == "push-report":
        # Started as the guide starts it: its own curl line, with an API key.
        key = service.must("POST", "/v1/adm/apikeys", {"description": "reports", "enabled": True})["data"]["_id"]
        line, text = triggers[name]
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], capture_output=True, text=True, timeout=60,
                              env=dict(env, M=service.program.url(""), KEY=key))
        if done.returncode != 0:
            raise RuntimeError(f"the trigger at line {line} failed: {done.stdout}{done.stderr}")
        job_id = json.loads(done.stdout)["data"]["id"]
    else:
        job_id = service.start(script_id)
    return job_id, service.wait_end(job_id)


def run_watcher(service, code, work):
    service.must("POST", "/v1/adm/vfsconfigs", {"name": "outbox", "type": "local", "target": work + "/outbox"})
    job_id = service.start(service.script("folder-watcher", code))
    # Files go on arriving until the watcher has delivered one: it may still be starting when
    # the first comes.
    end, n = time.time() + 240, 0
    inbox = os.path.join(work, "outbox", "in")
    while not (os.path.isdir(inbox) and os.listdir(inbox)):
        if time.time() > end:
            raise RuntimeError("the watcher delivered nothing within 240 s: " + repr(service.program.job_lines(job_id)))
        if service.status(job_id) >= 100:
            break
        if n == 0 or (time.time() - last) > 10:
            n += 1
            path = os.path.join(work, "drop", f"order-{n}.xml")
            with open(path + ".part", "w") as f:
                f.write(f"<order n='{n}'/>\n")
            os.rename(path + ".part", path)
            last = time.time()
        time.sleep(0.2)
    service.must("DELETE", f"/v1/adm/jobs/{job_id}")
    return job_id, service.wait_end(job_id)


def check_guide(docs, movrit, settings, servers_program):
    guide = os.path.join(docs, GUIDE)
    jobs, triggers, findings = worked_blocks(guide)
    for name in sorted(set(JOBS) - set(jobs)):
        findings.append(f"{guide}: no worked job \"{name}\" (```js job={name})")
    for name in sorted(set(jobs) - set(JOBS)):
        findings.append(f"{guide}:{jobs[name][0]}: the check does not know the worked job \"{name}\"")
    if "push-report" in jobs and "push-report" not in triggers:
        findings.append(f"{guide}: no trigger of push-report (```sh trigger=push-report)")
    if findings:
        return cd.fail(findings)
    ran = 0
    with tempfile.TemporaryDirectory(prefix="movrit-guide-") as folder:
        servers_proc = subprocess.Popen([servers_program, BUCKET], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, cwd=folder)
        try:
            first = servers_proc.stdout.readline()
            if not first:
                return cd.fail(["the test servers did not start (movrit_doc_servers)"])
            servers = json.loads(first)
            program = cd.Program(movrit, settings, os.path.join(folder, "movrit"))
            # The FTPS server's certificate is its own: the service trusts it as a system would.
            program.env["SSL_CERT_FILE"] = servers["ftps"]["ca_file"]
            with program.serving():
                service = Service(program)
                service.sign_in()
                for name, make in JOBS.items():
                    line, code = jobs[name]
                    where = f"{guide}:{line} ({name})"
                    work = os.path.join(folder, "work-" + name)
                    os.makedirs(work)
                    subs, secrets, lay_out, check = make(servers, work)
                    code, missing = replaced(code, subs)
                    for text in missing:
                        findings.append(f"{where}: the job no longer holds {text!r}, which the check replaces "
                                        "with its test server's; update the check's table in guide_jobs.py")
                    if missing:
                        continue
                    lay_out()
                    for secret, value in secrets.items():
                        service.secret(secret, value)
                    if name == "folder-watcher":
                        job_id, status = run_watcher(service, code, work)
                    else:
                        job_id, status = run_partner_or_push(service, name, code, triggers, program.env)
                    log = log_of(program, job_id)
                    ran += 1
                    wrong = [f"it logged {entry!r}" for entry in log if entry.startswith(("ERROR", "ENDED"))]
                    wrong += check(status, log)
                    if wrong:
                        findings.append(f"{where}: the job does not do what the guide says:\n  " +
                                        "\n  ".join(wrong) + "\nits log:\n" + "\n".join(log))
        finally:
            servers_proc.stdin.close()
            servers_proc.wait(timeout=60)
    if findings:
        return cd.fail(findings)
    print(f"guide: {ran} worked jobs, each doing what the guide says against sshd, s3rver and vsftpd")
    return 0
