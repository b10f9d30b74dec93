"""Builds the demo home, the backend's configuration and verdicts for scripts/demo."""
import json
import os
import shutil
import sys
import zipfile

demo, build = sys.argv[1], sys.argv[2]
home = os.path.join(demo, "home")
downloads = os.path.join(home, "Downloads")
os.makedirs(downloads)
os.makedirs(os.path.join(demo, "tmp"))
os.makedirs(os.path.join(demo, "files"))
os.makedirs(os.path.join(demo, "bin"))


def exe(name, payload):
    # Enough of a PE shape to look the part; the scanner judges by name and hashes.
    return b"MZ\x90\x00" + name.encode() + b"\x00" * 60 + payload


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

config = {
    "local_server_port": 47811,
    "timeout_sec": 60,
    "user_token_wait_time_sec": 0,
    "recent_downloads": {"scan_dirs": ["Downloads"], "scan_file_types": ["*.exe", "*.zip"],
                         "max_file_size": 50 * 1024 * 1024},
}
verdicts = {
    "rules": [
        {"file_name": "setup.exe", "action": "FETCH", "qzid": 1001},
        {"file_name": "tool.exe", "action": "CLEAN", "qzid": 1002},
    ],
}

with open(os.path.join(demo, "config.json"), "w") as f:
    json.dump(config, f, indent=2)
with open(os.path.join(demo, "verdicts.json"), "w") as f:
    json.dump(verdicts, f, indent=2)

# The program file as a user would have downloaded it.
program = "qz_scanner"
shutil.copy(os.path.join(build, "qz_scanner"), os.path.join(demo, "bin", program))
with open(os.path.join(demo, "program_name"), "w") as f:
    f.write(program)
