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
"""

import subprocess
import sys
import time

import pyatspi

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


def main(argv):
    command = argv[1]
    if command == "dump":
        for node, depth in walk(app_root()):
            print("  " * depth + f"{node.getRoleName()}: {node.name!r}" + ("" if shown(node) else " (hidden)"))
        return 0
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
