import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The left column: new bot, search, the approval queue, cases, the bots (those the search text
// lets through), the update buttons and the profile.
Rectangle {
    id: sidebar
    required property ViewModel view
    objectName: "sidebar"
    color: Style.surface
    // Its rows are one group to the arrow keys, from Approvals down to the profile.
    readonly property bool keyGroupRoot: true

    // The first row the search lets through (a bot, else a message hit), for Down in the search.
    function firstResult() {
        const rows = Keyboard.members(queueRow)
        for (let i = 0; i < rows.length; ++i) {
            for (let p = rows[i].parent; p; p = p.parent)
                if (p === botList) return rows[i]
        }
        return null
    }

    Connections {
        target: sidebar.view
        function onSearchFocusRequested() { search.forceActiveFocus() }
    }

    // The right edge.
    Rectangle {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: 1
        color: Style.border
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.rightMargin: 1
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Item { Layout.fillWidth: true }
            IconButton {
                objectName: "new-bot"
                icon.source: "qrc:/orbrand/icons/plus.svg"
                icon.color: Style.text
                icon.width: 16
                icon.height: 16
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
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            leftPadding: 30
            placeholderText: sidebar.view.searchPlaceholder
            Accessible.name: sidebar.view.searchPlaceholder
            onTextChanged: sidebar.view.searchChanged(text)
            // Down goes from the search to what it found.
            Keys.onDownPressed: (event) => {
                const first = sidebar.firstResult()
                if (first) first.forceActiveFocus(Qt.TabFocusReason)
                event.accepted = first !== null
            }
            AppIcon {
                objectName: "search-icon"
                name: "search"
                size: 14
                color: Style.muted
                anchors.verticalCenter: parent.verticalCenter
                x: 9
            }
        }

        SidebarRow {
            id: queueRow
            objectName: "queue"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            iconName: "inbox"
            label: Texts.t("app.sidebar.approvals")
            badge: sidebar.view.pendingCount
            active: sidebar.view.queueOpen
            onClicked: sidebar.view.showQueue()
        }

        SidebarRow {
            objectName: "cases"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            iconName: "archive"
            label: Texts.t("app.sidebar.cases")
            note: sidebar.view.openCaseCount > 0 ? String(sidebar.view.openCaseCount) : ""
            active: sidebar.view.casesOpen
            onClicked: sidebar.view.openCases()
        }

        ListView {
            id: botList
            objectName: "bots"
            // Rows made so far: the one-second clock changes their texts, never makes them anew.
            property int delegatesMade: 0

            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            clip: true
            spacing: 2
            model: sidebar.view.bots
            header: Item {
                width: botList.width
                height: noResults.visible ? noResults.implicitHeight + 8 : 0
                Label {
                    id: noResults
                    objectName: "no-results"
                    width: parent.width
                    visible: sidebar.view.noResults
                    leftPadding: 8
                    topPadding: 4
                    text: Texts.t("app.sidebar.no_results")
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                }
            }
            // The search's message hits under the bots, once a search has brought some.
            footer: Column {
                width: botList.width
                visible: hits.hits.length > 0
                height: visible ? implicitHeight : 0
                topPadding: 8
                spacing: 2
                SearchHits {
                    id: hits
                    view: sidebar.view
                    markColor: Style.accent
                }
                Label {
                    objectName: "messages-heading"
                    leftPadding: 8
                    bottomPadding: 4
                    text: Texts.t("app.sidebar.messages")
                    color: Style.muted
                    font.pixelSize: Style.extraSmallSize
                    font.weight: 600
                }
                Repeater {
                    model: hits.hits
                    delegate: RowButton {
                        id: hit
                        required property int index
                        required property var modelData
                        objectName: "hit-" + index
                        width: botList.width
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 6
                        bottomPadding: 6
                        Accessible.name: modelData.spoken
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        background: Rectangle {
                            radius: 8
                            color: hit.hovered ? Style.border : "transparent"
                        }
                        contentItem: Column {
                            spacing: 2
                            RowLayout {
                                width: parent.width
                                spacing: 6
                                Avatar {
                                    objectName: "hit-avatar-" + hit.index
                                    visible: hit.modelData.known
                                    size: 16
                                    letter: hit.modelData.letter
                                    tint: hit.modelData.known ? hit.modelData.color : "transparent"
                                }
                                Label {
                                    objectName: "hit-name-" + hit.index
                                    Layout.fillWidth: true
                                    text: hit.modelData.name
                                    color: Style.text
                                    font.pixelSize: Style.smallSize
                                    font.weight: 500
                                    elide: Text.ElideRight
                                    textFormat: Text.PlainText
                                }
                                Label {
                                    text: hit.modelData.when
                                    color: Style.muted
                                    font.pixelSize: Style.extraSmallSize
                                    textFormat: Text.PlainText
                                }
                            }
                            Label {
                                objectName: "hit-snippet-" + hit.index
                                width: parent.width
                                text: hit.modelData.snippet
                                textFormat: Text.StyledText
                                color: Style.muted
                                font.pixelSize: Style.smallSize
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                        onClicked: sidebar.view.jumpTo(index)
                    }
                }
            }
            delegate: BotRow {
                required property var model
                objectName: "bot-" + model.botId
                width: ListView.view.width
                label: model.name
                letter: model.letter
                tint: model.avatarColor
                running: model.running
                failed: model.failed
                when: model.when
                pending: model.pending
                secondLine: model.secondLine
                active: sidebar.view.selected === model.botId
                onClicked: sidebar.view.openBot(model.botId)
                Component.onCompleted: botList.delegatesMade += 1
            }
        }

        PushButton {
            objectName: "update-ready"
            visible: sidebar.view.updateVersion !== ""
            Layout.fillWidth: true
            Layout.margins: 8
            // Only a copy that can install the release calls it ready.
            text: Texts.format(Updates.installable ? "app.update.ready" : "app.update.released",
                               {"version": sidebar.view.updateVersion})
            Accessible.name: text
            onClicked: sidebar.view.openUpdate()
        }

        Repeater {
            model: sidebar.view.packUpdates
            delegate: PushButton {
                required property var modelData
                objectName: "pack-update-" + modelData.pack
                Layout.fillWidth: true
                Layout.margins: 8
                text: Texts.format("app.update.pack_ready", {"pack": modelData.pack, "version": modelData.version})
                Accessible.name: text
                onClicked: sidebar.view.openPackUpdates()
            }
        }

        RowButton {
            id: profile
            objectName: "profile"
            Layout.fillWidth: true
            Layout.margins: 8
            padding: 8
            Accessible.name: sidebar.view.userName
            // The row shows the user; what it opens is said as its tooltip says it.
            Accessible.description: ToolTip.text
            ToolTip.text: Texts.t("app.sidebar.profile_tooltip")
            ToolTip.visible: hovered
            background: Rectangle {
                radius: 8
                color: profile.hovered ? Style.border : "transparent"
            }
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    radius: 16
                    color: Style.border
                    border.width: 1
                    border.color: Style.border
                    Label {
                        objectName: "profile-initials"
                        anchors.centerIn: parent
                        text: sidebar.view.initials
                        color: Style.text
                        font.weight: 600
                        font.pixelSize: Style.extraSmallSize
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: sidebar.view.userName
                    color: Style.text
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
            onClicked: sidebar.view.openSettings()
        }
    }
}
