# An independent walk over the audit log's hash chain: prints the number of rows found whole, or
# "broken at entry N" for the first row that does not link or does not match its hash.
import hashlib, sqlite3, struct, sys

db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
expected, count = "0" * 64, 0
for row in db.execute("SELECT id, at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash"
                      " FROM audit_log ORDER BY id"):
    values = [expected, *[value or "" for value in row[1:9]], "1" if row[9] else "0"]
    data = b"".join(struct.pack("<Q", len(v)) + v for v in (value.encode() for value in values))
    if row[10] != expected or hashlib.sha256(data).hexdigest() != row[11]:
        sys.exit(print(f"broken at entry {row[0]}"))
    expected, count = row[11], count + 1
print(count)
