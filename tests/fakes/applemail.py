#!/usr/bin/python3
"""A stand-in for the Mac's Mail app behind its ten scripts, for the Mail on Mac connector's tests.

The daemon starts it through ORBRAND_APPLEMAIL with the script's name and arguments, as it would
start osascript with the script's text. It answers each script's contract over Maildir folders:

  $ORBRAND_APPLEMAIL_FIXTURE/accounts.json
      {"accounts": [{"name": "Privat", "addresses": ["kari@privat.no"], "enabled": true,
                     "folder": "privat", "archive": "Archive"}],      # archive: optional name
       "ids": {"m1@x.no": 101}}                                       # Message-ID -> Mail id
  <folder>/inbox, <folder>/archive   one Maildir each (the archive only when named)
  outbox, drafts                     where "compose" stores what it sent or left as a draft
  fail.json                          {"script" or "*": {"stderr": ..., "exit": 1, "sleep": s}}
  not_running                        when present, "dates" answers "" (Mail is not running)
  log.jsonl                          one line per call: script, args, what came on stdin, its pid

Ages count from this program's own start; a message without a Date header has no age. A message
is unread without the Maildir flag S and answered with R. Errors look as osascript writes them.
"""

import email
import email.header
import email.policy
import email.utils
import json
import mailbox
import mimetypes
import os
import sys
import time

RS, FS, LS = "\x1e", "\x1f", "\x1d"
START = time.time()
ARCHIVE_NAMES = ["Archive", "Arkiv", "Archives", "Arkivert", "All Mail", "Alle e-poster",
                 "[Gmail]/All Mail", "[Gmail]/Alle e-poster"]


class ScriptError(Exception):
    def __init__(self, text, number):
        super().__init__(text)
        self.text = text
        self.number = number


def clean(text):
    if text is None:
        return ""
    text = str(text)
    for separator in (RS, FS, LS):
        text = text.replace(separator, " ")
    return text


def header_text(message, name):
    """A header as Mail shows it: the text as written, encoded words decoded, not parsed."""
    for key, value in message.raw_items():
        if key.lower() == name.lower():
            return str(email.header.make_header(email.header.decode_header(str(value))))
    return None


def message_id_of(message):
    value = message.get("Message-ID")
    if value is None:
        return ""
    value = str(value).strip()
    if value.startswith("<") and value.endswith(">"):
        value = value[1:-1]
    return value


def addresses(message, header):
    values = [str(v) for v in message.get_all(header, [])]
    return [clean(address) for _, address in email.utils.getaddresses(values) if address]


def moment_of(message):
    date = message.get("Date")
    if date is None:
        return None
    try:
        return email.utils.parsedate_to_datetime(str(date)).timestamp()
    except (TypeError, ValueError):
        return None


def age_of(message):
    moment = moment_of(message)
    return "" if moment is None else str(round(moment - START))


def attachment_parts(message):
    return [part for part in message.walk() if part.get_filename()]


class Box:
    """One mailbox: its Maildir, its account, and its messages in Mail's order (by file name)."""

    def __init__(self, fixture, account, kind, name):
        self.account = account
        self.kind = kind
        self.name = name
        self.path = os.path.join(fixture.folder, account["folder"], kind)
        self.maildir = mailbox.Maildir(self.path, factory=None, create=True)
        self.keys = sorted(self.maildir.keys())
        self.fixture = fixture

    def message(self, key):
        with self.maildir.get_file(key) as f:
            return email.message_from_binary_file(f, policy=email.policy.default)

    def flags(self, key):
        return self.maildir.get_message(key).get_flags()

    def mail_id(self, key):
        return self.fixture.mail_id(self.message(key), self, key)


