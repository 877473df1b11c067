"""Every record line the generator writes must be byte for byte what Python's
compact JSON writer makes of the same value."""
import json
import subprocess
import sys

generator = sys.argv[1]
run = subprocess.run([generator, "300"], stdout=subprocess.PIPE, check=False)
if run.returncode != 0:
    sys.exit(f"generator failed with {run.returncode}")
lines = run.stdout.split(b"\n")
assert lines[-1] == b"", "output must end with a line break"
lines = lines[:-1]
mismatches = 0
for raw in lines:
    text = raw.decode("utf-8")  # strict: the writer emits only well-formed UTF-8
    value = json.loads(text)
    again = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    if again.encode("utf-8") != raw:
        mismatches += 1
        if mismatches <= 5:
            print("ours:  ", raw)
            print("python:", again.encode("utf-8"))
print(f"{len(lines)} records compared, {mismatches} differ")
sys.exit(1 if mismatches or not lines else 0)
