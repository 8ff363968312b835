#!/usr/bin/env bash
# Installs the build into a fresh prefix, then makes the Debian package and
# checks it as a packager and a user would: lintian --pedantic with no error
# and no warning, one version everywhere, a stripped and hardened binary, an
# install with dpkg into a scratch root, the man page as man shows it, and a
# removal that leaves nothing behind.
# usage: test_install.sh BUILD_DIR
# Exits 77 (skipped) before the dpkg part when not run as root.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Files (not directories) under a tree, relative to it, sorted.
list_files() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
expect_same() { # what, expected, actual
  [[ $2 == "$3" ]] || fail "$1: expected
$2
got
$3"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

# A plain install puts the program, its man page and its Debian documents
# under the prefix, and nothing else.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
expect_same "installed files" "bin/code2option
share/doc/code2option/changelog.gz
share/doc/code2option/copyright
share/man/man1/code2option.1.gz" "$(list_files "$work/prefix")"

# One version: --version, the man page, the changelog's newest entry.
expect_same "--version" "code2option $version" \
  "$("$work/prefix/bin/code2option" --version | tr -d '\r')"
page=$work/prefix/share/man/man1/code2option.1.gz
expect_same "man page header" ".TH CODE2OPTION 1 \"December 2026\" \"code2option $version\" \"User Commands\"" \
  "$(zcat "$page" | head -1)"
expect_same "changelog head" "code2option ($version) unstable; urgency=medium" \
  "$(zcat "$work/prefix/share/doc/code2option/changelog.gz" | head -1)"
warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
[[ -z $warnings ]] || fail "groff warns on the man page: $warnings"
# Its dry run names this system's null device (the Windows manual, NUL).
zcat "$page" | grep -qF 'code2option \-o /dev/null' || fail "the man page's dry run is not -o /dev/null"
! zcat "$page" | grep -q '@' || fail "the man page holds a name left unconfigured"

# The package.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") >"$work/cpack.out" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.out")"
deb=$work/package/code2option_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb; made: $(ls "$work/package")"
expect_same "package fields" "code2option $version utils optional" \
  "$(dpkg-deb -f "$deb" Package Version Section Priority | cut -d' ' -f2 | paste -sd' ')"
# The extended description: the summary line and at least three more.
(($(dpkg-deb -f "$deb" Description | wc -l) >= 4)) || fail "no extended description"

command -v lintian >/dev/null || fail "lintian is not installed"
lintian_status=0
tags=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>"$work/lintian.err") ||
  lintian_status=$?
if ((lintian_status != 0)) || grep -q '^[EW]:' <<<"$tags"; then
  cat "$work/lintian.err" >&2
  fail "lintian (status $lintian_status):
$tags"
fi
[[ -z $tags ]] || printf 'lintian, no error or warning; left:\n%s\n' "$tags"

# The packaged binary: stripped (no symbol table, no debug information, no
# compiler comment) and hardened (PIE, read-only relocations bound at start,
# stack canaries). Fortification shows only in the compile commands where
# the build keeps them: no call in the program has a size to check at run
# time, so the binary holds no __*_chk call.
dpkg-deb -x "$deb" "$work/extract"
binary=$work/extract/usr/bin/code2option
sections=$(readelf -SW "$binary")
for section in .symtab .debug_info .comment; do
  ! grep -qF " $section " <<<"$sections" || fail "the packaged binary has $section"
done
# Each listing is taken whole first: grep -q leaves at its first match, and
# under pipefail a lister still writing would fail the pipeline with SIGPIPE.
header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(nm -D "$binary")
grep -Eq 'Type: +DYN' <<<"$header" || fail "not a position-independent executable"
grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "no PIE flag"
grep -Eq '\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "not bound now"
grep -q GNU_RELRO <<<"$segments" || fail "no read-only relocations"
grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "no stack protector"
if [[ -f $build/compile_commands.json ]]; then
  grep -q -- '-D_FORTIFY_SOURCE=[23]' "$build/compile_commands.json" || fail "not fortified"
fi

if (($(id -u) != 0)); then
  echo "skipped: dpkg --root into a scratch root needs root"
  exit 77
fi

# Installed into an empty scratch root, where nothing satisfies the
# dependencies on libc and libstdc++: hence --force-depends. The host's dpkg
# configuration may leave out man pages and documents (slim container
# images do); this root takes every file of the package.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --path-include='*' "$@" >"$work/dpkg.out" 2>&1 || {
  cat "$work/dpkg.out" >&2
  fail "dpkg $*"
}; }
admin_before=$(cd "$root" && find var | LC_ALL=C sort)
dpkg_root -i "$deb"
expect_same "files installed by dpkg" "usr/bin/code2option
usr/share/doc/code2option/changelog.gz
usr/share/doc/code2option/copyright
usr/share/man/man1/code2option.1.gz" "$(list_files "$root" | grep -v '^var/lib/dpkg/')"
expect_same "status" "install ok installed" \
  "$(dpkg-query --root="$root" -W -f='${Status}' code2option)"
expect_same "modes" "755 644 644 644" "$(cd "$root/usr" && stat -c %a bin/code2option \
  share/doc/code2option/changelog.gz share/doc/code2option/copyright \
  share/man/man1/code2option.1.gz | paste -sd' ')"
expect_same "installed --version" "code2option $version" \
  "$("$root/usr/bin/code2option" --version | tr -d '\r')"

# man finds the page by name in the installed tree and renders it without
# a warning.
MANWIDTH=80 man --warnings -M "$root/usr/share/man" 1 code2option >"$work/man.txt" 2>"$work/man.err" ||
  fail "man: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man warns: $(cat "$work/man.err")"
for text in "code2option - convert Bouwkamp or table codes into HTML option records" \
  "EXIT STATUS" "code2option $version"; do
  grep -qF -- "$text" "$work/man.txt" || fail "man's page lacks '$text':
$(cat "$work/man.txt")"
done

# Removed, the package leaves nothing: no file, no directory it made, no
# trace in dpkg's database beyond what an empty root had before.
dpkg_root -r code2option
expect_same "left after removal" "$admin_before" \
  "$(cd "$root" && find . -mindepth 1 -printf '%P\n' |
    grep -Ev '^var/lib/dpkg/(info/format|status-old|available|lock.*|triggers(/.*)?|diversions.*|statoverride.*)$' |
    LC_ALL=C sort)"
[[ ! -s $root/var/lib/dpkg/status ]] || fail "dpkg still lists: $(cat "$root/var/lib/dpkg/status")"
echo "install and package: ok"
