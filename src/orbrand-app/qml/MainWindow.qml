import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The main window: the title, the sidebar and the content column (the away summary over the page
// the state calls for), with the command palette over everything.
Window {
    id: window
    required property ViewModel view

    objectName: "main-window"
    title: view.title
    width: 1100
    height: 720
    minimumWidth: 720
    minimumHeight: 480
    color: Style.background

    // The daemon hears whether the user is at the window; a return after a while asks what happened.
    onActiveChanged: view.activationChanged(active)
    // A control that goes with its row or page hands the keyboard's focus on (Keyboard.track).
    onActiveFocusItemChanged: Keyboard.track(window)

    FocusScope {
        id: root
        objectName: "main-root"
        anchors.fill: parent
        focus: true

        // The actions the window takes itself; the app takes them when no main window does.
        KeyContext.actions: ["orbrand::TogglePalette", "orbrand::NewBotAction", "orbrand::OpenQueue",
                             "orbrand::OpenFolder", "orbrand::FocusSearch"]
        KeyContext.onTriggered: (action) => {
            switch (action) {
            case "orbrand::TogglePalette": window.view.togglePalette(); break
            case "orbrand::NewBotAction": window.view.openNewBot(); break
            case "orbrand::OpenQueue": window.view.showQueue(); break
            case "orbrand::OpenFolder": window.view.openFolder(); break
            case "orbrand::FocusSearch": window.view.focusSearch(); break
            }
        }

        AppMenuBar {
            id: appMenuBar
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
        }

        Label {
            id: titleRow
            objectName: "window-title"
            anchors.top: appMenuBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            height: 28
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            leftPadding: 12
            rightPadding: 12
            text: window.view.title
            color: Style.text
            font.pixelSize: Style.smallSize
            elide: Text.ElideRight
            textFormat: Text.PlainText
            background: Rectangle {
                color: Style.surface
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Style.border
                }
            }
        }

        RowLayout {
            anchors.top: titleRow.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            spacing: 0

            Sidebar {
                id: sidebar
                view: window.view
                Layout.preferredWidth: 300
                Layout.minimumWidth: 300
                Layout.maximumWidth: 300
                Layout.fillHeight: true
            }

            ColumnLayout {
                id: contentColumn
                objectName: "content-column"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                spacing: 0

                // The away summary's card comes here, over the page, while there is one.
                Loader {
                    objectName: "away-slot"
                    Layout.fillWidth: true
                    active: window.view.awayShown
                    visible: active
                    // A quarter of the column at most: the page under it stays usable.
                    sourceComponent: AwaySummary { view: window.view; maxHeight: contentColumn.height / 4 }
                }

                Loader {
                    id: content
                    objectName: "content"
                    Layout.fillWidth: true
                    // A page never widens the column: what it holds wraps to the width it gets.
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                    Layout.fillHeight: true
                    focus: true
                    sourceComponent: {
                        switch (window.view.page) {
                        case "new-bot": return newBotPage
                        case "queue": return queuePage
                        case "cases": return casesPage
                        case "settings": return settingsPage
                        case "connecting": return connectingPage
                        case "welcome": return welcomePage
                        case "no-bot": return noBotPage
                        case "thread": return threadPage
                        default: return linkDownPage
                        }
                    }
                }
            }
        }

        // Over everything else in the window.
        CommandPalette {
            view: window.view
            anchors.fill: parent
            z: 10
        }
    }

    Component { id: newBotPage; NewBotPage { view: window.view } }
    Component { id: queuePage; QueuePage { view: window.view } }
    Component { id: casesPage; CasesPage { view: window.view } }
    Component { id: settingsPage; SettingsPage { view: window.view } }
    Component { id: connectingPage; ConnectingPage { view: window.view } }
    Component { id: welcomePage; WelcomePage { view: window.view } }
    Component { id: noBotPage; NoBotPage { view: window.view } }
    Component { id: threadPage; ThreadPage { view: window.view } }
    Component { id: linkDownPage; LinkDownPage { view: window.view } }
}
