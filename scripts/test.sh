#!/usr/bin/env bash
# Sets up the machine, then builds and tests every preset: the three development builds, the macOS
# cross-build (built and inspected: nothing here runs a Mach-O), the arm64 Linux build (tested
# under user-mode emulation) and the musl x86-64 Linux build; then the install as the README
# describes it.
# Last, the packages: the release tarball for this machine installed on a clean PATH without a
# compiler, and the Debian package installed with dpkg -i.
#   scripts/test.sh [STEP...]    steps: the preset names, "install" and "packages"
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(default asan libcxx macos-arm64 linux-arm64 linux-x86_64 install packages)
for step in "${steps[@]}"; do
  echo "=== $step ==="
  case $step in
    install)
      lint=$(mandoc -T lint doc/korvane.1 2>&1) || true
      [ -z "$lint" ] || { printf 'mandoc -T lint doc/korvane.1:\n%s\n' "$lint" >&2; exit 1; }
      bash scripts/install_test.sh
      ;;
    packages)
      case $(uname -m) in
        x86_64) target=linux-x86_64 ;;
        aarch64) target=linux-arm64 ;;
        *) echo "no Linux release target for $(uname -m)" >&2; exit 1 ;;
      esac
      version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
      bash scripts/release.sh "$target"
      bash scripts/tarball_install_test.sh "dist/korvane-$version-$target.tar.gz"
      deb=$(bash scripts/build_deb.sh "dist/korvane-$version-$target.tar.gz")
      bash scripts/deb_install_test.sh "$deb"
      ruby -c dist/korvane.rb
      ;;
    *)
      cmake --workflow --preset "$step"
      ;;
  esac
  if [ "$step" = macos-arm64 ]; then
    minos=$(sed -n 's/^set(KORVANE_ZIG_TARGET aarch64-macos\.\([0-9.]*\))$/\1/p' cmake/macos-arm64.cmake)
    bash scripts/check_macho.sh build/macos-arm64/korvane ARM64 "$minos"
  fi
done
