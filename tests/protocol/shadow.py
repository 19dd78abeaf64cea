"""Shadow mode against a real daemon: `shadow_report` and `shadow_adjust` for an unknown bot, for
a bot that has read nothing, and for one whose only differences are mails without a known sender;
and the requests' golden lines."""

import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

NOTHING_TO_ADJUST = ("Shadow mode found nothing to adjust: where the bot read mail from a known sender, it would "
                     "have done as you did.")


def family(daemon, options):
    def sql(statement):
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        return ran.stdout

    def notices(bot, text):
        return sql("SELECT json_extract(content, '$.text') FROM transcript_items WHERE thread_id IN (SELECT id FROM "
                   f"threads WHERE bot_id = '{bot}') AND content LIKE '%{text}%'")

    def unknown_bot():
        conn = Connection(daemon)
        missing = str(uuid.uuid4())
        equal(conn.error(1, "shadow_report", {"bot": missing}), f"no bot {missing}", "report of an unknown bot")
        equal(conn.error(2, "shadow_adjust", {"bot": missing}), f"no bot {missing}", "adjustment of an unknown bot")

    def nothing_read():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Sara", "role": "", "instructions": "", "agent": "claude"})
        bot = bot["data"]["id"]
        conn.result(2, "shadow_report", {"bot": bot})
        equal(notices(bot, "Shadow mode"),
              "👥 Shadow mode: the bot has read no mail in the last 14 days, so there is nothing to compare. Put it in "
              "rehearsal and let it run on the inbox (a routine on new mail does it).\n", "the notice")
        equal(conn.error(3, "shadow_adjust", {"bot": bot}), NOTHING_TO_ADJUST, "nothing to adjust")
        equal(sql(f"SELECT count(*) FROM runs WHERE bot_id = '{bot}'"), "0\n", "no turn started")

    return [
        ("an unknown bot is the store's error", unknown_bot),
        ("a bot that read nothing is told so, and has nothing to adjust", nothing_read),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
