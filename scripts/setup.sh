#!/usr/bin/env bash
# Installs whatever this machine lacks to build, test and benchmark korvane: Debian's packages, and
# the cross toolchain (Zig 0.11.0, from the npm registry, into the user's cache).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
  libgtest-dev libbenchmark-dev libfast-float-dev rapidjson-dev nlohmann-json3-dev
  python3 python3-venv python3-setuptools-whl python3-wheel-whl jq hyperfine time clang-format
  qemu-user llvm file mandoc man-db systemd ruby
)
# Node.js and npm fetch the cross toolchain; a machine may already have its own Node.js.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Zig, exactly as scripts/zig/package-lock.json pins it (version and tarball digest), where
# cmake/zig/zig-tool looks for it.
zig_dir=${XDG_CACHE_HOME:-$HOME/.cache}/korvane/zig-0.11.0
if [ "$(cmake/zig/zig-tool version 2>/dev/null)" != "0.11.0" ] && [ -z "${KORVANE_ZIG:-}" ]; then
  echo "installing Zig 0.11.0 into $zig_dir"
  rm -rf "$zig_dir"
  mkdir -p "$zig_dir"
  cp scripts/zig/package.json scripts/zig/package-lock.json "$zig_dir/"
  (cd "$zig_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  [ "$(cmake/zig/zig-tool version)" = "0.11.0" ] || { echo "Zig 0.11.0 did not install" >&2; exit 1; }
fi
