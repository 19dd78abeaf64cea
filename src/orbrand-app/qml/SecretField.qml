import QtQuick
import QtQuick.Layouts

// A one-line input for a secret (a pasted token), shown as dots, framed and coloured as the other
// one-line inputs are. A bare text input rather than a text field: Qt's text field in password
// mode loses its name to assistive tools once one connects, and a reader's user would meet an
// input that says nothing. The grey text wraps, as LineField's does, and tells assistive tools
// what to paste. Made for a layout's row, as every secret of the app stands in one.
TextInput {
    id: field
    property string placeholderText: ""

    SystemPalette { id: system }

    echoMode: TextInput.Password
    activeFocusOnTab: true
    selectByMouse: true
    clip: true
    padding: 6
    leftPadding: 8
    rightPadding: 8
    verticalAlignment: TextInput.AlignVCenter
    color: system.text
    selectionColor: system.highlight
    selectedTextColor: system.highlightedText
    // Its own height counts only the dots: in a layout it grows to show the whole grey text.
    Layout.preferredHeight: Math.max(contentHeight, hint.visible ? hint.implicitHeight : 0) + topPadding + bottomPadding
    Accessible.description: placeholderText
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(field)

    Rectangle {
        z: -1
        anchors.fill: parent
        radius: 2
        color: system.base
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? system.highlight : system.mid
    }
    Text {
        id: hint
        x: field.leftPadding
        y: field.topPadding
        width: field.width - field.leftPadding - field.rightPadding
        visible: field.text === "" && field.preeditText === ""
        text: field.placeholderText
        font: field.font
        color: system.placeholderText
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Accessible.ignored: true
    }
}
