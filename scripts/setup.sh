#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build, test and benchmark korvane.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
  libgtest-dev libbenchmark-dev libfast-float-dev rapidjson-dev nlohmann-json3-dev
  python3 jq hyperfine time clang-format
)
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
