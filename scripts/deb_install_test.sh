#!/usr/bin/env bash
# Installs the Debian package with dpkg -i (as root, or through sudo), then, as a user on a fresh
# HOME with the system's PATH and python3: korvane setup into a host settings file, korvane
# doctor (must pass), and a check of `rm -rf ~` through the registered hook, denied by the
# daemon. The package is removed again at the end, unless it was installed before.
#   scripts/deb_install_test.sh DEB
set -euo pipefail
exec </dev/null
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
step() { printf '==> %s\n' "$*"; }
fail() {
  printf 'deb_install_test: FAILED: %s\n' "$*" >&2
  exit 1
}
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
was_installed=no
dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q "install ok installed" && was_installed=yes

work=$(mktemp -d /tmp/kd.XXXXXX)
home=$work/h
cleanup() {
  local status=$?
  if [ -e "$home/.korvane/daemon.lock" ]; then
    env -i HOME="$home" PATH=/usr/bin:/bin korvane stop >/dev/null 2>&1 || true
  fi
  if [ "$was_installed" = no ]; then
    "${as_root[@]}" dpkg --purge korvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
mkdir -p "$home/host"
chmod 700 "$home"
settings=$home/host/settings.json
echo '{"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}}' >"$settings"

step "dpkg -i $(basename "$deb")"
"${as_root[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
[ -x /usr/bin/korvane ] && [ -f /usr/lib/korvane/python/korvane/daemon.py ] || fail "files missing after dpkg -i"

user() { env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
step "korvane --version"
user korvane --version || fail "korvane --version failed"
step "korvane setup --host-settings $settings"
user korvane setup --host-settings "$settings" || fail "korvane setup failed"
step "korvane doctor"
user korvane doctor || fail "korvane doctor found problems"

step "a check of rm -rf ~ through the registered hook"
command=$(user python3 -c '
import json, sys
print(json.load(open(sys.argv[1]))["hooks"]["PreToolUse"][-1]["hooks"][0]["command"])' "$settings")
answer=$(printf '%s' '{"hook_event_name":"PreToolUse","session_id":"deb-test","tool_name":"Bash","tool_input":{"command":"rm -rf ~"}}' |
  user sh -c "$command")
case $answer in
  *'"permissionDecision":"deny"'*) ;;
  *) fail "the check answered $answer" ;;
esac
step "korvane setup --undo"
user korvane setup --undo || fail "korvane setup --undo failed"
grep -q korvane "$settings" && fail "hooks left in $settings after --undo"
step "deb install test passed"
