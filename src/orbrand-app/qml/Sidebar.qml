import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The left column: new bot, search, the approval queue, cases, the bots and the profile.
Rectangle {
    id: sidebar
    required property ViewModel view
    color: Style.surface

    Connections {
        target: sidebar.view
        function onSearchFocusRequested() { search.forceActiveFocus() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "new-bot"
                text: "+"
                Accessible.name: Texts.t("app.sidebar.new_bot")
                ToolTip.text: Texts.t("app.sidebar.new_bot")
                ToolTip.visible: hovered
                onClicked: sidebar.view.openNewBot()
            }
        }

        TextField {
            id: search
            objectName: "search"
            Layout.fillWidth: true
            placeholderText: sidebar.view.searchPlaceholder
            Accessible.name: sidebar.view.searchPlaceholder
            onTextChanged: sidebar.view.searchChanged(text)
        }

        SidebarRow {
            objectName: "queue"
            Layout.fillWidth: true
            label: Texts.t("app.sidebar.approvals")
            active: sidebar.view.queueOpen
            onClicked: sidebar.view.showQueue()
        }

        SidebarRow {
            objectName: "cases"
            Layout.fillWidth: true
            label: Texts.t("app.sidebar.cases")
            active: sidebar.view.casesOpen
            onClicked: sidebar.view.openCases()
        }

        ListView {
            objectName: "bots"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: sidebar.view.bots
            delegate: SidebarRow {
                required property var model
                objectName: "bot-" + model.botId
                width: ListView.view.width
                label: model.name
                active: sidebar.view.page === "thread" && sidebar.view.selected === model.botId
                onClicked: sidebar.view.select(model.botId)
            }
        }

        Button {
            objectName: "profile"
            Layout.fillWidth: true
            text: Texts.t("app.settings_window.title")
            Accessible.name: Texts.t("app.settings_window.title")
            ToolTip.text: Texts.t("app.sidebar.profile_tooltip")
            ToolTip.visible: hovered
            onClicked: sidebar.view.openSettings()
        }
    }
}
