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
gzip -dc "$work/prefix/share/man/man1/dat.1.gz" | grep -q 'verify' || fail "dat's man page lacks its commands"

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
