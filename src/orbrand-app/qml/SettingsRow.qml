import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// One settings row: the label in a column 110 wide, then the control filling the rest.
RowLayout {
    property alias label: labelText.text
    default property alias content: holder.data
    spacing: 16

    Label {
        id: labelText
        Layout.preferredWidth: 110
        Layout.alignment: Qt.AlignTop
        topPadding: 5
        color: Style.muted
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Flow {
        id: holder
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 8
    }
}
