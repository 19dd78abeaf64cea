import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// One case: its header with export and close, who opened it, the proposals waiting with their
// cards and the case-wide buttons, the bots in it, facts, documents, decided proposals, notes
// and the input to write one. Every text is plain, whatever the bots wrote.
ScrollView {
    id: page
    required property ViewModel view
    required property CasesModel cases
    readonly property var shown: cases.page
    objectName: "case-detail"
    contentWidth: availableWidth
    clip: true

    component Heading: Label {
        font.weight: Font.DemiBold
        font.pixelSize: Style.smallSize
        color: Style.muted
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    component Plain: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Style.text
        Accessible.name: text
    }
    // Who wrote a fact or a document, beside it: a long bot name gives way, elided, so that the
    // row keeps to the page.
    component Who: Label {
        color: Style.muted
        font.pixelSize: Style.smallSize
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        Layout.maximumWidth: Math.max(80, Math.ceil(parent.width / 4))
        Accessible.name: text
    }
    // A bot's button among the members: its name gives way (elided) where the page is narrow,
    // and what stands before or after it ("+ ", " ×", which says what a click does) always shows.
    component MemberButton: PushButton {
        id: member
        property string botName
        property string before: ""
        property string after: ""
        required property Item within
        text: before + botName + after
        width: Math.min(implicitWidth, within.width)
        font.pixelSize: Style.smallSize
        contentItem: RowLayout {
            spacing: 0
            Label {
                visible: member.before !== ""
                text: member.before
                font: member.font
                color: member.palette.buttonText
            }
            Label {
                objectName: member.objectName + "-name"
                Layout.fillWidth: true
                Layout.preferredWidth: Math.ceil(implicitWidth)
                Layout.maximumWidth: Math.ceil(implicitWidth)
                text: member.botName
                font: member.font
                color: member.palette.buttonText
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
            }
            Label {
                visible: member.after !== ""
                text: member.after
                font: member.font
                color: member.palette.buttonText
            }
        }
    }

    ColumnLayout {
        width: page.availableWidth - 32
        x: 16
        spacing: 10

        Item { implicitHeight: 4 }
        // The title on a line of its own, so that the buttons never squeeze it; they follow,
        // wrapping where the page is narrow.
        Plain {
            objectName: "case-page-title"
            Layout.fillWidth: true
            text: page.shown.title || ""
            font.pixelSize: Style.baseSize * 1.25
            font.weight: Font.DemiBold
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            PushButton {
                objectName: "case-export"
                text: Texts.t("app.cases.export")
                font.pixelSize: Style.smallSize
                ToolTip.visible: hovered
                ToolTip.text: Texts.t("app.cases.export_blurb")
                onClicked: page.cases.exportCase()
            }
            PushButton {
                objectName: "case-status"
                text: page.shown.status || ""
                font.pixelSize: Style.smallSize
                onClicked: page.cases.toggleStatus()
            }
        }
        Plain {
            objectName: "case-since"
            text: page.shown.since || ""
            color: Style.muted
            font.pixelSize: Style.smallSize
        }

        Rectangle {
            objectName: "case-waiting"
            visible: (page.shown.waiting || []).length > 0
            Layout.fillWidth: true
            implicitHeight: waitingColumn.implicitHeight + 20
            radius: 8
            color: Style.raised
            border.color: Style.warning
            ColumnLayout {
                id: waitingColumn
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Plain {
                        objectName: "case-waiting-title"
                        Layout.fillWidth: true
                        text: page.shown.waitingTitle || ""
                        font.weight: Font.DemiBold
                    }
                    CaseButtons {
                        view: page.view
                        caseId: page.shown.id || ""
                        count: (page.shown.waiting || []).length
                    }
                }
                Repeater {
                    model: page.shown.waiting || []
                    delegate: ApprovalCard {
                        required property string modelData
                        Layout.fillWidth: true
                        view: page.view
                        proposalId: modelData
                    }
                }
            }
        }

        Heading { text: Texts.t("app.cases.members") }
        Flow {
            id: memberFlow
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: page.shown.members || []
                delegate: MemberButton {
                    required property var modelData
                    objectName: "member-" + page.shown.id + "-" + modelData.id
                    within: memberFlow
                    botName: modelData.name
                    after: " \u00d7"
                    Accessible.name: Texts.format("app.a11y.remove_member", {"name": modelData.name})
                    ToolTip.visible: hovered
                    ToolTip.text: Texts.t("app.cases.remove")
                    onClicked: page.cases.removeMember(modelData.id)
                }
            }
            Repeater {
                model: page.shown.others || []
                delegate: MemberButton {
                    required property var modelData
                    objectName: "add-" + page.shown.id + "-" + modelData.id
                    within: memberFlow
                    botName: modelData.name
                    before: "+ "
                    flat: true
                    Accessible.name: Texts.format("app.a11y.add_member", {"name": modelData.name})
                    onClicked: page.cases.addMember(modelData.id)
                }
            }
        }

        Heading { visible: (page.shown.facts || []).length > 0; text: Texts.t("app.cases.facts") }
        Repeater {
            model: page.shown.facts || []
            delegate: RowLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                Plain { objectName: "fact-key-" + index; text: modelData.key; Layout.preferredWidth: 160; color: Style.muted }
                Plain { objectName: "fact-text-" + index; text: modelData.text; Layout.fillWidth: true }
                Who { objectName: "fact-who-" + index; text: modelData.who }
            }
        }

        Heading { visible: (page.shown.documents || []).length > 0; text: Texts.t("app.cases.documents") }
        Repeater {
            model: page.shown.documents || []
            delegate: RowLayout {
                required property var modelData
                objectName: "doc-" + modelData.id
                Layout.fillWidth: true
                AppIcon { name: "file-pen"; color: Style.muted }
                Plain { objectName: "doc-name-" + modelData.id; text: modelData.name; Layout.fillWidth: true }
                Who { objectName: "doc-who-" + modelData.id; text: modelData.who }
                Accessible.role: Accessible.Button
                Accessible.name: modelData.name
                Accessible.onPressAction: if (visible) page.cases.openDocument(modelData.path)
                activeFocusOnTab: true
                Keys.onPressed: (event) => Keyboard.press(event, () => page.cases.openDocument(modelData.path))
                onActiveFocusChanged: if (activeFocus) Keyboard.reveal(this)
                HoverHandler { cursorShape: Qt.PointingHandCursor }
                TapHandler { onTapped: page.cases.openDocument(modelData.path) }
                FocusRing { control: parent; corner: 4 }
            }
        }

        Heading { visible: (page.shown.decided || []).length > 0; text: Texts.t("app.cases.proposals") }
        Repeater {
            model: page.shown.decided || []
            delegate: RowLayout {
                required property var modelData
                objectName: "decided-" + modelData.id
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Plain { text: modelData.title; Layout.fillWidth: true }
                    Plain { text: modelData.line; color: Style.muted; font.pixelSize: Style.smallSize }
                }
                Plain {
                    objectName: "decided-status-" + modelData.id
                    text: modelData.status
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                }
            }
        }

        Heading { text: Texts.t("app.cases.notes") }
        Plain {
            objectName: "case-no-notes"
            visible: (page.shown.notes || []).length === 0
            text: Texts.t("app.cases.no_notes")
            color: Style.muted
        }
        Repeater {
            model: page.shown.notes || []
            delegate: RowLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    Layout.fillHeight: true
                    width: 3
                    color: modelData.status ? Style.accent : Style.border
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Plain { text: modelData.line; color: Style.muted; font.pixelSize: Style.smallSize }
                    Plain {
                        objectName: "note-" + index
                        text: modelData.text
                        Layout.fillWidth: true
                        // A status line is told from a note by its bar's colour: in words here.
                        Accessible.name: modelData.status ? Texts.format("app.a11y.status_line", {"text": text}) : text
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            TextField {
                objectName: "case-note-input"
                Layout.fillWidth: true
                placeholderText: page.cases.notePlaceholder
                Accessible.name: page.cases.notePlaceholder
                text: page.cases.note
                onTextChanged: page.cases.noteTyped(text)
                onAccepted: page.cases.writeNote()
            }
            PushButton {
                objectName: "case-note"
                text: Texts.t("app.cases.write")
                onClicked: page.cases.writeNote()
            }
        }
        Plain {
            objectName: "case-note-error"
            visible: text !== ""
            Layout.fillWidth: true
            text: page.cases.noteError
            color: Style.danger
            font.pixelSize: Style.smallSize
        }
        Item { implicitHeight: 16 }
    }
}
