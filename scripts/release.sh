#!/usr/bin/env bash
# Builds the release tarballs from the committed tree (HEAD, exported afresh: nothing uncommitted
# goes in) with the project's cross toolchain:
#   dist/korvane-<version>-<target>.tar.gz   target: macos-arm64 macos-x86_64 linux-x86_64 linux-arm64
#   dist/SHA256SUMS
# Each is an installation prefix in itself (bin/korvane, lib/korvane/python/korvane/ the companion,
# share/man/man1/korvane.1) with install.sh, the README, the licence, the licences of what is
# linked into the binary, and SHA256SUMS of its own files, which install.sh checks.
# Reproducible: the same commit gives byte-identical tarballs.
#   scripts/release.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(macos-arm64 macos-x86_64 linux-x86_64 linux-arm64)

version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }
# Every timestamp in the tarballs is the commit's.
epoch=$(git log -1 --format=%ct HEAD)
zig_lib=$(cmake/zig/zig-tool env | sed -n 's/^ *"lib_dir": "\(.*\)",$/\1/p')
[ -d "$zig_lib/libcxx" ] || { echo "release: Zig not found: run scripts/setup.sh" >&2; exit 1; }

# The same paths on every run, so that nothing that depends on them can differ.
work=$root/build/release-work
rm -rf "$work"
mkdir -p "$work" dist
trap 'rm -rf "$work"' EXIT
git archive --format=tar --prefix=src/ HEAD | tar -x -C "$work"

# licences TARGET: the licence files of what the build for TARGET links in, one per line as
# "NAME FILE".
licences() {
  echo "fast_float /usr/share/doc/libfast-float-dev/copyright"
  echo "libc++ $zig_lib/libcxx/LICENSE.TXT"
  echo "libc++abi $zig_lib/libcxxabi/LICENSE.TXT"
  echo "zig-compiler-rt $(dirname "$zig_lib")/LICENSE"
  case $1 in
    linux-*)
      echo "libunwind $zig_lib/libunwind/LICENSE.TXT"
      echo "musl $zig_lib/libc/musl/COPYRIGHT"
      ;;
  esac
}

tarballs=()
for target in "${targets[@]}"; do
  [ -f "cmake/$target.cmake" ] || { echo "release: unknown target $target" >&2; exit 1; }
  echo "=== $target ==="
  build=$work/build-$target
  # Stripped, and with the source directory mapped away, so that no path of this machine is left.
  cmake -S "$work/src" -B "$build" -G Ninja --toolchain "$work/src/cmake/$target.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work/src/=" -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
  cmake --build "$build" --target korvane
  name=korvane-$version-$target
  stage=$work/stage/$name
  mkdir -p "$stage/licenses" "$stage/bin" "$stage/share/man/man1" "$stage/lib/korvane/python"
  cp "$build/korvane" "$stage/bin/korvane"
  cp "$work/src/README.md" "$work/src/LICENSE" "$stage/"
  cp "$work/src/doc/korvane.1" "$stage/share/man/man1/"
  cp "$work/src/scripts/install.sh" "$stage/install.sh"
  echo "$version" >"$stage/VERSION"
  (cd "$work/src/companion" && find korvane -type f \( -name '*.py' -o -name '*.json' \) ! -path '*/__pycache__/*' |
    while read -r f; do
      mkdir -p "$stage/lib/korvane/python/$(dirname "$f")"
      cp "$f" "$stage/lib/korvane/python/$f"
    done)
  while read -r what file; do
    cp "$file" "$stage/licenses/$what.txt"
  done < <(licences "$target")
  if grep -q -a -e "$work" -e "$HOME" "$stage/bin/korvane"; then
    echo "release: $target binary holds a build path" >&2
    exit 1
  fi
  find "$stage" -type f -exec chmod 0644 {} +
  find "$stage" -type d -exec chmod 0755 {} +
  chmod 0755 "$stage/bin/korvane" "$stage/install.sh"
  (cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS && chmod 0644 SHA256SUMS)
  tar --sort=name --format=posix --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
    --mtime="@$epoch" --owner=0 --group=0 --numeric-owner -C "$work/stage" -cf - "$name" |
    gzip -n -9 >"dist/$name.tar.gz"
  tarballs+=("$name.tar.gz")
  file "$stage/bin/korvane" | sed "s|$stage/||"
done

# The source release, which the Homebrew formula builds from, and the formula to go with it.
git archive --format=tar --prefix="korvane-$version/" HEAD |
  gzip -n -9 >"dist/korvane-$version.tar.gz"
tarballs+=("korvane-$version.tar.gz")
source_sha=$(sha256sum "dist/korvane-$version.tar.gz" | cut -d' ' -f1)
sed -e "s|korvane-[0-9.]*\.tar\.gz\"|korvane-$version.tar.gz\"|" \
  -e "s|^  sha256 \".*\"|  sha256 \"$source_sha\"|" packaging/homebrew/korvane.rb >dist/korvane.rb

(cd dist && sha256sum "${tarballs[@]}" >SHA256SUMS)
cat dist/SHA256SUMS
