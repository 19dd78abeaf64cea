import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The main window: the sidebar and the content area, with the command palette over both.
Window {
    id: window
    required property ViewModel view

    objectName: "main-window"
    title: "Orbrand"
    width: 1100
    height: 720
    minimumWidth: 720
    minimumHeight: 480
    color: Style.background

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

        RowLayout {
            anchors.top: appMenuBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            spacing: 0

            Sidebar {
                id: sidebar
                view: window.view
                Layout.preferredWidth: 260
                Layout.fillHeight: true
            }

            Rectangle {
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                color: Style.border
            }

            Loader {
                id: content
                objectName: "content"
                Layout.fillWidth: true
                Layout.fillHeight: true
                focus: true
                sourceComponent: {
                    switch (window.view.page) {
                    case "new-bot": return newBotPage
                    case "queue": return queuePage
                    case "cases": return casesPage
                    case "connecting": return connectingPage
                    case "welcome": return welcomePage
                    case "no-bot": return noBotPage
                    case "thread": return threadPage
                    default: return linkDownPage
                    }
                }
            }
        }

        CommandPalette {
            view: window.view
            anchors.fill: parent
        }
    }

    Component { id: newBotPage; NewBotPage { view: window.view } }
    Component { id: queuePage; QueuePage { view: window.view } }
    Component { id: casesPage; CasesPage { view: window.view } }
    Component { id: connectingPage; ConnectingPage {} }
    Component { id: welcomePage; WelcomePage {} }
    Component { id: noBotPage; NoBotPage { view: window.view } }
    Component { id: threadPage; ThreadPage { view: window.view } }
    Component { id: linkDownPage; LinkDownPage { view: window.view } }
}
