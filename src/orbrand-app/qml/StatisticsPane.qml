import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The Statistics pane: the month summary card, then the last 30 days per agent and model, in the
// order the daemon sent them.
ColumnLayout {
    id: pane
    required property StatisticsSettings stats
    objectName: "statistics-pane"
    spacing: 10

    component Cell: Label {
        id: cell
        // The widest of its words: a wrapping cell kept at least this wide breaks its lines
        // between words, never inside one.
        readonly property real widestWord: {
            // Measured again when the cell's font comes after the cell was made.
            metrics.font
            let widest = 0
            for (const word of text.split(/\s+/))
                widest = Math.max(widest, metrics.advanceWidth(word))
            return Math.ceil(widest)
        }
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        textFormat: Text.PlainText
        Accessible.name: text
        FontMetrics {
            id: metrics
            font: cell.font
        }
    }

    SettingsHeader {
        title: Texts.t("app.summary.title")
        blurb: Texts.t("app.summary.blurb")
    }
    SummaryCard {
        Layout.fillWidth: true
        // The tiles wrap within the pane rather than widening it.
        Layout.maximumWidth: pane.width
        stats: pane.stats
    }
    SettingsHeader {
        title: Texts.t("app.stats.title")
        blurb: Texts.format("app.stats.blurb", {"days": 30})
    }

    Cell {
        objectName: "stats-loading"
        visible: pane.stats.statsState === "loading"
        text: Texts.t("app.stats.loading")
        color: Style.muted
    }
    Cell {
        objectName: "stats-error"
        Layout.fillWidth: true
        visible: pane.stats.statsState === "error"
        text: pane.stats.statsError
        color: Style.danger
        wrapMode: Text.Wrap
    }
    Cell {
        objectName: "stats-empty"
        visible: pane.stats.statsState === "empty"
        text: Texts.format("app.stats.empty", {"days": 30})
        color: Style.muted
    }
    // The table: each column as wide as its widest cell, the agent's column taking the rest; a
    // row's name wraps there and its model is cut rather than push the numbers out of the pane,
    // and the headings wrap where the pane is narrow, each between its words.
    GridLayout {
        id: table
        objectName: "stats-table"
        Layout.fillWidth: true
        visible: pane.stats.statsState === "rows"
        columns: 5
        // Close enough that the largest numbers and the headings' longest words fit the smallest window.
        columnSpacing: 12
        rowSpacing: 6
        readonly property var rows: pane.stats.statsState === "rows" ? pane.stats.statsRows : []

        Cell {
            objectName: "stats-header"
            Layout.row: 0
            Layout.column: 0
            Layout.fillWidth: true
            Layout.minimumWidth: widestWord
            text: Texts.t("app.stats.agent_model")
            color: Style.muted
            wrapMode: Text.Wrap
        }
        // A number column's heading wraps to the width of its numbers when the pane is narrow.
        component Heading: Cell {
            Layout.row: 0
            Layout.fillWidth: true
            Layout.minimumWidth: widestWord
            Layout.alignment: Qt.AlignBottom
            color: Style.muted
            wrapMode: Text.Wrap
        }
        Heading { Layout.column: 1; text: Texts.t("app.stats.runs") }
        Heading { Layout.column: 2; text: Texts.t("app.stats.untouched") }
        Heading { Layout.column: 3; text: Texts.t("app.stats.approved_unchanged") }
        Heading { Layout.column: 4; text: Texts.t("app.stats.cost") }

        Repeater {
            model: table.rows
            ColumnLayout {
                id: statsRow
                required property var modelData
                required property int index
                objectName: "stats-row-" + index
                Layout.row: index + 1
                Layout.column: 0
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 0
                Cell {
                    objectName: "stats-row-" + statsRow.index + "-name"
                    Layout.fillWidth: true
                    Layout.minimumWidth: widestWord
                    text: statsRow.modelData.name
                    wrapMode: Text.Wrap
                }
                // One line, cut with an ellipsis where the column is narrower ("standardmodell"
                // and the largest numbers at the smallest window).
                Cell {
                    objectName: "stats-row-" + statsRow.index + "-model"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    text: statsRow.modelData.model
                    color: Style.muted
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }
        Repeater {
            model: table.rows
            Cell {
                required property var modelData
                required property int index
                objectName: "stats-row-" + index + "-runs"
                Layout.row: index + 1
                Layout.column: 1
                Layout.alignment: Qt.AlignTop
                text: modelData.runs
            }
        }
        Repeater {
            model: table.rows
            Cell {
                required property var modelData
                required property int index
                objectName: "stats-row-" + index + "-untouched"
                Layout.row: index + 1
                Layout.column: 2
                Layout.alignment: Qt.AlignTop
                text: modelData.untouched
            }
        }
        Repeater {
            model: table.rows
            Cell {
                required property var modelData
                required property int index
                objectName: "stats-row-" + index + "-approved"
                Layout.row: index + 1
                Layout.column: 3
                Layout.alignment: Qt.AlignTop
                text: modelData.approved
            }
        }
        Repeater {
            model: table.rows
            Cell {
                required property var modelData
                required property int index
                objectName: "stats-row-" + index + "-cost"
                Layout.row: index + 1
                Layout.column: 4
                Layout.alignment: Qt.AlignTop
                text: modelData.cost
            }
        }
    }
}
