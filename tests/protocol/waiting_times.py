"""Waiting times: the `waiting_times` request reads and changes the hours after which the user is
reminded of a waiting proposal and after which it is set aside, against a real daemon."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, equal  # noqa: E402


def times(remind, expire):
    return {"type": "waiting_times", "data": {"remind_hours": remind, "expire_hours": expire}}


def family(daemon, options):
    def nothing_given_reads_the_defaults():
        conn = Connection(daemon)
        equal(conn.result(1, "waiting_times", {}), times(4, 72), "{}")

    def each_field_changes_only_itself():
        conn = Connection(daemon)
        equal(conn.result(1, "waiting_times", {"expire_hours": 24}), times(4, 24), "expire only")
        equal(conn.result(2, "waiting_times", {"remind_hours": 1}), times(1, 24), "remind only")
        equal(conn.result(3, "waiting_times", {"remind_hours": 0, "expire_hours": 0}), times(0, 0), "both off")
        equal(conn.result(4, "waiting_times", {}), times(0, 0), "read again")

    def the_values_survive_a_restart():
        conn = Connection(daemon)
        equal(conn.result(1, "waiting_times", {"remind_hours": 8, "expire_hours": 168}), times(8, 168), "set")
        conn.close()
        daemon.restart()
        conn = Connection(daemon)
        equal(conn.result(2, "waiting_times", {}), times(8, 168), "after the restart")
        equal(daemon.setting("approval_remind_hours"), "8", "stored as decimal text")

    def an_unreadable_stored_value_reads_as_its_default():
        conn = Connection(daemon)
        stored = subprocess.run([harness.SQLITE3, daemon.database,
                                 "UPDATE settings SET value = 'abc' WHERE key = 'approval_expire_hours'"],
                                capture_output=True, timeout=harness.WAIT)
        equal(stored.returncode, 0, "the stored value replaced")
        equal(conn.result(1, "waiting_times", {}), times(8, 72), "abc reads 72")

    return [
        ("waiting_times with nothing given reads 4 and 72", nothing_given_reads_the_defaults),
        ("waiting_times changes only the fields it is given", each_field_changes_only_itself),
        ("waiting_times values survive a restart", the_values_survive_a_restart),
        ("an unreadable stored value reads as its default", an_unreadable_stored_value_reads_as_its_default),
    ]


if __name__ == "__main__":
    harness.main(family)
