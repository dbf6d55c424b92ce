#!/usr/bin/env python3
"""Checks every quoted include of the sources against the module table in README.md.

The table ("The map of the house") names each module's files and the modules it may
include. A source no row names, an include of another module's file that its row does not
allow, a private header (*_internal.h) included from outside its module, an include that
names no file of the tree, and a cycle among the rows all fail the check.
Usage: scripts/check_modules.py [ROOT]   (exit 0 clean, 1 with the faults listed)
"""
import fnmatch
import os
import re
import sys

TABLE_HEADING = "### The map of the house"
SOURCE_DIRS = ["", "libtwutil", "mail-reader", "include", "demo", "tests"]
SOURCE_EXTS = (".c", ".cpp", ".h")
SKIP_DIRS = {"corpus", "__pycache__"}
UTIL_GROUP = "libtwutil"
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAME_RE = re.compile(r"`([^`]+)`")


def read_table(root):
    """The rows in table order: (name, [file patterns], [allowed names]), or an error text."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith(TABLE_HEADING))
    except StopIteration:
        return None, "README.md has no section '%s'" % TABLE_HEADING
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] in ("module", "---"):
            continue
        names = NAME_RE.findall(cells[0])
        if len(names) != 1:
            return None, "table row without one module name: %s" % line
        rows.append((names[0], NAME_RE.findall(cells[1]), NAME_RE.findall(cells[2])))
    if not rows:
        return None, "the module table in README.md is empty"
    return rows, None


def list_sources(root):
    for top in SOURCE_DIRS:
        base = os.path.join(root, top)
        if top == "":
            for name in sorted(os.listdir(base)):
                if name.endswith(SOURCE_EXTS) and os.path.isfile(os.path.join(base, name)):
                    yield name
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXTS):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def module_of(rel, rows):
    """The names of the rows whose patterns match rel (one for a well-kept table)."""
    return [name for name, patterns, _ in rows if any(fnmatch.fnmatch(rel, p) for p in patterns)]


def resolve(root, rel, target):
    """The included file relative to root: beside the includer, then in the build's include
    directories (the root, include/, mail-reader/)."""
    for base in (os.path.dirname(rel), "", "include", "mail-reader"):
        cand = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def find_cycle(rows):
    edges = {name: [a for a in allowed if a != name] for name, _, allowed in rows}
    state = {}

    def visit(n, path):
        state[n] = 1
        for m in edges.get(n, []):
            if state.get(m) == 1:
                return path + [n, m]
            if state.get(m) is None:
                found = visit(m, path + [n])
                if found:
                    return found
        state[n] = 2
        return None

    for n in edges:
        if state.get(n) is None:
            found = visit(n, [])
            if found:
                return found[found.index(found[-1]):]
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    rows, err = read_table(root)
    if err:
        print("module check: " + err)
        return 1
    names = [r[0] for r in rows]
    util = [name for name, patterns, _ in rows if all(p.startswith("libtwutil/") for p in patterns)]
    allowed = {}
    faults = []
    for name, _, cells in rows:
        allow = set()
        for a in cells:
            if a == "*":
                allow.update(names)
            elif a == UTIL_GROUP:
                allow.update(util)
            elif a in names:
                allow.add(a)
            else:
                faults.append("row %s: unknown module %s" % (name, a))
        allowed[name] = allow
    # A row that may include anything (the tests) is included by none, so it closes no cycle.
    wild = {name for name, _, cells in rows if "*" in cells}
    cycle = find_cycle([(n, [], sorted(allowed[n] - {n})) for n in names if n not in wild])
    if cycle:
        faults.append("the table has a cycle: " + " -> ".join(cycle))
    arrows = set()
    for rel in list_sources(root):
        owners = module_of(rel, rows)
        if len(owners) != 1:
            faults.append("%s: %s" % (rel, "in no module of the table" if not owners else
                                      "in several modules: " + ", ".join(owners)))
            continue
        own = owners[0]
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1))
                where = "%s:%d: includes \"%s\"" % (rel, lineno, m.group(1))
                if target is None:
                    faults.append(where + ": no such file in the tree")
                    continue
                theirs = module_of(target, rows)
                if len(theirs) != 1:
                    faults.append(where + ": that file is in no single module")
                    continue
                other = theirs[0]
                if other == own:
                    continue
                if other not in allowed[own]:
                    faults.append("%s: module %s may not include module %s" % (where, own, other))
                elif target.endswith("_internal.h") and own not in wild:
                    faults.append("%s: a private header of module %s" % (where, other))
                else:
                    if own not in wild:
                        arrows.add((own, other))
    if faults:
        print("module check failed (the table is in README.md, '%s'):" % TABLE_HEADING)
        for fault in faults:
            print("  " + fault)
        return 1
    print("module check: %d modules, %d arrows, no include outside the table" %
          (len(names), len(arrows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
