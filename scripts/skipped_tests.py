#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints each skipped test of a ctest JUnit file with the reason it gave.

ctest's own summary names the skipped tests but not why. GoogleTest prints
"FILE:LINE: Skipped", the GTEST_SKIP() message, then any SCOPED_TRACE; a script that exits
with its SKIP_RETURN_CODE says why on its last line of output.

    skipped_tests.py JUNIT_FILE
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            said = []
            for text in lines[i + 1 :]:
                if not text or text.startswith(("[  SKIPPED ]", "Google Test trace:")):
                    break
                said.append(text)
            return " ".join(said) or "(no reason given)"
    said = [line for line in lines if line]
    return said[-1] if said else "(no output)"


def main(path):
    skipped = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            skipped.append((case.get("name"), reason(case.findtext("system-out") or "")))
    if not skipped:
        return 0
    print("Skipped, and why:")
    for name, why in skipped:
        print(f"  {name}: {why}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: skipped_tests.py JUNIT_FILE")
    sys.exit(main(sys.argv[1]))
