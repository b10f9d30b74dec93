#!/usr/bin/env bash
# Makes the code-signature fixtures from one unsigned program with osslsigncode and the build
# tree's generated development keys (see tests/platform/windows/FIXTURES.md):
#   sign-fixtures.sh UNSIGNED.exe DEV_DIR OUT_DIR
set -euo pipefail
in="$1" dev="$2" out="$3"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Signs with a leaf and its issuer; the signature carries both, as a signed program carries
# its chain up to the root.
sign() {
  local leaf="$1" ca="$2" dest="$3"
  cat "$dev/$leaf.crt" "$dev/$ca.crt" >"$tmp/chain.pem"
  rm -f "$dest"
  osslsigncode sign -certs "$tmp/chain.pem" -key "$dev/$leaf.key" -h sha256 -n "QZ test fixture" \
    -in "$in" -out "$dest" >/dev/null
}

cp "$in" "$out/unsigned.exe"
sign codesign codesign_ca "$out/signed.exe"
sign untrusted_signer untrusted_ca "$out/unknown_root.exe"
sign codesign_noeku codesign_ca "$out/no_codesign_usage.exe"

# Tampered: the signed program with one byte of its code changed after signing (the line it
# prints), so its digest no longer matches the signature.
cp "$out/signed.exe" "$tmp/tampered.exe"
offset="$(grep -obUa 'code-signing fixture ran' "$tmp/tampered.exe" | head -n1 | cut -d: -f1)"
[ -n "$offset" ] || { echo "sign-fixtures: the fixture's text is missing" >&2; exit 1; }
printf 'C' | dd of="$tmp/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
mv "$tmp/tampered.exe" "$out/tampered.exe"
chmod +x "$out"/*.exe
