#!/usr/bin/env python3
"""System calls per unit of work by thread kind, counted exactly by the
kernel's system-call tracepoints (perf stat --per-thread; no event is lost
and the cost to the process is small).

  syscall_counts.py count PID SECONDS FILE [UNITS]
      counts PID's calls for SECONDS; UNITS, a shell command that prints a
      count of work done (posts taken, say), runs at the start and at the
      end of the counted span, and the difference goes to FILE.units
  syscall_counts.py show FILE [N]
      prints them per unit of work: N units, or those of FILE.units

Threads are grouped by their name without its "-index". Counted: recvfrom
(and those that failed with EAGAIN), read, sendmsg, writev, write, sendto,
epoll_wait, epoll_ctl, poll, and futex wakes and waits.
"""
import os, re, subprocess, sys

# (column, tracepoint, filter)
EVENTS = [
    ("recvfrom", "syscalls:sys_enter_recvfrom", None),
    ("EAGAIN", "syscalls:sys_exit_recvfrom", "ret == -11"),
    ("read", "syscalls:sys_enter_read", None),
    ("sendmsg", "syscalls:sys_enter_sendmsg", None),
    ("writev", "syscalls:sys_enter_writev", None),
    ("write", "syscalls:sys_enter_write", None),
    ("sendto", "syscalls:sys_enter_sendto", None),
    ("epoll_wait", "syscalls:sys_enter_epoll_wait", None),
    ("epoll_ctl", "syscalls:sys_enter_epoll_ctl", None),
    ("poll", "syscalls:sys_enter_poll", None),
    ("futex wake", "syscalls:sys_enter_futex", "op == 1 || op == 129"),
    ("futex wait", "syscalls:sys_enter_futex", "op == 0 || op == 128 || op == 9 || op == 137"),
]


def count(pid, secs, path, units=None):
    args = ["perf", "stat", "--per-thread", "-x,", "-o", path, "-p", str(pid)]
    for _, ev, flt in EVENTS:
        args += ["-e", ev]
        if flt:
            args += ["--filter", flt]
    # perf counts while its command runs: the units are read inside the
    # same span, not around perf's own start and end.
    span = f"sleep {secs}"
    if units:
        span = f"a=$({units}); sleep {secs}; b=$({units}); echo $((${{b:-0}} - ${{a:-0}})) > '{path}.units'"
    subprocess.run(args + ["--", "sh", "-c", span], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def show(path, n):
    n = max(float(n), 1.0)
    # perf prints the counters in the order given, once per thread.
    kinds, seen = {}, {}
    for line in open(path, errors="replace"):
        if line.startswith("#") or "," not in line:
            continue
        f = line.split(",")
        m = re.match(r"^(.*)-(\d+)$", f[0].strip())
        if not m:
            continue
        tid = m.group(2)
        i = seen.get(tid, 0)
        seen[tid] = i + 1
        if i >= len(EVENTS):
            continue
        kind = re.sub(r"-\d+$", "", m.group(1))
        try:
            v = int(f[1])
        except ValueError:
            v = 0
        row = kinds.setdefault(kind, [0] * len(EVENTS))
        row[i] += v
    cols = [c for c, _, _ in EVENTS]
    width = max([len(k) for k in kinds] + [11])
    print(f"{'thread kind':{width}} " + " ".join(f"{c:>10}" for c in cols))
    total = [0] * len(EVENTS)
    for kind in sorted(kinds, key=lambda k: -sum(kinds[k])):
        row = kinds[kind]
        if sum(row) == 0:
            continue
        total = [a + b for a, b in zip(total, row)]
        print(f"{kind:{width}} " + " ".join(f"{v / n:10.3f}" if v else f"{'-':>10}" for v in row))
    print(f"{'all':{width}} " + " ".join(f"{v / n:10.3f}" for v in total))


if sys.argv[1] == "count":
    count(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
else:
    show(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else open(sys.argv[2] + ".units").read().strip() or "1")
