#!/usr/bin/env bash
# The static checks, each with its checked-in configuration: the code is as
# .clang-format lays it out, and clang-tidy (.clang-tidy) and cppcheck find
# nothing. Needs the compile database of the test build (build/test).
# Every check runs even after one failed; each ends with a line "ok - NAME"
# or "not ok - NAME", and the script fails if any check did.
set -uo pipefail
cd "$(dirname "$0")/.."
database=build/test/compile_commands.json
[[ -f $database ]] || { echo "no $database: run cmake --preset test first" >&2; exit 1; }

sources=(src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp fuzz/*.cpp)
failed=0

source tests/heartbeat.sh

# Prints the check's result line from its exit status.
report() {
  if (($1 == 0)); then echo "ok - $2"; else echo "not ok - $2"; failed=1; fi
}

echo "clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"
report $? clang-format

# One file at a time, so that it says where it is. GCC's link-time
# optimisation flags mean nothing to clang; the count of warnings it
# suppressed in system headers, on stderr, is dropped. The Win32 platform
# file is checked by the Windows build's -Werror only.
tidy_status=0
for file in $(ls src/*.cpp | grep -v '_win32\.cpp$'); do
  start=$SECONDS
  with_heartbeat "clang-tidy: $file" 10 \
    clang-tidy -p build/test --quiet --extra-arg=-Wno-ignored-optimization-argument "$file" \
    2> >(grep -v ' warnings\? generated\.$' >&2) || tidy_status=1
  echo "clang-tidy: $file ($((SECONDS - start)) s)"
done
report $tidy_status clang-tidy

echo "cppcheck: every file of the test build (code2option.cppcheck)"
with_heartbeat cppcheck 10 cppcheck --project=code2option.cppcheck --enable=warning,style,performance,portability \
  --inline-suppr --error-exitcode=1 --quiet
report $? cppcheck

exit $failed
