import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// One row of the sidebar: an icon, a label, and a count badge or a muted note, on the active
// colour while its page is shown.
RowButton {
    id: row
    property string label
    property bool active: false
    property string iconName
    property int badge: 0
    property string note

    implicitHeight: 36
    padding: 8
    text: label
    // The count is part of what the row says: "Approvals, 3 waiting".
    Accessible.name: badge > 0 ? Texts.format("app.a11y.waiting", {"label": label, "count": badge}) : label
    // The open page's row says so, as its colour shows it.
    Accessible.selectable: true
    Accessible.selected: active
    highlighted: active
    background: Rectangle {
        radius: 8
        color: row.hovered ? Style.border : (row.active ? Style.active : "transparent")
    }
    contentItem: RowLayout {
        spacing: 12
        AppIcon {
            visible: row.iconName !== ""
            name: row.iconName
            size: 16
            color: Style.text
        }
        Label {
            Layout.fillWidth: true
            text: row.label
            color: Style.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        CountBadge {
            objectName: row.objectName + "-badge"
            visible: row.badge > 0
            count: row.badge
        }
        Label {
            objectName: row.objectName + "-count"
            visible: row.note !== ""
            text: row.note
            color: Style.muted
            font.pixelSize: Style.extraSmallSize
        }
    }
}
