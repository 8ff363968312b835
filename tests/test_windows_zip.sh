#!/usr/bin/env bash
# Makes the Windows release archive from a Windows build tree and checks it
# as a user who unpacks it would: one folder named for the release with the
# stripped, hardened code2option.exe and, in its doc folder, the README
# for Windows, the licence and the manual as text with CR LF line ends (Notepad on older Windows
# shows LF-only text as one line), and nothing else; the README leads with
# how a Windows user runs the .exe; the .exe carries the licence's
# copyright line and, started under wine, gives the same version.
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
$top/code2option.exe
$top/doc
$top/doc/LICENSE.txt
$top/doc/MANUAL.txt
$top/doc/README.txt" "$(cd "$work/unpacked" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)"
# Unpacked beside the code files, "code2option *.txt" finds none of its own.
[[ -z $(find "$work/unpacked/$top" -maxdepth 1 -iname '*.txt') ]] || fail "a .txt file at the top"

# Every line of a text ends in CR LF, the last one too; no other CR.
expect_crlf() {
  local file=$1 lines crlf
  lines=$(tr -cd '\n' <"$file" | wc -c)
  crlf=$(grep -c $'\r$' "$file" || true)
  ((lines > 0)) || fail "$(basename "$file") is empty"
  [[ $crlf == "$lines" ]] || fail "$(basename "$file"): $crlf of $lines lines end in CR LF"
  [[ $(tr -cd '\r' <"$file" | wc -c) == "$lines" ]] || fail "$(basename "$file") has a CR within a line"
  [[ $(tail -c 2 "$file" | od -An -c | tr -d ' ') == '\r\n' ]] || fail "$(basename "$file"): no CR LF at its end"
}
text=$work/unpacked/$top/doc
for file in README.txt LICENSE.txt MANUAL.txt; do expect_crlf "$text/$file"; done
cmp "$source_dir/LICENSE" <(tr -d '\r' <"$text/LICENSE.txt")
cmp "$source_dir/doc/README-windows.txt" <(tr -d '\r' <"$text/README.txt")

# The README for Windows: its first sections tell how to run the .exe and
# how piped names are read; no build steps for Linux.
expect_same "the README's first sections" "Drag and drop
From cmd
From PowerShell
Names piped to the prompt" "$(tr -d '\r' <"$text/README.txt" | grep -B1 -E '^-+$' | grep -vE '^(-+|--)$' | head -4)"
grep -q 'UTF-16 LE' "$text/README.txt" || fail "the README does not say how piped names are read"
! grep -qiE 'cmake|apt-get' "$text/README.txt" || fail "the README for Windows has build steps"

# The manual: the man page rendered as plain text, each of its sections
# there, for this version, without escape sequences or overstriking.
manual=$(tr -d '\r' <"$text/MANUAL.txt")
while IFS= read -r section; do
  grep -qx "$section" <<<"$manual" || fail "MANUAL.txt lacks the section $section"
done < <(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$source_dir/doc/code2option.1.in")
grep -q "code2option $version" <<<"$manual" || fail "MANUAL.txt is not for version $version"
! LC_ALL=C grep -q $'[\b\x1b]' "$text/MANUAL.txt" || fail "MANUAL.txt has escape sequences or overstriking"
# The dry run as Windows has it: -o NUL, and no /dev/null, which is a
# folder of the current drive there.
grep -qF 'code2option -o NUL *.txt' <<<"$manual" || fail "MANUAL.txt does not give the dry run as -o NUL"
! grep -qF '/dev/null' <<<"$manual" || fail "MANUAL.txt names /dev/null: $(grep -F /dev/null <<<"$manual")"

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
# The version resource names the copyright holder as the licence does.
expect_same "LegalCopyright" "$(grep -m1 '^Copyright' "$source_dir/LICENSE")" \
  "$(x86_64-w64-mingw32-strings -el "$exe" | grep -A1 -x LegalCopyright | tail -n 1)"

if [[ -n $wine_script ]]; then
  # The script takes the .exe that lies beside it.
  cp "$wine_script" "$work/unpacked/$top/"
  expect_same "--version under wine" "code2option $version" \
    "$("$work/unpacked/$top/$(basename "$wine_script")" --version | tr -d '\r')"
fi
echo "windows zip: ok"
