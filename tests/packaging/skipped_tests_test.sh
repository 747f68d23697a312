#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/skipped_tests.py names each skipped test of ctest's JUnit file with
# the reason it gave, whether GoogleTest skipped it or a script's skip code
# did, and leaves out the tests that ran. The file is as ctest 3.25 writes it.
#   skipped_tests_test.sh PYTHON3 SCRIPT
set -eu
python=$1
script=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-skipped.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/run.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="0" disabled="0" skipped="3" hostname="" time="0">
	<testcase name="Cli.RecordsInAPrivateMount" classname="Cli.RecordsInAPrivateMount" time="0.003" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = Cli.RecordsInAPrivateMount
[ RUN      ] Cli.RecordsInAPrivateMount
/src/tests/cli/cli_record_test.cpp:283: Skipped
no private mount namespace here
Google Test trace:
/src/tests/cli/cli_record_test.cpp:280: one destination
[  SKIPPED ] Cli.RecordsInAPrivateMount (0 ms)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Cli.RecordsInAPrivateMount
</system-out>
	</testcase>
	<testcase name="Cli.Runs" classname="Cli.Runs" time="0.004" status="run">
		<system-out>[ RUN      ] Cli.Runs
/src/x.cpp:9: Skipped is a word a passing test may print too
[       OK ] Cli.Runs (0 ms)
</system-out>
	</testcase>
	<testcase name="Fault.GivesAway" classname="Fault.GivesAway" time="0.003" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Fault.GivesAway
/src/tests/unit/destination_test.cpp:344: Skipped
needs root
to give a file away

[  SKIPPED ] Fault.GivesAway (0 ms)
</system-out>
	</testcase>
	<testcase name="cli_docs_options" classname="cli_docs_options" time="0.002" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>checking the manual
SKIP: zorvane-aiff info --help does not show the command's own usage
</system-out>
	</testcase>
</testsuite>
XML
"$python" "$script" "$work/run.xml" >"$work/got"
cat >"$work/want" <<'TEXT'
Skipped, and why:
  Cli.RecordsInAPrivateMount: no private mount namespace here
  Fault.GivesAway: needs root to give a file away
  cli_docs_options: SKIP: zorvane-aiff info --help does not show the command's own usage
TEXT
diff -u "$work/want" "$work/got"

# A run that skipped nothing adds nothing below ctest's summary.
sed '/status="notrun"/,/<\/testcase>/d' "$work/run.xml" >"$work/none.xml"
grep -q 'Cli.Runs' "$work/none.xml"
"$python" "$script" "$work/none.xml" >"$work/got-none"
[ ! -s "$work/got-none" ] || { cat "$work/got-none"; echo "FAIL: output for a run with no skip"; exit 1; }
echo "ok: skipped tests and their reasons"
