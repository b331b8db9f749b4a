import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl

// The product's buttons: "filled", "outlined" or "text", corner radius 16.
Button {
    id: button
    property string kind: "filled"
    property string iconName
    property color tint: kind === "filled" ? "white" : "#147D72"
    property bool busy: false

    Accessible.name: text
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
               ? (button.enabled ? (button.down ? Qt.darker("#147D72", 1.15) : "#147D72") : "#C9D3D0")
               : (button.down ? "#E3EFEC" : (button.hovered ? "#EEF5F3" : "transparent"))
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: "#8FA7A1"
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
            anchors.centerIn: parent
            visible: button.busy
            running: visible
            width: 24
            height: 24
            Material.accent: button.tint
        }
    }
}
