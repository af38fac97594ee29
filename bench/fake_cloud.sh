# Sourced by the load scripts, from the repository root: makes the scratch
# folder $work (removed at exit, with every background job stopped), starts
# the fake cloud there in count-only mode and sets CLOUD to its port. The
# cloud writes the number of records it has received to $work/cloud.count
# every 0.2 s and stops when $work/stop appears. FAKE_CLOUD_KEEP_LARGEST=name
# keeps in $work/name the inflated body of the batch with the most records.
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" <<'PY' &
import sys, os, time
sys.path.insert(0, "tests/support")
from fake_cloud import FakeCloud
work = sys.argv[1]
keep = os.environ.get("FAKE_CLOUD_KEEP_LARGEST")
with FakeCloud(count_only=True, keep_largest=os.path.join(work, keep) if keep else None) as c:
    open(os.path.join(work, "cloud.port"), "w").write(str(c.port))
    while not os.path.exists(os.path.join(work, "stop")):
        open(os.path.join(work, "cloud.count.tmp"), "w").write(str(c.counted))
        os.replace(os.path.join(work, "cloud.count.tmp"), os.path.join(work, "cloud.count"))
        time.sleep(0.2)
PY
while [ ! -s "$work/cloud.port" ]; do sleep 0.1; done
CLOUD=$(cat "$work/cloud.port")
