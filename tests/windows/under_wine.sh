# What the Windows scripts share, sourced with the script's own arguments [LINUX_BIN [WINDOWS_BIN]]:
# the two builds' program folders, wine with one server for the whole script, a work folder that
# goes with it, and the tally of checks.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
linux_bin=$(cd "${1:-$root/build/release/bin}" && pwd)
windows_bin=$(cd "${2:-$root/build/windows/bin}" && pwd)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$root/build/windows/wine-prefix}"

# One wine server for the whole script: a server that shuts down between two runs can reset the
# connection of the run starting at that moment.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
mkdir -p "$WINEPREFIX"  # the server runs in the prefix; wine fills it in on its first run
"$wineserver" -p || true  # one left running by an interrupted run serves as well

work=$(mktemp -d "$root/build/windows/$(basename "$0" .sh).XXXXXX")
# A script's own clean-up, run first on exit.
cleanup() { :; }
trap 'cleanup; cd /; rm -rf "$work"; "$wineserver" -k' EXIT
cd "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
win() { "$wine" "$windows_bin/$1.exe" "${@:2}"; }

# Ends the script: status 1 when a check failed, else SUMMARY.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1"
}