class Fixture:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "accounts.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.ids = self.config.get("ids", {})
        self.accounts = self.config.get("accounts", [])
        self.enabled = [a for a in self.accounts if a.get("enabled", True)]
        self.inboxes = [Box(self, a, "inbox", "INBOX") for a in self.enabled]
        self.archives = [Box(self, a, "archive", a["archive"]) for a in self.enabled if a.get("archive")]
        self.spare = 9000

    def mail_id(self, message, box, key):
        header = message_id_of(message)
        if header in self.ids:
            return int(self.ids[header])
        # Without a fixed id: a stable number from the mailbox and the file name.
        boxes = self.inboxes + self.archives
        return 9000 + 1000 * boxes.index(box) + box.keys.index(key)

    def boxes(self, with_archives):
        return self.inboxes + (self.archives if with_archives else [])

    def found(self, text):
        parts = text.split(":")
        mail_id = None
        header = text
        if len(parts) > 1 and parts[0].isdigit():
            mail_id = int(parts[0])
            header = text[len(parts[0]) + 1:]
        boxes = self.inboxes + self.archives
        if mail_id is not None:
            for box in boxes:
                for key in box.keys:
                    if box.mail_id(key) == mail_id:
                        return box, key
        if header:
            for box in boxes:
                for key in box.keys:
                    if message_id_of(box.message(key)) == header:
                        return box, key
        raise ScriptError("There is no message " + text + " in the inbox or the archive.", 1404)


def shown(box, key):
    message = box.message(key)
    flags = box.flags(key)
    return FS.join([
        "%d:%s" % (box.mail_id(key), message_id_of(message)),
        clean(header_text(message, "From")),
        clean(header_text(message, "Subject")),
        age_of(message),
        "0" if "S" in flags else "1",
        LS.join(addresses(message, "To")),
        LS.join(addresses(message, "Cc")),
        clean(box.account.get("name", "")),
        str(len(attachment_parts(message))),
    ])


def script_accounts(fixture, args):
    return RS.join(a["name"] + FS + LS.join(a.get("addresses", [])) for a in fixture.enabled)


def script_list(fixture, args):
    most = int(args[0])
    out = []
    for box in fixture.inboxes:
        total = len(box.keys)
        if total == 0:
            continue
        n = min(most, total)
        first = moment_of(box.message(box.keys[0])) or 0
        last = moment_of(box.message(box.keys[-1])) or 0
        chosen = box.keys[:n] if first >= last else list(reversed(box.keys))[:n]
        out.extend(shown(box, key) for key in chosen)
    return RS.join(out)


def script_index(fixture, args):
    out = []
    for number, box in enumerate(fixture.boxes(args and args[0] == "1"), start=1):
        for place, key in enumerate(box.keys, start=1):
            message = box.message(key)
            out.append(FS.join([str(box.mail_id(key)), age_of(message), clean(header_text(message, "Subject")),
                                clean(header_text(message, "From")), "%d:%d" % (number, place)]))
    return RS.join(out)


def script_details(fixture, args):
    boxes = fixture.boxes(len(args) > 1 and args[1] == "1")
    out = []
    for item in [i for i in args[0].split(LS) if i] if args[0] else []:
        try:
            number, place, mail_id = (int(p) for p in item.split(":"))
            box = boxes[number - 1]
        except (ValueError, IndexError):
            continue
        key = None
        if place <= len(box.keys) and box.mail_id(box.keys[place - 1]) == mail_id:
            key = box.keys[place - 1]
        else:
            key = next((k for k in box.keys if box.mail_id(k) == mail_id), None)
        if key is not None:
            out.append(shown(box, key))
    return RS.join(out)


def body_of(message):
    part = message.get_body(preferencelist=("plain", "html"))
    return part.get_content() if part is not None else ""


def script_read(fixture, args):
    box, key = fixture.found(args[0])
    message = box.message(key)
    return FS.join([
        clean(header_text(message, "From")),
        LS.join(addresses(message, "To")),
        LS.join(addresses(message, "Cc")),
        clean(header_text(message, "Subject")),
        age_of(message),
        clean(body_of(message)),
        LS.join(clean(p.get_filename()) for p in attachment_parts(message)),
        "1" if "R" in box.flags(key) else "0",
    ])


def script_attachment(fixture, args):
    box, key = fixture.found(args[0])
    for part in attachment_parts(box.message(key)):
        if part.get_filename() == args[1]:
            with open(args[2], "wb") as f:
                f.write(part.get_payload(decode=True))
            return "saved"
    raise ScriptError("The message has no attachment «" + args[1] + "».", 1404)


