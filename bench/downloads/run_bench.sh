#!/usr/bin/env bash
# The recent-downloads benchmark: the real scanner against the development backend on a
# synthetic home, beside rhash hashing the same files with the same three digests.
#
#   bench/downloads/run_bench.sh [BUILD_DIR]     (default: build-bench-downloads, Release)
#
# Environment: QZ_BENCH_LARGEST="20 200" (largest executable of each run, in MiB),
# QZ_BENCH_WORK (where homes and records go; default a new folder in $TMPDIR or /tmp),
# QZ_BENCH_NICE (niceness of rhash, qz_scanner and the backend; default -10 when run as
# root, so that other work on a shared machine weighs less on both sides alike).
#
# For each size: builds the home (make_home.py, fixed seed), starts qz_devbackend on the
# scanner's compiled-in backend port with a configuration whose recent_downloads section
# scans Downloads for *.exe and *.zip, reads every file once so that both runs start from a
# warm page cache, then runs `rhash --md5 --sha1 --sha256 -r` and qz_scanner, each under
# /usr/bin/time -v, and prints wall time, CPU time, peak RSS and bytes hashed per second,
# and the classification rate from the SCANNER_DATA reports the backend recorded.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build-bench-downloads}
sizes=${QZ_BENCH_LARGEST:-"20 200"}
if [ "$(id -u)" -eq 0 ]; then nice_level=${QZ_BENCH_NICE:--10}; else nice_level=${QZ_BENCH_NICE:-0}; fi
work=${QZ_BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qz_downloads_bench.XXXXXX")}
mkdir -p "$work"

source "$top/bench/whole_scan.sh"
bench_begin rhash /usr/bin/time python3
bench_build

# The program's file name carries a user token, so that no page is waited for.
mkdir -p "$work/bin" "$work/tmp"
program="$work/bin/qz_scanner_T4711T_"
cp "$build/qz_scanner" "$program"

for largest in $sizes; do
  run="$work/run_$largest"
  rm -rf "$run"
  mkdir -p "$run"
  echo
  echo "== largest executable $largest MiB: building the home in $run/home"
  python3 "$top/bench/downloads/make_home.py" "$run/home" --largest-mib "$largest" >"$run/manifest.json"

  cat >"$run/config.json" <<JSON
{"local_server_port": 47893, "timeout_sec": 3600, "user_token_wait_time_sec": 0,
 "chrome": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0},
 "firefox": {"scan_dirs": [], "scan_file_types": [], "max_file_size": 0},
 "recent_downloads": {"scan_dirs": ["Downloads"], "scan_file_types": ["*.exe", "*.zip"],
                      "max_file_size": 1073741824}}
JSON
  echo '{"rules": []}' >"$run/verdicts.json"

  bench_start_backend "$run"

  # The home was just written: its write-back would otherwise overlap the timed runs (and
  # the scanner's own small writes and deletions would queue behind it).
  echo "== writing the home back to disk, then warming the page cache"
  sync
  find "$run/home/Downloads" -type f -exec cat {} + >/dev/null

  cut -d' ' -f1-3 /proc/loadavg >"$run/load"
  echo "== rhash --md5 --sha1 --sha256 -r"
  nice -n "$nice_level" /usr/bin/time -v -o "$run/rhash.time" rhash --md5 --sha1 --sha256 -r "$run/home/Downloads" >/dev/null

  echo "== qz_scanner (HOME=$run/home)"
  (cd "$work/tmp" && HOME="$run/home" TMPDIR="$work/tmp" nice -n "$nice_level" /usr/bin/time -v -o "$run/scanner.time" "$program") \
    >"$run/scanner.out" 2>"$run/scanner.err" || true

  # The backend shares the cores with the scanner: its CPU time is shown beside it.
  awk '{ print ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$backend_pid/stat" >"$run/backend.cpu"
  bench_stop_backend
  "$build/qz_devbackend" --db "$run/backend.sqlite" --dump --json >"$run/dump.json"

  python3 - "$run" <<'PY'
import datetime, json, os, re, sys
run = sys.argv[1]
manifest = json.load(open(f"{run}/manifest.json"))
dump = json.load(open(f"{run}/dump.json"))

sys.path.insert(0, os.path.join(os.environ["QZ_BENCH_TOP"], "bench"))
from time_record import timing

scanner, rhash = timing(f"{run}/scanner.time"), timing(f"{run}/rhash.time")
MB, MiB = 1e6, 1 << 20
s_rate = manifest["hashed_bytes"] / scanner["wall"]
r_rate = manifest["disk_bytes"] / rhash["wall"]
print(f"\nlargest {manifest['largest'] // MiB} MiB: {manifest['executables']} executables, {manifest['archives']} "
      f"archives ({manifest['members_admitted']} admitted members); qz_scanner hashes "
      f"{manifest['hashed_bytes'] / MB:.0f} MB, rhash reads {manifest['disk_bytes'] / MB:.0f} MB")
print(f"{'':12}{'wall s':>9}{'cpu s':>9}{'peak RSS MiB':>14}{'MB/s hashed':>13}")
print(f"{'qz_scanner':12}{scanner['wall']:9.2f}{scanner['cpu']:9.2f}{scanner['rss'] / MiB:14.1f}{s_rate / MB:13.1f}")
print(f"{'rhash':12}{rhash['wall']:9.2f}{rhash['cpu']:9.2f}{rhash['rss'] / MiB:14.1f}{r_rate / MB:13.1f}")
print(f"ratio of bytes hashed per second, qz_scanner / rhash: {s_rate / r_rate:.2f} (goal >= 1.5)")
backend_cpu = float(open(f"{run}/backend.cpu").read())
print(f"bytes per CPU second: qz_scanner {manifest['hashed_bytes'] / scanner['cpu'] / MB:.1f} MB/s, rhash "
      f"{manifest['disk_bytes'] / rhash['cpu'] / MB:.1f} MB/s; qz_devbackend used {backend_cpu:.2f} CPU s meanwhile; "
      f"load average before the runs: {open(f'{run}/load').read().strip()}")

data = [r for r in dump["reports"] if r["report_type"] == "SCANNER_DATA"]
expected = manifest["executables"] + manifest["members_admitted"]
def at(r):
    return datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
span = (at(data[-1]) - at(data[0])).total_seconds() if len(data) > 1 else 0.0
print(f"classification: {len(data)} SCANNER_DATA reports (expected {expected}); "
      f"{len(data) / scanner['wall']:.0f} results/s over the whole run "
      f"({100 * scanner['wall'] / max(len(data), 1):.3f} s per 100 results); "
      f"first to last report {span:.2f} s ({len(data) / span if span > 0 else float('inf'):.0f} results/s)")
errors = [r for r in dump["reports"] if r["report_type"] == "SCANNER_ERROR"]
if errors:
    print(f"SCANNER_ERROR reports: {len(errors)}, first: {errors[0]['data']}")
PY
  rm -rf "$run/home"
done
