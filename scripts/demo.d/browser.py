"""Plays the checkpoint page for `scripts/demo --browser` with the real page in headless
Chromium: the page the development backend serves finds the scanner, hands over the token
and shows the scan. Writes what the page showed to browser.txt in the demo folder and the
final page as a screenshot into the build tree."""
import json
import os
import re
import subprocess
import sys

demo, build = sys.argv[1], sys.argv[2]
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
settings_h = open(os.path.join(build, "generated", "qz_build_settings.h")).read()
origin = re.search(r'kPageOrigin = "([^"]*)"', settings_h).group(1)
host = re.search(r'kLoopbackHost = "([^"]*)"', settings_h).group(1)
page = json.load(open(os.path.join(demo, "page.json")))
screenshot = os.path.join(build, "demo_checkpoint_page.png")
settings = {
    "chromium": "/usr/bin/chromium",
    "userDataDir": os.path.join(demo, "browser-profile"),
    "certs": [os.path.join(build, "dev", "backend.crt"), os.path.join(build, "dev", "loopback.crt")],
    "pageURL": origin + "/",
    "loopbackBase": f"https://{host}:{page['port']}",
    "screenshot": screenshot,
    "timeoutMs": 120000,
}
with open(os.path.join(demo, "browser.json"), "w") as f:
    json.dump(settings, f)
driver = subprocess.run(["node", os.path.join(root, "tests", "browser", "checkpoint_driver.mjs"),
                         os.path.join(demo, "browser.json")], capture_output=True, text=True)
done = {}
for line in driver.stdout.splitlines():
    record = json.loads(line)
    if record.get("event") == "done":
        done = record

out = ["", f"== the checkpoint page in headless Chromium ({settings['pageURL']})"]
final = done.get("final")
if final:
    out.append(f"  connect: {final['connection']['text']}")
    out.append(f"  scan:    {final['scan']['text']}")
    for r in final["rows"]:
        out.append(f"           {r['Type']:<17} {r['InfectionStatus'] or '-':<9} qzid {r['QZID']:<5} {r['Name']}")
    if final["summary"]:
        out.append(f"  summary: {final['summary']['text']}")
    out.append(f"  end:     {final['conversation']['text']}")
    asked = [n["method"] + " " + n["url"].split("?")[0] + " -> " + str(n.get("status", n.get("failed")))
             for n in done.get("network", []) if n.get("status")]
    out.append(f"  the page's requests to the scanner that were answered: {len(asked)}, the first and last:")
    out += ["           " + a for a in asked[:2] + asked[-2:]]
else:
    out.append("  the page did not get to the end: " + str(done.get("error") or driver.stderr.strip()[-2000:]))
if os.path.exists(screenshot):
    out.append(f"  screenshot of the final page: {screenshot}")
with open(os.path.join(demo, "browser.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
sys.exit(0 if done.get("ok") else 1)
