#!/usr/bin/env bash
# Builds and runs every test of the project, leg by leg:
#   linux      the tool and its tests on Linux (unit, end-to-end, install and package)
#   windows    code2option.exe cross-compiled with mingw-w64, and the
#              end-to-end tests run against it under wine
#   sanitize   the tests again under AddressSanitizer and UndefinedBehaviorSanitizer
#   static     clang-format, clang-tidy and cppcheck
#   fuzz       each libFuzzer target for FUZZ_SECONDS (default 60)
#
# First it makes sure the Debian packages below are installed: run as root,
# it installs the missing ones; run as another user, it prints the
# apt-get line that would and stops before building anything. A leg that
# fails does not stop the next; the run fails if any leg did. It ends with
# a line per leg and the line "total: N passed, N failed, N skipped".
set -uo pipefail
cd "$(dirname "$0")/.."

# Every package the legs and the tests use.
packages=(
  cmake make g++ libgtest-dev                  # the build, unit and end-to-end tests
  util-linux coreutils dpkg groff-base         # setpriv; install, package, man page
  g++-mingw-w64-x86-64-posix wine wine64       # the Windows build and wine
  clang libclang-rt-14-dev                     # sanitizers and fuzzers
  clang-tidy clang-format cppcheck             # static analysis
  lintian strace mawk                          # package lint, injected failures, benchmark
  btrfs-progs                                  # a copy-on-write file system for the tests
  python3                                      # the crash states' replay
  acl e2fsprogs                                # default ACLs and inode flags (setfacl, chattr)
  exfat-fuse exfatprogs                        # a FUSE file system on a loop device
  locales                                      # a French locale for wine's own words (localedef)
)

install_missing_packages() {
  local package missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  if (($(id -u) != 0)); then
    echo "missing packages: ${missing[*]}; as root, run:" >&2
    echo "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "installing the missing packages: ${missing[*]}"
  apt-get update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

install_missing_packages || exit 1

# ctest shows a skipped test's output nowhere: the reasons that GoogleTest
# gave, from the log of ctest's last run in build directory $1.
print_skip_reasons() {
  awk '/^\[ RUN +\] / { name = $NF }
       /: Skipped$/ { getline reason; print "skipped " name ": " reason }' \
    "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}

# Runs a ctest leg's commands, then says why its skipped tests were skipped.
with_skip_reasons() {
  local build=$1 status
  shift
  rm -f "$build/Testing/Temporary/LastTest.log"
  "$@"
  status=$?
  print_skip_reasons "$build"
  return $status
}

linux_leg() { with_skip_reasons build/test cmake --workflow --preset test; }

# The prefixes are made outside the tests (which would only show wine's
# set-up on failure) so that what it does shows while it does it.
windows_leg() { with_skip_reasons build/wine-test windows_steps; }
windows_steps() {
  cmake --workflow --preset windows &&
    cmake --preset wine-test &&
    bash tests/make_wine_prefixes.sh build/wine-test/tests/run_under_wine.sh &&
    cmake --build --preset wine-test &&
    ctest --preset wine-test
}

sanitize_leg() { with_skip_reasons build/sanitize cmake --workflow --preset sanitize; }
static_leg() { bash tests/static_analysis.sh; }
fuzz_leg() { bash fuzz/run_fuzzers.sh "${FUZZ_SECONDS:-60}"; }

# ctest pads its result lines with dots to the longest test name, and the
# names of parameterised cases repeat their parameter's description: both go.
shorten_ctest_lines() {
  sed -u -E -e 's/ \.{2,} */ /' \
    -e '/^ *Start +[0-9]+: /s/  # GetParam\(\) = .*//' \
    -e '/ Test +#[0-9]+: /s/  # GetParam\(\) = .* (Passed|\*\*\*)/ \1/'
}

# Counts from a leg's output: ctest's closing line and its skipped tests,
# and the "ok - NAME" / "not ok - NAME" lines of the scripts. A leg that
# failed with no failed test (a build that broke) counts one failure.
count_results() {
  local log=$1 status=$2
  awk -v status="$status" '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      passed += $NF - $4; failed += $4 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped/ { skipped++ }
    /^ok - / { passed++ }
    /^not ok - / { failed++ }
    END {
      passed -= skipped
      if (status != 0 && failed == 0) failed = 1
      print passed + 0, failed + 0, skipped + 0 }' "$log"
}

# Says that the leg still works whenever its log has not grown for 10 s (a
# long compile, link or test), until killed.
say_when_quiet() {
  local log=$1 size=0 now quiet=0
  while sleep 1; do
    now=$(stat -c %s "$log" 2>/dev/null || echo 0)
    if [[ $now != "$size" ]]; then
      size=$now
      quiet=0
    elif ((++quiet % 10 == 0)); then
      echo "  ($leg: still working, $((SECONDS - start)) s into the leg)"
    fi
  done
}

mkdir -p build
summary=()
totals=(0 0 0)
any_failed=0
for leg in linux windows sanitize static fuzz; do
  printf '\n=== %s\n' "$leg"
  log=build/run_all-$leg.log
  start=$SECONDS
  : >"$log"
  say_when_quiet "$log" &
  watcher=$!
  "${leg}_leg" 2>&1 | shorten_ctest_lines | tee "$log"
  status=${PIPESTATUS[0]}
  kill "$watcher"
  wait "$watcher" 2>/dev/null
  read -r passed failed skipped < <(count_results "$log" "$status")
  ((failed > 0)) && any_failed=1
  totals=($((totals[0] + passed)) $((totals[1] + failed)) $((totals[2] + skipped)))
  summary+=("$(printf '%-9s %4d passed, %d failed, %d skipped in %d s' \
    "$leg" "$passed" "$failed" "$skipped" $((SECONDS - start)))")
done

printf '\n=== summary\n'
printf '%s\n' "${summary[@]}"
echo "total: ${totals[0]} passed, ${totals[1]} failed, ${totals[2]} skipped"
exit $any_failed
