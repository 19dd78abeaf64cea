import QtQuick
import QtQuick.Controls
import Orbrand

// A section header of the Settings window: the title, then the blurb on the same line.
Row {
    property alias title: titleLabel.text
    property alias blurb: blurbLabel.text
    spacing: 10
    topPadding: 6

    Label {
        id: titleLabel
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
        font.weight: 600
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        id: blurbLabel
        color: Style.muted
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
        Accessible.name: text
    }
}