def script_fate(fixture, args):
    head = args[0].split(":")[0]
    if not head.isdigit():
        return "gone"
    for box in fixture.inboxes:
        for key in box.keys:
            if box.mail_id(key) == int(head):
                return "inbox" + FS + ("1" if "R" in box.flags(key) else "0")
    return "gone"


def script_dates(fixture, args):
    if os.path.exists(os.path.join(fixture.folder, "not_running")):
        return ""
    ages = [age_of(box.message(key)) for box in fixture.inboxes for key in box.keys]
    return RS.join(a for a in ages if a)


def script_archive(fixture, args):
    box, key = fixture.found(args[0])
    name = box.account.get("archive")
    if not name or name not in ARCHIVE_NAMES:
        raise ScriptError("The account «" + box.account["name"] +
                          "» has no archive mailbox. Make one called Archive in Mail.", 1405)
    target = mailbox.Maildir(os.path.join(fixture.folder, box.account["folder"], "archive"), factory=None,
                             create=True)
    moved = box.maildir.get_message(key)
    target.add(moved)
    box.maildir.remove(key)
    return name


def script_compose(fixture, args):
    mode, to, cc, bcc, subject, body, answered, files = args
    message = email.message.EmailMessage(policy=email.policy.SMTP)
    sender = fixture.enabled[0]["addresses"][0] if fixture.enabled and fixture.enabled[0].get("addresses") else ""
    if answered:
        box, key = fixture.found(answered)
        original = box.message(key)
        if box.account.get("addresses"):
            sender = box.account["addresses"][0]
        message["In-Reply-To"] = "<" + message_id_of(original) + ">"
    message["From"] = sender
    for header, value in (("To", to), ("Cc", cc), ("Bcc", bcc)):
        items = [i for i in value.split(LS) if i] if value else []
        if items:
            message[header] = ", ".join(items)
    message["Subject"] = subject
    message.set_content(body)
    for path in [f for f in files.split(LS) if f] if files else []:
        with open(path, "rb") as f:
            data = f.read()
        kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
        main, sub = kind.split("/", 1)
        message.add_attachment(data, maintype=main, subtype=sub, filename=os.path.basename(path))
    if mode == "check":
        return "checked"
    folder = "outbox" if mode == "send" else "drafts"
    mailbox.Maildir(os.path.join(fixture.folder, folder), factory=None, create=True).add(message.as_bytes())
    return "sent" if mode == "send" else "draft"


SCRIPTS = {
    "accounts": script_accounts, "list": script_list, "index": script_index, "details": script_details,
    "read": script_read, "attachment": script_attachment, "fate": script_fate, "dates": script_dates,
    "archive": script_archive, "compose": script_compose,
}


def main():
    folder = os.environ.get("ORBRAND_APPLEMAIL_FIXTURE", "")
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    args = sys.argv[2:]
    given = sys.stdin.read()
    with open(os.path.join(folder, "log.jsonl"), "a", encoding="utf-8") as log:
        log.write(json.dumps({"script": name, "args": args, "stdin": given, "pid": os.getpid()}) + "\n")
    failures = {}
    if os.path.exists(os.path.join(folder, "fail.json")):
        with open(os.path.join(folder, "fail.json"), encoding="utf-8") as f:
            failures = json.load(f)
    failure = failures.get(name, failures.get("*"))
    if failure:
        if failure.get("sleep"):
            time.sleep(failure["sleep"])
        if "stderr" in failure:
            sys.stderr.write(failure["stderr"])
            sys.exit(failure.get("exit", 1))
    if name not in SCRIPTS:
        sys.stderr.write("osascript: no script %s\n" % name)
        sys.exit(1)
    try:
        answer = SCRIPTS[name](Fixture(folder), args)
    except ScriptError as error:
        sys.stderr.write("-:1:2: execution error: %s (%d)\n" % (error.text, error.number))
        sys.exit(1)
    sys.stdout.write(answer + "\n")


if __name__ == "__main__":
    main()
