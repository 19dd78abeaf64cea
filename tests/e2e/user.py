#!/usr/bin/python3
"""Acts as the user through the accessibility bus: finds the app's elements by their accessible
names, waits for them, and presses buttons. Only visible elements count: the bus also lists what
the app hides (a page's other screens), which a screen reader's user never meets. Every wait is
bounded.

  user.py wait NAME [SECONDS]     wait until an element of the app is named NAME
  user.py gone NAME [SECONDS]     wait until no element is named NAME
  user.py press NAME [SECONDS]    press the button named NAME
  user.py click NAME [SECONDS]    click the middle of the element named NAME with the mouse
                                  (for elements that offer no press action, like list rows)
  user.py dump                    print the app's tree of roles and names, "(hidden)" after
                                  what is not visible
  user.py tab-to NAME [LIMIT]     press Tab (at most LIMIT times) until the keyboard's focus is on
                                  an element whose name begins with NAME
  user.py walk LANG               walk the active window by Tab alone until the focus comes round,
                                  and say what is wrong for a keyboard or screen reader's user:
                                  an interactive element Tab never reaches, one with no name, two
                                  with one name, and in Norwegian ("nb") an English name
"""

import os
import subprocess
import sys
import time
import tomllib

import pyatspi
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
XDOTOOL = "/usr/bin/xdotool"

APP = "Orbrand"


def app_root():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and child.name == APP:
            return child
    return None


def walk(node, depth=0, limit=60):
    if node is None or depth > limit:
        return
    yield node, depth
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def shown(node):
    # Visible rather than showing: a page's part scrolled out of view is still the page's.
    return node.getState().contains(pyatspi.STATE_VISIBLE)


def find(name):
    root = app_root()
    if root is None:
        return None
    for node, _ in walk(root):
        try:
            if node.name == name and shown(node):
                return node
        except Exception:
            continue
    return None


def until(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    return None


# What a user can press or type in: buttons of every kind, tabs, editable texts, and whatever else
# offers a press (a list's rows).
INTERACTIVE = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
               pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_ENTRY,
               pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON,
               pyatspi.ROLE_SLIDER, pyatspi.ROLE_LINK}
PRESSES = {"press", "Press", "click", "Toggle", "toggle"}


def active_window():
    root = app_root()
    if root is None:
        return None
    for index in range(root.childCount):
        child = root.getChildAtIndex(index)
        if child is not None and child.getState().contains(pyatspi.STATE_ACTIVE):
            return child
    return None


def presses(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return False
    return any(action.getName(index) in PRESSES for index in range(action.nActions))


def interactive(window):
    """The window's elements a user can press or type in. A page's part scrolled out of the window
    counts (the bus calls it not visible, as it does what the app hides, but gives it a place on
    the screen, which it gives nothing hidden): Tab must reach it and scroll it into view."""
    found = []
    for node, _ in walk(window):
        try:
            role = node.getRole()
            states = node.getState()
            if not states.contains(pyatspi.STATE_ENABLED) or role == pyatspi.ROLE_SCROLL_BAR:
                continue
            editable = role == pyatspi.ROLE_TEXT and states.contains(pyatspi.STATE_EDITABLE)
            if role not in INTERACTIVE and not editable and not presses(node):
                continue
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if box.width <= 0 or box.height <= 0:
                continue
            found.append(node)
        except Exception:
            continue
    return found


class Focus:
    """The element the keyboard's focus moved to, as the bus reports it."""

    def __init__(self):
        self.latest = None
        self.count = 0
        pyatspi.Registry.registerEventListener(self.heard, "object:state-changed:focused")

    def heard(self, event):
        if event.detail1 == 1:
            self.latest = event.source
            self.count += 1

    def after_key(self, key, seconds=20.0):
        """Presses the key and returns the element that took the focus, or None when the focus
        did not move within the seconds."""
        seen = self.count
        subprocess.run([XDOTOOL, "key", "--clearmodifiers", key], check=True, timeout=60)
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while self.count == seen and time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.02)
        return self.latest if self.count != seen else None


def identity(node):
    try:
        return node.path
    except Exception:
        return id(node)


