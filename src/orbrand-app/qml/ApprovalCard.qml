import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The card of one proposal: what the bot wants to do, the warnings the checks found, its status,
// and the buttons that fit it. Everything it shows comes from the face the view gives for the
// proposal; every text is plain, whatever the daemon sent.
Rectangle {
    id: card
    required property ViewModel view
    required property string proposalId
    // The bot whose thread draws this card, or empty in the queue.
    property string bot: ""

    // Read again at every render of the view: the revision is part of the expression.
    readonly property var face: cards.revision >= 0 ? cards.card(card.proposalId, card.bot) : ({})

    function tone(name) {
        switch (name) {
        case "warning": return Style.warning
        case "success": return Style.success
        case "danger": return Style.danger
        case "primary": return Style.accent
        case "muted": return Style.muted
        default: return Style.text
        }
    }

    // Where the keyboard's focus goes when the button it was on hides (Keyboard.track): to the
    // reasons after a rejection, the form's first input on Edit, Undo while the decision can be
    // taken back, and Edit again once an edit is cancelled.
    function keyHome() {
        if (face.reasons) return reasonButtons.itemAt(0)
        if (face.editing) return editForm.item ? editForm.item.first : null
        if (face.undo) return undoButton
        if (face.buttons && face.edit) return editButton
        return null
    }

    objectName: "approval-card-" + proposalId
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Style.background
    border.width: 1
    border.color: face.pending ? Style.warning : Style.border

    ApprovalCards { id: cards; view: card.view }

    component Plain: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Style.text
        Accessible.name: text
        Layout.fillWidth: true
    }
    component SmallButton: PushButton {
        property bool ghost: true
        property bool primary: false
        flat: ghost
        highlighted: primary
        font.pixelSize: Style.smallSize
        palette.button: primary ? Style.accent : Style.raised
        palette.buttonText: primary ? Style.onAccent : Style.text
        // Every card has its Approve and Reject: the name says which proposal this one decides.
        target: card.face.title || ""
    }

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
        spacing: 8

        // The title with its status and the why button beside it where the card is wide; where
        // it is narrow they take a line of their own under the title, which keeps its width.
        GridLayout {
            readonly property bool roomy: card.width >= 560
            Layout.fillWidth: true
            columnSpacing: 8
            rowSpacing: 4
            AppIcon {
                objectName: "card-icon-" + card.proposalId
                Layout.row: 0
                Layout.column: 0
                name: card.face.icon
                color: Style.muted
            }
            Plain {
                objectName: "card-title-" + card.proposalId
                Layout.row: 0
                Layout.column: 1
                Layout.columnSpan: parent.roomy ? 1 : 2
                // An address may break after its "@" rather than anywhere inside it.
                text: card.face.title.replace(/@/g, "@\u200B")
                font.weight: Font.DemiBold
            }
            Plain {
                objectName: "card-status-" + card.proposalId
                Layout.row: parent.roomy ? 0 : 1
                Layout.column: parent.roomy ? 2 : 1
                Layout.fillWidth: !parent.roomy
                text: card.face.status
                color: card.tone(card.face.statusTone)
                font.pixelSize: Style.smallSize
            }
            SmallButton {
                objectName: "why-" + card.proposalId
                Layout.row: parent.roomy ? 0 : 1
                Layout.column: parent.roomy ? 3 : 2
                visible: card.face.known
                text: Texts.t("app.why.button")
                icon.source: "qrc:/orbrand/icons/info.svg"
                icon.width: 12
                icon.height: 12
                font.pixelSize: Style.extraSmallSize
                checkable: false
                checked: card.face.why !== "closed"
                highlighted: checked
                // Whether the explanation is open, which the highlight shows.
                Accessible.checkable: true
                Accessible.checked: checked
                onClicked: cards.toggleWhy(card.proposalId)
            }
        }

        Plain {
            objectName: "card-vendra-" + card.proposalId
            visible: text !== ""
            text: card.face.vendra
            color: Style.muted
            font.pixelSize: Style.smallSize
        }

        Rectangle {
            objectName: "card-flags-" + card.proposalId
            visible: card.face.flags.length > 0
            Layout.fillWidth: true
            implicitHeight: flagColumn.implicitHeight + 12
            radius: 6
            color: "transparent"
            border.width: 1
            border.color: Style.warning
            ColumnLayout {
                id: flagColumn
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 6 }
                spacing: 4
                Repeater {
                    model: card.face.flags
                    delegate: RowLayout {
                        required property string modelData
                        required property int index
                        Layout.fillWidth: true
                        AppIcon { name: "warning-triangle"; color: Style.warning; size: 14 }
                        Plain {
                            objectName: "card-flag-" + index + "-" + card.proposalId
                            text: modelData
                            font.pixelSize: Style.smallSize
                        }
                    }
                }
            }
        }

        // Editing: the inputs are made afresh with the form, seeded from it.
        Loader {
            id: editForm
            Layout.fillWidth: true
            active: card.face.editing
            visible: active
            sourceComponent: ColumnLayout {
                id: form
                property bool seeded: false
                readonly property Item first: subjectInput.visible ? subjectInput : bodyInput
                spacing: 6
                Component.onCompleted: {
                    subjectInput.text = card.face.form.subject
                    bodyInput.text = card.face.form.body
                    seeded = true
                }
                TextField {
                    id: subjectInput
                    objectName: "edit-subject-" + card.proposalId
                    Accessible.name: Texts.format("app.a11y.acts_on", {"action": Texts.t("app.a11y.subject"), "target": card.face.title || ""})
                    visible: card.face.subjectInput
                    Layout.fillWidth: true
                    placeholderText: card.face.form.placeholder
                    onTextChanged: if (form.seeded) cards.typed(subjectInput.text, bodyInput.text)
                }
                TextBox {
                    id: bodyInput
                    objectName: "edit-body-" + card.proposalId
                    Accessible.name: Texts.format("app.a11y.acts_on", {"action": Texts.t("app.a11y.body"), "target": card.face.title || ""})
                    Layout.fillWidth: true
                    // From 4 to 20 rows, growing with the text.
                    readonly property real row: font.pixelSize * 1.4
                    Layout.preferredHeight: Math.min(Math.max(lineCount, 4), 20) * row + topPadding + bottomPadding
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    onTextChanged: if (form.seeded) cards.typed(subjectInput.text, bodyInput.text)
                }
            }
        }

        Plain {
            objectName: "card-subject-" + card.proposalId
            visible: !card.face.editing && text !== ""
            text: card.face.subjectLine
            color: Style.muted
        }

        Rectangle {
            objectName: "card-body-" + card.proposalId
            visible: !card.face.editing
            Layout.fillWidth: true
            implicitHeight: bodyColumn.implicitHeight + 16
            radius: 6
            color: Style.raised
            ColumnLayout {
                id: bodyColumn
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                spacing: 0
                Plain {
                    objectName: "card-body-text-" + card.proposalId
                    visible: card.face.lines.length === 0
                    text: card.face.bodyText
                    font.pixelSize: Style.smallSize
                }
                Plain {
                    objectName: "card-more-" + card.proposalId
                    visible: card.face.more
                    text: "…"
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                }
                Repeater {
                    model: card.face.lines
                    delegate: Plain {
                        required property var modelData
                        required property int index
                        objectName: "card-line-" + index + "-" + card.proposalId
                        text: modelData.text
                        color: card.tone(modelData.tone)
                        font.strikeout: modelData.struck
                        font.pixelSize: Style.smallSize
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "card-attachments-" + card.proposalId
            visible: card.face.attachments.length > 0
            spacing: 2
            Plain {
                text: card.face.attachmentsTitle
                color: Style.muted
                font.pixelSize: Style.smallSize
            }
            Repeater {
                model: card.face.attachments
                delegate: Plain {
                    required property string modelData
                    required property int index
                    objectName: "card-attachment-" + index + "-" + card.proposalId
                    text: modelData
                }
            }
        }

        // The explanation's place: the why card draws into it.
        Loader {
            objectName: "why-slot-" + card.proposalId
            active: card.face.why !== "closed"
            visible: active
            Layout.fillWidth: true
            sourceComponent: WhyCard { view: card.view; proposalId: card.proposalId; target: card.face.title || "" }
        }

        Plain {
            objectName: "card-result-" + card.proposalId
            visible: text !== ""
            text: card.face.result
            color: Style.muted
            font.pixelSize: Style.smallSize
        }

        RowLayout {
            visible: card.face.editing
            SmallButton {
                objectName: "edit-cancel-" + card.proposalId
                text: Texts.t("app.common.cancel")
                onClicked: cards.cancelEdit()
            }
            SmallButton {
                objectName: "edit-approve-" + card.proposalId
                ghost: false
                primary: true
                text: Texts.t("app.approval.approve_edited")
                onClicked: cards.approveEdited()
            }
        }

        SmallButton {
            id: undoButton
            objectName: "undo-" + card.proposalId
            visible: card.face.undo
            ghost: false
            text: Texts.t("app.approval.undo")
            onClicked: cards.undo(card.proposalId)
        }

        Flow {
            visible: card.face.laterChoices.length > 0
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: card.face.laterChoices
                delegate: SmallButton {
                    required property var modelData
                    required property int index
                    objectName: "later-" + index + "-" + card.proposalId
                    text: modelData.label
                    // The instant of this drawing goes with the click.
                    onClicked: cards.later(card.proposalId, modelData.at)
                }
            }
        }

        Plain {
            objectName: "card-notice-" + card.proposalId
            visible: text !== ""
            text: card.face.notice
            color: Style.muted
            font.pixelSize: Style.smallSize
        }

        RowLayout {
            visible: card.face.reasons
            spacing: 4
            Plain {
                Layout.fillWidth: false
                text: Texts.t("app.approval.why_rejected")
                color: Style.muted
                font.pixelSize: Style.smallSize
            }
            Repeater {
                id: reasonButtons
                model: [["NotToAnswer", "app.approval.reason_not_to_answer"],
                        ["WrongRecipient", "app.approval.reason_wrong_recipient"],
                        ["HandledByMe", "app.approval.reason_handled_by_me"]]
                delegate: SmallButton {
                    required property var modelData
                    objectName: "reason-" + modelData[0] + "-" + card.proposalId
                    text: Texts.t(modelData[1])
                    font.pixelSize: Style.extraSmallSize
                    onClicked: cards.reason(card.proposalId, modelData[0])
                }
            }
        }

        RowLayout {
            visible: card.face.buttons
            spacing: 6
            SmallButton {
                objectName: "later-" + card.proposalId
                visible: card.face.later
                text: Texts.t("app.approval.later")
                onClicked: cards.toggleLater(card.proposalId)
            }
            SmallButton {
                id: editButton
                objectName: "edit-" + card.proposalId
                visible: card.face.edit
                text: Texts.t("app.approval.edit")
                onClicked: cards.edit(card.proposalId)
            }
            SmallButton {
                objectName: "test-" + card.proposalId
                visible: card.face.test
                text: Texts.t("app.approval.test_instructions")
                ToolTip.visible: hovered
                ToolTip.text: Texts.t("app.approval.test_instructions_hint")
                onClicked: cards.testInstructions(card.proposalId)
            }
            SmallButton {
                objectName: "reject-" + card.proposalId
                text: Texts.t("app.approval.reject")
                onClicked: cards.reject(card.proposalId)
            }
            SmallButton {
                objectName: "approve-" + card.proposalId
                ghost: false
                primary: true
                text: Texts.t("app.approval.approve")
                onClicked: cards.approve(card.proposalId)
            }
        }
    }
}
