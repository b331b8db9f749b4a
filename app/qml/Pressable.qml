import QtQuick
import QtQuick.Controls

// A plain pressable area (rows, navigation entries, chips): what a click
// does, the accessibility "Press" action does too. Qt's own press action
// does not reach the clicked handler of a bare AbstractButton, so a screen
// reader could name these but not operate them.
AbstractButton {
    id: control
    property alias focusRing: ring
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.onPressAction: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    // Drawn just inside the edges: rows sit in cards that clip what lies
    // outside them.
    FocusRing {
        id: ring
        inset: 1
        radius: 19
    }
}
