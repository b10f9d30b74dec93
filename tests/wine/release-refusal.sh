#!/usr/bin/env bash
# scripts/release-windows refuses, before building anything, a release that would take a
# development default, naming each setting left out, and a release without signing settings:
#   release-refusal.sh SOURCE_DIR
set -uo pipefail
release="$1/scripts/release-windows"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failed=0
all=(QZ_BACKEND_HOST QZ_BACKEND_CA_FILE QZ_LOOPBACK_HOST QZ_PAGE_ORIGIN QZ_APP_ID QZ_TLS_CERT_FILE
     QZ_TLS_KEY_FILE QZ_APP_SECRET_FILE QZ_UNSEAL_KEY_FILE QZ_CODESIGN_ROOTS_FILE QZ_PRODUCT_NAME QZ_COMPANY_NAME)

# Given: the loopback host and the application id, each equal to its default (the maker's all
# the same); the others are named.
out="$("$release" -B "$dir/tree" -DQZ_LOOPBACK_HOST=localhost -DQZ_APP_ID=100000000000001 2>&1)"
rc=$?
[ "$rc" -eq 1 ] || { echo "FAILED: exit status $rc, not 1"; failed=1; }
for s in "${all[@]}"; do
  case "$s" in
    QZ_LOOPBACK_HOST|QZ_APP_ID) want=0 ;;
    *) want=1 ;;
  esac
  if grep -q "$s is not given" <<<"$out"; then got=1; else got=0; fi
  [ "$got" -eq "$want" ] || { echo "FAILED: $s named: $got, expected $want"; failed=1; }
done

# Every setting given, no signing settings: refused unless --unsigned.
args=()
for s in "${all[@]}"; do args+=("-D$s=x"); done
out="$("$release" -B "$dir/tree" "${args[@]}" 2>&1)"
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q "no signing settings" <<<"$out"; then
  echo "FAILED: a release without signing settings: exit status $rc"; echo "$out"; failed=1
fi
[ ! -e "$dir/tree" ] || { echo "FAILED: a refused release made its tree"; failed=1; }
[ "$failed" -eq 0 ] && echo "ok: development defaults and missing signing settings refused by name"
exit "$failed"
