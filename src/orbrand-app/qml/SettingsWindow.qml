import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The settings window: its panes come with the settings window itself. Its root declares the
// key context "Settings", where the settings key and Escape close it.
Window {
    id: window
    objectName: "settings-window"
    title: Texts.t("app.settings_window.title")
    width: 760
    height: 560
    minimumWidth: 560
    minimumHeight: 400
    color: Style.background

    FocusScope {
        objectName: "settings"
        anchors.fill: parent
        focus: true

        KeyContext.name: "Settings"
        KeyContext.actions: ["orbrand_settings::CloseSettings"]
        KeyContext.onTriggered: window.close()

        RowLayout {
            anchors.fill: parent
            spacing: 0
            ListView {
                id: panes
                objectName: "settings-panes"
                Layout.preferredWidth: 200
                Layout.fillHeight: true
                focus: true
                model: ["appearance", "general", "packs", "statistics", "about"]
                delegate: ItemDelegate {
                    required property string modelData
                    required property int index
                    objectName: "pane-" + modelData
                    width: ListView.view.width
                    text: Texts.t("app.settings_window." + modelData)
                    Accessible.name: text
                    highlighted: ListView.isCurrentItem
                    onClicked: panes.currentIndex = index
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 16
                Label {
                    text: Texts.t("app.settings_window." + panes.model[panes.currentIndex])
                    Accessible.name: text
                    Accessible.role: Accessible.Heading
                    color: Style.text
                    font.pixelSize: 18
                }
                Label {
                    text: Texts.t("app.settings_window.close_hint")
                    Accessible.name: text
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                }
                Item { Layout.fillHeight: true }
            }
        }
    }
}
