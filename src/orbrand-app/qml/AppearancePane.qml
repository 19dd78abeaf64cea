import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The Appearance pane: language, theme, fonts and size, and a preview. It keeps nothing of its
// own: it draws the record in force, and every click saves and applies it at once.
ColumnLayout {
    id: pane
    required property SettingsView view
    objectName: "appearance-pane"
    spacing: 12

    SettingsHeader {
        title: Texts.t("app.settings_window.language_title")
        blurb: Texts.t("app.settings_window.language_blurb")
    }
    SettingsRow {
        Layout.fillWidth: true
        label: Texts.t("app.settings_window.language")
        Repeater {
            model: [{"code": "en", "label": "English"}, {"code": "nb", "label": "Norsk"}]
            Chip {
                required property var modelData
                objectName: "lang-" + modelData.code
                text: modelData.label
                name: Texts.format("app.a11y.choice", {"group": Texts.t("app.settings_window.language"), "choice": text})
                selected: pane.view.language === modelData.code
                onClicked: pane.view.chooseLanguage(modelData.code)
            }
        }
    }

    SettingsHeader {
        title: Texts.t("app.settings_window.theme_title")
        blurb: Texts.t("app.settings_window.theme_blurb")
    }
    Flow {
        Layout.fillWidth: true
        spacing: 12
        Repeater {
            model: [
                {"value": "Automatisk", "name": "", "nameKey": "app.themes.auto", "blurbKey": "app.themes.auto_blurb", "palette": "Default Light"},
                {"value": "Default Light", "name": "", "nameKey": "app.themes.light", "blurbKey": "app.themes.light_blurb", "palette": "Default Light"},
                {"value": "Tokyo Night", "name": "Tokyo Night", "nameKey": "", "blurbKey": "app.themes.tokyo_night", "palette": "Tokyo Night"},
                {"value": "Nord", "name": "Nord", "nameKey": "", "blurbKey": "app.themes.nord", "palette": "Nord"},
                {"value": "Material", "name": "Material", "nameKey": "", "blurbKey": "app.themes.material", "palette": "Material"},
                {"value": "Darcula", "name": "Darcula", "nameKey": "", "blurbKey": "app.themes.darcula", "palette": "Darcula"}
            ]
            ThemeCard {
                required property var modelData
                view: pane.view
                value: modelData.value
                title: modelData.nameKey !== "" ? Texts.t(modelData.nameKey) : modelData.name
                blurb: Texts.t(modelData.blurbKey)
                row: modelData.palette
                automatic: modelData.value === "Automatisk"
            }
        }
    }

    SettingsHeader {
        title: Texts.t("app.settings_window.typography_title")
        blurb: Texts.t("app.settings_window.typography_blurb")
    }
    SettingsRow {
        Layout.fillWidth: true
        label: Texts.t("app.settings_window.font")
        Chip {
            objectName: "ui-system"
            text: Texts.t("app.settings_window.system_font")
            name: Texts.format("app.a11y.choice", {"group": Texts.t("app.settings_window.font"), "choice": text})
            selected: pane.view.uiFont === ""
            onClicked: pane.view.chooseUiFont("")
        }
        Repeater {
            model: pane.view.fonts
            Chip {
                required property string modelData
                objectName: "ui-" + modelData
                text: modelData
                name: Texts.format("app.a11y.choice", {"group": Texts.t("app.settings_window.font"), "choice": text})
                family: modelData
                selected: pane.view.uiFont === modelData
                onClicked: pane.view.chooseUiFont(modelData)
            }
        }
    }
    SettingsRow {
        Layout.fillWidth: true
        label: Texts.t("app.settings_window.code_font")
        Repeater {
            model: pane.view.codeFonts
            Chip {
                required property string modelData
                objectName: "mono-" + modelData
                text: modelData
                name: Texts.format("app.a11y.choice", {"group": Texts.t("app.settings_window.code_font"), "choice": text})
                family: modelData
                selected: pane.view.monoFont === modelData
                onClicked: pane.view.chooseMonoFont(modelData)
            }
        }
    }
    SettingsRow {
        Layout.fillWidth: true
        label: Texts.t("app.settings_window.size")
        Row {
            spacing: 0
            Chip {
                objectName: "size-\u2212"
                width: 28
                height: 28
                text: "\u2212"
                name: Texts.t("app.a11y.size_down")
                onClicked: pane.view.stepSize(-1)
            }
            Label {
                objectName: "size-label"
                width: 56
                height: 28
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: pane.view.sizeText
                color: Style.text
                font.family: Style.fontFamily
                font.pixelSize: Style.smallSize
            }
            Chip {
                objectName: "size-+"
                width: 28
                height: 28
                text: "+"
                name: Texts.t("app.a11y.size_up")
                onClicked: pane.view.stepSize(1)
            }
        }
    }

    Rectangle {
        objectName: "preview"
        Layout.fillWidth: true
        Layout.topMargin: 6
        implicitHeight: previewColumn.implicitHeight + 28
        radius: 10
        border.width: 1
        border.color: Style.border
        color: "transparent"

        Column {
            id: previewColumn
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 8
            Label {
                text: Texts.t("app.settings_window.preview")
                color: Style.muted
                font.family: Style.fontFamily
                font.pixelSize: Style.extraSmallSize
            }
            Label {
                objectName: "preview-text"
                width: parent.width
                text: Texts.t("app.settings_window.preview_text")
                color: Style.text
                font.family: Style.fontFamily
                font.pixelSize: Math.round(Theme.uiSize)
                wrapMode: Text.Wrap
            }
            Rectangle {
                width: parent.width
                height: codeLine.implicitHeight + 14
                radius: 6
                color: Style.raised
                Label {
                    id: codeLine
                    objectName: "preview-code"
                    x: 10
                    width: parent.width - 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: "/outlook_send { to: [\"tordis@example.no\"], subject: \""
                          + Texts.t("app.settings_window.preview_subject") + "\" }"
                    color: Style.text
                    font.family: Theme.monoFont
                    font.pixelSize: Math.round(Theme.uiSize) - 1
                    elide: Text.ElideRight
                }
            }
        }
    }
}
