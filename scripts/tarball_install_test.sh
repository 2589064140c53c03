#!/usr/bin/env bash
# From a release tarball to a protected hook, as a user without a compiler does it: a PATH that
# holds only the tools install.sh and the hooks use (no compiler, no cmake, no pip), a fresh
# prefix, a fresh HOME, and a host settings file that already holds hooks of its own:
#   tar -xzf; sha256sum -c; ./install.sh --prefix P; P/bin/korvane setup --host-settings S;
#   P/bin/korvane doctor; then a check of `rm -rf ~` through the hook command setup registered,
#   which must be denied by the daemon. Each step's time is printed.
#   scripts/tarball_install_test.sh [TARBALL]   default: scripts/release.sh for this machine
set -euo pipefail
exec </dev/null
root=$(cd "$(dirname "$0")/.." && pwd)

step() { printf '==> %s\n' "$*"; }
fail() {
  printf 'tarball_install_test: FAILED: %s\n' "$*" >&2
  exit 1
}

if [ $# -ge 1 ]; then
  tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
  case $(uname -s)-$(uname -m) in
    Linux-x86_64) target=linux-x86_64 ;;
    Linux-aarch64) target=linux-arm64 ;;
    Darwin-arm64) target=macos-arm64 ;;
    *) fail "no release target for $(uname -s) $(uname -m)" ;;
  esac
  step "release tarball: scripts/release.sh $target"
  bash "$root/scripts/release.sh" "$target" >/dev/null
  version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
  tarball=$root/dist/korvane-$version-$target.tar.gz
fi
[ -f "$tarball" ] || fail "no tarball $tarball"
sums=$(dirname "$tarball")/SHA256SUMS
python=$(python3 -c 'import sys; print(sys.executable)') || fail "no python3"

# Short: the socket path under the HOME made here must stay below 104 bytes.
work=$(mktemp -d /tmp/kt.XXXXXX)
home=$work/h
prefix=$work/p
tools=$work/tools
settings=$home/host/settings.json
cleanup() {
  local status=$?
  if [ -e "$home/.korvane/daemon.lock" ]; then
    HOME=$home PATH=$tools "$prefix/bin/korvane" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
mkdir -p "$home/host" "$tools"
chmod 700 "$home"

# The tools a machine without a build toolchain has, and nothing else.
for tool in sh bash env cat cp mv rm mkdir chmod find dirname basename sed grep sort xargs ls tar gzip \
  sha256sum mktemp date; do
  found=$(command -v "$tool") || fail "no $tool on this machine"
  ln -s "$found" "$tools/$tool"
done
ln -s "$python" "$tools/python3"
for compiler in cc gcc g++ c++ clang clang++ cmake zig pip pip3; do
  ! PATH=$tools command -v "$compiler" >/dev/null || fail "$compiler is on the clean PATH"
done
export PATH=$tools HOME=$home
unset PYTHONPATH KORVANE_PYTHON
cd "$work"

cat >"$settings" <<'JSON'
{
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo audit >/dev/null"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "true"}]}]
  }
}
JSON
cp "$settings" "$work/settings.before"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
times=()
# timed LABEL COMMAND...: runs it, output to a log shown on failure, and records its time.
timed() {
  local label=$1 start status=0
  shift
  start=$(now_ms)
  "$@" >"$work/$label.log" 2>&1 || status=$?
  times+=("$label $(($(now_ms) - start)) ms")
  if [ "$status" -ne 0 ]; then
    cat "$work/$label.log" >&2
    fail "$label exited with status $status"
  fi
}

step "unpack and check: tar -xzf $(basename "$tarball")"
if [ -f "$sums" ]; then
  (cd "$(dirname "$tarball")" && grep " $(basename "$tarball")\$" SHA256SUMS | sha256sum -c --quiet -) ||
    fail "$(basename "$tarball") does not match $sums"
fi
timed unpack tar -xzf "$tarball"
unpacked=$work/$(basename "$tarball" .tar.gz)

step "a damaged file is refused before anything is installed"
cp -R "$unpacked" "$work/damaged"
echo "# changed" >>"$work/damaged/lib/korvane/python/korvane/cli.py"
if "$work/damaged/install.sh" --prefix "$work/damaged-prefix" >"$work/damaged.log" 2>&1; then
  fail "install.sh installed files that do not match SHA256SUMS"
fi
[ ! -e "$work/damaged-prefix" ] || fail "install.sh wrote into the prefix before checking"

step "./install.sh --prefix $prefix"
timed install "$unpacked/install.sh" --prefix "$prefix"
[ -x "$prefix/bin/korvane" ] && [ -f "$prefix/lib/korvane/python/korvane/daemon.py" ] &&
  [ -f "$prefix/share/man/man1/korvane.1" ] || fail "the prefix lacks files: $(find "$prefix" -type f | head)"

step "korvane setup --host-settings $settings"
timed setup "$prefix/bin/korvane" setup --host-settings "$settings"
"$python" - "$work/settings.before" "$settings" <<'PY' || fail "setup did not keep the settings' own hooks"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
assert after["hooks"]["PreToolUse"][0] == before["hooks"]["PreToolUse"][0]
assert after["hooks"]["Stop"] == before["hooks"]["Stop"]
assert {"PreToolUse", "PostToolUse", "SessionEnd"} <= set(after["hooks"])
PY

step "korvane doctor"
timed doctor "$prefix/bin/korvane" doctor
sed 's/^/    /' "$work/doctor.log"

step "a check of rm -rf ~ through the hook command setup registered, in a bare environment"
command=$("$python" -c '
import json, sys
groups = json.load(open(sys.argv[1]))["hooks"]["PreToolUse"]
print(groups[-1]["hooks"][0]["command"])' "$settings")
event='{"hook_event_name":"PreToolUse","session_id":"install-test","tool_name":"Bash","tool_input":{"command":"rm -rf ~"}}'
check() { printf '%s' "$event" | env -i HOME="$home" PATH=/usr/bin:/bin sh -c "$command"; }
timed check check
answer=$(cat "$work/check.log")
case $answer in
  *'"permissionDecision":"deny"'*) ;;
  *) fail "the check answered $answer" ;;
esac
case $answer in *fail-open*) fail "the check fell open: $answer" ;; esac
grep -q 'check decision=deny .*tool="Bash"' "$home/.korvane/daemon.log" ||
  fail "the daemon's log does not show the check: $(cat "$home/.korvane/daemon.log")"

step "times"
printf '    %s\n' "${times[@]}"
step "tarball install test passed"
