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
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        elide: Text.ElideRight
        Accessible.name: text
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
    RowLayout {
        objectName: "stats-header"
        Layout.fillWidth: true
        visible: pane.stats.statsState === "rows"
        spacing: 0
        Cell { Layout.fillWidth: true; text: Texts.t("app.stats.agent_model"); color: Style.muted }
        Cell { Layout.preferredWidth: 80; text: Texts.t("app.stats.runs"); color: Style.muted }
        Cell { Layout.preferredWidth: 110; text: Texts.t("app.stats.untouched"); color: Style.muted }
        Cell { Layout.preferredWidth: 120; text: Texts.t("app.stats.approved_unchanged"); color: Style.muted }
        Cell { Layout.preferredWidth: 80; text: Texts.t("app.stats.cost"); color: Style.muted }
    }
    Repeater {
        model: pane.stats.statsState === "rows" ? pane.stats.statsRows : []
        RowLayout {
            id: statsRow
            required property var modelData
            required property int index
            objectName: "stats-row-" + index
            Layout.fillWidth: true
            spacing: 0
            Column {
                Layout.fillWidth: true
                Cell { objectName: "stats-row-" + statsRow.index + "-name"; width: parent.width; text: statsRow.modelData.name }
                Cell {
                    objectName: "stats-row-" + statsRow.index + "-model"
                    width: parent.width
                    text: statsRow.modelData.model
                    color: Style.muted
                }
            }
            Cell { objectName: "stats-row-" + statsRow.index + "-runs"; Layout.preferredWidth: 80; text: statsRow.modelData.runs }
            Cell { objectName: "stats-row-" + statsRow.index + "-untouched"; Layout.preferredWidth: 110; text: statsRow.modelData.untouched }
            Cell { objectName: "stats-row-" + statsRow.index + "-approved"; Layout.preferredWidth: 120; text: statsRow.modelData.approved }
            Cell { objectName: "stats-row-" + statsRow.index + "-cost"; Layout.preferredWidth: 80; text: statsRow.modelData.cost }
        }
    }
}
