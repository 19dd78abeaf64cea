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

    // Where the keyboard's focus goes when the control it is on goes away. Qt leaves it on a
    // control that a change of the page hides (a card's Approve once the proposal is decided), and
    // drops it on the list or page around a control that goes with its row: either way nothing on
    // screen shows it, a screen reader says nothing, and the next Tab starts again at the top of
    // the window. Here it goes on from where the control stood: to the control the nearest part
    // around it names for that moment (its `keyHome()`, as a card's reasons after a rejection),
    // else to the first control at or after that place inside the nearest part still shown (then
    // further out), else to the nearest one before it. A part that takes the focus on purpose
    // (the approval queue, `keyHolder`) keeps it, and has it back when nothing in it comes after.

    // The control the focus was last on, its window, and the items around it with their places.
    property var last: null
    property var lastWindow: null
    property var around: []

    // Called by a window whenever its focus moves.
    function track(window) {
        const item = window.activeFocusItem
        if (item === null) return
        if (item.activeFocusOnTab) {
            watch(item)
            last = item
            lastWindow = window
            around = chain(item)
            return
        }
        if (lastWindow === window && last !== null) afterFrame(window, () => recover(window))
    }

    // The control that has the focus, watched for being hidden.
    property var watched: null
    function watch(item) {
        if (watched === item) return
        if (watched !== null) {
            try { watched.visibleChanged.disconnect(watchedShownOrHidden) } catch (error) {}
        }
        watched = item
        item.visibleChanged.connect(watchedShownOrHidden)
    }
    function watchedShownOrHidden() {
        const control = watched
        if (control === null || control.visible || !control.activeFocus) return
        const window = control.Window.window
        if (window) afterFrame(window, () => settle(control))
    }

    // Runs `act` once the window has drawn its next frame: the lists and layouts have placed
    // what the change brought by then.
    function afterFrame(window, act) {
        const run = () => {
            window.frameSwapped.disconnect(run)
            act()
        }
        window.frameSwapped.connect(run)
        window.update()
    }

    function chain(item) {
        const out = []
        // Each place in the item's parent, which stays true while a list around it scrolls.
        for (let p = item; p; p = p.parent) out.push({"item": p, "place": Qt.point(p.x, p.y)})
        return out
    }
    function shown(item, window) {
        try {
            if (!item || !item.visible) return false
            for (let p = item; p; p = p.parent)
                if (p === window.contentItem) return true
        } catch (error) {}
        return false
    }

    function settle(control) {
        const window = control.Window.window
        if (!window || control.visible || !control.activeFocus) return
        for (let p = control.parent; p; p = p.parent) {
            if (typeof p.keyHome !== "function") continue
            const home = p.keyHome()
            if (home && home.visible && home.enabled) {
                home.forceActiveFocus(Qt.TabFocusReason)
                return
            }
            break
        }
        goOn(window, chain(control))
    }

    function recover(window) {
        const now = window.activeFocusItem
        if (now === null || now.activeFocusOnTab) return
        if (lastWindow !== window || shown(last, window)) return
        // A part that took the focus itself (the queue as it opens) keeps it; the focus that
        // fell into the part the lost control lay in goes on.
        for (let p = now; p; p = p.parent)
            if (p.keyHolder === true && !around.some(entry => entry.item === p)) return
        goOn(window, around)
    }

    function tabbable(item, out) {
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (!child.visible) continue
            if (child.activeFocusOnTab && child.enabled) out.push(child)
            tabbable(child, out)
        }
    }

    function goOn(window, parts) {
        const earlier = (a, b) => Math.abs(a.y - b.y) > 1 ? a.y < b.y : a.x < b.x
        let from = null     // where what went stood, in the coordinates of the part looked in
        let before = null
        for (let i = 0; i < parts.length; ++i) {
            const part = parts[i].item
            if (!shown(part, window)) {
                from = parts[i].place
                continue
            }
            if (from === null) return
            const found = []
            tabbable(part, found)
            let next = null, nextAt = null, back = null, backAt = null
            for (const control of found) {
                const at = control.mapToItem(part, 0, 0)
                if (!earlier(at, from)) {
                    if (next === null || earlier(at, nextAt)) { next = control; nextAt = at }
                } else if (back === null || earlier(backAt, at)) {
                    back = control
                    backAt = at
                }
            }
            if (next !== null) {
                next.forceActiveFocus(Qt.TabFocusReason)
                return
            }
            if (before === null) before = back
            // A part that holds the focus on purpose keeps it when nothing in it comes after (the
            // queue once its last card went), so that its keys still work.
            if (part.keyHolder === true) {
                if (before !== null) before.forceActiveFocus(Qt.BacktabFocusReason)
                else part.forceActiveFocus(Qt.OtherFocusReason)
                return
            }
            if (part.parent) from = part.mapToItem(part.parent, from.x, from.y)
        }
        if (before !== null) before.forceActiveFocus(Qt.BacktabFocusReason)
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
