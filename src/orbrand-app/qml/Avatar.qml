import QtQuick
import Orbrand

// A bot's round badge: its colour and the first letter of its name.
Rectangle {
    id: avatar
    property string letter
    property color tint: "#4FB8A5"
    property real size: 40

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: size / 2
    color: tint

    Text {
        objectName: "avatar-letter"
        anchors.centerIn: parent
        text: avatar.letter
        color: "#1A1A1A"
        font.family: Style.fontFamily
        font.pixelSize: Math.max(1, avatar.size * 0.45)
        font.weight: 600
    }
}
