#!/usr/bin/env bash
# The Windows programs under wine against the Linux build:
# - mkdat.exe writes the same DATs as mkdat;
# - dat2qpk.exe writes archives byte-identical to dat2qpk's, for every profile at --level 3 and
#   --level 19, and qpk.exe verify passes on each;
# - the safe-output promises hold: a failing run keeps the previous archive and leaves no
#   temporary, an output that is an input is refused, a forgotten output path is refused.
#   tests/windows/identity.sh [LINUX_BIN [WINDOWS_BIN]]
set -euo pipefail
source "$(dirname "$0")/under_wine.sh"

# Everything in the folder but the named files: what a run must not leave behind.
others() { ls -A | grep -v -x -F -e portal.dat -e cell.dat -e win-portal.dat -e win-cell.dat "$@" || true; }

# Small DATs: every profile has entries to keep and to strip, and the run stays short.
"$linux_bin/mkdat" --seed 7 --scale 2 portal.dat cell.dat >/dev/null
win mkdat --seed 7 --scale 2 win-portal.dat win-cell.dat >/dev/null
if cmp -s portal.dat win-portal.dat && cmp -s cell.dat win-cell.dat; then pass "mkdat.exe DATs"; else fail "mkdat.exe DATs differ"; fi

for profile in full pruned micro boot; do
  for level in 3 19; do
    name="$profile-$level"
    "$linux_bin/dat2qpk" --profile "$profile" --level "$level" portal.dat cell.dat "linux-$name.qpk" >/dev/null
    win dat2qpk --profile "$profile" --level "$level" portal.dat cell.dat "windows-$name.qpk" >/dev/null
    if cmp "linux-$name.qpk" "windows-$name.qpk"; then
      pass "$name identical ($(stat -c %s "linux-$name.qpk") bytes)"
    else
      fail "$name differs"
    fi
    if win qpk verify "windows-$name.qpk" >/dev/null; then pass "$name qpk.exe verify"; else fail "$name qpk.exe verify"; fi
    rm -f "linux-$name.qpk"
  done
done
rm -f windows-*.qpk

# A failing run: every motion table of a copy of the portal DAT is overwritten at its start, so
# the run fails deriving the kinematics asset, after the whole archive body was written.
cp portal.dat bad.dat
"$linux_bin/dat" ls --type MotionTable bad.dat | awk 'NR > 1 && $6 == "no" { print $7 }' | while read -r offset; do
  head -c 64 /dev/zero | tr '\0' '\377' | dd of=bad.dat bs=1 seek=$((offset + 4)) conv=notrunc status=none
done
printf 'QPK\0an archive the user made earlier' > previous.qpk
cp previous.qpk expected.qpk
status=0
win dat2qpk bad.dat previous.qpk >/dev/null 2>err.txt || status=$?
if [ "$status" -eq 1 ] && grep -q 'AssetDerivation' err.txt && cmp -s previous.qpk expected.qpk &&
  [ -z "$(others -e bad.dat -e previous.qpk -e expected.qpk -e err.txt)" ]; then
  pass "a failed run keeps the previous archive and leaves no temporary"
else
  fail "failed run: status $status, $(cat err.txt), left: $(others -e bad.dat -e expected.qpk -e err.txt | tr '\n' ' ')"
fi
rm -f bad.dat previous.qpk expected.qpk err.txt

# A run that fails before it writes anything: a missing input.
printf 'QPK\0an archive the user made earlier' > previous.qpk
cp previous.qpk expected.qpk
status=0
win dat2qpk portal.dat missing.dat previous.qpk >/dev/null 2>err.txt || status=$?
if [ "$status" -eq 1 ] && cmp -s previous.qpk expected.qpk && [ -z "$(others -e previous.qpk -e expected.qpk -e err.txt)" ]; then
  pass "a run with a missing input keeps the previous archive"
else
  fail "missing input: status $status, $(cat err.txt)"
fi
rm -f previous.qpk expected.qpk err.txt

# An output that is an input, under another name (a hard link): refused, the input untouched.
ln cell.dat linked.qpk
status=0
win dat2qpk portal.dat cell.dat linked.qpk >/dev/null 2>err.txt || status=$?
if [ "$status" -eq 1 ] && grep -q 'is the same file as the input' err.txt && cmp -s cell.dat win-cell.dat; then
  pass "an output that is an input is refused"
else
  fail "output is an input: status $status, $(cat err.txt)"
fi
rm -f linked.qpk err.txt

# The output path forgotten: the last DAT would be the output. Refused, the DAT untouched.
status=0
win dat2qpk portal.dat cell.dat >/dev/null 2>err.txt || status=$?
if [ "$status" -eq 1 ] && grep -q 'was the output path forgotten' err.txt && cmp -s cell.dat win-cell.dat; then
  pass "a forgotten output path is refused"
else
  fail "forgotten output: status $status, $(cat err.txt)"
fi
rm -f err.txt

# A command-line error is status 2, as on Linux.
status=0
win dat2qpk --level 99 portal.dat out.qpk >/dev/null 2>&1 || status=$?
if [ "$status" -eq 2 ] && [ ! -e out.qpk ]; then pass "a usage error is status 2"; else fail "usage error: status $status"; fi

finish "all Windows identity and safe-output checks passed"
