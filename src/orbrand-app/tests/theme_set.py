#!/usr/bin/python3
"""Builds the theme-set document of the four dark themes from the palette and key tables, as
written down here independently of the app, and prints it compactly."""

import json

SLOTS = [
    "background",
    "surface",
    "raised",
    "hover",
    "border",
    "text",
    "muted",
    "accent",
    "on_accent",
    "selection",
    "red",
    "green",
    "yellow",
    "blue",
    "magenta",
    "cyan",
]

PALETTES = {
    "Tokyo Night": ["#1a1b26", "#16161e", "#24283b", "#292e42", "#2a2e42", "#c0caf5", "#737aa2", "#7aa2f7", "#16161e", "#33467c", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff"],
    "Nord": ["#2e3440", "#272c36", "#3b4252", "#434c5e", "#3b4252", "#d8dee9", "#7b88a1", "#88c0d0", "#2e3440", "#434c5e", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0"],
    "Material": ["#263238", "#1e272c", "#2e3c43", "#314549", "#2a373e", "#eeffff", "#8b9ea8", "#80cbc4", "#1e272c", "#3d5059", "#ff5370", "#c3e88d", "#ffcb6b", "#82aaff", "#c792ea", "#89ddff"],
    "Darcula": ["#2b2b2b", "#3c3f41", "#313335", "#45494a", "#323232", "#bbbbbb", "#808080", "#4a88c7", "#ffffff", "#214283", "#ff6b68", "#6a8759", "#ffc66d", "#6897bb", "#9876aa", "#299999"],
}

# key: (slot, alpha suffix) or a fixed colour
KEYS = [
    ("background", "background", ""),
    ("foreground", "text", ""),
    ("border", "border", ""),
    ("input.border", "hover", ""),
    ("ring", "accent", ""),
    ("caret", "accent", ""),
    ("selection.background", "selection", ""),
    ("accent.background", "hover", ""),
    ("accent.foreground", "text", ""),
    ("muted.background", "raised", ""),
    ("muted.foreground", "muted", ""),
    ("primary.background", "accent", ""),
    ("primary.hover.background", "accent", "e6"),
    ("primary.active.background", "accent", "cc"),
    ("primary.foreground", "on_accent", ""),
    ("secondary.background", "raised", ""),
    ("secondary.hover.background", "hover", ""),
    ("secondary.active.background", "hover", ""),
    ("secondary.foreground", "text", ""),
    ("popover.background", "raised", ""),
    ("popover.foreground", "text", ""),
    ("accordion.background", "background", ""),
    ("group_box.background", "surface", ""),
    ("group_box.foreground", "text", ""),
    ("list.background", "background", ""),
    ("list.hover.background", "raised", ""),
    ("list.active.background", "accent", "33"),
    ("list.active.border", "accent", ""),
    ("list.even.background", "background", ""),
    ("list.head.background", "surface", ""),
    ("sidebar.background", "surface", ""),
    ("sidebar.foreground", "text", ""),
    ("sidebar.border", "border", ""),
    ("sidebar.accent.background", "hover", ""),
    ("sidebar.accent.foreground", "text", ""),
    ("sidebar.primary.background", "accent", ""),
    ("sidebar.primary.foreground", "on_accent", ""),
    ("title_bar.background", "surface", ""),
    ("title_bar.border", "border", ""),
    ("tab_bar.background", "surface", ""),
    ("tab.foreground", "muted", ""),
    ("tab.active.background", "background", ""),
    ("tab.active.foreground", "text", ""),
    ("scrollbar.background", None, "#00000000"),
    ("scrollbar.thumb.background", "muted", "66"),
    ("scrollbar.thumb.hover.background", "muted", "99"),
    ("skeleton.background", "raised", ""),
    ("switch.background", "hover", ""),
    ("slider.bar.background", "accent", ""),
    ("slider.thumb.background", "text", ""),
    ("progress_bar.background", "accent", ""),
    ("link.foreground", "blue", ""),
    ("link.hover.foreground", "cyan", ""),
    ("link.active.foreground", "blue", ""),
    ("drag_border", "accent", ""),
    ("drop_target.background", "accent", "33"),
    ("window.border", "border", ""),
    ("overlay", None, "#00000055"),
    ("danger.background", "red", ""),
    ("danger.foreground", "red", ""),
    ("success.background", "green", ""),
    ("success.foreground", "green", ""),
    ("warning.background", "yellow", ""),
    ("warning.foreground", "yellow", ""),
    ("info.background", "cyan", ""),
    ("info.foreground", "cyan", ""),
    ("base.red", "red", ""),
    ("base.green", "green", ""),
    ("base.blue", "blue", ""),
    ("base.yellow", "yellow", ""),
    ("base.magenta", "magenta", ""),
    ("base.cyan", "cyan", ""),
]


def colour(palette, slot, extra):
    if slot is None:
        return extra
    return palette[SLOTS.index(slot)] + extra


def main():
    themes = []
    for name, palette in PALETTES.items():
        colors = {key: colour(palette, slot, extra) for key, slot, extra in KEYS}
        themes.append({"name": name, "mode": "dark", "colors": colors})
    document = {"name": "Orbrand", "author": "Orbrand", "themes": themes}
    print(json.dumps(document, separators=(",", ":")), end="")


if __name__ == "__main__":
    main()
