import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The approval queue. Its root declares the key context "Queue": approving and rejecting the
// oldest proposal by key work only while the focus is inside it.
FocusScope {
    id: queue
    required property ViewModel view
    objectName: "queue-view"
    focus: true

    KeyContext.name: "Queue"
    KeyContext.actions: ["orbrand::ApproveFirst", "orbrand::RejectFirst"]
    KeyContext.onTriggered: (action) => queue.view.decideFirst(action === "orbrand::ApproveFirst")

    Component.onCompleted: forceActiveFocus()
    Connections {
        target: queue.view
        function onQueueFocusRequested() { queue.forceActiveFocus() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            Layout.leftMargin: 16
            spacing: 12
            Label {
                text: Texts.t("app.queue.title")
                Accessible.name: text
                Accessible.role: Accessible.Heading
                color: Style.text
                font.weight: Font.Medium
            }
            Label {
                text: Texts.t("app.queue.shortcuts")
                Accessible.name: text
                color: Style.muted
                font.pixelSize: Style.smallSize
            }
        }
        ListView {
            objectName: "queue-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: queue.view.proposals
            delegate: Label {
                required property var model
                objectName: "proposal-" + model.proposalId
                width: ListView.view.width
                leftPadding: 16
                topPadding: 6
                bottomPadding: 6
                text: model.title
                Accessible.name: text
                color: Style.text
                elide: Text.ElideRight
            }
            Label {
                anchors.centerIn: parent
                visible: parent.count === 0
                text: Texts.t("app.queue.empty")
                Accessible.name: text
                color: Style.muted
            }
        }
    }
}
