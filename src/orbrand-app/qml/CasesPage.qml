import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The cases view; the cases come with the view itself.
Item {
    required property ViewModel view
    objectName: "cases-view"
    RowLayout {
        anchors.fill: parent
        spacing: 0
        ColumnLayout {
            Layout.preferredWidth: 280
            Layout.fillHeight: true
            Layout.margins: 12
            Label {
                text: Texts.t("app.cases.heading")
                Accessible.name: text
                Accessible.role: Accessible.Heading
                color: Style.text
            }
            ListView {
                objectName: "case-list"
                Layout.fillWidth: true
                Layout.fillHeight: true
                model: []
            }
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Texts.t("app.cases.pick")
            Accessible.name: text
            color: Style.muted
        }
    }
}
