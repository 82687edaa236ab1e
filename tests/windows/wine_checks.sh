# What the scripts comparing the Windows programs under wine with the Linux build share; sourced
# with the script's arguments [LINUX_BIN [WINDOWS_BIN]] and the name of its work folder.
# Sets root, linux_bin, windows_bin, wine and the work folder (the current one, removed on exit),
# and defines pass, fail, win and finish.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
linux_bin=$(cd "${1:-$root/build/release/bin}" && pwd)
windows_bin=$(cd "${2:-$root/build/windows/bin}" && pwd)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$root/build/windows/wine-prefix}"

# One wine server for the whole script: a server that shuts down between two runs can reset the
# connection of the run starting at that moment.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
mkdir -p "$WINEPREFIX"  # the server runs in the prefix; wine fills it in on its first run
"$wineserver" -p

work=$(mktemp -d "$root/build/windows/$work_name.XXXXXX")
trap 'cd /; rm -rf "$work"; "$wineserver" -k' EXIT
cd "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
win() { "$wine" "$windows_bin/$1.exe" "${@:2}"; }
# finish WHAT: the script's last line, and its status.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1"
}
