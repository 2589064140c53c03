#!/usr/bin/env bash
# Inspects a macOS build of korvane that nothing here can run: a Mach-O executable for the given
# architecture and minimum macOS version, loading only the system library (and the C++ library,
# if that is linked dynamically), with a code signature, without which arm64 macOS refuses to run
# it.
#   scripts/check_macho.sh BINARY ARCH MINOS      e.g. build/macos-arm64/korvane ARM64 13.3
set -euo pipefail
binary=$1 arch=$2 minos=$3
objdump=$(command -v llvm-objdump || true)
[ -n "$objdump" ] || { echo "check_macho: llvm-objdump not found (Debian package llvm)" >&2; exit 1; }

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}

header=$("$objdump" --macho --private-header "$binary")
commands=$("$objdump" --macho --private-headers "$binary")
libraries=$("$objdump" --macho --dylibs-used "$binary" | tail -n +2 | awk '{print $1}')

check "Mach-O 64-bit executable for $arch" \
  grep -Eq "^ *MH_MAGIC_64 +$arch +[A-Z0-9_]+ +[0-9a-fx]+ +EXECUTE " <<<"$header"
check "minimum macOS version $minos" \
  grep -Eq "^ *minos $minos\$" <<<"$(grep -A4 'cmd LC_BUILD_VERSION' <<<"$commands")"
unexpected=$(grep -Ev '^/usr/lib/(libSystem\.B|libc\+\+\.1)\.dylib$' <<<"$libraries" || true)
check "loads only libSystem (and libc++): $(echo $libraries)" \
  test -z "$unexpected" -a -n "$(grep -F /usr/lib/libSystem.B.dylib <<<"$libraries")"
check "carries a code signature" grep -q 'cmd LC_CODE_SIGNATURE' <<<"$commands"
[ "$failures" -eq 0 ]
