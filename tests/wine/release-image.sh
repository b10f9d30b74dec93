#!/usr/bin/env bash
# The files of a Windows release tree beside its program (scripts/release-windows):
#   release-image.sh BUILD_DIR SIGNING_ROOTS SOURCE_DIR
# the signature verifies with osslsigncode against the roots, the .sha256 file matches, the
# image is stripped and holds no path of the build machine, and the bill of materials names
# every library with its Debian version, licence and source digest.
set -euo pipefail
dir="$1" roots="$2" src="$3"
failed=0
check() {
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

check "the signature verifies against $(basename "$roots")" \
  bash -c 'osslsigncode verify -CAfile "$1" -in "$2" >"$3" 2>&1 || { cat "$3"; exit 1; }' _ \
  "$roots" "$dir/qz_scanner.exe" "$dir/verify-test.log"
check "the unsigned image carries no signature" \
  bash -c '! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1' _ "$roots" "$dir/unsigned/qz_scanner.exe"
check "qz_scanner.exe.sha256 matches" bash -c 'cd "$1" && sha256sum --quiet -c qz_scanner.exe.sha256' _ "$dir"
check "the image is stripped" \
  bash -c '! x86_64-w64-mingw32-objdump -h "$1" | grep -qE "\.debug_|\.stab"' _ "$dir/unsigned/qz_scanner.exe"
for path in "$src" "$dir"; do
  check "no $path in the image" bash -c '! grep -qaF "$1" "$2"' _ "$path" "$dir/unsigned/qz_scanner.exe"
done
# The page origin a development tree takes from its environment is the Linux tree's alone.
check "no QZ_TEST_PAGE_ORIGIN in the image" \
  bash -c '! grep -qaF QZ_TEST_PAGE_ORIGIN "$1"' _ "$dir/unsigned/qz_scanner.exe"
# OpenSSL keeps its install directories (OPENSSLDIR, ENGINESDIR, MODULESDIR) as texts, below the
# Windows libraries' prefix; the program never reads them (no configuration, engines or modules
# are loaded). Any other mention of the home folder is a leak.
deps_root="${QZ_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qz-windows-deps}"
check "no $HOME in the image, but for the libraries' install directories" python3 -c '
import sys
data = open(sys.argv[1], "rb").read().replace(sys.argv[2].encode(), b"")
sys.exit(sys.argv[3].encode() in data)' "$dir/unsigned/qz_scanner.exe" "$deps_root" "$HOME"
check "the bill of materials" python3 - "$dir/qz_scanner.spdx.json" "$dir/qz_scanner.exe" <<'PY'
import hashlib, json, re, sys
doc = json.load(open(sys.argv[1]))
sha = hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest()
assert doc["spdxVersion"] == "SPDX-2.3", doc["spdxVersion"]
pkgs = {p["name"]: p for p in doc["packages"]}
program = doc["packages"][0]
assert program["checksums"][0]["checksumValue"] == sha, "the program's digest"
want = ["openssl", "curl", "libmicrohttpd", "gnutls28", "nettle", "gmp", "libtasn1-6", "expat", "libzip",
        "zlib", "nlohmann-json", "mingw-w64-runtime", "libstdc++"]
for name in want:
    p = pkgs.get(name)
    assert p, f"{name} is not listed"
    assert p["versionInfo"] and p["licenseDeclared"] not in ("", "NOASSERTION"), name
    assert re.search(r"SHA-256 [0-9a-f]{64}", p["sourceInfo"]), f"{name}: no source digest"
contained = {r["relatedSpdxElement"] for r in doc["relationships"] if r["relationshipType"] == "CONTAINS"}
assert len(contained) == len(doc["packages"]) - 1, "a library not contained in the program"
PY
exit "$failed"
