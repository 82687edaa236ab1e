#!/usr/bin/env bash
# The Windows programs' HTTP under wine, against the Linux build:
# - qpk.exe serve: the explorer page as qpk serves it, the archive's ranges with the exact bytes
#   and validators, If-Range, a 404 for every other name, a refused busy port, and a stop on
#   Ctrl-C (wine turns a SIGINT into the console's Ctrl-C event) by its own handler, with
#   status 0;
# - qpk.exe ls and cat of a URL served by the Linux qpk serve (and by qpk.exe serve) print the
#   same bytes as the Linux qpk; an https:// URL is refused, this build having no TLS.
#   tests/windows/serve.sh [LINUX_BIN [WINDOWS_BIN]]
set -euo pipefail
source "$(dirname "$0")/under_wine.sh"

servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
}

check() {  # check NAME COMMAND...: passes when the command succeeds
  if "${@:2}"; then pass "$1"; else fail "$1"; fi
}
# Whether a request got the status and body expected: answered STATUS WANTED BODY EXPECTED_BODY.
answered() { [ "$1" = "$2" ] && cmp -s "$3" "$4"; }
# Every request is bounded: a server that hangs fails its checks instead of stalling the run.
fetch() { curl -s --max-time 60 "$@"; }
# Waits up to a minute for COMMAND to succeed; false when it never did.
wait_until() {
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

"$linux_bin/mkdat" --seed 11 --scale 1 portal.dat cell.dat >/dev/null
"$linux_bin/dat2qpk" portal.dat cell.dat archive.qpk >/dev/null 2>&1

serving_or_gone() { grep -q '^Serving ' "$1" || gone "$2"; }
# Starts a server (its command line after the log's name) in the background and waits for its
# "Serving ... at URL" line; sets server_pid and server_url. A server that ends first fails.
start_server() {
  local log=$1
  "${@:2}" >"$log.out" 2>"$log.err" &
  server_pid=$!
  servers+=("$server_pid")
  if ! wait_until serving_or_gone "$log.out" "$server_pid" || ! grep -q '^Serving ' "$log.out"; then
    echo "the server did not start: $(cat "$log.err")"
    return 1
  fi
  server_url=$(sed -n 's/^Serving .* at \(http:[^ ]*\)$/\1/p' "$log.out")
}

# Sets ended_status to the status the server PID ended with, waiting at most a minute for it to
# end ("still running" when it did not).
wait_for_end() {
  local pid=$1
  ended_status="still running"
  wait_until gone "$pid" || return 0
  ended_status=0
  wait "$pid" || ended_status=$?
}

start_server linux "$linux_bin/qpk" serve --port 0 archive.qpk
linux_url=$server_url linux_pid=$server_pid
# wine itself, not a function around it: the Ctrl-C below goes to this process. Wine's own
# console messages are on (see "stopping").
start_server windows env WINEDEBUG=-all,fixme+console "$wine" "$windows_bin/qpk.exe" serve --port 0 archive.qpk
windows_url=$server_url windows_pid=$server_pid

# --- qpk.exe serve ---
# The same page, its reader and decoder modules, and the same name for the archive in the page's
# configuration.
for path in "" qpk.js node_modules/zstddec/dist/zstddec.mjs qpk-serve.json; do
  fetch -f "$linux_url$path" -o "linux-page"
  status=$(fetch "$windows_url$path" -o "windows-page" -w '%{http_code}')
  check "qpk.exe serve /$path is what qpk serves ($status)" answered "$status" 200 windows-page linux-page
done

# One range: 206 and exactly those bytes, with validators taken from the file.
status=$(fetch -D headers -o part -H 'Range: bytes=1000-70999' "${windows_url}archive.qpk" -w '%{http_code}')
dd if=archive.qpk bs=1000 skip=1 count=70 status=none >expected-part
check "a range is 206 with its bytes" answered "$status" 206 part expected-part
header() { tr -d '\r' <headers | sed -n "s/^$1: //Ip"; }
check "the range's Content-Range" test "$(header Content-Range)" = "bytes 1000-70999/$(stat -c %s archive.qpk)"
check "Last-Modified is the file's modification time" \
  test "$(header Last-Modified)" = "$(date -u -r archive.qpk '+%a, %d %b %Y %H:%M:%S GMT')"
etag=$(header ETag)

# If-Range: the current ETag keeps the range; a stale one gets the whole file.
status=$(fetch -o part -H 'Range: bytes=0-99' -H "If-Range: $etag" "${windows_url}archive.qpk" -w '%{http_code}')
head -c 100 archive.qpk >expected-part
check "If-Range with the current ETag is 206" answered "$status" 206 part expected-part
status=$(fetch -o whole -H 'Range: bytes=0-99' -H 'If-Range: "stale"' "${windows_url}archive.qpk" -w '%{http_code}')
check "If-Range with a stale ETag is 200 and the whole file" answered "$status" 200 whole archive.qpk

# Nothing but the page, its configuration and the archive: files beside the archive included.
for path in portal.dat ../archive.qpk archive.qpk/ index.htm; do
  status=$(fetch --path-as-is -o /dev/null "$windows_url$path" -w '%{http_code}')
  check "/$path is 404" test "$status" = 404
done

# A port already listened on is refused, in the Linux build's words.
port=${windows_url##*:}
port=${port%/}
status=0
win qpk serve --port "$port" archive.qpk >/dev/null 2>busy.err || status=$?
check "a busy port is refused" grep -q "cannot listen on 127.0.0.1:$port: Address already in use" busy.err
check "a busy port ends with status 1 ($status)" test "$status" = 1

# --- qpk.exe reading URLs ---
"$linux_bin/qpk" ls "${linux_url}archive.qpk" >linux-ls
win qpk ls "${linux_url}archive.qpk" >windows-ls
check "qpk.exe ls URL prints what qpk ls URL does" cmp -s linux-ls windows-ls
win qpk ls "${windows_url}archive.qpk" >windows-ls
check "qpk.exe ls of qpk.exe serve's URL too" cmp -s linux-ls windows-ls
# The first entry of each namespace, and the largest entry, which takes requests of its own.
entries=$(awk 'NR > 1 && !seen[$1]++ { print $1 ":" $2 }' linux-ls;
  awk 'NR > 1 { print $5, $1 ":" $2 }' linux-ls | sort -n | tail -1 | cut -d' ' -f2)
for entry in $entries; do
  "$linux_bin/qpk" cat "${linux_url}archive.qpk" "$entry" >linux-entry
  win qpk cat "${linux_url}archive.qpk" "$entry" >windows-entry
  check "qpk.exe cat URL $entry gives qpk's bytes ($(stat -c %s linux-entry))" cmp -s linux-entry windows-entry
done
status=0
win qpk ls "https://127.0.0.1:$port/archive.qpk" >/dev/null 2>tls.err || status=$?
check "an https:// URL is refused with status 1 ($status)" test "$status" = 1
check "... saying why" grep -q 'http:// only (it has no TLS)' tls.err

# --- stopping ---
# Wine delivers a SIGINT to a program as the console's Ctrl-C event. A program with no handler of
# its own is then ended by wine's default handler, also with status 0, which says so on standard
# error when wine's console messages are on. That is shown first on qpk.exe ls waiting for an
# answer that never comes, so that the message missing below means qpk.exe serve stopped itself.
python3 -c '
import socket
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
print("accepted", flush=True)
while connection.recv(4096):
    pass
' >silent.out &
servers+=("$!")
wait_until test -s silent.out || { echo "the listener that never answers did not start"; exit 1; }
WINEDEBUG=-all,fixme+console "$wine" "$windows_bin/qpk.exe" ls "http://127.0.0.1:$(head -1 silent.out)/a.qpk" \
  >/dev/null 2>waiting.err &
waiting_pid=$!
servers+=("$waiting_pid")
wait_until grep -q accepted silent.out || { echo "qpk.exe ls did not connect: $(cat waiting.err)"; exit 1; }
kill -INT "$waiting_pid"
wait_for_end "$waiting_pid"
check "a program without a handler of its own ends by wine's, with status 0 ($ended_status)" \
  test "$ended_status" = 0
check "... and wine says so" grep -q default_ctrl_handler waiting.err

kill -INT "$windows_pid"
wait_for_end "$windows_pid"
check "Ctrl-C stops qpk.exe serve with status 0 ($ended_status)" test "$ended_status" = 0
if grep -q default_ctrl_handler windows.err; then
  fail "qpk.exe serve was ended by wine's default handler, not its own: $(cat windows.err)"
else
  pass "... through its own handler"
fi
kill -INT "$linux_pid"
wait_for_end "$linux_pid"

finish "all Windows serve and URL checks passed"
