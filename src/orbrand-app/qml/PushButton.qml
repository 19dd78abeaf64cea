import QtQuick
import QtQuick.Controls
import Orbrand

// A push button as every page has it. It takes the keyboard's focus, shows it with a ring, and a
// click, Space, Enter and Press on the accessibility bus all do the same (Qt's own buttons offer
// assistive tools a Press that does nothing, and take no Enter). As a click, it reaches only a
// button that shows and is enabled: the bus also lists what a page hides. Where a page holds
// several alike (each card's Approve), `target` says what this one acts on, and the name given
// to assistive tools says it too.
Button {
    id: control
    property string target: ""
    property string keyGroup: ""
    focusPolicy: Qt.StrongFocus
    Accessible.name: target === "" ? text : Texts.format("app.a11y.acts_on", {"action": text, "target": target})
    Accessible.onPressAction: if (enabled && visible) clicked()
    Keys.onReturnPressed: Keyboard.activate(control)
    Keys.onEnterPressed: Keyboard.activate(control)
    Keys.onLeftPressed: (event) => { event.accepted = Keyboard.step(control, false) }
    Keys.onRightPressed: (event) => { event.accepted = Keyboard.step(control, true) }
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(control)
    FocusRing { control: control; corner: 4 }
}
