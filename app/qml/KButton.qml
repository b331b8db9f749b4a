import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl

// The product's buttons: "filled", "outlined" or "text", corner radius 16.
// Everything is drawn with plain rectangles and texts, so the button looks
// the same under the software renderer (virtual machines, remote desktops),
// which lacks the effects the stock Material buttons draw with.
Button {
    id: button
    property string kind: "filled"
    property string iconName
    property color fill: "#147D72"
    property color tint: kind === "filled" ? "white" : "#147D72"
    // Shows a progress ring in place of the content; the filled colour stays
    // so that the ring is seen against it.
    property bool busy: false

    Accessible.name: text
    // Qt's own press action does not reach onClicked here; a screen reader
    // presses the button as a click does.
    Accessible.onPressAction: if (button.enabled) button.clicked()
    focusPolicy: Qt.StrongFocus
    flat: true
    leftPadding: 18
    rightPadding: 18
    implicitHeight: 48
    font.pixelSize: 14
    font.weight: Font.Bold

    background: Rectangle {
        implicitHeight: 44
        radius: 16
        color: button.kind === "filled"
               ? (button.enabled || button.busy ? (button.down ? Qt.darker(button.fill, 1.15) : button.fill) : "#C9D3D0")
               : Qt.rgba(button.tint.r, button.tint.g, button.tint.b,
                         button.down ? 0.16 : (button.hovered ? 0.08 : 0))
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: "#8FA7A1"

        FocusRing {
            control: parent
            radius: 19
            visible: button.visualFocus
        }
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            visible: !button.busy
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                size: 20
                color: button.enabled ? button.tint : "#8A9A96"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                font: button.font
                color: button.enabled ? button.tint : "#8A9A96"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        BusyIndicator {
            objectName: "busyRing"
            anchors.centerIn: parent
            visible: button.busy
            running: visible
            width: 24
            height: 24
            Material.accent: button.tint
        }
    }
}
