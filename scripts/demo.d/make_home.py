"""Builds the demo home, the backend's configuration and verdicts for scripts/demo.

    make_home.py DEMO BUILD [--home DIR] [--verdicts FILE]
    make_home.py DEMO BUILD --windows PROFILE --program EXE


Without --home, a demo home is made in DEMO/home, and held.json lists what it holds and
what the demo means to happen to each item. With --home DIR, the user's folder is scanned
instead, untouched here, and every candidate gets the answer NONE (so nothing is removed
or uploaded) unless --verdicts names a verdict file of the user's own. With --windows, the demo
home is laid out in the Wine user's profile PROFILE (AppData/Local/Google/Chrome/User Data,
AppData/Roaming/Mozilla/Firefox/Profiles, Downloads) for the Windows program EXE."""
import argparse
import json
import os
import shutil
import subprocess
import time
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("demo")
parser.add_argument("build")
parser.add_argument("--home")
parser.add_argument("--verdicts")
parser.add_argument("--windows")
parser.add_argument("--program")
args = parser.parse_args()
# Where the browsers keep their profiles, relative to the home directory.
if args.windows:
    args.home = None
    chrome_dir = "AppData/Local/Google/Chrome/User Data/Default"
    firefox_dir = "AppData/Roaming/Mozilla/Firefox/Profiles"
else:
    chrome_dir = ".config/google-chrome/Default"
    firefox_dir = ".mozilla/firefox"


def scan_dir(rel):
    """A folder of the configuration, with the separator of the program's system."""
    return rel.replace("/", "\\") if args.windows else rel


demo, build = args.demo, args.build
os.makedirs(os.path.join(demo, "tmp"))
os.makedirs(os.path.join(demo, "files"))
os.makedirs(os.path.join(demo, "bin"))
home = os.path.abspath(args.home or args.windows) if (args.home or args.windows) else os.path.join(demo, "home")
with open(os.path.join(demo, "home_dir"), "w") as f:
    f.write(home)
held = []  # what the demo home holds: {"kind", "path", "name", "fate"}


def exe(name, payload):
    # Enough of a PE shape to look the part; the scanner judges by name and hashes.
    return b"MZ\x90\x00" + name.encode() + b"\x00" * 60 + payload


