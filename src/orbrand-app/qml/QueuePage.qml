import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The approval queue: every waiting proposal, oldest first, those of one case together under the
// case's header, each with its bot, its time and its card. Its root declares the key context
// "Queue": approving and rejecting the oldest proposal by key work only while the focus is inside
// it, and not while it is in a text input (an edit form keeps its own Ctrl+Enter and its word
// deletion, Ctrl+Backspace).
FocusScope {
    id: queue
    required property ViewModel view
    objectName: "queue-view"
    focus: true
    // It takes the focus itself when shown: no control's going moves it on (Keyboard.track).
    readonly property bool keyHolder: true

    readonly property bool typing: {
        const item = Window.activeFocusItem
        return item !== null && (item instanceof TextInput || item instanceof TextEdit)
    }

    KeyContext.name: "Queue"
    KeyContext.actions: typing ? [] : ["orbrand::ApproveFirst", "orbrand::RejectFirst"]
    KeyContext.onTriggered: (action) => queue.view.decideFirst(action === "orbrand::ApproveFirst")

    Component.onCompleted: forceActiveFocus()
    Connections {
        target: queue.view
        function onQueueFocusRequested() { queue.forceActiveFocus() }
    }

    ApprovalCards { id: cards; view: queue.view }
    CasesModel { id: caseModel; view: queue.view }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.minimumHeight: 44
            Layout.leftMargin: 16
            spacing: 12
            Label {
                text: Texts.t("app.queue.title")
                textFormat: Text.PlainText
                Accessible.name: text
                Accessible.role: Accessible.Heading
                color: Style.text
                font.weight: Font.Medium
            }
            Label {
                text: Texts.t("app.queue.shortcuts")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.rightMargin: 16
                Accessible.name: text
                color: Style.muted
                font.pixelSize: Style.smallSize
            }
        }
        ListView {
            id: list
            objectName: "queue-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            bottomMargin: 16
            model: queue.view.proposals
            ScrollBar.vertical: ScrollBar {}
            delegate: ColumnLayout {
                id: row
                required property string rowKind
                required property string caseId
                required property int count
                required property string proposalId
                readonly property bool isCase: rowKind === "case"
                readonly property var line: !isCase && cards.revision >= 0 ? cards.entry(proposalId) : ({})
                objectName: isCase ? "case-group-" + caseId : "proposal-" + proposalId
                width: ListView.view.width
                spacing: 4

                // The case's heading, its buttons under it.
                RowLayout {
                    visible: row.isCase
                    Layout.fillWidth: true
                    Layout.rightMargin: 16
                    spacing: 8
                    AppIcon { Layout.leftMargin: 16; name: "archive"; color: Style.muted }
                    Label {
                        objectName: row.isCase ? "case-group-text-" + row.caseId : ""
                        Layout.fillWidth: true
                        // The heading opens the cases view on its case.
                        TapHandler { onTapped: caseModel.openCase(row.caseId) }
                        text: row.isCase && cards.revision >= 0 ? cards.header(row.caseId, row.count) : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Accessible.name: text
                        Accessible.role: Accessible.Button
                        Accessible.onPressAction: if (visible) caseModel.openCase(row.caseId)
                        activeFocusOnTab: row.isCase
                        Keys.onPressed: (event) => Keyboard.press(event, () => caseModel.openCase(row.caseId))
                        onActiveFocusChanged: if (activeFocus) Keyboard.reveal(this)
                        FocusRing { control: parent; corner: 4 }
                        color: Style.text
                        font.weight: Font.Medium
                    }
                }
                CaseButtons {
                    objectName: row.isCase ? "case-buttons-" + row.caseId : ""
                    Layout.leftMargin: 40
                    Layout.rightMargin: 16
                    view: queue.view
                    caseId: row.isCase ? row.caseId : ""
                    count: row.isCase ? row.count : 0
                }

                RowLayout {
                    visible: !row.isCase
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 6
                    Avatar {
                        visible: row.line.name !== undefined
                        size: 18
                        letter: row.line.letter || ""
                        tint: row.line.color || "#4FB8A5"
                    }
                    // A long name is cut with an ellipsis rather than push the time out of the line.
                    Label {
                        objectName: "entry-name-" + row.proposalId
                        visible: row.line.name !== undefined
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        text: row.line.name || ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        Accessible.name: text
                        color: Style.text
                        font.pixelSize: Style.smallSize
                        font.weight: Font.Medium
                    }
                    Label {
                        objectName: "entry-when-" + row.proposalId
                        Layout.minimumWidth: Math.ceil(implicitWidth)
                        text: row.line.when || ""
                        textFormat: Text.PlainText
                        Accessible.name: text
                        color: Style.muted
                        font.pixelSize: Style.smallSize
                    }
                    Item { Layout.fillWidth: true }
                }
                Loader {
                    active: !row.isCase
                    visible: active
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    sourceComponent: ApprovalCard {
                        view: queue.view
                        proposalId: row.proposalId
                    }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: parent.count === 0
                text: Texts.t("app.queue.empty")
                textFormat: Text.PlainText
                Accessible.name: text
                color: Style.muted
            }
        }
    }
}
