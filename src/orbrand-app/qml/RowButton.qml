import QtQuick
import QtQuick.Controls
import Orbrand

// A row of a list that a click opens (a bot, a search hit, a case, a palette item). Qt leaves
// such rows out of the Tab chain and offers no Press on them: here a row takes the focus, shows
// it with a ring, opens on Space, Enter and Press as on a click, and Up and Down move to the row
// above or below in its list.
ItemDelegate {
    id: control
    property string target: ""
    property string keyGroup: "row"
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: target === "" ? text : Texts.format("app.a11y.acts_on", {"action": text, "target": target})
    Accessible.onPressAction: if (enabled && visible) clicked()
    Keys.onReturnPressed: Keyboard.activate(control)
    Keys.onEnterPressed: Keyboard.activate(control)
    Keys.onUpPressed: (event) => { event.accepted = Keyboard.step(control, false) }
    Keys.onDownPressed: (event) => { event.accepted = Keyboard.step(control, true) }
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(control)
    FocusRing { control: control }
}
