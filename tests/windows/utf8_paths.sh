#!/usr/bin/env bash
# Paths outside ASCII, under wine: the Windows programs take them from the command line, open,
# create and name them as the Linux build does. Folders and files named in Latin, Greek,
# Japanese and emoji text; the DATs, the archive, both extracted trees and every line printed
# must match the Linux build's, and an output that is an input is still refused.
#   tests/windows/utf8_paths.sh [LINUX_BIN [WINDOWS_BIN]]
set -euo pipefail
source "$(dirname "$0")/under_wine.sh"

# Runs the same command with both builds, each in its own folder; the Windows one gets the same
# relative paths, so everything they print and write can be compared byte for byte.
both() {
  (cd linux && "$linux_bin/$1" "${@:2}" >../linux.out 2>../linux.err; echo $? >../linux.status) || true
  (cd windows && win "$@" >../windows.out 2>../windows.err; echo $? >../windows.status) || true
}
same_run() {  # same_run STATUS WHAT: both builds printed the same lines and ended with STATUS
  if cmp -s linux.out windows.out && cmp -s linux.err windows.err && [ "$(cat linux.status)" = "$1" ] &&
     [ "$(cat windows.status)" = "$1" ]; then
    pass "$2"
  else
    fail "$2 (status $(cat linux.status) and $(cat windows.status), expected $1)"; diff linux.out windows.out || true; diff linux.err windows.err || true
  fi
}

data="données ñ/Ελληνικά/日本語"
mkdir -p "linux/$data" "windows/$data"
both mkdat --seed 7 --scale 1 "$data/portal é.dat" "$data/cell ü 🎲.dat"
same_run 0 "mkdat.exe"
if cmp -s "linux/$data/portal é.dat" "windows/$data/portal é.dat" && cmp -s "linux/$data/cell ü 🎲.dat" "windows/$data/cell ü 🎲.dat"; then
  pass "the DATs are identical"
else
  fail "the DATs differ, or are not where they were named"
fi

archive="sortie ß/archive ö 🗜.qpk"
both dat2qpk --profile pruned "$data/portal é.dat" "custom/ÿ=$data/cell ü 🎲.dat" "$archive"
same_run 0 "dat2qpk.exe with an explicit namespace, into a new folder"
if cmp -s "linux/$archive" "windows/$archive"; then pass "the archives are identical"; else fail "the archives differ"; fi

both qpk verify "$archive"
same_run 0 "qpk.exe verify"
both qpk extract "$archive" "extrait ø"
same_run 0 "qpk.exe extract"
if diff -r "linux/extrait ø" "windows/extrait ø" >/dev/null; then pass "the extracted trees are identical"; else fail "the extracted trees differ"; fi
both dat extract "$data/portal é.dat" "fichiers ł"
same_run 0 "dat.exe extract"
if diff -r "linux/fichiers ł" "windows/fichiers ł" >/dev/null; then pass "the DAT's files are identical"; else fail "the DAT's files differ"; fi

cp "windows/$data/portal é.dat" before.dat || fail "no DAT to refuse"
both dat2qpk "$data/portal é.dat" "$data/portal é.dat"
same_run 1 "dat2qpk.exe refuses to write over its input"
if cmp -s before.dat "windows/$data/portal é.dat"; then pass "the input is unchanged"; else fail "the input was changed"; fi

finish "Paths outside ASCII: every check passed"
