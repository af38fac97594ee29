#!/usr/bin/env python3
"""Per thread kind CPU time and context switches of a running process.

  thread_cpu.py snap PID FILE        saves the counters of every thread
  thread_cpu.py diff FILE1 FILE2 N   prints, per thread kind (the thread's
                                     name without its "-index"), the CPU
                                     microseconds and the context switches
                                     per unit of work between the two
                                     snapshots, N units of work apart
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
        out[tid] = {"kind": re.sub(r"-\d+$", "", comm), "cpu": cpu, "vol": vol, "inv": inv}
    return out

def diff(a, b, n):
    kinds = {}
    for tid, t in b.items():
        o = a.get(tid, {"cpu": 0, "vol": 0, "inv": 0})
        k = kinds.setdefault(t["kind"], {"threads": 0, "cpu": 0.0, "vol": 0, "inv": 0})
        k["threads"] += 1
        for f in ("cpu", "vol", "inv"):
            k[f] += t[f] - o[f]
    n = max(n, 1)
    print(f"{'thread kind':16} {'threads':>7} {'CPU us/unit':>12} {'vol cs/unit':>12} {'invol cs/unit':>14}")
    tot = {"cpu": 0.0, "vol": 0, "inv": 0}
    for name, k in sorted(kinds.items(), key=lambda kv: -kv[1]["cpu"]):
        if k["cpu"] == 0 and k["vol"] == 0 and k["inv"] == 0:
            continue
        for f in tot:
            tot[f] += k[f]
        print(f"{name:16} {k['threads']:7d} {k['cpu'] * 1e6 / n:12.1f} {k['vol'] / n:12.2f} {k['inv'] / n:14.2f}")
    print(f"{'all':16} {'':7} {tot['cpu'] * 1e6 / n:12.1f} {tot['vol'] / n:12.2f} {tot['inv'] / n:14.2f}")

if sys.argv[1] == "snap":
    json.dump(snap(sys.argv[2]), open(sys.argv[3], "w"))
else:
    diff(json.load(open(sys.argv[2])), json.load(open(sys.argv[3])), int(sys.argv[4]))
