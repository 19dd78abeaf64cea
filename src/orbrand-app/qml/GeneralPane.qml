import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The General pane: what the daemon keeps for the whole machine, each value as the daemon last
// answered it, and the shortcut files that come with the installed app. Clicks only send; the
// pane changes when the answer comes.
ColumnLayout {
    id: pane
    required property GeneralSettings general
    objectName: "general-pane"
    spacing: 10

    // Listed when the pane is drawn (and again in another language), not on every frame.
    readonly property var shortcuts: {
        const lang = TextLookup.lang
        return general.siriShortcuts()
    }

    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Style.muted
        font.family: Style.fontFamily
        font.pixelSize: Style.extraSmallSize
        Accessible.name: text
    }
    component ToggleRow: RowLayout {
        id: toggleRow
        property alias label: toggleLabel.text
        property alias toggleName: toggle.objectName
        property var value
        signal toggled()
        Layout.fillWidth: true
        spacing: 16
        Label {
            id: toggleLabel
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Style.text
            font.family: Style.fontFamily
            font.pixelSize: Style.smallSize
            Accessible.name: text
        }
        // Named by its row, as "On" alone says nothing; whether it is on is its checked state.
        Chip {
            id: toggle
            name: toggleLabel.text
            selected: toggleRow.value === true
            text: toggleRow.value === true ? Texts.t("app.common.on") : Texts.t("app.common.off")
            onClicked: toggleRow.toggled()
        }
    }
    component HourRow: RowLayout {
        id: hourRow
        property string prefix
        property alias label: hourLabel.text
        property var choices
        property var current
        signal picked(int hours)
        Layout.fillWidth: true
        spacing: 16
        Label {
            id: hourLabel
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Style.text
            font.family: Style.fontFamily
            font.pixelSize: Style.smallSize
            Accessible.name: text
        }
        Row {
            spacing: 6
            Repeater {
                model: hourRow.choices
                Chip {
                    required property var modelData
                    objectName: hourRow.prefix + "-" + modelData.hours
                    text: modelData.caption
                    name: Texts.format("app.a11y.choice", {"group": hourRow.label, "choice": text})
                    selected: hourRow.current !== undefined && hourRow.current === modelData.hours
                    onClicked: hourRow.picked(modelData.hours)
                }
            }
        }
    }

    SettingsHeader {
        title: Texts.t("app.settings_window.awake_title")
        blurb: Texts.t("app.settings_window.awake_blurb")
    }
    ToggleRow {
        label: Texts.t("app.settings_window.awake")
        toggleName: "keep-awake"
        value: pane.general.awake
        onToggled: pane.general.toggleKeepAwake()
    }
    Label {
        objectName: "keep-awake-error"
        Layout.fillWidth: true
        visible: pane.general.awakeError !== ""
        text: pane.general.awakeError
        wrapMode: Text.Wrap
        color: Style.danger
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }
    Note { text: Texts.t("app.settings_window.awake_note") }

    SettingsHeader {
        title: Texts.t("app.settings_window.waiting_title")
        blurb: Texts.t("app.settings_window.waiting_blurb")
    }
    HourRow {
        prefix: "remind"
        label: Texts.t("app.settings_window.waiting_remind")
        current: pane.general.remindHours
        choices: [
            {"hours": 0, "caption": Texts.t("app.common.off")},
            {"hours": 1, "caption": Texts.format("app.settings_window.hours", {"hours": 1})},
            {"hours": 4, "caption": Texts.format("app.settings_window.hours", {"hours": 4})},
            {"hours": 24, "caption": Texts.format("app.settings_window.hours", {"hours": 24})}
        ]
        onPicked: hours => pane.general.pickRemind(hours)
    }
    HourRow {
        prefix: "expire"
        label: Texts.t("app.settings_window.waiting_expire")
        current: pane.general.expireHours
        choices: [
            {"hours": 0, "caption": Texts.t("app.settings_window.never")},
            {"hours": 24, "caption": Texts.format("app.settings_window.days", {"days": 1})},
            {"hours": 72, "caption": Texts.format("app.settings_window.days", {"days": 3})},
            {"hours": 168, "caption": Texts.format("app.settings_window.days", {"days": 7})}
        ]
        onPicked: hours => pane.general.pickExpire(hours)
    }
    Note { text: Texts.t("app.settings_window.waiting_note") }

    SettingsHeader {
        title: Texts.t("app.settings_window.social_title")
        blurb: Texts.t("app.settings_window.social_blurb")
    }
    SettingsRow {
        Layout.fillWidth: true
        label: Texts.t("app.settings_window.mastodon")
        TextField {
            id: mastodonField
            objectName: "mastodon"
            width: 260
            text: pane.general.mastodon
            placeholderText: "mastodon.social"
            font.family: Style.fontFamily
            font.pixelSize: Style.smallSize
            onTextEdited: pane.general.mastodon = text
            Accessible.name: Texts.t("app.settings_window.mastodon")
        }
        Chip {
            objectName: "mastodon-save"
            text: Texts.t("app.common.save")
            target: Texts.t("app.settings_window.mastodon")
            onClicked: pane.general.saveMastodon()
        }
    }
    Label {
        objectName: "mastodon-error"
        Layout.fillWidth: true
        visible: pane.general.mastodonError !== ""
        text: pane.general.mastodonError
        wrapMode: Text.Wrap
        color: Style.danger
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }
    ToggleRow {
        label: Texts.t("app.settings_window.x_premium")
        toggleName: "x-premium"
        value: pane.general.xPremium
        onToggled: pane.general.toggleXPremium()
    }
    Note { text: Texts.t("app.settings_window.social_note") }

    // Where the feature is missing, its one line below says so instead of a blurb.
    SettingsHeader {
        objectName: "local-header"
        title: Texts.t("app.settings_window.local_title")
        blurb: pane.general.localAvailable ? Texts.t("app.settings_window.local_blurb") : ""
    }
    ToggleRow {
        visible: pane.general.localAvailable
        label: Texts.t("app.settings_window.local_use")
        toggleName: "local-model"
        value: pane.general.localOn
        onToggled: pane.general.toggleLocalModel()
    }
    Label {
        objectName: "local-missing"
        Layout.fillWidth: true
        visible: !pane.general.localAvailable
        text: Texts.t("app.settings_window.local_missing")
        wrapMode: Text.Wrap
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }

    SettingsHeader {
        objectName: "siri-header"
        title: Texts.t("app.settings_window.siri_title")
        blurb: pane.shortcuts.length > 0 ? Texts.t("app.settings_window.siri_blurb") : ""
    }
    Repeater {
        model: pane.shortcuts
        RowLayout {
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: 16
            Label {
                objectName: "siri-name-" + parent.index
                Layout.fillWidth: true
                text: "\u00ab" + parent.modelData.name + "\u00bb"
                color: Style.text
                font.family: Style.fontFamily
                font.pixelSize: Style.smallSize
                Accessible.name: text
            }
            Chip {
                objectName: "siri-" + parent.index
                text: Texts.t("app.settings_window.siri_add")
                target: parent.modelData.name
                onClicked: pane.general.addToSiri(parent.index)
            }
        }
    }
    Note {
        objectName: "siri-note"
        text: pane.shortcuts.length > 0 ? Texts.t("app.settings_window.siri_note")
                                        : Texts.t("app.settings_window.siri_missing")
    }
}
