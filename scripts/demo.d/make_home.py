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
    edge_dir = "AppData/Local/Microsoft/Edge/User Data"
    webext_dir = firefox_dir
else:
    chrome_dir = ".config/google-chrome/Default"
    firefox_dir = ".mozilla/firefox"
    edge_dir = ".config/microsoft-edge"
    webext_dir = ".config/mozilla/firefox"


def scan_dir(rel):
    """A folder of the configuration, with the separator of the program's system."""
    return rel.replace("/", "\\") if args.windows else rel


def as_program_path(path):
    """An absolute path below the home as the program sees it (the Wine profile is C:\\users\\<user>)."""
    if not args.windows:
        return path
    return "C:\\users\\" + os.path.basename(home) + "\\" + os.path.relpath(path, home).replace("/", "\\")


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

    # What current browsers keep besides: a second Chrome profile listed in Local State (found
    # without being configured), an extension loaded unpacked from a folder of the user's (its
    # preference entry has no manifest: the name comes from the folder's manifest.json and its
    # _locales), an Edge profile, and a Firefox WebExtension (manifest.json, no install.rdf).
    chrome = os.path.dirname(profile)
    with open(os.path.join(chrome, "Local State"), "w") as f:
        json.dump({"profile": {"info_cache": {"Default": {"name": "Person 1"}, "Profile 1": {"name": "Work"}}}}, f)
    unpacked = os.path.join(home, "Projects", "page-helper")
    os.makedirs(os.path.join(unpacked, "_locales", "en"))
    with open(os.path.join(unpacked, "manifest.json"), "w") as f:
        json.dump({"manifest_version": 3, "name": "__MSG_appName__", "description": "__MSG_appDesc__",
                   "version": "0.4", "default_locale": "en", "permissions": ["tabs", "scripting"],
                   "host_permissions": ["<all_urls>"]}, f)
    with open(os.path.join(unpacked, "_locales", "en", "messages.json"), "w") as f:
        json.dump({"appName": {"message": "Page Helper"}, "appDesc": {"message": "Changes every page"}}, f)
    work = os.path.join(chrome, "Profile 1")
    work_ext = os.path.join(work, "Extensions", "qqqqrrrrssssttttuuuuvvvvwwwwxxxx", "1.2_0")
    os.makedirs(work_ext)
    with open(os.path.join(work_ext, "manifest.json"), "w") as f:
        json.dump({"name": "Price Watch", "version": "1.2", "manifest_version": 3}, f)
    with open(os.path.join(work, "Preferences"), "w") as f:
        json.dump({"extensions": {"settings": {
            "qqqqrrrrssssttttuuuuvvvvwwwwxxxx": {"path": "qqqqrrrrssssttttuuuuvvvvwwwwxxxx/1.2_0", "location": 1,
                                                 "manifest": {"name": "Price Watch", "description": "Watches prices"}},
            "kkkkllllmmmmnnnnooooppppaaaabbbb": {"path": as_program_path(unpacked), "location": 8},
        }}}, f)
    edge = os.path.join(home, edge_dir)
    edge_ext = os.path.join(edge, "Default", "Extensions", "ccccddddeeeeffffgggghhhhiiiijjjj", "5.0_0")
    os.makedirs(edge_ext)
    with open(os.path.join(edge_ext, "manifest.json"), "w") as f:
        json.dump({"name": "Shopping Buddy", "version": "5.0", "manifest_version": 3}, f)
    with open(os.path.join(edge, "Local State"), "w") as f:
        json.dump({"profile": {"info_cache": {"Default": {"name": "Profile 1"}}}}, f)
    with open(os.path.join(edge, "Default", "Preferences"), "w") as f:
        json.dump({"extensions": {"settings": {
            "ccccddddeeeeffffgggghhhhiiiijjjj": {"path": "ccccddddeeeeffffgggghhhhiiiijjjj/5.0_0", "location": 1,
                                                 "manifest": {"name": "Shopping Buddy", "description": "Compares"}},
        }}}, f)
    webext = os.path.join(home, webext_dir, "abcd1234.default-esr", "extensions",
                          "reader@demo.example.xpi")
    os.makedirs(os.path.dirname(webext))
    with zipfile.ZipFile(webext, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps({
            "manifest_version": 2, "name": "__MSG_extensionName__", "version": "1.5", "default_locale": "en",
            "author": "Demo", "homepage_url": "https://reader.demo.example/",
            "browser_specific_settings": {"gecko": {"id": "reader@demo.example"}}}))
        z.writestr("_locales/en/messages.json", json.dumps({"extensionName": {"message": "Reader View Plus"}}))
        z.writestr("background.js", "// reads\n")
    held.extend([
        {"kind": "extension", "path": rel(work_ext, home), "name": "Price Watch",
         "fate": "Chrome extension of a second profile, listed in Local State only; the backend answers CLEAN: "
                 "removed, CLEANED"},
        {"kind": "extension", "path": rel(unpacked, home), "name": "Page Helper",
         "fate": "Chrome extension loaded unpacked, named by its _locales; the backend answers CLEAN: INFECTED, "
                 "and left in place (designed: not inside a profile's Extensions folder)"},
        {"kind": "extension", "path": rel(edge_ext, home), "name": "Shopping Buddy",
         "fate": "Edge extension; the backend answers FETCH: a sample is uploaded"},
        {"kind": "extension", "path": rel(webext, home), "name": "Reader View Plus",
         "fate": "Firefox WebExtension, named by its _locales; the backend answers CLEAN: removed, CLEANED"},
    ])


