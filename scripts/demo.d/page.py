"""Plays the checkpoint page for scripts/demo: identifies the scanner on its loopback
server, hands over the user token and polls the status until the scan is over. Writes
what it saw to page.jsonl in the demo folder.

A poll that finds the scan complete is what lets the scanner exit; the page stops polling
there. It calls /complete only to end the conversation early, when the scan has not
completed within its patience or has failed: each release after the first is an error of the scanner's
("Panic: ..."), so a page that polls on, or calls /complete after a complete status,
causes one."""
import json
import os
import re
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

demo, build = sys.argv[1], sys.argv[2]
page = json.load(open(os.path.join(demo, "page.json")))
settings = open(os.path.join(build, "generated", "qz_build_settings.h")).read()
host = re.search(r'kLoopbackHost = "([^"]*)"', settings).group(1)
origin = re.search(r'kPageOrigin = "([^"]*)"', settings).group(1)
base = f"https://{host}:{page['port']}"
tls = ssl.create_default_context(cafile=os.path.join(build, "dev", "ca.crt"))
log = open(os.path.join(demo, "page.jsonl"), "w")


def call(path, form=None):
    data = urllib.parse.urlencode(form).encode() if form else None
    req = urllib.request.Request(base + path, data=data, headers={"Origin": origin})
    with urllib.request.urlopen(req, context=tls, timeout=40) as r:
        return r.status, json.loads(r.read().decode())


def note(step, status, answer):
    log.write(json.dumps({"t": round(time.time(), 3), "step": step, "status": status, "answer": answer}) + "\n")
    log.flush()


deadline = time.time() + 30
while True:
    try:
        status, answer = call("/identify?wait_time=1250")
        note("identify", status, answer)
        break
    except (urllib.error.URLError, ConnectionError, OSError):
        if time.time() > deadline:
            note("identify", 0, "the scanner never answered")
            sys.exit(1)
        time.sleep(0.2)

note("token", *call("/token", {"token": page["token"]}))
deadline = time.time() + 300
last = None
finished = False
while time.time() < deadline:
    status, answer = call("/status")
    if answer != last:
        note("status", status, answer)
        last = answer
    if answer.get("ScannerStatus") == "SCANNER_STATUS_COMPLETE":
        finished = True
        break
    if answer.get("ScannerStatus") == "SCANNER_STATUS_ERROR":
        break  # a poll in error releases nothing: end the conversation

    time.sleep(0.5)
if not finished:
    # Out of patience, or the scan failed: end the conversation early.
    try:
        note("complete", *call("/complete"))
    except (urllib.error.URLError, ConnectionError, OSError):
        note("complete", 0, "the scanner had already exited")
