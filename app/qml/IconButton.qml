import QtQuick
import QtQuick.Controls

// A button showing only an icon, named for screen readers by
// `Accessible.name`, which its users set. Operable through the
// accessibility "Press" action like a click.
ToolButton {
    id: control
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.onPressAction: control.clicked()

    FocusRing {
        inset: 2
        radius: width / 2
    }
}
