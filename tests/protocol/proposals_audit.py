"""Proposals, rules, audit and reports: audit records and taking a proposal back, against a real
daemon."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402


def family(daemon, options):
    # ---- subsystem 18: audit records

    def proof_refusals():
        conn = Connection(daemon)
        rows = [
            ({}, "an audit record of what: a proposal, or from when"),
            ({"bot": "b9"}, "an audit record of what: a proposal, or from when"),
            ({"to": "2025-03-02T00:00:00Z"}, "an audit record of what: a proposal, or from when"),
            ({"action": "a9"}, "no proposal a9"),
            ({"action": "a9", "from": "2025-03-01T00:00:00Z"}, "no proposal a9"),
            ({"bot": "b9", "from": "2025-03-01T00:00:00Z"}, "no bot b9"),
        ]
        for n, (params, text) in enumerate(rows):
            equal(conn.error(n + 1, "proof", params), text, f"proof {params}")

    def proof_of_a_period_writes_both_files():
        conn = Connection(daemon)
        folder = os.path.realpath(os.path.join(daemon.user, "Orbrand"))
        written = []
        for n in range(2):
            result = conn.result(n + 1, "proof", {"from": "2025-03-01T00:00:00Z", "to": "2025-03-02T00:00:00.500Z"})
            equal(result["type"], "proof", "reply kind")
            equal(list(result["data"]), ["pdf", "json"], "reply keys")
            pdf, record = result["data"]["pdf"], result["data"]["json"]
            for path in (pdf, record):
                check(os.path.realpath(path).startswith(folder + os.sep), f"{path} is not under {folder}")
            with open(pdf, "rb") as read:
                check(read.read(5) == b"%PDF-", f"{pdf} is not a PDF")
            with open(record, encoding="utf-8") as read:
                check(isinstance(json.load(read), dict), f"{record} is not a JSON object")
            written += [pdf, record]
        equal(len(set(written)), 4, "a second record keeps the first")

    # ---- subsystem 21: explanations and rule previews

    def explain_and_preview_refuse_what_the_store_lacks():
        conn = Connection(daemon)
        equal(conn.error(1, "explain", {"action": "a9"}), "no proposal a9", "explain a9")
        equal(conn.error(2, "preview_rules", {"bot": "b9", "policy": {"rules": [{"class": "send", "decision": "allow"}]}}),
              "no bot b9", "preview_rules b9")

    # ---- deciding proposals, learned instructions and rule suggestions

    def learning_requests_answer_a_fresh_bot():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Learner", "role": "", "instructions": "", "agent": "claude"})
        bot = bot["data"]["id"]
        equal(conn.result(2, "rule_suggestions", {"bot": bot}), {"type": "rule_suggestions", "data": []},
              "no decisions, no suggestions")
        equal(conn.error(3, "rule_suggestions", {"bot": "b9"}), "no bot b9", "rule_suggestions b9")
        # Dismissing takes any key and answers the list anew; accepting needs a current suggestion.
        equal(conn.result(4, "decide_rule_suggestion", {"bot": bot, "key": "send:example.com", "accept": False}),
              {"type": "rule_suggestions", "data": []}, "dismissed")
        equal(json.loads(daemon.setting("rules_dismissed:" + bot)), ["send:example.com"], "dismissed key stored")
        equal(conn.error(5, "decide_rule_suggestion", {"bot": bot, "key": "draft", "accept": True}),
              "That suggestion no longer holds.", "accepting what is not suggested")
        equal(conn.error(6, "reject_reason", {"action": "a9", "reason": "wrong_recipient"}),
              "Only a rejected proposal can be given a reason.", "reason for an unknown proposal")
        equal(conn.error(7, "decide_learned", {"bot": bot, "seq": 999, "keep": True}),
              "That suggestion has been answered already.", "answering no item")
        equal(conn.error(8, "decide", {"action": "a9", "approve": True}), "no proposal a9", "deciding no proposal")

    # ---- subsystem 5: taking a proposal back

    def undo_of_a_proposal_that_is_not_there_names_it():
        conn = Connection(daemon)
        # The gateway's undo takes back only a scheduled proposal; an id that names none says so.
        for n, action in enumerate(["a9", "0190a5c3-0000-7000-8000-000000000001"]):
            equal(conn.error(n + 1, "undo", {"action": action}), f"no proposal {action}", f"undo {action}")

    return [
        ("proof refusals", proof_refusals),
        ("proof of a period writes both files", proof_of_a_period_writes_both_files),
        ("undo of a proposal that is not there names it", undo_of_a_proposal_that_is_not_there_names_it),
        ("explain and preview refuse what the store lacks", explain_and_preview_refuse_what_the_store_lacks),
        ("learning requests answer a fresh bot", learning_requests_answer_a_fresh_bot),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
