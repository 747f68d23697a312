#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages are lint-clean: no mandoc message at warning level or
# above, and, where groff is installed, no warning from groff rendering them
# as man does (the check lintian makes).
#   man_lint_test.sh PAGE...
set -u
passed=0
failed=0
for page in "$@"; do
  if out=$(mandoc -T lint -W warning "$page" 2>&1) && [ -z "$out" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL mandoc -T lint %s:\n%s\n' "$page" "$out"
  fi
  command -v groff >/dev/null 2>&1 || continue
  if out=$(LC_ALL=C.UTF-8 groff -ww -z -K utf8 -mandoc -T utf8 "$page" 2>&1) && [ -z "$out" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL groff -ww %s:\n%s\n' "$page" "$out"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
