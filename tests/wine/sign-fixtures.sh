#!/usr/bin/env bash
# Makes the code-signature fixtures from one unsigned program with osslsigncode and the build
# tree's generated development keys (see tests/platform/windows/FIXTURES.md), and the
# revocation fixtures, under a CA of their own whose CRL the test serves on 127.0.0.1:CRL_PORT:
#   sign-fixtures.sh UNSIGNED.exe DEV_DIR OUT_DIR CRL_PORT
set -euo pipefail
in="$1" dev="$2" out="$3" crl_port="$4"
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
# Revocation: a CA made here (its key lives only in the temporary folder) and leaves that
# name a CRL distribution point. The CRL, served by the test, lists crl_revoked's leaf;
# crl_offline's point is a port nobody serves. Serial numbers are random (Wine keeps the
# revocation status it learnt under the serial number alone).
mkdir -p "$tmp/ca"
cat >"$tmp/ca/ca.cnf" <<EOF
[ca]
default_ca = revocation_ca
[revocation_ca]
dir = $tmp/ca
database = \$dir/index.txt
new_certs_dir = \$dir
rand_serial = yes
crlnumber = \$dir/crlnumber
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = any
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[served]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1:$crl_port/revocation.crl
[unreachable]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1:9/revocation.crl
EOF
: >"$tmp/ca/index.txt"
echo 01 >"$tmp/ca/crlnumber"
ossl() { openssl "$@" >/dev/null 2>&1 || { echo "sign-fixtures: openssl $1 failed" >&2; exit 1; }; }
ca() { ossl ca -batch -config "$tmp/ca/ca.cnf" -cert "$out/revocation_ca.crt" -keyfile "$tmp/ca/ca.key" "$@"; }
ossl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca/ca.key" -out "$out/revocation_ca.crt" -days 3650 \
  -subj "/CN=QZ Test Revocation CA" -config "$tmp/ca/ca.cnf" -extensions root
for leaf in crl_good:served crl_revoked:served crl_offline:unreachable; do
  name="${leaf%%:*}"
  ossl req -newkey rsa:2048 -nodes -keyout "$tmp/$name.key" -out "$tmp/$name.csr" -subj "/CN=QZ Test $name" \
    -config "$tmp/ca/ca.cnf"
  ca -in "$tmp/$name.csr" -out "$tmp/$name.crt" -extensions "${leaf#*:}" -notext
  cat "$tmp/$name.crt" "$out/revocation_ca.crt" >"$tmp/chain.pem"
  rm -f "$out/$name.exe"
  osslsigncode sign -certs "$tmp/chain.pem" -key "$tmp/$name.key" -h sha256 -n "QZ test fixture" \
    -in "$in" -out "$out/$name.exe" >/dev/null
done
ca -revoke "$tmp/crl_revoked.crt"
ca -gencrl -out "$tmp/crl.pem"
ossl crl -in "$tmp/crl.pem" -outform DER -out "$out/revocation.crl"

chmod +x "$out"/*.exe
