import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// What a running bot does now, at the end of its thread: a dot that blinks with the seconds, the
// line, the steps and the run's time, and Stop.
Rectangle {
    id: box
    required property ViewModel view
    property string bot
    property string summary
    property string counts
    property bool dim: false

    objectName: "activity"
    implicitHeight: row.implicitHeight + 16
    radius: 8
    color: Style.raised
    border.width: 1
    border.color: Style.border

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 12
        Rectangle {
            objectName: "activity-dot"
            Layout.preferredWidth: 8
            Layout.preferredHeight: 8
            radius: 4
            color: Style.accent
            opacity: box.dim ? 0.3 : 1.0
        }
        Label {
            objectName: "activity-text"
            Layout.fillWidth: true
            text: box.summary
            color: Style.text
            font.pixelSize: Style.smallSize
            elide: Text.ElideRight
            maximumLineCount: 1
            wrapMode: Text.NoWrap
            textFormat: Text.PlainText
        }
        Label {
            objectName: "activity-counts"
            text: box.counts
            color: Style.muted
            font.pixelSize: Style.extraSmallSize
        }
        PushButton {
            objectName: "activity-stop-" + box.bot
            text: Texts.t("app.activity.stop")
            Accessible.name: text
            flat: true
            font.pixelSize: Style.smallSize
            onClicked: box.view.interrupt(box.bot)
        }
    }
}
