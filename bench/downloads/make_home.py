#!/usr/bin/env python3
"""Builds a reproducible synthetic home for the recent-downloads benchmark.

    make_home.py HOME [--largest-mib N] [--seed S]

Under HOME/Downloads: 2,000 executables and 200 ZIP archives of 1 to 20 members. The
executables' sizes are drawn log-uniformly from 4 KiB to 4 MiB, except the 20 largest,
which are spread evenly up to --largest-mib (default 20), the last one exactly that size;
so with the same seed only those 20 change with the parameter. Members are executables
(admitted by "*.exe") and a few libraries (".dll", not admitted), stored when their content
is random and deflated when it is text-like.

Prints a JSON manifest on standard output: the files and the bytes the scanner hashes
(executables plus admitted members, uncompressed) and the bytes on disk (what rhash reads).
"""
import argparse
import json
import os
import random
import zipfile

KIB = 1024
MIB = 1024 * KIB

parser = argparse.ArgumentParser()
parser.add_argument("home")
parser.add_argument("--largest-mib", type=int, default=20)
parser.add_argument("--seed", type=int, default=20240611)
parser.add_argument("--executables", type=int, default=2000)
parser.add_argument("--archives", type=int, default=200)
args = parser.parse_args()

rng = random.Random(args.seed)
downloads = os.path.join(args.home, "Downloads")
os.makedirs(downloads, exist_ok=True)

# Content comes from one seeded pool of random bytes: each file is its own header (so every
# file has its own digests) and a slice of the pool at a seeded offset.
POOL = random.Random(args.seed + 1).randbytes(64 * MIB)


def content(index, size):
    header = b"MZ\x90\x00" + index.to_bytes(8, "little") + b"\x00" * 4
    body = bytearray()
    offset = rng.randrange(len(POOL))
    need = max(0, size - len(header))
    while len(body) < need:
        piece = POOL[offset:offset + need - len(body)]
        body += piece
        offset = 0
    return (header + bytes(body))[:size]


def text_like(size):
    words = [b"scan ", b"download ", b"installer ", b"resource ", b"\x00\x00\x00\x00", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def log_uniform(lo, hi):
    return int(round(lo * (hi / lo) ** rng.random()))


manifest = {"home": args.home, "largest": args.largest_mib * MIB, "executables": 0, "archives": 0,
            "members_admitted": 0, "hashed_bytes": 0, "disk_bytes": 0}

largest = args.largest_mib * MIB
n_top = 20
sizes = [log_uniform(4 * KIB, 4 * MIB) for _ in range(args.executables - n_top)]
sizes += [max(4 * MIB, largest * (i + 1) // n_top) for i in range(n_top)]
# Spread the large files through the directories rather than at the end of the walk.
order = list(range(args.executables))
rng.shuffle(order)
for i, idx in enumerate(order):
    size = sizes[idx]
    sub = os.path.join(downloads, "batch%02d" % (i % 16)) if i % 3 else downloads
    os.makedirs(sub, exist_ok=True)
    path = os.path.join(sub, "setup_%04d.exe" % i)
    with open(path, "wb") as f:
        if size > 16 * MIB:
            # Large files are written piecewise so that making them stays cheap in memory.
            written = 0
            first = True
            while written < size:
                part = min(16 * MIB, size - written)
                chunk = content(i, part) if first else POOL[:part]
                f.write(chunk)
                written += part
                first = False
        else:
            f.write(content(i, size))
    manifest["executables"] += 1
    manifest["hashed_bytes"] += size
    manifest["disk_bytes"] += size

for a in range(args.archives):
    path = os.path.join(downloads, "bundle_%03d.zip" % a)
    with zipfile.ZipFile(path, "w") as z:
        for m in range(rng.randint(1, 20)):
            size = log_uniform(1 * KIB, 1 * MIB)
            admitted = rng.random() < 0.9
            name = ("bin/" if m % 4 == 0 else "") + ("tool_%02d.exe" % m if admitted else "lib_%02d.dll" % m)
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            if rng.random() < 0.5:
                info.compress_type = zipfile.ZIP_STORED
                data = content(100000 + a * 100 + m, size)
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                data = text_like(size)
            z.writestr(info, data, compresslevel=1)
            if admitted:
                manifest["members_admitted"] += 1
                manifest["hashed_bytes"] += size
    manifest["archives"] += 1
    manifest["disk_bytes"] += os.path.getsize(path)

print(json.dumps(manifest))
