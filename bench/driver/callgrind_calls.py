#!/usr/bin/env python3
# Reads a callgrind profile and prints the program total and the inclusive
# cost of every call into a function whose name starts with a prefix, made
# from a function that does not (the cost of a library behind that prefix).
import re, sys
path, prefix = sys.argv[1], sys.argv[2]
names = {}
def name(field):
    m = re.match(r'\((\d+)\)(?: (.*))?', field)
    if not m:
        return field
    if m.group(2):
        names[m.group(1)] = m.group(2)
    return names.get(m.group(1), '?')
fn = None; cfn = None; pending = False; backend = 0; total = 0
for line in open(path):
    line = line.rstrip('\n')
    if line.startswith('fn='):
        fn = name(line[3:]); continue
    if line.startswith('cfn='):
        cfn = name(line[4:]); continue
    if line.startswith('calls='):
        pending = True; continue
    if line.startswith('summary:') or line.startswith('totals:'):
        total = int(line.split()[1]); continue
    if pending and line and (line[0].isdigit() or line[0] in '+-*'):
        parts = line.split()
        if len(parts) >= 2 and cfn and cfn.startswith(prefix) and not (fn or '').startswith(prefix):
            backend += int(parts[1])
        pending = False
print(total, backend)
