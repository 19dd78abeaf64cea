import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The selected bot's settings page: one scrolling column of up to 620 px, top to bottom the
// title, the bot's texts, its agent, the three switches, shadow mode, the model, the budget, the
// slots of the connections, memory, skills, routines and phone, the policy, the rule preview and
// the page's buttons. It only draws the page's state and hands every press to the page's
// callbacks. Rows of a text and buttons wrap, so that the smallest window shows them whole.
ScrollView {
    id: page
    required property ViewModel view
    objectName: "settings"
    contentWidth: availableWidth
    clip: true

    BotSettings {
        id: settings
        view: page.view
    }
    readonly property var inputs: settings.inputs
    readonly property var form: settings.form
    readonly property var shown: settings.page

    // A button of the page: "plain", "primary" (the chosen item, a switch that is on, Save) or
    // "danger" (the armed delete button).
    component PageButton: PushButton {
        property string kind: "plain"
        highlighted: kind === "primary"
        palette.button: kind === "danger" ? Style.danger : (kind === "primary" ? Style.accent : Style.raised)
        palette.buttonText: kind === "plain" ? Style.text : Style.onAccent
    }
    // A single-line input bound to the form's input of that name.
    component FormInput: LineField {
        id: input
        property string name
        readonly property var field: page.inputs[name] || ({ text: "", placeholder: "" })
        objectName: "input-" + name
        text: field.text
        placeholderText: field.placeholder
        onTextEdited: settings.setText(name, text)
        Accessible.name: placeholderText
    }
    // A label in the muted colour above a single-line input.
    component Field: ColumnLayout {
        property alias label: caption.text
        property alias name: entry.name
        property alias echoMode: entry.echoMode
        Layout.fillWidth: true
        spacing: 4
        Label {
            id: caption
            color: Style.muted
            font.pixelSize: Style.smallSize
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            Layout.fillWidth: true
        }
        FormInput {
            id: entry
            Layout.fillWidth: true
            // Named by its caption: the grey text ("No limit") may be the same in two fields.
            Accessible.name: caption.text
            Accessible.description: placeholderText
        }
    }
    component Blurb: Label {
        color: Style.muted
        font.pixelSize: Style.smallSize
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Heading: Label {
        wrapMode: Text.Wrap
        font.pixelSize: Style.baseSize
        font.weight: Font.DemiBold
        color: Style.text
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Notice: Label {
        color: Style.danger
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    // Items side by side while they fit, the next one on a new line when not.
    component WrapRow: Flow {
        Layout.fillWidth: true
        spacing: 8
    }
    // A text inside a WrapRow: as wide as it is, wrapping when wider than the row. Its width is
    // measured apart from the label: a wrapping label's own implicit width moves with its width.
    component RowText: Label {
        id: rowText
        readonly property TextMetrics natural: TextMetrics { font: rowText.font; text: rowText.text }
        width: Math.min(Math.ceil(natural.advanceWidth) + leftPadding + rightPadding + 1,
                        parent ? parent.width : Number.POSITIVE_INFINITY)
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    // A title with an On/Off button and a blurb under it.
    component SwitchRow: ColumnLayout {
        property string rowId
        property alias title: heading.text
        property alias blurb: note.text
        property bool on: false
        signal toggled(bool on)
        Layout.fillWidth: true
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Label {
                id: heading
                color: Style.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Layout.fillWidth: true
            }
            PageButton {
                objectName: rowId
                // "On" alone says nothing: the switch is named by its row and says its state.
                Accessible.name: heading.text
                Accessible.checkable: true
                Accessible.checked: on
                text: on ? Texts.t("app.common.on") : Texts.t("app.common.off")
                kind: on ? "primary" : "plain"
                onClicked: toggled(!on)
            }
        }
        Blurb { id: note }
    }

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 64

        ColumnLayout {
            id: column
            width: Math.min(620, parent.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 32
            spacing: 16

            Label {
                objectName: "settings-title"
                text: page.shown.title || ""
                font.pixelSize: Style.baseSize * 1.25
                font.weight: Font.DemiBold
                color: Style.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Layout.fillWidth: true
            }
            Field { label: Texts.t("app.settings.name"); name: "name" }
            Field { label: Texts.t("app.settings.role"); name: "role" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Blurb { text: Texts.t("app.settings.instructions") }
                TextBox {
                    objectName: "input-instructions"
                    readonly property var field: page.inputs.instructions || ({ text: "", placeholder: "" })
                    text: field.text
                    hint: field.placeholder
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    // From four to fourteen lines, growing with the text.
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(4, Math.min(14, lineCount)) * font.pixelSize * 1.45 + topPadding + bottomPadding
                    onTextChanged: if (text !== field.text) settings.setText("instructions", text)
                    Accessible.name: Texts.t("app.settings.instructions")
                }
            }

            // Agent
            ColumnLayout {
                objectName: "settings-agents"
                Layout.fillWidth: true
                spacing: 6
                Heading { text: Texts.t("app.agents.title") }
                Repeater {
                    model: page.shown.agents || []
                    delegate: WrapRow {
                        required property var modelData
                        PageButton {
                            id: agentButton
                            objectName: modelData.id
                            text: modelData.label
                            kind: modelData.primary ? "primary" : "plain"
                            width: Math.max(150, implicitWidth)
                            onClicked: settings.chooseAgent(modelData.kind)
                        }
                        RowText {
                            objectName: "status-" + modelData.id
                            text: modelData.status
                            color: modelData.loggedIn ? Style.text : Style.muted
                            height: Math.max(implicitHeight, agentButton.height)
                            verticalAlignment: Text.AlignVCenter
                        }
                        PageButton {
                            visible: !!modelData.login
                            objectName: modelData.login ? modelData.login.id : ""
                            text: modelData.login ? modelData.login.label : ""
                            onClicked: settings.agentLogin(modelData.kind)
                        }
                    }
                }
                ColumnLayout {
                    visible: !!page.shown.tokenRow
                    objectName: "claude-token-row"
                    Layout.fillWidth: true
                    SecretField {
                        readonly property var field: page.inputs["claude_token"] || ({ text: "", placeholder: "" })
                        objectName: "input-claude_token"
                        text: field.text
                        placeholderText: field.placeholder
                        onTextEdited: settings.setText("claude_token", text)
                        Accessible.name: Texts.format("app.a11y.token_for", {"service": "Claude Code"})
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        PageButton {
                            objectName: "claude-token-save"
                            text: Texts.t("app.agents.claude_token_save")
                            onClicked: settings.claudeToken()
                        }
                    }
                    Blurb { text: Texts.t("app.agents.claude_token_hint") }
                }
                Notice {
                    objectName: "token-notice"
                    visible: page.form.tokenNotice !== undefined
                    text: page.form.tokenNotice || ""
                }
                Blurb { text: Texts.t("app.agents.blurb") }
            }

            SwitchRow {
                rowId: "delegates"
                on: !!page.form.delegates
                title: Texts.t("app.settings.chief.title")
                blurb: Texts.t("app.settings.chief.blurb")
                onToggled: value => settings.setChief(value)
            }
            SwitchRow {
                rowId: "rehearsal"
                on: !!page.form.rehearsal
                title: Texts.t("app.settings.rehearsal.title")
                blurb: Texts.t("app.settings.rehearsal.blurb")
                onToggled: value => settings.setRehearsal(value)
            }
            SwitchRow {
                rowId: "redact-ids"
                on: !!page.form.redactIds
                title: Texts.t("app.settings.redact.title")
                blurb: Texts.t("app.settings.redact.blurb")
                onToggled: value => settings.setRedact(value)
            }

            // Shadow mode, while the bot as reported is in rehearsal.
            ColumnLayout {
                visible: !!page.shown.shadow
                Layout.fillWidth: true
                WrapRow {
                    PageButton {
                        objectName: "shadow"
                        text: Texts.t("app.settings.rehearsal.shadow")
                        onClicked: settings.shadow(false)
                    }
                    PageButton {
                        objectName: "shadow-adjust"
                        text: Texts.t("app.settings.rehearsal.shadow_adjust")
                        onClicked: settings.shadow(true)
                    }
                }
                Blurb { text: Texts.t("app.settings.rehearsal.shadow_blurb") }
            }

            // Model
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Field { label: Texts.t("app.settings.model"); name: "model" }
                Blurb {
                    objectName: "models-loading"
                    visible: !!page.shown.modelsLoading
                    text: Texts.t("app.models.loading")
                }
                Repeater {
                    model: page.shown.models || []
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Label {
                            text: modelData.provider
                            color: Style.muted
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            Layout.preferredWidth: 110
                            Layout.alignment: Qt.AlignTop
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: modelData.chips
                                delegate: PageButton {
                                    required property var modelData
                                    objectName: modelData.id
                                    text: modelData.label
                                    kind: modelData.primary ? "primary" : "plain"
                                    onClicked: settings.chooseModel(modelData.full)
                                }
                            }
                        }
                    }
                }
                Blurb { text: Texts.t("app.models.blurb") }
            }

            // Budget
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Heading { text: Texts.t("app.settings.budget") }
                RowLayout {
                    Layout.fillWidth: true
                    Field { label: Texts.t("app.settings.run_tokens"); name: "run_tokens"; Layout.preferredWidth: 1 }
                    Field {
                        objectName: "budget-field"
                        label: page.shown.budgetLabel || ""
                        name: "daily_budget"
                        Layout.preferredWidth: 1
                    }
                }
                Blurb { text: Texts.t("app.settings.budget_blurb") }
            }

            // The connections, memory, skills, routines and phone sections.
            SettingsSections { view: page.view; botSettings: settings; Layout.fillWidth: true }

            // Policy
            ColumnLayout {
                objectName: "settings-policy"
                Layout.fillWidth: true
                spacing: 6
                Heading { text: Texts.t("app.settings.policy") }
                Repeater {
                    model: page.shown.classes || []
                    // The class in a first column with its choices beside it while they fit, and
                    // under it when not; the choices wrap where even the whole width is too narrow.
                    delegate: Item {
                        id: classRow
                        required property var modelData
                        objectName: "class-" + modelData.klass
                        Layout.fillWidth: true
                        readonly property real labelColumn: 180
                        readonly property real gap: 8
                        // What the choices take on one line.
                        readonly property real choicesWidth: {
                            if (modelData.locked) return Math.ceil(lockedMetrics.advanceWidth) + 1
                            let wide = 0
                            for (let i = 0; i < choiceButtons.count; ++i) {
                                const button = choiceButtons.itemAt(i)
                                if (button) wide += button.implicitWidth + (i > 0 ? choices.spacing : 0)
                            }
                            return wide
                        }
                        readonly property bool beside: width >= labelColumn + gap + choicesWidth
                        implicitHeight: beside ? Math.max(classLabel.implicitHeight, choices.implicitHeight)
                                               : classLabel.implicitHeight + 4 + choices.implicitHeight
                        TextMetrics {
                            id: lockedMetrics
                            font: lockedText.font
                            text: lockedText.text
                        }
                        Label {
                            id: classLabel
                            objectName: "class-label-" + classRow.modelData.klass
                            text: classRow.modelData.label
                            color: Style.text
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            width: classRow.beside ? classRow.labelColumn : classRow.width
                            y: classRow.beside ? Math.max(0, (choices.implicitHeight - implicitHeight) / 2) : 0
                        }
                        Flow {
                            id: choices
                            spacing: 8
                            x: classRow.beside ? classRow.labelColumn + classRow.gap : 0
                            y: classRow.beside ? Math.max(0, (classLabel.implicitHeight - implicitHeight) / 2)
                                               : classLabel.implicitHeight + 4
                            width: classRow.width - x
                            Label {
                                id: lockedText
                                objectName: "class-locked-" + classRow.modelData.klass
                                visible: classRow.modelData.locked
                                width: Math.min(classRow.choicesWidth, choices.width)
                                text: Texts.t("app.settings.always_approval")
                                color: Style.muted
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                            }
                            Repeater {
                                id: choiceButtons
                                model: classRow.modelData.choices
                                delegate: PageButton {
                                    required property var modelData
                                    objectName: modelData.id
                                    text: modelData.label
                                    target: classRow.modelData.label
                                    Accessible.checkable: true
                                    Accessible.checked: modelData.primary
                                    kind: modelData.primary ? "primary" : "plain"
                                    onClicked: settings.setDecision(modelData.klass, modelData.decision)
                                }
                            }
                        }
                    }
                }
                ColumnLayout {
                    visible: (page.shown.earned || []).length > 0
                    Layout.fillWidth: true
                    Heading { text: Texts.t("app.settings.earned.title") }
                    Repeater {
                        model: page.shown.earned || []
                        delegate: WrapRow {
                            required property var modelData
                            RowText {
                                text: modelData.text
                                color: Style.text
                            }
                            PageButton {
                                objectName: "earned-no-" + modelData.key
                                text: Texts.t("app.settings.earned.dismiss")
                                onClicked: settings.decideSuggestion(modelData.key, false)
                            }
                            PageButton {
                                objectName: "earned-yes-" + modelData.key
                                text: Texts.t("app.settings.earned.allow")
                                kind: "primary"
                                onClicked: settings.decideSuggestion(modelData.key, true)
                            }
                        }
                    }
                    Blurb { text: Texts.t("app.settings.earned.note") }
                }
                Field { label: Texts.t("app.settings.domains"); name: "domains" }
                Field { label: Texts.t("app.settings.sites"); name: "sites" }
                Field { label: Texts.t("app.settings.alias"); name: "alias" }
                Field { label: Texts.t("app.settings.confidential"); name: "confidential" }
                Notice {
                    objectName: "settings-error"
                    visible: page.form.error !== undefined
                    text: page.form.error || ""
                }
            }

            // The rule preview, once it came.
            Rectangle {
                id: previewBox
                objectName: "preview"
                visible: !!page.shown.preview
                Layout.fillWidth: true
                implicitHeight: box.implicitHeight + 24
                radius: 8
                color: "transparent"
                border.color: Style.border
                readonly property var preview: page.shown.preview || ({ rows: [] })
                ColumnLayout {
                    id: box
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 6
                    Heading { objectName: "preview-title"; text: previewBox.preview.heading || "" }
                    Label {
                        objectName: "preview-summary"
                        text: previewBox.preview.summary || ""
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        color: Style.text
                        Layout.fillWidth: true
                    }
                    Repeater {
                        model: previewBox.preview.rows
                        delegate: RowLayout {
                            required property var modelData
                            required property int index
                            objectName: "preview-row-" + index
                            Layout.fillWidth: true
                            Label {
                                text: modelData.time
                                color: Style.muted
                                textFormat: Text.PlainText
                                Layout.preferredWidth: 120
                            }
                            Label {
                                text: modelData.title
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                                color: Style.text
                                Layout.fillWidth: true
                            }
                            Label {
                                visible: modelData.tags !== ""
                                text: modelData.tags
                                color: Style.muted
                                textFormat: Text.PlainText
                            }
                        }
                    }
                    Blurb {
                        objectName: "preview-more"
                        visible: previewBox.preview.more !== undefined
                        text: previewBox.preview.more || ""
                    }
                    Label {
                        objectName: "preview-asked"
                        visible: previewBox.preview.asked !== undefined
                        text: previewBox.preview.asked || ""
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        color: Style.text
                        Layout.fillWidth: true
                    }
                    WrapRow {
                        PageButton {
                            objectName: "preview-back"
                            text: Texts.t("app.preview.back")
                            onClicked: settings.finishPreview(false)
                        }
                        PageButton {
                            objectName: "preview-save"
                            text: Texts.t("app.preview.save")
                            kind: "primary"
                            onClicked: settings.finishPreview(true)
                        }
                    }
                }
            }

            // Export and delete at the left, Cancel and Save at the right, on one line while they
            // fit; when not, Cancel and Save go under the other two, which wrap where needed.
            Item {
                id: pageButtons
                objectName: "settings-buttons"
                Layout.fillWidth: true
                readonly property real leftWidth: exportButton.implicitWidth + leftGroup.spacing + deleteButton.implicitWidth
                readonly property bool oneLine: width >= leftWidth + 16 + rightGroup.implicitWidth
                implicitHeight: oneLine ? Math.max(leftGroup.implicitHeight, rightGroup.implicitHeight)
                                        : leftGroup.implicitHeight + 8 + rightGroup.implicitHeight
                Flow {
                    id: leftGroup
                    spacing: 8
                    width: pageButtons.oneLine ? pageButtons.leftWidth : pageButtons.width
                    PageButton {
                        id: exportButton
                        objectName: "settings-export"
                        text: Texts.t("app.recipe.export")
                        onClicked: settings.exportRecipe()
                    }
                    PageButton {
                        id: deleteButton
                        objectName: "settings-delete"
                        text: page.shown.deleteLabel || ""
                        kind: page.shown.deleteDanger ? "danger" : "plain"
                        onClicked: settings.remove()
                    }
                }
                Row {
                    id: rightGroup
                    spacing: 8
                    anchors.right: parent.right
                    y: pageButtons.oneLine ? 0 : leftGroup.implicitHeight + 8
                    PageButton {
                        objectName: "settings-cancel"
                        text: Texts.t("app.common.cancel")
                        onClicked: settings.close()
                    }
                    PageButton {
                        objectName: "settings-save"
                        text: Texts.t("app.common.save")
                        kind: "primary"
                        onClicked: settings.save()
                    }
                }
            }
        }
    }
}
