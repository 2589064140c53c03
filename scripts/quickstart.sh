#!/usr/bin/env bash
# Builds the shim and runs permission checks through it against the reference companion,
# which the shim starts by itself, on a throwaway HOME. Shows an allow and a deny decided
# by a sample policy, then stops the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { printf '\n==> %s\n' "$*"; }

step "Installing what this machine lacks (Debian packages)"
bash scripts/setup.sh

step "Building the shim (build/default/korvane)"
cmake --preset default >/dev/null
cmake --build --preset default --target korvane
bin="$root/build/default/korvane"

# The real interpreter file rather than a version manager's wrapper script: the shim
# retries 300 ms after starting the daemon, and a wrapper can eat most of that.
python=$(python3 -c 'import sys; print(sys.executable)')
# Short on purpose: the socket path must stay below 104 bytes.
demo_home=$(mktemp -d /tmp/korvane-demo.XXXXXX)

korvane() {
  HOME="$demo_home" KORVANE_PYTHON="$python" PYTHONPATH="$root/companion" \
    KORVANE_IDLE_TIMEOUT=300 "$bin" "$@"
}
cleanup() {
  korvane stop >/dev/null 2>&1 || true
  rm -rf "$demo_home"
}
trap cleanup EXIT

step "Throwaway HOME $demo_home with a sample policy in .korvane/policy.json"
mkdir -m 700 "$demo_home/.korvane"
cat >"$demo_home/.korvane/policy.json" <<'POLICY'
{
  "version": 1,
  "default": {"decision": "allow", "reason": "no rule objected"},
  "rules": [
    {"tool": "Bash", "contains": ["rm -rf", "mkfs"], "decision": "deny",
     "reason": "destructive shell command"},
    {"tool": "WebFetch", "decision": "ask", "reason": "network access needs a person"}
  ]
}
POLICY
cat "$demo_home/.korvane/policy.json"

step "No daemon runs yet"
korvane status

saw_allow=no
saw_deny=no
# check EVENT EXPECTED: pipes one hook event into `korvane check`, as an agent application does.
check() {
  local event=$1 expected=$2 answer decision reason
  printf "\n\$ echo '%s' | korvane check\n" "$event"
  answer=$(printf '%s' "$event" | korvane check)
  printf '%s\n' "$answer"
  decision=$(jq -r .hookSpecificOutput.permissionDecision <<<"$answer")
  reason=$(jq -r .hookSpecificOutput.permissionDecisionReason <<<"$answer")
  printf '   -> %s (%s)\n' "$decision" "$reason"
  if [ "$reason" = "fail-open" ]; then
    echo "   !! no answer from the daemon: the shim fell open"
  elif [ "$decision" = "$expected" ]; then
    [ "$decision" = allow ] && saw_allow=yes
    [ "$decision" = deny ] && saw_deny=yes
  fi
  return 0
}

step "Permission checks through the shim (the first one starts the daemon)"
check '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"}}' allow
check '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf ~/projects"}}' deny
check '{"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"README.md"}}' allow
check '{"hook_event_name":"PreToolUse","tool_name":"WebFetch","tool_input":{"url":"https://example.org"}}' ask

step "An event recorded with capture (prints nothing), then the events log"
printf '%s' '{"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"}}' |
  korvane capture
korvane events -n 5

step "korvane status"
korvane status

step "korvane stop"
korvane stop

echo
if [ "$saw_allow" = yes ] && [ "$saw_deny" = yes ]; then
  echo "Done: the reference daemon allowed and denied by its policy."
else
  echo "Quickstart FAILED: expected an allow and a deny decided by the daemon." >&2
  exit 1
fi
