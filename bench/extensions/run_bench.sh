#!/usr/bin/env bash
# The extensions benchmark: a whole Chrome extensions scan by the real scanner against the
# development backend, beside the peer pipeline doing the same byte work with the usual
# tools: `zip -r -5 -X` of each extension, `rhash --md5 --sha1 --sha256` of the archives and
# `gzip -9` of each archive (the backend asks for every extension as a sample).
#
#   bench/extensions/run_bench.sh [BUILD_DIR]   (default: build-bench-downloads, Release)
#
# The scanner's side also posts every classification and uploads every compressed sample to
# the backend on loopback; the peers write their outputs to disk and send nothing.
# Environment: QZ_BENCH_EXTENSIONS (default 12 extensions of about 3.3 MiB each, 40 MiB in
# all), QZ_BENCH_WORK (where the home and records go), QZ_BENCH_NICE (niceness of both sides
# and the backend; default -10 when run as root).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build-bench-downloads}
count=${QZ_BENCH_EXTENSIONS:-12}
if [ "$(id -u)" -eq 0 ]; then nice_level=${QZ_BENCH_NICE:--10}; else nice_level=${QZ_BENCH_NICE:-0}; fi
work=${QZ_BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qz_extensions_bench.XXXXXX")}
mkdir -p "$work"

source "$top/bench/whole_scan.sh"
bench_begin rhash zip gzip /usr/bin/time python3
bench_build

mkdir -p "$work/bin" "$work/tmp" "$work/peer"
program="$work/bin/qz_scanner_T4711T_"  # the token rides in the file name: no page is waited for
cp "$build/qz_scanner" "$program"

echo "== making $count extensions in $work/home"
rm -rf "$work/home"
python3 - "$work/home" "$count" <<'PY'
import json, os, random, sys
home, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261216)
words = [b"function ", b"return ", b"chrome.tabs.", b"var ", b"{\"key\":", b"\n  ", b"const ", b"=> ", b"this."]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) if rng.random() < 0.8 else rng.randbytes(4)
    return bytes(out[:n])
profile = os.path.join(home, "chrome", "Default")
settings = {}
for e in range(count):
    ext_id = f"ext{e:02d}" + "a" * 27
    version = os.path.join(profile, "Extensions", ext_id, "1.0_0")
    total, i = 0, 0
    while total < (40 << 20) // count:
        kind = rng.random()
        n = rng.randrange(4 << 10, 200 << 10) if kind < 0.15 else int(rng.lognormvariate(9.5, 1.2)) + 1
        sub = os.path.join(version, f"dir{i % 4}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}.png" if kind < 0.15 else f"f{i}.js"), "wb") as f:
            f.write(rng.randbytes(n) if kind < 0.15 else text(n))
        total, i = total + n, i + 1
    with open(os.path.join(version, "manifest.json"), "w") as f:
        json.dump({"name": f"Extension {e}"}, f)
    settings[ext_id] = {"path": f"{ext_id}/1.0_0", "manifest": {"name": f"Extension {e}"}}
with open(os.path.join(profile, "Preferences"), "w") as f:
    json.dump({"extensions": {"settings": settings}}, f)
PY

cat >"$work/config.json" <<JSON
{"local_server_port": 47894, "timeout_sec": 3600, "user_token_wait_time_sec": 0,
 "chrome": {"scan_dirs": ["chrome/Default"], "scan_file_types": [], "max_file_size": 1073741824},
 "firefox": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0},
 "recent_downloads": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0}}
JSON
echo '{"rules": [{"file_name": "1.0_0", "action": "FETCH", "qzid": 12}]}' >"$work/verdicts.json"

bench_start_backend "$work"

sync
find "$work/home" -type f -exec cat {} + >/dev/null
cut -d' ' -f1-3 /proc/loadavg >"$work/load"

echo "== the peers: zip -r -5 -X, rhash, gzip -9 of each extension"
cat >"$work/peer.sh" <<'SH'
set -e
extensions="$1" out="$2"
for dir in "$extensions"/*/; do
  id=$(basename "$dir")
  (cd "$extensions" && zip -q -r -5 -X "$out/$id.zip" "$id")
done
rhash --md5 --sha1 --sha256 "$out"/*.zip >/dev/null
for z in "$out"/*.zip; do gzip -9 -k -f "$z"; done
SH
rm -rf "$work/peer"/*
nice -n "$nice_level" /usr/bin/time -v -o "$work/peer.time" bash "$work/peer.sh" "$work/home/chrome/Default/Extensions" "$work/peer"

echo "== qz_scanner (HOME=$work/home)"
(cd "$work/tmp" && HOME="$work/home" TMPDIR="$work/tmp" nice -n "$nice_level" /usr/bin/time -v -o "$work/scanner.time" "$program") \
  >"$work/scanner.out" 2>"$work/scanner.err" || true

bench_stop_backend
"$build/qz_devbackend" --db "$work/backend.sqlite" --dump --json >"$work/dump.json"

python3 - "$work" "$count" <<'PY'
import glob, json, os, re, sys
work, count = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, os.path.join(os.environ["QZ_BENCH_TOP"], "bench"))
from time_record import timing
qz, peer = timing(f"{work}/scanner.time"), timing(f"{work}/peer.time")
dump = json.load(open(f"{work}/dump.json"))
samples = dump.get("samples", [])
MiB = 1 << 20
src = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{work}/home/chrome/Default/Extensions") for f in fs)
peer_gz = sum(os.path.getsize(p) for p in glob.glob(f"{work}/peer/*.gz"))
qz_gz = sum(s["size"] for s in samples)
print(f"\n{count} Chrome extensions, {src / MiB:.1f} MiB; every one archived, hashed, compressed"
      f" (and, by the scanner, classified and uploaded)")
print(f"{'':12}{'wall s':>9}{'cpu s':>9}{'cores':>7}{'peak RSS MiB':>14}{'samples MiB':>13}")
print(f"{'qz_scanner':12}{qz['wall']:9.2f}{qz['cpu']:9.2f}{qz['cpu'] / qz['wall']:7.2f}{qz['rss'] / MiB:14.1f}{qz_gz / MiB:13.2f}")
print(f"{'peers':12}{peer['wall']:9.2f}{peer['cpu']:9.2f}{peer['cpu'] / peer['wall']:7.2f}{peer['rss'] / MiB:14.1f}{peer_gz / MiB:13.2f}")
print(f"ratio, peers' wall time over the scanner's: {peer['wall'] / qz['wall']:.2f}; samples uploaded: {len(samples)} of {count}; "
      f"load average before the runs: {open(f'{work}/load').read().strip()}")
if len(samples) != count:
    raise SystemExit("run_bench: the backend did not receive every sample")
PY
