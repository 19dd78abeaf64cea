import QtQuick
import QtQuick.Controls

// A push button as every page has it. Qt's buttons offer assistive tools a Press action that does
// nothing; here Press clicks the button, so that a screen reader can press it. As a click, it
// reaches only a button that shows and is enabled: the bus also lists what a page hides.
Button {
    Accessible.onPressAction: if (enabled && visible) clicked()
}