if not args.home:
    make_demo_home()

# The browsers' folders below the home directory, on Linux and on Windows: the user-data folders
# of the Chrome family (every profile their Local State lists is scanned), Opera's profile
# folder and the folders of Firefox's profiles. A folder that does not exist is passed over
# without a word (that browser is not installed), so one list serves both systems.
chrome_dirs = [
    ".config/google-chrome", ".config/microsoft-edge", ".config/BraveSoftware/Brave-Browser", ".config/vivaldi",
    ".config/chromium", ".config/opera",
    "AppData/Local/Google/Chrome/User Data", "AppData/Local/Microsoft/Edge/User Data",
    "AppData/Local/BraveSoftware/Brave-Browser/User Data", "AppData/Local/Vivaldi/User Data",
    "AppData/Local/Chromium/User Data", "AppData/Roaming/Opera Software/Opera Stable",
]
firefox_dirs = [".mozilla/firefox", ".config/mozilla/firefox", "AppData/Roaming/Mozilla/Firefox/Profiles"]
config = {
    "local_server_port": 47811,
    "timeout_sec": 60,
    "user_token_wait_time_sec": 20,
    "chrome": {"scan_dirs": [scan_dir(d) for d in chrome_dirs], "max_file_size": 50 * 1024 * 1024},
    "firefox": {"scan_dirs": [scan_dir(d) for d in firefox_dirs], "scan_file_types": ["*.xpi", "*.rdf"],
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
        {"file_name": "1.2_0", "action": "CLEAN", "qzid": 2003},
        {"file_name": "page-helper", "action": "CLEAN", "qzid": 2004},
        {"file_name": "5.0_0", "action": "FETCH", "qzid": 2005},
        {"file_name": "reader@demo.example.xpi", "action": "CLEAN", "qzid": 2006},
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

# The user's scan session names an external scanner that the backend serves, signed with the
# development code-signing key, that writes down its arguments: for the Linux program a small
# script, for the Windows program a small Windows program with an Authenticode signature.
args_file = os.path.join(demo, "ext_args.txt")
served = os.path.join(demo, "files", "extscan.bin")
if args.windows:
    source = os.path.join(demo, "extscan.c")
    with open(source, "w") as f:
        # Wine's drive Z: is the Linux root.
        f.write("/* The demo's external scanner: records the arguments it was given. */\n"
                "#include <stdio.h>\n"
                "int main(int argc, char** argv) {\n"
                f"  FILE* f = fopen({json.dumps('Z:' + args_file.replace('/', chr(92)))}, \"w\");\n"
                "  if (!f) return 1;\n"
                "  for (int i = 1; i < argc; ++i) fprintf(f, \"%s\\n\", argv[i]);\n"
                "  return fclose(f) == 0 ? 0 : 1;\n"
                "}\n")
    unsigned_exe = os.path.join(demo, "extscan.exe")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-s", "-o", unsigned_exe, source], check=True)
    # Signed as a maker signs: the signer's certificate and its issuer, SHA-256.
    dev = os.path.join(os.path.dirname(args.program), "dev")  # the Windows tree's, whose roots the program holds
    chain = os.path.join(demo, "extscan-chain.pem")
    with open(chain, "w") as f:
        for name in ("codesign.crt", "codesign_ca.crt"):
            f.write(open(os.path.join(dev, name)).read())
    subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", os.path.join(dev, "codesign.key"),
                    "-h", "sha256", "-n", "QZ demo external scanner", "-in", unsigned_exe, "-out", served],
                   check=True, stdout=subprocess.DEVNULL)
else:
    script = os.path.join(demo, "extscan.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n# The demo's external scanner: records the arguments it was given.\n"
                f"printf '%s\\n' \"$@\" > '{args_file}'\n"
                # The signature is appended to the file: the shell must stop before it.
                "exit 0\n")
    subprocess.run([os.path.join(build, "qz_sign"), "--in", script, "--out", served], check=True)
verdicts.setdefault("sessions", {}).setdefault("4711", {"locale": "en US", "scanner_type": "QZExtScan",
    "scanner_url": "{base}/files/extscan.bin",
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
