pragma Singleton
import Orbrand
import QtQuick

// The texts for people in the current language: `Texts.t(key)` and `Texts.format(key, args)`.
// Both are properties made anew for each language, so every binding that shows a text reads
// them again when the language changes.
QtObject {
    readonly property var t: {
        const lang = TextLookup.lang
        return key => lang === "" ? key : TextLookup.t(key)
    }
    readonly property var format: {
        const lang = TextLookup.lang
        return (key, args) => lang === "" ? key : TextLookup.format(key, args)
    }
}
