"""Prints what happened in a scripts/demo run: what the home held, what the development
backend received and answered, what the page saw, what is left on disk, and one line of
counts.

    summary.py DEMO BUILD STATUS START END   the summary of a finished run
    summary.py --snapshot DEMO OUT           records the scanned folders of the home (--home)
"""
import fnmatch
import json
import os
import subprocess
import sys

LEGEND = """-- the words used below
  The backend answers every candidate, which the scanner names by its MD5, SHA-1 and SHA-256,
  with an action:
    NONE   nothing known against it: the scanner drops it
    CLEAN  known malware: the scanner marks it INFECTED and, if it is a browser extension at
           most 60 days old, removes it (it is then CLEANED); other items stay where they are
    FETCH  the backend wants a copy: the scanner uploads a gzip sample and keeps nothing
  Each SCANNER_DATA report carries an event:
    DISCOVERED       a candidate found, sent for classification (the answer is shown after ->)
    CLEANUP_SUCCESS  an infected extension removed
    CLEANUP_FAILURE  an infected extension not removed (older than 60 days, refused, or failed)
  QZID: the backend's number for what it knows about an item (0: nothing)."""

DESIGNED = (
    ("Cleanup not supported for ", "designed: cleanup not supported for downloads"),
    ("The extension [", "designed: older than 60 days: kept"),
    ("Panic: ", "unexpected: the page released the scanner more than once"),
)


def config_dirs(home, config, section):
    # A Windows program's configuration separates its folders with backslashes.
    return [os.path.join(home, d.replace("\\", "/")) for d in (config.get(section) or {}).get("scan_dirs", [])]


def scanned_files(home, config, section):
    """(path, lstat) of every file below a section's scanned folders, in name order."""
    for top in config_dirs(home, config, section):
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                try:
                    yield path, os.lstat(path)
                except OSError:
                    continue


def snapshot(home, config):
    """Every file below the scanned folders, with its size and modification time."""
    seen = {}
    for section in ("chrome", "firefox", "recent_downloads"):
        for path, st in scanned_files(home, config, section):
            seen[os.path.relpath(path, home)] = [st.st_size, st.st_mtime_ns]
    return seen


def admitted(name, size, section_config):
    types = section_config.get("scan_file_types") or []
    if types and not any(fnmatch.fnmatch(name.lower(), t.lower()) for t in types):
        return "not " + " or ".join(types)
    limit = section_config.get("max_file_size") or 0
    if limit and size > limit:
        return f"larger than max_file_size ({limit} bytes)"
    return None


def listing(home, config, cap=40):
    """What a folder of the user's holds for the three scanners: candidates and the files
    skipped, with the reason (as the configuration admits them)."""
    lines = []
    for profile in config_dirs(home, config, "chrome"):
        for pref in ("Secure Preferences", "Preferences"):
            path = os.path.join(profile, pref)
            if not os.path.exists(path):
                lines.append(f"{os.path.relpath(path, home)}: absent, skipped without a word")
                continue
            try:
                settings = json.load(open(path, encoding="utf-8")).get("extensions", {}).get("settings", {})
            except (OSError, ValueError, AttributeError):
                lines.append(f"{os.path.relpath(path, home)}: not readable as JSON, skipped (the scanner reports it)")
                continue
            for ext_id, entry in sorted(settings.items()):
                if not isinstance(entry, dict):
                    continue
                name = (entry.get("manifest") or {}).get("name") or ext_id
                rel = entry.get("path") or ""
                folder = os.path.join(profile, "Extensions", rel) if rel and not os.path.isabs(rel) else rel
                state = "candidate" if rel and os.path.exists(folder) else "skipped: its folder does not exist"
                lines.append(f"Chrome extension \"{name}\"  {os.path.relpath(folder, home) if folder else '(no path)'}"
                             f"  {state}")
    for section, label in (("firefox", "Firefox"), ("recent_downloads", "download")):
        section_config = config.get(section) or {}
        others = 0
        for path, st in scanned_files(home, config, section):
            why = admitted(os.path.basename(path), st.st_size, section_config)
            if why and section == "firefox":
                others += 1
                continue
            lines.append(f"{label} {os.path.relpath(path, home)}  " + (f"skipped: {why}" if why else "candidate"))
        if others:
            lines.append(f"{label}: {others} other file(s) below {', '.join(section_config.get('scan_dirs', []))} "
                         f"skipped: not {' or '.join(section_config.get('scan_file_types') or [])}")
    if len(lines) > cap:
        lines = lines[:cap] + [f"... and {len(lines) - cap} more"]
    return lines


