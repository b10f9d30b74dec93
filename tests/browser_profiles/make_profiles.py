"""Makes browser profiles with the real browsers, for the tests that scan what a browser wrote.

    make_profiles.py OUT [--reuse]

Builds Manifest V3 test extensions (localised names through _locales and __MSG_ values) and
WebExtension add-ons, and lets Debian's Chromium and Firefox ESR install them the way they
install them for a user. Nothing here writes a browser's preference file or extensions.json:
the browsers do.

OUT/home is a home directory as the browsers left it:
  .config/chromium                Chromium's user-data folder: "Default" with an extension loaded
                                  unpacked (--load-extension) and a packed one that Chromium
                                  copied into Extensions/<id>/<version> from a CRX offered as an
                                  external extension; "Profile 1" with another unpacked one and
                                  the same packed one; both listed in "Local State"
  .config/mozilla/firefox/qz.default  a Firefox profile with two side-loaded .xpi add-ons that
                                  Firefox accepted, and extensions.json listing them active
  .mozilla/extensions/{ec8030f7-...}/outside@tests.example.xpi  an add-on installed for the
                                  user outside the profile, which extensions.json lists too
Everything is then dated 90 days back (times only): the tests answer CLEAN, and an install that
old is reported infected and left in place. OUT/src holds the sources: the unpacked extensions' folders, the packed one's CRX and key.
OUT/built.json names what was built: each extension's folder or archive and the name its
manifest resolves to. OUT/ready is written last; OUT/skipped instead, with the reason, when a
browser or xvfb-run is missing.

The external-extension file that offers the CRX applies to every Chromium profile on the
machine: it is removed when the start that installs from it ends, whatever happens.
With --reuse, profiles that are ready already are kept (the Windows stage reuses the Linux
stage's). Each browser start takes a few seconds to about twenty.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

CHROMIUM = os.environ.get("QZ_CHROMIUM") or "/usr/bin/chromium"
FIREFOX = os.environ.get("QZ_FIREFOX") or "/usr/bin/firefox-esr"
XVFB_RUN = "/usr/bin/xvfb-run"
# Debian's Chromium reads external extensions from here (one <id>.json per extension).
EXTERNAL_DIR = "/usr/lib/chromium/extensions"
FIREFOX_APP_ID = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}"
START_LIMIT = 90  # seconds for one browser start to write what it installed

out = os.path.abspath(sys.argv[1])
reuse = "--reuse" in sys.argv[2:]
home = os.path.join(out, "home")
src = os.path.join(out, "src")


def log(text):
    print("make_profiles: " + text, flush=True)


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def chrome_extension(folder, manifest, messages):
    """An extension folder: its manifest, a service worker and its default locale's messages."""
    write_json(os.path.join(folder, "manifest.json"), manifest)
    with open(os.path.join(folder, "worker.js"), "w") as f:
        f.write("// " + folder + "\n")
    write_json(os.path.join(folder, "_locales", manifest["default_locale"], "messages.json"), messages)


def crx_id(pem):
    """The id Chromium gives the extension signed with `pem`: the first 128 bits of the SHA-256
    of its public key, each hex digit written as a letter a..p."""
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])


