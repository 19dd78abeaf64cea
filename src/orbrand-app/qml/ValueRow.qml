import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// A read-only settings row: the label in a column 110 wide, then the value as plain text.
RowLayout {
    property alias label: labelText.text
    property alias value: valueText.text
    spacing: 16

    Label {
        id: labelText
        Layout.preferredWidth: 110
        color: Style.muted
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }
    Label {
        id: valueText
        objectName: parent.objectName + "-value"
        Layout.fillWidth: true
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        wrapMode: Text.WrapAnywhere
        Accessible.name: text
    }
}
