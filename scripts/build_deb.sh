#!/usr/bin/env bash
# Builds dist/korvane_<version>_<arch>.deb from a Linux release tarball (scripts/release.sh):
# /usr/bin/korvane, the companion in /usr/lib/korvane/python (where the installed shim finds
# it), the manual page, the licences. Needs only dpkg-deb.
#   scripts/build_deb.sh TARBALL
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tarball=$1
name=$(basename "$tarball" .tar.gz)          # korvane-<version>-<target>
version=$(cut -d- -f2 <<<"$name")
case $name in
  *-linux-x86_64) arch=amd64 ;;
  *-linux-arm64) arch=arm64 ;;
  *) echo "build_deb: $name is not a Linux tarball" >&2; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
src=$work/$name
pkg=$work/pkg
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/lib/korvane/python" "$pkg/usr/share/man/man1" \
  "$pkg/usr/share/doc/korvane"
install -m 0755 "$src/bin/korvane" "$pkg/usr/bin/korvane"
cp -R "$src/lib/korvane/python/korvane" "$pkg/usr/lib/korvane/python/"
gzip -n -9 -c "$src/share/man/man1/korvane.1" >"$pkg/usr/share/man/man1/korvane.1.gz"
{
  echo "korvane is under the MIT licence:"
  echo
  cat "$src/LICENSE"
  for licence in "$src"/licenses/*.txt; do
    printf '\n--- %s, linked into /usr/bin/korvane ---\n\n' "$(basename "$licence" .txt)"
    cat "$licence"
  done
} >"$pkg/usr/share/doc/korvane/copyright"
find "$pkg/usr" -type d -exec chmod 0755 {} +
find "$pkg/usr" -type f ! -path "$pkg/usr/bin/korvane" -exec chmod 0644 {} +
size=$(du -sk "$pkg/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  "$root/packaging/debian/control.in" >"$pkg/DEBIAN/control"
install -m 0755 "$root/packaging/debian/postinst" "$root/packaging/debian/prerm" "$pkg/DEBIAN/"
mkdir -p "$root/dist"
out=$root/dist/korvane_${version}_$arch.deb
dpkg-deb --root-owner-group -Zgzip --build "$pkg" "$out" >/dev/null
echo "$out"
