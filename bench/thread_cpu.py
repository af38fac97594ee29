#!/usr/bin/env python3
"""Per thread kind CPU time, context switches and migrations of a running
process.

  thread_cpu.py snap PID FILE        saves the counters of every thread
  thread_cpu.py diff FILE1 FILE2 N   prints, per thread kind (the thread's
                                     name without its "-index"), the CPU
                                     microseconds, the context switches and
                                     the moves to another processor per unit
                                     of work between the two snapshots, N
                                     units of work apart

The moves come from the scheduler's per-task file (/proc/PID/task/TID/sched,
a kernel built with scheduler debugging); without it the column shows "-".
On more than one processor a record whose threads move costs more: what
one thread left in its processor's cache is fetched by another.
"""
import json, os, re, sys

def snap(pid):
    hz = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
            fields = stat[stat.rindex(")") + 2:].split()
            cpu = (int(fields[11]) + int(fields[12])) / hz
            status = open(f"/proc/{pid}/task/{tid}/status").read()
            vol = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
            inv = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[tid] = {"kind": re.sub(r"-\d+$", "", comm), "cpu": cpu, "vol": vol, "inv": inv, "mig": migrations(pid, tid)}
    return out

def migrations(pid, tid):
    try:
        sched = open(f"/proc/{pid}/task/{tid}/sched").read()
    except OSError:
        return None
    m = re.search(r"^se\.nr_migrations\s*:\s*(\d+)", sched, re.M)
    return int(m.group(1)) if m else None

def diff(a, b, n):
    kinds = {}
    for tid, t in b.items():
        o = a.get(tid, {"cpu": 0, "vol": 0, "inv": 0, "mig": 0})
        k = kinds.setdefault(t["kind"], {"threads": 0, "cpu": 0.0, "vol": 0, "inv": 0, "mig": 0})
        k["threads"] += 1
        for f in ("cpu", "vol", "inv"):
            k[f] += t[f] - o[f]
        if t.get("mig") is None or k["mig"] is None:
            k["mig"] = None
        else:
            k["mig"] += t["mig"] - (o.get("mig") or 0)
    n = max(n, 1)
    def moves(m):
        return f"{'-':>10}" if m is None else f"{m / n:10.2f}"
    print(f"{'thread kind':16} {'threads':>7} {'CPU us/unit':>12} {'vol cs/unit':>12} {'invol cs/unit':>14} {'moves/unit':>10}")
    tot = {"cpu": 0.0, "vol": 0, "inv": 0, "mig": 0}
    for name, k in sorted(kinds.items(), key=lambda kv: -kv[1]["cpu"]):
        if k["cpu"] == 0 and k["vol"] == 0 and k["inv"] == 0 and not k["mig"]:
            continue
        for f in ("cpu", "vol", "inv"):
            tot[f] += k[f]
        tot["mig"] = None if k["mig"] is None or tot["mig"] is None else tot["mig"] + k["mig"]
        print(f"{name:16} {k['threads']:7d} {k['cpu'] * 1e6 / n:12.1f} {k['vol'] / n:12.2f} {k['inv'] / n:14.2f} {moves(k['mig'])}")
    print(f"{'all':16} {'':7} {tot['cpu'] * 1e6 / n:12.1f} {tot['vol'] / n:12.2f} {tot['inv'] / n:14.2f} {moves(tot['mig'])}")

if sys.argv[1] == "snap":
    json.dump(snap(sys.argv[2]), open(sys.argv[3], "w"))
else:
    diff(json.load(open(sys.argv[2])), json.load(open(sys.argv[3])), int(sys.argv[4]))
