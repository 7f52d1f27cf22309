# What every step of the demo starts with; a step begins with
#   source "$(dirname "$0")/lib.sh" "$@"
# and is run as: tools/demo/STEP.sh OUT   (OUT: the folder of the built
# programs; PAXLET_HOME exported to a throw-away profile, as tools/demo.sh does).
set -euo pipefail

out="${1:?usage: $(basename "$0") OUT   (the folder of the built programs)}"
: "${PAXLET_HOME:?export PAXLET_HOME to a throw-away profile first}"
export PAXLET_UKEY_DIR="${PAXLET_UKEY_DIR:-$PAXLET_HOME/ukeys}"
demo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The programs a step may use; PAXLET_STORE and PAXLET_HOST name others.
store="${PAXLET_STORE:-$out/paxlet-store}"
host_program="${PAXLET_HOST:-$out/PaxletHost}"
ukeyctl="$out/ukeyctl"

# A folder for the step's own files, gone when the step ends.
work=$(mktemp -d "/tmp/paxlet-$(basename "$0" .sh)-XXXXXX")
trap 'rm -rf "$work"' EXIT

# need FILE...: stops the step unless each program or library is built.
need() {
  local file
  for file in "$@"; do
    [ -e "$file" ] || { echo "$file is not built (build first)" >&2; exit 1; }
  done
}

# host: one native-messaging session with PaxletHost. The requests come on
# standard input, one JSON object a line ("#" lines are comments shown as
# they pass); the answers go to standard output. No display: a dialog
# cannot be shown, as on a server.
host() {
  env -u DISPLAY -u WAYLAND_DISPLAY python3 "$demo_dir/nmclient.py" "$host_program"
}

# result_of FUNCTION: the "result" text of the first answer to FUNCTION in
# a session's output on standard input.
result_of() {
  grep -o "\"function\": *\"$1\"[^}]*\"result\": *\"[^\"]*\"" | head -1 | sed 's/.*"result": *"\([^"]*\)"/\1/'
}

# shorten: long Base64 texts (certificates, envelopes) cut for reading.
shorten() { sed -E 's#"([A-Za-z0-9+/=]{48})[A-Za-z0-9+/=]{16,}"#"\1..."#g'; }
