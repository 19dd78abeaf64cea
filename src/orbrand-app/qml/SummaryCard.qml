import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The month summary card: the shown month with its back and forward buttons, nine count tiles
// and three lines, Copy as text and the month's audit record.
Rectangle {
    id: card
    required property StatisticsSettings stats
    objectName: "summary-card"
    implicitHeight: body.implicitHeight + 24
    radius: 8
    color: "transparent"
    border.color: Style.border
    border.width: 1

    component Small: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "month-title"
                Layout.fillWidth: true
                text: card.stats.monthTitle
                color: Style.text
                font.family: Style.fontFamily
                font.pixelSize: Style.baseSize
                font.weight: 600
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Chip {
                objectName: "month-back"
                text: "\u2039"
                name: Texts.t("app.a11y.previous_month")
                onClicked: card.stats.stepMonth(-1)
            }
            Chip {
                objectName: "month-on"
                visible: !card.stats.currentMonth
                text: "\u203a"
                name: Texts.t("app.a11y.next_month")
                onClicked: card.stats.stepMonth(1)
            }
        }

        Small {
            objectName: "summary-loading"
            visible: card.stats.summaryState === "loading"
            text: Texts.t("app.stats.loading")
            color: Style.muted
        }
        Small {
            objectName: "summary-error"
            visible: card.stats.summaryState === "error"
            text: card.stats.summaryError
            color: Style.danger
        }
        Flow {
            objectName: "summary-tiles"
            Layout.fillWidth: true
            visible: card.stats.summaryState === "ready"
            spacing: 8
            Repeater {
                model: card.stats.tiles
                Rectangle {
                    id: tile
                    required property var modelData
                    required property int index
                    objectName: "summary-tile-" + index
                    width: 130
                    // Room for a label of two lines.
                    height: Math.max(64, tileColumn.implicitHeight + 16)
                    radius: 6
                    color: Style.raised
                    Column {
                        id: tileColumn
                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 2
                        Label {
                            objectName: "summary-tile-" + tile.index + "-count"
                            text: tile.modelData.count
                            // Counts near 2^32 shrink to fit rather than run out of the tile.
                            width: parent.width
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 8
                            color: tile.modelData.warning ? Theme.colors["warning.foreground"] : Style.text
                            font.family: Style.fontFamily
                            font.pixelSize: Style.baseSize + 4
                            font.weight: 600
                        }
                        Label {
                            width: parent.width
                            text: tile.modelData.label
                            wrapMode: Text.Wrap
                            color: Style.muted
                            font.family: Style.fontFamily
                            font.pixelSize: Style.extraSmallSize
                        }
                    }
                }
            }
        }
        Small {
            objectName: "summary-decided"
            visible: card.stats.summaryState === "ready"
            text: card.stats.decidedLine
        }
        Small {
            objectName: "summary-warned"
            visible: card.stats.summaryState === "ready" && card.stats.warnedLine !== ""
            text: card.stats.warnedLine
        }
        Small {
            objectName: "summary-cost"
            visible: card.stats.summaryState === "ready"
            text: card.stats.costLine
        }

        Row {
            spacing: 8
            Chip {
                objectName: "summary-copy"
                visible: card.stats.summaryState === "ready"
                text: Texts.t("app.summary.copy")
                onClicked: card.stats.copySummary()
            }
            Chip {
                objectName: "summary-record"
                text: Texts.t("app.summary.record")
                onClicked: card.stats.recordMonth()
            }
        }
        Small {
            objectName: "record-notice"
            visible: card.stats.recordNotice !== ""
            text: card.stats.recordNotice
            color: Style.muted
        }
    }
}
