#!/usr/bin/env bash
# The test command: the three workflows of every test, each run whatever the others
# gave: check (the release build with every test), sanitize (AddressSanitizer and
# UndefinedBehaviorSanitizer) and clang (built by clang++). Each one's verdict is said as
# it ends and again at the close; the status is 1 when any failed. Builds and tests run
# on as many jobs as the cores this may use, unless CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL say otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
verdicts=()
failed=0
for preset in check sanitize clang; do
  echo "all.sh: workflow $preset"
  start=$SECONDS
  if cmake --workflow --preset "$preset"; then
    verdict="passed"
  else
    verdict="FAILED"
    failed=$((failed + 1))
  fi
  verdicts+=("$preset $verdict in $((SECONDS - start)) s")
  echo "all.sh: workflow ${verdicts[-1]}"
done
echo "all.sh: the workflows:"
printf '  %s\n' "${verdicts[@]}"
echo "workflows: $((${#verdicts[@]} - failed)) passed, $failed failed"
((failed == 0))
