pragma Singleton
import Orbrand
import QtQuick

// The texts for people in the current language. Each lookup reads TextLookup.lang, so a binding
// that shows a text follows a change of language.
QtObject {
    function t(key) {
        return TextLookup.lang === "" ? key : TextLookup.t(key)
    }
    function format(key, args) {
        return TextLookup.lang === "" ? key : TextLookup.format(key, args)
    }
}
