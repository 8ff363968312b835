#!/usr/bin/env bash
# Makes the Windows release archive from a Windows build tree and checks it
# as a user who unpacks it would: one folder named for the release with the
# stripped, hardened code2option.exe, the README and the licence in it, and
# nothing else; the .exe, started under wine, gives the same version.
# usage: test_windows_zip.sh WINDOWS_BUILD_DIR [RUN_UNDER_WINE_SCRIPT]
set -euo pipefail
build=$(cd "$1" && pwd)
wine_script=${2:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_same() { # what, expected, actual
  [[ $2 == "$3" ]] || fail "$1: expected
$2
got
$3"
}

[[ -f $build/CPackConfig.cmake ]] || fail "$build is not a configured build tree"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

(cd "$work" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/package") >"$work/cpack.out" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.out")"
top=code2option-$version-win64
zip=$work/package/$top.zip
[[ -f $zip ]] || fail "no $top.zip; made: $(ls "$work/package")"
echo "$top.zip:"
cmake -E tar tvf "$zip"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
expect_same "contents" "$top
$top/LICENSE.txt
$top/README.md
$top/code2option.exe" "$(cd "$work/unpacked" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)"
cmp "$source_dir/LICENSE" "$work/unpacked/$top/LICENSE.txt"
cmp "$source_dir/README.md" "$work/unpacked/$top/README.md"

exe=$work/unpacked/$top/code2option.exe
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a 64-bit Windows executable"
# Address-space layout randomisation with 64-bit addresses, no execution
# from data pages.
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -Eq "^[[:space:]]+$flag\$" <<<"$headers" || fail "the .exe lacks $flag"
done
# Stripped: no symbol table and no debug information.
[[ $(x86_64-w64-mingw32-objdump -h "$exe") != *.debug_* ]] || fail "the .exe has debug sections"
[[ $(x86_64-w64-mingw32-nm "$exe" 2>&1) == *"no symbols"* ]] || fail "the .exe has symbols"

if [[ -n $wine_script ]]; then
  # The script takes the .exe that lies beside it.
  cp "$wine_script" "$work/unpacked/$top/"
  expect_same "--version under wine" "code2option $version" \
    "$("$work/unpacked/$top/$(basename "$wine_script")" --version | tr -d '\r')"
fi
echo "windows zip: ok"