def english_only():
    texts = set()
    tables = {}
    for lang in ("en", "nb"):
        path = os.path.join(HERE, "..", "..", "src", "orbrand-i18n", "locales", lang, "app.toml")
        with open(path, "rb") as file:
            tables[lang] = flatten(tomllib.load(file))
    for key, text in tables["en"].items():
        if "{" not in text and len(text) >= 3 and tables["nb"].get(key, text) != text:
            texts.add(text)
    return texts


def flatten(table, prefix=""):
    out = {}
    for key, value in table.items():
        if isinstance(value, dict):
            out.update(flatten(value, prefix + key + "."))
        else:
            out[prefix + key] = value
    return out


def described(node):
    return f"{node.getRoleName()} {(node.name or '').strip()!r}"


def tab_walk(language):
    window = active_window()
    if window is None:
        print("user: no active window of the app", file=sys.stderr)
        return 1
    focus = Focus()
    reached = set()
    chain = []
    first = None
    # Twice the controls and some: a chain that does not come round by then holds the focus.
    for _ in range(2 * len(interactive(window)) + 20):
        node = focus.after_key("Tab")
        if node is None:
            break
        if first is not None and identity(node) == first:
            break
        if first is None:
            first = identity(node)
        # A list's row the list made anew while Tab scrolled it is the same row by its name.
        reached.update((identity(node), described(node)))
        chain.append(described(node))
    # The page as Tab left it, every part of it shown on the way.
    controls = interactive(window)
    problems = []
    names = {}
    english = english_only() if language == "nb" else set()
    for node in controls:
        name = (node.name or "").strip()
        where = described(node)
        if identity(node) not in reached and where not in reached:
            problems.append(f"{where}: not reached by Tab")
        if not name:
            problems.append(f"{where}: no name")
            continue
        names.setdefault(name, []).append(where)
        if name in english or name.split(": ")[0] in english:
            problems.append(f"{where}: English")
    for name, places in names.items():
        if len(places) > 1:
            problems.append(f"{name!r} names {len(places)} elements")
    for line in problems:
        print(line)
    if problems:
        print("the Tab chain: " + " | ".join(chain))
    print(f"user: {len(controls)} interactive elements, {len(chain)} reached by Tab", file=sys.stderr)
    return 1 if problems else 0


def tab_to(name, limit):
    focus = Focus()
    for _ in range(limit):
        node = focus.after_key("Tab")
        if node is not None and (node.name or "").startswith(name):
            return 0
    print(f"user: Tab did not reach {name!r} in {limit} presses", file=sys.stderr)
    return 1


def main(argv):
    command = argv[1]
    if command == "dump":
        for node, depth in walk(app_root()):
            states = node.getState()
            marks = [word for word, state in (("focusable", pyatspi.STATE_FOCUSABLE),
                                              ("focused", pyatspi.STATE_FOCUSED))
                     if states.contains(state)]
            print("  " * depth + f"{node.getRoleName()}: {node.name!r}" + ("" if shown(node) else " (hidden)")
                  + "".join(f" [{mark}]" for mark in marks))
        return 0
    if command == "walk":
        return tab_walk(argv[2])
    if command == "tab-to":
        return tab_to(argv[2], int(argv[3]) if len(argv) > 3 else 200)
    name = argv[2]
    seconds = float(argv[3]) if len(argv) > 3 else 120.0
    if command == "wait":
        if until(lambda: find(name), seconds) is None:
            print(f"user: nothing named {name!r} within {seconds} s", file=sys.stderr)
            return 1
        return 0
    if command == "gone":
        if until(lambda: find(name) is None, seconds) is None:
            print(f"user: {name!r} still there after {seconds} s", file=sys.stderr)
            return 1
        return 0
    if command == "press":
        node = until(lambda: find(name), seconds)
        if node is None:
            print(f"user: no button named {name!r} within {seconds} s", file=sys.stderr)
            return 1
        action = node.queryAction()
        for index in range(action.nActions):
            if action.getName(index) in ("press", "Press", "click"):
                action.doAction(index)
                return 0
        action.doAction(0)
        return 0
    if command == "click":
        node = until(lambda: find(name), seconds)
        if node is None:
            print(f"user: nothing named {name!r} within {seconds} s", file=sys.stderr)
            return 1
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        subprocess.run(["/usr/bin/xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=60)
        return 0
    print(f"user: unknown command {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