def make_demo_home():
    downloads = os.path.join(home, "Downloads")
    if os.path.islink(downloads):  # Wine links it to HOME's own Downloads
        os.unlink(downloads)
    os.makedirs(downloads, exist_ok=True)
    files = {
        "setup.exe": exe("setup", b"demo installer " * 200),
        "tool.exe": exe("tool", b"demo tool " * 300),
        "notes.txt": b"not a candidate\n",
    }
    for name, data in files.items():
        with open(os.path.join(downloads, name), "wb") as f:
            f.write(data)
    with zipfile.ZipFile(os.path.join(downloads, "bundle.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bundle/helper.exe", exe("helper", b"zipped helper " * 100))
        z.writestr("bundle/readme.txt", "inside the archive\n")
    held.extend([
        {"kind": "download", "path": "Downloads/setup.exe", "name": "setup.exe",
         "fate": "candidate; the backend answers FETCH: a sample is uploaded"},
        {"kind": "download", "path": "Downloads/tool.exe", "name": "tool.exe",
         "fate": "candidate; the backend answers CLEAN: INFECTED, and left in place "
                 "(designed: cleanup not supported for downloads)"},
        {"kind": "download", "path": "Downloads/bundle.zip", "name": "bundle/helper.exe",
         "fate": "candidate (a member of bundle.zip); the backend answers NONE: dropped"},
        {"kind": "skipped", "path": "Downloads/bundle.zip", "name": "bundle/readme.txt",
         "fate": "skipped: a member that is not *.exe or *.zip"},
        {"kind": "skipped", "path": "Downloads/notes.txt", "name": "notes.txt",
         "fate": "skipped: not *.exe or *.zip"},
    ])

    # A Chrome profile with two extensions: a young one the backend asks to clean (it is
    # removed) and one older than 60 days (reported and left in place).
    profile = os.path.join(home, chrome_dir)
    young = os.path.join(profile, "Extensions", "aaaabbbbccccddddeeeeffffgggghhhh", "2.1_0")
    old = os.path.join(profile, "Extensions", "iiiijjjjkkkkllllmmmmnnnnoooopppp", "3.0_0")
    for d, name in ((young, "Coupon Helper"), (old, "Old Toolbar")):
        os.makedirs(d)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump({"name": name, "version": "1.0", "manifest_version": 3}, f)
        with open(os.path.join(d, "background.js"), "w") as f:
            f.write("// " + name + "\n")
    prefs = {"extensions": {"settings": {
        "aaaabbbbccccddddeeeeffffgggghhhh": {"path": "aaaabbbbccccddddeeeeffffgggghhhh/2.1_0", "from_webstore": False,
                                             "was_installed_by_default": False, "install_time": "13350000000000000",
                                             "manifest": {"name": "Coupon Helper", "description": "Saves you money"}},
        "iiiijjjjkkkkllllmmmmnnnnoooopppp": {"path": "iiiijjjjkkkkllllmmmmnnnnoooopppp/3.0_0", "from_webstore": True,
                                             "was_installed_by_default": False, "install_time": "13300000000000000",
                                             "manifest": {"name": "Old Toolbar", "description": "Searches things"}},
    }}}
    with open(os.path.join(profile, "Preferences"), "w") as f:
        json.dump(prefs, f)
    ninety_days_ago = time.time() - 90 * 86400
    os.utime(old, (ninety_days_ago, ninety_days_ago))
    rel = os.path.relpath
    held.extend([
        {"kind": "extension", "path": rel(young, home), "name": "Coupon Helper",
         "fate": "Chrome extension, installed today; the backend answers CLEAN: removed, CLEANED"},
        {"kind": "extension", "path": rel(old, home), "name": "Old Toolbar",
         "fate": "Chrome extension, dated 90 days ago; the backend answers CLEAN: INFECTED, "
                 "and kept (designed: older than 60 days: kept)"},
        {"kind": "skipped", "path": chrome_dir + "/Secure Preferences", "name": "",
         "fate": "absent: skipped without a word (a profile may have only Preferences)"},
    ])

    # A Firefox profile with one packed extension.
    ff = os.path.join(home, firefox_dir, "demo.default", "extensions")
    os.makedirs(ff)
    rdf = """<?xml version="1.0" encoding="UTF-8"?>
<RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:em="http://www.mozilla.org/2004/em-rdf#">
  <Description about="urn:mozilla:install-manifest">
    <em:id>tabs@demo.example</em:id><em:name>Tab Sorter</em:name><em:version>2.0</em:version>
    <em:creator>Demo</em:creator><em:developer>Ann</em:developer><em:developer>Bo</em:developer>
  </Description>
</RDF>
"""
    with zipfile.ZipFile(os.path.join(ff, "tabs@demo.example.xpi"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("install.rdf", rdf)
        z.writestr("chrome/content/sorter.js", "// sorts tabs\n")
    held.append({"kind": "extension", "path": rel(os.path.join(ff, "tabs@demo.example.xpi"), home),
                 "name": "Tab Sorter", "fate": "Firefox extension; the backend answers NONE: dropped"})


if not args.home:
    make_demo_home()

config = {
    "local_server_port": 47811,
    "timeout_sec": 60,
    "user_token_wait_time_sec": 20,
    "chrome": {"scan_dirs": [scan_dir(chrome_dir)], "max_file_size": 50 * 1024 * 1024},
    "firefox": {"scan_dirs": [scan_dir(firefox_dir)], "scan_file_types": ["*.xpi", "*.rdf"],
                "max_file_size": 50 * 1024 * 1024},
    "recent_downloads": {"scan_dirs": ["Downloads"], "scan_file_types": ["*.exe", "*.zip"],
                         "max_file_size": 50 * 1024 * 1024},
}
demo_verdicts = {
    "rules": [
        {"file_name": "setup.exe", "action": "FETCH", "qzid": 1001},
        {"file_name": "tool.exe", "action": "CLEAN", "qzid": 1002},
        {"file_name": "2.1_0", "action": "CLEAN", "qzid": 2001},
        {"file_name": "3.0_0", "action": "CLEAN", "qzid": 2002},
    ],
}
if args.verdicts:
    # The user's own verdicts: taken as they are (the backend checks them at start).
    with open(args.verdicts) as f:
        verdicts = json.load(f)
    if isinstance(verdicts, list):
        verdicts = {"rules": verdicts}
elif args.home:
    # A folder of the user's: every candidate is answered NONE, so nothing is removed or uploaded.
    verdicts = {"rules": []}
else:
    verdicts = demo_verdicts

# The user's scan session names an external scanner that the backend serves: a small
# script, signed with the development code-signing key, that writes down its arguments.
script = os.path.join(demo, "extscan.sh")
with open(script, "w") as f:
    f.write("#!/bin/sh\n# The demo's external scanner: records the arguments it was given.\n"
            f"printf '%s\\n' \"$@\" > '{os.path.join(demo, 'ext_args.txt')}'\n"
            # The signature is appended to the file: the shell must stop before it.
            "exit 0\n")
subprocess.run([os.path.join(build, "qz_sign"), "--in", script, "--out", os.path.join(demo, "files", "extscan.bin")],
               check=True)
# The Windows program runs only an Authenticode-signed external scanner: its session names none.
verdicts.setdefault("sessions", {}).setdefault("4711", {"locale": "en US", "scanner_type": "QZExtScan",
    "scanner_url": "" if args.windows else "{base}/files/extscan.bin",
    "attack_id": "demo-attack-17", "is_sampling_phase": True, "scan_states": ["FINISH"]})

with open(os.path.join(demo, "config.json"), "w") as f:
    json.dump(config, f, indent=2)
with open(os.path.join(demo, "verdicts.json"), "w") as f:
    json.dump(verdicts, f, indent=2)
with open(os.path.join(demo, "held.json"), "w") as f:
    json.dump(held, f, indent=2)

# The page: it hands over this user token through the loopback server.
with open(os.path.join(demo, "page.json"), "w") as f:
    json.dump({"port": config["local_server_port"], "token": "4711"}, f)

# The program file as a user would have downloaded it.
program = "qz_scanner.exe" if args.windows else "qz_scanner"
shutil.copy(args.program or os.path.join(build, "qz_scanner"), os.path.join(demo, "bin", program))
with open(os.path.join(demo, "program_name"), "w") as f:
    f.write(program)