def mask(token):
    return "*" * len(token) if token else ""


def main():
    if sys.argv[1] == "--snapshot":
        demo, out = sys.argv[2], sys.argv[3]
        home = open(os.path.join(demo, "home_dir")).read()
        config = json.load(open(os.path.join(demo, "config.json")))
        json.dump(snapshot(home, config), open(out, "w"))
        return

    demo, build, status, start, end = sys.argv[1:6]
    wall = float(end) - float(start)
    home = open(os.path.join(demo, "home_dir")).read()
    config = json.load(open(os.path.join(demo, "config.json")))
    held = json.load(open(os.path.join(demo, "held.json")))
    # A folder of the user's (--home) holds nothing the demo made.
    own_home = not held
    dump = json.loads(subprocess.run(
        [os.path.join(build, "qz_devbackend"), "--db", os.path.join(demo, "backend.sqlite"), "--dump", "--json"],
        check=True, capture_output=True, text=True).stdout)
    out = open(os.path.join(demo, "scanner.out")).read() + open(os.path.join(demo, "scanner.err")).read()

    print()
    print("== what happened")
    print(f"qz_scanner exited with status {status} after {wall:.1f} s; "
          + ("it printed nothing (the delivered configuration logs nothing)" if not out
             else f"it printed {len(out)} bytes (a build with QZ_ENABLE_LOGGING=ON)"))
    # The Windows program's temporary folder is the Wine profile's (scripts/demo --windows).
    tmp_file = os.path.join(demo, "tmp_dir")
    tmp = open(tmp_file).read() if os.path.exists(tmp_file) else os.path.join(demo, "tmp")
    leftover = [n for n in os.listdir(tmp) if n.startswith("QZScanner_")] if os.path.isdir(tmp) else []
    print("its temporary working directory:", "left behind: " + ", ".join(leftover) if leftover else "removed")
    print()
    print(LEGEND)

    print()
    if own_home:
        print(f"-- what {home} holds for the scanners (by the demo's configuration)")
        for line in listing(home, config):
            print("  " + line)
    else:
        print(f"-- what the demo home held ({home})")
        for item in held:
            print(f"  {held_label(item)}")
            print(f"      {item['fate']}")

    # Names for the items the errors and cleanup reports mention: download MD5s and extension ids.
    names = {}
    discovered = []
    for r in dump["reports"]:
        data = r.get("data")
        if r["report_type"] == "SCANNER_DATA" and isinstance(data, dict):
            info = data.get("Info") if isinstance(data.get("Info"), dict) else {}
            label = item_label(data, info)
            if data.get("Id"):
                names[data["Id"]] = label
            if info.get("ExtId"):
                names[info["ExtId"]] = label
            if data.get("EventType") == "DISCOVERED":
                discovered.append(r)

    print()
    print(f"-- reports received by the backend ({len(dump['reports'])}, in order of arrival)")
    print("  (the DISCOVERED reports, classified concurrently, and the directly posted SCANNER_STATS")
    print("  may arrive in another order from run to run)")
    tokens = set()
    for r in dump["reports"]:
        data = r.get("data")
        line = f"  {r['seq']:>3}  {r['report_type']:<22}"
        if r["report_type"] in ("SCANNER_DATA", "SCANNER_SAMPLE_UPLOAD") and isinstance(data, dict):
            info = data.get("Info") if isinstance(data.get("Info"), dict) else {}
            line += f" {data.get('ResultType', ''):<17} {data.get('EventType', ''):<16} {item_label(data, info)}"
            ans = r.get("answer")
            if r["report_type"] == "SCANNER_DATA" and ans and data.get("EventType") == "DISCOVERED":
                line += f"  -> {ans['action']}" + (f" (QZID {ans['qzid']})" if str(ans["qzid"]) != "0" else "")
        elif r["report_type"] == "SCANNER_ERROR" and isinstance(data, dict):
            text = str(data.get("Error"))
            line += " " + text
            for key, label in names.items():
                if key and key in text:
                    line += f"  [{label}]"
                    break
            for prefix, note in DESIGNED:
                if text.startswith(prefix):
                    line += f"  ({note})"
        elif r["report_type"] == "SCANNER_STATS" and isinstance(data, dict):
            stats = data.get("ScannerStats") or {}
            line += " " + ", ".join(f"{k}: found {v.get('TotalFound')}, cleaned {v.get('Cleaned')}"
                                    for k, v in sorted(stats.items()))
            if "UserTokenSource" in data:
                line += f"; token from {data['UserTokenSource']}"
        if r.get("user_token"):
            tokens.add(r["user_token"])
        print(line)
    if tokens:
        print(f"  every report carried the user token the page handed over ({', '.join(mask(t) for t in tokens)})")

    if dump["samples"]:
        print()
        print(f"-- samples uploaded ({len(dump['samples'])})")
        for s in dump["samples"]:
            print(f"  {s['file_name']:<12} (named by its QZID) {s['size']} bytes gzip, content md5 {s['content_md5']}")
    if dump.get("session_queries"):
        print()
        print(f"-- scan-session queries ({len(dump['session_queries'])})")
        for q in dump["session_queries"]:
            print(f"  fields={q['fields']}  -> {q['status']} {q.get('scan_state') or ''}")

    removed = sum(1 for r in dump["reports"] if isinstance(r.get("data"), dict)
                  and r["data"].get("EventType") == "CLEANUP_SUCCESS")
    print()
    if own_home:
        before_file = os.path.join(demo, "snapshot_before.json")
        if os.path.exists(before_file):
            before = json.load(open(before_file))
            after = snapshot(home, config)
            changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
            print(f"-- the scanned folders of {home} after the run")
            if not changed:
                print(f"  unchanged ({len(before)} files)")
            for p in changed[:40]:
                print(f"  {p}: " + ("removed" if p not in after else "added" if p not in before else "changed"))
    else:
        print("-- on disk after the run")
        for item in held:
            if item["kind"] == "skipped":
                continue
            present = os.path.exists(os.path.join(home, item["path"]))
            note = ""
            if "designed:" in item["fate"]:
                note = "  (" + item["fate"][item["fate"].index("designed:"):].rstrip(")") + ")"
            print(f"  {held_label(item):<80} {'present' if present else 'removed'}{note}")

    page_log = os.path.join(demo, "page.jsonl")
    if os.path.exists(page_log):
        print()
        print("-- what the page saw (each status it saw once)")
        for line in open(page_log):
            e = json.loads(line)
            a = e["answer"]
            if e["step"] == "status" and isinstance(a, dict):
                results = a.get("Results") or []
                print(f"  /status    {a.get('ScannerStatus')}, {len(results)} result(s)")
                for r in sorted(results, key=lambda r: (r["Type"], r["Name"])):
                    print(f"               {r['Type']:<17} {r['InfectionStatus'] or '-':<9} QZID {r['QZID']:<5} {r['Name']}")
            elif e["step"] == "token":
                print(f"  /token     {json.dumps(a)}  (the page handed over its user token)")
            else:
                print(f"  /{e['step']:<9} {json.dumps(a)}")

    args_file = os.path.join(demo, "ext_args.txt")
    ran = os.path.exists(args_file)
    print()
    if ran:
        print("-- the external scanner ran with these arguments (the token masked)")
        for a in open(args_file).read().splitlines():
            if a.startswith("/token="):
                a = "/token=" + mask(a[len("/token="):])
            print("  " + a)
    else:
        print("-- the external scanner did not run")

    flagged = sum(1 for r in discovered if (r.get("answer") or {}).get("action") == "CLEAN")
    print()
    print(f"== candidates {len(discovered)}, flagged {flagged}, removed {removed}, uploaded {len(dump['samples'])}, "
          f"external scanner run: {'yes' if ran else 'no'}; qz_scanner wall time {wall:.1f} s")
    print("   (candidates: the items sent for classification; the statistics' \"found\": the results a scanner "
          "kept, those answered CLEAN, i.e. infected)")


def held_label(item):
    """An item of the demo home: an extension by its display name beside its folder."""
    if item["kind"] == "extension":
        return f"\"{item['name']}\"  {item['path']}"
    if item["name"] and item["name"] != os.path.basename(item["path"]):
        return f"{item['path']}: {item['name']}"
    return item["path"]


def item_label(data, info):
    """An extension by its display name beside its folder; a download by its file name."""
    kind = data.get("ResultType")
    if kind == "CHROME_EXT":
        return f"\"{data.get('Name') or '?'}\" ({info.get('ExtId', '?')}/{data.get('FileName', '')})"
    if kind == "FIREFOX_EXT":
        return f"\"{data.get('Name') or '?'}\" ({data.get('FileName', '')})"
    return data.get("FileName") or data.get("Name") or "?"


main()
