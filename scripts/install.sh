#!/bin/sh
# Installs korvane from an unpacked release tarball: the shim in PREFIX/bin, the companion (plain
# Python sources, run by the system's python3 3.9 or later; no pip) in PREFIX/lib/korvane/python,
# where the installed shim finds it, and the manual page in PREFIX/share/man/man1.
#   ./install.sh [--prefix PREFIX]     default PREFIX: ~/.local
# Every file is checked against the tarball's SHA256SUMS before anything is copied. An existing
# installation is replaced file by file with renames, so a hook running meanwhile meets the old
# files or the new ones, never a half-written one; a running daemon notices the new companion,
# finishes its requests and exits, and the next hook starts the new one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=${HOME:?}/.local

usage() {
  echo "usage: ./install.sh [--prefix PREFIX]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    -h | --help) usage ;;
    *) usage ;;
  esac
done
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac

fail() {
  echo "install.sh: $*" >&2
  exit 1
}

# The checksum program this system has: GNU coreutils on Linux, shasum on macOS.
if command -v sha256sum >/dev/null 2>&1; then
  sums() { sha256sum -c --quiet --strict SHA256SUMS; }
elif command -v shasum >/dev/null 2>&1; then
  sums() { shasum -a 256 -c --quiet --strict SHA256SUMS; }
else
  fail "neither sha256sum nor shasum found: cannot check the files"
fi
[ -f "$here/SHA256SUMS" ] || fail "no SHA256SUMS in $here: not an unpacked release tarball"
(cd "$here" && sums) || fail "the files do not match SHA256SUMS: download the tarball again"

python=$(command -v python3 2>/dev/null) ||
  fail "no python3 on PATH: the companion needs Python 3.9 or later"
"$python" -c 'import sys; sys.exit(sys.version_info < (3, 9))' ||
  fail "$python is older than Python 3.9, which the companion needs"

# put SOURCE DEST MODE: a copy under a temporary name, then one rename over DEST.
put() {
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.new.$$"
  chmod "$3" "$2.new.$$"
  mv -f "$2.new.$$" "$2"
}

lib=$prefix/lib/korvane/python
# The package directory as a whole: built beside the old one, then swapped in.
mkdir -p "$lib"
rm -rf "$lib/korvane.new.$$"
cp -R "$here/lib/korvane/python/korvane" "$lib/korvane.new.$$"
# Compiled now, once, so that no daemon start pays for it (nor fails to cache it in a prefix
# that its user cannot write), naming the files where they will be.
"$python" -m compileall -q -d "$lib/korvane" "$lib/korvane.new.$$" >/dev/null 2>&1 || true
find "$lib/korvane.new.$$" -type d -exec chmod 0755 {} +
find "$lib/korvane.new.$$" -type f -exec chmod 0644 {} +
if [ -e "$lib/korvane" ]; then
  mv "$lib/korvane" "$lib/korvane.old.$$"
fi
mv "$lib/korvane.new.$$" "$lib/korvane"
rm -rf "$lib/korvane.old.$$"

put "$here/share/man/man1/korvane.1" "$prefix/share/man/man1/korvane.1" 0644
# The shim last: once it is in place, everything it finds beside it is new.
put "$here/bin/korvane" "$prefix/bin/korvane" 0755

echo "installed korvane $(cat "$here/VERSION") in $prefix"
echo "next: $prefix/bin/korvane setup     (registers the hooks with the agent host)"
echo "then: $prefix/bin/korvane doctor    (checks that a hook will be decided)"
