#!/usr/bin/env bash
# Sets up the machine, then configures, builds and tests every preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan libcxx)
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --workflow --preset "$preset"
done
