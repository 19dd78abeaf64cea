pragma Singleton
import QtQuick

// What the shared controls do with the keyboard, in one place: Enter and Return act as a click
// (Space does through Qt), the arrow keys move between the members of a group (the chips of a
// row, the theme cards, the rows of a list), and a control the keyboard reaches scrolls into view.
QtObject {
    // A click as the mouse gives it, on a control that shows and is enabled.
    function activate(control) {
        if (!control.enabled || !control.visible) return
        if (control.checkable) {
            control.toggle()
            control.toggled()
        }
        control.clicked()
    }

    // For an item that is not a control but acts as a button (a file's row): Space, Enter and
    // Return run `act`, as a click does.
    function press(event, act) {
        if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) return
        event.accepted = true
        act()
    }

    // The item whose controls of one kind make a group: the nearest ancestor that says it is one
    // (the sidebar), else the control's parent (the row or flow the chips sit in).
    function groupRoot(control) {
        for (let p = control.parent; p; p = p.parent)
            if (p.keyGroupRoot === true) return p
        return control.parent
    }

    function collect(item, group, out) {
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (!child.visible) continue
            if (child.keyGroup === group && child.enabled && child.activeFocusOnTab) out.push(child)
            collect(child, group, out)
        }
    }

    // The group's members in reading order: top to bottom, then left to right.
    function members(control) {
        const out = []
        collect(groupRoot(control), control.keyGroup, out)
        const place = item => item.mapToItem(null, 0, 0)
        out.sort((a, b) => {
            const pa = place(a), pb = place(b)
            return Math.abs(pa.y - pb.y) > 1 ? pa.y - pb.y : pa.x - pb.x
        })
        return out
    }

    // Moves the focus to the group's next (or previous) member; false at either end.
    function step(control, forward) {
        if (control.keyGroup === "") return false
        const all = members(control)
        const at = all.indexOf(control)
        if (at < 0) return false
        const next = all[at + (forward ? 1 : -1)]
        if (next === undefined) return false
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        return true
    }

    // Scrolls the nearest scrolling view around the item so that the item shows whole.
    function reveal(item) {
        for (let p = item.parent; p; p = p.parent) {
            if (p.contentItem === undefined || p.contentY === undefined || p.contentHeight === undefined) continue
            let inside = false
            for (let q = item.parent; q; q = q.parent)
                if (q === p.contentItem) { inside = true; break }
            if (!inside) continue
            const top = item.mapToItem(p.contentItem, 0, 0).y
            const bottom = top + item.height
            const low = p.originY !== undefined ? p.originY : 0
            const high = low + Math.max(0, p.contentHeight - p.height)
            if (top < p.contentY)
                p.contentY = Math.max(low, top - 8)
            else if (bottom > p.contentY + p.height)
                p.contentY = Math.min(high, Math.max(low, bottom - p.height + 8))
            return
        }
    }
}
