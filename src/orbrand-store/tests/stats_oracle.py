# Per-agent statistics computed from the raw rows of runs and actions, with no SQL aggregate,
# as an independent check of the store's grouped statements. Prints one line per agent and
# model: agent|model|runs|completed|untouched|cost|proposals|approved_unchanged|approved_edited|rejected
import sqlite3
import sys

path, since = sys.argv[1], sys.argv[2]
db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
runs = db.execute("SELECT id, agent, model, status, cost_usd, started_at FROM runs").fetchall()
actions = db.execute("SELECT run_id, status, edited, created_at FROM actions").fetchall()

# Stored times share one form, so text order is time order.
run_key = {}
figures = {}
for run_id, agent, model, status, cost, started_at in runs:
    run_key[run_id] = (agent, model or "")
    if started_at < since:
        continue
    f = figures.setdefault((agent, model or ""), [0, 0, 0, 0.0, 0, 0, 0, 0])
    f[0] += 1
    if status == "completed":
        f[1] += 1
        touched = any(a_run == run_id and (a_status == "rejected" or edited == 1)
                      for a_run, a_status, edited, _ in actions)
        if not touched:
            f[2] += 1
    if cost is not None:
        f[3] += cost

for run_id, status, edited, created_at in actions:
    if created_at < since or status in ("pending", "simulated") or run_id not in run_key:
        continue
    f = figures.get(run_key[run_id])
    if f is None:
        continue
    f[4] += 1
    if status in ("done", "executing", "uncertain"):
        f[6 if edited == 1 else 5] += 1
    if status == "rejected":
        f[7] += 1

for (agent, model), f in sorted(figures.items(), key=lambda kv: (-kv[1][0], kv[0])):
    print("|".join([agent, model] + [str(x) for x in f[:3]] + ["%.6f" % f[3]] + [str(x) for x in f[4:]]))
