#!/usr/bin/env bash
# The README's install steps, run as written on a clean prefix: the ordinary CMake build and
# install, the companion package in a fresh virtual environment without network access, then
# hooks through the installed korvane, found on PATH, against the daemon that it starts itself
# on a throwaway HOME. Stops at the first step that fails, with exit status 1, and removes
# everything it made either way.
set -euo pipefail
exec </dev/null
root=$(cd "$(dirname "$0")/.." && pwd)

step() { printf '==> %s\n' "$*"; }
fail() {
  printf 'install_test: FAILED: %s\n' "$*" >&2
  exit 1
}

# One directory for everything; short, because the socket path under the HOME made in it must
# stay below 104 bytes.
work=$(mktemp -d /tmp/kv.XXXXXX)
build=$work/build
prefix=$work/prefix
venv=$work/venv
home=$work/home
logs=$work/logs
mkdir "$logs"

cleanup() {
  local status=$?
  # Through the pass-through first, as a user would; the module itself if the binary is gone.
  if [ -e "$home/.korvane/daemon.lock" ]; then
    HOME=$home KORVANE_PYTHON=$venv/bin/python "$prefix/bin/korvane" stop >/dev/null 2>&1 ||
      (cd "$work" && HOME=$home "$venv/bin/python" -m korvane.cli stop >/dev/null 2>&1) || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# quietly NAME COMMAND...: runs the command with its output in a log, shown only on failure.
quietly() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    return 1
  fi
}

command -v python3 >/dev/null || fail "no python3 on PATH"
# The interpreter's real file, not a version manager's wrapper script (the README's advice).
python=$(python3 -c 'import sys; print(sys.executable)') || fail "python3 does not run"

# No PT_INTERP program header means no dynamic loader: the binary is statically linked.
elf_is_static() {
  "$python" - "$1" <<'PY'
import struct, sys

with open(sys.argv[1], "rb") as f:
    data = f.read()
if data[:4] != b"\x7fELF":
    sys.exit(2)
order = "<" if data[5] == 1 else ">"
if data[4] == 2:
    (phoff,) = struct.unpack_from(order + "Q", data, 0x20)
    entsize, count = struct.unpack_from(order + "HH", data, 0x36)
else:
    (phoff,) = struct.unpack_from(order + "I", data, 0x1C)
    entsize, count = struct.unpack_from(order + "HH", data, 0x2A)
PT_INTERP = 3
for i in range(count):
    if struct.unpack_from(order + "I", data, phoff + i * entsize)[0] == PT_INTERP:
        sys.exit(1)
PY
}

step "configure the ordinary way: cmake -S $root -B $build"
quietly configure cmake -S "$root" -B "$build" || fail "cmake configure failed"

step "build: cmake --build $build"
quietly build cmake --build "$build" || fail "cmake --build failed"

step "the build is optimised (Release) and, on Linux, statically linked"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  fail "build type is '$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")', not Release"
if [ "$(uname -s)" = Linux ]; then
  elf_is_static "$build/korvane" || fail "$build/korvane is not statically linked"
fi

step "install: cmake --install $build --prefix $prefix"
quietly install cmake --install "$build" --prefix "$prefix" || fail "cmake --install failed"
[ -x "$prefix/bin/korvane" ] || fail "no executable $prefix/bin/korvane"
[ -f "$prefix/share/man/man1/korvane.1" ] || fail "no manual page $prefix/share/man/man1/korvane.1"
[ -f "$prefix/lib/korvane/python/korvane/daemon.py" ] ||
  fail "no companion in $prefix/lib/korvane/python, where the installed korvane looks for it"

# From here on the real home is left alone: pip's configuration and caches included.
mkdir -m 700 "$home"
export HOME=$home
# The installed package must be what runs, never the source tree.
unset PYTHONPATH
# `python -m` puts the working directory first on sys.path: stay out of the source tree.
cd "$work"

step "virtual environment: $python -m venv $venv"
quietly venv "$python" -m venv "$venv" ||
  fail "cannot make a virtual environment with $python (on Debian install python3-venv)"
vpy=$venv/bin/python

# pip builds the companion with the environment's own setuptools (--no-build-isolation, no
# network). Before 70.1 setuptools makes wheels only with the wheel package beside it; a new
# environment may have neither, so they come from wheels already on this machine (Debian ships
# them in /usr/share/python-wheels), never from an index.
build_tools_missing() {
  "$vpy" - <<'PY'
import importlib.util

if importlib.util.find_spec("setuptools") is None:
    print("setuptools")
elif (importlib.util.find_spec("setuptools.command.bdist_wheel") is None
      and importlib.util.find_spec("wheel") is None):
    print("wheel")
PY
}
local_wheels=()
[ -d /usr/share/python-wheels ] && local_wheels=(--find-links /usr/share/python-wheels)
for _ in 1 2; do
  missing=$(build_tools_missing) || fail "$vpy does not run"
  [ -n "$missing" ] || break
  step "the environment lacks $missing: installing it from local wheels"
  quietly "tool-$missing" "$vpy" -m pip install --no-index --no-cache-dir ${local_wheels[@]+"${local_wheels[@]}"} "$missing" ||
    fail "no local wheel of $missing to build the companion offline" \
      "(on Debian install python3-setuptools-whl and python3-wheel-whl)"
