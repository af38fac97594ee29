"""A stand-in for the HAR replay script: `python3 har_stub.py -i <file>`.

It reads the HAR file and does what its "stub" member says, so that each
test job chooses its own behaviour:

    {"stub": {"sleep": 1.5, "exit": 0, "print_bytes": 0}, "log": {"entries": []}}

It prints what it was given, sleeps `sleep` seconds, prints `print_bytes`
bytes of "x" (for the output cap) and exits with `exit`. Without a "stub"
member it prints and exits 0 at once.
"""

import json
import sys
import time


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "-i":
        print("usage: har_stub.py -i <har file>", file=sys.stderr)
        return 2
    path = sys.argv[2]
    with open(path) as f:
        doc = json.load(f)
    stub = doc.get("stub", {})
    entries = len(doc.get("log", {}).get("entries", []))
    print("har stub: replaying %s with %d entries" % (path, entries), flush=True)
    time.sleep(float(stub.get("sleep", 0)))
    n = int(stub.get("print_bytes", 0))
    if n:
        sys.stdout.write("x" * n)
        sys.stdout.flush()
    print("har stub: done", file=sys.stderr, flush=True)
    return int(stub.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
