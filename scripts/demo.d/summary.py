"""Prints what the development backend received during the demo run."""
import json
import os
import subprocess
import sys

demo, build, status, start, end = sys.argv[1:6]
dump = json.loads(subprocess.run([os.path.join(build, "qz_devbackend"), "--db", os.path.join(demo, "backend.sqlite"),
                                  "--dump", "--json"], check=True, capture_output=True, text=True).stdout)
out = open(os.path.join(demo, "scanner.out")).read() + open(os.path.join(demo, "scanner.err")).read()

print()
print("== what happened")
print(f"qz_scanner exited with status {status} after {float(end) - float(start):.1f} s; "
      f"it wrote {len(out)} bytes to stdout/stderr (the delivered configuration logs nothing)")
leftover = [n for n in os.listdir(os.path.join(demo, "tmp")) if n.startswith("QZScanner_")]
print("temporary working directory:", "left behind: " + ", ".join(leftover) if leftover else "removed")
print()
print(f"reports received by the backend ({len(dump['reports'])}, in order):")
for r in dump["reports"]:
    data = r.get("data")
    line = f"  {r['seq']:>3}  {r['report_type']:<22}"
    if r["report_type"] in ("SCANNER_DATA", "SCANNER_SAMPLE_UPLOAD") and isinstance(data, dict):
        line += f" {data.get('ResultType', ''):<17} {data.get('EventType', ''):<16} {data.get('FileName') or data.get('Name', '')}"
        ans = r.get("answer")
        if r["report_type"] == "SCANNER_DATA" and ans and data.get("EventType") == "DISCOVERED":
            line += f"  -> {ans['action']}" + (f" (qzid {ans['qzid']})" if ans["qzid"] not in ("0", 0) else "")
    elif r["report_type"] == "SCANNER_ERROR" and isinstance(data, dict):
        line += " " + str(data.get("Error"))
    elif r["report_type"] == "SCANNER_STATS" and isinstance(data, dict):
        stats = data.get("ScannerStats") or {}
        line += " " + ", ".join(f"{k}: found {v.get('TotalFound')}, cleaned {v.get('Cleaned')}" for k, v in sorted(stats.items()))
        if "UserTokenSource" in data:
            line += f"; token source {data['UserTokenSource']}"
    if r.get("user_token"):
        line += f"  [user token {r['user_token']}]"
    print(line)
print()
print(f"verdicts ({len(dump['verdicts'])}):")
for v in dump["verdicts"]:
    print(f"  {v['file_name'] or '?':<28} {v['action']:<6} qzid {v['qzid']}  md5 {v['md5']}")
print()
print(f"samples uploaded ({len(dump['samples'])}):")
for s in dump["samples"]:
    print(f"  {s['file_name']:<28} {s['size']} bytes gzip, content md5 {s['content_md5']}")
if dump.get("session_queries"):
    print()
    print(f"scan-session queries ({len(dump['session_queries'])}):")
    for q in dump["session_queries"]:
        print(f"  fields={q['fields']}  -> {q['status']} {q.get('scan_state') or ''}")

print()
print("extensions on disk after the run:")
home = os.path.join(demo, "home")
for label, path in (("young Chrome extension (cleaned)", ".config/google-chrome/Default/Extensions/aaaabbbbccccddddeeeeffffgggghhhh/2.1_0"),
                    ("old Chrome extension (kept)", ".config/google-chrome/Default/Extensions/iiiijjjjkkkkllllmmmmnnnnoooopppp/3.0_0"),
                    ("Firefox extension", ".mozilla/firefox/demo.default/extensions/tabs@demo.example.xpi")):
    print(f"  {label:<34} {'present' if os.path.exists(os.path.join(home, path)) else 'removed'}")

page_log = os.path.join(demo, "page.jsonl")
if os.path.exists(page_log):
    print()
    print("what the page saw:")
    for line in open(page_log):
        e = json.loads(line)
        a = e["answer"]
        if e["step"] == "status" and isinstance(a, dict):
            results = a.get("Results") or []
            print(f"  /status    {a.get('ScannerStatus')}, {len(results)} result(s)")
            for r in results:
                print(f"               {r['Type']:<17} {r['InfectionStatus'] or '-':<9} qzid {r['QZID']:<5} {r['Name']}")
        else:
            print(f"  /{e['step']:<9} {json.dumps(a)}")

args_file = os.path.join(demo, "ext_args.txt")
print()
if os.path.exists(args_file):
    print("the external scanner ran with these arguments (the token masked):")
    for a in open(args_file).read().splitlines():
        if a.startswith("/token="):
            a = "/token=" + "*" * len(a[len("/token="):])
        print("  " + a)
else:
    print("the external scanner did not run")
