import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The selected bot's thread: its items oldest first and, last, the answer being streamed. The
// rows follow the view one by one, so the list keeps its place while items come in.
Item {
    id: page
    required property ViewModel view
    objectName: "thread"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Label {
            objectName: "thread-name"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            leftPadding: 16
            verticalAlignment: Text.AlignVCenter
            text: page.view.selectedName
            Accessible.name: text
            Accessible.role: Accessible.Heading
            color: Style.text
            font.weight: Font.Medium
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Style.border
        }
        ListView {
            id: list
            objectName: "thread-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            cacheBuffer: 1000
            model: page.view.threadRows
            ScrollBar.vertical: ScrollBar {}
            delegate: Label {
                required property int index
                required property var model
                objectName: "row-" + index
                width: ListView.view.width
                leftPadding: 16
                rightPadding: 16
                topPadding: 6
                bottomPadding: 6
                text: model.last ? model.streamed : model.text
                Accessible.name: text
                color: Style.text
                wrapMode: Text.Wrap
            }
            Component.onCompleted: positionViewAtEnd()
        }
        TextArea {
            objectName: "composer"
            Layout.fillWidth: true
            Layout.margins: 12
            placeholderText: page.view.composerPlaceholder
            Accessible.name: placeholderText
            wrapMode: TextEdit.Wrap
        }
    }
}
