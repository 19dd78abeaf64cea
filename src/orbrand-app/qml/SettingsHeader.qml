import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// A section header of the Settings window: the title, then the blurb on the same line, the blurb
// wrapping beside the title where the pane is too narrow for it.
RowLayout {
    property alias title: titleLabel.text
    property alias blurb: blurbLabel.text
    Layout.fillWidth: true
    Layout.topMargin: 6
    spacing: 10

    Label {
        id: titleLabel
        Layout.alignment: Qt.AlignTop
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
        font.weight: 600
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        id: blurbLabel
        Layout.fillWidth: true
        // Wrapping, it may be narrower than its one-line width; else it would widen the pane.
        Layout.minimumWidth: 0
        Layout.alignment: Qt.AlignTop
        visible: text !== ""
        color: Style.muted
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
        wrapMode: Text.Wrap
        Accessible.name: text
    }
}
