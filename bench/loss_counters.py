"""Prints the daemon's record-loss counters from a "dp-debugstats" reply
saved to a file, each summed over wherever it appears; prints nothing when
the file holds no JSON. Used by the load scripts after their run.

    python3 bench/loss_counters.py stats.json
"""
import json
import sys


def find(o, key, acc):
    if isinstance(o, dict):
        for k, v in o.items():
            if k == key and isinstance(v, (int, float)):
                acc.append(v)
            find(v, key, acc)
    elif isinstance(o, list):
        for v in o:
            find(v, key, acc)
    return acc


try:
    stats = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(0)
for key in ("QueueFullCount", "CulledQueueMsgCount", "SendMsgFailed", "MsgLostEnvMissing"):
    print("%s: %d" % (key, sum(find(stats, key, []))))
