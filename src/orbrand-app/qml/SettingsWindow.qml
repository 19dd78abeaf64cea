import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The Settings window: a title row, the sidebar of panes beside the selected pane, and a footer
// with the appearance file. Every change is saved at once, so there is no OK or Cancel. Its root
// declares the key context "Settings", where the settings key and Escape close it.
Window {
    id: window
    required property SettingsView view
    // The panes' state, kept as long as the window: each asks the daemon when its pane is shown.
    readonly property GeneralSettings general: GeneralSettings { view: window.view }
    readonly property PacksSettings packs: PacksSettings { view: window.view }
    readonly property StatisticsSettings statistics: StatisticsSettings { view: window.view }
    // The About pane's update block keeps its state for the window's life.
    readonly property UpdateState updates: UpdateState { view: window.view }

    objectName: "settings-window"
    title: Texts.t("app.settings_window.title")
    width: 900
    height: 680
    minimumWidth: 720
    minimumHeight: 520
    color: Style.background
    // A control that goes with its row hands the keyboard's focus on (Keyboard.track).
    onActiveFocusItemChanged: Keyboard.track(window)

    FocusScope {
        objectName: "settings"
        anchors.fill: parent
        focus: true

        KeyContext.name: "Settings"
        KeyContext.actions: ["orbrand_settings::CloseSettings"]
        KeyContext.onTriggered: window.view.close()

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            Rectangle {
                objectName: "settings-title-row"
                Layout.fillWidth: true
                implicitHeight: 40
                color: Style.surface
                Label {
                    objectName: "settings-title"
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.t("app.settings_window.title")
                    color: Style.text
                    font.family: Style.fontFamily
                    font.pixelSize: Style.baseSize
                    font.weight: 600
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    objectName: "settings-saved"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.t("app.settings_window.saved")
                    color: Style.muted
                    font.family: Style.fontFamily
                    font.pixelSize: Style.smallSize
                    Accessible.name: text
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                Rectangle {
                    Layout.preferredWidth: 200
                    Layout.fillHeight: true
                    color: Style.surface
                    Column {
                        objectName: "settings-panes"
                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 2
                        Repeater {
                            model: window.view.panes
                            RowButton {
                                id: entry
                                required property string modelData
                                readonly property bool selected: window.view.pane === modelData
                                objectName: modelData
                                width: parent.width
                                height: entryLabel.implicitHeight + 12
                                padding: 0
                                text: entryLabel.text
                                Accessible.role: Accessible.PageTab
                                Accessible.selected: selected
                                background: Rectangle {
                                    radius: 6
                                    color: entry.selected ? Style.active : (entry.hovered ? Style.raised : "transparent")
                                }
                                contentItem: Item {
                                    Label {
                                        id: entryLabel
                                        anchors.left: parent.left
                                        anchors.leftMargin: 10
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: Texts.t("app.settings_window." + entry.modelData)
                                        color: Style.text
                                        font.family: Style.fontFamily
                                        font.pixelSize: Style.smallSize
                                        font.weight: entry.selected ? 600 : 400
                                    }
                                }
                                onClicked: window.view.show(entry.modelData)
                            }
                        }
                    }
                }
                Rectangle {
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    color: Style.border
                }
                ScrollView {
                    id: scroller
                    objectName: "settings-pane"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentWidth: availableWidth
                    clip: true
                    Loader {
                        objectName: "settings-pane-body"
                        x: 20
                        y: 16
                        width: scroller.availableWidth - 40
                        sourceComponent: {
                            switch (window.view.pane) {
                            case "appearance": return appearancePane
                            case "about": return aboutPane
                            case "general": return generalPane
                            case "packs": return packsPane
                            case "statistics": return statisticsPane
                            default: return laterPane
                            }
                        }
                    }
                    // Room below the body, so its last row is not against the edge.
                    contentHeight: (contentChildren.length > 0 ? contentChildren[0].implicitHeight : 0) + 40
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Style.border
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Label {
                    objectName: "settings-footer-path"
                    Layout.fillWidth: true
                    text: window.view.appearanceFile
                    color: Style.muted
                    font.family: Style.fontFamily
                    font.pixelSize: Style.extraSmallSize
                    elide: Text.ElideMiddle
                    Accessible.name: text
                }
                Label {
                    objectName: "settings-close-hint"
                    text: Texts.t("app.settings_window.close_hint")
                    color: Style.muted
                    font.family: Style.fontFamily
                    font.pixelSize: Style.extraSmallSize
                    Accessible.name: text
                }
            }
        }
    }

    Component {
        id: appearancePane
        AppearancePane { view: window.view }
    }
    Component {
        id: generalPane
        GeneralPane { general: window.general }
    }
    Component {
        id: packsPane
        PacksPane { packs: window.packs }
    }
    Component {
        id: statisticsPane
        StatisticsPane { stats: window.statistics }
    }
    Component {
        id: aboutPane
        ColumnLayout {
            objectName: "about-pane"
            spacing: 10
            SettingsHeader {
                title: Texts.t("app.about.title")
                blurb: Texts.t("app.about.blurb")
            }
            ValueRow {
                objectName: "about-version"
                Layout.fillWidth: true
                label: Texts.t("app.about.version")
                value: window.view.version
            }
            ValueRow {
                objectName: "about-data"
                Layout.fillWidth: true
                label: Texts.t("app.about.data")
                value: window.view.home
            }
            ValueRow {
                objectName: "about-daemon"
                Layout.fillWidth: true
                label: Texts.t("app.about.daemon")
                value: window.view.socket
            }
            ValueRow {
                objectName: "about-appearance"
                Layout.fillWidth: true
                label: Texts.t("app.about.appearance")
                value: window.view.appearanceFile
            }
            UpdateBlock {
                Layout.fillWidth: true
                Layout.topMargin: 6
                updates: window.updates
            }
        }
    }
    // The panes that later work fills in show their title meanwhile.
    Component {
        id: laterPane
        SettingsHeader {
            objectName: window.view.pane + "-pane"
            title: Texts.t("app.settings_window." + window.view.pane)
            blurb: ""
        }
    }
}