done
[ -z "$(build_tools_missing)" ] || fail "the environment still cannot build wheels"

step "companion: pip install --no-index --no-build-isolation companion/ (from a copy)"
# A copy, so that the build's droppings (build/, *.egg-info) stay out of the source tree.
cp -R "$root/companion" "$work/companion"
rm -rf "$work/companion/build" "$work/companion"/*.egg-info
quietly pip "$vpy" -m pip install --no-index --no-build-isolation --no-cache-dir "$work/companion" ||
  fail "pip could not install the companion package"
installed=$("$vpy" -c 'import korvane.cli, korvane.daemon; print(korvane.__file__)') ||
  fail "the companion package does not import in the virtual environment"
case $installed in
  "$venv"/*) ;;
  *) fail "korvane imports from $installed, not from the virtual environment" ;;
esac

step "environment: PATH=$prefix/bin:\$PATH KORVANE_PYTHON=$vpy HOME=$home"
export PATH="$prefix/bin:$PATH"
export KORVANE_PYTHON=$vpy
hash -r
[ "$(command -v korvane)" = "$prefix/bin/korvane" ] ||
  fail "korvane on PATH is '$(command -v korvane)', not $prefix/bin/korvane"

mkdir -m 700 "$home/.korvane"
cat >"$home/.korvane/policy.json" <<'POLICY'
{
  "version": 1,
  "default": {"decision": "allow", "reason": "no rule objected"},
  "rules": [
    {"tool": "Bash", "contains": "rm -rf", "decision": "deny", "reason": "install test: destructive command"}
  ]
}
POLICY
chmod 0400 "$home/.korvane/policy.json" # the daemon trusts no policy file with write bits
deny_event='{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /srv"}}'
deny_answer='{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"install test: destructive command"}}'
fail_open='{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fail-open"}}'

# hook WORD EVENT: runs `korvane WORD` with EVENT on standard input; its output in $answer.
# A hook exits 0 and writes nothing on standard error, whatever became of the daemon.
hook() {
  local status=0
  answer=$(printf '%s' "$2" | korvane "$1" 2>"$logs/hook.err") || status=$?
  [ "$status" -eq 0 ] || fail "korvane $1 exited with status $status"
  [ ! -s "$logs/hook.err" ] || fail "korvane $1 wrote on standard error: $(cat "$logs/hook.err")"
}

step "check through the installed korvane, answered by the daemon it starts (policy: deny)"
hook check "$deny_event"
if [ "$answer" = "$fail_open" ]; then
  # A daemon slower to listen than the shim's 300 ms retry pause (a loaded machine): the next
  # check finds it, and is still answered by a daemon that only the shim started.
  step "the first check fell open (the daemon was not listening yet): checking once more"
  hook check "$deny_event"
fi
[ "$answer" = "$deny_answer" ] || fail "check answered '$answer', expected '$deny_answer'"

step "capture is logged: korvane events shows it"
marker="install-test-$$-$RANDOM"
hook capture "{\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"echo $marker\"}}"
[ -z "$answer" ] || fail "korvane capture printed '$answer'"
events=$(korvane events 2>&1) || fail "korvane events exited with status $?: $events"
grep -F "$marker" <<<"$events" | grep -qF '"op":"capture"' ||
  fail "korvane events does not show the captured event: $events"

# daemon_state: `running answering` from `korvane status --json`, e.g. "True False".
daemon_state() {
  korvane status --json | "$vpy" -c 'import json, sys; s = json.load(sys.stdin); print(s["running"], s["answering"])'
}

step "korvane status: the daemon runs and answers"
out=$(korvane status 2>&1) || fail "korvane status exited with status $?: $out"
grep -q '^daemon: *running, pid [0-9]*$' <<<"$out" || fail "korvane status does not show a daemon answering: $out"
state=$(daemon_state) || fail "korvane status --json failed"
[ "$state" = "True True" ] || fail "korvane status --json: running and answering are '$state'"

step "korvane stop: afterwards no daemon"
out=$(korvane stop 2>&1) || fail "korvane stop exited with status $?: $out"
state=$(daemon_state) || fail "korvane status --json failed"
[ "$state" = "False False" ] || fail "a daemon still runs after korvane stop (running, answering: $state)"
[ ! -e "$home/.korvane/daemon.sock" ] || fail "the daemon socket is still there after korvane stop"

step "manual page: man -l $prefix/share/man/man1/korvane.1"
command -v man >/dev/null || fail "no man command (on Debian install man-db)"
page=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/korvane.1" 2>"$logs/man.err") ||
  fail "man -l failed: $(cat "$logs/man.err")"
if ! grep -q '^NAME$' <<<"$page" || ! grep -q '^ *korvane .* hook command' <<<"$page"; then
  fail "the rendered page has no NAME line for korvane: $(head -n 8 <<<"$page")"
fi

step "man korvane finds the installed page through PATH"
found=$(env -u MANPATH man -w korvane 2>&1) || fail "man -w korvane failed: $found"
[ "$found" = "$prefix/share/man/man1/korvane.1" ] || fail "man -w korvane gives '$found'"

step "install test passed"
