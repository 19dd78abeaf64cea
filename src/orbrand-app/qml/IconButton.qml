import QtQuick
import QtQuick.Controls
import Orbrand

// A small flat button, mostly an icon, as the composer and the live view have them. Keyboard,
// focus ring, Press and `target` as on PushButton; an icon button's name is its Accessible.name.
ToolButton {
    id: control
    property string target: ""
    focusPolicy: Qt.StrongFocus
    Accessible.onPressAction: if (enabled && visible) clicked()
    Keys.onReturnPressed: Keyboard.activate(control)
    Keys.onEnterPressed: Keyboard.activate(control)
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(control)
    FocusRing { control: control; corner: 4 }
}