def xpi(path, manifest, messages=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("background.js", "// " + manifest["name"] + "\n")
        if messages:
            z.writestr("_locales/" + manifest["default_locale"] + "/messages.json", json.dumps(messages))


class Browser:
    """A browser start in a process group of its own, ended with SIGTERM (the browsers write
    their state then) and killed if it does not end."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def wait_for(self, done, what):
        deadline = time.time() + START_LIMIT
        while time.time() < deadline:
            if done():
                return
            if self.proc.poll() is not None:
                raise RuntimeError(what + ": the browser ended before it got there")
            time.sleep(0.5)
        raise RuntimeError(what + f": not there after {START_LIMIT} s")

    def end(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass


def chromium_start(user_data, profile, unpacked, wanted, offer=None):
    """One Chromium start on `profile` of `user_data` with `unpacked` loaded, until its
    Preferences list every id of `wanted`; `offer`: (id, crx, version) offered as an external
    extension for this start only."""
    external = None
    made_dir = False
    browser = None
    try:
        if offer:
            ext_id, crx, version = offer
            if not os.path.isdir(EXTERNAL_DIR):
                os.makedirs(EXTERNAL_DIR)
                made_dir = True
            external = os.path.join(EXTERNAL_DIR, ext_id + ".json")
            write_json(external, {"external_crx": crx, "external_version": version})
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        browser = Browser([XVFB_RUN, "-a", CHROMIUM, "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--no-default-browser-check", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--password-store=basic",
                           "--user-data-dir=" + user_data, "--profile-directory=" + profile,
                           "--load-extension=" + unpacked, "about:blank"], env)
        prefs = os.path.join(user_data, profile, "Preferences")

        def installed():
            p = read_json(prefs) or {}
            settings = p.get("extensions", {}).get("settings", {})
            return all(i in settings for i in wanted)

        browser.wait_for(installed, f"Chromium's {profile} installing {', '.join(wanted)}")
        time.sleep(2)  # the browser finishes its own writes
    finally:
        if browser:
            browser.end()
        if external and os.path.exists(external):
            os.remove(external)
        if made_dir:
            shutil.rmtree(EXTERNAL_DIR, ignore_errors=True)


def make_chromium(built):
    user_data = os.path.join(home, ".config", "chromium")
    one = os.path.join(src, "unpacked-coupons")
    chrome_extension(one, {"manifest_version": 3, "name": "__MSG_extName__", "description": "__MSG_extDescription__",
                           "version": "1.4.2", "default_locale": "en", "homepage_url": "https://coupons.example.test/",
                           "permissions": ["storage", "tabs"], "host_permissions": ["https://*.shop.example.test/*"],
                           "background": {"service_worker": "worker.js"}},
                     # Chromium matches message names without regard to case.
                     {"extname": {"message": "Coupon Finder (unpacked)"},
                      "extDescription": {"message": "Finds coupons"}})
    two = os.path.join(src, "unpacked-weather")
    chrome_extension(two, {"manifest_version": 3, "name": "__MSG_name__", "version": "0.3.0", "default_locale": "de",
                           "description": "Wetter"},
                     {"name": {"message": "Wetterbericht"}})
    packed = os.path.join(src, "packed-tabs")
    chrome_extension(packed, {"manifest_version": 3, "name": "__MSG_appName__", "description": "__MSG_appDesc__",
                              "version": "2.0.1", "default_locale": "en", "permissions": ["storage"],
                              "host_permissions": ["https://*.example.test/*"]},
                     {"appName": {"message": "Tab Keeper"}, "appDesc": {"message": "Keeps tabs"}})
    subprocess.run([CHROMIUM, "--no-sandbox", "--headless=new", "--disable-gpu", "--pack-extension=" + packed],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, HOME=home))
    packed_id = crx_id(packed + ".pem")
    offer = (packed_id, packed + ".crx", "2.0.1")
    log("Chromium: Default, an unpacked and a packed extension")
    chromium_start(user_data, "Default", one, [packed_id], offer)
    log("Chromium: Profile 1, another unpacked one and the packed one")
    chromium_start(user_data, "Profile 1", two, [packed_id], offer)
    # The unpacked ones are known by their folder (their id comes from its path).
    for profile in ("Default", "Profile 1"):
        settings = read_json(os.path.join(user_data, profile, "Preferences"))["extensions"]["settings"]
        folders = {e.get("path") for e in settings.values()}
        want = one if profile == "Default" else two
        if want not in folders:
            raise RuntimeError(f"Chromium's {profile} did not load {want}")
    built["chromium"] = {"user_data": ".config/chromium", "profiles": ["Default", "Profile 1"],
                         "unpacked": {one: "Coupon Finder (unpacked)", two: "Wetterbericht"},
                         "packed": {packed_id: "Tab Keeper"}}


def make_firefox(built):
    profile = os.path.join(home, ".config", "mozilla", "firefox", "qz.default")
    env = dict(os.environ, HOME=home)
    env.pop("DISPLAY", None)
    subprocess.run([FIREFOX, "-headless", "-CreateProfile", "qz " + profile], check=True, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    addons = {
        "sorter@tests.example": ("Localised Tab Sorter",
                                 {"manifest_version": 3, "name": "__MSG_addonName__", "version": "3.1",
                                  "default_locale": "en", "description": "__MSG_addonDesc__", "author": "QZ Tests",
                                  "homepage_url": "https://sorter.example.test/",
                                  "browser_specific_settings": {"gecko": {"id": "sorter@tests.example"}},
                                  "background": {"scripts": ["background.js"]}},
                                 {"AddonName": {"message": "Localised Tab Sorter"},
                                  "addonDesc": {"message": "Sorts tabs"}}),
        "{8d3c1a52-7f7e-4b0e-9c57-2f4a3e1b6d10}": ("Plain Notes",
                                                   {"manifest_version": 3, "name": "Plain Notes", "version": "0.9",
                                                    "browser_specific_settings": {
                                                        "gecko": {"id": "{8d3c1a52-7f7e-4b0e-9c57-2f4a3e1b6d10}"}},
                                                    "background": {"scripts": ["background.js"]}}, None),
    }
    files = {}
    for addon_id, (name, manifest, messages) in addons.items():
        path = os.path.join(profile, "extensions", addon_id + ".xpi")
        xpi(path, manifest, messages)
        files[path] = (addon_id, name)
    outside = os.path.join(home, ".mozilla", "extensions", FIREFOX_APP_ID, "outside@tests.example.xpi")
    xpi(outside, {"manifest_version": 2, "name": "Outside Helper", "version": "1.0",
                  "applications": {"gecko": {"id": "outside@tests.example"}}})
    files[outside] = ("outside@tests.example", "Outside Helper")
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write('user_pref("xpinstall.signatures.required", false);\n'
                'user_pref("extensions.autoDisableScopes", 0);\n'
                'user_pref("extensions.startupScanScopes", 15);\n')
    log("Firefox: two side-loaded add-ons and one installed for the user")
    browser = Browser([FIREFOX, "-headless", "-no-remote", "-profile", profile, "about:blank"], env)
    try:
        def accepted():
            listed = read_json(os.path.join(profile, "extensions.json")) or {}
            active = {a.get("id") for a in listed.get("addons", []) if a.get("active")}
            return all(i in active for i, _ in files.values())

        browser.wait_for(accepted, "Firefox accepting the add-ons")
        time.sleep(1)
    finally:
        browser.end()
    built["firefox"] = {"profiles": [".config/mozilla/firefox/qz.default"],
                        "addons": {path: {"id": i, "name": n} for path, (i, n) in files.items()}}


def remove_stale_offers():
    """External-extension files of an earlier run into OUT that was killed before it could
    remove them (they offer a CRX from OUT/src)."""
    if not os.path.isdir(EXTERNAL_DIR):
        return
    removed = False
    for name in os.listdir(EXTERNAL_DIR):
        offer = read_json(os.path.join(EXTERNAL_DIR, name))
        if isinstance(offer, dict) and str(offer.get("external_crx", "")).startswith(src + os.sep):
            os.remove(os.path.join(EXTERNAL_DIR, name))
            removed = True
            log("removed a stale external-extension file " + name)
    if removed and not os.listdir(EXTERNAL_DIR):
        os.rmdir(EXTERNAL_DIR)  # the folder came with that file (Debian's package has none)


def date_back(top, days=90):
    """Dates every file and folder below `top` `days` back, their order kept: an install older
    than the scanner removes (the tests answer CLEAN and the files stay). Only the times change."""
    shift = days * 86400
    for parent, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(parent, name)
            st = os.lstat(path)
            if not os.path.islink(path):
                os.utime(path, (st.st_atime - shift, st.st_mtime - shift))
    st = os.stat(top)
    os.utime(top, (st.st_atime - shift, st.st_mtime - shift))


def main():
    if reuse and os.path.exists(os.path.join(out, "ready")):
        log("reusing the profiles in " + out)
        return 0
    remove_stale_offers()
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    missing = [p for p in (CHROMIUM, FIREFOX, XVFB_RUN) if not os.access(p, os.X_OK)]
    if missing:
        with open(os.path.join(out, "skipped"), "w") as f:
            f.write("not installed: " + ", ".join(missing) + " (scripts/install-deps installs them)\n")
        log("skipped: " + ", ".join(missing) + " not installed")
        return 0
    if not os.access(os.path.dirname(EXTERNAL_DIR), os.W_OK):
        with open(os.path.join(out, "skipped"), "w") as f:
            f.write(f"{os.path.dirname(EXTERNAL_DIR)} is not writable: Chromium's external extensions need it\n")
        log("skipped: no external-extensions folder")
        return 0
    started = time.time()
    built = {}
    make_chromium(built)
    make_firefox(built)
    date_back(home)
    date_back(src)
    write_json(os.path.join(out, "built.json"), built)
    with open(os.path.join(out, "ready"), "w") as f:
        f.write(f"{time.time() - started:.0f} s\n")
    log(f"profiles ready in {time.time() - started:.0f} s: {home}")
    return 0


def on_signal(signum, frame):
    raise KeyboardInterrupt()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)  # ctest's time limit: the finally clauses still run
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.CalledProcessError, KeyboardInterrupt) as e:
        print("make_profiles: failed: " + str(e), file=sys.stderr)
        sys.exit(1)
