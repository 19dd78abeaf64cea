import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The app menu at the top of the main window: "Orbrand" with its entries from AppMenu, each with
// its key binding beside it. Choosing one dispatches the entry's action as its key would.
MenuBar {
    id: bar
    objectName: "app-menu-bar"
    focusPolicy: Qt.NoFocus

    background: Rectangle {
        implicitHeight: 28
        color: Style.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Style.border
        }
    }

    delegate: MenuBarItem {
        id: title
        objectName: "app-menu-title"
        // In the Tab chain as every control is; Space, Enter and Press open the menu as a click
        // does (Qt's own Press does nothing), and its entries have their keys besides.
        focusPolicy: Qt.TabFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        Accessible.name: text
        // Press on the accessibility bus opens the menu as a click does (Qt's own does nothing).
        Accessible.onPressAction: if (enabled && visible) clicked()
        contentItem: Label {
            text: title.text
            color: Style.text
            font.pixelSize: Style.smallSize
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: title.highlighted ? Style.active : "transparent"
            radius: 4
        }
        FocusRing { control: title; corner: 4 }
    }

    Menu {
        id: appMenu
        objectName: "app-menu"
        title: AppMenu.title

        Instantiator {
            model: AppMenu.entries
            delegate: MenuItem {
                id: entry
                required property var modelData
                objectName: modelData.name
                text: modelData.text
                Accessible.name: modelData.text
                Accessible.onPressAction: if (enabled && visible) clicked()
                onTriggered: AppMenu.choose(modelData.action, bar.Window.window)
                contentItem: RowLayout {
                    spacing: 24
                    Label {
                        text: entry.text
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: entry.modelData.name + "-keys"
                        text: entry.modelData.keys
                        opacity: 0.6
                    }
                }
            }
            onObjectAdded: (index, object) => appMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => appMenu.removeItem(object)
        }
    }
}
