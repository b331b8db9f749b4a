import QtQuick
import QtQuick.Controls

// A check box that the accessibility "Toggle" and "Press" actions operate as
// a click does: the state flips, then toggled and clicked follow, so that
// handlers written for the pointer run for a screen reader too.
CheckBox {
    id: box
    focusPolicy: Qt.StrongFocus
    Accessible.checkable: true
    Accessible.checked: box.checked
    Accessible.onToggleAction: box.activate()
    Accessible.onPressAction: box.activate()

    function activate() {
        if (!box.enabled)
            return
        box.toggle()
        box.toggled()
        box.clicked()
    }

    FocusRing {
        control: box.indicator ? box.indicator : box
        inset: -4
        radius: height / 2
        visible: box.visualFocus
    }
}
