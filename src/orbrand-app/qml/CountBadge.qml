import QtQuick
import Orbrand

// A count on the danger colour: 18 px high, at least as wide.
Rectangle {
    id: badge
    property int count: 0

    implicitHeight: 18
    implicitWidth: Math.max(18, label.implicitWidth + 8)
    radius: 9
    color: Style.danger

    Text {
        id: label
        anchors.centerIn: parent
        text: String(badge.count)
        color: "white"
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
    }
}
