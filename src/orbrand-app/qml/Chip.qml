import QtQuick
import QtQuick.Controls
import Orbrand

// A rounded pill to pick one choice; a selected chip has the highlight fill. With `family` set,
// its text is drawn in that family.
Rectangle {
    id: chip
    property alias text: label.text
    property string family: ""
    property bool selected: false
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 12
    radius: 7
    color: selected ? Style.accent : Style.raised
    opacity: area.containsMouse ? 0.9 : 1
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.checked: selected
    Accessible.onPressAction: if (visible) chip.clicked()

    Label {
        id: label
        anchors.centerIn: parent
        color: chip.selected ? Style.onAccent : Style.text
        font.family: chip.family !== "" ? chip.family : Style.fontFamily
        font.pixelSize: Style.smallSize
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
}
