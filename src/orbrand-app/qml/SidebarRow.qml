import QtQuick
import QtQuick.Controls
import Orbrand

// One row of the sidebar: a label on the active colour while its page is shown.
ItemDelegate {
    id: row
    property string label
    property bool active: false

    implicitHeight: 32
    text: label
    Accessible.name: label
    highlighted: active
    background: Rectangle {
        radius: 6
        color: row.active ? Style.active : (row.hovered ? Style.border : "transparent")
    }
    contentItem: Label {
        text: row.label
        color: Style.text
        verticalAlignment: Text.AlignVCenter
    }
}
