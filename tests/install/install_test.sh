#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and runs the installed programs on each other's
# output; then builds the Debian package, unpacks it with dpkg-deb -x and runs a program from
# it. Nothing is installed into the system.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

programs=(dat2qpk qpk dat mkdat)

# ---- cmake --install ----
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin=$work/prefix/bin
for p in "${programs[@]}"; do
  [ -x "$bin/$p" ] || fail "$p is not installed in bin/"
  [ -s "$work/prefix/share/man/man1/$p.1.gz" ] || fail "no man page for $p"
done
[ -s "$work/prefix/share/doc/dat2qpk/README.md" ] || fail "README is not in share/doc/dat2qpk"
[ -s "$work/prefix/share/doc/dat2qpk/docs/dat2qpk.md" ] || fail "the manual is not in share/doc/dat2qpk/docs"
grep -q "MIT License" "$work/prefix/share/doc/dat2qpk/licences/zstddec-LICENSE.txt" ||
  fail "the licence of the decoder qpk serves is not in share/doc/dat2qpk/licences"

# ---- the man pages ----
man_dir=$work/prefix/share/man/man1
# A page as a reader sees it; the page's source with troff's escapes taken out; one command's
# sub-section of that source.
rendered() { LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man_dir/$1.1.gz"; }
page_text() { gzip -dc "$man_dir/$1.1.gz" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\,//g' -e 's/\\\///g'; }
command_text() { page_text "$1" | awk -v head=".SS \"$2:\"" '$0 == head { on = 1; next } /^\.S[SH]/ { on = 0 } on'; }
replacement=$(printf '\357\277\275')
for p in "${programs[@]}"; do
  warnings=$(gzip -dc "$man_dir/$p.1.gz" | groff -Tutf8 -ww -man -z 2>&1) || fail "groff cannot render $p.1"
  [ -z "$warnings" ] || fail "$p.1 renders with warnings: $warnings"
  shown=$(rendered "$p" 2>"$work/man.err") || fail "man cannot show $p.1"
  [ ! -s "$work/man.err" ] || fail "man -l $p.1 says: $(cat "$work/man.err")"
  if grep -q -F -e '???' -e "$replacement" <<<"$shown"; then fail "$p.1 shows characters it could not encode"; fi
done
# qpk and dat: a sub-section per command, with every option that command's --help gives.
for p in qpk dat; do
  commands=$("$bin/$p" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
  [ -n "$commands" ] || fail "$p --help lists no commands"
  for command in $commands; do
    section=$(command_text "$p" "$command")
    [ -n "$section" ] || fail "$p.1 has no section for $command"
    for option in $("$bin/$p" "$command" --help | grep -oE '^ +--[a-z][a-z-]*' | grep -v -x -e ' *--help' -e ' *--help-all'); do
      grep -q -e "^$option" <<<"$section" || fail "$p.1 lacks $command $option"
    done
  done
done
command_text qpk diff | grep -q -e '^--exit-code' || fail "qpk.1 lacks diff --exit-code"
command_text dat show | grep -q -F -e '--bsp-depth N:UINT in [0 - 256]=8' || fail "dat.1 does not show --bsp-depth's default"
# dat2qpk's profiles, a paragraph each.
for profile in pruned full micro boot; do
  rendered dat2qpk | grep -qE "^ +$profile +[a-z]" || fail "dat2qpk.1 runs the profile $profile into another"
done

"$bin/mkdat" --scale 1 --seed 3 "$work/portal.dat" "$work/cell.dat" >/dev/null
"$bin/dat" stat --json "$work/portal.dat" | grep -q '"kind": "portal"' || fail "installed dat does not read the DAT"
"$bin/dat2qpk" "$work/portal.dat" "$work/cell.dat" "$work/out.qpk" >/dev/null 2>&1 || fail "installed dat2qpk failed"
"$bin/qpk" verify "$work/out.qpk" >/dev/null || fail "installed qpk rejects the installed dat2qpk's archive"

# ---- the Debian package ----
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
debs=("$work"/pkg/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libc6*) ;; *) fail "Depends is not filled in from the shared libraries: '$depends'" ;; esac
dpkg-deb -x "$deb" "$work/root"
for p in "${programs[@]}"; do
  [ -x "$work/root/usr/bin/$p" ] || fail "$p is not in the package"
  [ -s "$work/root/usr/share/man/man1/$p.1.gz" ] || fail "the package has no man page for $p"
done
version=$("$work/root/usr/bin/dat2qpk" --version) || fail "the packaged dat2qpk does not run"
case "$version" in *\ [0-9]*.[0-9]*) ;; *) fail "unexpected version line '$version'" ;; esac
echo "installed and packaged: $(basename "$deb"), Depends: $depends"
