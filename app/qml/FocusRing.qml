import QtQuick

// The keyboard focus ring: the accent colour around the control that the
// keyboard reached (Tab, Shift+Tab or a shortcut). A click gives the control
// focus too, but the pointer already shows where the user is, so then the
// ring stays hidden. Drawn as a plain bordered rectangle so that both
// renderers show it alike.
Rectangle {
    // The control whose keyboard focus is shown.
    property Item control: parent
    property real inset: -3
    objectName: "focusRing"
    visible: control && control.visualFocus === true
    anchors.fill: control
    anchors.margins: inset
    radius: 18
    color: "transparent"
    border.width: 2
    border.color: "#147D72"
    z: 100
}
