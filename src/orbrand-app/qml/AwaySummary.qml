import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The away summary over the content area: how long the user was away, a button to the waiting
// proposals, one row per known bot with its state and last line, and what the bots spent.
Rectangle {
    id: summary
    required property ViewModel view
    objectName: "away"
    implicitHeight: column.implicitHeight + 24
    color: Style.surface

    AwayPanel {
        id: panel
        view: summary.view
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Style.border
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "away-title"
                Layout.fillWidth: true
                text: panel.title
                color: Style.text
                font.weight: 600
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Button {
                objectName: "away-queue"
                visible: panel.queue !== ""
                text: panel.queue
                Accessible.name: text
                onClicked: panel.openQueue()
            }
            Button {
                objectName: "away-close"
                flat: true
                text: Texts.t("app.common.close")
                Accessible.name: text
                onClicked: panel.close()
            }
        }

        Repeater {
            model: panel.rows
            delegate: ItemDelegate {
                id: row
                required property var modelData
                objectName: "away-" + modelData.bot
                Layout.fillWidth: true
                padding: 6
                Accessible.name: modelData.name
                background: Rectangle {
                    radius: 8
                    color: row.hovered ? Style.raised : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    Avatar {
                        size: 20
                        letter: row.modelData.letter
                        tint: row.modelData.color
                    }
                    Label {
                        text: row.modelData.name
                        color: Style.text
                        font.weight: 500
                        textFormat: Text.PlainText
                    }
                    Label {
                        objectName: "away-state-" + row.modelData.bot
                        text: row.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: Style.smallSize
                        color: {
                            switch (row.modelData.state) {
                            case "needs_you": return Style.warning
                            case "failed": return Style.danger
                            case "finished": return Style.success
                            default: return Style.muted
                            }
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.line
                        color: Style.muted
                        font.pixelSize: Style.smallSize
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                        textFormat: Text.PlainText
                    }
                }
                onClicked: panel.openBot(modelData.bot)
            }
        }

        Label {
            objectName: "away-spent"
            text: panel.spent
            color: Style.muted
            font.pixelSize: Style.smallSize
            textFormat: Text.PlainText
        }
    }
}
