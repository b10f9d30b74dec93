#!/usr/bin/env python3
"""What Python's zipfile reads of each ZIP archive in a folder, as JSON on standard output:

  {"<file name>": {"opens": true, "error": "", "members": [{"name": ..., "md5": ... or null,
                                                             "error": ""}, ...]}, ...}

Every member is read whole with its CRC-32 checked; "md5" is null (and "error" says why)
for one that cannot be read: an encrypted member, a method zipfile lacks, damaged data.
"""
import hashlib
import json
import os
import sys
import zipfile


def read_member(archive, info):
    digest = hashlib.md5()
    with archive.open(info) as member:
        while True:
            piece = member.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
    return digest.hexdigest()


def listing(path):
    out = {"opens": False, "error": "", "members": []}
    try:
        with zipfile.ZipFile(path) as archive:
            out["opens"] = True
            for info in archive.infolist():
                member = {"name": info.filename, "md5": None, "error": ""}
                try:
                    member["md5"] = read_member(archive, info)
                except Exception as e:  # noqa: BLE001 - any failure is the member's
                    member["error"] = "%s: %s" % (type(e).__name__, e)
                out["members"].append(member)
    except Exception as e:  # noqa: BLE001 - any failure is the archive's
        out["error"] = "%s: %s" % (type(e).__name__, e)
    return out


def main():
    folder = sys.argv[1]
    result = {}
    for name in sorted(os.listdir(folder)):
        if name.lower().endswith(".zip"):
            result[name] = listing(os.path.join(folder, name))
    json.dump(result, sys.stdout, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
