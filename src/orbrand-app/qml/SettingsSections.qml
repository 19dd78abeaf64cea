import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The settings page's lower sections, top to bottom: connections, memory, skills, the bot's
// routines with their form, and phone notifications with the pairing code. Texts and rows come
// from the sections' adapter; the token and memory inputs are the page form's own.
ColumnLayout {
    id: sections
    required property ViewModel view
    required property BotSettings botSettings
    spacing: 16

    BotSections {
        id: adapter
        view: sections.view
    }
    readonly property var connections: adapter.connections
    readonly property var memory: adapter.memory
    readonly property var skills: adapter.skills
    readonly property var routines: adapter.routines
    readonly property var phone: adapter.phone
    readonly property var routineInputs: routines.inputs || ({})

    // "plain", "primary" (chosen, on), "warning" (an armed routine deletion) or "danger".
    component SectionButton: PushButton {
        property string kind: "plain"
        highlighted: kind === "primary"
        palette.button: kind === "danger" ? Style.danger
                        : kind === "warning" ? Style.warning
                        : (kind === "primary" ? Style.accent : Style.raised)
        palette.buttonText: kind === "plain" ? Style.text : Style.onAccent
    }
    component Heading: Label {
        wrapMode: Text.Wrap
        font.pixelSize: Style.baseSize
        font.weight: Font.DemiBold
        color: Style.text
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Blurb: Label {
        color: Style.muted
        font.pixelSize: Style.smallSize
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Notice: Label {
        color: Style.danger
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Plain: Label {
        color: Style.text
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    // A single-line input over {text, placeholder}; `typed` carries each edit.
    component Input: LineField {
        property var field: ({ text: "", placeholder: "" })
        signal typed(string text)
        text: field ? field.text : ""
        placeholderText: field ? field.placeholder : ""
        onTextEdited: typed(text)
        Accessible.name: placeholderText
    }

    // Connections
    ColumnLayout {
        objectName: "settings-connections"
        Layout.fillWidth: true
        spacing: 6
        Heading { text: sections.connections.title || "" }
        Repeater {
            model: sections.connections.rows || []
            // The service's name over its state, the button beside them; a slot that takes a
            // token has its input on a line of its own, under them.
            delegate: ColumnLayout {
                required property var modelData
                objectName: "connection-" + modelData.connector
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Plain {
                            text: modelData.name
                            Layout.fillWidth: true
                        }
                        Label {
                            objectName: "connection-state-" + modelData.connector
                            text: modelData.state
                            color: modelData.connected ? Style.text : Style.muted
                            font.pixelSize: Style.smallSize
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                        }
                    }
                    SectionButton {
                        objectName: modelData.button.id
                        text: modelData.button.label
                        target: modelData.name
                        onClicked: modelData.connected ? adapter.disconnectService(modelData.connector)
                                                       : adapter.connectService(modelData.connector)
                    }
                }
                // A pasted token never shows on screen.
                SecretField {
                    readonly property var field: sections.botSettings.inputs["token-" + modelData.connector]
                    visible: modelData.tokenInput
                    objectName: "input-token-" + modelData.connector
                    text: field ? field.text : ""
                    placeholderText: field ? field.placeholder : ""
                    onTextEdited: sections.botSettings.setText("token-" + modelData.connector, text)
                    Accessible.name: Texts.format("app.a11y.token_for", {"service": modelData.name})
                    Layout.fillWidth: true
                }
            }
        }
        Blurb { objectName: "connections-mail-blurb"; text: sections.connections.mailBlurb || "" }
        Repeater {
            model: sections.connections.blurbs || []
            delegate: Blurb {
                required property var modelData
                required property int index
                objectName: "connections-blurb-" + index
                text: modelData
            }
        }
        Notice {
            objectName: "connect-notice"
            visible: sections.connections.notice !== undefined
            text: sections.connections.notice || ""
        }
    }

    // Memory
    ColumnLayout {
        objectName: "settings-memories"
        Layout.fillWidth: true
        spacing: 6
        Heading { text: sections.memory.title || "" }
        Blurb {
            objectName: "memory-empty"
            visible: sections.memory.empty !== undefined
            text: sections.memory.empty || ""
        }
        Repeater {
            model: sections.memory.rows || []
            delegate: RowLayout {
                required property var modelData
                objectName: "memory-" + modelData.id
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Plain {
                        objectName: "memory-text-" + modelData.id
                        text: modelData.text
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "held-back-" + modelData.id
                        visible: modelData.heldBack !== undefined
                        text: modelData.heldBack || ""
                        color: Style.warning
                        font.pixelSize: Style.smallSize
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                    }
                }
                SectionButton {
                    visible: !!modelData.accept
                    objectName: modelData.accept ? modelData.accept.id : ""
                    text: modelData.accept ? modelData.accept.label : ""
                    target: modelData.text
                    onClicked: adapter.acceptMemory(modelData.id)
                }
                SectionButton {
                    objectName: modelData.forget.id
                    text: modelData.forget.label
                    target: modelData.text
                    onClicked: adapter.forgetMemory(modelData.id)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Input {
                objectName: "input-memory"
                field: sections.botSettings.inputs.memory
                onTyped: value => sections.botSettings.setText("memory", value)
                Layout.fillWidth: true
            }
            SectionButton {
                objectName: "memory-add"
                text: sections.memory.add ? sections.memory.add.label : ""
                onClicked: adapter.addMemory()
            }
        }
    }

    // Skills
    ColumnLayout {
        objectName: "settings-skills"
        Layout.fillWidth: true
        spacing: 6
        Heading { text: sections.skills.title || "" }
        Blurb {
            objectName: "skills-empty"
            visible: sections.skills.empty !== undefined
            text: sections.skills.empty || ""
        }
        Repeater {
            model: sections.skills.rows || []
            delegate: RowLayout {
                required property var modelData
                objectName: "skill-" + modelData.id
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Plain {
                        text: modelData.name
                        Layout.fillWidth: true
                    }
                    Blurb {
                        objectName: "skill-steps-" + modelData.id
                        text: modelData.steps
                    }
                }
                SectionButton {
                    objectName: modelData.test.id
                    text: modelData.test.label
                    target: modelData.name
                    ToolTip.text: modelData.testHint
                    ToolTip.visible: hovered
                    onClicked: adapter.testSkill(modelData.id)
                }
                SectionButton {
                    objectName: modelData.remove.id
                    text: modelData.remove.label
                    target: modelData.name
                    onClicked: adapter.deleteSkill(modelData.id)
                }
            }
        }
        Notice {
            objectName: "skill-notice"
            visible: sections.skills.notice !== undefined
            text: sections.skills.notice || ""
        }
    }

    // Routines
    ColumnLayout {
        objectName: "settings-routines"
        Layout.fillWidth: true
        spacing: 6
        Heading { text: sections.routines.title || "" }
        Blurb {
            objectName: "routines-empty"
            visible: sections.routines.empty !== undefined
            text: sections.routines.empty || ""
        }
        Repeater {
            model: sections.routines.rows || []
            delegate: RowLayout {
                required property var modelData
                objectName: "routine-row-" + modelData.routine
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Plain {
                        text: modelData.name
                        Layout.fillWidth: true
                    }
                    Blurb {
                        objectName: "routine-description-" + modelData.routine
                        text: modelData.description
                    }
                }
                SectionButton {
                    objectName: modelData.toggleId
                    text: modelData.toggleLabel
                    target: modelData.name
                    onClicked: adapter.toggleRoutine(modelData.routine)
                }
                SectionButton {
                    objectName: modelData.deleteId
                    text: modelData.deleteLabel
                    target: modelData.name
                    kind: modelData.deleteWarning ? "warning" : "plain"
                    onClicked: adapter.deleteRoutine(modelData.routine)
                }
            }
        }
        SectionButton {
            objectName: "routine-new"
            visible: !sections.routines.formOpen
            text: sections.routines.newLabel || ""
            onClicked: adapter.openRoutineForm()
        }
        ColumnLayout {
            objectName: "routine-form"
            visible: !!sections.routines.formOpen
            Layout.fillWidth: true
            spacing: 6
            Input {
                objectName: "routine-name"
                field: sections.routineInputs.name
                onTyped: value => adapter.setRoutineText("name", value)
                Layout.fillWidth: true
            }
            TextBox {
                objectName: "routine-prompt"
                readonly property var field: sections.routineInputs.prompt || ({ text: "", placeholder: "" })
                text: field.text
                hint: field.placeholder
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(3, Math.min(10, lineCount)) * font.pixelSize * 1.45 + topPadding + bottomPadding
                onTextChanged: if (text !== field.text) adapter.setRoutineText("prompt", text)
                Accessible.name: hint
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: sections.routines.kinds || []
                    delegate: SectionButton {
                        required property var modelData
                        objectName: modelData.id
                        text: modelData.label
                        kind: modelData.on ? "primary" : "plain"
                        Accessible.checkable: true
                        Accessible.checked: modelData.on
                        onClicked: adapter.choose(modelData.id)
                    }
                }
            }
            Flow {
                visible: (sections.routines.weekdays || []).length > 0
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: sections.routines.weekdays || []
                    delegate: SectionButton {
                        required property var modelData
                        objectName: modelData.id
                        text: modelData.label
                        kind: modelData.on ? "primary" : "plain"
                        Accessible.checkable: true
                        Accessible.checked: modelData.on
                        onClicked: adapter.choose(modelData.id)
                    }
                }
            }
            RowLayout {
                visible: !!sections.routines.minutesKind
                Input {
                    objectName: "routine-minutes"
                    field: sections.routineInputs.minutes
                    onTyped: value => adapter.setRoutineText("minutes", value)
                    Layout.preferredWidth: 90
                }
                Blurb { text: Texts.t("app.routines.minutes"); Layout.fillWidth: false }
            }
            RowLayout {
                visible: !sections.routines.minutesKind
                Blurb { text: Texts.t("app.routines.at"); Layout.fillWidth: false }
                Input {
                    objectName: "routine-time"
                    field: sections.routineInputs.time
                    onTyped: value => adapter.setRoutineText("time", value)
                    Layout.preferredWidth: 90
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: sections.routines.conditions || []
                    delegate: SectionButton {
                        required property var modelData
                        objectName: modelData.id
                        text: modelData.label
                        kind: modelData.on ? "primary" : "plain"
                        Accessible.checkable: true
                        Accessible.checked: modelData.on
                        onClicked: adapter.choose(modelData.id)
                    }
                }
                Input {
                    objectName: "routine-days"
                    visible: !!sections.routines.showDays
                    field: sections.routineInputs.days
                    onTyped: value => adapter.setRoutineText("days", value)
                    width: 70
                }
                Blurb {
                    visible: !!sections.routines.showDays
                    text: Texts.t("app.routines.days")
                    width: implicitWidth
                }
            }
            Blurb { text: Texts.t("app.routines.note") }
            RowLayout {
                Item { Layout.fillWidth: true }
                SectionButton {
                    objectName: "routine-cancel"
                    text: Texts.t("app.common.cancel")
                    onClicked: adapter.cancelRoutine()
                }
                SectionButton {
                    objectName: "routine-save"
                    text: Texts.t("app.routines.save")
                    kind: "primary"
                    onClicked: adapter.saveRoutine()
                }
            }
        }
        Notice {
            objectName: "routine-message"
            visible: sections.routines.message !== undefined
            text: sections.routines.message || ""
        }
    }

    // Phone
    ColumnLayout {
        id: phoneSection
        objectName: "settings-phone"
        Layout.fillWidth: true
        spacing: 6
        readonly property var pairing: sections.phone.pairing || ({})
        Heading { text: sections.phone.title || "" }
        RowLayout {
            Layout.fillWidth: true
            Plain {
                objectName: "phone-state"
                text: sections.phone.state || ""
                Layout.fillWidth: true
            }
            SectionButton {
                objectName: sections.phone.toggle ? sections.phone.toggle.id : ""
                text: sections.phone.toggle ? sections.phone.toggle.label : ""
                onClicked: adapter.setNtfy(!sections.phone.on)
            }
        }
        Blurb { objectName: "phone-blurb"; text: sections.phone.blurb || "" }
        ColumnLayout {
            objectName: "phone-signed"
            visible: !!sections.phone.on
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Heading { text: sections.phone.signedTitle || "" }
                SectionButton {
                    objectName: "pair-phone"
                    text: sections.phone.pair ? sections.phone.pair.label : ""
                    onClicked: adapter.pairPhone()
                }
            }
            Blurb { objectName: "phone-signed-text"; text: sections.phone.signedText || "" }
            Repeater {
                model: sections.phone.phones || []
                delegate: RowLayout {
                    required property var modelData
                    objectName: "phone-" + modelData.id
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Plain { text: modelData.name; Layout.fillWidth: true }
                        Blurb {
                            objectName: "phone-paired-" + modelData.id
                            text: modelData.paired
                        }
                    }
                    SectionButton {
                        objectName: modelData.remove.id
                        text: modelData.remove.label
                        target: modelData.name
                        onClicked: adapter.removePhone(modelData.id)
                    }
                }
            }
            RowLayout {
                objectName: "phone-pairing"
                visible: sections.phone.pairing !== undefined
                Layout.fillWidth: true
                spacing: 16
                // One picture per link, at its own size: cells stay whole pixels.
                Image {
                    objectName: "phone-qr"
                    visible: (phoneSection.pairing.code || "") !== ""
                    source: phoneSection.pairing.code || ""
                    smooth: false
                    mipmap: false
                    fillMode: Image.Pad
                    Layout.preferredWidth: implicitWidth
                    Layout.preferredHeight: implicitHeight
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Plain {
                        objectName: "phone-scan"
                        text: phoneSection.pairing.scan || ""
                        Layout.fillWidth: true
                    }
                    Blurb { objectName: "phone-until"; text: phoneSection.pairing.until || "" }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Plain {
                        text: sections.phone.chatTitle || ""
                        Layout.fillWidth: true
                    }
                    SectionButton {
                        objectName: "phone-chat"
                        text: sections.phone.chat ? Texts.t("app.common.on") : Texts.t("app.common.off")
                        kind: sections.phone.chat ? "primary" : "plain"
                        onClicked: adapter.setPhoneChat(!sections.phone.chat)
                    }
                }
                Blurb { text: sections.phone.chatBlurb || "" }
            }
        }
    }
}
