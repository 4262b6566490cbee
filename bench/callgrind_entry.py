"""Inclusive cost of the calls into one function, from a callgrind output file.

The count_instructions scripts run a benchmark under callgrind with
collection on only inside an out-of-line entry function (the measured
work); this module adds up the inclusive cost of the calls into that entry
from outside it, and counts them.

    python3 bench/callgrind_entry.py <callgrind.out> <entry name>

prints "<calls> <cost>"; imported, entry_cost(path, entry) answers the pair,
benchmark_run(result, name) the first iteration run of a benchmark's
JSON result (the scripts' counters), ending the script when there is none
or it did not run, and call_graph(path) every function's source file and
every call edge's count and inclusive cost.
"""
import json
import re
import sys


def benchmark_run(result, name):
    text = open(result).read()
    runs = [b for b in json.loads(text)['benchmarks']
            if b.get('run_type', 'iteration') == 'iteration'] if text else []
    if not runs:
        sys.exit(f'no benchmark matched {name}')
    run = runs[0]
    if run.get('error_occurred'):
        sys.exit('the benchmark did not run: ' + run.get('error_message', ''))
    return run


def entry_cost(path, entry):
    names, fn, cfn, pending = {}, '', '', False
    calls = cost = 0

    def name(m):
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        return names.get(m.group(1), '')

    for line in open(path):
        if pending:
            pending = False
            if entry in cfn and entry not in fn:
                cost += int(line.split()[1])
            continue
        m = re.match(r'fn=\((\d+)\)(?: (.*))?', line)
        if m:
            fn = name(m)
            continue
        m = re.match(r'cfn=\((\d+)\)(?: (.*))?', line)
        if m:
            cfn = name(m)
            continue
        m = re.match(r'calls=(\d+)', line)
        if m:
            pending = True
            if entry in cfn and entry not in fn:
                calls += int(m.group(1))
    return calls, cost


def call_graph(path):
    """({function: file}, {(caller, callee): (calls, inclusive cost)})."""
    names = {'fl': {}, 'fn': {}}
    files, edges = {}, {}
    fl = fn = cfl = cfn = ''
    pending = 0

    def name(kind, m):
        if m.group(3):
            names[kind][m.group(2)] = m.group(3).strip()
        return names[kind].get(m.group(2), '')

    for line in open(path):
        if pending:
            key = (fn, cfn)
            n, c = edges.get(key, (0, 0))
            edges[key] = (n + pending, c + int(line.split()[1]))
            pending = 0
            continue
        m = re.match(r'(fl|fi|fe|cfi|cfl|fn|cfn)=\((\d+)\)(?: (.*))?', line)
        if m:
            kind = m.group(1)
            if kind in ('fl', 'fi', 'fe', 'cfi', 'cfl'):
                value = name('fl', m)
                if kind == 'fl':
                    fl = value
                elif kind in ('cfi', 'cfl'):
                    cfl = value
            elif kind == 'fn':
                fn = name('fn', m)
                files.setdefault(fn, fl)
                cfl = fl
            else:
                cfn = name('fn', m)
                files.setdefault(cfn, cfl)
                cfl = fl
            continue
        m = re.match(r'calls=(\d+)', line)
        if m:
            pending = int(m.group(1))
    return files, edges


if __name__ == '__main__':
    calls, cost = entry_cost(sys.argv[1], sys.argv[2] + '(')
    print(calls, cost)
