import QtQuick
import Orbrand

// The ring a control shows while the keyboard's focus is on it: drawn just outside its edge, over
// whatever fill the control has, so it shows on every theme and on a selected chip alike.
Rectangle {
    // Any item: a control (with its visual focus) or a plain item made pressable. Untyped, so that a
    // control's own properties are looked up on it rather than on Item.
    required property var control
    property real corner: 8
    z: 100
    x: -3
    y: -3
    width: control.width + 6
    height: control.height + 6
    radius: corner + 3
    color: "transparent"
    border.width: 2
    border.color: Style.accent
    // A control shows it for the keyboard's focus only; an item that is not a control takes the
    // focus only from the keyboard.
    visible: control.visualFocus === undefined ? control.activeFocus : control.visualFocus
}
