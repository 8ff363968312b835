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

# The layers of src/, the lowest first: a file includes the headers of
# lower layers and its own header, nothing above it and nothing beside
# it, so that no include runs back up and no two files need each other.
layers=(
  "name_rules byte_classes byte_buffer run_settings attribute_rules own_errors"
  "platform"
  "platform_calls"
  "platform_posix platform_win32 system_calls system_calls_in_use held_resources block_writer"
  "text_io"
  "temp_files record_conversion"
  "file_replacement threaded_pass"
  "run_files"
  "conversion_run"
  "command_line"
  "main"
)
declare -A layer_of
for at in "${!layers[@]}"; do
  for unit in ${layers[$at]}; do layer_of[$unit]=$at; done
done
layer_status=0
for file in src/*.cpp src/*.h; do
  unit=$(basename "${file%.*}")
  if [[ -z ${layer_of[$unit]+set} ]]; then
    echo "$file: in no layer (tests/static_analysis.sh)" >&2; layer_status=1; continue
  fi
  for included in $(sed -n 's/^#include "\([a-z_0-9]*\)\.h"$/\1/p' "$file"); do
    [[ $included == "$unit" ]] && continue
    if [[ -z ${layer_of[$included]+set} ]] || ((layer_of[$included] >= layer_of[$unit])); then
      echo "$file includes $included.h, which is not below it" >&2; layer_status=1
    fi
  done
done
report $layer_status "layers: includes only downward"

echo "cppcheck: every file of the test build (code2option.cppcheck)"
with_heartbeat cppcheck 10 cppcheck --project=code2option.cppcheck --enable=warning,style,performance,portability \
  --inline-suppr --error-exitcode=1 --quiet
report $? cppcheck

exit $failed
