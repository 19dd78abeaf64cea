import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The new-bot designer over the whole content area: the main screen (describe, suggest, the
// built-in recipes, the bot's texts and the routine row), or the preview of a picked pack or
// recipe. It only draws the designer's state and hands every press to the designer.
Item {
    id: page
    required property ViewModel view
    objectName: "new-bot-designer"

    NewBotModel {
        id: designer
        view: page.view
    }
    readonly property var inputs: designer.inputs
    readonly property var main: designer.main
    readonly property var pack: designer.pack
    readonly property var recipe: designer.recipe

    component PageButton: PushButton {
        property bool primary: false
        highlighted: primary
        palette.button: primary ? Style.accent : Style.raised
        palette.buttonText: primary ? Style.onAccent : Style.text
        Accessible.name: text
    }
    component Blurb: Label {
        color: Style.muted
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    component Title: Label {
        color: Style.text
        font.pixelSize: 20
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Accessible.role: Accessible.Heading
        Layout.fillWidth: true
    }
    // A row that is on or off, its text beginning with the tick; a click, Space, Enter or Press
    // flips it. To assistive tools it is a check box named by its text without the tick.
    component TickRow: AbstractButton {
        id: tick
        readonly property bool ticked: text.startsWith("\u2611")
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        padding: 2
        contentItem: Label {
            text: tick.text
            color: Style.text
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Accessible.role: Accessible.CheckBox
        Accessible.name: text.startsWith("\u2611") || text.startsWith("\u2610") ? text.slice(2) : text
        Accessible.checkable: true
        Accessible.checked: ticked
        Accessible.onPressAction: if (enabled && visible) clicked()
        Accessible.onToggleAction: if (enabled && visible) clicked()
        Keys.onReturnPressed: Keyboard.activate(tick)
        Keys.onEnterPressed: Keyboard.activate(tick)
        onActiveFocusChanged: if (activeFocus) Keyboard.reveal(tick)
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        FocusRing { control: tick; corner: 4 }
    }
    // One line of what a bot may do beyond the defaults.
    component AskRow: RowLayout {
        property alias text: line.text
        Layout.fillWidth: true
        spacing: 6
        AppIcon { name: "warning"; color: Style.warning; Layout.alignment: Qt.AlignTop }
        Label {
            id: line
            color: Style.text
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            Layout.fillWidth: true
        }
    }
    // A text input bound to the designer's input of that name, growing with its text.
    component DesignerArea: TextBox {
        property string input
        property int fewest: 3
        property int most: 8
        readonly property var field: page.inputs[input] || ({ text: "", placeholder: "" })
        objectName: "input-" + input
        text: field.text
        hint: field.placeholder
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(fewest, Math.min(most, shownLines)) * font.pixelSize * 1.45 + topPadding + bottomPadding
        onTextChanged: if (text !== field.text) designer.setText(input, text)
        Accessible.name: hint
    }

    // A screen taller than the page shows its scroll bar all the time, so what is below the fold
    // (Create) can be seen to be there.
    component Screen: ScrollView {
        contentWidth: availableWidth
        clip: true
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        // Where the keyboard moves the focus inside the screen, the screen scrolls to show it.
        readonly property Item focusedItem: Window.activeFocusItem
        onFocusedItemChanged: reveal(focusedItem)
        function reveal(item) {
            if (!item || !visible) return
            const flick = contentItem
            let inside = false
            for (let p = item.parent; p; p = p.parent)
                if (p === flick.contentItem) { inside = true; break }
            if (!inside) return
            const top = item.mapToItem(flick.contentItem, 0, 0).y
            const bottom = top + item.height
            if (top < flick.contentY)
                flick.contentY = Math.max(0, top - 12)
            else if (bottom > flick.contentY + flick.height)
                flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, bottom - flick.height + 12))
        }
    }

    // The main screen.
    Screen {
        id: mainScreen
        objectName: "new-bot-main"
        anchors.fill: parent
        visible: designer.screen === "main"
        Item {
            width: mainScreen.availableWidth
            implicitHeight: mainColumn.implicitHeight + 48
            ColumnLayout {
                id: mainColumn
                width: Math.min(620, parent.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                spacing: 12
                Title { objectName: "new-bot-title"; text: Texts.t("app.new_bot.title") }
                Blurb { text: Texts.t("app.new_bot.blurb") }
                DesignerArea {
                    id: description
                    input: "description"
                    focus: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    PageButton {
                        objectName: "suggest-bot"
                        text: page.main.suggest || ""
                        onClicked: designer.suggest()
                    }
                    PageButton {
                        objectName: "import-recipe"
                        text: Texts.t("app.recipe.import")
                        onClicked: designer.importFile()
                    }
                    Label {
                        objectName: "new-bot-error"
                        visible: page.main.error !== undefined
                        text: page.main.error || ""
                        color: Style.danger
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                    }
                    Item { Layout.fillWidth: page.main.error === undefined }
                }
                Blurb { text: Texts.t("app.recipe.built_in") }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: page.main.recipes || []
                        delegate: PageButton {
                            required property var modelData
                            required property int index
                            objectName: "built-in-" + index
                            text: modelData
                            // Said as a recipe: a bot made from it may bear the same name.
                            Accessible.name: Texts.format("app.a11y.recipe", {"name": modelData})
                            onClicked: designer.pickBuiltIn(index)
                        }
                    }
                }
                // Names and roles wrap rather than cut their examples off where the page is narrow.
                DesignerArea { input: "name"; oneParagraph: true; fewest: 1; most: 2 }
                DesignerArea { input: "role"; oneParagraph: true; fewest: 1; most: 3 }
                DesignerArea { input: "instructions"; fewest: 4; most: 12 }
                TickRow {
                    objectName: "with-routine"
                    visible: page.main.routine !== undefined
                    text: page.main.routine || ""
                    onClicked: designer.toggleRoutine()
                }
                RowLayout {
                    spacing: 8
                    PageButton {
                        objectName: "cancel-bot"
                        text: Texts.t("app.common.cancel")
                        onClicked: designer.cancel()
                    }
                    PageButton {
                        objectName: "create-bot"
                        primary: true
                        text: Texts.t("app.new_bot.create")
                        onClicked: designer.create()
                    }
                }
            }
        }
    }
    // The description takes the focus whenever a fresh designer opens.
    property int focusSeen: 0
    readonly property int focusRequest: designer.focusRequest
    onFocusRequestChanged: takeFocus()
    function takeFocus() {
        if (focusRequest === focusSeen || designer.screen !== "main") return
        focusSeen = focusRequest
        description.forceActiveFocus()
    }
    Component.onCompleted: takeFocus()

    // The pack preview.
    Screen {
        id: packScreen
        objectName: "pack-preview"
        anchors.fill: parent
        visible: designer.screen === "pack"
        Item {
            width: packScreen.availableWidth
            implicitHeight: packColumn.implicitHeight + 48
            ColumnLayout {
                id: packColumn
                width: Math.min(620, parent.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                spacing: 12
                Title { objectName: "pack-title"; text: page.pack.title || "" }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    AppIcon {
                        objectName: "pack-trust-icon"
                        name: page.pack.verified ? "check-circle" : "warning"
                        color: page.pack.verified ? Style.success : Style.warning
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        objectName: "pack-trust"
                        text: page.pack.trust || ""
                        color: page.pack.verified ? Style.success : Style.warning
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                    }
                }
                Blurb { visible: text !== ""; text: page.pack.description || "" }
                Label {
                    objectName: "pack-bots"
                    text: page.pack.botsTitle || ""
                    color: Style.text
                    textFormat: Text.PlainText
                }
                Repeater {
                    model: page.pack.bots || []
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        objectName: "pack-bot-" + index
                        Layout.fillWidth: true
                        implicitHeight: botColumn.implicitHeight + 20
                        color: "transparent"
                        radius: 6
                        border.color: modelData.asks.length > 0 ? Style.warning : Style.border
                        ColumnLayout {
                            id: botColumn
                            x: 10
                            y: 10
                            width: parent.width - 20
                            spacing: 4
                            Label {
                                text: modelData.name
                                color: Style.text
                                font.weight: Font.DemiBold
                                textFormat: Text.PlainText
                            }
                            Blurb { text: modelData.asksTitle }
                            Repeater {
                                model: modelData.asks
                                delegate: AskRow {
                                    required property var modelData
                                    text: modelData
                                }
                            }
                        }
                    }
                }
                Blurb { objectName: "pack-files"; text: page.pack.files || "" }
                Blurb {
                    objectName: "pack-confidential"
                    visible: text !== ""
                    text: page.pack.confidential || ""
                }
                TickRow {
                    objectName: "pack-rehearsal"
                    text: page.pack.rehearsal || ""
                    onClicked: designer.toggleRehearsal()
                }
                Blurb { text: page.pack.never || "" }
                RowLayout {
                    spacing: 8
                    PageButton {
                        objectName: "pack-cancel"
                        text: Texts.t("app.common.cancel")
                        onClicked: designer.cancelPack()
                    }
                    PageButton {
                        objectName: "pack-install"
                        primary: true
                        text: Texts.t("app.pack.install")
                        onClicked: designer.installPack()
                    }
                }
            }
        }
    }

    // The recipe preview.
    Screen {
        id: recipeScreen
        objectName: "recipe-preview"
        anchors.fill: parent
        visible: designer.screen === "recipe"
        Item {
            width: recipeScreen.availableWidth
            implicitHeight: recipeColumn.implicitHeight + 48
            ColumnLayout {
                id: recipeColumn
                width: Math.min(620, parent.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                spacing: 12
                Title { objectName: "recipe-title"; text: page.recipe.title || "" }
                Blurb { objectName: "recipe-role"; visible: text !== ""; text: page.recipe.role || "" }
                Rectangle {
                    objectName: "recipe-asks"
                    readonly property bool asking: (page.recipe.asks || []).length > 0
                    Layout.fillWidth: true
                    implicitHeight: asksColumn.implicitHeight + 20
                    color: "transparent"
                    radius: 6
                    border.color: asking ? Style.warning : Style.border
                    ColumnLayout {
                        id: asksColumn
                        x: 10
                        y: 10
                        width: parent.width - 20
                        spacing: 4
                        Label {
                            text: page.recipe.asksTitle || ""
                            color: Style.text
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                        }
                        Repeater {
                            model: page.recipe.asks || []
                            delegate: AskRow {
                                required property var modelData
                                text: modelData
                            }
                        }
                    }
                }
                Label {
                    objectName: "recipe-instructions-title"
                    visible: (page.recipe.instructions || []).length > 0
                    text: Texts.t("app.recipe.instructions")
                    color: Style.text
                    font.weight: Font.DemiBold
                    textFormat: Text.PlainText
                }
                Rectangle {
                    visible: (page.recipe.instructions || []).length > 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(220, lines.contentHeight + 16)
                    color: Style.surface
                    border.color: Style.border
                    radius: 6
                    ListView {
                        id: lines
                        objectName: "recipe-instructions"
                        anchors.fill: parent
                        anchors.margins: 8
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        model: page.recipe.instructions || []
                        ScrollBar.vertical: ScrollBar {}
                        delegate: Label {
                            required property var modelData
                            width: lines.width - 12
                            text: modelData
                            color: Style.text
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                        }
                    }
                }
                TickRow {
                    objectName: "recipe-rehearsal"
                    text: page.recipe.rehearsal || ""
                    onClicked: designer.toggleRehearsal()
                }
                Blurb { text: page.recipe.never || "" }
                RowLayout {
                    spacing: 8
                    PageButton {
                        objectName: "recipe-cancel"
                        text: Texts.t("app.common.cancel")
                        onClicked: designer.cancelRecipe()
                    }
                    PageButton {
                        objectName: "recipe-make"
                        primary: true
                        text: Texts.t("app.recipe.make")
                        onClicked: designer.makeBot()
                    }
                }
            }
        }
    }
}
