# SPDX-License-Identifier: MIT
"""Checks that no header of src/ or include/ changes a type or an inline
function under ZAIFF_TEST_SEAMS.

The seamed objects of the tests are linked beside objects compiled without
the seams, so every header must read the same both ways, except that the
seamed build may add declarations of functions (and aliases of the types they
take) that exist for the tests alone. Each header is preprocessed twice with
the compiler; the text that comes from system headers is dropped, the rest
split into statements, and the seamed statements must be the plain ones with
only such declarations added: at namespace scope, under a name the plain
build does not use, and without a body, a default or a macro.

  python3 check_seams.py --compiler CXX --root TREE [--flag FLAG]...

Fails when TREE has no header under src/, so a tree given wrongly does not
pass on nothing.
"""

import argparse
import pathlib
import re
import subprocess
import sys

LINEMARKER = re.compile(r'^# \d+ "(.*)"((?: \d)*)$')
NAMESPACE_OPENING = re.compile(r'^(inline\s+)?namespace\b[\w\s:]*$|^extern\s+"C(\+\+)?"$')
FUNCTION_DECLARATION = re.compile(r"^[\w\s:<>,*&]*?\b(\w+)\s*\([^=]*\)(\s*noexcept)?$")
TYPE_ALIAS = re.compile(r"^using\s+(\w+)\s*=[^=]+$")
NOT_A_SEAM = re.compile(r"\b(inline|virtual|static|constexpr|template|friend|typedef|operator)\b")


def project_text(output):
    """The lines of the preprocessed output that come from the project's own
    files: not from system headers (linemarker flag 3) nor from the
    compiler's predefined and command-line macros."""
    kept = []
    keep = True
    for line in output.splitlines():
        marker = LINEMARKER.match(line)
        if marker:
            name, flags = marker.group(1), marker.group(2).split()
            keep = "3" not in flags and not name.startswith("<")
            continue
        if keep and line.strip():
            kept.append(line.strip())
    return kept


def statements(lines):
    """Splits the text at ';', '{' and '}' into (scope, text, end) tuples,
    where scope says for each enclosing brace whether it opens a namespace
    ('n') or anything else ('x'). Preprocessor lines (the -dD macros) stand
    alone."""
    found = []
    scope = []
    pending = ""
    for line in lines:
        if line.startswith("#"):
            found.append((tuple(scope), line, "#"))
            continue
        for piece in re.split(r"([;{}])", line):
            if piece not in (";", "{", "}"):
                pending = f"{pending} {piece}".strip()
                continue
            text = re.sub(r"\s+", " ", pending)
            pending = ""
            if piece == ";" and not text:
                continue
            found.append((tuple(scope), text, piece))
            if piece == "{":
                scope.append("n" if NAMESPACE_OPENING.match(text) else "x")
            elif piece == "}" and scope:
                scope.pop()
    return found


def why_not_a_seam(statement, plain_text):
    """None when the statement added by the seams is a declaration they may
    add; otherwise what it is instead."""
    scope, text, end = statement
    if end == "#":
        return "is a macro only the seamed build has"
    if "x" in scope:
        return "is inside a type or a function body"
    if end != ";":
        return "is a definition, not a declaration"
    match = TYPE_ALIAS.match(text)
    if not match:
        if NOT_A_SEAM.search(text):
            return "is not a plain function declaration"
        match = FUNCTION_DECLARATION.match(text)
    if not match:
        return "is not a function declaration"
    if re.search(rf"\b{re.escape(match.group(1))}\b", plain_text):
        return f"reuses '{match.group(1)}', a name the build without the seams has"
    return None


def preprocess(compiler, flags, root, header, seams):
    command = [compiler, "-std=c++17", "-E", "-dD", "-x", "c++",
               f"-I{root / 'src'}", f"-I{root / 'include'}", *flags]
    if seams:
        command.append("-DZAIFF_TEST_SEAMS")
    command.append(str(header))
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"check_seams: {' '.join(command)} failed:\n{done.stderr}")
    return statements(project_text(done.stdout))


def shown(statement):
    _, text, end = statement
    return text if end == "#" else text + end


def first_problem(plain, seamed):
    """Walks the seamed statements against the plain ones; each one that is
    not the next plain statement must be a seam declaration."""
    plain_text = " ".join(text for _, text, _ in plain)
    at = 0
    for statement in seamed:
        if at < len(plain) and statement == plain[at]:
            at += 1
            continue
        if statement in plain[at:]:
            break
        reason = why_not_a_seam(statement, plain_text)
        if reason:
            return f"'{shown(statement)}' {reason}"
    if at < len(plain):
        return f"'{shown(plain[at])}' is missing or changed"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--flag", action="append", default=[])
    args = parser.parse_args()

    root = args.root.resolve()
    headers = sorted((root / "src").rglob("*.h"))
    if not headers:
        sys.exit(f"check_seams: no header under {root / 'src'}")
    headers += sorted((root / "include").rglob("*.h"))
    failed = False
    differing = 0
    for header in headers:
        plain = preprocess(args.compiler, args.flag, root, header, False)
        seamed = preprocess(args.compiler, args.flag, root, header, True)
        differing += plain != seamed
        problem = first_problem(plain, seamed)
        if problem:
            failed = True
            print(f"{header.relative_to(root)}: with ZAIFF_TEST_SEAMS, {problem}")
    print(f"check_seams: {len(headers)} headers, {differing} differing with the seams")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
